/*
 * Runs a libmpv command built from a name and string arguments, and renders those arguments for
 * the log with the source URL redacted.
 */
#include "player/mpv_command.h"

#include <cstring>
#include <memory>

#include "player/http_headers.h"

namespace quilm::player {

int runMpvCommand(MpvClient& client, mpv_handle* handle, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::unique_ptr<char[]>> copies;
    std::vector<const char*> argv;
    // Each string gets its own NUL-terminated buffer owned by copies, so every pointer in argv
    // stays valid until command returns.
    auto copy = [&](const std::string& s) {
        auto c = std::make_unique<char[]>(s.size() + 1);
        std::memcpy(c.get(), s.c_str(), s.size() + 1);
        argv.push_back(c.get());
        copies.push_back(std::move(c));
    };
    copy(name);
    for (const auto& a : args) copy(a);
    // libmpv reads argv up to this terminating null pointer.
    argv.push_back(nullptr);
    return client.command(handle, argv.data());
}

std::string commandArgsForLog(const std::string& name, const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        bool isUrl = i == 0 && (name == "loadfile" || name == "sub-add");
        out += isUrl ? urlForLog(args[i]) : args[i];
    }
    return out;
}

}  // namespace quilm::player
