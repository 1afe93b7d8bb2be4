// The workstation services' platform side for real: the key grab on the test X display, pressed
// with xdotool and contested by another X client, the windows the lock hides, and the defaults
// and the autostart entry as files.

#include <OstralAdmin/Platform/Linux/FileLockMark.h>
#include <OstralAdmin/Platform/Linux/KeyFileDefaults.h>
#include <OstralAdmin/Platform/Linux/PamAuthenticator.h>
#include <OstralAdmin/Platform/Linux/X11IdleTime.h>
#include <OstralAdmin/Platform/Linux/X11KeyGrab.h>
#include <OstralAdmin/Platform/Linux/XdgAutostart.h>
#include <OstralAdmin/Views/LockHiddenWindows.h>
#include <Support/MainContext.h>

#include <TestServices.h>
#include <gtest/gtest.h>

// After gtest: Xlib defines None, a name gtest uses.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// A real temporary folder for one test: mkdtemp fills in the six X's of the pattern in place and
// creates the folder, so the path is copied into path_ before the local buffer goes out of scope.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/ostral-workstation-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // remove_all takes the folder with everything a test or the code under test wrote below it,
    // nested folders included.
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Only joins the name to the folder path; nothing is created, so subfolders in the returned
    // path exist only once the code under test makes them.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Reads the whole file as bytes; a missing file gives a failed stream and so an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Booleans must survive into a new instance reading the same file, while a value that is not a
// boolean, or a file that is not a key file at all, reads as no value and can still be written
// over.
TEST(KeyFileDefaults, KeepsBooleansAcrossRunsAndReadsAnythingElseAsNothing) {
    ScratchFolder scratch;
    const std::string path = scratch / "config/ostral-admin/defaults.ini";
    {
        KeyFileDefaults defaults(path);
        EXPECT_EQ(defaults.boolValue("globalSearchHotkey"), std::nullopt);
        ASSERT_TRUE(defaults.setBool("globalSearchHotkey", false)) << "the folder is made";
        ASSERT_TRUE(defaults.setBool("launchAtLoginOffered", true));
    }
    KeyFileDefaults again(path);
    EXPECT_EQ(again.boolValue("globalSearchHotkey"), false);
    EXPECT_EQ(again.boolValue("launchAtLoginOffered"), true);

    // A present key whose value is no boolean must give nullopt, not false.
    std::ofstream(path) << "[defaults]\nglobalSearchHotkey=perhaps\n";
    EXPECT_EQ(KeyFileDefaults(path).boolValue("globalSearchHotkey"), std::nullopt);
    std::ofstream(path) << "\x01 not a key file at all [[[";
    KeyFileDefaults damaged(path);
    EXPECT_EQ(damaged.boolValue("globalSearchHotkey"), std::nullopt) << "read as empty";
    EXPECT_TRUE(damaged.setBool("globalSearchHotkey", true)) << "and written over";
    EXPECT_EQ(KeyFileDefaults(path).boolValue("globalSearchHotkey"), true);
}

// The mark is one line, a state word and the user, in a file only the owner may read and write;
// every other content reads as no mark.
TEST(FileLockMark, KeepsTheMarkForItsOwnerOnlyAndReadsAnythingElseAsNone) {
    ScratchFolder scratch;
    const std::string path = scratch / "state/ostral-admin/lock-mark";
    const std::string user = "6f1c1d2e-8a4b-4c3d-9e2f-0a1b2c3d4e5f";
    FileLockMark marks(path);
    EXPECT_EQ(marks.read(), std::nullopt);
    ASSERT_TRUE(marks.write({LockMark::State::locked, user})) << "the folder is made";
    EXPECT_EQ(FileLockMark(path).read(), (LockMark{LockMark::State::locked, user}));
    // Masking with perms::all compares only the permission bits, which must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(marks.write({LockMark::State::unlocked, user}));
    EXPECT_EQ(readFile(path), "unlocked " + user + "\n");
    marks.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing a mark that is already gone must pass without an exception.
    marks.remove();

    struct Case {
        std::string name;
        std::string contents;
    };
    // Each case differs from a valid "locked <user>\n" in one way: no user, no final newline, an
    // unknown state, an extra word, a 500-character user, or a leading NUL byte.
    const std::vector<Case> unreadable = {
        {"empty", ""},
        {"no user", "locked \n"},
        {"cut short", "locked " + user},
        {"another state", "asleep " + user + "\n"},
        {"two words", "locked a b\n"},
        {"too long", "locked " + std::string(500, 'x') + "\n"},
        {"binary", std::string("\0locked x\n", 10)},
    };
    for (const Case& c : unreadable) {
        // Binary and truncating, so each case replaces the one before and the NUL byte is written
        // as it is.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        EXPECT_EQ(marks.read(), std::nullopt) << c.name;
    }
}

