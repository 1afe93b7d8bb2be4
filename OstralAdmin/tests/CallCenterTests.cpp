/*
 * Exercises CallCenter end to end against fakes on virtual time: incoming feed events and their
 * 30-second ring window, acknowledgement, listener restarts on network, wake and sign-out, prefs
 * and config loads, line-mode and ring-setting saves, and status readings. This fixture serves
 * prefs as JSON rows from FakeCallsBackend. A test changes prefsRows or configRows and then emits
 * PrefsChanged or ConfigChanged so the center reloads. Each test drives the center with feed
 * events, settle and clock advances, then checks log lines, the ring engine, panel, notifications
 * and the backend's recorded requests. Some tests hold a backend request to observe the order of
 * concurrent work.
 */
#include "fakes/FakeAudioSystem.h"
#include "fakes/FakeCallFeed.h"
#include "fakes/FakeCallPanel.h"
#include "fakes/FakeCallsBackend.h"
#include "fakes/FakeNotificationServer.h"
#include "fakes/FakeSessionSource.h"
#include "fakes/FakeSystemMonitors.h"

#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <OstralShellKit/Date.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/Task.h>
#include <Support/VirtualTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace events = CallListenerEvents;

const std::string kUser = "0b6e1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kOtherUser = "9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e6f";

template <typename T>
support::Task<void> captureInto(support::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

class CallCenterTest : public ::testing::Test {
protected:
    CallCenterTest() {
        // A single prefs row for three lines, served to every prefs load unless a test replaces
        // it.
        backend_->prefsRows =
            json::array({prefsRow({"recruiting", "tamrell_fleet", "maintenance"})});
        center_ = CallCenter::create(CallCenterParts{session_, backend_, feed_, ring_, notifier_,
                                                     [this] {
                                                         ++panelsMade_;
                                                         return panel_;
                                                     },
                                                     tabs_, network_, sleep_, time_, time_});
    }
    void TearDown() override {
        tasks_.clear();
        center_.reset();
    }

    // Builds a row as the backend table holds it: a null ring device, volume 0.8 and a line_modes
    // object. An empty object leaves every line on its default mode.
    static json prefsRow(const std::vector<std::string>& lines, json modes = json::object()) {
        return json{{"lines", lines},
                    {"ring_device", nullptr},
                    {"ring_volume", 0.8},
                    {"line_modes", std::move(modes)}};
    }

    // Runs the work that is due now without moving the clock.
    void settle() { time_.advance(0us); }

    // Starts the call center for a signed-in staff member whose feed is subscribed.
    void startSignedIn() {
        // Sign in, start, let the loads and the restart run, then mark the feed subscribed.
        session_.signIn(kUser);
        center_->start();
        settle();
        feed_->emit(events::Status{true});
        settle();
    }

    LiveCall call(const std::string& line) const {
        LiveCall made;
        made.id = Uuid::random();
        made.createdAt = time_.now();
        made.line = line;
        made.callerNumber = "+15551234567";
        return made;
    }

    template <typename T>
    std::shared_ptr<std::optional<T>> run(support::Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        tasks_.emplace_back(support::spawn(captureInto(std::move(task), out)));
        settle();
        return out;
    }

    std::optional<RingTone> playingTone() const {
        return ring_->playing() ? std::optional<RingTone>(ring_->playing()->tone) : std::nullopt;
    }

    // Matches substrings per message; a message that contains the text twice counts once.
    std::size_t count(const std::string& text) const {
        std::size_t found = 0;
        for (const auto& message : log_.messages()) {
            if (message.find(text) != std::string::npos) {
                ++found;
            }
        }
        return found;
    }

    std::size_t restarts() const { return count("listener restart"); }

    support::ThreadDefaultContext context_;
    support::VirtualTime time_;
    support::LogCapture log_;
    fakes::FakeSessionSource session_;
    std::shared_ptr<fakes::FakeCallsBackend> backend_ = std::make_shared<fakes::FakeCallsBackend>();
    std::shared_ptr<fakes::FakeCallFeed> feed_ = std::make_shared<fakes::FakeCallFeed>();
    fakes::FakeAudioSystem audio_;
    std::shared_ptr<RingEngine> ring_ = std::make_shared<RingEngine>(audio_, time_);
    fakes::FakeNotificationServer notifications_;
    std::shared_ptr<CallNotifier> notifier_ = std::make_shared<CallNotifier>(notifications_);
    std::shared_ptr<fakes::FakeCallPanel> panel_ = std::make_shared<fakes::FakeCallPanel>();
    int panelsMade_ = 0;
    fakes::FakePortalTabOpener tabs_;
    fakes::FakeNetworkMonitor network_;
    fakes::FakeSleepMonitor sleep_;
    std::vector<support::ScopedTask> tasks_;
    std::shared_ptr<CallCenter> center_;
};

TEST_F(CallCenterTest, StartingSignedInLoadsEverythingAndReceives) {
    startSignedIn();
    EXPECT_EQ(center_->userId().get(), Uuid::parse(kUser));
    EXPECT_EQ(backend_->config.calls, 1);
    EXPECT_EQ(backend_->prefsUsers, std::vector<std::string>{kUser});
    // The listener is stopped and confirmed stopped before it is started for the signed-in user.
    EXPECT_EQ(feed_->calls, (std::vector<std::string>{"stop", "stopped", "start " + kUser}));
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::receiving);
    EXPECT_TRUE(center_->notificationsAllowed().get());
    EXPECT_EQ(center_->myLines(),
              (std::vector<std::string>{"recruiting", "tamrell_fleet", "maintenance"}));
    EXPECT_TRUE(log_.contains("listener restart uid-present=true"));
    EXPECT_TRUE(log_.contains("status subscribed=true"));
    // Starting makes exactly one panel.
    EXPECT_EQ(panelsMade_, 1);
}

