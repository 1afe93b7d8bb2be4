#pragma once

#include <OstralAdmin/Platform/NotificationServer.h>

#include <chrono>
#include <memory>

namespace ostral {

// The desktop's notification server (org.freedesktop.Notifications on the session bus), spoken
// to over a bus connection of its own with asynchronous calls only, so that a server that owns
// the name and has stopped answering never holds up the main loop. A call it leaves unanswered
// for `callTimeout` turns notifications off for `quietPeriod` (logged once): posts then fail at
// once instead of each waiting for the server again. A missing server is logged once and never
// fatal. Each posted notification is remembered until the server reports it closed or the shell
// closes it, so that its buttons keep working and it can be withdrawn. Main thread only.
class DBusNotificationServer final : public NotificationServer {
public:
    struct Timing {
        std::chrono::milliseconds callTimeout{1000};
        std::chrono::milliseconds quietPeriod{60'000};
    };

    explicit DBusNotificationServer(Timing timing);
    DBusNotificationServer();
    // Leaves the notifications on screen (as other desktops do when an application quits); their
    // clicks then reach nobody.
    ~DBusNotificationServer() override;
    DBusNotificationServer(const DBusNotificationServer&) = delete;
    DBusNotificationServer& operator=(const DBusNotificationServer&) = delete;

    support::Task<bool> isAnswering() override;
    support::Task<std::optional<std::string>> post(NotificationRequest request) override;
    void close(const std::string& identifier) override;
    void setResponseHandler(ResponseHandler handler) override;

    // Whether notifications are off for now because the server left a call unanswered.
    bool isQuiet() const;

    // Every notification this process posts names the application with these.
    static constexpr const char* kAppName = "Ostral Admin";
    static constexpr const char* kAppId = "com.ostral.admin";

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace ostral
