/*
 * Checks DockDrop::plan, which turns dropped URLs into a Plan of accepted files, each with path,
 * name, MIME type and size, plus a count of skipped items, reading the disk only through a
 * FileSystem. MemoryFileSystem stands in for the disk so tests control listing order, sizes and
 * readability. The tests cover the extension table, the per-file and total size limits, the
 * 200-file cap, the folder depth, hidden items and the file-manager sort order. The last fixture
 * runs the same planner against the machine's real file system through FileSystem::live().
 */
#include <OstralShellKit/DockDrop.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostral {
namespace {

using DockDrop::File;
using DockDrop::Plan;
using DockDrop::Url;

// One mebibyte, 1,048,576 bytes, held as a 64-bit value like the sizes it is compared with.
constexpr std::int64_t MiB = std::int64_t{1024} * 1024;

// A tree of folders and files held in memory. Folders list their entries in the order they were
// added, hidden ones included, so that the planner's own order and its own hidden-item rule are
// what the tests see.
class MemoryFileSystem final : public DockDrop::FileSystem {
public:
    // A file whose size the file system reports as `size`; std::nullopt stands for a size that
    // cannot be read.
    void file(const std::string& path, std::optional<std::int64_t> size) { add(path).size = size; }
    void folder(const std::string& path) { add(path).isDirectory = true; }
    // A folder that isDirectory() reports as one but whose contents() always comes back empty.
    void unreadableFolder(const std::string& path) {
        Node& node = add(path);
        node.isDirectory = true;
        node.readable = false;
    }

    bool isDirectory(const Url& url) const override {
        const auto it = nodes_.find(url.native());
        return it != nodes_.end() && it->second.isDirectory;
    }

    std::vector<Url> contents(const Url& url) const override {
        const auto it = nodes_.find(url.native());
        // An unknown path and an unreadable folder both list nothing, so the planner cannot tell
        // either from an empty folder.
        if (it == nodes_.end() || !it->second.readable) {
            return {};
        }
        std::vector<Url> entries;
        for (const std::string& name : it->second.children) {
            // Entries come back in the order they were added, unsorted, so any sorting seen in a
            // plan is the planner's own.
            entries.push_back(url / name);
        }
        return entries;
    }

    std::optional<std::int64_t> size(const Url& url) const override {
        const auto it = nodes_.find(url.native());
        // A path never added has no size, and neither do folders, since folder() never sets one.
        return it == nodes_.end() ? std::nullopt : it->second.size;
    }

private:
    struct Node {
        bool isDirectory = false;
        // When false, contents() returns nothing while isDirectory() still reports a folder.
        bool readable = true;
        std::optional<std::int64_t> size;
        std::vector<std::string> children;
    };

    // The node at `path` ("/a/b/c"), with every folder above it.
    Node& add(const std::string& path) {
        // A slash at position 0 marks a top-level path such as "/in", which gets no parent, so the
        // tree has no root node.
        const auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string parent = path.substr(0, slash);
            // Missing parents are made into folders first, recursively through folder() and add(),
            // so adding "/a/b/c" also creates "/a/b" and "/a".
            if (!nodes_.contains(parent)) {
                folder(parent);
            }
            auto& siblings = nodes_[parent].children;
            const std::string name = path.substr(slash + 1);
            // A name is listed only once even if the same path is added twice, so a later call
            // only changes the node's fields.
            if (std::find(siblings.begin(), siblings.end(), name) == siblings.end()) {
                siblings.push_back(name);
            }
        }
        // operator[] creates the node on first use with default fields: a readable non-folder with
        // no size.
        return nodes_[path];
    }

    std::map<std::string, Node> nodes_;
};

// Turns plain path strings into the Url values that plan() takes.
std::vector<Url> urls(const std::vector<std::string>& paths) {
    return std::vector<Url>(paths.begin(), paths.end());
}

std::vector<std::string> names(const Plan& plan) {
    std::vector<std::string> result;
    for (const File& file : plan.files) {
        result.push_back(file.name);
    }
    return result;
}

