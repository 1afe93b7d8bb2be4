/*
 * Tests the pure functions that turn receiving state, sign-in, staff preferences, line
 * configuration and ringing calls into what the shell shows: tray icon, status text, calls menu,
 * per-line mode groups, call cards, panel placement and settings values. The helpers build a fixed
 * clock, distinct call ids, calls that started a given number of seconds before that clock, a
 * three-line configuration and staff preferences. Each test feeds these to one surface function
 * and compares the results, often from a table of cases. config() builds a new value on each call,
 * so the only state shared across tests is the constant clock.
 */
#include "Printers.h"

#include <OstralShellKit/CallSurfaces.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostral::CallSurfaces {
namespace {

// Fixed "now" so that remaining times and elapsed seconds come out the same on every run.
const Date kNow = dateFromUnixSeconds(1'700'000'000);

// Only byte 15 varies with the number, so calls built from different numbers get different ids,
// and menu rows can be matched back to their call.
Uuid callId(std::uint8_t number) {
    Uuid::Bytes bytes{};
    bytes[0] = 0xca;
    bytes[15] = number;
    return Uuid(bytes);
}

// createdAt is kNow, while startedAt is moved back by secondsAgo, which may be fractional. The
// caller number never changes, so menu and card tests can expect the same formatted "(555)
// 123-4567".
ActiveCall ringing(std::uint8_t number, std::string line, double secondsAgo) {
    LiveCall call{};
    call.id = callId(number);
    call.createdAt = kNow;
    call.line = std::move(line);
    call.callerNumber = "+15551234567";
    return ActiveCall{.call = call, .startedAt = addingSeconds(kNow, -secondsAgo)};
}

// Two lines with sound and one that only shows: the shape of a small company's configuration.
ShellConfig config() {
    // Line keys used elsewhere but not added here ("sales", "retired", "night-desk") exercise the
    // paths for lines the configuration lacks.
    ShellConfig config = ShellConfig::standard();
    config.lines["recruiting"] = LinePolicy{.label = "Recruiting", .audio = true};
    config.lines["fleet"] = LinePolicy{.label = "Fleet", .audio = true};
    config.lines["billing"] = LinePolicy{.label = "Billing", .audio = false};
    return config;
}

// A line with no entry in modes takes its default mode: the tests below expect Ring for an audio
// line and Silent for "billing".
StaffShellPrefs prefs(std::vector<std::string> lines, std::map<std::string, LineMode> modes = {}) {
    StaffShellPrefs prefs = StaffShellPrefs::empty();
    prefs.lines = std::move(lines);
    prefs.lineModes = std::move(modes);
    return prefs;
}

TEST(CallSurfaces, TrayIconForEveryReceivingStateAndTone) {
    struct Case {
        ReceivingState state;
        bool ringing;
        std::string_view icon;
        bool alert;
    };
    // Every receiving state appears with and without a ringing call. Only notReceiving sets alert,
    // and it keeps its own icon even while a call rings.
    const std::vector<Case> cases = {
        {ReceivingState::off, false, kIconIdle, false},
        {ReceivingState::off, true, kIconRinging, false},
        {ReceivingState::receiving, false, kIconIdle, false},
        {ReceivingState::receiving, true, kIconRinging, false},
        {ReceivingState::reconnecting, false, kIconIdle, false},
        {ReceivingState::reconnecting, true, kIconRinging, false},
        // Not receiving outranks a ringing call: the desk may be missing others.
        {ReceivingState::notReceiving, false, kIconNotReceiving, true},
        {ReceivingState::notReceiving, true, kIconNotReceiving, true},
    };
    for (const auto& c : cases) {
        const TrayIcon icon = trayIcon(c.state, c.ringing);
        // The enum is cast to int so that a failure message can print it.
        EXPECT_EQ(icon.name, c.icon) << static_cast<int>(c.state) << " ringing=" << c.ringing;
        EXPECT_EQ(icon.alert, c.alert) << static_cast<int>(c.state);
        EXPECT_EQ(icon.description, "Ostral calls");
    }
}

TEST(CallSurfaces, StatusTexts) {
    // Fleet is silenced and recruiting is not, so the receiving text should count exactly one
    // silenced line.
    const StaffShellPrefs quiet = prefs({"recruiting", "fleet"}, {{"fleet", LineMode::silent}});
    const StaffShellPrefs allRing = prefs({"recruiting"});
    struct Case {
        ReceivingState state;
        bool signedIn;
        std::optional<StaffShellPrefs> prefs;
        std::string text;
    };
    // The silenced-line suffix appears only in the receiving state. Passing no prefs gives the
    // plain text.
    const std::vector<Case> cases = {
        {ReceivingState::off, false, std::nullopt, "Calls off — not signed in"},
        {ReceivingState::off, true, quiet, "Calls off"},
        {ReceivingState::receiving, true, quiet, "Receiving calls · 1 line silenced"},
        {ReceivingState::receiving, true, allRing, "Receiving calls"},
        {ReceivingState::receiving, true, std::nullopt, "Receiving calls"},
        {ReceivingState::reconnecting, true, quiet, "Reconnecting…"},
        {ReceivingState::notReceiving, true, quiet, "Not receiving calls"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusText(c.state, c.signedIn, c.prefs, config()), c.text) << c.text;
    }
}

// Dividers become "---" so that one assertion can compare the whole menu layout, separators
// included.
std::vector<std::string> labels(const CallsMenu& menu) {
    std::vector<std::string> out;
    for (const MenuRow& row : menu.rows) {
        out.push_back(row.kind == MenuRow::Kind::divider ? "---" : row.label);
    }
    return out;
}

TEST(CallSurfaces, MenuRowsWithAndWithoutCallsLinesAndUpdates) {
    ActiveCall named = ringing(1, "recruiting", 2);
    named.call.candidateName = "Dana Reyes";
    const ActiveCall anonymous = ringing(2, "sales", 1);

    // With no calls, no subscribed lines and no ready update, the menu has eight rows and no
    // "Lines" entry.
    CallsMenuState quiet;
    quiet.receiving = ReceivingState::receiving;
    quiet.signedIn = true;
    quiet.config = config();
    quiet.prefs = prefs({});
    EXPECT_EQ(
        labels(callsMenu(quiet)),
        (std::vector<std::string>{"Receiving calls", "---", "Open Ostral Admin", "Ring Settings…",
                                  "Test Ring", "---", "Check for Updates…", "Quit Ostral Admin"}));
    // Row 6 in this layout is "Check for Updates…". It stays disabled because updatesEnabled is
    // left unset.
    EXPECT_FALSE(callsMenu(quiet).rows[6].enabled) << "the updater is not enabled";
    EXPECT_TRUE(callsMenu(quiet).lines.empty());

    // Each change from quiet adds or replaces rows. Notifications off adds a row under the status.
    // The two calls get a section between dividers. A subscribed line adds "Lines". The ready
    // version turns the update row into a relaunch row.
    CallsMenuState busy = quiet;
    busy.notificationsAllowed = false;
    busy.panel = {named, anonymous};
    busy.prefs = prefs({"recruiting"});
    busy.readyVersion = "2.4.0";
    busy.updatesEnabled = true;
    const CallsMenu menu = callsMenu(busy);
    EXPECT_EQ(labels(menu),
              (std::vector<std::string>{
                  "Receiving calls", "Notifications are off", "---", "Recruiting — Dana Reyes",
                  // A line the configuration lacks shows its key, and a
                  // caller without a record their number.
                  "sales — (555) 123-4567", "---", "Open Ostral Admin", "Lines", "Ring Settings…",
                  "Test Ring", "---", "Relaunch to Update to 2.4.0", "Quit Ostral Admin"}));
    // Call rows carry their call's id, so choosing a row can find its call.
    EXPECT_EQ(menu.rows[3].call, named.call.id);
    EXPECT_EQ(menu.rows[4].call, anonymous.call.id);
    EXPECT_EQ(menu.rows[11].kind, MenuRow::Kind::installUpdate);
    EXPECT_FALSE(menu.rows[0].enabled) << "the status line is plain text";

    // A default-constructed state is signed out and has no calls, so its update row keeps index 6,
    // as in the quiet layout.
    CallsMenuState signedOut;
    EXPECT_EQ(labels(callsMenu(signedOut))[0], "Calls off — not signed in");
    EXPECT_EQ(callsMenu(signedOut).rows[6].kind, MenuRow::Kind::checkForUpdates);
}

TEST(CallSurfaces, LineGroupsShowModesAndOfferOnlyWhatALineCanDo) {
    // "retired" is not in the configuration, and fleet is switched off while the other two keep
    // their defaults.
    const StaffShellPrefs mixed =
        prefs({"recruiting", "fleet", "billing", "retired"}, {{"fleet", LineMode::off}});
    // The last argument true appends the current mode to each title. false, as used below, gives
    // the bare names.
    const auto groups = lineModeGroups(mixed, config(), true);
    // The lines differ in mode (Ring, Off, Silent), which is why the all-lines selection is empty
    // and every toggle saves.
    ASSERT_EQ(groups.size(), 4u) << "all lines, then each line the configuration knows";

    // Lines in different modes: "Mixed", nothing on, every choice saves.
    EXPECT_EQ(groups[0].title, "All lines — Mixed");
    EXPECT_EQ(groups[0].selection, std::nullopt);
    EXPECT_EQ(groups[0].lines, (std::vector<std::string>{"recruiting", "fleet", "billing"}));
    ASSERT_EQ(groups[0].toggles.size(), 3u);
    for (const ModeToggle& toggle : groups[0].toggles) {
        EXPECT_FALSE(toggle.on) << toggle.label;
        EXPECT_TRUE(toggle.saves) << toggle.label;
    }
    EXPECT_EQ(groups[0].toggles[0].label, "Ring");

    EXPECT_EQ(groups[1].title, "Recruiting — Ring");
    EXPECT_EQ(groups[2].title, "Fleet — Off");
    EXPECT_EQ(groups[2].lines, (std::vector<std::string>{"fleet"}));
    // The toggle order is Ring, Silent, Off, so index 2 is Off, the mode fleet is in.
    ASSERT_EQ(groups[2].toggles.size(), 3u);
    EXPECT_TRUE(groups[2].toggles[2].on);
    EXPECT_FALSE(groups[2].toggles[2].saves) << "choosing the mode in force does nothing";
    EXPECT_TRUE(groups[2].toggles[0].saves);

    // A line without audio is silent by nature and cannot ring.
    EXPECT_EQ(groups[3].title, "Billing — Silent");
    // Billing has no audio, so only Silent and Off are offered.
    ASSERT_EQ(groups[3].toggles.size(), 2u);
    EXPECT_EQ(groups[3].toggles[0].mode, LineMode::silent);
    EXPECT_TRUE(groups[3].toggles[0].on);
    EXPECT_EQ(groups[3].toggles[1].label, "Off");

    // The settings window's pickers carry the bare names.
    const auto pickers = lineModeGroups(mixed, config(), false);
    EXPECT_EQ(pickers[0].title, "All lines");
    EXPECT_EQ(pickers[3].title, "Billing");

    // Both lines default to Ring, so the all-lines group gets a single mode and its Ring toggle is
    // on.
    const auto same = lineModeGroups(prefs({"recruiting", "fleet"}), config(), true);
    EXPECT_EQ(same[0].title, "All lines — Ring");
    EXPECT_TRUE(same[0].toggles[0].on);

    // When no subscribed line is known to the configuration, not even the all-lines group is
    // produced.
    EXPECT_TRUE(lineModeGroups(prefs({"retired"}), config(), true).empty());
}

TEST(CallSurfaces, CardRows) {
    // Started 29.2 s before kNow. A call started at kNow shows "30s", so this one has 0.8 s left.
    ActiveCall candidate = ringing(1, "recruiting", 29.2);
    candidate.call.candidateId = callId(9);
    candidate.call.candidateName = "Dana Reyes";
    const CallCard card = callCard(candidate, kNow, config(), std::nullopt);
    EXPECT_EQ(card.id, candidate.call.id);
    EXPECT_EQ(card.lineName, "Recruiting");
    EXPECT_EQ(card.symbol, kIncomingSymbol);
    EXPECT_EQ(card.remainingText, "1s") << "0.8 s left rounds up";
    EXPECT_EQ(card.barValue, 1.0);
    EXPECT_EQ(card.caller, "Dana Reyes");
    EXPECT_EQ(card.number, "(555) 123-4567");
    EXPECT_TRUE(card.canOpenCard);
    // When no context state is passed, the card shows loading.
    EXPECT_EQ(card.context.kind, CardContext::Kind::loading) << "no state yet";

    // Started 31 s ago, so past the 30 s window, and the remaining text stops at "0s". With no
    // candidate name the caller shows as "Unknown caller". With no candidate id there is no card
    // to open.
    const CallCard expired = callCard(ringing(2, "recruiting", 31), kNow, config(), std::nullopt);
    EXPECT_EQ(expired.remainingText, "0s");
    EXPECT_EQ(expired.barValue, 0.0);
    EXPECT_EQ(expired.caller, "Unknown caller");
    EXPECT_FALSE(expired.canOpenCard) << "no candidate, fleet or maintenance card";

    // The {} here is an empty optional, the same as nullopt. An unknown line shows its key and
    // keeps the incoming symbol.
    const CallCard unknownLine = callCard(ringing(3, "night-desk", 0), kNow, config(), {});
    EXPECT_EQ(unknownLine.lineName, "night-desk");
    EXPECT_EQ(unknownLine.symbol, kIncomingSymbol);
    EXPECT_EQ(unknownLine.remainingText, "30s");

    // A line configured without audio gets the silenced symbol.
    EXPECT_EQ(callCard(ringing(4, "billing", 0), kNow, config(), {}).symbol, kSilencedSymbol);

    struct ContextCase {
        CallContextState state;
        CardContext::Kind kind;
        std::size_t fields;
    };
    const CallContext two{{{"Candidate", "Dana Reyes"}, {"Stage", "Interview"}}};
    // Loaded context with no fields maps to none, not to an empty fields list.
    const std::vector<ContextCase> contexts = {
        {CallContextState::loading(), CardContext::Kind::loading, 0},
        {CallContextState::failed(), CardContext::Kind::failed, 0},
        {CallContextState::loaded({}), CardContext::Kind::none, 0},
        {CallContextState::loaded(two), CardContext::Kind::fields, 2},
    };
    for (const auto& c : contexts) {
        const CallCard withContext = callCard(candidate, kNow, config(), c.state);
        EXPECT_EQ(withContext.context.kind, c.kind) << static_cast<int>(c.kind);
        EXPECT_EQ(withContext.context.fields.size(), c.fields);
    }
}

TEST(CallSurfaces, PanelGoesToThePointersMonitorCorner) {
    // Rects are x, y, width, height. The second monitor sits to the right of the first, starting
    // at x = 1280.
    const std::vector<Rect> monitors = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
    struct Case {
        std::string name;
        std::optional<Point> pointer;
        std::optional<std::size_t> primary;
        std::optional<std::size_t> monitor;
    };
    // A monitor's left edge is inside it and its right edge is not. A pointer off every monitor
    // falls back to the primary index, and a primary index outside the list gives no monitor.
    const std::vector<Case> cases = {
        {"pointer on the second", Point{1500, 20}, 0, 1},
        {"pointer on the first", Point{0, 0}, 1, 0},
        {"pointer on the right edge belongs to the next", Point{1280, 500}, 0, 1},
        {"pointer off every monitor: the primary", Point{4000, 4000}, 1, 1},
        {"no pointer: the primary", std::nullopt, 0, 0},
        {"neither: none", Point{-5, -5}, std::nullopt, std::nullopt},
        {"a primary that is gone: none", std::nullopt, 7, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panelMonitor(monitors, c.pointer, c.primary), c.monitor) << c.name;
    }
    EXPECT_EQ(panelMonitor({}, Point{1, 1}, 0), std::nullopt);

    // A work area below a 32-pixel top bar on the second monitor.
    EXPECT_EQ(panelOrigin({1280, 32, 1920, 1048}, 380), (Point{1280 + 1920 - 380 - 16, 44}));
}

TEST(CallSurfaces, SettingsDevicesVolumeAndTexts) {
    // A system-default entry with no id is put first, so a device's index is its position in the
    // input plus one.
    const auto choices = deviceChoices({{"sink.a", "Speakers"}, {"sink.b", "Headset"}});
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0], (DeviceChoice{std::nullopt, "System default output"}));
    EXPECT_EQ(choices[2], (DeviceChoice{"sink.b", "Headset"}));
    EXPECT_EQ(chosenDevice(choices, std::nullopt), 0u);
    EXPECT_EQ(chosenDevice(choices, "sink.b"), 2u);
    EXPECT_EQ(chosenDevice(choices, "sink.gone"), std::nullopt)
        << "a saved device that is gone matches no entry";

    // Without prefs, and for a saved volume above 1 such as 3.0, the result is 1.0. A value in
    // range, like 0.4, is kept.
    EXPECT_EQ(initialVolume(std::nullopt), 1.0) << "signed out: full volume";
    StaffShellPrefs saved = prefs({});
    saved.ringVolume = 0.4;
    EXPECT_EQ(initialVolume(saved), 0.4);
    saved.ringVolume = 3.0;
    EXPECT_EQ(initialVolume(saved), 1.0);

    EXPECT_EQ(updateButtonTitle(std::nullopt), "Check for Updates…");
    EXPECT_EQ(updateButtonTitle("2.4.0"), "Relaunch to Update to 2.4.0");
    EXPECT_EQ(hotkeyToggleLabel(), "Open search with ⌃⌥Space from any app");
    EXPECT_EQ(hotkeyInUseText(), "⌃⌥Space is already used by another app.");
    // No single mode gives "Mixed", the same word the all-lines title uses.
    EXPECT_EQ(modeText(std::nullopt), "Mixed");
    EXPECT_EQ(modeText(LineMode::silent), "Silent");
}

} // namespace
} // namespace ostral::CallSurfaces
