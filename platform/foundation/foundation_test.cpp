#include "platform/foundation/foundation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/stderr_records.h"

namespace f = quilm::foundation;
namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quilm-foundation-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SystemLog, ConcurrentLinesReachStderrWhole) {
    TempDir dir;
    std::string logPath = dir.path() + "/stderr.txt";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);

    constexpr int kThreads = 8, kLines = 200;
    std::set<std::string> expected;
    {
        f::LogCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    f::systemLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(500, char('a' + t)));
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(capture.lines().size(), size_t(kThreads * kLines));
        EXPECT_TRUE(capture.contains("thread 3 line 199"));
        capture.clear();
        EXPECT_TRUE(capture.lines().empty());
    }
    f::systemLog("a line\nwith a break");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(500, char('a' + t)));
    std::istringstream in(readFile(logPath));
    std::string line;
    size_t count = 0;
    std::string last;
    while (std::getline(in, line)) {
        ++count;
        last = line;
        if (count <= size_t(kThreads * kLines)) {
            EXPECT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 60);
        }
    }
    EXPECT_EQ(count, size_t(kThreads * kLines) + 1);
    EXPECT_EQ(last, "a line with a break");
}

// The same through a pipe (stderr of a process started by a supervisor), with lines of every
// length: short ones and ones longer than a pipe takes in one write.
TEST(SystemLog, ConcurrentLinesReachAPipeWhole) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[1]);
    std::string received;
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
    });

    constexpr int kThreads = 8, kLines = 100;
    auto lineOf = [](int t, int i) {
        const size_t length = i % 3 == 0 ? 9000 : i % 3 == 1 ? 4000 : 300;
        return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(length, char('a' + t));
    };
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &lineOf] {
                for (int i = 0; i < kLines; ++i) f::systemLog(lineOf(t, i));
            });
        for (auto& th : threads) th.join();
    }
    ::dup2(saved, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved);
    reader.join();
    ::close(pipeFds[0]);

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) expected.insert(lineOf(t, i));
    std::istringstream in(received);
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count)
        EXPECT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 60);
    EXPECT_EQ(count, size_t(kThreads * kLines));
}

// A batch writes its thread's lines in one write, with the bytes and the order they have one by
// one: a line too long for it goes alone after the held ones, a full batch goes out before the
// line that would overflow it, and a batch opened inside another writes the outer one's lines
// first. A capture sees each line as it is logged.
TEST(SystemLog, BatchedLinesKeepTheirBytesAndOrder) {
    quilm::test_support::StderrRecords written;
    ASSERT_TRUE(written.ok());
    const std::string tooLong(f::LogBatch::kCapacity + 10, 'x');
    const std::string filler(f::LogBatch::kCapacity * 3 / 4, 'f');
    {
        f::LogBatch batch;
        {
            f::LogCapture capture;
            f::systemLog("first\nline");
            f::systemLog("second");
            EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first line", "second"}));
        }
        EXPECT_TRUE(written.take().empty());  // held
        f::systemLog(tooLong);
        f::systemLog(filler);
        f::systemLog(filler);
        {
            f::LogBatch inner;
            f::systemLog("inner");
        }
        f::systemLog("last");
        f::LogBatch::flushThisThread();
        f::systemLog("after the flush");
    }
    EXPECT_EQ(written.take(), (std::vector<std::string>{"first line\nsecond\n", tooLong + "\n", filler + "\n", filler + "\n",
                                                        "inner\n", "last\n", "after the flush\n"}));
    f::systemLog("no batch");
    EXPECT_EQ(written.take(), (std::vector<std::string>{"no batch\n"}));
}

TEST(SystemLog, CaptureEndsWithItsLifetime) {
    auto capture = std::make_unique<f::LogCapture>();
    f::LogCapture other;
    f::systemLog("seen by both");
    capture.reset();
    f::systemLog("seen by one");
    EXPECT_EQ(other.lines(), (std::vector<std::string>{"seen by both", "seen by one"}));
}

TEST(RedactUrl, KeepsSchemeHostPortAndPathOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://user:secret@cdn.example.com:8443/a/b.mp4?token=abc#t=3", "https://cdn.example.com:8443/a/b.mp4"},
        {"http://example.com", "http://example.com"},
        {"http://example.com?sig=1", "http://example.com"},
        {"http://a@b@example.com/x#frag", "http://example.com/x"},
        {"http://[::1]:17654/v/abc/media", "http://[::1]:17654/v/abc/media"},
        {"/local/path?x=1", "/local/path"},
        {"not a url#x", "not a url"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(f::redactUrl(c.in), c.out) << c.in;
}

TEST(Directories, CachesDirectoryPrecedenceAndCreation) {
    TempDir dir;
    struct Case {
        const char* override_;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"over/ride", "xdg", "home", "over/ride"},
        {nullptr, "xdg", "home", "xdg/quilm"},
        {nullptr, nullptr, "home", "home/.cache/quilm"},
        {"", "", "home", "home/.cache/quilm"},
    };
    for (const auto& c : cases) {
        auto abs = [&](const char* p) -> std::string {
            return p && *p ? dir.path() + "/" + p : std::string(p ? "" : "\x01");
        };
        ScopedEnv env;
        auto setOrUnset = [&](const char* name, const char* v) {
            std::string a = abs(v);
            env.set(name, a == "\x01" ? nullptr : a.c_str());
        };
        setOrUnset("QUILM_CACHES_DIR", c.override_);
        setOrUnset("XDG_CACHE_HOME", c.xdg);
        setOrUnset("HOME", c.home);
        std::string got = f::cachesDirectory();
        EXPECT_EQ(got, dir.path() + "/" + c.expected);
        EXPECT_TRUE(fs::is_directory(got));
    }
}

