#pragma once

#include <OstralAdmin/Platform/SleepMonitor.h>
#include <OstralAdmin/Platform/WebsiteDataStore.h>
#include <OstralAdmin/Session/SessionBackend.h>
#include <OstralAdmin/Session/SessionSource.h>
#include <OstralShellKit/Phase.h>
#include <Supabase/Client.h>
#include <Supabase/Session.h>
#include <Support/Clock.h>
#include <Support/Observable.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostral {

// The one authority on who is signed in: follows the backend client's authentication events,
// admits only accounts whose profile carries a portal role, keeps the tokens fresh and publishes
// the phase that the rest of the shell follows. Main thread only; lives for the whole run.
//
// The asynchronous operations are member coroutines: spawn them bound to the controller,
// `spawn(controller->weak_from_this(), controller->signIn(email, password))`.
class SessionController final : public SessionSource,
                                public std::enable_shared_from_this<SessionController> {
public:
    static constexpr const char* signInFailedMessage =
        "Couldn't sign in. Check your email and password and try again.";
    static constexpr const char* notStaffMessage =
        "Ostral Admin is for Ostral staff. This account doesn't have portal access.";

    // The monotonic `timers` must keep counting while the computer sleeps, so that the refresh
    // ticker fires at once after a long sleep. Everything passed must outlive the controller.
    SessionController(std::shared_ptr<SessionBackend> backend, WebsiteDataStore& websiteData,
                      SleepMonitor& sleepMonitor, const support::Clock& clock,
                      support::TimerSource& timers);
    ~SessionController() override;
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    support::Observable<Phase>& phase() override { return phase_; }
    support::Observable<std::optional<supabase::Session>>& session() override { return session_; }
    // The message the sign-in screen shows under its fields.
    support::Observable<std::optional<std::string>>& loginError() { return loginError_; }
    // True while a sign-in request is in flight.
    support::Observable<bool>& isWorking() { return isWorking_; }

    // The backend client every controller shares; null when the backend is a stand-in.
    std::shared_ptr<supabase::Client> client() const { return backend_->client(); }

    // Begins following the backend: the event listener, the client's automatic refresh, the
    // once-a-minute refresh ticker and the wake observer. Only the first call does anything.
    void start();

    // Signs in with the email trimmed of spaces and tabs and lower-cased, and the password as
    // typed. The phase follows from the signed-in event that a successful sign-in produces.
    support::Task<void> signIn(std::string email, std::string password);
    // Signs out locally, removes the portal's website data and shows `message` (if any) on the
    // sign-in screen.
    support::Task<void> signOut(std::optional<std::string> message = std::nullopt);
    // One reconnect attempt now; a failure leaves the reconnect loop running.
    support::Task<void> retryNow();
    // Takes over the tokens that the portal page offers when they are fresher tokens of the user
    // who is signed in; anything else is ignored.
    support::Task<void> adoptSession(std::string accessToken, std::string refreshToken);
    support::Task<void> refreshIfSignedIn() override;

private:
    support::Task<void> listen(support::AsyncStream<supabase::AuthStateChange> changes);
    support::Task<void> handle(supabase::AuthChangeEvent event,
                               std::optional<supabase::Session> session);
    // The initial-session and signed-in handling of a present session: the access check, then
    // either admission or a sign-out with the staff message.
    support::Task<void> admit(supabase::Session session);
    // Fails open: only a profile that was read and decoded and has no portal role denies.
    support::Task<bool> hasAccess(std::string userId);
    void enterReconnecting();
    support::Task<void> reconnectLoop();
    support::Task<void> refreshTicker();
    void setSignedOut();

    std::shared_ptr<SessionBackend> backend_;
    WebsiteDataStore& websiteData_;
    SleepMonitor& sleepMonitor_;
    const support::Clock& clock_;
    support::TimerSource& timers_;

    support::Observable<Phase> phase_{Phase::starting};
    support::Observable<std::optional<supabase::Session>> session_{std::nullopt};
    support::Observable<std::optional<std::string>> loginError_{std::nullopt};
    support::Observable<bool> isWorking_{false};

    bool started_ = false;
    // Counts the moments at which the shell became signed out. An access check that was in
    // flight across one of them belongs to a session that has since been given up, and its
    // answer must not sign that session back in.
    std::uint64_t signOuts_ = 0;
    support::ScopedTask listener_;
    support::Subscription wakeObserver_;
    support::ScopedTask retryTask_;
    support::ScopedTask earlyRefreshTask_;
};

} // namespace ostral
