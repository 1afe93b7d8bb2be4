/*
 * Tests the pure ShellScreens functions that turn the app's phase and a few flags into the screen
 * shown, the state of the sign-in form, the enabled menu commands and the sidebar icon names. Each
 * test runs a table of cases and streams a description of the case into the failure message.
 */
#include <OstralShellKit/ShellScreens.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostral::ShellScreens {
namespace {

TEST(ShellScreens, ScreenFollowsThePhaseAndTheUpdateFloor) {
    struct Case {
        Phase phase;
        bool updateRequired;
        Screen screen;
    };
    // The update flag changes the screen only when signed in. Every other phase shows its own
    // screen whatever the flag says.
    const std::vector<Case> cases = {
        {Phase::starting, false, Screen::progress},
        {Phase::starting, true, Screen::progress},
        {Phase::signedOut, false, Screen::signIn},
        {Phase::signedOut, true, Screen::signIn},
        {Phase::reconnecting, true, Screen::reconnecting},
        {Phase::signedIn, false, Screen::shell},
        {Phase::signedIn, true, Screen::updateRequired},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen(c.phase, c.updateRequired), c.screen)
            << phaseName(c.phase) << " updateRequired=" << c.updateRequired;
    }
}

TEST(ShellScreens, SignInButtonNeedsBothFieldsAndNoSignInInFlight) {
    struct Case {
        std::string name;
        std::string email;
        std::string password;
        bool isWorking;
        SignInForm form;
    };
    // The three expected values are the button label, whether the button is enabled, and whether
    // Return submits. The last needs only both fields non-empty, so it stays true while signing
    // in. The button also needs no sign-in in flight.
    const std::vector<Case> cases = {
        {"empty form", "", "", false, {"Sign In", false, false}},
        {"no password", "a@b.c", "", false, {"Sign In", false, false}},
        {"no email", "", "secret", false, {"Sign In", false, false}},
        {"filled", "a@b.c", "secret", false, {"Sign In", true, true}},
        {"signing in: the button waits, Return still submits",
         "a@b.c",
         "secret",
         true,
         {"Signing in…", false, true}},
        {"signing in with a field emptied meanwhile",
         "a@b.c",
         "",
         true,
         {"Signing in…", false, false}},
        {"a space is something typed", " ", " ", false, {"Sign In", true, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signInForm(c.email, c.password, c.isWorking), c.form) << c.name;
    }
}

TEST(ShellScreens, MenuCommandsAreEnabledByPhase) {
    struct Case {
        std::string name;
        Phase phase;
        bool locked;
        bool updatesEnabled;
        MenuCommands commands;
    };
    // Across these cases the third flag always equals updatesEnabled. Reconnecting enables only
    // the fifth flag. Locking while signed in clears the first, second and fourth flags.
    const std::vector<Case> cases = {
        {"starting", Phase::starting, false, true, {false, false, true, false, false}},
        {"signed out", Phase::signedOut, false, true, {false, false, true, false, false}},
        {"reconnecting: only Sign Out",
         Phase::reconnecting,
         false,
         false,
         {false, false, false, false, true}},
        {"signed in", Phase::signedIn, false, true, {true, true, true, true, true}},
        {"signed in and locked: no Lock Now, no new tab or window",
         Phase::signedIn,
         true,
         true,
         {false, false, true, false, true}},
        {"updater that failed to start",
         Phase::signedIn,
         false,
         false,
         {true, true, false, true, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menuCommands(c.phase, c.locked, c.updatesEnabled), c.commands) << c.name;
    }
}

TEST(ShellScreens, SidebarIconsTranslateKnownSymbolsAndFallBack) {
    // Known symbol names map to symbolic theme icons. Unknown and empty names both get the same
    // generic icon.
    EXPECT_EQ(sidebarIconName("house"), "go-home-symbolic");
    EXPECT_EQ(sidebarIconName("phone"), "call-start-symbolic");
    EXPECT_EQ(sidebarIconName("no.such.symbol"), "text-x-generic-symbolic");
    EXPECT_EQ(sidebarIconName(""), "text-x-generic-symbolic");
}

} // namespace
} // namespace ostral::ShellScreens
