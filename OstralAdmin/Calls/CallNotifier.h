#pragma once

#include <OstralAdmin/Platform/NotificationServer.h>
#include <OstralShellKit/CallRegistry.h>
#include <OstralShellKit/ShellConfig.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Log.h>
#include <Support/Task.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {

// Posts the shell's desktop notifications: one per ringing call that the call output marks for
// notification, kept in step with that output, and the notices the portal page asks for. Turns
// clicks on them into calls of its two hooks. Main thread only; owned through a shared_ptr.
class CallNotifier : public std::enable_shared_from_this<CallNotifier> {
public:
    enum class Action { openCard, dismiss };

    // "OPEN_CARD" and "DISMISS".
    static std::string_view rawValue(Action action);
    static std::optional<Action> actionFromRawValue(std::string_view rawValue);

    // `server` must outlive the notifier's calls of it.
    explicit CallNotifier(NotificationServer& server);
    ~CallNotifier();
    CallNotifier(const CallNotifier&) = delete;
    CallNotifier& operator=(const CallNotifier&) = delete;

    // Called on the main thread when the user clicks a call notification or one of its buttons.
    std::function<void(Action, const Uuid&)> onAction;
    // Called on the main thread when the user clicks a portal notice that carries a path.
    std::function<void(const std::string& path)> onOpenPath;

    // Starts listening for clicks and asks whether notifications can be shown; true when they
    // can. Run it once, from a task the owner holds.
    support::Task<bool> setUp();

    // Posts a notification for each call of `notify` not notified yet and withdraws those of
    // calls no longer in it. `lines` names the lines in the titles.
    void update(const std::vector<ActiveCall>& notify,
                const std::map<std::string, LinePolicy>& lines);

    // Posts a portal notice, identified by "portal-" and `id` (a fresh UUID when there is none).
    void notifyPortal(const std::optional<std::string>& id, const std::string& title,
                      const std::string& body, const std::optional<std::string>& path);

    // The calls whose notifications are posted and not withdrawn.
    const std::set<Uuid>& shown() const { return shown_; }

private:
    void postCall(const ActiveCall& call, const std::map<std::string, LinePolicy>& lines);
    void handle(const NotificationResponse& response);

    NotificationServer& server_;
    std::set<Uuid> shown_;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
