// The subtitle font libmpv renders with: the bundled CJK font when the application carries it,
// else the system's sans-serif.
#pragma once

#include <functional>
#include <string>

namespace quilm::player {

// Sets the subtitle options through setOption (name, value), in their fixed order.
void configureSubtitleFonts(const std::function<void(const std::string&, const std::string&)>& setOption);

}  // namespace quilm::player