TEST_F(CallCenterTest, AnInsertedCallRingsShowsNotifiesAndLoadsItsContext) {
    startSignedIn();
    const LiveCall fleet = call("tamrell_fleet");
    feed_->emit(events::Inserted{fleet});
    settle();

    // Log lines name a call by the first eight characters of its lowercase id.
    const std::string shortId = fleet.id.lowercased().substr(0, 8);
    EXPECT_TRUE(log_.contains("event inserted " + shortId + " line=tamrell_fleet"));
    EXPECT_EQ(playingTone(), RingTone::fleet);
    EXPECT_DOUBLE_EQ(ring_->playing()->volume, 0.8);
    ASSERT_EQ(panel_->cards().size(), 1u);
    // The call was created at now, so the whole 30-second window remains.
    EXPECT_EQ(panel_->cards()[0].remaining(time_.now()), 30);
    EXPECT_EQ(notifier_->shown(), std::set<Uuid>{fleet.id});
    EXPECT_EQ(backend_->contextCalls, std::vector<std::string>{fleet.id.lowercased()});
    const auto& contexts = center_->contexts().get();
    ASSERT_EQ(contexts.count(fleet.id), 1u);
    EXPECT_EQ(contexts.at(fleet.id).kind, CallContextState::Kind::loaded);
    EXPECT_EQ(contexts.at(fleet.id).context.fields.at(0).value, "Jane");
    // The lines list is sorted: the prefs order recruiting, tamrell_fleet, maintenance is logged
    // as maintenance,recruiting,tamrell_fleet.
    EXPECT_EQ(count("output panel=[" + shortId + "] notify=[" + shortId +
                    "] tone=fleet lines=[maintenance,recruiting,tamrell_fleet] listener=true"),
              1u);

    // Events that change nothing of the output apply it again without a new "output" line.
    feed_->emit(events::Status{true});
    // A second Inserted for a ringing call is logged as ignored and starts no second playback or
    // notification post.
    feed_->emit(events::Inserted{fleet});
    settle();
    EXPECT_EQ(count("output panel="), 1u);
    EXPECT_TRUE(log_.contains("receive ignored " + shortId));
    EXPECT_EQ(audio_.startedPlaybacks().size(), 1u);
    EXPECT_EQ(notifications_.posts.size(), 1u);

    // The ring window closes 30 seconds after the start.
    time_.advance(29s);
    EXPECT_EQ(playingTone(), RingTone::fleet);
    time_.advance(1s);
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_FALSE(panel_->visible());
    EXPECT_TRUE(notifier_->shown().empty());
    EXPECT_TRUE(center_->contexts().get().empty());
}

TEST_F(CallCenterTest, AFailedContextLoadIsMarkedFailed) {
    backend_->context.answer = [] {
        // A backend error with an empty code and an "offline" message makes the context load fail.
        return supabase::Result<json>(fakes::backendError("", "offline"));
    };
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    EXPECT_EQ(center_->contexts().get().at(ringing.id).kind, CallContextState::Kind::failed);
    EXPECT_TRUE(log_.contains("call_context failed: "));
}

