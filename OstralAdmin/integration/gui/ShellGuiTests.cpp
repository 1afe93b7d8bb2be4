#include "ShellHarness.h"

#include <OstralKit/OstralBrand.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <TestServices.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <utility>

namespace ostral::gui {
namespace {

// The sign-in screen's background.
constexpr std::uint8_t kNavy[] = {30, 58, 95};
// The width of the sidebar, where the page begins.
constexpr int kSidebarWidth = 220;

class ShellGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::useTestServices();
        auto loaded = devstack::DevstackEnv::load();
        ASSERT_TRUE(loaded) << "the local backend's env file is missing";
        env_ = *loaded;
        ASSERT_FALSE(env_.get("OSTRAL_PORTAL_URL").empty()) << "the local backend serves no portal";

        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch_ = std::filesystem::path(OSTRAL_BINARY_DIR) / "gui-scratch" / info->name();
        std::filesystem::remove_all(scratch_);
        for (const char* folder : {"config", "data", "state", "cache", "web", "documents"}) {
            std::filesystem::create_directories(scratch_ / folder);
        }
        std::ofstream(scratch_ / "config/user-dirs.dirs")
            << "XDG_DOCUMENTS_DIR=\"" << (scratch_ / "documents").string() << "\"\n";
        // The shell's own settings, session file and web data stay in the test's folder.
        ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (scratch_ / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1);
        ::setenv("OSTRAL_WEB_CONSOLE", "1", 1);
        ::setenv("G_MESSAGES_DEBUG", "com.ostral.admin", 1);
        // Under the sanitizers the program itself runs without the leak check at exit: GTK, GDK,
        // dconf and the web engine keep process-lifetime state that they never free, and the
        // controllers' leaks are checked in the unit and service tests, which free everything.
        // This process read its own options when it started; only the programs it starts see
        // the change.
        if (const char* options = std::getenv("ASAN_OPTIONS");
            options != nullptr &&
            std::string_view(options).find("detect_leaks=0") == std::string_view::npos) {
            ::setenv("ASAN_OPTIONS", (std::string(options) + ":detect_leaks=0").c_str(), 1);
        }

        std::string error;
        auto user = devstack::makeUser(env_, "gui", {.lines = "recruiting,test"}, &error);
        ASSERT_TRUE(user) << error;
        user_ = *user;
    }

    void TearDown() override {
        if (idleLockChanged_) {
            // Back to the local backend's demo setting (on, 15 minutes), which the other tests run
            // under.
            const auto restored = devstack::runDevstack(
                env_, {"config", "idle_lock", R"({"enabled": true, "minutes": 15})"});
            EXPECT_TRUE(restored.ok()) << restored.standardError;
        }
        if (shell_) {
            EXPECT_EQ(shell_->stop(), 0) << "the shell did not quit cleanly";
            if (HasFailure() || std::getenv("OSTRAL_GUI_LOG") != nullptr) {
                for (const auto& line : shell_->lines()) {
                    std::cerr << "shell: " << line << '\n';
                }
            }
        }
    }

    void endOpenCalls() {
        devstack::PgConnection db(env_);
        db.exec("UPDATE public.live_calls SET ended_at = now() WHERE ended_at IS NULL");
    }

