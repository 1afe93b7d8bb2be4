/*
 * Tests UpdateController, which wraps an Updater with the running version. It also tests
 * ReleaseWatcher: while a user is signed in, it loads a published version floor and mandatory
 * releases from a releases backend, follows a per-user feed of new releases and rechecks on wake.
 * The watcher sets updates.requiredVersion and asks for background checks. The tests drive it
 * through a fake session, a fake backend and a fake sleep monitor, and flush queued work with
 * support::runPending. The name of the release feed's topic is checked on its own.
 */
#include <OstralAdmin/Updates/ReleaseWatcher.h>
#include <OstralAdmin/Updates/SupabaseReleasesBackend.h>
#include <OstralAdmin/Updates/UpdateController.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <fakes/FakeSessionSource.h>
#include <fakes/FakeSystemMonitors.h>
#include <fakes/FakeUpdates.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ostral {
namespace {

// Upper-case on purpose, so the topic test shows that the UUID is lower-cased.
constexpr const char* kUser = "6A0E8A4B-2C51-4F43-9C1B-1C8D8F4E0B7A";
constexpr const char* kOther = "0F1E2D3C-4B5A-4968-8776-655443322110";

TEST(UpdateController, StartsOnceWithAutomaticUpdatesOrSaysWhyNot) {
    support::LogCapture log;
    fakes::FakeUpdater updater;
    // "1.4" parses to 1.4.0 for comparisons, while versionText keeps the build's own spelling.
    UpdateController updates(updater, "1.4");
    EXPECT_EQ(updates.running(), (ShellVersion{1, 4, 0}));
    EXPECT_EQ(updates.versionText(), "1.4") << "shown as the build names it";
    updates.start();
    // A second start must not start the updater again.
    updates.start();
    EXPECT_TRUE(updates.enabled().get());
    EXPECT_TRUE(updater.automatic);

    fakes::FakeUpdater refusing;
    refusing.startFailure = "installed by the package manager";
    UpdateController packaged(refusing, "");
    // An empty version parses to the default ShellVersion, which is below every floor, and is
    // shown as "?".
    EXPECT_EQ(packaged.running(), ShellVersion{}) << "no version: every floor applies";
    EXPECT_EQ(packaged.versionText(), "?");
    packaged.start();
    EXPECT_FALSE(packaged.enabled().get());
    EXPECT_TRUE(log.contains("updater failed to start: installed by the package manager"));
    packaged.backgroundCheck();
    packaged.checkNow();
    // After a failed start, neither kind of check reaches the updater.
    EXPECT_EQ(refusing.backgroundChecks + refusing.userChecks, 0) << "checks do nothing";
}

TEST(UpdateController, ADownloadedUpdateWaitsAndEveryCheckThenInstallsIt) {
    support::LogCapture log;
    fakes::FakeUpdater updater;
    UpdateController updates(updater, "1.4.0");
    updates.start();
    // With nothing downloaded, install does not reach the updater.
    updates.install();
    EXPECT_EQ(updater.installs, 0) << "nothing waits yet";

    updates.backgroundCheck();
    EXPECT_EQ(updater.backgroundChecks, 1);
    EXPECT_TRUE(log.contains("background update check"));
    // While the updater reports it cannot check, a background check is skipped rather than queued.
    updater.checkable = false;
    updates.backgroundCheck();
    EXPECT_EQ(updater.backgroundChecks, 1) << "a check is under way";
    updater.checkable = true;
    updates.checkNow();
    EXPECT_EQ(updater.userChecks, 1);

    // The no-update code is an ordinary outcome and is not logged as an abort; any other code is.
    updater.aborted().emit({Updater::kNoUpdateCode, "no update"});
    EXPECT_FALSE(log.contains("update aborted"));
    updater.aborted().emit({7, "the signature does not match"});
    EXPECT_TRUE(log.contains("update aborted: the signature does not match"));

    updater.finishDownload("1.5.0");
    EXPECT_EQ(updates.readyVersion().get(), "1.5.0");
    EXPECT_TRUE(log.contains("update 1.5.0 downloaded; waiting for Relaunch or quit"));
    // Once an update waits in readyVersion, background checks are skipped, and checkNow installs
    // the waiting update instead of checking again.
    updates.backgroundCheck();
    EXPECT_EQ(updater.backgroundChecks, 1) << "skipped while an update waits";
    updates.checkNow();
    EXPECT_EQ(updater.userChecks, 1);
    EXPECT_EQ(updater.installs, 1) << "the menu's check installs the waiting update";
    EXPECT_TRUE(log.contains("installing 1.5.0 and relaunching"));
}

TEST(ReleaseFeedTopic, IsLowerCaseWithTheSuffixsFirstEightCharacters) {
    // The topic is "mac-releases-", the first UUID in lower case, a dash, and the first eight
    // characters of the second in lower case, so kOther contributes only 0f1e2d3c.
    EXPECT_EQ(SupabaseReleasesBackend::topic(*Uuid::parse(kUser), *Uuid::parse(kOther)),
              "mac-releases-6a0e8a4b-2c51-4f43-9c1b-1c8d8f4e0b7a-0f1e2d3c");
}

class ReleaseWatcherTest : public ::testing::Test {
protected:
    // Both are started and the queue is flushed before each test, so the watcher is already
    // following the fake session when a test signs in.
    void SetUp() override {
        updates.start();
        watcher->start();
        support::runPending();
    }

