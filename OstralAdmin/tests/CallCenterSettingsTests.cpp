/*
 * Checks line mode and ring setting changes. A line mode change shows at once; saves run one after
 * another, each carrying every mode changed so far, and a load that races them keeps the shown
 * modes. Only a failure of the latest save reverts, to the modes the backend last confirmed, and
 * then reloads; a save that changes no row says the lines aren't set up. Ring settings clamp the
 * volume to 0…1 and reload preferences only when saved, and a test ring plays for three seconds
 * unless a real call rings.
 */
#include "CallCenterTestFixture.h"

#include <OstralAdmin/Calls/SupabaseCallsBackend.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Line modes and ring settings: what is shown, saved and reverted.

namespace ostral {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace events = CallListenerEvents;

TEST_F(CallCenterTest, TwoQuickLineModeChangesShowAtOnceAndSaveInOrder) {
    startSignedIn();
    backend_->update.hold = true;
    // value_or("unanswered") tells an unfinished save from a success, which answers nullopt.
    auto first = run(center_->setLineMode(LineMode::silent, {"recruiting"}));
    auto second = run(center_->setLineMode(LineMode::off, {"tamrell_fleet"}));

    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);
    // The second save waits for the first.
    ASSERT_EQ(backend_->update.waiting(), 1u);
    EXPECT_EQ(backend_->updates[0].lineModes, (LineModes{{"recruiting", LineMode::silent}}));
    EXPECT_EQ(isoTimestamp(backend_->updates[0].updatedAt), "2023-11-14T22:13:20Z");

    // A load that races the saves keeps the modes shown.
    feed_->emit(events::PrefsChanged{});
    settle();
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);

    backend_->update.releaseWithDefault();
    settle();
    EXPECT_EQ(first->value_or("unanswered"), std::nullopt);
    ASSERT_EQ(backend_->update.waiting(), 1u);
    // The second save carries both changes, not only its own.
    EXPECT_EQ(backend_->updates[1].lineModes,
              (LineModes{{"recruiting", LineMode::silent}, {"tamrell_fleet", LineMode::off}}));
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
    backend_->update.release(supabase::Result<std::size_t>(fakes::backendError()));
    settle();
    EXPECT_EQ(*first,
              std::optional<std::string>("Couldn't save. Check your connection and try again."));
    EXPECT_TRUE(log_.contains("save line modes failed: "));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::off);

    // The latest fails too: back to what the backend last confirmed, then reloaded.
    const int loadsBefore = backend_->prefs.calls;
    backend_->update.release(supabase::Result<std::size_t>(fakes::backendError()));
    settle();
    EXPECT_EQ(*second,
              std::optional<std::string>("Couldn't save. Check your connection and try again."));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::ring);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::ring);
    // The revert is followed by one preferences load.
    EXPECT_EQ(backend_->prefs.calls, loadsBefore + 1);
}

TEST_F(CallCenterTest, ARevertGoesBackToTheLastConfirmedModes) {
    startSignedIn();
    auto saved = run(center_->setLineMode(LineMode::silent, {"recruiting"}));
    ASSERT_EQ(saved->value_or("unanswered"), std::nullopt);
    // The table now holds the saved mode.
    backend_->staffPrefs =
        prefsOf({"recruiting", "tamrell_fleet", "maintenance"}, {{"recruiting", LineMode::silent}});

    backend_->update.hold = true;
    auto failed = run(center_->setLineMode(LineMode::off, {"recruiting", "tamrell_fleet"}));
    // Two lines off and one ringing are mixed modes, so there is no mode shared by all lines.
    EXPECT_EQ(center_->allLinesMode(), std::nullopt);
    EXPECT_EQ(center_->mode("recruiting"), LineMode::off);
    // Zero changed rows fail with their own message, and the modes return to the last confirmed
    // ones: silent and ring.
    backend_->update.release(supabase::Result<std::size_t>(0U));
    settle();
    EXPECT_EQ(*failed,
              std::optional<std::string>("Your phone lines aren't set up yet — ask Dovrin."));
    EXPECT_EQ(center_->mode("recruiting"), LineMode::silent);
    EXPECT_EQ(center_->mode("tamrell_fleet"), LineMode::ring);
}

TEST_F(CallCenterTest, LineModesNeedASignedInStaffMember) {
    // Started with no one signed in, so no save is sent.
    center_->start();
    settle();
    auto answer = run(center_->setLineMode(LineMode::off, {"recruiting"}));
    EXPECT_EQ(*answer, std::optional<std::string>("Sign in first."));
    EXPECT_TRUE(backend_->updates.empty());
}