    std::vector<std::string> shellCommand(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{OSTRAL_SHELL_PATH,
                                      "--backend-url",
                                      env_.get("OSTRAL_DEVSTACK_URL"),
                                      "--anon-key",
                                      env_.get("OSTRAL_DEVSTACK_ANON_KEY"),
                                      "--portal-url",
                                      env_.get("OSTRAL_PORTAL_URL") + "/",
                                      "--web-data",
                                      (scratch_ / "web").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Starts the shell and waits for its main window.
    std::string launch() {
        shell_ = ShellProcess::start(shellCommand());
        EXPECT_TRUE(shell_);
        auto window = waitForWindowCount(1, 30s);
        EXPECT_TRUE(window) << "no window appeared";
        return window.value_or("");
    }

    // Starts the shell with PAM under pam_wrapper: a service "ostral-admin" that knows the
    // desktop user by `password`. Only the shell gets the wrapper, not what the test runs later.
    std::string launchWithPam(const std::string& password) {
        const std::filesystem::path services = scratch_ / "pam";
        std::filesystem::create_directories(services);
        std::ofstream(services / "ostral-admin")
            << "auth required " OSTRAL_PAM_MATRIX "\naccount required " OSTRAL_PAM_MATRIX "\n";
        std::ofstream(services / "passdb")
            << g_get_user_name() << ":" << password << ":ostral-admin\n";
        ::setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
        ::setenv("PAM_WRAPPER", "1", 1);
        ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        ::setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
        ::setenv("PAM_MATRIX_PASSWD", (services / "passdb").c_str(), 1);
        std::string main = launch();
        for (const char* name : {"LD_PRELOAD", "PAM_WRAPPER", "PAM_WRAPPER_SERVICE_DIR"}) {
            ::unsetenv(name);
        }
        return main;
    }

    // pam_wrapper copies its services into a folder /tmp/pam.X of its own, which a process that
    // is killed leaves behind; the next process to pick that folder finds no services in it.
    static void removeStalePamWrapperFolders() {
        namespace fs = std::filesystem;
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.size() != 5 || !name.starts_with("pam.")) {
                continue;
            }
            int pid = 0;
            std::ifstream(entry.path() / "pid") >> pid;
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
                std::error_code ignored;
                fs::remove_all(entry.path(), ignored);
            }
        }
    }

    // With the company's idle lock off, starts the shell in the session "c1" that the stand-in
    // for logind knows, with PAM knowing the desktop user by "open sesame", and signs in once
    // the desk receives; the main window.
    std::string launchInSessionC1WithTheLockOff() {
        setIdleLock(false, 15);
        ::setenv("XDG_SESSION_ID", "c1", 1);
        std::string main = launchWithPam("open sesame");
        ::unsetenv("XDG_SESSION_ID");
        signIn(main);
        EXPECT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
        return main;
    }

    // Sets the company's idle-lock setting in the local backend; its demo setting comes back
    // after the test.
    void setIdleLock(bool enabled, int minutes) {
        idleLockChanged_ = true;
        const auto set = devstack::runDevstack(
            env_, {"config", "idle_lock",
                   std::string(R"({"enabled": )") + (enabled ? "true" : "false") +
                       R"(, "minutes": )" + std::to_string(minutes) + "}"});
        ASSERT_TRUE(set.ok()) << set.standardError;
    }

    // The desk's presence row in the local backend: client, status, lines and version.
    std::string presenceRow() const {
        devstack::PgConnection db(env_);
        const auto rows = db.exec("SELECT client || ' ' || status || ' ' || lines::text || "
                                  "' ' || coalesce(app_version, '-') FROM "
                                  "public.staff_presence WHERE user_id = $1",
                                  {user_.id});
        return rows.value(0, 0).value_or("");
    }

    // Unlocks the lock screen with the password and waits for the shell to say so.
    void unlockWith(const std::string& window, const std::string& password) {
        const std::size_t mark = shell_->lineCount();
        focus(window);
        type(password);
        key("Return");
        ASSERT_TRUE(shell_->waitForLine("unlocked", 15s, mark)) << "the password did not unlock";
    }

    // This build, installed for the user as the current version of its install tree; the
    // tree's root.
    std::filesystem::path installThisBuild() {
        namespace fs = std::filesystem;
        fs::path root = scratch_ / "data/ostral-admin";
        install(root / "versions" / OSTRAL_VERSION);
        fs::create_directory_symlink(fs::path("versions") / OSTRAL_VERSION, root / "current");
        return root;
    }

    // The application's files as `cmake --install` lays them out, under `prefix`.
    static void install(const std::filesystem::path& prefix) {
        const auto installed = run({OSTRAL_CMAKE_COMMAND, "--install", OSTRAL_BINARY_DIR,
                                    "--prefix", prefix.string(), "--component", "app"});
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
    }

    // A release published in the local backend's feed until the test ends.
    struct Published {
        Published(const devstack::DevstackEnv& backend, std::string name)
            : env(backend)
            , version(std::move(name)) {}
        const devstack::DevstackEnv& env;
        std::string version;
        Published(const Published&) = delete;
        Published& operator=(const Published&) = delete;
        ~Published() { devstack::runDevstack(env, {"unpublish", version}); }
    };

    // A "new" build as `version`: this program, installed, told to run as that version, or, as a
    // build that crashes, one that ends at once.
    void newBuild(const std::string& version, bool crashes) {
        namespace fs = std::filesystem;
        const fs::path tree = scratch_ / ("tree-" + version);
        install(tree);
        fs::create_directories(tree / "libexec");
        fs::rename(tree / "bin/ostral-admin", tree / "libexec/ostral-admin");
        std::ofstream(tree / "bin/ostral-admin")
            << (crashes ? std::string("#!/bin/sh\necho crashed\nexit 3\n")
                        : "#!/bin/sh\nexec \"$(dirname \"$0\")/../libexec/ostral-admin\" "
                          "--as-version " +
                              version + " \"$@\"\n");
        fs::permissions(tree / "bin/ostral-admin",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // Starts the installed current version against the local backend's update feed.
    void launchInstalled() {
        std::vector<std::string> command =
            shellCommand({"--update-feed", env_.get("OSTRAL_DEVSTACK_URL") +
                                               "/storage/v1/object/public/updates/appcast.xml"});
        command[0] = (scratch_ / "data/ostral-admin/current/bin/ostral-admin").string();
        shell_ = ShellProcess::start(command);
    }

    // Starts the installed version, signs in, publishes `version` (made by newBuild) as a
    // mandatory release and waits until the updater has downloaded and checked it; the main
    // window.
    std::optional<std::string> launchInstalledAndAwait(const std::string& version) {
        launchInstalled();
        if (!shell_) {
            ADD_FAILURE() << "the installed shell did not start";
            return std::nullopt;
        }
        auto main = waitForWindowCount(1, 30s);
        if (!main) {
            ADD_FAILURE() << "no window";
            return std::nullopt;
        }
        signIn(*main);
        EXPECT_TRUE(shell_->waitForLine("releases channel subscribed", 20s));
        EXPECT_FALSE(shell_->waitForLine("updater failed to start", 1s)) << "the updater is off";
        const std::size_t mark = shell_->lineCount();
        const auto published =
            devstack::runDevstack(env_, {"publish", version, "--tree",
                                         (scratch_ / ("tree-" + version)).string(), "--mandatory"});
        EXPECT_TRUE(published.ok()) << published.standardError;
        EXPECT_TRUE(shell_->waitForLine(
            "below the floor: running " OSTRAL_VERSION ", need " + version, 15s, mark));
        EXPECT_TRUE(shell_->waitForLine("update " + version + " downloaded", 60s, mark))
            << "the update was not downloaded and checked";
        return main;
    }

    // Types the account into the sign-in screen and waits for the portal to report the user.
    void signIn(const std::string& window) {
        ASSERT_TRUE(waitForActionStates({{"sign-out", false}, {"new-tab", false}}))
            << "the sign-in screen never showed";
        focus(window);
        type(user_.email);
        key("Tab");
        type(user_.password);
        key("Return");
        ASSERT_TRUE(shell_->waitForLine("ostral-demo: user " + user_.email, 30s))
            << "the portal's own client never reported the user";
        ASSERT_TRUE(shell_->waitForLine("ostral-demo: route /", 15s));
    }

    // Puts the keyboard focus into the page, on its heading.
    void focusPage(const std::string& window) {
        focus(window);
        click(window, kSidebarWidth + 260, 70);
    }

    devstack::DevstackEnv env_;
    bool idleLockChanged_ = false;
    devstack::TestUser user_;
    std::filesystem::path scratch_;
    std::unique_ptr<ShellProcess> shell_;
};

TEST_F(ShellGuiTest, SignInRefusesAWrongPasswordThenAdmitsTheStaffMember) {
    const std::string window = launch();
    ASSERT_TRUE(waitForActionStates({{"new-tab", false},
                                     {"new-window", false},
                                     {"lock-now", false},
                                     {"sign-out", false},
                                     {"check-for-updates", false}}));
    const Frame frame = windowFrame(window);
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("sign-in").share(frame, kNavy[0], kNavy[1], kNavy[2]) > 0.5;
    })) << "the sign-in screen's brand background is not shown";

    focus(window);
    type(user_.email);
    key("Tab");
    type("not-the-password");
    key("Return");
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("sign-in-refused").share(frame, 215, 0, 21, 40) > 0.0003;
    })) << "no error message under the fields";

    key("ctrl+a");
    type(user_.password);
    key("Return");
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: user " + user_.email, 30s))
        << "the portal's own client does not report the signed-in user";
    EXPECT_TRUE(waitForWindowName(window, "Dashboard"))
        << "the sidebar did not fill from the page: the title is " << windowName(window);
    EXPECT_TRUE(waitForActionStates(
        {{"new-tab", true}, {"new-window", true}, {"lock-now", true}, {"sign-out", true}}));
    const Frame page{frame.x + kSidebarWidth, frame.y + 80, frame.width - kSidebarWidth,
                     frame.height - 80};
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("portal-signed-in").share(page, 255, 255, 255, 2) < 0.95;
    })) << "the portal page is not drawn";

    focusPage(window);
    key("ctrl+2");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: route /loads"));
    EXPECT_TRUE(waitForWindowName(window, "Loads"));
}

TEST_F(ShellGuiTest, OpensTabsWindowsAndTilesABesideWindow) {
    const std::string main = launch();
    signIn(main);
    ASSERT_TRUE(waitForWindowName(main, "Dashboard"));
    const Frame before = windowFrame(main);

    focusPage(main);
    key("t");
    ASSERT_TRUE(shell_->waitForLine("register window 2 extra=true", 15s));
    EXPECT_TRUE(waitForWindowName(main, "Loads")) << "the tab did not open in the window";
    EXPECT_EQ(visibleWindows().size(), 1U) << "a tab opened as a window of its own";
    key("ctrl+w");
    EXPECT_TRUE(waitForWindowName(main, "Dashboard"));

    focusPage(main);
    key("w");
    auto second = waitForWindowCount(2);
    ASSERT_TRUE(second) << "openWindow did not open a window";
    key("ctrl+w");
    ASSERT_TRUE(waitForWindowCount(1));

    focusPage(main);
    key("b");
    auto beside = waitForWindowCount(2);
    ASSERT_TRUE(beside) << "openWindow beside did not open a window";
    const auto windows = visibleWindows();
    const std::string besideWindow = windows[0] == main ? windows[1] : windows[0];
    EXPECT_TRUE(eventually([&] {
        const Frame host = windowFrame(main);
        const Frame other = windowFrame(besideWindow);
        return host.x == 0 && host.width == 800 && other.x == 800 && other.width == 800 &&
               host.height == 1000 && other.height == 1000;
    })) << "the two frames do not tile the work area";
    Screenshot::take("beside");
    focus(besideWindow);
    key("ctrl+w");
    ASSERT_TRUE(waitForWindowCount(1));
    EXPECT_TRUE(eventually([&] {
        const Frame host = windowFrame(main);
        return host.x == before.x && host.y == before.y && host.width == before.width &&
               host.height == before.height;
    })) << "closing the beside window did not restore its host";

    focus(main);
    std::size_t mark = shell_->lineCount();
    key("ctrl+t");
    EXPECT_TRUE(shell_->waitForLine("extra=true", 15s, mark));
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: route /", 15s, mark));
    EXPECT_EQ(visibleWindows().size(), 1U);
    key("ctrl+w");
    key("ctrl+n");
    EXPECT_TRUE(waitForWindowCount(2)) << "Ctrl+N opened no window";
    key("ctrl+w");
    ASSERT_TRUE(waitForWindowCount(1));

    // A link clicked with Ctrl opens a tab of its own.
    focus(main);
    mark = shell_->lineCount();
    const Frame frame = windowFrame(main);
    click(main, frame.width - frame.width / 8, frame.height - frame.height / 8, "ctrl");
    EXPECT_TRUE(shell_->waitForLine("extra=true", 15s, mark))
        << "Ctrl-click on the portal link opened no tab";
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: route /loads/42", 15s, mark));
    EXPECT_TRUE(waitForWindowName(main, "Loads")) << "the tab is not the current page";
    EXPECT_EQ(visibleWindows().size(), 1U);
}

