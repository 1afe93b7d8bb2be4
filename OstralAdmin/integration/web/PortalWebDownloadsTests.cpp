// The portal web view's downloads: their names and folder, opening or revealing them, and their
// failures.

#include "PortalWebFixture.h"

#include <OstralAdmin/Web/PortalDownloads.h>

#include <algorithm>
#include <fstream>

namespace ostral {
namespace {

// Every download lands directly in the downloads folder under a file-system-safe name: repeated
// names get a number, path parts of a suggested name are dropped, and over-long names are cut.
TEST_F(PortalWebTest, DownloadsAreNumberedAndNeverLeaveTheFolder) {
    // The Content-Disposition header makes the engine treat a plain link's response as a download
    // with this suggested name; the report link gets the same effect from its download attribute
    // instead.
    const auto attachment = [](const std::string& name) {
        return testing::Headers{{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
    };
    server_->page(Site::portal, "/files/report.pdf", "%PDF-1.4 report", "application/pdf");
    server_->page(Site::portal, "/files/escape", "escape", "text/plain",
                  attachment("../../../tmp/escaped.txt"));
    server_->page(Site::portal, "/files/hidden", "hidden", "text/plain", attachment(".bashrc"));
    server_->page(Site::portal, "/files/long", "long", "text/plain",
                  attachment(std::string(300, 'n') + ".txt"));
    server_->page(Site::portal, "/downloads",
                  page("<a id=report href='/files/report.pdf' download>report</a>"
                       "<a id=escape href='/files/escape'>escape</a>"
                       "<a id=hidden href='/files/hidden'>hidden</a>"
                       "<a id=long href='/files/long'>long</a>"));
    open("/downloads");
    // This is the folder that open() hands the controller as its downloads folder, and SetUp
    // created it empty.
    const auto folder = scratch_ / "downloads";
    const auto has = [&](const char* name) { return std::filesystem::exists(folder / name); };

    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("report.pdf"); }));
    // The first copy must exist before this click, so that report.pdf is taken and the second copy
    // is numbered "report (2).pdf".
    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("report (2).pdf"); }));
    // One at a time: a navigation that starts before the last one answered replaces it.
    run("document.getElementById('escape').click(); true");
    // The suggested "../../../tmp/escaped.txt" keeps only its last component, so it is written
    // inside the folder.
    ASSERT_TRUE(waitFor([&] { return has("escaped.txt"); })) << listing(folder);
    // The engine itself drops the leading dot of a hidden name.
    run("document.getElementById('hidden').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("bashrc"); })) << listing(folder);
    // A name longer than the file system takes is saved shortened, extension kept, with room
    // for the engine's ".wkdownload" while it writes.
    run("document.getElementById('long').click(); true");
    // 240 stem bytes plus ".txt" make 244 bytes; adding the 11 bytes of ".wkdownload" gives
    // exactly 255.
    const std::string shortened = std::string(240, 'n') + ".txt";
    ASSERT_TRUE(waitFor([&] { return has(shortened.c_str()); }))
        << listing(folder) << ::testing::PrintToString(loadStates_);
    // Any late writes or renames get time to finish before the folder is checked for entries that
    // escaped it.
    settle();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().parent_path(), folder);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.txt"));
    // Nothing of an ordinary link's download is opened or revealed, and no load failed.
    EXPECT_FALSE(workspace_->touched());
    // A nullopt entry is a completed load; any message here would be a failed load.
    for (const auto& state : loadStates_) {
        EXPECT_EQ(state, std::nullopt);
    }
}