TEST_F(CallCenterTest, CatchUpAdmitsCallsWithTheTimeTheirAgeLeaves) {
    startSignedIn();
    const LiveCall young = call("recruiting");
    const LiveCall old = call("recruiting");
    const LiveCall tooOld = call("recruiting");
    // Each entry pairs a call with its age in seconds. Age 25 leaves 30 − 25 = 5 s. Age 30 leaves
    // nothing, and age 59 is past the window, so both are ignored.
    feed_->emit(events::CaughtUp{{{young, 25.0}, {old, 30.0}, {tooOld, 59.0}}});
    settle();

    EXPECT_TRUE(log_.contains("caughtUp count=3"));
    ASSERT_EQ(center_->output().get().panel.size(), 1u);
    EXPECT_EQ(center_->output().get().panel[0].call.id, young.id);
    EXPECT_EQ(center_->output().get().panel[0].remaining(time_.now()), 5);
    EXPECT_TRUE(log_.contains("receive ignored " + old.id.lowercased().substr(0, 8)));
    EXPECT_TRUE(log_.contains("receive ignored " + tooOld.id.lowercased().substr(0, 8)));
    // Only the admitted call has its context loaded.
    EXPECT_EQ(backend_->contextCalls.size(), 1u);
    time_.advance(5s);
    EXPECT_TRUE(center_->output().get().panel.empty());
}

TEST_F(CallCenterTest, ARestartForgetsEveryCallAndTheCatchUpBringsBackWhatStillRings) {
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    time_.advance(10s);

    // Losing the network and getting it back makes the second restart, which drops every ringing
    // call.
    network_.report(false);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 2u);
    EXPECT_TRUE(center_->output().get().panel.empty());
    EXPECT_EQ(playingTone(), std::nullopt);

    // The same call, reported again by the catch-up after the restart, rings for what is left.
    feed_->emit(events::Status{true});
    // The catch-up age decides what is left, not the call's creation time: 30 − 10 = 20 s.
    feed_->emit(events::CaughtUp{{{ringing, 10.0}}});
    settle();
    ASSERT_EQ(center_->output().get().panel.size(), 1u);
    EXPECT_EQ(center_->output().get().panel[0].remaining(time_.now()), 20);
    EXPECT_EQ(playingTone(), RingTone::recruiting);
}

TEST_F(CallCenterTest, EndedAndAcknowledgedCallsStopAtOnce) {
    struct Case {
        const char* name;
        std::function<CallListenerEvent(const Uuid&)> event;
        std::string logPrefix;
    };
    const std::vector<Case> cases{
        {"ended", [](const Uuid& id) { return CallListenerEvent(events::Ended{id}); }, "ended "},
        {"acked", [](const Uuid& id) { return CallListenerEvent(events::Acked{id}); }, "acked "},
    };
    startSignedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LiveCall ringing = call("recruiting");
        feed_->emit(events::Inserted{ringing});
        settle();
        ASSERT_EQ(playingTone(), RingTone::recruiting);
        // Notifications are keyed by the call's uppercase id.
        ASSERT_TRUE(notifications_.onScreen.count(ringing.id.uppercased()));

        // No settle follows the event, so stopping the ring, hiding the panel and withdrawing the
        // notification happen as soon as the event is handled.
        feed_->emit(c.event(ringing.id));
        EXPECT_TRUE(log_.contains(c.logPrefix + ringing.id.lowercased().substr(0, 8)));
        EXPECT_EQ(playingTone(), std::nullopt);
        EXPECT_FALSE(panel_->visible());
        EXPECT_FALSE(notifications_.onScreen.count(ringing.id.uppercased()));

        // A later report of the same call does not bring it back.
        feed_->emit(events::Inserted{ringing});
        EXPECT_EQ(playingTone(), std::nullopt);
    }
}

TEST_F(CallCenterTest, AcknowledgingStopsBeforeTheBackendAnswers) {
    struct Case {
        const char* name;
        supabase::Result<void> answer;
        bool logged;
    };
    const std::vector<Case> cases{
        {"recorded", supabase::Result<void>(), false},
        {"duplicate", supabase::Result<void>(fakes::backendError("23505", "duplicate key")), false},
        {"failed", supabase::Result<void>(fakes::backendError("", "offline")), true},
    };
    startSignedIn();
    // Held acknowledgements let the test see that the local stop comes before the backend answers.
    backend_->ack.hold = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the log checks see only this case's lines.
        log_.clear();
        const LiveCall ringing = call("recruiting");
        feed_->emit(events::Inserted{ringing});
        settle();
        ASSERT_EQ(playingTone(), RingTone::recruiting);

        // Stops locally without a settle; the backend insert is only queued.
        center_->acknowledge(ringing.id, "panel-dismiss");
        EXPECT_TRUE(log_.contains("ack local " + ringing.id.lowercased().substr(0, 8) +
                                  " via=panel-dismiss"));
        EXPECT_EQ(playingTone(), std::nullopt);
        EXPECT_FALSE(panel_->visible());
        settle();
        ASSERT_EQ(backend_->ack.waiting(), 1u);
        // The backend receives the lowercase id.
        EXPECT_EQ(backend_->ackedCalls.back(), ringing.id.lowercased());

        backend_->ack.release(c.answer);
        settle();
        EXPECT_EQ(log_.contains("ack insert failed: "), c.logged);
        bool anyError = false;
        for (const auto& entry : log_.entries()) {
            anyError = anyError || entry.level == support::LogLevel::error;
        }
        EXPECT_EQ(anyError, c.logged);
        EXPECT_EQ(playingTone(), std::nullopt);
    }
}