TEST_F(ShellGuiTest, ASecondLaunchHandsItsFileToThePage) {
    const std::string main = launch();
    signIn(main);
    const std::filesystem::path file = scratch_ / "rate-confirmation.pdf";
    std::ofstream(file) << "%PDF-1.4\n%%EOF\n";

    const RunResult second = run(shellCommand({file.string()}));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(shell_->waitForLine("dock drop: 1 item(s), signedIn=true"));
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: files 1 rate-confirmation.pdf", 20s))
        << "the page did not receive the file";
}

TEST_F(ShellGuiTest, ClosingEveryWindowKeepsTheDeskRinging) {
    const std::string main = launch();
    signIn(main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    focus(main);
    key("ctrl+w");
    ASSERT_TRUE(waitForWindowCount(0)) << "the window did not close";
    EXPECT_TRUE(shell_->running()) << "closing the last window quit the shell";

    const auto rung = devstack::runDevstack(
        env_, {"ring", "recruiting", "--caller-name", "Avery Quinn", "--phone", "+15555550123"});
    ASSERT_TRUE(rung.ok()) << rung.standardError;
    EXPECT_TRUE(shell_->waitForLine("ring start tone=", 15s)) << "the desk did not ring";
    EXPECT_TRUE(eventually([] { return callPanel().has_value(); })) << "no call panel showed";

    // Opening the application again brings the main window back.
    EXPECT_EQ(run(shellCommand()).exitCode, 0);
    EXPECT_TRUE(waitForWindowCount(1));
    const std::string callId = rung.standardOutput.substr(0, rung.standardOutput.find('\n'));
    devstack::runDevstack(env_, {"end", callId});
}

TEST_F(ShellGuiTest, OpenCardOnTheCallPanelOpensTheCallersRecordInATab) {
    const std::string main = launch();
    signIn(main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    // Calls that other tests left ringing would show cards of their own.
    endOpenCalls();
    const std::string candidate = devstack::randomUuid();
    const auto rung = devstack::runDevstack(
        env_, {"ring", "recruiting", "--candidate", candidate, "--caller-name", "Rowan Hale"});
    ASSERT_TRUE(rung.ok()) << rung.standardError;
    std::optional<std::string> panel;
    ASSERT_TRUE(eventually([&] { return (panel = callPanel()).has_value(); }))
        << "no call panel showed";
    EXPECT_EQ(visibleWindows().size(), 1U);

    // The card's prominent button is the one in the brand's blue.
    const Frame frame = windowFrame(*panel);
    std::optional<Frame> button;
    ASSERT_TRUE(eventually([&] {
        button = Screenshot::take("call-panel")
                     .boxOf(frame, OstralBrand::blue.red, OstralBrand::blue.green,
                            OstralBrand::blue.blue, 12);
        return button.has_value() && button->width > 20 && button->height < 40;
    })) << "no single Open Card button on the panel";
    click(*panel, button->x - frame.x + button->width / 2,
          button->y - frame.y + button->height / 2);

    const std::string callId = rung.standardOutput.substr(0, 8);
    EXPECT_TRUE(shell_->waitForLine("ack local " + callId + " via=panel-open", 10s))
        << "the click did not acknowledge the call";
    EXPECT_TRUE(waitForWindowName(main, "Recruiting")) << "the record did not open in a tab";
    EXPECT_EQ(visibleWindows().size(), 1U) << "the record opened a window of its own";
    EXPECT_TRUE(eventually([] { return !callPanel().has_value(); }))
        << "the panel stayed after its only call was handled";
    endOpenCalls();
}

TEST_F(ShellGuiTest, TheSearchKeyBringsTheWindowBackSignedOutAndOpensThePaletteSignedIn) {
    const std::string main = launch();
    ASSERT_TRUE(shell_->waitForLine("phase signedOut", 20s));
    focus(main);
    key("ctrl+w");
    ASSERT_TRUE(waitForWindowCount(0)) << "the window did not close";
    // From no window at all, signed out: the key brings the main window with the sign-in screen.
    key("ctrl+alt+space");
    ASSERT_TRUE(waitForWindowCount(1)) << "the search key brought no window";

    const auto window = waitForWindowCount(1);
    ASSERT_TRUE(window);
    signIn(*window);
    const std::size_t mark = shell_->lineCount();
    key("ctrl+alt+space");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: palette", 15s, mark))
        << "the search key did not open the portal's palette";
    EXPECT_FALSE(shell_->waitForLine("hotkey registration failed", 1s)) << "the key was not ours";
}

TEST_F(ShellGuiTest, TheFirstRunStartsAtLoginAndAnEntryRemovedLaterStaysRemoved) {
    const std::filesystem::path entry = scratch_ / "config/autostart/com.ostral.admin.desktop";
    const std::filesystem::path defaults = scratch_ / "config/ostral-admin/defaults.ini";
    launch();
    ASSERT_TRUE(shell_->waitForLine("launch at login on", 20s));
    EXPECT_TRUE(std::filesystem::exists(entry));
    std::ifstream stored(defaults);
    const std::string text((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_NE(text.find("launchAtLoginOffered=true"), std::string::npos) << text;
    EXPECT_EQ(shell_->stop(), 0);
    shell_.reset();

    // The person turned it off (here: the desktop's own settings removed the entry).
    std::filesystem::remove(entry);
    launch();
    ASSERT_TRUE(shell_->waitForLine("phase signedOut", 20s));
    EXPECT_FALSE(shell_->waitForLine("launch at login", 2s)) << "it was offered again";
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ShellGuiTest, ASignedInDeskReportsItsPresence) {
    const std::string main = launch();
    signIn(main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    std::string row;
    EXPECT_TRUE(eventually(
        [&] {
            row = presenceRow();
            return !row.empty();
        },
        20s))
        << "no presence row";
    EXPECT_EQ(row, "mac receiving {Recruiting,\"Test line\"} " OSTRAL_VERSION);
}

TEST_F(ShellGuiTest, LockNowCoversThePortalKeepsRingingAndThePasswordUnlocks) {
    const std::string main = launchWithPam("open sesame");
    signIn(main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    focusPage(main);
    std::size_t mark = shell_->lineCount();
    key("g");
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: action g", 10s, mark)) << "the page took no key";

    ASSERT_TRUE(activateAction("lock-now"));
    ASSERT_TRUE(shell_->waitForLine("locked: menu", 10s));
    EXPECT_TRUE(waitForActionStates({{"lock-now", false}})) << "Lock Now stays enabled locked";
    const Frame frame = windowFrame(main);
    // The portal's navy header is gone under the lock screen once the window has drawn it.
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("locked").share({frame.x + kSidebarWidth, frame.y + 60, 400, 30},
                                                0x1e, 0x3a, 0x5f, 24) < 0.05;
    }));
    mark = shell_->lineCount();
    key("g");
    EXPECT_FALSE(shell_->waitForLine("ostral-demo: action g", 1500ms, mark))
        << "a key reached the page under the lock";
    // Colleagues see the desk away while it is locked.
    EXPECT_TRUE(eventually([&] { return presenceRow().starts_with("mac away "); }, 20s))
        << presenceRow();

    // Calls ring while locked.
    const auto rung = devstack::runDevstack(env_, {"ring", "recruiting", "--caller-name", "Lee"});
    ASSERT_TRUE(rung.ok()) << rung.standardError;
    EXPECT_TRUE(shell_->waitForLine("ring start tone=", 15s, mark)) << "the locked desk is silent";
    endOpenCalls();

    // A wrong password keeps it locked; the right one unlocks and the page takes keys again.
    focus(main);
    type("not it");
    key("Return");
    EXPECT_FALSE(shell_->waitForLine("unlocked", 4s, mark));
    Screenshot::take("locked-wrong-password");
    unlockWith(main, "open sesame");
    focusPage(main);
    mark = shell_->lineCount();
    key("g");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: action g", 10s, mark));
    EXPECT_TRUE(eventually([&] { return presenceRow().starts_with("mac receiving "); }, 20s))
        << presenceRow();
}

TEST_F(ShellGuiTest, TheDesktopsSleepAndScreenLockLockTheDeskOnlyWhereTheCompanySaysSo) {
    const std::string fake = OSTRAL_SOURCE_DIR "/OstralAdmin/testing/fake-login1.py";
    const auto signal = [&fake](const char* what) {
        EXPECT_EQ(run({"/usr/bin/python3", fake, what}).exitCode, 0) << what;
    };
    const std::string main = launchInSessionC1WithTheLockOff();
    ASSERT_FALSE(HasFatalFailure());

    std::size_t mark = shell_->lineCount();
    for (const char* what : {"sleep:true", "lock", "screensaver:true"}) {
        signal(what);
    }
    EXPECT_FALSE(shell_->waitForLine("locked:", 3s, mark)) << "it locked while switched off";

    mark = shell_->lineCount();
    setIdleLock(true, 15);
    ASSERT_TRUE(shell_->waitForLine("configChanged", 15s, mark));
    struct Case {
        const char* signal;
        const char* reason;
    };
    for (const Case& each :
         {Case{"sleep:true", "locked: mac-sleep"}, Case{"lock", "locked: screen-locked"},
          Case{"screensaver:true", "locked: screen-locked"}}) {
        SCOPED_TRACE(each.signal);
        mark = shell_->lineCount();
        // The shell reads the new setting a moment after hearing of it; a signal before that
        // would go unheeded, so it is repeated until the desk locks.
        EXPECT_TRUE(eventually(
            [&] {
                signal(each.signal);
                return shell_->waitForLine(each.reason, 3s, mark).has_value();
            },
            20s));
        unlockWith(main, "open sesame");
    }
    // Waking and the screen saver going off are not locks.
    mark = shell_->lineCount();
    signal("sleep:false");
    signal("screensaver:false");
    EXPECT_FALSE(shell_->waitForLine("locked:", 2s, mark));
}

// logind and GNOME's screen saver stood in for by one fake that stays on the buses and takes its
// commands on its standard input; it records the sleep delays the desk takes and lets go.
class ServingLogind {
public:
    explicit ServingLogind(const std::filesystem::path& inhibitors)
        : inhibitors_(inhibitors) {
        const std::string command = "FAKE_LOGIN1_INHIBITORS='" + inhibitors.string() +
                                    "' exec /usr/bin/python3 '" OSTRAL_SOURCE_DIR
                                    "/OstralAdmin/testing/fake-login1.py' serve >/dev/null";
        // Close on exec: the shell started later must not keep the fake's input open.
        pipe_ = ::popen(command.c_str(), "we");
    }
    ~ServingLogind() {
        if (pipe_ != nullptr) {
            ::pclose(pipe_);
        }
    }
    ServingLogind(const ServingLogind&) = delete;
    ServingLogind& operator=(const ServingLogind&) = delete;

    // Whether logind's name is owned on the system bus.
    static bool onTheBus() {
        return run({"gdbus", "introspect", "--system", "--dest", "org.freedesktop.login1",
                    "--object-path", "/org/freedesktop/login1"})
                   .exitCode == 0;
    }
    void send(const std::string& command) {
        std::fprintf(pipe_, "%s\n", command.c_str());
        std::fflush(pipe_);
    }
    // How many sleep delays were taken and let go so far.
    std::size_t count(const std::string& event) const {
        std::ifstream in(inhibitors_);
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        const std::string needle = "\"event\": \"" + event + "\"";
        std::size_t found = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++found;
        }
        return found;
    }

private:
    std::filesystem::path inhibitors_;
    FILE* pipe_ = nullptr;
};

TEST_F(ShellGuiTest, GnomesLockAndLogindsLockedHintLockTheDeskAndSleepWaitsForTheLockScreen) {
    ServingLogind logind(scratch_ / "inhibitors.jsonl");
    ASSERT_TRUE(eventually([] { return ServingLogind::onTheBus(); })) << "the fake never served";
    const std::string main = launchInSessionC1WithTheLockOff();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return logind.count("taken") == 1; })) << "no sleep delay";

    // Switched off: the desktop's locks are not the desk's, and sleep is let through at once.
    std::size_t mark = shell_->lineCount();
    for (const char* command : {"gnome-screensaver:true", "lockedhint:true", "sleep:true"}) {
        logind.send(command);
    }
    EXPECT_TRUE(eventually([&] { return logind.count("released") == 1; }))
        << "the sleep delay was kept with the lock off";
    EXPECT_FALSE(shell_->waitForLine("locked:", 2s, mark)) << "it locked while switched off";
    logind.send("sleep:false");
    logind.send("lockedhint:false");
    EXPECT_TRUE(eventually([&] { return logind.count("taken") == 2; }))
        << "no new sleep delay after the wake";

    mark = shell_->lineCount();
    setIdleLock(true, 15);
    ASSERT_TRUE(shell_->waitForLine("configChanged", 15s, mark));
    struct Case {
        std::vector<const char*> commands;
        const char* reason;
    };
    for (const Case& each :
         {Case{{"gnome-screensaver:true"}, "locked: screen-locked"},
          Case{{"lockedhint:false", "lockedhint:true"}, "locked: screen-locked"}}) {
        SCOPED_TRACE(each.commands.back());
        mark = shell_->lineCount();
        // The shell reads the new setting a moment after hearing of it; a signal before that
        // would go unheeded, so it is repeated until the desk locks.
        EXPECT_TRUE(eventually(
            [&] {
                for (const char* command : each.commands) {
                    logind.send(command);
                }
                return shell_->waitForLine(each.reason, 3s, mark).has_value();
            },
            20s));
        unlockWith(main, "open sesame");
    }

    // Going to sleep locks the desk, and the computer sleeps only once the lock screen is drawn.
    mark = shell_->lineCount();
    logind.send("sleep:true");
    ASSERT_TRUE(shell_->waitForLine("locked: mac-sleep", 10s, mark));
    ASSERT_TRUE(eventually([&] { return logind.count("released") == 2; }))
        << "the sleep delay was never let go";
    const Frame frame = windowFrame(main);
    EXPECT_LT(Screenshot::take("asleep-locked")
                  .share({frame.x + kSidebarWidth, frame.y + 60, 400, 30}, 0x1e, 0x3a, 0x5f, 24),
              0.05)
        << "the computer was let sleep with the portal on screen";
    logind.send("sleep:false");
    EXPECT_TRUE(eventually([&] { return logind.count("taken") == 3; }));
    unlockWith(main, "open sesame");
}