TEST(DockDrop, DecidesOnASingleDroppedFile) {
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::int64_t> size;
        std::optional<std::string> mimeType; // absent: skipped
    };
    // Each path is dropped alone, and an accepted file gives a plan of that one file with no
    // skips, while any other outcome gives one skip. Only the last extension counts, matched
    // without regard to case. The size must be known, at least one byte and at most 25 MiB, so
    // 26,214,400 bytes passes and 26,214,401 does not.
    const std::vector<Case> cases = {
        {"a PDF of one byte", "/home/d/a.pdf", 1, "application/pdf"},
        {"an empty PDF", "/home/d/a.pdf", 0, std::nullopt},
        {"an upper-case extension", "/home/d/SCAN.PDF", 10, "application/pdf"},
        {"a mixed-case extension", "/home/d/photo.JpEg", 10, "image/jpeg"},
        {"only the last extension counts", "/home/d/load.tar.pdf", 10, "application/pdf"},
        {"a PDF inside an archive name", "/home/d/load.pdf.zip", 10, std::nullopt},
        {"a text file", "/home/d/notes.txt", 10, std::nullopt},
        {"a ZIP file", "/home/d/loads.zip", 10, std::nullopt},
        {"no extension", "/home/d/README", 10, std::nullopt},
        {"a name that is only an extension word", "/home/d/pdf", 10, std::nullopt},
        {"a name ending in a dot", "/home/d/scan.", 10, std::nullopt},
        {"exactly 25 MiB", "/home/d/big.pdf", 25 * MiB, "application/pdf"},
        {"one byte over 25 MiB", "/home/d/big.pdf", 25 * MiB + 1, std::nullopt},
        {"a size that cannot be read", "/home/d/a.pdf", std::nullopt, std::nullopt},
        {"a negative size from a confused file system", "/home/d/a.pdf", -5, std::nullopt},
        {"a non-UTF-8 name", "/home/d/r\xE9sum\xE9.pdf", 3, "application/pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileSystem disk;
        disk.file(c.path, c.size);
        const Plan plan = DockDrop::plan(urls({c.path}), disk);
        if (c.mimeType) {
            // The expected name comes from lastPathComponent itself, so the non-UTF-8 case checks
            // only that odd bytes in a name do not keep the file out.
            const Plan expected{
                {File{c.path, DockDrop::lastPathComponent(c.path), *c.mimeType, *c.size}}, 0};
            EXPECT_EQ(plan, expected);
        } else {
            EXPECT_EQ(plan, (Plan{{}, 1}));
        }
    }
}

TEST(DockDrop, AcceptsEveryExtensionOfTheMimeTableInEitherCase) {
    for (const auto& [extension, mimeType] : DockDrop::mimeTable) {
        // Each table extension is tried as written after "a." and again in upper case after "B.",
        // and the name must reach the plan unchanged.
        std::string upper(extension);
        for (char& c : upper) {
            c = static_cast<char>(c - 'a' + 'A');
        }
        for (const std::string& name : {"a." + std::string(extension), "B." + upper}) {
            SCOPED_TRACE(name);
            MemoryFileSystem disk;
            disk.file("/in/" + name, 7);
            EXPECT_EQ(DockDrop::plan(urls({"/in/" + name}), disk),
                      (Plan{{File{"/in/" + name, name, std::string(mimeType), 7}}, 0}));
        }
    }
}

TEST(DockDrop, IgnoresHiddenItemsWithoutCountingThem) {
    MemoryFileSystem disk;
    disk.file("/in/.secret.pdf", 10);
    disk.file("/in/.stuff/a.pdf", 10);
    disk.file("/in/docs/.draft.pdf", 10);
    disk.folder("/in/docs/.cache");
    disk.file("/in/docs/.cache/b.pdf", 10);
    disk.file("/in/docs/c.pdf", 10);

    // A hidden item is left out whether it is dropped directly or met inside a folder, and unlike
    // a rejected file it adds nothing to skipped.
    EXPECT_EQ(DockDrop::plan(urls({"/in/.secret.pdf"}), disk), (Plan{{}, 0}));
    EXPECT_EQ(DockDrop::plan(urls({"/in/.stuff"}), disk), (Plan{{}, 0}));
    EXPECT_EQ(DockDrop::plan(urls({"/in/docs"}), disk),
              (Plan{{File{"/in/docs/c.pdf", "c.pdf", "application/pdf", 10}}, 0}));
}

