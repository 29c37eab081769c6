// Error values: a domain, an integer code and a message, as the subsystems report them inside.
#pragma once

#include <optional>
#include <string>

namespace quilm::foundation {

struct Error {
    std::string domain;
    long code = 0;
    std::string message;

    // The text handed to the JavaScript as a rejection message.
    const std::string& localizedDescription() const { return message; }
};

// Domain of transport failures reported by platform/http and platform/net.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
// Codes of kURLErrorDomain (the values the rest of the system may compare against).
enum URLErrorCode : long {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorBadServerResponse = -1011,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
};

}  // namespace quilm::foundation