TEST_F(ShellGuiTest, MinutesWithoutInputLockTheDesk) {
    setIdleLock(true, 1);
    const std::string main = launch();
    signIn(main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    // The last input was the sign-in's Return; from here the display is left alone.
    const auto lastInput = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell_->waitForLine("locked: idle", 100s)) << "a minute idle did not lock";
    const auto idle = std::chrono::steady_clock::now() - lastInput;
    EXPECT_GE(idle, 55s) << "it locked before the minute was up";
    const Frame frame = windowFrame(main);
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("idle-locked")
                   .share({frame.x + kSidebarWidth, frame.y + 60, 400, 30}, 0x1e, 0x3a, 0x5f, 24) <
               0.05;
    })) << "the portal still shows";
}

TEST_F(ShellGuiTest, AMandatoryReleaseBlocksThePortalAtOnceWhileCallsStillRing) {
    const std::string main = launch();
    signIn(main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    ASSERT_TRUE(shell_->waitForLine("releases channel subscribed", 20s));

    // Published while the desk runs, removed again after the test (the other tests run the
    // build's own version).
    struct Unpublish {
        const devstack::DevstackEnv& env;
        ~Unpublish() {
            devstack::PgConnection(env).exec(
                "DELETE FROM public.app_releases WHERE channel = 'macos' AND version = '99.0.0'");
        }
    } unpublish{env_};
    std::size_t mark = shell_->lineCount();
    const auto published = devstack::runDevstack(env_, {"release", "99.0.0", "--mandatory"});
    ASSERT_TRUE(published.ok()) << published.standardError;
    ASSERT_TRUE(
        shell_->waitForLine("below the floor: running " OSTRAL_VERSION ", need 99.0.0", 15s, mark))
        << "the release did not raise the required version";
    const Frame frame = windowFrame(main);
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("update-required")
                   .share({frame.x + kSidebarWidth, frame.y + 60, 400, 30}, 0x1e, 0x3a, 0x5f, 24) <
               0.05;
    })) << "the portal still shows";
    EXPECT_TRUE(waitForActionStates({{"check-for-updates", false}}))
        << "a packaged build cannot check for updates";

    // Calls still ring while the desk waits for its update.
    const auto rung = devstack::runDevstack(env_, {"ring", "recruiting", "--caller-name", "Lee"});
    ASSERT_TRUE(rung.ok()) << rung.standardError;
    EXPECT_TRUE(shell_->waitForLine("ring start tone=", 15s, mark)) << "the waiting desk is silent";
    endOpenCalls();

    // Signing out clears the requirement: the sign-in screen, not the update screen.
    ASSERT_TRUE(activateAction("sign-out"));
    ASSERT_TRUE(shell_->waitForLine("phase signedOut", 15s, mark));
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("update-signed-out").share(frame, kNavy[0], kNavy[1], kNavy[2]) >
               0.5;
    })) << "the sign-in screen is not shown after signing out";
}