TEST(DockDrop, StopsAcceptingAfterTwoHundredFilesButCountsEveryFurtherItem) {
    MemoryFileSystem disk;
    // Added in reverse, so that the folder's own order is not the file-manager order.
    for (int i = 203; i >= 1; --i) {
        disk.file("/in/many/f" + std::to_string(i) + ".pdf", 1);
    }
    disk.folder("/in/many/zz-empty-folder");
    disk.file("/in/many/zz.txt", 1);

    // Files are sorted before the 200-file cap applies, so f1 to f200 are taken by numeric value,
    // not as f1, f10, f100 and so on.
    const Plan plan = DockDrop::plan(urls({"/in/many"}), disk);
    ASSERT_EQ(plan.files.size(), 200u);
    EXPECT_EQ(plan.files.front().name, "f1.pdf");
    EXPECT_EQ(plan.files.back().name, "f200.pdf");
    EXPECT_EQ(plan.skipped, 4); // f201, f202, f203 and zz.txt; an empty folder is not an item
}

TEST(DockDrop, KeepsTheTotalSizeWithinItsLimit) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> sizes; // dropped in this order as /in/0.pdf, /in/1.pdf, ...
        std::vector<bool> accepted;
    };
    // The total limit is 150 MiB inclusive, so six files of 25 MiB reach it exactly. After 140
    // MiB, a 20 MiB file would make 160 and is skipped, while a following 10 MiB file makes
    // exactly 150 and fits. A file rejected for its own size adds nothing to the total.
    const std::vector<Case> cases = {
        {"six files of 25 MiB fill the plan and a seventh is skipped",
         {25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 1},
         {true, true, true, true, true, true, false, false}},
        {"with 140 MiB accepted, 20 MiB is too much but a following 10 MiB still fits",
         {25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 15 * MiB, 20 * MiB, 10 * MiB, 1},
         {true, true, true, true, true, true, false, true, false}},
        {"a file over the size limit leaves the total alone",
         {25 * MiB + 1, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB, 25 * MiB},
         {false, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileSystem disk;
        std::vector<Url> dropped;
        Plan expected;
        // Files are created and dropped in index order, and each one's expected fate goes into the
        // plan in that same order.
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string name = std::to_string(i) + ".pdf";
            disk.file("/in/" + name, c.sizes[i]);
            dropped.push_back("/in/" + name);
            if (c.accepted[i]) {
                expected.files.push_back(File{"/in/" + name, name, "application/pdf", c.sizes[i]});
            } else {
                ++expected.skipped;
            }
        }
        EXPECT_EQ(DockDrop::plan(dropped, disk), expected);
    }
}

