// Header collections of the proxy: a map ordered by name (the headers of a source, the lines of
// a progressive reply), and pairs kept in the order they are written (HLS replies).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quilm::stream_proxy {

using HeaderMap = std::map<std::string, std::string>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace quilm::stream_proxy
