// While alive, this process's stderr is one end of a sequenced-packet socket pair: each write()
// to it arrives as one record, so a test sees the log's bytes write by write. Header only, POSIX
// only, for the unit tests of any library.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quilm::test_support {

class StderrRecords {
public:
    StderrRecords() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = fds[0];
    }
    ~StderrRecords() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (reader_ >= 0) ::close(reader_);
    }
    StderrRecords(const StderrRecords&) = delete;
    StderrRecords& operator=(const StderrRecords&) = delete;

    bool ok() const { return reader_ >= 0; }
    // The writes that arrived since the last call, in order, one element each; never waits.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::string buffer(1 << 17, '\0');
        for (ssize_t n; (n = ::recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0;)
            out.emplace_back(buffer.data(), size_t(n));
        return out;
    }

private:
    int saved_ = -1;
    int reader_ = -1;
};

}  // namespace quilm::test_support
