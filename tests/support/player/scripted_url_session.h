// A stand-in of the upstream URL session for the player view's source checks: every request is
// recorded and answered, on a global queue as the real session answers, with the final URL and
// status a real session would report after following the source's redirects. A URL without an
// answer is a source that does not redirect (200 from itself). A held URL waits until released.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/http/http.h"

namespace quilm::player::testing {

class ScriptedUrlSession : public http::URLSession, public std::enable_shared_from_this<ScriptedUrlSession> {
public:
    struct Answer {
        std::string finalUrl;  // empty: the request's URL
        long status = 200;
        bool withResponse = true;  // false: a transport failure (no reply at all)
        std::optional<foundation::Error> error;
    };
    // A reply from finalUrl, with an error the transfer may have ended with.
    static Answer reply(std::string finalUrl, long status = 200, std::optional<foundation::Error> error = std::nullopt) {
        return {std::move(finalUrl), status, true, std::move(error)};
    }
    static Answer noReply(foundation::Error error) { return {{}, 0, false, std::move(error)}; }

    void answer(const std::string& url, Answer a);
    void hold(const std::string& url);
    void release(const std::string& url);

    std::vector<http::URLRequest> requests() const;
    int cancelled() const;
    int completed() const;

    std::shared_ptr<http::URLSessionDataTask> dataTask(http::URLRequest request, http::Completion completion) override;
    void invalidateAndCancel() override {}
    const http::URLSessionConfiguration& configuration() const override { return config_; }

private:
    class Task;
    void started(const std::shared_ptr<Task>& task);
    void complete(const std::shared_ptr<Task>& task);

    http::URLSessionConfiguration config_;
    mutable foundation::Mutex mutex_;
    std::map<std::string, Answer> answers_ GUARDED_BY(mutex_);
    std::set<std::string> held_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<Task>> waiting_ GUARDED_BY(mutex_);
    std::vector<http::URLRequest> requests_ GUARDED_BY(mutex_);
    int cancelled_ GUARDED_BY(mutex_) = 0;
    int completed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quilm::player::testing
