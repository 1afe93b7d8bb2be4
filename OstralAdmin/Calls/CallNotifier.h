#pragma once

#include <OstralAdmin/Platform/NotificationServer.h>
#include <OstralShellKit/CallRegistry.h>
#include <OstralShellKit/ShellConfig.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Log.h>
#include <Support/Signal.h>
#include <Support/Task.h>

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
// clicks on them into its two signals. Main thread only; owned through a shared_ptr.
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

    // The user clicked a call notification or one of its buttons.
    support::Signal<Action, const Uuid&>& actions() { return actions_; }
    // The user clicked a portal notice that carries a path; the path.
    support::Signal<const std::string&>& openPathRequests() { return openPathRequests_; }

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
    // Posts `request` and logs how it went: as the post of the call `callId` (its short id), or
    // as a portal notice when there is none.
    support::Task<void> post(NotificationRequest request, std::optional<std::string> callId);
    void handle(const NotificationResponse& response);

    NotificationServer& server_;
    std::set<Uuid> shown_;
    support::Signal<Action, const Uuid&> actions_;
    support::Signal<const std::string&> openPathRequests_;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