TEST_F(CallCenterTest, LineReadings) {
    backend_->shellConfig.lines = {{"a", {.label = "Line A", .audio = true}},
                                   {"b", {.label = "Line B", .audio = true}},
                                   {"mute", {.label = "Mute"}}};
    // "unknown" is not in the configuration and is left out of myLines. ringingLines lists labels
    // of ringing lines with audio: b is silent and mute has no audio, leaving "Line A". A line
    // without audio reads as silent, an unknown line as ring.
    backend_->staffPrefs = prefsOf({"a", "unknown", "b", "mute"}, {{"b", LineMode::silent}});
    // Before the start nothing is loaded, so there is no common mode and no ringing line.
    EXPECT_EQ(center_->allLinesMode(), std::nullopt);
    EXPECT_TRUE(center_->ringingLines().empty());
    startSignedIn();
    EXPECT_EQ(center_->myLines(), (std::vector<std::string>{"a", "b", "mute"}));
    EXPECT_EQ(center_->ringingLines(), std::vector<std::string>{"Line A"});
    EXPECT_EQ(center_->mode("b"), LineMode::silent);
    EXPECT_EQ(center_->mode("mute"), LineMode::silent);
    EXPECT_EQ(center_->mode("unknown"), LineMode::ring);
    EXPECT_EQ(center_->allLinesMode(), std::nullopt);
    // With every line set to ring, allLinesMode reports ring.
    auto answer = run(center_->setLineMode(LineMode::ring, {"a", "b", "mute"}));
    EXPECT_EQ(center_->allLinesMode(), LineMode::ring);
}

TEST_F(CallCenterTest, SaveRingSettingsAnswers) {
    struct Case {
        const char* name;
        bool signedIn;
        std::function<supabase::Result<std::size_t>()> answer;
        std::string message;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"signed out", false, nullptr, "Sign in first.", nullptr},
        {"request failed", true,
         [] { return supabase::Result<std::size_t>(fakes::backendError()); },
         "Couldn't save. Check your connection and try again.", "save ring settings failed: "},
        {"unreadable answer", true,
         [] {
             // An answer with no readable rows fails like a failed request.
             return SupabaseCallsBackend::readChangedRows(json{{"odd", 1}});
         },
         "Couldn't save. Check your connection and try again.", "save ring settings failed: "},
        {"no row", true, [] { return supabase::Result<std::size_t>(0U); },
         "Your phone lines aren't set up yet — ask Dovrin.", nullptr},
        {"saved", true, [] { return supabase::Result<std::size_t>(1U); }, "Saved.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn) {
            session_.signIn(kUser);
        } else {
            session_.signOut();
        }
        center_->start();
        settle();
        log_.clear();
        backend_->updates.clear();
        if (c.answer) {
            backend_->update.answer = c.answer;
        }
        const int loadsBefore = backend_->prefs.calls;
        // Volume 1.7 is saved as 1.0; only "Saved." also reloads preferences, which the load count
        // checks.
        auto message = run(center_->saveRingSettings(std::string("sink-7"), 1.7));
        EXPECT_EQ(*message, std::optional<std::string>(c.message));
        if (c.logged) {
            EXPECT_TRUE(log_.contains(c.logged));
        }
        EXPECT_EQ(backend_->prefs.calls, loadsBefore + (c.message == "Saved." ? 1 : 0));
        if (c.signedIn) {
            ASSERT_EQ(backend_->updates.size(), 1u);
            StaffShellPrefsChange expected;
            expected.ringSettings = StaffShellPrefsChange::RingSettings{"sink-7", 1.0};
            expected.updatedAt = time_.now();
            EXPECT_EQ(backend_->updates[0], expected);
        }
    }
}

TEST_F(CallCenterTest, RingSettingsWithoutADeviceOrWithANanVolume) {
    startSignedIn();
    // A NaN volume is saved as 1.0 and −0.5 as 0.0.
    auto message = run(center_->saveRingSettings(std::nullopt, std::nan("")));
    EXPECT_EQ(*message, std::optional<std::string>("Saved."));
    EXPECT_EQ(backend_->updates.at(0).ringSettings,
              (StaffShellPrefsChange::RingSettings{std::nullopt, 1.0}));
    message = run(center_->saveRingSettings(std::nullopt, -0.5));
    EXPECT_EQ(backend_->updates.at(1).ringSettings->volume, 0.0);
}

TEST_F(CallCenterTest, TestRingPlaysThreeSecondsUnlessARealCallRings) {
    startSignedIn();
    center_->testRing(std::string("sink-2"), 0.3);
    ASSERT_TRUE(ring_->playing());
    EXPECT_EQ(ring_->playing()->tone, RingTone::recruiting);
    EXPECT_DOUBLE_EQ(ring_->playing()->volume, 0.3);
    EXPECT_EQ(ring_->playing()->deviceUID, "sink-2");
    // At 2999 ms the test ring still plays; at 3000 ms it stops.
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
    // No new playback is started.
    center_->testRing(std::nullopt, 0.1);
    EXPECT_EQ(playingTone(), RingTone::fleet);
    EXPECT_EQ(audio_.playbacks().size(), playbacks);
}

} // namespace
} // namespace ostral