// downloadDestination is called directly, with an exists predicate over each case's listed paths,
// so no engine or real file system is involved.
TEST_F(PortalWebTest, DownloadNamesTable) {
    struct Case {
        const char* suggested;
        std::vector<std::string> existing;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"report.pdf", {}, "/d/report.pdf"},
        {"report.pdf", {"/d/report.pdf"}, "/d/report (2).pdf"},
        {"report.pdf", {"/d/report.pdf", "/d/report (2).pdf"}, "/d/report (3).pdf"},
        {"notes", {"/d/notes"}, "/d/notes (2)"},
        {"", {}, "/d/download"},
        {".hidden", {}, "/d/download"},
        {"..", {}, "/d/download"},
        {"a/b/../../../etc/passwd", {}, "/d/passwd"},
        {"archive.tar.gz", {"/d/archive.tar.gz"}, "/d/archive.tar (2).gz"},
    };
    // The accented stem is 200 copies of a two-byte character, so it is 400 bytes long, all of
    // them whole UTF-8 sequences.
    const std::string longStem(300, 'a');
    const std::string accents = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text += "\xC3\xA9"; // é, two bytes
        }
        return text;
    }();
    // Names longer than the file system takes are shortened from the end of their stem, keep
    // their extension and whole characters, and leave room for the number.
    struct LongCase {
        std::string suggested;
        std::vector<std::string> existing;
        std::size_t maxBytes;
        std::string expectedName;
    };
    // Worked numbers: 300 a's plus ".pdf" under 255 bytes keep 251 a's; when that name exists, "
    // (2)" takes 4 more bytes, leaving 247; the accented stem can use 251 bytes at 255, but a
    // character is two bytes, so only 250 fit, the same as at 254.
    const std::vector<LongCase> longCases = {
        {longStem + ".pdf", {}, 255, std::string(251, 'a') + ".pdf"},
        {longStem + ".pdf",
         {"/d/" + std::string(251, 'a') + ".pdf"},
         255,
         std::string(247, 'a') + " (2).pdf"},
        {accents + ".csv", {}, 255, accents.substr(0, 250) + ".csv"},
        {accents + ".csv", {}, 254, accents.substr(0, 250) + ".csv"},
        {longStem, {}, 255, std::string(255, 'a')},
        {"x." + longStem, {}, 255, "x." + std::string(253, 'a')},
        {"report.pdf", {}, 255, "report.pdf"},
        {"report.pdf", {}, 8, "repo.pdf"},
        {"r.longextension", {}, 12, "download"},
    };
    for (const auto& c : longCases) {
        const auto exists = [&](const std::string& path) {
            return std::find(c.existing.begin(), c.existing.end(), path) != c.existing.end();
        };
        const std::string destination = downloadDestination("/d", c.suggested, exists, c.maxBytes);
        EXPECT_EQ(destination, "/d/" + c.expectedName) << c.suggested.substr(0, 20) << "…";
        // A multi-byte character cut in half would make the destination fail this check.
        EXPECT_TRUE(g_utf8_validate(destination.c_str(), -1, nullptr));
    }
    for (const auto& c : cases) {
        const auto exists = [&](const std::string& path) {
            return std::find(c.existing.begin(), c.existing.end(), path) != c.existing.end();
        };
        EXPECT_EQ(downloadDestination("/d", c.suggested, exists), c.expected) << c.suggested;
    }
}

// The target=_blank data: links are saved as downloads rather than opened in a window; the PDF
// goes to the workspace's open and the zip to its reveal.
TEST_F(PortalWebTest, DownloadsFromNewWindowLinksOpenOrRevealWhenDone) {
    server_->page(
        Site::portal, "/new-window",
        page(
            "<p><a id=pdf target=_blank href='data:application/pdf;base64,JVBERi0xLjQK'>pdf</a></p>"
            "<p><a id=zip target=_blank href='data:application/zip;base64,"
            "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=='>zip</a></p>"));
    open("/new-window");
    click("#pdf");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedFiles.empty(); }))
        << listing(scratch_ / "downloads");
    EXPECT_EQ(std::filesystem::path(workspace_->openedFiles[0]).parent_path(),
              scratch_ / "downloads");
    // The workspace fake has recorded the PDF's open by now, so the zip's result can be told apart
    // from it.
    click("#zip");
    ASSERT_TRUE(waitFor([&] { return !workspace_->reveals.empty(); }))
        << listing(scratch_ / "downloads");
    // Each reveal records a list of paths, and this one must hold exactly the single finished zip.
    ASSERT_EQ(workspace_->reveals[0].size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(workspace_->reveals[0][0]));
    EXPECT_EQ(workspace_->openedFiles.size(), 1u);
    // No open-window request was announced, although both links ask for a new window.
    EXPECT_TRUE(openWindows_.empty());
}

// A download that cannot be written shows up as a load-state message and does not reach the
// workspace.
TEST_F(PortalWebTest, ADownloadThatCannotBeWrittenIsReported) {
    server_->page(Site::portal, "/files/report.pdf", "%PDF-1.4 report", "application/pdf");
    server_->page(Site::portal, "/download",
                  page("<a id=report href='/files/report.pdf' download>r</a>"));
    open("/download");
    // The downloads folder is a plain file: nothing can be written below it.
    std::filesystem::remove_all(scratch_ / "downloads");
    // Writing to this path leaves a regular file where the folder was, so creating the download
    // below it fails.
    std::ofstream((scratch_ / "downloads").string()) << "not a folder";
    run("document.getElementById('report').click(); true");
    // The last load state carries a message only once the failure has been announced; earlier
    // entries are completed loads.
    ASSERT_TRUE(waitFor([&] { return loadStates_.back().has_value(); }));
    EXPECT_THAT(*loadStates_.back(), ::testing::StartsWith("Download failed: "));
    EXPECT_FALSE(workspace_->touched());
}

} // namespace
} // namespace ostral
