/*
 * Exercises GioWorkspace's launching, opening and revealing by building, once per test process, a
 * throwaway desktop that GIO reads in place of the user's. SetUpTestSuite fills the shared Desktop
 * before any test asks GIO about applications. Each test's SetUp skips the test when that setup
 * failed, and otherwise deletes the records file, so every test starts with no program recorded.
 * Started programs append lines to that file from outside the process, and waitForRecords keeps
 * the main loop turning until enough lines appear. Reveal tests instead count the lines that the
 * fake file manager appends to its own log in the services directory.
 */
#include "BusTestSupport.h"

#include <OstralAdmin/Platform/Linux/GioWorkspace.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// GioWorkspace against real GIO: applications are .desktop entries in a private XDG data
// directory whose programs record how they were started, the defaults come from a private
// mimeapps.list, and files are revealed by the fake file manager on the test session bus.
namespace ostral::bustest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr const char* kPhone = "org.ostral.test.Phone";
// Two entries claim this scheme, so the tests can show that the mimeapps.list default wins.
constexpr const char* kCallScheme = "ostral-test-call";

// The private desktop: set up once per process, before anything asks GIO about applications,
// because GIO reads the XDG directories and the application list only once.
struct Desktop {
    // Temporary directory holding everything below; it stays empty when it could not be made, and
    // TearDownTestSuite then removes nothing.
    fs::path root;
    // Deleted before each test, so its absence means no program has been started since.
    fs::path records;
    fs::path files;
    // Why the suite cannot run in this process; empty when it can.
    std::string unusable;
};

// A function-local static, so the suite setup, every test and writeApp all share one Desktop for
// the whole process.
Desktop& desktop() {
    static Desktop instance;
    return instance;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before GIO or a test reads it.
    std::ofstream(path) << text;
}

