/*
 * Turns the backend's authentication events into the published phase and session. start spawns a
 * listener that handles one event at a time; initial-session and signed-in events with a session
 * go through admit, which runs the access check and then either publishes the session or signs out
 * with the staff message. A launch whose stored tokens cannot be confirmed enters reconnecting,
 * where a loop asks for a valid session every 15 seconds and retryNow asks once. The signOuts_
 * counter lets admit drop an access answer that arrives after a sign-out, and a once-a-minute
 * ticker plus the wake observer keep the tokens fresh.
 */
#include <OstralAdmin/Session/SessionController.h>
#include <OstralShellKit/SessionHandoff.h>
#include <OstralShellKit/Text.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Awaitables.h>
#include <Support/GObjectPtr.h>

#include <glib.h>

#include <chrono>
#include <string_view>
#include <utility>

namespace ostral {

namespace {

// Wait between reconnect attempts in reconnectLoop, counted before the first attempt too.
constexpr std::chrono::seconds kReconnectInterval{15};
// How often refreshTicker wakes to look at the session's expiry.
constexpr std::chrono::seconds kRefreshTickInterval{60};

// Spaces and tabs at either end go, line breaks stay; then lower case. Text that is not UTF-8
// cannot be an account's address, but it is still sent (lower-cased as ASCII) so that the backend
// rejects it in the usual way.
std::string normalisedEmail(std::string_view typed) {
    const std::string_view trimmed = text::trimSpacesAndTabs(typed);
    // The length is passed explicitly because a string_view need not end in a NUL, and both GLib
    // calls below read only this many bytes.
    const auto length = static_cast<gssize>(trimmed.size());
    if (g_utf8_validate(trimmed.data(), length, nullptr)) {
        const support::GCharPtr lower(g_utf8_strdown(trimmed.data(), length));
        return std::string(lower.get());
    }
    std::string result(trimmed);
    for (char& c : result) {
        c = g_ascii_tolower(c);
    }
    return result;
}

} // namespace

SessionController::SessionController(std::shared_ptr<SessionBackend> backend,
                                     WebsiteDataStore& websiteData, SleepMonitor& sleepMonitor,
                                     const support::Clock& clock, support::TimerSource& timers)
    : backend_(std::move(backend))
    , websiteData_(websiteData)
    , sleepMonitor_(sleepMonitor)
    , clock_(clock)
    , timers_(timers) {}

SessionController::~SessionController() = default;

void SessionController::start() {
    if (started_) {
        return;
    }
    started_ = true;
    // weak_from_this only yields a live pointer when the controller is owned by a shared_ptr, so
    // start must be called after that ownership exists.
    listener_ = support::spawn(weak_from_this(), listen(backend_->authStateChanges()));
    backend_->startAutoRefresh();
    earlyRefreshTask_ = support::spawn(weak_from_this(), refreshTicker());
    // The observer holds only a weak pointer, and each wake spawns refreshIfSignedIn, which does
    // nothing while nobody is signed in.
    wakeObserver_ = sleepMonitor_.observeWake([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            support::spawn(weak, self->refreshIfSignedIn());
        }
    });
}

support::Task<void>
SessionController::listen(support::AsyncStream<supabase::AuthStateChange> changes) {
    // One event at a time: the next one waits until the access check or sign-out of this one
    // has finished.
    while (auto change = co_await changes.next()) {
        co_await handle(change->event, std::move(change->session));
    }
}

support::Task<void> SessionController::handle(supabase::AuthChangeEvent event,
                                              std::optional<supabase::Session> session) {
    using Event = supabase::AuthChangeEvent;
    switch (event) {
    case Event::signedOut:
        // An explicit sign-out ends any reconnect loop before the phase changes.
        retryTask_.cancel();
        setSignedOut();
        break;
    case Event::initialSession:
    case Event::signedIn:
        if (session) {
            // A confirmed session ends reconnecting, so the loop is cancelled before the access
            // check.
            retryTask_.cancel();
            co_await admit(std::move(*session));
        } else if (event == Event::initialSession && backend_->storedSession()) {
            // The stored tokens exist but could not be confirmed: a launch without network.
            enterReconnecting();
        } else {
            // Reached by a signed-in event without a session, or an initial session when nothing
            // is stored.
            setSignedOut();
        }
        break;
    case Event::tokenRefreshed:
    case Event::userUpdated:
        if (session) {
            retryTask_.cancel();
            // Refreshed or updated tokens are published directly, without a new access check.
            session_.set(std::move(session));
            phase_.set(Phase::signedIn);
        } else {
            setSignedOut();
        }
        break;
    case Event::passwordRecovery:
    // These events leave the phase and session unchanged.
    case Event::userDeleted:
    case Event::mfaChallengeVerified:
        break;
    }
}

