// Dock-drop plans over trees of arbitrary names, built in memory from the input. One line per
// item below the drop folder /r:
//
//   a/b/c.pdf=123   a file of 123 bytes (without "=", a file whose size cannot be read)
//   a/b/            a folder
//   !a/locked       a folder that cannot be read
//   >a/b            dropped as it is (without any such line, every top-level item is dropped)
//
// The plan must hold its limits, must not depend on the order in which folders are listed, and
// must equal a plain restatement of the rules.
#include "FuzzCheck.h"

#include <OstralShellKit/DockDrop.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ostral;
using DockDrop::Url;

// When size is absent, the file's size cannot be read. Children hold bare names in the order they
// were first added.
struct Node {
    bool isDirectory = false;
    bool readable = true;
    std::optional<std::int64_t> size;
    std::vector<std::string> children;
};

// An in-memory file system keyed by full path. Setting reversed flips every listing, which shows
// whether the plan depends on listing order.
class Tree final : public DockDrop::FileSystem {
public:
    bool reversed = false;

    // Creates missing parents recursively, marks them as folders and records the child name. This
    // happens only for a new path, so duplicate lines add no duplicate children. For example,
    // add("/r/a/b") adds "a" under "/r" and "b" under "/r/a". It stops at "/r", whose only slash
    // is at index 0.
    Node& add(const std::string& path) {
        const auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 && !nodes_.contains(path)) {
            Node& parent = add(path.substr(0, slash));
            parent.isDirectory = true;
            parent.children.push_back(path.substr(slash + 1));
        }
        return nodes_[path];
    }

    bool isDirectory(const Url& url) const override {
        const auto it = nodes_.find(url.native());
        return it != nodes_.end() && it->second.isDirectory;
    }

    // An unknown or unreadable folder lists nothing, just like an empty folder.
    std::vector<Url> contents(const Url& url) const override {
        const auto it = nodes_.find(url.native());
        if (it == nodes_.end() || !it->second.readable) {
            return {};
        }
        std::vector<Url> entries;
        for (const std::string& name : it->second.children) {
            entries.push_back(Url(url.native() + "/" + name));
        }
        if (reversed) {
            std::reverse(entries.begin(), entries.end());
        }
        return entries;
    }

    std::optional<std::int64_t> size(const Url& url) const override {
        const auto it = nodes_.find(url.native());
        return it == nodes_.end() ? std::nullopt : it->second.size;
    }

private:
    std::map<std::string, Node> nodes_;
};

