#pragma once

#include <OstralAdmin/Platform/NotificationServer.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostral::fakes {

// A notification server that records what it is asked to do and delivers the clicks the test
// makes.
class FakeNotificationServer final : public NotificationServer {
public:
    support::Task<bool> isAnswering() override {
        ++probes;
        co_return answering;
    }

    support::Task<std::optional<std::string>> post(NotificationRequest request) override {
        posts.push_back(request);
        if (postFailure) {
            co_return postFailure;
        }
        onScreen[request.identifier] = request;
        co_return std::nullopt;
    }

    void close(const std::string& identifier) override {
        closes.push_back(identifier);
        onScreen.erase(identifier);
    }

    void setResponseHandler(ResponseHandler handler) override { handler_ = std::move(handler); }

    // Clicks the notification posted last with `identifier` (actionKey "default") or one of its
    // buttons, handing back the path it was posted with. Also works for an identifier never
    // posted (then without a path), as a stray response from the server would.
    void respond(const std::string& identifier, const std::string& actionKey) {
        std::optional<std::string> path;
        for (auto post = posts.rbegin(); post != posts.rend(); ++post) {
            if (post->identifier == identifier) {
                path = post->path;
                break;
            }
        }
        respond(NotificationResponse{identifier, actionKey, std::move(path)});
    }
    void respond(const NotificationResponse& response) {
        if (handler_) {
            handler_(response);
        }
    }

    bool hasResponseHandler() const { return static_cast<bool>(handler_); }
    // The requests posted with `identifier`, oldest first.
    std::vector<NotificationRequest> postsOf(const std::string& identifier) const {
        std::vector<NotificationRequest> found;
        for (const auto& post : posts) {
            if (post.identifier == identifier) {
                found.push_back(post);
            }
        }
        return found;
    }

    // Whether isAnswering() says a server is there.
    bool answering = true;
    // When set, every post fails with this reason (and is still recorded in `posts`).
    std::optional<std::string> postFailure;

    int probes = 0;
    std::vector<NotificationRequest> posts;
    std::vector<std::string> closes;
    // Posted and neither closed nor failed, by identifier.
    std::map<std::string, NotificationRequest> onScreen;

private:
    ResponseHandler handler_;
};

} // namespace ostral::fakes
