// Lines of the casting modules go to standard output, one line per call, as the log's casting
// component (platform/foundation/log.h). Tests can capture them.
#pragma once

#include <string_view>

#include "platform/foundation/log.h"

namespace quilm::casting {

// Writes the line at the casting component's information level.
inline void consoleLog(std::string_view line) {
    foundation::log(foundation::LogComponent::Casting, foundation::LogLevel::Info, line);
}

// While alive, every line on standard output from the log is also kept here.
class ConsoleCapture : public foundation::LogCapture {
public:
    ConsoleCapture() : LogCapture(foundation::LogOutput::Console) {}
};

}  // namespace quilm::casting
