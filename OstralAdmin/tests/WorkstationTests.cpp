/*
 * Tests for the global search hotkey and the launch-at-login item, run against fake defaults,
 * key-grab and login-items objects that record grabs, releases, writes and calls. GlobalHotkey
 * reads its stored choice when built, grabs the key only on apply() or setEnabled(), flags a key
 * held elsewhere through inUseElsewhere(), and runs onFire on a press once it is set.
 * LaunchAtLoginItem's offerOnce turns the item on at most once per defaults store, and set() logs
 * each change and returns user text when refused.
 */
#include <OstralAdmin/Workstation/GlobalHotkey.h>
#include <Support/Log.h>

#include <fakes/FakeWorkstation.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostral {
namespace {

using Kind = GlobalKeyGrab::Outcome::Kind;
using testing::ElementsAre;
using testing::Pair;

TEST(GlobalHotkey, TheStoredChoiceDecidesAndAnythingButABooleanCountsAsOn) {
    struct Case {
        std::optional<std::string> stored;
        bool enabled;
    };
    // A missing value and any stored text other than "false" count as on, so "yes please" and "1"
    // both enable the hotkey.
    const std::vector<Case> cases = {
        {std::nullopt, true}, {"true", true}, {"false", false}, {"yes please", true}, {"1", true}};
    for (const auto& c : cases) {
        fakes::FakeUserDefaults defaults;
        if (c.stored) {
            defaults.raw[GlobalHotkey::defaultsKey] = *c.stored;
        }
        fakes::FakeKeyGrab grab;
        GlobalHotkey hotkey(defaults, grab);
        EXPECT_EQ(hotkey.enabled().get(), c.enabled) << c.stored.value_or("(none)");
        // Building the hotkey only reads the choice; the key is grabbed only when apply() runs.
        EXPECT_EQ(grab.grabs, 0) << "making it grabs nothing";
        hotkey.apply();
        EXPECT_EQ(grab.held, c.enabled);
    }
}

TEST(GlobalHotkey, SwitchingStoresTheChoiceAndGrabsAfresh) {
    fakes::FakeUserDefaults defaults;
    fakes::FakeKeyGrab grab;
    GlobalHotkey hotkey(defaults, grab);
    hotkey.apply();
    ASSERT_TRUE(grab.held);

    hotkey.setEnabled(false);
    EXPECT_FALSE(grab.held);
    EXPECT_EQ(grab.releases, 1);
    // The same value again still stores it and lets go and grabs again.
    hotkey.setEnabled(true);
    hotkey.setEnabled(true);
    EXPECT_TRUE(grab.held);
    // Three grabs come from apply plus each setEnabled(true); the two releases come from switching
    // off and from repeating true while the key is held.
    EXPECT_EQ(grab.grabs, 3);
    EXPECT_EQ(grab.releases, 2);
    // Every setEnabled call writes the choice in call order, repeats included, while apply writes
    // nothing.
    EXPECT_THAT(defaults.writes,
                ElementsAre(Pair("globalSearchHotkey", false), Pair("globalSearchHotkey", true),
                            Pair("globalSearchHotkey", true)));
}

TEST(GlobalHotkey, AKeyHeldElsewhereIsToldApartFromOtherFailures) {
    fakes::FakeUserDefaults defaults;
    fakes::FakeKeyGrab grab;
    support::LogCapture log;
    GlobalHotkey hotkey(defaults, grab);

    // The code in the outcome goes into the log as given, and only heldElsewhere raises the
    // warning.
    grab.next = {Kind::heldElsewhere, 10};
    hotkey.apply();
    EXPECT_TRUE(hotkey.inUseElsewhere().get());
    EXPECT_TRUE(log.contains("hotkey registration failed: 10"));

    grab.next = {Kind::failed, 2};
    hotkey.apply();
    EXPECT_FALSE(hotkey.inUseElsewhere().get()) << "another failure warns nobody";
    EXPECT_TRUE(log.contains("hotkey registration failed: 2"));

    grab.next = {Kind::heldElsewhere, 10};
    hotkey.apply();
    hotkey.setEnabled(false);
    EXPECT_FALSE(hotkey.inUseElsewhere().get()) << "switching it off clears the warning";
}

TEST(GlobalHotkey, APressRunsTheActionOnceInstalled) {
    fakes::FakeUserDefaults defaults;
    fakes::FakeKeyGrab grab;
    GlobalHotkey hotkey(defaults, grab);
    hotkey.apply();
    grab.press(); // nothing installed yet: nothing happens
    int fired = 0;
    // The action can be set after apply, because a press looks up onFire at the moment it happens.
    hotkey.onFire = [&fired] { ++fired; };
    grab.press();
    EXPECT_EQ(fired, 1);
}

TEST(LaunchAtLogin, TheFirstLaunchTurnsItOnOnceAndNeverAgain) {
    struct Case {
        std::string name;
        bool alreadyOffered;
        bool enabled;
        std::optional<std::string> failure;
        std::vector<bool> calls;
    };
    // The calls field lists each value passed to the login items, so {true} means one request to
    // turn the item on and {} means none.
    const std::vector<Case> cases = {
        {"first launch", false, false, std::nullopt, {true}},
        {"first launch, already on", false, true, std::nullopt, {}},
        {"first launch, refused", false, false, "read-only folder", {true}},
        {"later launch, off by choice", true, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        fakes::FakeUserDefaults defaults;
        if (c.alreadyOffered) {
            defaults.raw[LaunchAtLoginItem::offeredKey] = "true";
        }
        fakes::FakeLoginItems items;
        items.enabled = c.enabled;
        items.failure = c.failure;
        LaunchAtLoginItem login(items);
        login.offerOnce(defaults);
        EXPECT_EQ(items.calls, c.calls) << c.name;
        // The offered flag is stored in every case, even after a refusal, which is why the second
        // offerOnce makes no further call.
        EXPECT_EQ(defaults.boolValue(LaunchAtLoginItem::offeredKey), true) << c.name;
        // A refused first attempt is not made again at the next launch.
        login.offerOnce(defaults);
        EXPECT_EQ(items.calls, c.calls) << c.name << ", second launch";
    }
}

TEST(LaunchAtLogin, ChangesAreLoggedAndARefusalGivesTheUserText) {
    fakes::FakeLoginItems items;
    support::LogCapture log;
    LaunchAtLoginItem login(items);
    // A nullopt result means the change went through.
    EXPECT_EQ(login.set(true), std::nullopt);
    EXPECT_EQ(login.status(), LaunchAtLogin::Status::enabled);
    EXPECT_EQ(login.set(false), std::nullopt);
    EXPECT_TRUE(log.contains("launch at login on"));
    EXPECT_TRUE(log.contains("launch at login off"));

    items.failure = "Permission denied";
    // The user sees the fixed failureText, the log keeps the underlying reason, and the status
    // stays disabled.
    EXPECT_EQ(login.set(true), std::string(LaunchAtLoginItem::failureText));
    EXPECT_EQ(login.status(), LaunchAtLogin::Status::disabled);
    EXPECT_TRUE(log.contains("launch at login on failed: Permission denied"));
}

} // namespace
} // namespace ostral