TEST_F(CallCenterTest, NotificationActionsAcknowledgeAndOpenTheCard) {
    startSignedIn();
    LiveCall candidate = call("recruiting");
    candidate.candidateId = Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    feed_->emit(events::Inserted{candidate});
    const LiveCall unknown = call("recruiting");
    feed_->emit(events::Inserted{unknown});
    settle();

    // The "default" action acknowledges the call and opens the candidate's recruiting page with
    // the candidate id lowercased.
    notifications_.respond(candidate.id.uppercased(), "default");
    settle();
    EXPECT_TRUE(log_.contains("ack local " + candidate.id.lowercased().substr(0, 8) +
                              " via=notification-open"));
    ASSERT_EQ(tabs_.opened.size(), 1u);
    EXPECT_EQ(tabs_.opened[0], "/recruiting?candidate=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

    // "DISMISS" acknowledges without opening a tab.
    notifications_.respond(unknown.id.uppercased(), "DISMISS");
    settle();
    EXPECT_TRUE(log_.contains("ack local " + unknown.id.lowercased().substr(0, 8) +
                              " via=notification-dismiss"));
    EXPECT_EQ(tabs_.opened.size(), 1u);
    EXPECT_EQ(playingTone(), std::nullopt);

    // A card opened after its call stopped ringing still finds the call among the recent ones;
    // an unknown call opens the portal without a path.
    center_->openCard(candidate.id, "panel-open");
    // Opening a call the center never saw opens the portal with no path.
    center_->openCard(Uuid::random(), "panel-open");
    ASSERT_EQ(tabs_.opened.size(), 3u);
    EXPECT_EQ(tabs_.opened[1], tabs_.opened[0]);
    EXPECT_EQ(tabs_.opened[2], std::nullopt);
}

TEST_F(CallCenterTest, AFeedThatStaysDownIsRestartedEveryFifteenSecondsWhileTheNetworkIsUp) {
    startSignedIn();
    ASSERT_EQ(restarts(), 1u);
    // The first restart was at 0 s; the feed goes down at 30 s.
    time_.advance(30s);

    feed_->emit(events::Status{false});
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::reconnecting);
    EXPECT_EQ(center_->statusText(), "Reconnecting…");
    // Reconnecting lasts 20 s: still reconnecting at 49 s, not receiving at 50 s.
    time_.advance(19s);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::reconnecting);
    EXPECT_EQ(restarts(), 1u);
    time_.advance(1s);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::notReceiving);
    EXPECT_EQ(center_->statusText(), "Not receiving calls");
    EXPECT_FALSE(center_->desktopRings());
    // The last restart was 50 seconds ago, so the tick that found the feed dead restarted it.
    EXPECT_EQ(restarts(), 2u);
    // From 50 s on, a dead feed is restarted every 15 s: at 65 s (third) and at 80 s (fourth).
    time_.advance(14s);
    EXPECT_EQ(restarts(), 2u);
    time_.advance(1s);
    EXPECT_EQ(restarts(), 3u);
    time_.advance(15s);
    EXPECT_EQ(restarts(), 4u);

    // Without a network nothing is restarted; its return restarts at once.
    network_.report(false);
    // 45 s offline bring no restart; the network's return restarts at once, making the fifth.
    time_.advance(45s);
    EXPECT_EQ(restarts(), 4u);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 5u);

    // Once subscribed again, 60 s pass with no further restart.
    feed_->emit(events::Status{true});
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::receiving);
    time_.advance(60s);
    EXPECT_EQ(restarts(), 5u);
}

TEST_F(CallCenterTest, NetworkLossShowsReconnectingAndItsReturnRestartsOnlyWhenSignedIn) {
    startSignedIn();
    network_.report(false);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::reconnecting);
    // A second loss report adds nothing, and the return makes just one restart.
    network_.report(false);
    network_.report(true);
    settle();
    EXPECT_EQ(restarts(), 2u);

    // Signing out restarts the listener itself. After that, a network return does not restart it.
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
    // Waking refreshes the session once before the restart runs.
    EXPECT_EQ(session_.refreshes, 1);
    EXPECT_EQ(restarts(), 2u);
}

