/*
 * Checks how the call center keeps the feed alive and follows the session. A feed that reports
 * down shows reconnecting for 20 seconds, then not receiving, and is restarted by a tick no sooner
 * than 15 seconds after the last restart while the network is up. A network return, waking and
 * sign-in changes restart it too. Restarts run one at a time, requests queued behind a hung one
 * are served by a single restart, and a queued restart asked for only because the feed was down is
 * dropped once the one before it subscribes. Signing out empties all state, and failed or outdated
 * loads leave earlier values.
 */
#include "CallCenterTestFixture.h"

#include <OstralAdmin/Calls/SupabaseCallsBackend.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Health and restarts of the feed, the session it follows, and the loads of configuration and
// preferences.

namespace ostral {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace events = CallListenerEvents;

TEST_F(CallCenterTest, AFeedThatStaysDownIsRestartedEveryFifteenSecondsWhileTheNetworkIsUp) {
    startSignedIn();
    // The start is the first restart, at time 0; the feed goes down 30 seconds later.
    ASSERT_EQ(restarts(), 1u);
    time_.advance(30s);

    feed_->emit(events::Status{false});
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::reconnecting);
    EXPECT_EQ(center_->statusText(), "Reconnecting…");
    // Down at 30 seconds, still reconnecting at 49 and not receiving at 50.
    time_.advance(19s);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::reconnecting);
    EXPECT_EQ(restarts(), 1u);
    time_.advance(1s);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::notReceiving);
    EXPECT_EQ(center_->statusText(), "Not receiving calls");
    EXPECT_FALSE(center_->desktopRings());
    // The last restart was 50 seconds ago, so the tick that found the feed dead restarted it.
    EXPECT_EQ(restarts(), 2u);
    // The next restarts come at 65 and 80 seconds, 15 seconds apart and not sooner.
    time_.advance(14s);
    EXPECT_EQ(restarts(), 2u);
    time_.advance(1s);
    EXPECT_EQ(restarts(), 3u);
    time_.advance(15s);
    EXPECT_EQ(restarts(), 4u);

    // Without a network nothing is restarted; its return restarts at once.
    network_.report(false);
    // These 45 seconds span three ticks, yet none restarts without a network.
    time_.advance(45s);
    EXPECT_EQ(restarts(), 4u);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 5u);

    feed_->emit(events::Status{true});
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::receiving);
    // Once the feed receives, a minute passes with no restart.
    time_.advance(60s);
    EXPECT_EQ(restarts(), 5u);
}

TEST_F(CallCenterTest, NetworkLossShowsReconnectingAndItsReturnRestartsOnlyWhenSignedIn) {
    startSignedIn();
    network_.report(false);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::reconnecting);
    // A repeated offline report and then one return give a single restart.
    network_.report(false);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 2u);

    // Signing out restarts the feed without a user; after that a network return starts nothing.
    session_.signOut();
    settle();
    EXPECT_EQ(restarts(), 3u);
    network_.report(false);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 3u);
}

TEST_F(CallCenterTest, WakingChecksTheSessionThenRestarts) {
    startSignedIn();
    sleep_.wake();
    settle();
    // The session is refreshed once before the restart.
    EXPECT_EQ(session_.refreshes, 1);
    EXPECT_EQ(restarts(), 2u);
}

TEST_F(CallCenterTest, RestartsRunOneAfterAnother) {
    startSignedIn();
    feed_->calls.clear();
    // Held stops stay pending until releaseStop, so a restart can be caught midway.
    feed_->holdStops = true;

    network_.report(false);
    network_.report(true);
    settle();
    sleep_.wake();
    settle();
    // The second restart waits for the first, which is stuck in its stop.
    EXPECT_EQ(feed_->calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(restarts(), 2u);

    // Releasing the first stop finishes it and starts the queued restart, which again hangs in its
    // stop.
    feed_->releaseStop();
    settle();
    EXPECT_EQ(restarts(), 3u);
    EXPECT_EQ(feed_->calls,
              (std::vector<std::string>{"stop", "stopped", "start " + kUser, "stop"}));
    feed_->releaseStop();
    settle();
    EXPECT_EQ(feed_->calls, (std::vector<std::string>{"stop", "stopped", "start " + kUser, "stop",
                                                      "stopped", "start " + kUser}));
}

TEST_F(CallCenterTest, RestartsAskedForWhileOneWaitsAreCoalescedIntoOne) {
    startSignedIn();
    feed_->calls.clear();
    feed_->holdStops = true;
    feed_->emit(events::Status{false});
    // After 20 seconds down the tick finds the feed not receiving and restarts it; that restart
    // hangs in its stop.
    time_.advance(20s);
    ASSERT_EQ(restarts(), 2u) << "the feed found down was restarted";

    // While that restart hangs, the tick asks again every 15 seconds, and the network returns.
    time_.advance(45s);
    network_.report(false);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 2u);
    EXPECT_EQ(feed_->heldStops(), 1u);

    // With stops no longer held, one stop, stopped and start serve all four.
    feed_->holdStops = false;
    feed_->releaseStop();
    settle();
    EXPECT_EQ(restarts(), 3u) << "every request waiting was served by one restart";
    EXPECT_EQ(feed_->calls, (std::vector<std::string>{"stop", "stopped", "start " + kUser, "stop",
                                                      "stopped", "start " + kUser}));
}

