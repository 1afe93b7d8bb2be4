#pragma once

#include <OstralShellKit/Phase.h>

#include <cstdint>
#include <string>
#include <string_view>

// What the shell's windows show, computed from the controllers' state: the screen of a window by
// phase, the sign-in form's button, the menu commands that are enabled, and the brand colours.
// The views draw these and decide nothing themselves.
namespace ostral::ShellScreens {

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Colour&) const = default;
    // "rgb(r,g,b)", for style sheets.
    std::string css() const;
};

// The full-window background of the sign-in and reconnecting screens.
inline constexpr Colour brandNavy{30, 58, 95};
// The tint of their prominent buttons.
inline constexpr Colour brandBlue{37, 99, 235};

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