TEST(DockDrop, OpensFoldersDownToThreeLevelsBelowTheDroppedOne) {
    MemoryFileSystem disk;
    disk.file("/in/drop/a.pdf", 1);
    disk.file("/in/drop/one/b.pdf", 1);
    disk.file("/in/drop/one/two/c.pdf", 1);
    disk.file("/in/drop/one/two/three/d.pdf", 1);
    disk.folder("/in/drop/one/two/empty");
    disk.unreadableFolder("/in/drop/one/two/locked");

    // Depth counts from the dropped folder, so a.pdf is at depth 1 and c.pdf at depth 3, and both
    // are taken. The folders three, empty and locked, also at depth 3, are not opened and add one
    // skip each, so d.pdf below them is never seen.
    const Plan plan = DockDrop::plan(urls({"/in/drop"}), disk);
    EXPECT_EQ(names(plan), (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf"}));
    // Each folder at the third level counts once, whatever it holds or whether it can be read.
    EXPECT_EQ(plan.skipped, 3);

    // Dropped by itself, the same deep folder is at the top and is opened.
    EXPECT_EQ(DockDrop::plan(urls({"/in/drop/one/two/three"}), disk).files.size(), 1u);
}

TEST(DockDrop, VisitsFolderContentsInFileManagerOrderAndDroppedItemsAsDropped) {
    MemoryFileSystem disk;
    disk.file("/in/drop/file10.pdf", 1);
    disk.file("/in/drop/file2.pdf", 1);
    disk.file("/in/drop/File1.pdf", 1);
    disk.file("/in/drop/b/x.pdf", 1);
    disk.file("/in/drop/a.pdf", 1);
    disk.file("/in/drop/C.pdf", 1);
    disk.file("/in/z.pdf", 1);

    // Dropped items keep their drop order, so z.pdf comes first. Inside a folder, files and
    // folders are sorted together by name, and a folder's files appear where the folder sorts, so
    // x.pdf from b follows a.pdf.
    EXPECT_EQ(names(DockDrop::plan(urls({"/in/z.pdf", "/in/drop"}), disk)),
              (std::vector<std::string>{"z.pdf", "a.pdf", "x.pdf", "C.pdf", "File1.pdf",
                                        "file2.pdf", "file10.pdf"}));
}

TEST(DockDrop, FileManagerOrderIgnoresCaseAndComparesNumbersByValue) {
    struct Case {
        std::string name;
        std::string first;
        std::string second;
    };
    // "A.pdf" precedes "a.pdf" because 'A' is byte 0x41, below 'a' at 0x61. In the last case each
    // of 0xFF and 0xFE counts as one replacement character, so after the equal "a" the comparison
    // is '.' against a replacement character, and '.' is lower.
    const std::vector<Case> cases = {
        {"case is ignored", "apple.pdf", "Banana.pdf"},
        {"case is ignored the other way round", "Apple.pdf", "banana.pdf"},
        {"digits by value", "file2.pdf", "file10.pdf"},
        {"digits by value with different case", "File9.pdf", "file10.pdf"},
        {"longer numbers", "scan 99.pdf", "scan 100.pdf"},
        {"a name before its longer continuation", "load.pdf", "load 2.pdf"},
        {"names equal but for case are ordered by their bytes", "A.pdf", "a.pdf"},
        {"an invalid byte sorts like a replacement character", "a\xFF.pdf", "a\xFF\xFE.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are checked, so each pair tests a strict order in which the first
        // precedes and the second does not.
        EXPECT_TRUE(DockDrop::precedesInFileManagerOrder(c.first, c.second));
        EXPECT_FALSE(DockDrop::precedesInFileManagerOrder(c.second, c.first));
    }
    // Equal names, empty ones included, precede neither way, as a strict ordering requires.
    EXPECT_FALSE(DockDrop::precedesInFileManagerOrder("same.pdf", "same.pdf"));
    EXPECT_FALSE(DockDrop::precedesInFileManagerOrder("", ""));
    EXPECT_TRUE(DockDrop::precedesInFileManagerOrder("", "a"));
}

TEST(DockDrop, OrdersNamesThatDifferOnlyInCaseTheSameWayWhateverTheListingOrder) {
    MemoryFileSystem forward;
    forward.file("/in/d/a.pdf", 1);
    forward.file("/in/d/A.pdf", 1);
    MemoryFileSystem backward;
    backward.file("/in/d/A.pdf", 1);
    backward.file("/in/d/a.pdf", 1);
    // The byte tie-break makes the plan the same whichever of a.pdf and A.pdf the folder lists
    // first.
    EXPECT_EQ(DockDrop::plan(urls({"/in/d"}), forward), DockDrop::plan(urls({"/in/d"}), backward));
}

TEST(DockDrop, CarriesOnPastWhatTheFileSystemCannotTell) {
    MemoryFileSystem disk;
    disk.unreadableFolder("/in/locked");
    disk.file("/in/locked/a.pdf", 1);
    disk.file("/in/ok.pdf", 1);
    // An item the file system knows nothing about is taken for a file of unknown size.
    const Plan plan =
        DockDrop::plan(urls({"/in/locked", "/in/gone.pdf", "/in/gone", "/in/ok.pdf"}), disk);
    // gone.pdf and gone are unknown, so each counts as a file whose size cannot be read and adds
    // one skip. The unreadable folder yields nothing and adds no skip, which gives 2.
    EXPECT_EQ(plan, (Plan{{File{"/in/ok.pdf", "ok.pdf", "application/pdf", 1}}, 2}));
    EXPECT_EQ(DockDrop::plan({}, disk), (Plan{{}, 0}));
}

TEST(DockDrop, TakesTheLastPathComponentAsTheName) {
    struct Case {
        std::string path;
        std::string name;
    };
    // Trailing slashes are dropped before the last component is taken. A path made only of slashes
    // gives "/", and the empty path gives the empty name.
    const std::vector<Case> cases = {
        {"/home/d/a.pdf", "a.pdf"},
        {"/home/d/folder/", "folder"},
        {"/home/d//", "d"},
        {"a.pdf", "a.pdf"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
        {"/.hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DockDrop::lastPathComponent(c.path), c.name);
    }
}

// The machine's own file system, in a fresh temporary folder.
class DockDropLiveFileSystem : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so the pattern is a mutable string that becomes the
    // folder's path.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "dockdrop-XXXXXX").native();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // Removal errors are ignored so that a failed cleanup cannot fail a test that passed.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    void write(const std::string& relative, std::size_t bytes) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        // Writes `bytes` copies of 'x', so the file's size equals `bytes`; any missing parent
        // folders are created first.
        std::ofstream(root_ / relative, std::ios::binary) << std::string(bytes, 'x');
    }

    Url root_;
};

TEST_F(DockDropLiveFileSystem, ReportsKindsSizesAndVisibleEntries) {
    write("drop/a.pdf", 3);
    write("drop/.hidden.pdf", 3);
    write("drop/sub/b.png", 5);
    const auto& disk = DockDrop::FileSystem::live();

    EXPECT_TRUE(disk.isDirectory(root_ / "drop"));
    EXPECT_FALSE(disk.isDirectory(root_ / "drop/a.pdf"));
    EXPECT_FALSE(disk.isDirectory(root_ / "missing"));

    auto entries = disk.contents(root_ / "drop");
    // The real listing order is not fixed, so entries are sorted before comparing. .hidden.pdf is
    // absent because the live listing itself leaves hidden entries out.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<Url>{root_ / "drop/a.pdf", root_ / "drop/sub"}));
    EXPECT_TRUE(disk.contents(root_ / "missing").empty());
    EXPECT_TRUE(disk.contents(root_ / "drop/a.pdf").empty());

    EXPECT_EQ(disk.size(root_ / "drop/a.pdf"), 3);
    // A folder and a missing path both have no size.
    EXPECT_EQ(disk.size(root_ / "drop/sub"), std::nullopt);
    EXPECT_EQ(disk.size(root_ / "missing"), std::nullopt);

    // plan called without a file system reads the machine's disk, and it descends into sub to find
    // b.png.
    EXPECT_EQ(DockDrop::plan({root_ / "drop"}),
              (Plan{{File{root_ / "drop/a.pdf", "a.pdf", "application/pdf", 3},
                     File{root_ / "drop/sub/b.png", "b.png", "image/png", 5}},
                    0}));
}

TEST_F(DockDropLiveFileSystem, FollowsLinksAndSkipsWhatIsNotARegularFile) {
    write("target.pdf", 4);
    std::filesystem::create_directories(root_ / "drop");
    std::filesystem::create_symlink(root_ / "target.pdf", root_ / "drop/link.pdf");
    std::filesystem::create_symlink(root_ / "nowhere.pdf", root_ / "drop/dangling.pdf");
    // The pipe carries a .pdf name, so only its kind keeps it out of the plan.
    ASSERT_EQ(mkfifo((root_ / "drop/pipe.pdf").c_str(), 0600), 0);

    // The link is planned under its own path and name but with its target's size of 4. The
    // dangling link and the pipe are skipped once each, hence 2.
    EXPECT_EQ(DockDrop::plan({root_ / "drop"}),
              (Plan{{File{root_ / "drop/link.pdf", "link.pdf", "application/pdf", 4}}, 2}));
}

} // namespace
} // namespace ostral