TEST_F(CallCenterTest, RestartsRunOneAfterAnother) {
    startSignedIn();
    feed_->calls.clear();
    // Holding stops blocks the first restart inside its stop, so the test can see whether the
    // second restart waits for it.
    feed_->holdStops = true;

    network_.report(false);
    network_.report(true);
    settle();
    sleep_.wake();
    settle();
    // The second restart waits for the first, which is stuck in its stop.
    EXPECT_EQ(feed_->calls, std::vector<std::string>{"stop"});
    // Both restarts are already logged, but only one stop has reached the feed.
    EXPECT_EQ(restarts(), 2u);

    // Releasing the first stop lets it finish and start, and the queued restart begins with its
    // own stop.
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

TEST_F(CallCenterTest, SigningOutEmptiesEverything) {
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    ASSERT_EQ(playingTone(), RingTone::recruiting);
    ASSERT_TRUE(panel_->visible());

    session_.signOut();
    settle();
    EXPECT_TRUE(log_.contains("listener restart uid-present=false"));
    EXPECT_EQ(center_->userId().get(), std::nullopt);
    // Signing out resets output, ring, panel, notifications, contexts, prefs and receiving state.
    EXPECT_EQ(center_->output().get(), CallOutput::empty());
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_FALSE(panel_->visible());
    EXPECT_TRUE(notifications_.onScreen.empty());
    EXPECT_TRUE(center_->contexts().get().empty());
    EXPECT_EQ(center_->prefs().get(), std::nullopt);
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::off);
    EXPECT_EQ(center_->statusText(), "Calls off — not signed in");
    EXPECT_FALSE(center_->desktopRings());
    // The feed is left closed.
    EXPECT_FALSE(feed_->open);

    // Reconnecting counts as signed out too; signing in again follows the new user.
    session_.signIn(kOtherUser);
    settle();
    EXPECT_EQ(center_->userId().get(), Uuid::parse(kOtherUser));
    EXPECT_EQ(feed_->calls.back(), "start " + kOtherUser);
}

TEST_F(CallCenterTest, APrefsLoadForSomeoneWhoSignedOutMeanwhileIsDropped) {
    startSignedIn();
    // The held load was asked for while kUser was signed in and is answered after sign-out, so its
    // result is dropped.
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
    feed_->emit(events::PrefsChanged{});
    settle();
    // Two held loads; the first answered is older than the one still pending and is dropped.
    ASSERT_EQ(backend_->prefs.waiting(), 2u);

    backend_->prefs.release(supabase::Result<json>(json::array({prefsRow({"test"})})));
    settle();
    EXPECT_EQ(count("stale prefs load dropped"), 1u);
    EXPECT_EQ(center_->myLines(),
              (std::vector<std::string>{"recruiting", "tamrell_fleet", "maintenance"}));
    // The newest load applies, and it is not counted as stale.
    backend_->prefs.release(supabase::Result<json>(json::array({prefsRow({"maintenance"})})));
    settle();
    EXPECT_EQ(center_->myLines(), std::vector<std::string>{"maintenance"});
    EXPECT_EQ(count("stale prefs load dropped"), 1u);
}

TEST_F(CallCenterTest, FailedLoadsKeepWhatWasThere) {
    startSignedIn();
    // The config answer below is an error, so these rows are never read.
    backend_->configRows = json::array({{{"key", "flags"}, {"value", {{"ring", false}}}}});
    backend_->config.answer = [] { return supabase::Result<json>(fakes::backendError()); };
    // An object where rows are expected fails the prefs load; the three lines stay.
    backend_->prefs.answer = [] { return supabase::Result<json>(json{{"not", "rows"}}); };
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

TEST_F(CallCenterTest, ConfigurationChangesApplyToRingingCalls) {
    startSignedIn();
    feed_->emit(events::Inserted{call("recruiting")});
    settle();
    ASSERT_EQ(playingTone(), RingTone::recruiting);

    // The ring flag off stops the tone but keeps the card shown.
    backend_->configRows = json::array({{{"key", "flags"}, {"value", {{"ring", false}}}}});
    feed_->emit(events::ConfigChanged{});
    settle();
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_TRUE(panel_->visible());
    EXPECT_FALSE(center_->desktopRings());

    // The listener flag off hides the panel and turns receiving off.
    backend_->configRows = json::array({{{"key", "flags"}, {"value", {{"listener", false}}}}});
    feed_->emit(events::ConfigChanged{});
    settle();
    EXPECT_FALSE(panel_->visible());
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::off);
    EXPECT_EQ(center_->statusText(), "Calls off");
}

