// Error values: a domain, an integer code and a message, as the subsystems report them inside.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quilm::foundation {

struct Error {
    std::string domain;
    long code = 0;
    std::string message;

    // The text handed to the JavaScript as a rejection message.
    const std::string& localizedDescription() const { return message; }
};

// A fallible function that gives a value returns Result<T> (the value, or the Error why there is
// none); one that gives no value returns std::optional<Error> (none when it succeeded). No error
// leaves a function through a parameter.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: a value is a result
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: so is its error

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // The error; only when !ok().
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }
    // The error, or none when there is a value.
    std::optional<Error> failure() const { return ok() ? std::nullopt : std::optional<Error>(error()); }

private:
    std::variant<T, Error> v_;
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