TEST_F(ShellGuiTest, TheRequiredUpdateIsDownloadedInstalledAndRelaunchedFromTheInstallTree) {
    namespace fs = std::filesystem;
    const fs::path root = installThisBuild();
    newBuild("99.0.0", false);
    const Published published{env_, "99.0.0"};
    const auto main = launchInstalledAndAwait("99.0.0");
    ASSERT_TRUE(main);
    const std::size_t mark = shell_->lineCount();
    EXPECT_TRUE(fs::exists(root / "versions/99.0.0/libexec/ostral-admin"));
    Screenshot::take("update-ready");

    // Relaunch to Update: the button is the screen's default.
    focus(*main);
    key("Return");
    const auto relaunched = shell_->waitForLine("Ostral Admin 99.0.0 starting", 30s, mark);
    ASSERT_TRUE(relaunched) << "the new version did not start";
    ASSERT_TRUE(shell_->waitForLine("phase signedIn", 30s, *relaunched)) << "the session was lost";
    const auto window = waitForWindowCount(1, 30s);
    ASSERT_TRUE(window);
    const Frame frame = windowFrame(*window);
    EXPECT_TRUE(eventually(
        [&] {
            return Screenshot::take("updated").share(
                       {frame.x + kSidebarWidth, frame.y + 60, 400, 30}, 0x1e, 0x3a, 0x5f, 24) >
                   0.5;
        },
        30s))
        << "the portal does not show after the update";
    EXPECT_FALSE(shell_->waitForLine("below the floor", 1s, *relaunched));

    // Once it has run for a while it is the version people start, and the old one is gone.
    ASSERT_TRUE(
        shell_->waitForLine("version 99.0.0 started; it is the current one now", 30s, *relaunched));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/99.0.0"));
    EXPECT_FALSE(fs::exists(root / "versions" / OSTRAL_VERSION));
}

TEST_F(ShellGuiTest, CheckForUpdatesShowsItsOwnWindowWithTheOutcome) {
    installThisBuild();
    launchInstalled();
    ASSERT_TRUE(shell_);
    ASSERT_TRUE(waitForWindowCount(1, 30s));
    ASSERT_TRUE(shell_->waitForLine("phase signedOut", 20s));
    EXPECT_TRUE(waitForActionStates({{"check-for-updates", true}}))
        << "an installed build cannot check for updates";
    ASSERT_TRUE(activateAction("check-for-updates"));
    std::string window;
    EXPECT_TRUE(eventually([&] {
        window = xdo({"search", "--onlyvisible", "--name", "^Software Update$"});
        return !window.empty();
    })) << "no update window";
    Screenshot::take("update-check");
}

TEST_F(ShellGuiTest, AnUpdateLeftAtQuitStartsNextTimeAndOneThatCrashesIsGivenUp) {
    namespace fs = std::filesystem;
    const fs::path root = installThisBuild();
    newBuild("99.0.1", true);
    const Published published{env_, "99.0.1"};
    ASSERT_TRUE(launchInstalledAndAwait("99.0.1"));
    EXPECT_EQ(shell_->stop(), 0);
    EXPECT_TRUE(fs::exists(root / "pending"))
        << "the waiting update was not kept for the next start";
    shell_.reset();

    // The new build ends at once, twice; the third start is the version that worked.
    for (int start = 0; start < 2; ++start) {
        launchInstalled();
        ASSERT_TRUE(shell_);
        EXPECT_TRUE(shell_->waitForLine("crashed", 15s)) << "the update was not tried";
        EXPECT_NE(shell_->stop(), 0);
        shell_.reset();
    }
    launchInstalled();
    ASSERT_TRUE(shell_);
    EXPECT_TRUE(shell_->waitForLine("Ostral Admin " OSTRAL_VERSION " starting", 30s))
        << "the version that worked did not start";
    ASSERT_TRUE(waitForWindowCount(1, 30s));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / OSTRAL_VERSION);
    EXPECT_FALSE(fs::exists(root / "versions/99.0.1")) << "the failed update stayed";
    EXPECT_FALSE(fs::exists(root / "pending"));
}