TEST_F(CallCenterTest, AnOffLineNeverRingsButItsContextLoads) {
    // recruiting is off, so its call gives empty output, no tone and no notification, yet its
    // context still loads.
    backend_->prefsRows =
        json::array({prefsRow({"recruiting", "tamrell_fleet"}, {{"recruiting", "off"}})});
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    EXPECT_EQ(center_->output().get(), CallOutput::empty());
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_TRUE(notifications_.posts.empty());
    EXPECT_FALSE(panel_->visible());
    EXPECT_EQ(backend_->contextCalls, std::vector<std::string>{ringing.id.lowercased()});
    EXPECT_EQ(center_->contexts().get().at(ringing.id).kind, CallContextState::Kind::loaded);
}

TEST_F(CallCenterTest, TwoQuickLineModeChangesShowAtOnceAndSaveInOrder) {
    startSignedIn();
    backend_->update.hold = true;
    // Both changes show at once, before any save is answered.
    auto first = run(center_->setLineMode(LineMode::silent, {"recruiting"}));
    auto second = run(center_->setLineMode(LineMode::off, {"tamrell_fleet"}));

    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);
    // The second save waits for the first.
    ASSERT_EQ(backend_->update.waiting(), 1u);
    // The first save carries only the first change, and updated_at comes from the virtual clock.
    EXPECT_EQ(backend_->updates[0]["line_modes"], (json{{"recruiting", "silent"}}));
    EXPECT_EQ(backend_->updates[0]["updated_at"], "2023-11-14T22:13:20Z");

    // A load that races the saves keeps the modes shown.
    feed_->emit(events::PrefsChanged{});
    settle();
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);

    backend_->update.releaseWithDefault();
    settle();
    // value_or tells an unanswered task ("unanswered") apart from an answer with no error message
    // (nullopt).
    EXPECT_EQ(first->value_or("unanswered"), std::nullopt);
    ASSERT_EQ(backend_->update.waiting(), 1u);
    // The second save sends both changes merged.
    EXPECT_EQ(backend_->updates[1]["line_modes"],
              (json{{"recruiting", "silent"}, {"tamrell_fleet", "off"}}));
    backend_->update.releaseWithDefault();
    settle();
    EXPECT_EQ(second->value_or("unanswered"), std::nullopt);
    EXPECT_TRUE(log_.contains("line modes saved silent for [recruiting]"));
    EXPECT_TRUE(log_.contains("line modes saved off for [tamrell_fleet]"));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);
}

TEST_F(CallCenterTest, OnlyAFailureOfTheLatestLineModeChangeReverts) {
    startSignedIn();
    backend_->update.hold = true;
    auto first = run(center_->setLineMode(LineMode::silent, {"recruiting"}));
    auto second = run(center_->setLineMode(LineMode::off, {"tamrell_fleet"}));

    // The first fails, but a later change is under way: nothing is reverted.
    backend_->update.release(supabase::Result<json>(fakes::backendError()));
    settle();
    EXPECT_EQ(*first,
              std::optional<std::string>("Couldn't save. Check your connection and try again."));
    EXPECT_TRUE(log_.contains("save line modes failed: "));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);

    // The latest fails too: back to what the backend last confirmed, then reloaded.
    const int loadsBefore = backend_->prefs.calls;
    // The latest failing reverts to the last confirmed modes, which are still ring because no save
    // succeeded, and reloads prefs once.
    backend_->update.release(supabase::Result<json>(fakes::backendError()));
    settle();
    EXPECT_EQ(*second,
              std::optional<std::string>("Couldn't save. Check your connection and try again."));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::ring);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::ring);
    EXPECT_EQ(backend_->prefs.calls, loadsBefore + 1);
}

TEST_F(CallCenterTest, ARevertGoesBackToTheLastConfirmedModes) {
    startSignedIn();
    // This save succeeds and becomes the last confirmed state.
    auto saved = run(center_->setLineMode(LineMode::silent, {"recruiting"}));
    ASSERT_EQ(saved->value_or("unanswered"), std::nullopt);
    // The table now holds the saved mode.
    backend_->prefsRows = json::array(
        {prefsRow({"recruiting", "tamrell_fleet", "maintenance"}, {{"recruiting", "silent"}})});

    backend_->update.hold = true;
    auto failed = run(center_->setLineMode(LineMode::off, {"recruiting", "tamrell_fleet"}));
    // Mixed modes across the lines give no all-lines mode.
    EXPECT_EQ(center_->allLinesMode(), std::nullopt);
    EXPECT_EQ(center_->mode("recruiting"), LineMode::off);
    // An empty row set means no prefs row was updated, which answers with the setup message and
    // reverts.
    backend_->update.release(supabase::Result<json>(json::array()));
    settle();
    EXPECT_EQ(*failed,
              std::optional<std::string>("Your phone lines aren't set up yet — ask Dovrin."));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::ring);
}

