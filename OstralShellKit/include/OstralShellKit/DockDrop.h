#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Planning an upload of files handed to the application (dropped on its launcher icon or opened
// with it): the dropped items become a bounded, ordered list of acceptable files and a count of
// what was left out. Every look at the disk goes through `FileSystem`, so planning can run
// against an in-memory tree.
namespace ostral::DockDrop {

// A dropped item or an item inside a dropped folder, known by its absolute path.
using Url = std::filesystem::path;

struct File {
    Url url;
    // The last path component, exactly as on disk (not necessarily UTF-8).
    std::string name;
    std::string mimeType;
    // In bytes, as the file system reported it.
    std::int64_t size = 0;

    bool operator==(const File&) const = default;
};

struct Plan {
    // The accepted files, in the order they were visited.
    std::vector<File> files;
    // The items that were looked at and not accepted; hidden items are not counted.
    std::int64_t skipped = 0;

    bool operator==(const Plan&) const = default;
};

// What planning needs to know of the disk. None of these fails: an item whose kind cannot be
// read is not a directory, a directory that cannot be read is empty, a size that cannot be read
// is absent.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual bool isDirectory(const Url& url) const = 0;
    // The directory's entries in any order, hidden ones (names starting with ".") left out.
    virtual std::vector<Url> contents(const Url& url) const = 0;
    virtual std::optional<std::int64_t> size(const Url& url) const = 0;

    // The machine's own file system. Symbolic links are followed; anything that is neither a
    // regular file nor a directory (a pipe, a device) has no size and is therefore skipped.
    static const FileSystem& live();
};

inline constexpr std::size_t maxFiles = 200;
inline constexpr std::int64_t maxFileSize = 26'214'400;
inline constexpr std::int64_t maxTotalSize = 157'286'400;
// Folders this many levels below a dropped item are counted as skipped, not opened.
inline constexpr int maxDepth = 3;

// Lower-case extension to MIME type; no other extension is accepted.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> mimeTable{{
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"heic", "image/heic"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
}};

// The last path component of `url`: what follows the last "/", trailing slashes ignored; "/"
// for the root itself.
std::string lastPathComponent(const Url& url);

// The order in which a file manager lists names: letter case ignored, runs of digits compared
// by value (File1, file2, file10). Names that are not UTF-8 are compared as if their invalid
// bytes were replacement characters; names that still tie are ordered by their bytes, so the
// order never depends on the order the directory was read in.
bool precedesInFileManagerOrder(std::string_view first, std::string_view second);

// The plan for the dropped items, in the order they were dropped. Top-level items keep that
// order; the contents of every folder are visited in file-manager order. Never fails.
Plan plan(const std::vector<Url>& urls, const FileSystem& fileSystem = FileSystem::live());

} // namespace ostral::DockDrop