// Accepts 1 to 12 decimal digits only. At most 999,999,999,999 cannot overflow int64. Anything
// else, such as "12a" or an empty text after "=", gives a size that cannot be read.
std::optional<std::int64_t> parseSize(std::string_view text) {
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// The rules once more, as plainly as they can be written.
class Reference {
public:
    explicit Reference(const Tree& tree)
        : tree_(tree) {}

    // Hidden names are dropped without counting as skipped. A folder at depth 3 or deeper counts
    // as one skip and is not opened. Entries are sorted first, so the listing order never matters.
    void visit(const Url& url, int depth) {
        const std::string name = DockDrop::lastPathComponent(url);
        if (!name.empty() && name[0] == '.') {
            return;
        }
        if (tree_.isDirectory(url)) {
            if (depth >= 3) {
                ++plan.skipped;
                return;
            }
            auto entries = tree_.contents(url);
            std::sort(entries.begin(), entries.end(), [](const Url& a, const Url& b) {
                return DockDrop::precedesInFileManagerOrder(DockDrop::lastPathComponent(a),
                                                            DockDrop::lastPathComponent(b));
            });
            for (const Url& entry : entries) {
                visit(entry, depth + 1);
            }
            return;
        }
        std::string extension;
        // The extension is the lowercased ASCII text after the last dot. For example, "Report.PDF"
        // gives "pdf", and a name with no dot gives an empty extension.
        if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
            for (const char c : name.substr(dot + 1)) {
                extension += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            }
        }
        std::string mimeType;
        // When the table lists an extension more than once, the last match wins.
        for (const auto& [known, type] : DockDrop::mimeTable) {
            if (extension == known) {
                mimeType = type;
            }
        }
        const auto size = tree_.size(url);
        // A file must be 1 to 26,214,400 bytes, the plan holds at most 200 files, and the running
        // total may not pass 157,286,400. A file over the total is skipped, but later ones may
        // still fit. For example, at 150,000,000, a file of 8,000,000 is skipped, yet one of
        // 7,000,000 fits.
        if (mimeType.empty() || !size || *size < 1 || *size > 26'214'400 ||
            plan.files.size() >= 200 || total_ + *size > 157'286'400) {
            ++plan.skipped;
            return;
        }
        total_ += *size;
        plan.files.push_back({url, name, mimeType, *size});
    }

    DockDrop::Plan plan;

private:
    const Tree& tree_;
    std::int64_t total_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Tree tree;
    tree.add("/r").isDirectory = true;
    std::vector<Url> dropped;
    std::size_t start = 0;
    // Using <= reads a last line that has no newline. Empty input yields one empty line, which is
    // skipped.
    while (start <= input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const char mark = line[0];
        if (mark == '>' || mark == '!') {
            line.remove_prefix(1);
        }
        std::optional<std::int64_t> fileSize;
        bool folder = false;
        // A "!" line never takes a size, so "!a=5" is an unreadable folder named "a=5". For other
        // lines the size follows the last "=", and without "=" a trailing slash marks a folder.
        if (const auto equals = line.rfind('='); mark != '!' && equals != std::string_view::npos) {
            fileSize = parseSize(line.substr(equals + 1));
            line = line.substr(0, equals);
        } else if (line.ends_with('/')) {
            folder = true;
        }
        while (line.ends_with('/')) {
            line.remove_suffix(1);
        }
        while (line.starts_with('/')) {
            line.remove_prefix(1);
        }
        // A line made only of slashes names nothing and is dropped.
        if (line.empty()) {
            continue;
        }
        const std::string path = "/r/" + std::string(line);
        if (mark == '>') {
            // The node keeps its defaults unless another line describes the same path, because add
            // returns the same node.
            tree.add(path);
            dropped.emplace_back(path);
            continue;
        }
        Node& node = tree.add(path);
        // Across duplicate lines, a path that is once a folder or unreadable stays so.
        node.isDirectory = node.isDirectory || folder || mark == '!';
        node.readable = node.readable && mark != '!';
        if (fileSize) {
            node.size = fileSize;
        }
    }
    if (dropped.empty()) {
        // With no ">" line, every top-level item is dropped in insertion order.
        for (const Url& entry : tree.contents("/r")) {
            dropped.push_back(entry);
        }
    }

    const DockDrop::Plan plan = DockDrop::plan(dropped, tree);

    std::int64_t total = 0;
    FUZZ_CHECK(plan.files.size() <= DockDrop::maxFiles);
    FUZZ_CHECK(plan.skipped >= 0);
    for (const auto& file : plan.files) {
        FUZZ_CHECK(file.size >= 1 && file.size <= DockDrop::maxFileSize);
        FUZZ_CHECK(file.name == DockDrop::lastPathComponent(file.url));
        FUZZ_CHECK(!file.name.empty() && file.name[0] != '.');
        total += file.size;
    }
    FUZZ_CHECK(total <= DockDrop::maxTotalSize);

    Reference reference(tree);
    for (const Url& url : dropped) {
        reference.visit(url, 0);
    }
    // The plan must match the plain restatement field for field, including the skipped count.
    FUZZ_CHECK(plan == reference.plan);

    // Listing every folder backwards must yield the same plan.
    tree.reversed = true;
    FUZZ_CHECK(DockDrop::plan(dropped, tree) == plan);
    return 0;
}
