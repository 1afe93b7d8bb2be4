// The portal web view's downloads: their names and folder, opening or revealing them, and their
// failures.

#include "PortalWebFixture.h"

#include <OstralAdmin/Web/PortalDownloads.h>

#include <algorithm>
#include <fstream>

namespace ostral {
namespace {

TEST_F(PortalWebTest, DownloadsAreNumberedAndNeverLeaveTheFolder) {
    const auto attachment = [](const std::string& name) {
        return testing::Headers{{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
    };
    server_->page(Site::portal, "/files/report.pdf", "%PDF-1.4 report", "application/pdf");
    server_->page(Site::portal, "/files/escape", "escape", "text/plain",
                  attachment("../../../tmp/escaped.txt"));
    server_->page(Site::portal, "/files/hidden", "hidden", "text/plain", attachment(".bashrc"));
    server_->page(Site::portal, "/downloads",
                  page("<a id=report href='/files/report.pdf' download>report</a>"
                       "<a id=escape href='/files/escape'>escape</a>"
                       "<a id=hidden href='/files/hidden'>hidden</a>"));
    open("/downloads");
    const auto folder = scratch_ / "downloads";
    const auto has = [&](const char* name) { return std::filesystem::exists(folder / name); };

    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("report.pdf"); }));
    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("report (2).pdf"); }));
    // One at a time: a navigation that starts before the last one answered replaces it.
    run("document.getElementById('escape').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("escaped.txt"); })) << listing(folder);
    // The engine itself drops the leading dot of a hidden name.
    run("document.getElementById('hidden').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("bashrc"); })) << listing(folder);
    settle();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().parent_path(), folder);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.txt"));
    // Nothing of an ordinary link's download is opened or revealed, and no load failed.
    EXPECT_FALSE(workspace_->touched());
    for (const auto& state : loadStates_) {
        EXPECT_EQ(state, std::nullopt);
    }
}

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
    for (const auto& c : cases) {
        const auto exists = [&](const std::string& path) {
            return std::find(c.existing.begin(), c.existing.end(), path) != c.existing.end();
        };
        EXPECT_EQ(downloadDestination("/d", c.suggested, exists), c.expected) << c.suggested;
    }
}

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
    click("#zip");
    ASSERT_TRUE(waitFor([&] { return !workspace_->reveals.empty(); }))
        << listing(scratch_ / "downloads");
    ASSERT_EQ(workspace_->reveals[0].size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(workspace_->reveals[0][0]));
    EXPECT_EQ(workspace_->openedFiles.size(), 1u);
    EXPECT_TRUE(openWindows_.empty());
}

TEST_F(PortalWebTest, ADownloadThatCannotBeWrittenIsReported) {
    server_->page(Site::portal, "/files/report.pdf", "%PDF-1.4 report", "application/pdf");
    server_->page(Site::portal, "/download",
                  page("<a id=report href='/files/report.pdf' download>r</a>"));
    open("/download");
    // The downloads folder is a plain file: nothing can be written below it.
    std::filesystem::remove_all(scratch_ / "downloads");
    std::ofstream((scratch_ / "downloads").string()) << "not a folder";
    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return loadStates_.back().has_value(); }));
    EXPECT_THAT(*loadStates_.back(), ::testing::StartsWith("Download failed: "));
    EXPECT_FALSE(workspace_->touched());
}

} // namespace
} // namespace ostral
