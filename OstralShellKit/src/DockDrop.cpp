#include <OstralShellKit/DockDrop.h>

#include <glib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>

namespace ostral::DockDrop {

namespace {

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeDeleter>;

// The key under which `name` sorts in file-manager order. GLib's file-name collation compares
// runs of digits by value and otherwise follows the user's collation locale; folding the case
// first makes the order ignore letter case in every locale, the C locale included. Both GLib
// functions expect valid UTF-8 without NUL bytes, which is what g_utf8_make_valid gives.
std::string sortKey(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    const OwnedText valid(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
    const OwnedText folded(g_utf8_casefold(valid.get(), -1));
    const OwnedText key(g_utf8_collate_key_for_filename(folded.get(), -1));
    return key ? std::string(key.get()) : std::string();
}

std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

std::optional<std::string_view> mimeTypeFor(std::string_view name) {
    std::string extension(extensionOf(name));
    // The table's extensions are ASCII, and no other character lower-cases to an ASCII letter
    // that occurs in them, so ASCII lower-casing is all the comparison needs.
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const auto& [known, mimeType] : mimeTable) {
        if (extension == known) {
            return mimeType;
        }
    }
    return std::nullopt;
}

class Planner {
public:
    explicit Planner(const FileSystem& fileSystem)
        : fileSystem_(fileSystem) {}

    // Recursion is bounded: only folders above `maxDepth` are opened.
    void visit(const Url& url, int depth) {
        std::string name = lastPathComponent(url);
        if (name.starts_with('.')) {
            return;
        }
        if (fileSystem_.isDirectory(url)) {
            if (depth >= maxDepth) {
                ++plan_.skipped;
                return;
            }
            for (const Url& entry : sortedContents(url)) {
                visit(entry, depth + 1);
            }
            return;
        }
        visitFile(url, std::move(name));
    }

    Plan finish() { return std::move(plan_); }

private:
    void visitFile(const Url& url, std::string name) {
        const auto mimeType = mimeTypeFor(name);
        const auto size = mimeType ? fileSystem_.size(url) : std::nullopt;
        // The size is at most maxFileSize before it is added, so the sum cannot overflow.
        const bool accepted = mimeType && size && *size >= 1 && *size <= maxFileSize &&
                              plan_.files.size() < maxFiles && total_ + *size <= maxTotalSize;
        if (!accepted) {
            ++plan_.skipped;
            return;
        }
        total_ += *size;
        plan_.files.push_back(File{url, std::move(name), std::string(*mimeType), *size});
    }

    std::vector<Url> sortedContents(const Url& directory) const {
        struct Entry {
            std::string key;
            std::string name;
            Url url;
        };
        std::vector<Entry> entries;
        for (Url& url : fileSystem_.contents(directory)) {
            std::string name = lastPathComponent(url);
            std::string key = sortKey(name);
            entries.push_back(Entry{std::move(key), std::move(name), std::move(url)});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.key != b.key ? a.key < b.key : a.name < b.name;
        });
        std::vector<Url> urls;
        urls.reserve(entries.size());
        for (Entry& entry : entries) {
            urls.push_back(std::move(entry.url));
        }
        return urls;
    }

    const FileSystem& fileSystem_;
    Plan plan_;
    std::int64_t total_ = 0;
};

class LiveFileSystem final : public FileSystem {
public:
    bool isDirectory(const Url& url) const override {
        std::error_code error;
        return std::filesystem::is_directory(url, error);
    }

    std::vector<Url> contents(const Url& url) const override {
        std::vector<Url> entries;
        std::error_code error;
        std::filesystem::directory_iterator it(url, error);
        // A directory that stops being readable half-way gives the entries read until then.
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const Url& entry = it->path();
            if (!lastPathComponent(entry).starts_with('.')) {
                entries.push_back(entry);
            }
        }
        return entries;
    }

    std::optional<std::int64_t> size(const Url& url) const override {
        std::error_code error;
        if (!std::filesystem::is_regular_file(url, error)) {
            return std::nullopt;
        }
        const std::uintmax_t size = std::filesystem::file_size(url, error);
        if (error) {
            return std::nullopt;
        }
        constexpr auto largest =
            static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(std::min(size, largest));
    }
};

} // namespace

const FileSystem& FileSystem::live() {
    static const LiveFileSystem fileSystem;
    return fileSystem;
}

std::string lastPathComponent(const Url& url) {
    std::string_view path = url.native();
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return std::string(path);
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool precedesInFileManagerOrder(std::string_view first, std::string_view second) {
    const std::string firstKey = sortKey(first);
    const std::string secondKey = sortKey(second);
    return firstKey != secondKey ? firstKey < secondKey : first < second;
}

Plan plan(const std::vector<Url>& urls, const FileSystem& fileSystem) {
    Planner planner(fileSystem);
    for (const Url& url : urls) {
        planner.visit(url, 0);
    }
    return planner.finish();
}

} // namespace ostral::DockDrop