TEST_F(CallCenterTest, LineModesNeedASignedInStaffMember) {
    center_->start();
    settle();
    auto answer = run(center_->setLineMode(LineMode::off, {"recruiting"}));
    // Without a user the save is refused before any request is sent.
    EXPECT_EQ(*answer, std::optional<std::string>("Sign in first."));
    EXPECT_TRUE(backend_->updates.empty());
}

TEST_F(CallCenterTest, SaveRingSettingsAnswers) {
    struct Case {
        const char* name;
        bool signedIn;
        std::function<supabase::Result<json>()> answer;
        std::string message;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"signed out", false, nullptr, "Sign in first.", nullptr},
        {"request failed", true, [] { return supabase::Result<json>(fakes::backendError()); },
         "Couldn't save. Check your connection and try again.", "save ring settings failed: "},
        {"unreadable answer", true,
         [] {
             return supabase::Result<json>(json{{"odd", 1}});
         },
         "Couldn't save. Check your connection and try again.", "save ring settings failed: "},
        {"no row", true, [] { return supabase::Result<json>(json::array()); },
         "Your phone lines aren't set up yet — ask Dovrin.", nullptr},
        {"saved", true,
         [] {
             return supabase::Result<json>(json::array({{{"user_id", kUser}}}));
         },
         "Saved.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn) {
            session_.signIn(kUser);
        } else {
            session_.signOut();
        }
        // start is called per case; the session state set above decides whether a user is present.
        center_->start();
        settle();
        log_.clear();
        backend_->updates.clear();
        if (c.answer) {
            backend_->update.answer = c.answer;
        }
        const int loadsBefore = backend_->prefs.calls;
        // A volume of 1.7 is sent as 1.0.
        auto message = run(center_->saveRingSettings(std::string("sink-7"), 1.7));
        EXPECT_EQ(*message, std::optional<std::string>(c.message));
        if (c.logged) {
            EXPECT_TRUE(log_.contains(c.logged));
        }
        // Only a successful save reloads prefs.
        EXPECT_EQ(backend_->prefs.calls, loadsBefore + (c.message == "Saved." ? 1 : 0));
        if (c.signedIn) {
            ASSERT_EQ(backend_->updates.size(), 1u);
            EXPECT_EQ(backend_->updates[0], (json{{"ring_device", "sink-7"},
                                                  {"ring_volume", 1.0},
                                                  {"updated_at", isoTimestamp(time_.now())}}));
        }
    }
}

TEST_F(CallCenterTest, RingSettingsWithoutADeviceOrWithANanVolume) {
    startSignedIn();
    // A NaN volume is sent as 1.0, and a missing device is sent as null.
    auto message = run(center_->saveRingSettings(std::nullopt, std::nan("")));
    EXPECT_EQ(*message, std::optional<std::string>("Saved."));
    EXPECT_TRUE(backend_->updates.at(0)["ring_device"].is_null());
    EXPECT_EQ(backend_->updates.at(0)["ring_volume"], 1.0);
    // A negative volume is sent as 0.0.
    message = run(center_->saveRingSettings(std::nullopt, -0.5));
    EXPECT_EQ(backend_->updates.at(1)["ring_volume"], 0.0);
}

TEST_F(CallCenterTest, TestRingPlaysThreeSecondsUnlessARealCallRings) {
    startSignedIn();
    // A test ring plays the recruiting tone for three seconds: still playing at 2999 ms, stopped
    // at 3000 ms.
    center_->testRing(std::string("sink-2"), 0.3);
    ASSERT_TRUE(ring_->playing());
    EXPECT_EQ(ring_->playing()->tone, RingTone::recruiting);
    EXPECT_DOUBLE_EQ(ring_->playing()->volume, 0.3);
    EXPECT_EQ(ring_->playing()->deviceUID, "sink-2");
    time_.advance(2999ms);
    EXPECT_TRUE(ring_->playing());
    time_.advance(1ms);
    EXPECT_FALSE(ring_->playing());

    // Without values the staff member's volume and device are used.
    center_->testRing(std::nullopt, std::nullopt);
    EXPECT_DOUBLE_EQ(ring_->playing()->volume, 0.8);
    EXPECT_EQ(ring_->playing()->deviceUID, std::nullopt);
    time_.advance(3s);

    // A real call within the three seconds keeps its own tone.
    center_->testRing(std::nullopt, 1.0);
    time_.advance(1s);
    feed_->emit(events::Inserted{call("tamrell_fleet")});
    EXPECT_EQ(playingTone(), RingTone::fleet);
    time_.advance(5s);
    EXPECT_EQ(playingTone(), RingTone::fleet);

    // While a real call rings, a test ring does nothing.
    const std::size_t playbacks = audio_.playbacks().size();
    // No new playback starts while a real call rings.
    center_->testRing(std::nullopt, 0.1);
    EXPECT_EQ(playingTone(), RingTone::fleet);
    EXPECT_EQ(audio_.playbacks().size(), playbacks);
}