TEST_F(ShellGuiTest, SignOutClosesExtraWindowsAndShowsTheSignInScreen) {
    const std::string main = launch();
    signIn(main);
    focusPage(main);
    key("w");
    ASSERT_TRUE(waitForWindowCount(2));
    const std::size_t mark = shell_->lineCount();
    focusPage(main);
    key("t");
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: route /loads", 15s, mark));

    focusPage(main);
    key("o");
    auto remaining = waitForWindowCount(1);
    ASSERT_TRUE(remaining) << "signing out left extra windows open";
    EXPECT_TRUE(waitForWindowName(*remaining, "Ostral Admin"));
    EXPECT_TRUE(waitForActionStates(
        {{"new-tab", false}, {"new-window", false}, {"lock-now", false}, {"sign-out", false}}));
    const Frame frame = windowFrame(*remaining);
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("signed-out").share(frame, kNavy[0], kNavy[1], kNavy[2]) > 0.5;
    })) << "the sign-in screen is not shown after signing out";
}

// The demo portal's "p" opens its sample PDF through a signed link of the local backend's
// storage; "x" opens a link whose token the storage refuses.
TEST_F(ShellGuiTest, ThePortalsPdfOpensInAViewerThatSavesPrintsAndHidesWhileLocked) {
    namespace fs = std::filesystem;
    const std::string main = launchWithPam("open sesame");
    signIn(main);
    focusPage(main);
    std::size_t mark = shell_->lineCount();
    key("p");
    auto viewer = waitForWindowNamed("Truck 214 inspection");
    ASSERT_TRUE(viewer) << "no viewer window opened";
    ASSERT_TRUE(shell_->waitForLine("pdf opened: 1 pages", 15s, mark));
    const Frame frame = windowFrame(*viewer);
    EXPECT_GE(frame.width, 700);
    // The page is drawn: white paper with the sample's dark text on it.
    EXPECT_TRUE(eventually([&] {
        const auto shot = Screenshot::take("pdf-viewer");
        const Frame paper{frame.x + 20, frame.y + 80, frame.width - 40, 600};
        return shot.share(paper, 255, 255, 255, 4) > 0.6 && shot.share(paper, 0, 0, 0, 90) > 0.001;
    })) << "the first page is not drawn";

    // Ctrl+S saves a byte-identical copy where the person says.
    const fs::path copy = scratch_ / "saved" / "inspection copy.pdf";
    fs::create_directories(copy.parent_path());
    focus(*viewer);
    key("ctrl+s");
    auto save = waitForWindowNamed("Save");
    ASSERT_TRUE(save) << "Ctrl+S showed no save dialog";
    key("ctrl+a");
    type(copy.string());
    key("Return");
    const fs::path sample =
        fs::path(env_.get("OSTRAL_DEVSTACK_STORAGE")) / "documents/fleet/truck-214-inspection.pdf";
    auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(eventually([&] { return fs::exists(copy) && contents(copy) == contents(sample); }))
        << "the saved copy differs from the stored PDF";

    // Ctrl+P prints; to a PDF file here, whose pages poppler counts.
    focus(*viewer);
    key("ctrl+p");
    auto print = waitForWindowNamed("Print");
    ASSERT_TRUE(print) << "Ctrl+P showed no print dialog";
    // The only printer here is the file; it writes output.pdf into the documents folder.
    focus(*print);
    key("Down");
    Screenshot::take("pdf-print-dialog");
    key("Return");
    const fs::path printed = scratch_ / "documents/output.pdf";
    EXPECT_TRUE(eventually([&] {
        g_autofree char* uri = g_filename_to_uri(printed.c_str(), nullptr, nullptr);
        PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, nullptr);
        const int pages = document != nullptr ? poppler_document_get_n_pages(document) : -1;
        if (document != nullptr) {
            g_object_unref(document);
        }
        return pages == 1;
    })) << "printing to a file wrote no PDF of one page";

    // Locking hides the viewer; unlocking brings it back.
    ASSERT_TRUE(activateAction("lock-now"));
    ASSERT_TRUE(shell_->waitForLine("locked: menu", 10s));
    EXPECT_TRUE(eventually([&] { return !waitForWindowNamed("Truck 214 inspection", 100ms); }))
        << "the viewer stayed on screen under the lock";
    unlockWith(main, "open sesame");
    EXPECT_TRUE(waitForWindowNamed("Truck 214 inspection")) << "unlocking did not bring it back";

    // A second request opens a second window.
    focusPage(main);
    mark = shell_->lineCount();
    key("p");
    ASSERT_TRUE(shell_->waitForLine("pdf opened: 1 pages", 15s, mark));
    EXPECT_TRUE(eventually([] {
        std::size_t viewers = 0;
        for (const auto& window : visibleWindows()) {
            viewers += windowName(window) == "Truck 214 inspection" ? 1 : 0;
        }
        return viewers == 2;
    })) << "the second request did not open a window of its own";

    // A broken link shows the alert, and the window closes with it.
    focusPage(main);
    mark = shell_->lineCount();
    key("x");
    ASSERT_TRUE(shell_->waitForLine("pdf load failed: the server answered 400", 15s, mark));
    // The alert is the smaller of the two windows named after the document.
    std::optional<std::string> alert;
    EXPECT_TRUE(eventually([&] {
        std::vector<std::string> named;
        for (const auto& window : visibleWindows()) {
            if (windowName(window) == "Broken link") {
                named.push_back(window);
            }
        }
        if (named.size() != 2) {
            return false;
        }
        alert = windowFrame(named[0]).width < windowFrame(named[1]).width ? named[0] : named[1];
        return true;
    })) << "no alert over the viewer";
    ASSERT_TRUE(alert);
    Screenshot::take("pdf-alert");
    focus(*alert);
    key("Return");
    EXPECT_TRUE(eventually([] { return !waitForWindowNamed("Broken link", 100ms); }))
        << "the window stayed after the alert";
}

// SANE's test scanners under a private configuration of the shell's own.
TEST_F(ShellGuiTest, TheScanMenuListsTheScannersAndAScanReachesThePage) {
    namespace fs = std::filesystem;
    const fs::path sane = scratch_ / "sane";
    fs::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "test\n";
    fs::copy_file("/etc/sane.d/test.conf", sane / "test.conf");
    ::setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
    const std::string main = launch();
    ::unsetenv("SANE_CONFIG_DIR");
    signIn(main);

    // The menu opens at the pointer over the page; the first scanner is chosen.
    focusPage(main);
    std::size_t mark = shell_->lineCount();
    key("s");
    ASSERT_TRUE(shell_->waitForLine("scan begin accept=any", 10s, mark));
    ASSERT_TRUE(shell_->waitForLine("scan menu shown", 15s, mark)) << "no scan menu";
    Screenshot::take("scan-menu");
    key("Down");
    key("Return");
    ASSERT_TRUE(shell_->waitForLine("scan menu closed picked=true items=2", 10s, mark));
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: scan demo-scan-1 file image/jpeg", 30s, mark))
        << "the scan did not reach the page";

    // A menu closed without a choice answers "cancelled".
    focusPage(main);
    mark = shell_->lineCount();
    key("s");
    ASSERT_TRUE(shell_->waitForLine("scan menu shown", 15s, mark));
    key("Escape");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: scan demo-scan-2 failed: cancelled", 15s, mark));
}

