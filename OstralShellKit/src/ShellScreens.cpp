/*
 * Turns the shell's phase and a few flags into what the window shows. It picks the screen, sets
 * how the sign-in button reads and whether it works, decides which menu commands are enabled, and
 * chooses the icon name for a sidebar symbol. Each function is a mapping with no state of its own.
 */
#include <OstralShellKit/ShellScreens.h>

#include <array>
#include <string>
#include <utility>

namespace ostral::ShellScreens {

Screen screen(Phase phase, bool updateRequired) {
    switch (phase) {
    case Phase::starting:
        return Screen::progress;
    case Phase::signedOut:
        return Screen::signIn;
    case Phase::reconnecting:
        return Screen::reconnecting;
    case Phase::signedIn:
        // An update requirement hides the shell only once signed in; in every other phase it has
        // no effect.
        return updateRequired ? Screen::updateRequired : Screen::shell;
    }
    // Reached only for a phase outside the named cases.
    return Screen::progress;
}

SignInForm signInForm(std::string_view email, std::string_view password, bool isWorking) {
    const bool filled = !email.empty() && !password.empty();
    // canSubmit depends only on both fields being filled, unlike buttonEnabled, which is also off
    // while a sign-in runs.
    return SignInForm{
        .buttonLabel = isWorking ? "Signing in…" : "Sign In",
        .buttonEnabled = filled && !isWorking,
        .canSubmit = filled,
    };
}

MenuCommands menuCommands(Phase phase, bool locked, bool updatesEnabled) {
    const bool signedIn = phase == Phase::signedIn;
    // Sign-out stays available while reconnecting, and the update check depends only on
    // updatesEnabled, not on the phase or the lock.
    return MenuCommands{
        // A new tab or window would load a page behind the lock.
        .newTab = signedIn && !locked,
        .newWindow = signedIn && !locked,
        .checkForUpdates = updatesEnabled,
        .lockNow = signedIn && !locked,
        .signOut = signedIn || phase == Phase::reconnecting,
    };
}

std::string sidebarIconName(std::string_view symbol) {
    // The array's declared size must match its entry count. More entries do not compile, and fewer
    // would leave empty pairs at the end.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> icons{{
        {"house", "go-home-symbolic"},
        {"house.fill", "go-home-symbolic"},
        {"phone", "call-start-symbolic"},
        {"phone.fill", "call-start-symbolic"},
        {"person", "avatar-default-symbolic"},
        {"person.2", "system-users-symbolic"},
        {"person.3", "system-users-symbolic"},
        {"gear", "emblem-system-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"magnifyingglass", "system-search-symbolic"},
        {"doc", "text-x-generic-symbolic"},
        {"doc.text", "text-x-generic-symbolic"},
        {"folder", "folder-symbolic"},
        {"calendar", "x-office-calendar-symbolic"},
        {"envelope", "mail-unread-symbolic"},
        {"bell", "preferences-system-notifications-symbolic"},
        {"chart.bar", "utilities-system-monitor-symbolic"},
        {"map", "mark-location-symbolic"},
        {"shippingbox", "package-x-generic-symbolic"},
        {"truck.box", "package-x-generic-symbolic"},
        {"wrench", "preferences-other-symbolic"},
        {"dollarsign.circle", "accessories-calculator-symbolic"},
    }};
    // The lookup is exact and case-sensitive, and an unknown symbol gets the generic document
    // icon.
    for (const auto& [name, icon] : icons) {
        if (name == symbol) {
            return std::string(icon);
        }
    }
    return "text-x-generic-symbolic";
}

} // namespace ostral::ShellScreens