TEST_F(CallCenterTest, StatusTextAndDesktopRings) {
    struct Case {
        const char* name;
        json prefsRows;
        bool subscribed;
        std::string status;
        bool rings;
    };
    const std::vector<Case> cases{
        {"all ring", json::array({prefsRow({"recruiting", "tamrell_fleet"})}), true,
         "Receiving calls", true},
        {"summary",
         json::array({prefsRow({"recruiting", "tamrell_fleet", "test"},
                               {{"recruiting", "silent"}, {"test", "off"}})}),
         true, "Receiving calls · 1 line silenced, 1 off", true},
        {"all off", json::array({prefsRow({"recruiting"}, {{"recruiting", "off"}})}), true,
         "Receiving calls · All lines off", true},
        {"no prefs row", json::array(), true, "Receiving calls", false},
        {"no lines", json::array({prefsRow({})}), true, "Receiving calls", false},
        {"joining", json::array({prefsRow({"recruiting"})}), false, "Reconnecting…", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_->prefsRows = c.prefsRows;
        session_.signIn(kUser);
        center_->start();
        feed_->emit(events::PrefsChanged{});
        settle();
        feed_->emit(events::Status{c.subscribed});
        // No settle follows the status event, so the status text applies as soon as it is handled.
        EXPECT_EQ(center_->statusText(), c.status);
        EXPECT_EQ(center_->desktopRings(), c.rings);
    }
}

TEST_F(CallCenterTest, LineReadings) {
    // The config lists lines a, b and mute; mute has no audio entry.
    backend_->configRows = json::array({{{"key", "lines"},
                                         {"value",
                                          {{"a", {{"label", "Line A"}, {"audio", true}}},
                                           {"b", {{"label", "Line B"}, {"audio", true}}},
                                           {"mute", {{"label", "Mute"}}}}}}});
    backend_->prefsRows = json::array({prefsRow({"a", "unknown", "b", "mute"}, {{"b", "silent"}})});
    // Before start there are no prefs, so no all-lines mode and no ringing lines.
    EXPECT_EQ(center_->allLinesMode(), std::nullopt);
    EXPECT_TRUE(center_->ringingLines().empty());
    startSignedIn();
    // "unknown" is not a configured line and is left out of myLines.
    EXPECT_EQ(center_->myLines(), (std::vector<std::string>{"a", "b", "mute"}));
    // Only a, which rings and has audio, is listed, by its label.
    EXPECT_EQ(center_->ringingLines(), std::vector<std::string>{"Line A"});
    EXPECT_EQ(center_->mode("b"), LineMode::silent);
    // mute reads silent though no mode is stored for it; a line with no stored mode reads ring.
    EXPECT_EQ(center_->mode("mute"), LineMode::silent);
    EXPECT_EQ(center_->mode("unknown"), LineMode::ring);
    EXPECT_EQ(center_->allLinesMode(), std::nullopt);
    // With every line set to ring, the all-lines mode reads ring at once.
    auto answer = run(center_->setLineMode(LineMode::ring, {"a", "b", "mute"}));
    EXPECT_EQ(center_->allLinesMode(), LineMode::ring);
}

TEST_F(CallCenterTest, StartRunsOnceAndTheCallCenterCanGoAway) {
    startSignedIn();
    // A second start adds no restart and no second wake observer.
    center_->start();
    settle();
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(sleep_.wakeObservers(), 1u);

    feed_->emit(events::Inserted{call("recruiting")});
    // Releasing the center removes its wake observer. Later feed, wake, network and timer events
    // start no restart.
    center_.reset();
    // Hooks and observers of a call center that is gone do nothing.
    feed_->emit(events::Inserted{call("recruiting")});
    sleep_.wake();
    network_.report(false);
    time_.advance(60s);
    EXPECT_EQ(sleep_.wakeObservers(), 0u);
    EXPECT_EQ(restarts(), 1u);
}

} // namespace
} // namespace ostral