// setEnabled returns no value on success and an error value otherwise; isEnabled reads the entry
// from disk.
TEST(XdgAutostart, WritesAnEntryThatStartsTheProgramAndRemovesIt) {
    ScratchFolder scratch;
    const std::string path = scratch / "config/autostart/com.ostral.admin.desktop";
    // The program path has a space in it, so Exec must quote it.
    XdgAutostart autostart("/opt/Ostral Admin/bin/ostral-admin", path);
    EXPECT_FALSE(autostart.isEnabled());
    ASSERT_EQ(autostart.setEnabled(true), std::nullopt);
    EXPECT_TRUE(autostart.isEnabled());
    const std::string entry = readFile(path);
    EXPECT_NE(entry.find("Exec=\"/opt/Ostral Admin/bin/ostral-admin\""), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("Type=Application"), std::string::npos);

    ASSERT_EQ(autostart.setEnabled(false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(autostart.setEnabled(false), std::nullopt) << "removing what is gone is no error";

    // An entry the user hid through the desktop's own settings counts as off.
    ASSERT_EQ(autostart.setEnabled(true), std::nullopt);
    // Appended after the entry was written, so this checks that isEnabled reads Hidden from the
    // file rather than remembering its own write.
    std::ofstream(path, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(autostart.isEnabled());
}

// The installed template's keys are kept; the entry starts this program, and is not hidden.
TEST(XdgAutostart, TheInstalledTemplateGivesTheEntryItsKeys) {
    ScratchFolder scratch;
    // The program sits in prefix/bin, and templateFor looks for the template under prefix/share,
    // as the expectation below shows.
    const std::filesystem::path prefix = scratch / "prefix";
    std::filesystem::create_directories(prefix / "share/ostral-admin/autostart");
    std::ofstream(prefix / "share/ostral-admin/autostart/com.ostral.admin.desktop")
        << "[Desktop Entry]\nType=Application\nName=Ostral Admin\nExec=ostral-admin\n"
           "Hidden=true\nX-GNOME-Autostart-Delay=2\n";
    const std::string program = (prefix / "bin/ostral-admin").string();
    EXPECT_EQ(XdgAutostart::templateFor(program),
              (prefix / "share/ostral-admin/autostart/com.ostral.admin.desktop").string());
    const std::string path = scratch / "config/autostart/com.ostral.admin.desktop";
    XdgAutostart autostart(program, path);
    ASSERT_EQ(autostart.setEnabled(true), std::nullopt);
    EXPECT_TRUE(autostart.isEnabled());
    const std::string entry = readFile(path);
    EXPECT_NE(entry.find("X-GNOME-Autostart-Delay=2"), std::string::npos) << entry;
    // No quotes expected here, since the scratch path has no space in it.
    EXPECT_NE(entry.find("Exec=" + program), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Hidden"), std::string::npos) << entry;
}

// A plain file named config stands where the folder must go, so creating config/autostart fails
// and setEnabled must return an error value instead of throwing.
TEST(XdgAutostart, AFolderThatCannotBeMadeIsReported) {
    ScratchFolder scratch;
    std::ofstream(scratch / "config") << "a file where the folder should be";
    XdgAutostart autostart("ostral-admin", scratch / "config/autostart/com.ostral.admin.desktop");
    EXPECT_NE(autostart.setEnabled(true), std::nullopt);
    EXPECT_FALSE(autostart.isEnabled());
}

// useTestServices runs once, before the first test of this fixture.
class X11KeyGrabTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useTestServices(); }
};

TEST_F(X11KeyGrabTest, APressOfTheHeldKeyArrivesAndAnotherHolderIsToldApart) {
    X11KeyGrab grab;
    ASSERT_TRUE(grab.available()) << "no X display";
    int presses = 0;
    // The subscription is made before the grab and kept for the whole test, so no press is missed.
    const auto subscription = grab.observePresses([&presses] { ++presses; });
    ASSERT_EQ(grab.grab().kind, GlobalKeyGrab::Outcome::Kind::grabbed);

    // xdotool sends the key through the test X display; std::system gives 0 only when it exits
    // successfully.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+space"), 0);
    EXPECT_TRUE(support::iterateUntil([&] { return presses == 1; }, 5s));
    // Caps Lock on does not get in the way.
    ASSERT_EQ(std::system("xdotool key Caps_Lock key ctrl+alt+space key Caps_Lock"), 0);
    EXPECT_TRUE(support::iterateUntil([&] { return presses == 2; }, 5s));
    // Ctrl+Space, Alt+Space and a plain Space: each lacks one of the held modifiers.
    ASSERT_EQ(std::system("xdotool key ctrl+space alt+space space"), 0);
    // A condition that is never true gives the main context a full 300 ms, time for any wrong
    // press to be counted before the check.
    support::iterateUntil([] { return false; }, 300ms);
    EXPECT_EQ(presses, 2) << "other combinations are not the search key";

    // Another client takes the key while ours is let go; ours then finds it held elsewhere.
    grab.release();
    // A separate connection is a separate X client, so its grab competes with ours.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // The same combination as ours, Space with Control and Mod1 (Alt), on the root window.
    XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask | Mod1Mask,
             DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XSync makes sure the server has taken the other grab before ours is tried.
    XSync(other, False);
    const GlobalKeyGrab::Outcome contested = grab.grab();
    EXPECT_EQ(contested.kind, GlobalKeyGrab::Outcome::Kind::heldElsewhere);
    EXPECT_EQ(contested.code, BadAccess);

    // Once the other client lets go, the key is ours again.
    XCloseDisplay(other);
    // The X server drops a client's grabs when it disconnects, so the grab succeeds again without
    // waiting.
    EXPECT_EQ(grab.grab().kind, GlobalKeyGrab::Outcome::Kind::grabbed);
    ASSERT_EQ(std::system("xdotool key ctrl+alt+space"), 0);
    EXPECT_TRUE(support::iterateUntil([&] { return presses == 3; }, 5s));
}

TEST_F(X11KeyGrabTest, TheIdleCounterIsTheServersOwnAndInputResetsIt) {
    X11IdleTime idle;
    // A relative mouse move of 3 by 3 pixels is input, so the server's idle counter starts again
    // from zero.
    ASSERT_EQ(std::system("xdotool mousemove_relative 3 3"), 0);
    const auto justMoved = idle.secondsSinceInput();
    ASSERT_TRUE(justMoved.has_value()) << "the display has no idle counter";
    EXPECT_LT(*justMoved, 1.0);
    // 1.2 s without input must push the counter to at least one second.
    support::iterateUntil([] { return false; }, 1200ms);
    // value_or(0.0) makes a missing counter fail this check; value_or(99.0) below does the same
    // for the check after it.
    EXPECT_GE(idle.secondsSinceInput().value_or(0.0), 1.0);
    ASSERT_EQ(std::system("xdotool key shift"), 0);
    EXPECT_LT(idle.secondsSinceInput().value_or(99.0), 1.0) << "a key press is input too";
}

TEST_F(X11KeyGrabTest, DocumentWindowsHideWhileLockedAndComeBackAfterwards) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    // Makes a toplevel window, shown or left hidden, so the test can tell which windows the unlock
    // brings back.
    const auto window = [](bool shown) {
        GtkWidget* made = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (shown) {
            gtk_widget_show(made);
        }
        return made;
    };
    const auto visible = [](GtkWidget* w) { return gtk_widget_get_visible(w) != FALSE; };
    GtkWidget* open = window(true);
    GtkWidget* closed = window(false);
    GtkWidget* gone = window(true);
    {
        // The lock hides only what was added to this list; the list ends with this scope.
        views::LockHiddenWindows windows;
        for (GtkWidget* each : {open, closed, gone}) {
            windows.add(GTK_WINDOW(each));
        }
        windows.setLocked(true);
        EXPECT_FALSE(visible(open));
        EXPECT_FALSE(visible(gone));
        // A listed window destroyed while locked must not break the unlock that follows.
        gtk_widget_destroy(gone);
        // One that opens while locked stays out of sight until the unlock.
        GtkWidget* late = window(true);
        windows.add(GTK_WINDOW(late));
        EXPECT_FALSE(visible(late));

        windows.setLocked(false);
        EXPECT_TRUE(visible(open));
        EXPECT_TRUE(visible(late));
        // The unlock shows a window again only when it was visible when locked or opened while
        // locked.
        EXPECT_FALSE(visible(closed)) << "a window closed before the lock came back";
        // Destroyed while still listed: the list lets it go.
        gtk_widget_destroy(late);
        windows.setLocked(true);
        EXPECT_FALSE(visible(open));
    }
    // The list is gone; the windows are the program's own again.
    gtk_widget_destroy(open);
    gtk_widget_destroy(closed);
}

// Nothing is added to the list here: a modal dialog over one of our windows must be hidden by the
// lock anyway, while plain toplevels such as standalone and owner stay on screen.
TEST_F(X11KeyGrabTest, TheLockHidesEveryDialogOnScreenAndBringsItBack) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    const auto visible = [](GtkWidget* w) { return gtk_widget_get_visible(w) != FALSE; };
    GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(owner);
    // A modal dialog over a window of ours (a page's prompt, a print or file dialog), one that
    // was closed before, and a window of its own (the call panel, the settings).
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "Prompt");
    gtk_widget_show(dialog);
    // Never shown, so it must still be hidden after the unlock.
    GtkWidget* closedDialog = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL,
                                                     GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "Closed");
    GtkWidget* standalone = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(standalone);
    {
        views::LockHiddenWindows windows;
        windows.setLocked(true);
        EXPECT_FALSE(visible(dialog));
        EXPECT_FALSE(visible(closedDialog));
        EXPECT_TRUE(visible(standalone));
        EXPECT_TRUE(visible(owner));
        windows.setLocked(false);
        EXPECT_TRUE(visible(dialog));
        EXPECT_FALSE(visible(closedDialog)) << "a dialog closed before the lock came back";
        // Once unlocked the dialog is the program's own again: a later lock hides it anew, and
        // one destroyed meanwhile drops out.
        windows.setLocked(true);
        EXPECT_FALSE(visible(dialog));
        // Destroyed while hidden by the lock, so the unlock that follows must pass over it.
        gtk_widget_destroy(dialog);
        windows.setLocked(false);
    }
    for (GtkWidget* each : {closedDialog, standalone, owner}) {
        gtk_widget_destroy(each);
    }
}

