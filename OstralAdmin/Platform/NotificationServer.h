#pragma once

#include <Support/Task.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {

// The key of the action a server reports when the notification itself was clicked rather than
// one of its buttons.
inline constexpr std::string_view kDefaultNotificationAction = "default";

// One button of a notification (or, with kDefaultNotificationAction as key, the click on it).
struct NotificationAction {
    std::string key;
    std::string label;

    bool operator==(const NotificationAction&) const = default;
};

enum class NotificationUrgency {
    normal,
    // Time-sensitive: shown even while the desktop holds back ordinary notifications.
    critical,
};

// What to show. Posting a request whose identifier is already on screen replaces that
// notification.
struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    // The category the notification belongs to ("OSTRAL_CALL", "OSTRAL_PORTAL").
    std::string category;
    std::vector<NotificationAction> actions;
    NotificationUrgency urgency = NotificationUrgency::normal;
    // Asks the server not to play its own sound (the ring engine already rings for calls).
    bool suppressSound = false;
    // Kept with the notification and handed back with its response.
    std::optional<std::string> path;

    bool operator==(const NotificationRequest&) const = default;
};

// The user clicked a notification (actionKey kDefaultNotificationAction) or one of its buttons.
struct NotificationResponse {
    std::string identifier;
    std::string actionKey;
    // The path the notification was posted with.
    std::optional<std::string> path;

    bool operator==(const NotificationResponse&) const = default;
};

// The desktop's notification server. Main thread only. Nothing here waits for the server: a
// server that has stopped answering costs a task that ends later, never a held-up main loop.
class NotificationServer {
public:
    using ResponseHandler = std::function<void(const NotificationResponse& response)>;

    virtual ~NotificationServer() = default;

    // Whether a notification server answers now. Servers ask the user nothing, so an answering
    // server is what counts as notifications being allowed.
    virtual support::Task<bool> isAnswering() = 0;

    // Shows `request` at once. The task ends with the reason when the server did not take it
    // (or did not answer in time), with none when it did.
    virtual support::Task<std::optional<std::string>> post(NotificationRequest request) = 0;

    // Withdraws the notification posted with `identifier`, also one whose post is still under
    // way; nothing when there is none (any more). Returns without waiting for the server.
    virtual void close(const std::string& identifier) = 0;

    // Receives every response, on the main thread and never from inside post() or close().
    // Replaces the handler set before; an empty one drops responses.
    virtual void setResponseHandler(ResponseHandler handler) = 0;
};

} // namespace ostral