TEST(Directories, BundleResourcesAndIdentifier) {
    TempDir dir;
    ScopedEnv env;
    env.set("QUILM_RESOURCES_DIR", dir.path().c_str());
    EXPECT_EQ(f::resourcesDirectory(), dir.path());
    EXPECT_EQ(f::bundleIdentifier(), "com.quilm.app");  // no file: the default

    std::ofstream(dir.path() + "/bundle_identifier") << "  org.example.video \n";
    std::ofstream(dir.path() + "/main.jsbundle") << "js";
    std::ofstream(dir.path() + "/LICENSE") << "text";
    fs::create_directory(dir.path() + "/fonts.d");
    EXPECT_EQ(f::bundleIdentifier(), "org.example.video");

    struct Case {
        const char* name;
        const char* ext;
        bool found;
    } cases[] = {
        {"main", "jsbundle", true}, {"LICENSE", "", true}, {"main", "js", false},   {"fonts", "d", false},
        {"../x", "", false},        {"..", "", false},     {"", "jsbundle", false},
    };
    for (const auto& c : cases) {
        auto p = f::pathForResource(c.name, c.ext);
        EXPECT_EQ(p.has_value(), c.found) << c.name << "." << c.ext;
        if (p) {
            EXPECT_EQ(fs::path(*p).parent_path(), fs::path(dir.path()));
        }
    }
}

TEST(Files, WriteFileAtomicallyReplacesWholeFiles) {
    TempDir dir;
    std::string path = dir.path() + "/local.m3u8";
    const std::string a(300000, 'a'), b(100000, 'b');
    ASSERT_FALSE(f::writeFileAtomically(path, a));

    // A reader never sees a torn, truncated or mixed file while the writer alternates.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            std::string got = readFile(path);
            if (got != a && got != b) ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(f::writeFileAtomically(path, i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(readFile(path), a);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    std::optional<f::Error> err = f::writeFileAtomically(dir.path() + "/missing/x", "x");
    ASSERT_TRUE(err);
    EXPECT_NE(err->code, 0);
    EXPECT_FALSE(err->message.empty());
}

TEST(Files, OpenUncachedReadsAndWritesOrFailsWithErrno) {
    TempDir dir;
    std::string path = dir.path() + "/cache.bin";
    int fd = f::openUncached(path, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "hello", 5, 1000), 5);
    char buf[5];
    ASSERT_EQ(::pread(fd, buf, 5, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(f::openUncached(dir.path() + "/none/x", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Hashing, Sha256KnownVectors) {
    EXPECT_EQ(f::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(f::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto raw = f::sha256("abc");
    EXPECT_EQ(f::hexEncode(raw.data(), 12), "ba7816bf8f01cfea414140de");
}

TEST(Base64, EncodesDecodesAndRejectsMalformed) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\0\xff\x10", 3), "AP8Q"},
        {std::string(1000, '\xfe'), ""},
    };
    for (const auto& c : cases) {
        std::string enc = f::base64Encode(c.plain);
        if (!c.encoded.empty()) {
            EXPECT_EQ(enc, c.encoded);
        }
        auto dec = f::base64Decode(enc);
        ASSERT_TRUE(dec.has_value()) << enc;
        EXPECT_EQ(*dec, c.plain);
    }
    for (const char* badText : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zg=a", " Zg="})
        EXPECT_FALSE(f::base64Decode(badText).has_value()) << badText;
}

TEST(Cookies, MatchDomainPathAndSecurity) {
    auto& store = f::HTTPCookieStorage::shared();
    store.removeAll();
    store.setCookie({"sid", "1", ".example.com", "/", false, true});
    store.setCookie({"sid", "2", ".example.com", "/", false, true});  // replaces the first
    store.setCookie({"tok", "t", "media.example.com", "/video", true, false});
    store.setCookie({"other", "o", "other.org", "/", false, false});
    EXPECT_EQ(store.cookies().size(), 3u);

    struct Case {
        const char* url;
        std::vector<std::string> names;
    } cases[] = {
        {"http://example.com/", {"sid"}},
        {"https://media.example.com/video/a.mp4?x=1", {"sid", "tok"}},
        {"http://media.example.com/video/a.mp4", {"sid"}},    // secure cookie needs https
        {"https://media.example.com/videos/a.mp4", {"sid"}},  // not a path prefix at a boundary
        {"https://MEDIA.example.com/video", {"sid", "tok"}},
        {"https://notexample.com/", {}},
        {"https://user@other.org:8443/x", {"other"}},
        {"garbage", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& k : store.cookiesForURL(c.url)) names.push_back(k.name);
        EXPECT_EQ(names, c.names) << c.url;
    }
    EXPECT_EQ(store.cookiesForURL("http://example.com/")[0].value, "2");
    store.removeAll();
    EXPECT_TRUE(store.cookies().empty());
}

TEST(Notifications, ObserversByNameAndRemoval) {
    auto& center = f::NotificationCenter::defaultCenter();
    int background = 0, foreground = 0;
    auto t1 = center.addObserver(f::kApplicationDidEnterBackgroundNotification, [&] { ++background; });
    f::NotificationCenter::Token self = 0;
    self = center.addObserver(f::kApplicationWillEnterForegroundNotification, [&] {
        ++foreground;
        center.removeObserver(self);  // an observer may remove itself while being notified
    });
    center.post(f::kApplicationDidEnterBackgroundNotification);
    center.post(f::kApplicationWillEnterForegroundNotification);
    center.post(f::kApplicationWillEnterForegroundNotification);
    center.removeObserver(t1);
    center.post(f::kApplicationDidEnterBackgroundNotification);
    EXPECT_EQ(background, 1);
    EXPECT_EQ(foreground, 1);
}

}  // namespace