// PAM under pam_wrapper: a service of the build's own ("ostral-admin-test", pam_matrix) that
// knows the desktop user by a password the test chooses.
TEST(PamAuthenticator, TheRightPasswordConfirmsTheUserAndAWrongOneIsRefused) {
    // Without the PAM_WRAPPER variable the process is not running under pam_wrapper, and the stub
    // service below would not be used.
    ASSERT_NE(std::getenv("PAM_WRAPPER"), nullptr) << "not running under pam_wrapper";
    ScratchFolder scratch;
    const std::string passdb = scratch / "passdb";
    // A single line for the current user, with the password and the service name, separated by
    // colons; PAM_MATRIX_PASSWD points pam_matrix at this file.
    std::ofstream(passdb) << g_get_user_name() << ":right horse battery:ostral-admin-test\n";
    ::setenv("PAM_MATRIX_PASSWD", passdb.c_str(), 1);

    PamAuthenticator pam("ostral-admin-test");
    // No reason means the service was found and authentication can be tried.
    ASSERT_EQ(pam.unavailableReason(), std::nullopt);
    // Runs one authentication to its end or for at most 10 s; an empty optional means PAM never
    // answered.
    const auto attempt = [&pam](const std::string& secret) {
        std::optional<OwnerAuthenticator::Outcome> outcome;
        support::ScopedTask task = support::spawn(
            [](PamAuthenticator& authenticator, std::string password,
               std::optional<OwnerAuthenticator::Outcome>& into) -> support::Task<void> {
                into = co_await authenticator.authenticate(std::move(password));
            }(pam, secret, outcome));
        support::iterateUntil([&outcome] { return outcome.has_value(); }, 10s);
        return outcome;
    };
    const auto right = attempt("right horse battery");
    ASSERT_TRUE(right.has_value()) << "PAM never answered";
    EXPECT_EQ(right->kind, OwnerAuthenticator::Outcome::Kind::confirmed) << right->detail;
    const auto wrong = attempt("wrong horse");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->kind, OwnerAuthenticator::Outcome::Kind::refused) << wrong->detail;
    // An empty password must not be confirmed; any outcome other than confirmed passes.
    const auto empty = attempt("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_NE(empty->kind, OwnerAuthenticator::Outcome::Kind::confirmed);
}

} // namespace
} // namespace ostral
