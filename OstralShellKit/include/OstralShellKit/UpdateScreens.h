#pragma once

#include <OstralShellKit/ShellVersion.h>

#include <optional>
#include <string>

// What the update-required screen and the update-ready bar show.
namespace ostral::UpdateScreens {

struct RequiredScreen {
    std::string title;
    std::string message;
    // "Relaunch to Update" once the update waits (it installs), "Update Now" before (it checks).
    std::string button;
    bool installs = false;
    bool buttonEnabled = false;
    // Under the button while the update is still on its way.
    std::optional<std::string> caption;
    std::string footer;

    bool operator==(const RequiredScreen&) const = default;
};

// The screen for a required `floor`, with the running build's `versionText` as it is shown,
// the version of a downloaded update waiting (if any) and whether the updater runs.
RequiredScreen required(const ShellVersion& floor, const std::string& versionText,
                        const std::optional<std::string>& readyVersion, bool updaterEnabled);

struct ReadyBar {
    std::string message;
    std::string prompt;
    std::string button;

    bool operator==(const ReadyBar&) const = default;
};

// The bar along the top of a shell window while an update waits; none otherwise.
std::optional<ReadyBar> readyBar(const std::optional<std::string>& readyVersion);

// The small window of a check the person asked for.
enum class CheckStage { checking, upToDate, downloading, ready, failed };

struct CheckWindow {
    std::string message;
    std::string detail;
    bool spinner = false;
    // "Relaunch" once the update is ready; none otherwise.
    std::optional<std::string> relaunch;
    // "Later" beside Relaunch, "OK" otherwise.
    std::string close;

    bool operator==(const CheckWindow&) const = default;
};

// `detail` is the update's version (downloading, ready) or the reason it failed; `versionText`
// the running build's version as it is shown.
CheckWindow checkWindow(CheckStage stage, const std::string& detail,
                        const std::string& versionText);

} // namespace ostral::UpdateScreens