// The demo portal's lock probe ("l"): the page turns magenta, logs every key it gets, and four
// seconds later asks the shell for a notification, an outside link, a dial, Quo, a scan and a
// tab, then opens a prompt. Counts the magenta pixels of `window` on screen.
double probeShare(const Screenshot& shot, const std::string& window) {
    return shot.share(windowFrame(window), 255, 0, 255, 12);
}

// Lines of `lines` from `from` on that contain `text`.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text,
                                   std::size_t from = 0) {
    std::vector<std::string> found;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            found.push_back(lines[i]);
        }
    }
    return found;
}

// What the fake notification server was asked to show, as its log has it.
std::string notificationLog() {
    std::ifstream in(testing::servicesDir() + "/bus/notifyd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ShellGuiTest,
       WhileLockedNothingReachesThePageOrComesFromItAndAfterTheUnlockItAllArrivesOnce) {
    // No scanners: the held scan answers "cancelled" once it runs.
    const std::filesystem::path sane = scratch_ / "sane";
    std::filesystem::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "";
    ::setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
    const std::string main = launchWithPam("open sesame");
    ::unsetenv("SANE_CONFIG_DIR");
    signIn(main);
    const std::filesystem::path file = scratch_ / "held-file.pdf";
    std::ofstream(file) << "%PDF-1.4\n%%EOF\n";
    // The notification server's log holds earlier tests' notifications too.
    const std::size_t notifiedBefore = notificationLog().size();
    const auto notifiedSince = [notifiedBefore] {
        return notificationLog().substr(notifiedBefore);
    };

    focusPage(main);
    const std::size_t armed = shell_->lineCount();
    key("l");
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: probe armed", 10s, armed));
    ASSERT_TRUE(eventually([&] { return probeShare(Screenshot::take("probe"), main) > 0.3; }))
        << "the probe's colour never showed";
    ASSERT_TRUE(activateAction("lock-now"));
    ASSERT_TRUE(shell_->waitForLine("locked: menu", 10s, armed));
    const std::size_t locked = shell_->lineCount();
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: probe asks", 15s, armed))
        << "the probe never fired";
    EXPECT_TRUE(shell_->waitForLine("held while locked: script dialog", 10s, armed));

    // Keys, accelerators, the Go menu and a file from a second launch, all under the lock.
    focus(main);
    for (const char* keys : {"ctrl+2", "ctrl+r", "ctrl+bracketleft", "ctrl+t"}) {
        key(keys);
    }
    EXPECT_EQ(run(shellCommand({file.string()})).exitCode, 0);
    EXPECT_TRUE(shell_->waitForLine("held while locked: files", 15s, locked));

    EXPECT_EQ(windowName(main), "Ostral Admin") << "the locked window shows the page's title";
    EXPECT_EQ(visibleWindows().size(), 1U) << "a window of the page shows over the lock";
    const Screenshot shot = Screenshot::take("locked-probe");
    EXPECT_LT(probeShare(shot, main), 0.001) << "the page shows under the lock: " << shot.path();

    EXPECT_EQ(notifiedSince().find("From the lock probe"), std::string::npos)
        << "the page's notification was posted while locked";
    // The password goes to the lock screen, not to the page's prompt. The unlock carries out what
    // was held at once, so everything before its first delivery happened under the lock.
    unlockWith(main, "open sesame");
    const auto lines = shell_->lines();
    std::size_t unlocked = locked;
    while (unlocked < lines.size() &&
           lines[unlocked].find("delivered after unlock: ") == std::string::npos) {
        ++unlocked;
    }
    ASSERT_LT(unlocked, lines.size()) << "nothing was delivered after the unlock";
    const std::vector<std::string> underLock(lines.begin() + static_cast<std::ptrdiff_t>(locked),
                                             lines.begin() + static_cast<std::ptrdiff_t>(unlocked));
    for (const char* never :
         {"ostral-demo: key ", "ostral-demo: route ", "ostral-demo: action ", "ostral-demo: files",
          "ostral-demo: scan ", "ostral-demo: probe answer", "https://example.com/probe"}) {
        EXPECT_TRUE(linesWith(underLock, never).empty()) << never << " happened while locked";
    }

    // After the unlock, what was held arrives once and in order; the prompt comes last of the
    // page's own and waits for its answer.
    auto prompt = waitForWindowCount(2, 15s);
    ASSERT_TRUE(prompt) << "the page's prompt did not come back";
    ASSERT_TRUE(eventually([&] {
        return !linesWith(shell_->lines(), "delivered after unlock: files", unlocked).empty();
    }));
    // The page's bridge calls in the order it made them; its prompt and the file each once
    // (the prompt comes another way than the bridge's messages, and may overtake them).
    std::vector<std::string> delivered;
    std::size_t prompts = 0;
    std::size_t files = 0;
    for (const auto& line : linesWith(shell_->lines(), "delivered after unlock: ", unlocked)) {
        const std::string what = line.substr(line.find("delivered after unlock: ") + 24);
        prompts += what == "script dialog" ? 1 : 0;
        files += what == "files" ? 1 : 0;
        if (what != "script dialog" && what != "files") {
            delivered.push_back(what);
        }
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"notify", "openExternal", "dial", "focusQuo",
                                                   "scan", "openWindow"}));
    EXPECT_EQ(prompts, 1U);
    EXPECT_EQ(files, 1U);
    EXPECT_TRUE(eventually([&] {
        const std::string log = notifiedSince();
        const auto first = log.find("From the lock probe");
        return first != std::string::npos &&
               log.find("From the lock probe", first + 1) == std::string::npos;
    })) << "the page's notification was not posted once";
    Screenshot::take("unlocked-probe-prompt");
    // The prompt's field is empty: had the password gone there, the page would get it now.
    for (const auto& window : visibleWindows()) {
        if (window != main) {
            focus(window);
        }
    }
    key("Return");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: probe answer \"\"", 15s, unlocked));
    // The page answered its prompt: what it was sent meanwhile reaches it now.
    EXPECT_TRUE(
        shell_->waitForLine("ostral-demo: scan probe-scan failed: cancelled", 15s, unlocked));
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: route /loads/probe", 15s, unlocked));
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: files 1 held-file.pdf", 20s, unlocked));
    // Nothing arrived twice.
    const auto after = shell_->lines();
    EXPECT_EQ(linesWith(after, "ostral-demo: probe answer", unlocked).size(), 1U);
    EXPECT_EQ(linesWith(after, "dock drop plan: ", unlocked).size(), 1U);
    EXPECT_EQ(linesWith(after, "ostral-demo: scan probe-scan", unlocked).size(), 1U);
}

TEST_F(ShellGuiTest, APromptOpenBeforeTheLockHidesWithItAndNeverGetsThePassword) {
    const std::string main = launchWithPam("open sesame");
    signIn(main);
    focusPage(main);
    const std::size_t armed = shell_->lineCount();
    key("l");
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: probe asks", 15s, armed));
    ASSERT_TRUE(waitForWindowCount(2, 15s)) << "no prompt";
    ASSERT_TRUE(activateAction("lock-now"));
    ASSERT_TRUE(shell_->waitForLine("locked: menu", 10s, armed));
    EXPECT_TRUE(eventually([] { return visibleWindows().size() == 1; }))
        << "the prompt stayed over the lock screen";
    Screenshot::take("locked-over-prompt");
    unlockWith(main, "open sesame");
    ASSERT_TRUE(waitForWindowCount(2, 15s)) << "the prompt did not come back";
    for (const auto& window : visibleWindows()) {
        if (window != main) {
            focus(window);
        }
    }
    key("Return");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: probe answer \"\"", 15s, armed))
        << "the prompt's answer was not empty";
}