// An application whose program appends one line to the records: its name and every argument it
// was given, separated by tabs. `fieldCode` says how it takes URLs or files (%u, %U, %f).
void writeApp(const fs::path& applications, const std::string& id, const std::string& name,
              const std::string& fieldCode, const std::string& moreKeys) {
    // With name "phone" and field code "%u", this gives Exec=<root>/bin/record phone %u. Opening
    // x:1 with it then records the line "phone\tx:1". It relies on desktop().root already being
    // set.
    writeFile(applications / (id + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name +
                  "\nExec=" + (desktop().root / "bin" / "record").string() + " " + name + " " +
                  fieldCode + "\n" + moreKeys + "\n");
}

// Takes the type from GIO itself, so the viewer's MimeType and the mimeapps.list default both
// match whatever this machine guesses for the sample file. It falls back to
// application/octet-stream when the query fails or gives no type.
std::string contentTypeOf(const fs::path& path) {
    const auto file = support::adoptGObject(g_file_new_for_path(path.c_str()));
    const auto info =
        support::adoptGObject(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    const char* type = info ? g_file_info_get_content_type(info.get()) : nullptr;
    return type ? type : "application/octet-stream";
}

// Builds the URI the way GIO escapes it (the space in "week 12.pdf" included), so it compares
// equal to the URIs in the file manager's log.
std::string uriOf(const fs::path& path) {
    const auto file = support::adoptGObject(g_file_new_for_path(path.c_str()));
    return std::string(support::GCharPtr(g_file_get_uri(file.get())).view());
}

class WorkspaceBusTest : public BusTest {
protected:
    // Steps must run in this order: the environment is set before GIO is asked anything, and the
    // entries and defaults exist before the first test looks them up.
    static void SetUpTestSuite() {
        BusTest::SetUpTestSuite();
        Desktop& d = desktop();
        support::GErrorPtr error;
        const support::GCharPtr made(g_dir_make_tmp("ostral-workspace-XXXXXX", error.out()));
        if (!made) {
            d.unusable = "no temporary directory: " + support::errorMessage(error);
            return;
        }
        d.root = made.get();
        d.records = d.root / "records";
        d.files = d.root / "files";
        const fs::path data = d.root / "data";
        const fs::path config = d.root / "config";
        // Points the user and system XDG data and config directories all into root, so no real
        // application or default can leak into the results.
        g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
        g_setenv("XDG_DATA_DIRS", (d.root / "system-data").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
        g_setenv("XDG_CONFIG_DIRS", (d.root / "system-config").c_str(), TRUE);
        g_unsetenv("XDG_CURRENT_DESKTOP");
        // GLib caches these directories on first use; values that differ from the ones just set
        // mean something read them earlier in this process.
        if (g_get_user_data_dir() != data.string() || g_get_user_config_dir() != config.string()) {
            d.unusable = "GIO read the XDG directories before this suite could set them; run it "
                         "in a process of its own";
            return;
        }

        // The script takes the application name as $1 and joins each later argument with a tab;
        // quoting "$@" keeps an argument that contains spaces whole. For example, record phone 'a
        // b' appends "phone\ta b".
        writeFile(d.root / "bin" / "record",
                  "#!/bin/sh\nline=$1\nshift\nfor argument in \"$@\"; do\n"
                  "    line=$(printf '%s\\t%s' \"$line\" \"$argument\")\ndone\n"
                  "printf '%s\\n' \"$line\" >>'" +
                      d.records.string() + "'\n");
        // Replaces the file's mode with owner read, write and execute only, so the Exec lines can
        // run it.
        fs::permissions(d.root / "bin" / "record", fs::perms::owner_all);

        // The file starts with a PDF header and carries a .pdf name, so name and content point GIO
        // to the same type.
        writeFile(d.files / "reports" / "week 12.pdf", "%PDF-1.4\n%%EOF\n");
        fs::create_directories(d.files / "scans");
        const std::string documentType = contentTypeOf(d.files / "reports" / "week 12.pdf");

        const fs::path applications = data / "applications";
        const std::string callScheme =
            std::string("MimeType=x-scheme-handler/") + kCallScheme + ";";
        writeApp(applications, kPhone, "phone", "%u", callScheme);
        // Claims the same scheme, but mimeapps.list makes the phone its default.
        writeApp(applications, "org.ostral.test.OtherPhone", "other-phone", "%u", callScheme);
        writeApp(applications, "org.ostral.test.Viewer", "viewer", "%f",
                 "MimeType=" + documentType + ";");
        // Handles folders; the reveal fallback opens each containing folder with it, and %U hands
        // GIO's local paths over as they are.
        writeApp(applications, "org.ostral.test.Files", "files", "%U", "MimeType=inode/directory;");
        // Left behind by a program that is gone.
        writeApp(applications, "org.ostral.test.Uninstalled", "uninstalled", "%u",
                 "TryExec=" + (d.root / "no-such-program").string());
        // Deleted by the user.
        writeApp(applications, "org.ostral.test.Deleted", "deleted", "%u", "Hidden=true");
        // Makes the phone the default for kCallScheme over other-phone, and the viewer and files
        // entries the defaults for their types.
        writeFile(config / "mimeapps.list",
                  std::string("[Default Applications]\nx-scheme-handler/") + kCallScheme + "=" +
                      kPhone + ".desktop\n" + documentType +
                      "=org.ostral.test.Viewer.desktop\n"
                      "inode/directory=org.ostral.test.Files.desktop\n");
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!desktop().root.empty()) {
            fs::remove_all(desktop().root, ignored);
        }
    }

    void SetUp() override {
        if (!desktop().unusable.empty()) {
            GTEST_SKIP() << desktop().unusable;
        }
        std::error_code ignored;
        // Error code form: a missing file at the first test is not a failure.
        fs::remove(desktop().records, ignored);
    }

    // The records of the programs started so far, oldest first, once there are at least `count`
    // of them (or after 10 s).
    static std::vector<std::string> waitForRecords(std::size_t count) {
        // The programs write from outside; a tick keeps the loop checking.
        support::GSourcePtr tick(g_timeout_source_new(20), support::kAdopt);
        g_source_set_callback(
            tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick.get(), g_main_context_get_thread_default());
        std::vector<std::string> lines;
        // The result is ignored on timeout, so callers get whatever lines did arrive and their
        // assertions show them.
        support::iterateUntil([&] {
            lines = readLines(desktop().records);
            return lines.size() >= count;
        });
        support::destroySource(tick);
        return lines;
    }

    // A file that does not exist yet yields an empty list, which makes a starting count of 0.
    static std::vector<std::string> readLines(const fs::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Joins the parts with tabs, the same way the record script does; record({"phone"}) is just
    // "phone".
    static std::string record(std::initializer_list<std::string> parts) {
        std::string line;
        for (const std::string& part : parts) {
            line += (line.empty() ? "" : "\t") + part;
        }
        return line;
    }

    static fs::path file(const std::string& relative) { return desktop().files / relative; }

    // Declared before workspace, so it is built first and destroyed last, and captures whatever
    // workspace logs while being built or torn down.
    support::LogCapture log;
    GioWorkspace workspace;
};

TEST_F(WorkspaceBusTest, AnApplicationIsInstalledWhenItsEntryCanRun) {
    struct Case {
        std::string id;
        bool installed;
    };
    // Covers an id with and without the .desktop suffix, an empty id, an entry whose TryExec
    // program is gone, and a Hidden entry.
    const std::vector<Case> cases = {
        {kPhone, true},
        {std::string(kPhone) + ".desktop", true},
        {"org.ostral.test.Absent", false},
        {"", false},
        {"org.ostral.test.Uninstalled", false},
        {"org.ostral.test.Deleted", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(workspace.isInstalled(c.id), c.installed) << "'" << c.id << "'";
    }
}

TEST_F(WorkspaceBusTest, OpenURLWithHandsTheWholeURLToThatApplicationOnly) {
    EXPECT_FALSE(workspace.openURLWith("tel:+15551234567", "org.ostral.test.Absent"));
    EXPECT_TRUE(log.contains("open tel:+15551234567 with org.ostral.test.Absent failed: not "
                             "installed"));
    // One argument however it reads to a shell.
    const std::string url = "tel:+15551234567;ext=12 $(touch x)";
    EXPECT_TRUE(workspace.openURLWith(url, std::string(kPhone) + ".desktop"));
    EXPECT_THAT(waitForRecords(1), ElementsAre(record({"phone", url})));
}

TEST_F(WorkspaceBusTest, LaunchStartsTheApplicationWithoutArguments) {
    EXPECT_FALSE(workspace.launch("org.ostral.test.Uninstalled"));
    EXPECT_TRUE(log.contains("launch org.ostral.test.Uninstalled failed: not installed"));
    EXPECT_TRUE(workspace.launch(kPhone));
    EXPECT_THAT(waitForRecords(1), ElementsAre("phone"));
}

// The records show "phone" rather than "other-phone", because both claim the scheme and
// mimeapps.list picks the phone.
TEST_F(WorkspaceBusTest, OpenURLGoesToTheDefaultHandlerOfTheScheme) {
    EXPECT_FALSE(workspace.openURL("ostral-unhandled:42"));
    EXPECT_TRUE(log.contains("open ostral-unhandled:42 failed: "));
    EXPECT_FALSE(workspace.openURL(""));
    const std::string url = std::string(kCallScheme) + ":+15551234567";
    EXPECT_TRUE(workspace.openURL(url));
    EXPECT_THAT(waitForRecords(1), ElementsAre(record({"phone", url})));
}

TEST_F(WorkspaceBusTest, OpenFileGoesToTheDefaultApplicationOfItsType) {
    // A path that does not exist is refused and logged rather than handed to any application.
    EXPECT_FALSE(workspace.openFile(file("reports/missing.pdf").string()));
    EXPECT_TRUE(log.contains("open file " + file("reports/missing.pdf").string() + " failed: "));
    EXPECT_TRUE(workspace.openFile(file("reports/week 12.pdf").string()));
    EXPECT_THAT(waitForRecords(1),
                ElementsAre(record({"viewer", file("reports/week 12.pdf").string()})));
}

TEST_F(WorkspaceBusTest, RevealAsksTheFileManagerToShowTheItems) {
    const fs::path calls = fs::path(ostral::testing::servicesDir()) / "bus" / "filemanager.log";
    const std::size_t before = readLines(calls).size();

    workspace.reveal({file("reports/week 12.pdf").string(), file("scans").string()});
    ASSERT_TRUE(support::iterateUntil([&] { return log.contains("revealed 2 item(s)"); }))
        << ::testing::PrintToString(log.messages());

    const std::vector<std::string> lines = readLines(calls);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(
        Json::parse(lines.back()),
        (Json{{"call", "ShowItems"},
              {"uris", Json::array({uriOf(file("reports/week 12.pdf")), uriOf(file("scans"))})},
              {"startup_id", ""}}));
    // No records file means the folder fallback did not run while the file manager answered.
    EXPECT_FALSE(fs::exists(desktop().records));
}

TEST_F(WorkspaceBusTest, WithoutAFileManagerRevealOpensTheFoldersThatHoldTheItems) {
    struct Case {
        std::string name;
        std::string bus;
    };
    const std::string services = ostral::testing::servicesDir() + "/bus/";
    // The system bus of the fixture stands in for a session bus where nobody owns the file
    // manager's name.
    const std::vector<Case> cases = {
        {"no file manager on the bus", "unix:path=" + services + "system.sock"},
        {"no session bus", "unix:path=" + services + "no-such.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(desktop().records, ignored);
        log.clear();
        // Restored at the end of each iteration, so the second case begins from the fixture's own
        // session bus.
        const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);

        workspace.reveal({file("reports/week 12.pdf").string(),
                          file("reports/week 13.pdf").string(), file("scans/page 1.png").string()});

        // Three items live in two folders, so two records are expected; they are sorted because
        // the order the folders open in is not fixed.
        std::vector<std::string> records = waitForRecords(2);
        std::sort(records.begin(), records.end());
        // GIO hands local folders over as paths.
        EXPECT_THAT(records, ElementsAre(record({"files", file("reports").string()}),
                                         record({"files", file("scans").string()})))
            << ::testing::PrintToString(log.messages());
        // Each folder once, however many of its items were asked for.
        const auto messages = log.messages();
        // Exactly 2 "opened" lines, so reports/ is opened once even though two of the items ask
        // for it.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("opened "); }),
                  2);
        EXPECT_TRUE(log.contains("reveal failed"));
    }
}

// shortLived is destroyed before the loop can deliver the file manager's reply. The single new log
// line and the single log message both come from the second reveal.
TEST_F(WorkspaceBusTest, ARevealStillWaitingWhenTheWorkspaceGoesIsDropped) {
    const fs::path calls = fs::path(ostral::testing::servicesDir()) / "bus" / "filemanager.log";
    const std::size_t before = readLines(calls).size();
    {
        GioWorkspace shortLived;
        shortLived.reveal({file("reports/week 12.pdf").string()});
    }
    workspace.reveal({file("scans/page 1.png").string()});
    ASSERT_TRUE(support::iterateUntil([&] { return log.contains("revealed 1 item(s)"); }));
    support::runPending();

    const std::vector<std::string> lines = readLines(calls);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(Json::parse(lines.back())["uris"], Json::array({uriOf(file("scans/page 1.png"))}));
    EXPECT_EQ(log.messages().size(), 1u) << ::testing::PrintToString(log.messages());
}

} // namespace
} // namespace ostral::bustest
