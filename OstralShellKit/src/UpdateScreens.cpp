/*
 * Builds the text and button states for the update screens from version strings and updater state.
 * required covers the screen that blocks the shell below a minimum version, readyBar the notice
 * for a downloaded update, and checkWindow the manual check dialog at each of its stages.
 */
#include <OstralShellKit/UpdateScreens.h>

namespace ostral::UpdateScreens {

RequiredScreen required(const ShellVersion& floor, const std::string& versionText,
                        const std::optional<std::string>& readyVersion, bool updaterEnabled) {
    RequiredScreen screen;
    screen.title = "Update required";
    screen.message = "Ostral Admin " + floor.text() + " or later is needed. This computer has " +
                     versionText + ".";
    screen.installs = readyVersion.has_value();
    // With a ready version the button relaunches at once. Without one it starts the updater and is
    // enabled only when the updater is, with a caption explaining the wait.
    if (screen.installs) {
        screen.button = "Relaunch to Update";
        screen.buttonEnabled = true;
    } else {
        screen.button = "Update Now";
        screen.buttonEnabled = updaterEnabled;
        screen.caption =
            "Downloading in the background — this button appears as Relaunch when it's ready.";
    }
    screen.footer = "Calls still ring while you wait.";
    return screen;
}

std::optional<ReadyBar> readyBar(const std::optional<std::string>& readyVersion) {
    // With no downloaded version there is no bar.
    if (!readyVersion) {
        return std::nullopt;
    }
    return ReadyBar{
        .message = "Ostral Admin " + *readyVersion + " is ready.",
        .prompt = "It installs when you quit, or now:",
        .button = "Relaunch",
    };
}

CheckWindow checkWindow(CheckStage stage, const std::string& detail,
                        const std::string& versionText) {
    CheckWindow window;
    // close reads OK unless the ready stage changes it to Later, shown beside Relaunch.
    window.close = "OK";
    // The meaning of detail depends on the stage: it is a version for downloading and ready, error
    // text for failed, and unused for checking and upToDate.
    switch (stage) {
    case CheckStage::checking:
        window.message = "Checking for updates…";
        window.spinner = true;
        break;
    case CheckStage::upToDate:
        window.message = "Ostral Admin is up to date.";
        window.detail = "Version " + versionText + " is the newest version available.";
        break;
    case CheckStage::downloading:
        window.message = "Downloading Ostral Admin " + detail + "…";
        window.detail = "It is checked before it is installed.";
        window.spinner = true;
        break;
    case CheckStage::ready:
        window.message = "Ostral Admin " + detail + " is ready.";
        window.detail = "It installs when you quit, or now:";
        window.relaunch = "Relaunch";
        window.close = "Later";
        break;
    case CheckStage::failed:
        window.message = "The update could not be installed.";
        window.detail = detail;
        break;
    }
    return window;
}

} // namespace ostral::UpdateScreens
