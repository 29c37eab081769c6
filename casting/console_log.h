// Lines of the casting modules go to standard output, one line per call. Tests can capture them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::casting {

// Writes the line and a line feed to standard output; lines of different threads never mix.
void consoleLog(std::string_view line);

// While alive, every consoleLog line is also kept here.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;
    void clear();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilm::casting