TEST_F(CallCenterTest, ARestartForAFeedThatWasDownIsDroppedWhenTheOneBeforeItSubscribed) {
    startSignedIn();
    feed_->calls.clear();
    feed_->holdStops = true;
    feed_->emit(events::Status{false});
    time_.advance(20s);
    ASSERT_EQ(restarts(), 2u);
    time_.advance(15s);

    // The hanging restart gets through and its feed subscribes: the one waiting behind it would
    // only reset the calls just caught up.
    feed_->statusOnStart = true;
    feed_->holdStops = false;
    feed_->releaseStop();
    settle();
    EXPECT_EQ(restarts(), 2u);
    EXPECT_TRUE(log_.contains("restart dropped: the feed is receiving again"));
    EXPECT_EQ(feed_->calls, (std::vector<std::string>{"stop", "stopped", "start " + kUser}));
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::receiving);

    // A restart for another reason is never dropped.
    feed_->holdStops = true;
    feed_->emit(events::Status{false});
    time_.advance(20s);
    ASSERT_EQ(restarts(), 3u);
    time_.advance(15s);
    // The wake joins the queued restart for the dead feed, so it runs even though the feed before
    // it subscribes: 3 becomes 4.
    sleep_.wake();
    settle();
    feed_->holdStops = false;
    feed_->releaseStop();
    settle();
    EXPECT_EQ(restarts(), 4u);
}

TEST_F(CallCenterTest, SigningOutEmptiesEverything) {
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    ASSERT_EQ(playingTone(), RingTone::recruiting);
    ASSERT_TRUE(panel_->visible());

    // The restart after sign-out runs without a user and leaves the feed closed.
    session_.signOut();
    settle();
    EXPECT_TRUE(log_.contains("listener restart uid-present=false"));
    EXPECT_EQ(center_->userId().get(), std::nullopt);
    EXPECT_EQ(center_->output().get(), CallOutput::empty());
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_FALSE(panel_->visible());
    EXPECT_TRUE(notifications_.onScreen.empty());
    EXPECT_TRUE(center_->contexts().get().empty());
    EXPECT_EQ(center_->prefs().get(), std::nullopt);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::off);
    EXPECT_EQ(center_->statusText(), "Calls off — not signed in");
    EXPECT_FALSE(center_->desktopRings());
    EXPECT_FALSE(feed_->open);

    // Reconnecting counts as signed out too; signing in again follows the new user.
    session_.signIn(kOtherUser);
    settle();
    EXPECT_EQ(center_->userId().get(), Uuid::parse(kOtherUser));
    EXPECT_EQ(feed_->calls.back(), "start " + kOtherUser);
}

TEST_F(CallCenterTest, APrefsLoadForSomeoneWhoSignedOutMeanwhileIsDropped) {
    startSignedIn();
    // The load is still pending when the user signs out, so its answer has nobody to apply to.
    backend_->prefs.hold = true;
    feed_->emit(events::PrefsChanged{});
    settle();
    ASSERT_EQ(backend_->prefs.waiting(), 1u);
    session_.signOut();
    settle();
    backend_->prefs.releaseWithDefault();
    settle();
    EXPECT_TRUE(log_.contains("stale prefs load dropped"));
    EXPECT_EQ(center_->prefs().get(), std::nullopt);
    EXPECT_TRUE(center_->myLines().empty());
}

