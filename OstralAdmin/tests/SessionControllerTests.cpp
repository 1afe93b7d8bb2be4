/*
 * Exercises SessionController with a fake backend, website data store and sleep monitor, plus a
 * VirtualTime passed in twice. Auth change events are pushed through the fake backend, and
 * settle() runs queued main-context work before each check of the phase, session, loginError and
 * isWorking values. Virtual time drives the 15-second reconnect loop and the minute refresh
 * ticker. Table tests call renew() to get a fresh backend and controller per case. The tests also
 * cover the profile check that admits staff, the normalisation of sign-in emails, token adoption,
 * refresh on wake, starting twice, and what happens after the controller is gone.
 */
#include "fakes/FakeSessionBackend.h"
#include "fakes/FakeSystemMonitors.h"

#include <OstralAdmin/Session/SessionController.h>
#include <Support/MainContext.h>
#include <Support/VirtualTime.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Lets googletest print a Phase by name in failure messages; it is found by argument-dependent
// lookup, so it sits in namespace ostral.
inline void PrintTo(Phase phase, std::ostream* os) {
    *os << phaseName(phase);
}

namespace {

using namespace std::chrono_literals;
using supabase::AuthChangeEvent;
using supabase::Session;

// Two distinct user ids; the adoption test also uses the first in capitals.
const std::string kUserId = "4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kOtherUserId = "0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6";

// A token whose payload carries `subject`; the signature is never checked here.
std::string tokenFor(const std::string& subject, const std::string& salt = "") {
    const std::string payload = R"({"sub":")" + subject + R"(","jti":")" + salt + R"("})";
    gchar* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(payload.data()), payload.size());
    std::string middle(encoded);
    g_free(encoded);
    for (char& c : middle) {
        // Converts standard base64 into the URL-safe alphabet used by such tokens.
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // Strips trailing padding; with no '=' the position is npos, plus 1 wraps to 0, which would
    // erase everything, but base64 of this payload is never empty.
    middle.erase(middle.find_last_not_of('=') + 1);
    return "eyJhbGciOiJIUzI1NiJ9." + middle + ".c2ln";
}

// An API error carrying an HTTP status and code, as a profile read or sign-in might return.
supabase::Error apiError(unsigned status, std::string code) {
    supabase::Error error;
    error.kind = supabase::Error::Kind::api;
    error.status = status;
    error.code = std::move(code);
    return error;
}

// A decoding error, used as a profile row that could not be read.
supabase::Error decodingError() {
    supabase::Error error;
    error.kind = supabase::Error::Kind::decoding;
    error.message = "portal_role: not a string";
    return error;
}

class SessionControllerTest : public ::testing::Test {
public:
    // A fresh backend and controller, for the next case of a table.
    void renew() {
        // The old controller is dropped first, so it lets go of the shared website data, sleep
        // monitor and timers before its replacement is built on them.
        controller_.reset();
        backend_ = std::make_shared<fakes::FakeSessionBackend>();
        controller_ = std::make_shared<SessionController>(backend_, websiteData_, sleepMonitor_,
                                                          time_, time_);
    }

    // Virtual now as seconds since the epoch, the unit of Session::expiresAt.
    double nowSeconds() const {
        return std::chrono::duration<double>(time_.now().time_since_epoch()).count();
    }

    // With the same arguments at the same virtual time, this returns equal sessions, so tests can
    // compare against a fresh call. The access token uses the refresh token as its salt, so
    // sessions with different refresh tokens also differ in access token.
    Session makeSession(const std::string& refreshToken = "refresh-1",
                        std::optional<double> expiresAt = std::nullopt,
                        const std::string& userId = kUserId) const {
        Session session;
        session.accessToken = tokenFor(userId, refreshToken);
        session.refreshToken = refreshToken;
        session.expiresIn = 3600;
        session.expiresAt = expiresAt.value_or(nowSeconds() + 3600);
        session.user.id = userId;
        session.user.email = "dispatch.lead@ostral.test";
        return session;
    }

