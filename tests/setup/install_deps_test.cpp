// scripts/install-deps.sh with the package tools replaced by stubs first on PATH (dpkg-query
// answers from a list of missing packages, apt-get "installs" by crossing them off, systemctl and
// id record or answer), while an nginx of the test's own serves on loopback. Whatever the set-up
// installs, that nginx keeps serving, and the package's nginx service is turned off only when this
// very install brought the package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/nginx_fixture.h"
#include "tests/support/test_util.h"

namespace ts = quilm::test_support;
using namespace std::chrono_literals;

namespace {

void writeStub(const std::string& dir, const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    ts::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

std::string sourceDir() {
    const char* s = std::getenv("QUILM_SOURCE_DIR");
    return s ? s : ".";
}

class InstallDeps : public ::testing::Test {
protected:
    void SetUp() override {
        // The script as it was once ran `pkill -x nginx`: only inside a PID namespace of the test's
        // own can such a script not reach nginx processes of anyone else on the machine.
        ASSERT_EQ(::getpid(), 1) << "run under `unshare --pid --fork --mount-proc`, as CTest does";
        dir_ = ts::makeTempDir("install-deps");
        bin_ = dir_ + "/bin";
        missingDir_ = dir_ + "/missing";
        ::mkdir(bin_.c_str(), 0755);
        ::mkdir(missingDir_.c_str(), 0755);
        writeStub(bin_, "dpkg-query",
                  "for p; do :; done\n"  // the package is the last argument
                  "[ -e \"$STUB_MISSING/$p\" ] && { echo \"dpkg-query: no packages found matching $p\" >&2; exit 1; }\n"
                  "printf 'install ok installed'\n");
        writeStub(bin_, "apt-get",
                  "echo \"apt-get $*\" >> \"$STUB_CALLS\"\n"
                  "[ \"$1\" = install ] || exit 0\n"
                  "for p; do case \"$p\" in -*|install) ;; *) rm -f \"$STUB_MISSING/$p\" ;; esac; done\n");
        writeStub(bin_, "systemctl", "echo \"systemctl $*\" >> \"$STUB_CALLS\"\n");
        writeStub(bin_, "id", "echo 0\n");
        ::mkdir((dir_ + "/www").c_str(), 0755);
        ts::writeFile(dir_ + "/www/index.html", "the owner's site\n");
    }
    void TearDown() override {
        if (!dir_.empty()) ts::removeTree(dir_);
    }

    // Runs the script with the given packages missing; returns the stub calls, one per line.
    std::vector<std::string> runWithMissing(const std::set<std::string>& missing) {
        ts::removeTree(missingDir_);
        ::mkdir(missingDir_.c_str(), 0755);
        for (const auto& p : missing) ts::writeFile(missingDir_ + "/" + p, "");
        std::string calls = dir_ + "/calls";
        ts::writeFile(calls, "");
        auto r = ts::runCommand(
            {"/usr/bin/env", "PATH=" + bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin", "STUB_MISSING=" + missingDir_,
             "STUB_CALLS=" + calls, "bash", sourceDir() + "/scripts/install-deps.sh"},
            30s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> lines;
        std::string all = ts::readFile(calls);
        for (size_t at = 0; at < all.size();) {
            size_t nl = all.find('\n', at);
            if (nl == std::string::npos) nl = all.size();
            lines.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return lines;
    }

    std::string dir_, bin_, missingDir_;
};

TEST_F(InstallDeps, LeavesEveryNginxItDidNotStartAndTurnsOffOnlyTheServiceItBrought) {
    const std::string disable = "systemctl disable --now nginx";
    struct Case {
        const char* name;
        std::set<std::string> missing;
        bool installs;
        bool disablesService;
    };
    const Case cases[] = {
        // A fresh machine: the install brings nginx and with it Debian's service.
        {"no nginx before", {"nginx-light", "nginx", "nginx-common", "ffmpeg"}, true, true},
        // The owner's nginx (another flavour of the package) is there: its service stays theirs.
        {"the owner's nginx package", {"nginx-light", "ffmpeg"}, true, false},
        {"nginx-light already there", {"ffmpeg", "curl"}, true, false},
        {"nothing missing", {}, false, false},
    };
    ts::NginxFixture owners(dir_ + "/www");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = runWithMissing(c.missing);
        bool installed = false, disabled = false;
        for (const auto& call : calls) {
            installed = installed || call.rfind("apt-get install ", 0) == 0;
            disabled = disabled || call == disable;
            if (call.rfind("systemctl", 0) == 0) {
                EXPECT_EQ(call, disable) << "systemctl touches nothing else";
            }
        }
        EXPECT_EQ(installed, c.installs);
        EXPECT_EQ(disabled, c.disablesService);
        auto reply = ts::httpGet(owners.url("/index.html"));
        EXPECT_EQ(reply.status, 200) << "the nginx already running on the machine still serves";
        EXPECT_EQ(reply.body, "the owner's site\n");
    }
}

}  // namespace