TEST_F(CallCenterTest, AnOlderPrefsLoadIsDropped) {
    startSignedIn();
    backend_->prefs.hold = true;
    feed_->emit(events::PrefsChanged{});
    // Two loads are in flight; the first answer released belongs to the older load and is dropped,
    // so the lines stay as loaded at start until the newer answer applies.
    feed_->emit(events::PrefsChanged{});
    settle();
    ASSERT_EQ(backend_->prefs.waiting(), 2u);

    backend_->prefs.release(PrefsAnswer(prefsOf({"test"})));
    settle();
    EXPECT_EQ(count("stale prefs load dropped"), 1u);
    EXPECT_EQ(center_->myLines(),
              (std::vector<std::string>{"recruiting", "tamrell_fleet", "maintenance"}));
    backend_->prefs.release(PrefsAnswer(prefsOf({"maintenance"})));
    settle();
    EXPECT_EQ(center_->myLines(), std::vector<std::string>{"maintenance"});
    EXPECT_EQ(count("stale prefs load dropped"), 1u);
}

TEST_F(CallCenterTest, FailedLoadsKeepWhatWasThere) {
    startSignedIn();
    // The configuration is changed on the fake so that keeping the old one shows: the load fails
    // and the center stays on the standard configuration and three lines.
    backend_->shellConfig = configWith({.ring = false});
    backend_->config.answer = [] { return supabase::Result<ShellConfig>(fakes::backendError()); };
    // Preferences that the backend's reader cannot read, as it reports them.
    backend_->prefs.answer = [] {
        return SupabaseCallsBackend::readStaffShellPrefs(json{{"not", "rows"}});
    };
    feed_->emit(events::ConfigChanged{});
    feed_->emit(events::PrefsChanged{});
    settle();
    EXPECT_TRUE(log_.contains("configChanged"));
    EXPECT_TRUE(log_.contains("prefsChanged"));
    EXPECT_TRUE(log_.contains("shell_config load failed (keeping last): "));
    EXPECT_TRUE(log_.contains("staff_shell_prefs load failed: "));
    EXPECT_EQ(center_->config().get(), ShellConfig::standard());
    EXPECT_EQ(center_->myLines().size(), 3u);
}

// Each case signs in, starts, reloads preferences and reports subscribed or not. The text counts
// silent and off lines; desktopRings is false without a preferences row or with no lines, and true
// while joining though the text says reconnecting.
TEST_F(CallCenterTest, StatusTextAndDesktopRings) {
    struct Case {
        const char* name;
        std::optional<StaffShellPrefs> prefs;
        bool subscribed;
        std::string status;
        bool rings;
    };
    const std::vector<Case> cases{
        {"all ring", prefsOf({"recruiting", "tamrell_fleet"}), true, "Receiving calls", true},
        {"summary",
         prefsOf({"recruiting", "tamrell_fleet", "test"},
                 {{"recruiting", LineMode::silent}, {"test", LineMode::off}}),
         true, "Receiving calls · 1 line silenced, 1 off", true},
        {"all off", prefsOf({"recruiting"}, {{"recruiting", LineMode::off}}), true,
         "Receiving calls · All lines off", true},
        {"no prefs row", std::nullopt, true, "Receiving calls", false},
        {"no lines", prefsOf({}), true, "Receiving calls", false},
        {"joining", prefsOf({"recruiting"}), false, "Reconnecting…", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_->staffPrefs = c.prefs;
        session_.signIn(kUser);
        center_->start();
        feed_->emit(events::PrefsChanged{});
        settle();
        feed_->emit(events::Status{c.subscribed});
        EXPECT_EQ(center_->statusText(), c.status);
        EXPECT_EQ(center_->desktopRings(), c.rings);
    }
}

TEST_F(CallCenterTest, StartRunsOnceAndTheCallCenterCanGoAway) {
    startSignedIn();
    // A second start adds no restart and no second wake observer.
    center_->start();
    settle();
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(sleep_.wakeObservers(), 1u);

    feed_->emit(events::Inserted{call("recruiting")});
    // Destroying the center unregisters its wake observer, so the events below restart nothing.
    center_.reset();
    // Listeners and observers of a call center that is gone do nothing.
    feed_->emit(events::Inserted{call("recruiting")});
    sleep_.wake();
    network_.report(false);
    time_.advance(60s);
    EXPECT_EQ(sleep_.wakeObservers(), 0u);
    EXPECT_EQ(restarts(), 1u);
}

} // namespace
} // namespace ostral