    // Runs every pending task on the default main context, so event handlers and spawned tasks
    // finish before the checks.
    void settle() { support::runPending(); }

    void run(support::Task<void> task) {
        // The task is spawned against the controller's weak pointer, and its queued work is run at
        // once.
        support::spawn(controller_->weak_from_this(), std::move(task));
        settle();
    }

    void push(AuthChangeEvent event, std::optional<Session> session = std::nullopt) {
        backend_->push(event, std::move(session));
        settle();
    }

    // Started, with `session` admitted; the profile read of the admission is forgotten.
    void startSignedIn(const Session& session) {
        // The initialSession event carrying a session goes through admission, which reads the
        // profile once.
        controller_->start();
        push(AuthChangeEvent::initialSession, session);
        ASSERT_EQ(controller_->phase().get(), Phase::signedIn);
        // Cleared so a case counts only the profile reads caused by the event under test.
        backend_->profileReads.clear();
    }

    // Started after a launch without network while a session is stored.
    void startReconnecting() {
        // A stored session with an initialSession event that carries none is what puts the
        // controller into reconnecting.
        backend_->stored = makeSession();
        controller_->start();
        push(AuthChangeEvent::initialSession);
        ASSERT_EQ(controller_->phase().get(), Phase::reconnecting);
    }

