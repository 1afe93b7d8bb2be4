#pragma once

#include <OstralAdmin/Platform/NotificationServer.h>

#include <memory>

namespace ostral {

// The desktop's notification server (org.freedesktop.Notifications on the session bus) through
// libnotify. Each posted notification is kept until the server reports it closed or the shell
// closes it, so that its buttons keep working and it can be withdrawn. A missing server is logged
// once and never fatal: posts then fail with the bus's reason. Main thread only.
class LibnotifyServer final : public NotificationServer {
public:
    LibnotifyServer();
    // Leaves the notifications on screen (as other desktops do when an application quits); their
    // clicks then reach nobody.
    ~LibnotifyServer() override;
    LibnotifyServer(const LibnotifyServer&) = delete;
    LibnotifyServer& operator=(const LibnotifyServer&) = delete;

    support::Task<bool> isAnswering() override;
    std::optional<std::string> post(const NotificationRequest& request) override;
    void close(const std::string& identifier) override;
    void setResponseHandler(ResponseHandler handler) override;

    // Every libnotify process identifies itself with these.
    static constexpr const char* kAppName = "Ostral Admin";
    static constexpr const char* kAppId = "com.ostral.admin";

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace ostral
