#pragma once

#include <OstralShellKit/Phase.h>

#include <string>
#include <string_view>

// What the shell's windows show, computed from the controllers' state: the screen of a window by
// phase, the sign-in form's button and the menu commands that are enabled. (The brand colours
// are OstralKit's OstralBrand.)
// The views draw these and decide nothing themselves.
namespace ostral::ShellScreens {

enum class Screen { progress, signIn, reconnecting, updateRequired, shell };

// The screen of every shell window: a progress indicator while starting, the sign-in or
// reconnecting screen, and once signed in the update-required screen when the running version is
// below the published minimum, otherwise the portal.
Screen screen(Phase phase, bool updateRequired);

struct SignInForm {
    std::string buttonLabel;
    bool buttonEnabled = false;
    // Whether Return in the password field submits. A sign-in in flight does not block it.
    bool canSubmit = false;

    bool operator==(const SignInForm&) const = default;
};

SignInForm signInForm(std::string_view email, std::string_view password, bool isWorking);

// The application's menu commands and whether each is enabled.
struct MenuCommands {
    bool newTab = false;
    bool newWindow = false;
    bool checkForUpdates = false;
    bool lockNow = false;
    bool signOut = false;

    bool operator==(const MenuCommands&) const = default;
};

MenuCommands menuCommands(Phase phase, bool locked, bool updatesEnabled);

// The icon of a sidebar item. The portal names its symbols in the portal's own vocabulary; the
// desktop's icon theme knows other names, so the common ones are translated and anything else
// gets a plain document icon.
std::string sidebarIconName(std::string_view symbol);

} // namespace ostral::ShellScreens