    // Signs in and flushes, so the floor load and feed opening triggered by sign-in have finished
    // on return.
    void signIn(const char* user = kUser) {
        session.signIn(user);
        support::runPending();
    }

    // Builds a release on the macos channel unless another one is given; the watcher ignores other
    // channels.
    static MacRelease release(std::string version, bool mandatory, std::string channel = "macos") {
        return MacRelease{std::move(channel), std::move(version), mandatory};
    }

    std::optional<ShellVersion> required() { return updates.requiredVersion().get(); }

    support::LogCapture log;
    fakes::FakeSessionSource session;
    fakes::FakeUpdater updater;
    UpdateController updates{updater, "1.4.0"};
    std::shared_ptr<fakes::FakeReleasesBackend> backend =
        std::make_shared<fakes::FakeReleasesBackend>();
    fakes::FakeSleepMonitor sleep;
    std::shared_ptr<ReleaseWatcher> watcher =
        std::make_shared<ReleaseWatcher>(ReleaseWatcher::Parts{session, updates, backend, sleep});
};

TEST_F(ReleaseWatcherTest, TheFloorAtSignInRequiresAVersionOnlyAboveTheRunningOne) {
    struct Case {
        const char* name;
        std::optional<std::string> floor;
        std::vector<MacRelease> mandatory;
        std::optional<ShellVersion> required;
    };
    // The requirement is the highest of a readable floor and mandatory macos releases, kept only
    // when above the running 1.4.0: 1.4 equals it and gives none, while a floor of 1.3.9 with a
    // mandatory 1.5 gives 1.5.0.
    const Case cases[] = {
        {"floor equal to the running version", "1.4", {}, std::nullopt},
        {"floor a patch higher", "1.4.1", {}, ShellVersion{1, 4, 1}},
        {"nothing published", std::nullopt, {}, std::nullopt},
        {"a mandatory release above the floor",
         "1.3.9",
         {release("1.5", true)},
         ShellVersion{1, 5, 0}},
        {"another channel's release",
         std::nullopt,
         {release("9.0.0", true, "windows")},
         std::nullopt},
        {"an unreadable floor", "latest", {release("1.4.2", true)}, ShellVersion{1, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend->floor = c.floor;
        backend->mandatory = c.mandatory;
        // A background check is expected exactly when a requirement is set, so the difference is
        // taken from the count before this case.
        const int checks = updater.backgroundChecks;
        signIn();
        EXPECT_EQ(required(), c.required);
        EXPECT_EQ(updater.backgroundChecks - checks, c.required ? 1 : 0);
        if (c.required) {
            EXPECT_TRUE(log.contains("below the floor: running 1.4.0, need " + c.required->text()));
        }
        session.signOut();
        support::runPending();
        EXPECT_EQ(required(), std::nullopt) << "signing out clears the requirement";
        // Cleared so the next case's log check cannot match this case's line.
        log.clear();
    }
}

TEST_F(ReleaseWatcherTest, PublishedReleasesAreFollowedWhileSignedIn) {
    signIn();
    // One feed is opened per signed-in user, named by the lower-cased user id.
    ASSERT_EQ(backend->feedsOpened,
              std::vector<std::string>{"6a0e8a4b-2c51-4f43-9c1b-1c8d8f4e0b7a"});

    // Newer but not mandatory: a check, no requirement.
    backend->publish(release("2.0.0", false));
    support::runPending();
    EXPECT_TRUE(log.contains("macos release recorded: 2.0.0"));
    EXPECT_EQ(updater.backgroundChecks, 1);
    EXPECT_EQ(required(), std::nullopt);

    // An older release asks for no check.
    backend->publish(release("1.0.0", false));
    support::runPending();
    EXPECT_EQ(updater.backgroundChecks, 1);

    // Mandatory: the floor check that follows raises the requirement at once.
    backend->mandatory = {release("1.6.0", true)};
    backend->publish(release("1.6.0", true));
    support::runPending();
    EXPECT_EQ(required(), (ShellVersion{1, 6, 0}));

    // A session refresh for the same user changes nothing; another user gets a feed of their own.
    session.signIn(kUser);
    support::runPending();
    EXPECT_EQ(backend->feedsOpened.size(), 1u);
    // A different user gets a new feed and the previous one is closed, so exactly one stays open.
    signIn(kOther);
    EXPECT_EQ(backend->feedsOpened.size(), 2u);
    EXPECT_EQ(backend->openFeeds, 1) << "the first user's feed was closed";
}

TEST_F(ReleaseWatcherTest, WakesRecheckWhileSignedInAndFailuresKeepTheLastAnswer) {
    // While signed out, a wake neither loads the floor nor checks.
    sleep.wake();
    support::runPending();
    EXPECT_EQ(backend->floorLoad.calls, 0) << "a wake while signed out does nothing";
    EXPECT_EQ(updater.backgroundChecks, 0);

    // With no floor at sign-in there is no requirement and no check yet; the wake then loads the
    // floor 1.5.0.
    signIn();
    backend->floor = "1.5.0";
    sleep.wake();
    support::runPending();
    // The wake triggers one check on its own and the new requirement triggers one more.
    EXPECT_EQ(updater.backgroundChecks, 2) << "the wake's own check and the floor's";
    EXPECT_EQ(required(), (ShellVersion{1, 5, 0}));

    // From here the floor load fails; the floor value cleared below is never read.
    backend->floorLoad.answer = [] {
        return supabase::Result<std::optional<std::string>>(fakes::backendError());
    };
    backend->floor = std::nullopt;
    sleep.wake();
    support::runPending();
    EXPECT_TRUE(log.contains("floor load failed: "));
    // A failed load leaves the last requirement in place rather than clearing it.
    EXPECT_EQ(required(), (ShellVersion{1, 5, 0})) << "a failed read keeps the requirement";
}

TEST_F(ReleaseWatcherTest, AnswersArrivingAfterSignOutAreDroppedAndAFailedFeedIsLogged) {
    // Opening the feed fails for the rest of the test.
    backend->feedOpen.answer = [] { return supabase::Result<void>(fakes::backendError()); };
    backend->floor = "2.0";
    // The floor answer is held back until released, so it arrives only after the sign-out below.
    backend->floorLoad.hold = true;
    session.signIn(kUser);
    support::runPending();
    session.signOut();
    support::runPending();
    // The held answer carries the floor 2.0; arriving after sign-out, it must be discarded.
    backend->floorLoad.releaseWithDefault();
    support::runPending();
    EXPECT_EQ(required(), std::nullopt) << "the late answer set a requirement after sign-out";

    backend->floorLoad.hold = false;
    log.clear();
    // With the hold lifted, a new sign-in loads the floor normally even though the feed
    // subscription fails again.
    signIn();
    EXPECT_TRUE(log.contains("releases channel subscribe failed: "));
    EXPECT_EQ(required(), (ShellVersion{2, 0, 0})) << "the floor still applies without a feed";
}

} // namespace
} // namespace ostral