    // Declared first, so it is constructed before the controller and destroyed after it.
    support::ThreadDefaultContext context_;
    // Passed as both the clock and the timer source, so advance() moves now() and fires due
    // timers.
    support::VirtualTime time_;
    std::shared_ptr<fakes::FakeSessionBackend> backend_ =
        std::make_shared<fakes::FakeSessionBackend>();
    fakes::FakeWebsiteDataStore websiteData_;
    fakes::FakeSleepMonitor sleepMonitor_;
    // Initialised after backend_, websiteData_ and sleepMonitor_ because members are built in
    // declaration order.
    std::shared_ptr<SessionController> controller_ =
        std::make_shared<SessionController>(backend_, websiteData_, sleepMonitor_, time_, time_);
};

TEST_F(SessionControllerTest, StartsInStartingWithNothingToShow) {
    EXPECT_EQ(controller_->phase().get(), Phase::starting);
    EXPECT_EQ(controller_->session().get(), std::nullopt);
    EXPECT_EQ(controller_->loginError().get(), std::nullopt);
    // No work is under way before start, and no client exists yet.
    EXPECT_FALSE(controller_->isWorking().get());
    EXPECT_EQ(controller_->client(), nullptr);
}

TEST_F(SessionControllerTest, LaunchEventsDecideTheFirstPhase) {
    struct Case {
        std::string name;
        bool sessionInEvent;
        bool stored;
        Phase phase;
        // A profile is read only when the launch event carries a session to admit.
        std::size_t profileReads;
    };
    const std::vector<Case> cases = {
        {"nothing stored", false, false, Phase::signedOut, 0},
        {"stored but not confirmed (offline)", false, true, Phase::reconnecting, 0},
        {"restored session", true, true, Phase::signedIn, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        if (c.stored) {
            backend_->stored = makeSession();
        }
        controller_->start();
        push(AuthChangeEvent::initialSession,
             c.sessionInEvent ? std::optional(makeSession()) : std::nullopt);
        EXPECT_EQ(controller_->phase().get(), c.phase);
        EXPECT_EQ(controller_->session().get().has_value(), c.phase == Phase::signedIn);
        // Restoring from the event reads the profile; a stored session alone only leads to
        // reconnecting.
        EXPECT_EQ(backend_->profileReads.size(), c.profileReads);
        EXPECT_EQ(backend_->signOutCalls, 0) << "a launch never clears the stored session";
    }
}

TEST_F(SessionControllerTest, LaterEventsWhileSignedIn) {
    struct Case {
        std::string name;
        AuthChangeEvent event;
        // Whether the event carries the second session, which differs from the first by its
        // refresh token.
        bool withSession;
        Phase phase;
        // Whether the session afterwards is the second one rather than the first.
        bool newSession;
        std::size_t profileReads;
    };
    // signedIn, tokenRefreshed and userUpdated without a session sign out. signedIn with one
    // re-reads the profile, while the other two swap the session without a read. The remaining
    // events leave everything as it was, even when they carry a session.
    const std::vector<Case> cases = {
        {"signed out", AuthChangeEvent::signedOut, false, Phase::signedOut, false, 0},
        {"signed out carrying a session", AuthChangeEvent::signedOut, true, Phase::signedOut, false,
         0},
        {"signed in without a session", AuthChangeEvent::signedIn, false, Phase::signedOut, false,
         0},
        {"token refreshed without a session", AuthChangeEvent::tokenRefreshed, false,
         Phase::signedOut, false, 0},
        {"user updated without a session", AuthChangeEvent::userUpdated, false, Phase::signedOut,
         false, 0},
        {"signed in again, checked again", AuthChangeEvent::signedIn, true, Phase::signedIn, true,
         1},
        {"token refreshed: new session, no profile read", AuthChangeEvent::tokenRefreshed, true,
         Phase::signedIn, true, 0},
        {"user updated: new session, no profile read", AuthChangeEvent::userUpdated, true,
         Phase::signedIn, true, 0},
        {"password recovery changes nothing", AuthChangeEvent::passwordRecovery, false,
         Phase::signedIn, false, 0},
        {"user deleted changes nothing", AuthChangeEvent::userDeleted, false, Phase::signedIn,
         false, 0},
        {"challenge verified changes nothing", AuthChangeEvent::mfaChallengeVerified, true,
         Phase::signedIn, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        const Session first = makeSession("refresh-1");
        startSignedIn(first);
        const Session second = makeSession("refresh-2");

        push(c.event, c.withSession ? std::optional(second) : std::nullopt);

        EXPECT_EQ(controller_->phase().get(), c.phase);
        // A signed-out phase must show no session; otherwise the session is the one the case
        // names.
        const std::optional<Session> expected = c.phase != Phase::signedIn
                                                    ? std::nullopt
                                                    : std::optional(c.newSession ? second : first);
        EXPECT_EQ(controller_->session().get(), expected);
        EXPECT_EQ(backend_->profileReads.size(), c.profileReads);
        EXPECT_EQ(controller_->loginError().get(), std::nullopt);
    }
}

TEST_F(SessionControllerTest, OnlyAProfileWithAPortalRoleIsAdmittedAndAFailedReadAdmits) {
    struct Case {
        std::string name;
        supabase::Result<StaffAccess> profile;
        bool admitted;
    };
    // Any non-empty role admits, even a single space; null and empty are refused. A failed or
    // undecodable read admits, so network or server trouble never locks staff out.
    const std::vector<Case> cases = {
        {"a role", StaffAccess{"dispatch"}, true},
        {"a single space", StaffAccess{" "}, true},
        {"null or absent role", StaffAccess{std::nullopt}, false},
        {"empty role", StaffAccess{""}, false},
        {"read failed: no network", fakes::FakeSessionBackend::offline(), true},
        {"read failed: no row", apiError(406, "PGRST116"), true},
        {"row could not be decoded", decodingError(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        const int removalsBefore = websiteData_.removals;
        backend_->profile = c.profile;
        controller_->start();
        push(AuthChangeEvent::signedIn, makeSession());

        // The profile is read once, for the user id inside the session.
        EXPECT_EQ(backend_->profileReads, std::vector<std::string>{kUserId});
        if (c.admitted) {
            EXPECT_EQ(controller_->phase().get(), Phase::signedIn);
            EXPECT_EQ(controller_->session().get(), makeSession());
            EXPECT_EQ(controller_->loginError().get(), std::nullopt);
            EXPECT_EQ(backend_->signOutCalls, 0);
        } else {
            EXPECT_EQ(controller_->phase().get(), Phase::signedOut);
            EXPECT_EQ(controller_->session().get(), std::nullopt);
            EXPECT_EQ(controller_->loginError().get(),
                      std::optional<std::string>(SessionController::notStaffMessage));
            // A refused user is signed out in the backend and has website data removed, on top of
            // the notStaffMessage.
            EXPECT_EQ(backend_->signOutCalls, 1);
            EXPECT_EQ(websiteData_.removals, removalsBefore + 1);
        }
    }
}

TEST_F(SessionControllerTest, ALaterPlainSignOutClearsTheStaffMessage) {
    backend_->profile = StaffAccess{std::nullopt};
    controller_->start();
    push(AuthChangeEvent::signedIn, makeSession());
    ASSERT_EQ(controller_->loginError().get(),
              std::optional<std::string>(SessionController::notStaffMessage));

    run(controller_->signOut());
    // The later plain sign-out clears the staff message instead of keeping it.
    EXPECT_EQ(controller_->loginError().get(), std::nullopt);
    EXPECT_EQ(controller_->phase().get(), Phase::signedOut);
}

TEST_F(SessionControllerTest, SignOutForgetsTheSessionAndTheWebsiteData) {
    startSignedIn(makeSession());
    run(controller_->signOut());
    EXPECT_EQ(backend_->signOutCalls, 1);
    EXPECT_EQ(websiteData_.removals, 1);
    EXPECT_EQ(controller_->phase().get(), Phase::signedOut);
    EXPECT_EQ(controller_->session().get(), std::nullopt);
    // The signed-out event that the backend sends in turn finds the same state.
    EXPECT_EQ(controller_->phase().get(), Phase::signedOut);
    // Signing out triggers no profile read.
    EXPECT_EQ(backend_->profileReads.size(), 0u);
}

TEST_F(SessionControllerTest, OfflineLaunchRetriesEveryFifteenSecondsUntilASessionComes) {
    startReconnecting();
    // Reconnecting makes no attempt at once.
    EXPECT_EQ(backend_->validSessionCalls, 0);

    // Attempts come at 15 s, 30 s and 45 s from start; while the backend has no valid session the
    // phase stays reconnecting, and nothing is signed out or removed.
    time_.advance(14'999ms);
    EXPECT_EQ(backend_->validSessionCalls, 0) << "the first attempt comes after 15 seconds";
    time_.advance(1ms);
    EXPECT_EQ(backend_->validSessionCalls, 1);
    time_.advance(15s);
    EXPECT_EQ(backend_->validSessionCalls, 2);
    EXPECT_EQ(controller_->phase().get(), Phase::reconnecting);
    EXPECT_EQ(backend_->signOutCalls, 0);
    EXPECT_EQ(websiteData_.removals, 0);

    const Session reconnected = makeSession("refresh-2");
    // The fake hands this session to the next validSession call, which then goes through admission
    // with one profile read.
    backend_->validSessions.push_back(reconnected);
    time_.advance(15s);
    EXPECT_EQ(backend_->validSessionCalls, 3);
    EXPECT_EQ(backend_->profileReads, std::vector<std::string>{kUserId});
    EXPECT_EQ(controller_->phase().get(), Phase::signedIn);
    EXPECT_EQ(controller_->session().get(), reconnected);

    time_.advance(2min);
    // Once signed in, the loop stops, so two more minutes bring no call.
    EXPECT_EQ(backend_->validSessionCalls, 3) << "the loop has ended";
}

TEST_F(SessionControllerTest, AReconnectedSessionWithoutAPortalRoleIsSignedOut) {
    startReconnecting();
    // An empty role refuses the reconnected session, and the loop does not go on after the
    // sign-out.
    backend_->profile = StaffAccess{""};
    backend_->validSessions.push_back(makeSession());
    time_.advance(15s);
    EXPECT_EQ(controller_->phase().get(), Phase::signedOut);
    EXPECT_EQ(controller_->loginError().get(),
              std::optional<std::string>(SessionController::notStaffMessage));
    time_.advance(1min);
    EXPECT_EQ(backend_->validSessionCalls, 1);
}

TEST_F(SessionControllerTest, TryAgainWhileOfflineKeepsOneLoop) {
    startReconnecting();
    time_.advance(5s);
    // Try Again at 5 s makes one attempt but does not restart the timer: the loop still fires at
    // 15 s and 30 s.
    run(controller_->retryNow());
    EXPECT_EQ(backend_->validSessionCalls, 1);
    EXPECT_EQ(controller_->phase().get(), Phase::reconnecting);

    time_.advance(10s);
    EXPECT_EQ(backend_->validSessionCalls, 2) << "the loop keeps its own rhythm";
    time_.advance(15s);
    EXPECT_EQ(backend_->validSessionCalls, 3) << "and there is only one loop";

    backend_->validSessions.push_back(makeSession());
    run(controller_->retryNow());
    EXPECT_EQ(controller_->phase().get(), Phase::signedIn);
    time_.advance(1min);
    // The fourth call is the Try Again itself; admitting its session stops the loop, so the
    // following minute adds none.
    EXPECT_EQ(backend_->validSessionCalls, 4) << "a session from Try Again ends the loop";
}

TEST_F(SessionControllerTest, LeavingReconnectingEndsTheLoop) {
    struct Case {
        std::string name;
        std::function<void(SessionControllerTest&)> leave;
        Phase phase;
    };
    const std::vector<Case> cases = {
        {"signed-out event", [](SessionControllerTest& t) { t.push(AuthChangeEvent::signedOut); },
         Phase::signedOut},
        {"Sign Out on the reconnecting screen",
         [](SessionControllerTest& t) { t.run(t.controller_->signOut()); }, Phase::signedOut},
        {"token refreshed by the client itself",
         [](SessionControllerTest& t) {
             t.push(AuthChangeEvent::tokenRefreshed, t.makeSession("refresh-2"));
         },
         Phase::signedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        startReconnecting();
        time_.advance(5s);
        // Leaving at 5 s, before the first attempt at 15 s, means the loop never calls the
        // backend.
        c.leave(*this);
        EXPECT_EQ(controller_->phase().get(), c.phase);
        time_.advance(1min);
        EXPECT_EQ(backend_->validSessionCalls, 0);
    }
}

TEST_F(SessionControllerTest, SignInSendsTheNormalisedEmailAndThePasswordAsTyped) {
    struct Case {
        std::string name;
        std::string typed;
        std::string sent;
    };
    // Leading and trailing spaces, tabs, no-break and ideographic spaces are trimmed, but line
    // breaks are kept. Letters are lowercased beyond ASCII, and invalid UTF-8 bytes pass through
    // while the ASCII around them is lowercased.
    const std::vector<Case> cases = {
        {"spaces and capitals", "  Dispatch.Lead@Ostral.TEST  ", "dispatch.lead@ostral.test"},
        {"tabs", "\tdriver.kim@ostral.test\t", "driver.kim@ostral.test"},
        {"no-break and ideographic spaces", "\u00a0ops@ostral.test\u3000", "ops@ostral.test"},
        {"line breaks stay", "\nops@ostral.test\n", "\nops@ostral.test\n"},
        {"letters beyond ASCII", "\u00c9LODIE@Ostral.test", "\u00e9lodie@ostral.test"},
        {"bytes that are not UTF-8", "Ab\xff@X.test ", "ab\xff@x.test"},
        {"nothing but spaces", "  ", ""},
    };
    // Started once; signIns is cleared per case so each case sees only its own call.
    controller_->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_->signIns.clear();
        run(controller_->signIn(c.typed, " pass word\t"));
        ASSERT_EQ(backend_->signIns.size(), 1u);
        EXPECT_EQ(backend_->signIns[0].first, c.sent);
        // The password is sent untouched, spaces and tab included.
        EXPECT_EQ(backend_->signIns[0].second, " pass word\t");
    }
}

TEST_F(SessionControllerTest, AFailedSignInShowsTheMessageUntilTheNextAttemptStarts) {
    controller_->start();
    push(AuthChangeEvent::initialSession);
    std::vector<std::string> changes;
    const auto errors = controller_->loginError().observe(
        [&](const std::optional<std::string>& error) { changes.push_back(error.value_or("-")); });
    const auto working = controller_->isWorking().observe(
        [&](const bool& on) { changes.push_back(on ? "working" : "idle"); });

    backend_->signInResult = apiError(400, "invalid_credentials");
    run(controller_->signIn("a@ostral.test", "wrong"));
    backend_->signInResult = fakes::FakeSessionBackend::offline();
    run(controller_->signIn("a@ostral.test", "wrong"));
    backend_->signInResult = supabase::Result<void>();
    run(controller_->signIn("a@ostral.test", "right"));

    const std::string failed = SessionController::signInFailedMessage;
    // Each attempt clears the previous error ("-") before working starts. A failure sets the
    // message before idle, whether it is an API error or offline, and a success shows no message.
    EXPECT_EQ(changes, (std::vector<std::string>{"working", failed, "idle", "-", "working", failed,
                                                 "idle", "-", "working", "idle"}));
    // A successful sign-in alone leaves the phase signedOut until the backend sends the event.
    EXPECT_EQ(controller_->phase().get(), Phase::signedOut)
        << "the phase waits for the signed-in event";
}

TEST_F(SessionControllerTest, ASignOutDuringTheAccessCheckIsNotUndoneByItsAnswer) {
    struct Case {
        std::string name;
        std::function<void(SessionControllerTest&)> checkAccess;
    };
    const std::vector<Case> cases = {
        {"Try Again",
         [](SessionControllerTest& t) {
             t.backend_->validSessions.push_back(t.makeSession());
             t.run(t.controller_->retryNow());
         }},
        {"the reconnect loop",
         [](SessionControllerTest& t) {
             t.backend_->validSessions.push_back(t.makeSession());
             t.time_.advance(15s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        startReconnecting();
        // Holds the profile read open until the promise is set, so sign-out can happen while the
        // access check waits.
        backend_->profileGate = support::Promise<bool>();
        c.checkAccess(*this);
        ASSERT_EQ(backend_->profileReads.size(), 1u);

        // Sign Out on the reconnecting screen while the profile read is still out.
        run(controller_->signOut());
        ASSERT_EQ(controller_->phase().get(), Phase::signedOut);
        // The held read now answers with an admitting profile, after the user has already signed
        // out.
        backend_->profileGate->set(true);
        settle();

        // The stale answer must not bring the session back.
        EXPECT_EQ(controller_->phase().get(), Phase::signedOut);
        EXPECT_EQ(controller_->session().get(), std::nullopt);
    }
}

TEST_F(SessionControllerTest, AdoptsOnlyFresherTokensOfTheSignedInUser) {
    struct Case {
        std::string name;
        bool signedIn;
        std::string access;
        std::string refresh;
        bool adopted;
    };
    // Tokens are adopted only while signed in, with a refresh token other than the current one,
    // and a subject equal to the current user, ignoring case. A token whose subject cannot be read
    // is refused.
    const std::vector<Case> cases = {
        {"signed out", false, tokenFor(kUserId), "refresh-2", false},
        {"the current refresh token", true, tokenFor(kUserId, "other"), "refresh-1", false},
        {"another user", true, tokenFor(kOtherUserId), "refresh-2", false},
        {"a token without a subject", true, "not.a.token", "refresh-2", false},
        {"a newer pair of the same user", true, tokenFor(kUserId, "x"), "refresh-2", true},
        {"the same user in capitals", true, tokenFor("4F1C2D3E-5A6B-4C7D-8E9F-0A1B2C3D4E5F"),
         "refresh-2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        if (c.signedIn) {
            startSignedIn(makeSession("refresh-1"));
        } else {
            controller_->start();
            push(AuthChangeEvent::initialSession);
        }
        run(controller_->adoptSession(c.access, c.refresh));
        if (c.adopted) {
            EXPECT_EQ(backend_->adoptedPairs,
                      (std::vector<std::pair<std::string, std::string>>{{c.access, c.refresh}}));
        } else {
            EXPECT_TRUE(backend_->adoptedPairs.empty());
        }
    }
}

TEST_F(SessionControllerTest, TheMinuteTickerRefreshesWhenFewerThanFiveMinutesRemain) {
    struct Case {
        std::string name;
        double remainingAtFirstTick;
        int afterFirstTick;
        int afterSecondTick;
    };
    // The ticker refreshes when less than 300 s remain. At 290 both ticks refresh (290, then 230);
    // at 310 only the second (250); with an hour left, neither.
    const std::vector<Case> cases = {
        {"290 seconds left", 290, 1, 2},
        {"310 seconds left, then 250", 310, 0, 1},
        {"an hour left", 3600, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        // The session expires 60 s plus the case's remainder after now, so at the first tick, 60 s
        // later, exactly that remainder is left.
        startSignedIn(makeSession("refresh-1", nowSeconds() + 60 + c.remainingAtFirstTick));
        // The ticker first fires at 60 s, so nothing happens at 59 s.
        time_.advance(59s);
        EXPECT_EQ(backend_->refreshCalls, 0);
        time_.advance(1s);
        EXPECT_EQ(backend_->refreshCalls, c.afterFirstTick);
        time_.advance(60s);
        EXPECT_EQ(backend_->refreshCalls, c.afterSecondTick);
    }
}

TEST_F(SessionControllerTest, TheTickerDoesNothingWhileSignedOut) {
    controller_->start();
    push(AuthChangeEvent::initialSession);
    // Ten minutes of ticks while signed out never refresh.
    time_.advance(10min);
    EXPECT_EQ(backend_->refreshCalls, 0);
}

TEST_F(SessionControllerTest, WakingRefreshesOnlyASignedInShell) {
    controller_->start();
    push(AuthChangeEvent::initialSession);
    // A wake while signed out refreshes nothing; the same wake once signed in refreshes once.
    sleepMonitor_.wake();
    settle();
    EXPECT_EQ(backend_->refreshCalls, 0);

    push(AuthChangeEvent::signedIn, makeSession());
    sleepMonitor_.wake();
    settle();
    EXPECT_EQ(backend_->refreshCalls, 1);
}

TEST_F(SessionControllerTest, StartingTwiceStartsEverythingOnce) {
    // A second start must not open another event stream, auto-refresh, wake observer or ticker.
    controller_->start();
    controller_->start();
    EXPECT_EQ(backend_->streamsOpened, 1);
    EXPECT_EQ(backend_->autoRefreshStarts, 1);
    EXPECT_EQ(sleepMonitor_.wakeObservers(), 1u);
    // The single pending timer is the refresh ticker.
    EXPECT_EQ(time_.pendingTimers(), 1u) << "one refresh ticker";
}

TEST_F(SessionControllerTest, NothingRunsOnceTheControllerIsGone) {
    startReconnecting();
    const std::weak_ptr<SessionController> weak = controller_;
    controller_.reset();
    // No spawned work or registration keeps the controller alive once its last shared pointer
    // goes.
    EXPECT_TRUE(weak.expired());
    time_.advance(5min);
    sleepMonitor_.wake();
    backend_->push(AuthChangeEvent::signedIn, makeSession());
    settle();
    // After the controller is gone, timers, wakes and events reach nothing, and its wake observer
    // is removed.
    EXPECT_EQ(backend_->validSessionCalls, 0);
    EXPECT_EQ(backend_->refreshCalls, 0);
    EXPECT_EQ(sleepMonitor_.wakeObservers(), 0u);
}

} // namespace
} // namespace ostral