support::Task<void> SessionController::admit(supabase::Session session) {
    // Snapshot of the sign-out count before the access check suspends this coroutine.
    const std::uint64_t signOutsBefore = signOuts_;
    const bool allowed = co_await hasAccess(session.user.id);
    // Any sign-out during the check makes its answer stale; for example the count goes from 3 to 5
    // while the profile read is in flight, so the session is not published.
    if (signOuts_ != signOutsBefore) {
        co_return;
    }
    if (!allowed) {
        co_await signOut(std::string(notStaffMessage));
        co_return;
    }
    session_.set(std::move(session));
    phase_.set(Phase::signedIn);
}

support::Task<bool> SessionController::hasAccess(std::string userId) {
    // A failed read comes back as an error result and so grants access; only a decoded profile
    // without portal access returns false.
    const supabase::Result<StaffAccess> access = co_await backend_->staffAccess(std::move(userId));
    co_return !access.hasValue() || access->hasPortalAccess();
}

support::Task<void> SessionController::signIn(std::string email, std::string password) {
    if (loginError_.get()) {
        loginError_.set(std::nullopt);
    }
    isWorking_.set(true);
    const supabase::Result<void> result =
        co_await backend_->signIn(normalisedEmail(email), std::move(password));
    if (!result.hasValue()) {
        // Every backend failure shows the same message; a success publishes nothing here, as the
        // signed-in event does that.
        loginError_.set(std::string(signInFailedMessage));
    }
    isWorking_.set(false);
}

support::Task<void> SessionController::signOut(std::optional<std::string> message) {
    retryTask_.cancel();
    // Counted before the backend call is awaited, so an admission already in flight is dropped
    // even if it finishes during the sign-out.
    ++signOuts_;
    co_await backend_->signOut();
    co_await websiteData_.removeAllData();
    setSignedOut();
    // Set after setSignedOut; with no message this clears any earlier error.
    loginError_.set(std::move(message));
}

void SessionController::setSignedOut() {
    ++signOuts_;
    session_.set(std::nullopt);
    phase_.set(Phase::signedOut);
}

void SessionController::enterReconnecting() {
    phase_.set(Phase::reconnecting);
    // A second reconnecting event while the loop runs does not start another loop.
    if (retryTask_.isDone()) {
        retryTask_ = support::spawn(weak_from_this(), reconnectLoop());
    }
}

support::Task<void> SessionController::reconnectLoop() {
    while (phase_.get() == Phase::reconnecting) {
        co_await support::sleepFor(timers_, kReconnectInterval);
        // The phase can change during the sleep, for example by a sign-in, so it is checked again
        // before calling the backend.
        if (phase_.get() != Phase::reconnecting) {
            break;
        }
        // A failure leaves the loop going for another interval.
        supabase::Result<supabase::Session> valid = co_await backend_->validSession();
        if (valid.hasValue()) {
            // The loop ends here; giving up its handle first keeps the admission below (and a
            // sign-out it may lead to) from cancelling the very task that runs it.
            retryTask_.release();
            co_await admit(std::move(valid).value());
            co_return;
        }
    }
    // The loop has ended because the phase left reconnecting, so its own handle is given up
    // instead of being cancelled.
    retryTask_.release();
}

support::Task<void> SessionController::retryNow() {
    supabase::Result<supabase::Session> valid = co_await backend_->validSession();
    // A failure returns at once and leaves any running loop untouched.
    if (!valid.hasValue()) {
        co_return;
    }
    // This runs outside the loop task, so the loop can be cancelled before admitting.
    retryTask_.cancel();
    co_await admit(std::move(valid).value());
}

support::Task<void> SessionController::refreshIfSignedIn() {
    if (!session_.get()) {
        co_return;
    }
    // The outcome comes back through the event stream as a token-refreshed or signed-out event.
    co_await backend_->refreshSession();
}

support::Task<void> SessionController::refreshTicker() {
    for (;;) {
        co_await support::sleepFor(timers_, kRefreshTickInterval);
        const std::optional<supabase::Session>& current = session_.get();
        if (!current) {
            continue;
        }
        // Wall-clock seconds since the epoch as a double, the same scale as the session's
        // expiresAt that needsEarlyRefresh compares it with.
        const double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
        if (SessionHandoff::needsEarlyRefresh(current->expiresAt, now).needed) {
            co_await refreshIfSignedIn();
        }
    }
}

support::Task<void> SessionController::adoptSession(std::string accessToken,
                                                    std::string refreshToken) {
    // The reference into session_ is used only before the await below, as the session may be
    // replaced once setSession is under way.
    const std::optional<supabase::Session>& current = session_.get();
    if (!current) {
        co_return;
    }
    if (!SessionHandoff::shouldAdopt(accessToken, refreshToken, Uuid::parse(current->user.id),
                                     current->refreshToken)) {
        co_return;
    }
    co_await backend_->setSession(std::move(accessToken), std::move(refreshToken));
}

} // namespace ostral
