/*
 * Drives the call center through its test fixture to check how calls reported by the feed are
 * admitted. A new call rings the tone of its line, shows a panel card, posts a notification and
 * loads its context, all for a ring window of 30 seconds from the call's start. Calls caught up
 * after a restart get only what their age leaves of that window, and a restart forgets every call
 * until the catch-up reports it again. An end or an acknowledgement stops a call for good,
 * configuration changes apply to calls already ringing, and an off line never rings.
 */
#include "CallCenterTestFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Admission of calls: what the feed reports rings, shows and notifies, and what ends a call.

namespace ostral {
namespace {

using namespace std::chrono_literals;
namespace events = CallListenerEvents;

// Starting restarts the feed as stop, wait for stopped, then start with the user id; the lines
// keep the order of the preferences.
TEST_F(CallCenterTest, StartingSignedInLoadsEverythingAndReceives) {
    startSignedIn();
    EXPECT_EQ(center_->userId().get(), Uuid::parse(kUser));
    EXPECT_EQ(backend_->config.calls, 1);
    EXPECT_EQ(backend_->prefsUsers, std::vector<std::string>{kUser});
    EXPECT_EQ(feed_->calls, (std::vector<std::string>{"stop", "stopped", "start " + kUser}));
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::receiving);
    EXPECT_TRUE(center_->notificationsAllowed().get());
    EXPECT_EQ(center_->myLines(),
              (std::vector<std::string>{"recruiting", "tamrell_fleet", "maintenance"}));
    EXPECT_TRUE(log_.contains("listener restart uid-present=true"));
    EXPECT_TRUE(log_.contains("status subscribed=true"));
    EXPECT_EQ(panelsMade_, 1);
}

TEST_F(CallCenterTest, AnInsertedCallRingsShowsNotifiesAndLoadsItsContext) {
    startSignedIn();
    const LiveCall fleet = call("tamrell_fleet");
    feed_->emit(events::Inserted{fleet});
    settle();

    // Log lines name a call by the first 8 characters of its lowercased id.
    const std::string shortId = fleet.id.lowercased().substr(0, 8);
    EXPECT_TRUE(log_.contains("event inserted " + shortId + " line=tamrell_fleet"));
    EXPECT_EQ(playingTone(), RingTone::fleet);
    EXPECT_DOUBLE_EQ(ring_->playing()->volume, 0.8);
    ASSERT_EQ(panel_->cards().size(), 1u);
    // A call inserted now has all 30 seconds of its ring window left.
    EXPECT_EQ(panel_->cards()[0].remaining(time_.now()), 30);
    EXPECT_EQ(notifier_->shown(), std::set<Uuid>{fleet.id});
    EXPECT_EQ(backend_->contextCalls, std::vector<std::string>{fleet.id.lowercased()});
    const auto& contexts = center_->contexts().get();
    ASSERT_EQ(contexts.count(fleet.id), 1u);
    EXPECT_EQ(contexts.at(fleet.id).kind, CallContextState::Kind::loaded);
    EXPECT_EQ(contexts.at(fleet.id).context.fields.at(0).value, "Jane");
    // This line lists the lines sorted by name, unlike myLines, and it is logged only when the
    // output changes.
    EXPECT_EQ(count("output panel=[" + shortId + "] notify=[" + shortId +
                    "] tone=fleet lines=[maintenance,recruiting,tamrell_fleet] listener=true"),
              1u);

    // Events that change nothing of the output apply it again without a new "output" line.
    feed_->emit(events::Status{true});
    // A second report of an admitted call is logged as ignored and starts no new playback or
    // notification.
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

// Ages are in seconds: 25 leaves 30 − 25 = 5 seconds of ringing, while 30 leaves none and 59 is
// past the window, so only the young call is admitted and loads a context.
TEST_F(CallCenterTest, CatchUpAdmitsCallsWithTheTimeTheirAgeLeaves) {
    startSignedIn();
    const LiveCall young = call("recruiting");
    const LiveCall old = call("recruiting");
    const LiveCall tooOld = call("recruiting");
    feed_->emit(events::CaughtUp{{{young, 25.0}, {old, 30.0}, {tooOld, 59.0}}});
    settle();

    EXPECT_TRUE(log_.contains("caughtUp count=3"));
    ASSERT_EQ(center_->output().get().panel.size(), 1u);
    EXPECT_EQ(center_->output().get().panel[0].call.id, young.id);
    EXPECT_EQ(center_->output().get().panel[0].remaining(time_.now()), 5);
    EXPECT_TRUE(log_.contains("receive ignored " + old.id.lowercased().substr(0, 8)));
    EXPECT_TRUE(log_.contains("receive ignored " + tooOld.id.lowercased().substr(0, 8)));
    EXPECT_EQ(backend_->contextCalls.size(), 1u);
    time_.advance(5s);
    EXPECT_TRUE(center_->output().get().panel.empty());
}

TEST_F(CallCenterTest, ARestartForgetsEveryCallAndTheCatchUpBringsBackWhatStillRings) {
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    // The call is 10 seconds into its window when the network drops.
    time_.advance(10s);

    network_.report(false);
    network_.report(true);
    settle();
    // The start counts as the first restart, so the network's return makes two.
    EXPECT_EQ(restarts(), 2u);
    EXPECT_TRUE(center_->output().get().panel.empty());
    EXPECT_EQ(playingTone(), std::nullopt);

    // The same call, reported again by the catch-up after the restart, rings for what is left.
    feed_->emit(events::Status{true});
    // Reported again at age 10, the call rings for 30 − 10 = 20 seconds, the time it had left.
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
        // Notifications on screen are keyed by the uppercased call id.
        ASSERT_TRUE(notifications_.onScreen.count(ringing.id.uppercased()));

        // No settle follows: the stop must be done as soon as the event is emitted.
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

TEST_F(CallCenterTest, ConfigurationChangesApplyToRingingCalls) {
    startSignedIn();
    feed_->emit(events::Inserted{call("recruiting")});
    settle();
    ASSERT_EQ(playingTone(), RingTone::recruiting);

    // Turning ring off silences the tone but keeps the card; turning the listener off hides it
    // too.
    backend_->shellConfig = configWith({.ring = false});
    feed_->emit(events::ConfigChanged{});
    settle();
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_TRUE(panel_->visible());
    EXPECT_FALSE(center_->desktopRings());

    backend_->shellConfig = configWith({.listener = false});
    feed_->emit(events::ConfigChanged{});
    settle();
    EXPECT_FALSE(panel_->visible());
    EXPECT_EQ(center_->receivingState().get(), ReceivingState::off);
    EXPECT_EQ(center_->statusText(), "Calls off");
}

TEST_F(CallCenterTest, AnOffLineNeverRingsButItsContextLoads) {
    backend_->staffPrefs =
        prefsOf({"recruiting", "tamrell_fleet"}, {{"recruiting", LineMode::off}});
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    EXPECT_EQ(center_->output().get(), CallOutput::empty());
    EXPECT_EQ(playingTone(), std::nullopt);
    EXPECT_TRUE(notifications_.posts.empty());
    EXPECT_FALSE(panel_->visible());
    // The off line still has its context requested and loaded.
    EXPECT_EQ(backend_->contextCalls, std::vector<std::string>{ringing.id.lowercased()});
    EXPECT_EQ(center_->contexts().get().at(ringing.id).kind, CallContextState::Kind::loaded);
}

} // namespace
} // namespace ostral
