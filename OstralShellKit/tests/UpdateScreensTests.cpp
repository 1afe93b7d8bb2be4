/*
 * Tests the exact user-facing text that UpdateScreens builds for three views: the screen shown
 * when the running version is below a required floor, the bar shown while a downloaded update
 * waits, and the window that follows a manual update check through its stages.
 */
#include <OstralShellKit/UpdateScreens.h>

#include <gtest/gtest.h>

namespace ostral {
namespace {

// The floor appears in messages in its full three-part form, "1.5.0".
const ShellVersion kFloor{1, 5, 0};

TEST(UpdateScreens, TheRequiredScreenChecksUntilTheUpdateWaitsThenInstalls) {
    // The arguments are the floor, the running version as the build names it, the downloaded
    // version (nullopt while nothing is ready) and whether the updater is running.
    const auto waiting = UpdateScreens::required(kFloor, "1.4", std::nullopt, true);
    EXPECT_EQ(waiting.title, "Update required");
    // The running version as the build names it, the floor in its full form.
    EXPECT_EQ(waiting.message, "Ostral Admin 1.5.0 or later is needed. This computer has 1.4.");
    EXPECT_EQ(waiting.button, "Update Now");
    EXPECT_FALSE(waiting.installs);
    EXPECT_TRUE(waiting.buttonEnabled);
    EXPECT_EQ(waiting.caption,
              "Downloading in the background — this button appears as Relaunch when it's ready.");
    EXPECT_EQ(waiting.footer, "Calls still ring while you wait.");

    // With nothing downloaded and no updater, nothing can fetch the update, so the button is
    // disabled.
    EXPECT_FALSE(UpdateScreens::required(kFloor, "?", std::nullopt, false).buttonEnabled)
        << "Update Now without an updater";

    // Downloaded: the button installs, whether or not the updater could still check.
    for (const bool enabled : {true, false}) {
        // Once a version is downloaded, the button installs it and stays enabled even with the
        // updater stopped. The download caption disappears, while the footer does not change.
        const auto ready = UpdateScreens::required(kFloor, "1.4.0", "1.5.1", enabled);
        EXPECT_EQ(ready.button, "Relaunch to Update");
        EXPECT_TRUE(ready.installs);
        EXPECT_TRUE(ready.buttonEnabled);
        EXPECT_EQ(ready.caption, std::nullopt);
        EXPECT_EQ(ready.footer, "Calls still ring while you wait.");
    }
}

TEST(UpdateScreens, TheReadyBarShowsOnlyWhileAnUpdateWaits) {
    // A bar exists only when a version is waiting.
    EXPECT_EQ(UpdateScreens::readyBar(std::nullopt), std::nullopt);
    const auto bar = UpdateScreens::readyBar("1.5.1");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->message, "Ostral Admin 1.5.1 is ready.");
    EXPECT_EQ(bar->prompt, "It installs when you quit, or now:");
    EXPECT_EQ(bar->button, "Relaunch");
}

TEST(UpdateScreens, TheCheckWindowFollowsTheCheckToItsOutcome) {
    using UpdateScreens::CheckStage;
    struct Case {
        CheckStage stage;
        const char* detail;
        const char* message;
        const char* text;
        bool spinner;
        bool relaunch;
    };
    // The detail string has a different role per stage. Downloading and ready put it into the
    // message as the version. Failed shows it as the body text. Checking and up-to-date ignore it,
    // and up-to-date builds its text from the running version passed as the third argument.
    const Case cases[] = {
        {CheckStage::checking, "", "Checking for updates…", "", true, false},
        {CheckStage::upToDate, "", "Ostral Admin is up to date.",
         "Version 1.4 is the newest version available.", false, false},
        {CheckStage::downloading, "1.5.0", "Downloading Ostral Admin 1.5.0…",
         "It is checked before it is installed.", true, false},
        {CheckStage::ready, "1.5.0", "Ostral Admin 1.5.0 is ready.",
         "It installs when you quit, or now:", false, true},
        {CheckStage::failed, "the signature does not match the archive",
         "The update could not be installed.", "the signature does not match the archive", false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto window = UpdateScreens::checkWindow(c.stage, c.detail, "1.4");
        EXPECT_EQ(window.message, c.message);
        EXPECT_EQ(window.detail, c.text);
        EXPECT_EQ(window.spinner, c.spinner);
        EXPECT_EQ(window.relaunch.has_value(), c.relaunch);
        // The close button reads "Later" only when a relaunch is offered; otherwise it reads "OK".
        EXPECT_EQ(window.close, c.relaunch ? "Later" : "OK");
    }
}

} // namespace
} // namespace ostral
