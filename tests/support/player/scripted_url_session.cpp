/*
 * Answers data tasks from a table of scripted replies. dataTask only builds a Task. resume hands
 * the task to the session, which records the request and then either completes it at once or parks
 * it while its URL is held; release completes the parked tasks. Completion and cancel both go
 * through Task::finish, which lets only the first of them through and runs the completion on a
 * global queue.
 */
#include "tests/support/player/scripted_url_session.h"

#include <atomic>
#include <utility>

#include "platform/dispatch/dispatch.h"

namespace quilm::player::testing {

class ScriptedUrlSession::Task : public http::URLSessionDataTask, public std::enable_shared_from_this<Task> {
public:
    // Holds the session weakly, so a task does not keep it alive. Resuming after the session is
    // gone does nothing, and the completion never runs.
    Task(std::weak_ptr<ScriptedUrlSession> session, http::URLRequest request, http::Completion completion)
        : session_(std::move(session)), request(std::move(request)), completion_(std::move(completion)) {}

    void resume() override {
        if (auto s = session_.lock()) s->started(shared_from_this());
    }
    // Counts a cancel only when it wins against completion; a cancel after the answer is already
    // queued changes nothing.
    void cancel() override {
        if (!finish({}, std::nullopt,
                    foundation::Error{foundation::kURLErrorDomain, foundation::kURLErrorCancelled, "cancelled"}))
            return;
        if (auto s = session_.lock()) {
            foundation::MutexLock lock(s->mutex_);
            ++s->cancelled_;
        }
    }
    // Once per task, on a global queue.
    bool finish(std::string data, std::optional<http::HTTPURLResponse> response, std::optional<foundation::Error> error) {
        // exchange lets only the first caller through. If cancel runs and a later release also
        // calls finish, only cancel's error reaches the completion.
        if (done_.exchange(true)) return false;
        dispatch::globalQueue(dispatch::Qos::Default)
            ->async([c = std::move(completion_), data = std::move(data), response = std::move(response),
                     error = std::move(error)]() mutable { c(std::move(data), std::move(response), std::move(error)); });
        return true;
    }

private:
    std::weak_ptr<ScriptedUrlSession> session_;

public:
    const http::URLRequest request;

private:
    http::Completion completion_;
    std::atomic<bool> done_{false};
};

void ScriptedUrlSession::answer(const std::string& url, Answer a) {
    foundation::MutexLock lock(mutex_);
    answers_[url] = std::move(a);
}

void ScriptedUrlSession::hold(const std::string& url) {
    foundation::MutexLock lock(mutex_);
    held_.insert(url);
}

// Collects the parked tasks under the lock and completes them after releasing it, since complete
// takes mutex_ itself. A task cancelled while parked is still removed here, but its finish returns
// false and completed_ stays unchanged.
void ScriptedUrlSession::release(const std::string& url) {
    std::vector<std::shared_ptr<Task>> ready;
    {
        foundation::MutexLock lock(mutex_);
        held_.erase(url);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->request.url == url) {
                ready.push_back(*it);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : ready) complete(t);
}

std::vector<http::URLRequest> ScriptedUrlSession::requests() const {
    foundation::MutexLock lock(mutex_);
    return requests_;
}

int ScriptedUrlSession::cancelled() const {
    foundation::MutexLock lock(mutex_);
    return cancelled_;
}

int ScriptedUrlSession::completed() const {
    foundation::MutexLock lock(mutex_);
    return completed_;
}

std::shared_ptr<http::URLSessionDataTask> ScriptedUrlSession::dataTask(http::URLRequest request,
                                                                       http::Completion completion) {
    return std::make_shared<Task>(weak_from_this(), std::move(request), std::move(completion));
}

// Each started request is recorded, whether it is held or not.
void ScriptedUrlSession::started(const std::shared_ptr<Task>& task) {
    {
        foundation::MutexLock lock(mutex_);
        requests_.push_back(task->request);
        if (held_.count(task->request.url)) {
            waiting_.push_back(task);
            return;
        }
    }
    complete(task);
}

// A URL without an answer uses the default Answer: status 200 from the request's own URL. With
// withResponse false no response is built, and only the error reaches the completion.
void ScriptedUrlSession::complete(const std::shared_ptr<Task>& task) {
    Answer a;
    {
        foundation::MutexLock lock(mutex_);
        auto it = answers_.find(task->request.url);
        if (it != answers_.end()) a = it->second;
    }
    std::optional<http::HTTPURLResponse> response;
    if (a.withResponse) {
        response.emplace();
        response->statusCode = a.status;
        response->url = a.finalUrl.empty() ? task->request.url : a.finalUrl;
    }
    if (task->finish({}, std::move(response), a.error)) {
        foundation::MutexLock lock(mutex_);
        ++completed_;
    }
}

}  // namespace quilm::player::testing