TEST_F(ShellGuiTest, QuitIsRefusedWhileLockedAndADeskKilledWhileLockedStartsLocked) {
    std::string main = launchWithPam("open sesame");
    signIn(main);
    ASSERT_TRUE(activateAction("lock-now"));
    ASSERT_TRUE(shell_->waitForLine("locked: menu", 10s));
    std::size_t mark = shell_->lineCount();
    focus(main);
    key("ctrl+q");
    EXPECT_TRUE(shell_->waitForLine("quit refused: locked", 10s, mark));
    EXPECT_TRUE(shell_->running()) << "Ctrl+Q quit the locked desk";
    Screenshot::take("locked-quit-refused");

    // Killed while locked, it starts locked with its stored session.
    ::kill(shell_->pid(), SIGKILL);
    ASSERT_TRUE(eventually([this] { return !shell_->running(); }));
    removeStalePamWrapperFolders();
    main = launchWithPam("open sesame");
    ASSERT_TRUE(shell_->waitForLine("locked: restart", 30s)) << "the restarted desk is unlocked";
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: route /", 30s)) << "the portal did not load";
    const Frame frame = windowFrame(main);
    EXPECT_TRUE(eventually([&] {
        return Screenshot::take("restarted-locked")
                   .share({frame.x + kSidebarWidth, frame.y + 60, 400, 30}, 0x1e, 0x3a, 0x5f, 24) <
               0.05;
    })) << "the portal shows on the restarted desk";
    EXPECT_EQ(windowName(main), "Ostral Admin");
    mark = shell_->lineCount();
    focus(main);
    key("g");
    EXPECT_FALSE(shell_->waitForLine("ostral-demo: action g", 1500ms, mark));
    // The key went into the lock screen's password field.
    key("BackSpace");

    // Unlocked, it quits on Ctrl+Q, and starts unlocked next time.
    unlockWith(main, "open sesame");
    focus(main);
    key("ctrl+q");
    ASSERT_TRUE(eventually([this] { return !shell_->running(); }, 15s)) << "Ctrl+Q did not quit";
    EXPECT_EQ(shell_->stop(), 0);
    main = launchWithPam("open sesame");
    ASSERT_TRUE(shell_->waitForLine("ostral-demo: route /", 30s));
    focusPage(main);
    mark = shell_->lineCount();
    key("g");
    EXPECT_TRUE(shell_->waitForLine("ostral-demo: action g", 10s, mark));
    EXPECT_TRUE(linesWith(shell_->lines(), "locked: restart").empty());
}

TEST_F(ShellGuiTest, APrintDialogOpenWhenTheLockComesHidesWithTheViewer) {
    const std::string main = launchWithPam("open sesame");
    signIn(main);
    focusPage(main);
    key("p");
    auto viewer = waitForWindowNamed("Truck 214 inspection");
    ASSERT_TRUE(viewer) << "no viewer window opened";
    ASSERT_TRUE(shell_->waitForLine("pdf opened: 1 pages", 15s));
    focus(*viewer);
    key("ctrl+p");
    ASSERT_TRUE(waitForWindowNamed("Print")) << "Ctrl+P showed no print dialog";

    ASSERT_TRUE(activateAction("lock-now"));
    ASSERT_TRUE(shell_->waitForLine("locked: menu", 10s));
    EXPECT_TRUE(eventually([&] { return visibleWindows() == std::vector<std::string>{main}; }))
        << "the viewer or its print dialog stayed on screen under the lock";
    Screenshot::take("locked-over-print");
    unlockWith(main, "open sesame");
    EXPECT_TRUE(waitForWindowNamed("Print")) << "the print dialog did not come back";
    EXPECT_TRUE(waitForWindowNamed("Truck 214 inspection"));
    // It still works: Escape closes it.
    focus(*waitForWindowNamed("Print"));
    key("Escape");
    EXPECT_TRUE(eventually([] { return !waitForWindowNamed("Print", 100ms); }));
}

// The Debian package, built from this build tree as a company builds its own: it unpacks into a
// scratch root, names no folder of the machine that built it, passes lintian, and the unpacked
// shell runs from it with the web process sandbox on: it signs in, loads the portal, rings for a
// call and quits.
TEST_F(ShellGuiTest, ThePackagedShellSignsInRingsAndQuits) {
    namespace fs = std::filesystem;
    const fs::path out = scratch_ / "package";
    fs::create_directories(out);
    const auto packed =
        run({OSTRAL_CPACK_COMMAND, "-G", "DEB", "--config",
             std::string(OSTRAL_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.output;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path();
        }
    }
    ASSERT_FALSE(deb.empty()) << packed.output;

    // One version: the package's, the program's and the one it runs as.
    const auto version = run({"dpkg-deb", "-f", deb.string(), "Version"});
    EXPECT_EQ(version.output, OSTRAL_VERSION "\n");
    const fs::path root = scratch_ / "root";
    ASSERT_EQ(run({"dpkg", "-x", deb.string(), root.string()}).exitCode, 0);
    const fs::path program = root / "usr/bin/ostral-admin";
    EXPECT_EQ(run({program.string(), "--version"}).output, "Ostral Admin " OSTRAL_VERSION "\n");
    for (const char* file :
         {"usr/lib/ostral-admin/web-extensions/libostral-web-extension.so",
          "etc/pam.d/ostral-admin", "usr/share/applications/com.ostral.admin.desktop",
          "usr/share/icons/hicolor/scalable/apps/com.ostral.admin.svg",
          "usr/share/icons/hicolor/48x48/apps/com.ostral.admin.png",
          "usr/share/ostral-admin/icons/ostral-calls-ringing.svg",
          "usr/share/ostral-admin/autostart/com.ostral.admin.desktop",
          "usr/share/doc/ostral-admin/copyright"}) {
        EXPECT_TRUE(fs::exists(root / file)) << file << " is not in the package";
    }

    // No installed file names the source or build tree of the machine that built it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        for (const std::string& tree :
             {std::string(OSTRAL_SOURCE_DIR), std::string(OSTRAL_BINARY_DIR)}) {
            EXPECT_EQ(bytes.find(tree), std::string::npos) << entry.path() << " names " << tree;
        }
    }

    const auto checked = run({"sh", "-c", "lintian --fail-on error '" + deb.string() + "' 2>&1"});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;

    std::vector<std::string> command = shellCommand();
    command[0] = program.string();
    shell_ = ShellProcess::start(command);
    ASSERT_TRUE(shell_);
    ASSERT_TRUE(shell_->waitForLine("Ostral Admin " OSTRAL_VERSION " starting", 20s));
    auto main = waitForWindowCount(1, 30s);
    ASSERT_TRUE(main) << "no window";
    EXPECT_TRUE(shell_->waitForLine("web process sandbox on; extension from " +
                                        (root / "usr/lib/ostral-admin/web-extensions").string(),
                                    5s));
    signIn(*main);
    ASSERT_TRUE(shell_->waitForLine("status subscribed=true", 20s));
    const std::size_t mark = shell_->lineCount();
    const auto rung = devstack::runDevstack(env_, {"ring", "recruiting", "--caller-name", "Lee"});
    ASSERT_TRUE(rung.ok()) << rung.standardError;
    EXPECT_TRUE(shell_->waitForLine("ring start tone=", 15s, mark))
        << "the packaged desk is silent";
    endOpenCalls();
}

} // namespace
} // namespace ostral::gui
