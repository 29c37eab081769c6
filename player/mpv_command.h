// A libmpv command given as its name and arguments.
#pragma once

#include <string>
#include <vector>

#include "player/mpv_client.h"

namespace quilm::player {

// Runs the command on the handle and returns libmpv's result.
int runMpvCommand(MpvClient& client, mpv_handle* handle, const std::string& name, const std::vector<std::string>& args);

// The arguments as the log shows them: the URL of "loadfile" and "sub-add" without its secrets.
std::string commandArgsForLog(const std::string& name, const std::vector<std::string>& args);

}  // namespace quilm::player
