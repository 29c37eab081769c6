// Lines of the casting modules go to standard output, one line per call, as the log's casting
// component (platform/foundation/log.h): QUILM_LOG(Casting, level, ...). Tests can capture them.
#pragma once

#include "platform/foundation/log.h"

namespace quilm::casting {

// While alive, every line on standard output from the log is also kept here.
class ConsoleCapture : public foundation::LogCapture {
public:
    ConsoleCapture() : LogCapture(foundation::LogOutput::Console) {}
};

}  // namespace quilm::casting
