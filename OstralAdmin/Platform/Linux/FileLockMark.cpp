/*
 * Reads, writes and removes the lock mark file, a single line of a state word, a space and a user
 * id, ended by a newline. read parses it strictly: a missing file quietly means no mark, and any
 * other failure or odd content is logged and also means no mark. write builds the same line, makes
 * the folder owner-only, and replaces the file through GLib's consistent, durable set-contents.
 * remove unlinks the file and treats one that is already gone as done.
 */
#include <OstralAdmin/Platform/Linux/FileLockMark.h>

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace ostral {

namespace {

// The trailing space belongs to the prefix, so "lockedX" does not match and everything after the
// prefix is the user id alone.
constexpr std::string_view kLocked = "locked ";
constexpr std::string_view kUnlocked = "unlocked ";
// A user id is a UUID; a longer file is not ours.
constexpr gsize kLongestMark = 128;

} // namespace

// The GLib string is copied into the returned std::string before g_autofree frees it.
std::string FileLockMark::defaultPath() {
    g_autofree gchar* path =
        g_build_filename(g_get_user_state_dir(), "ostral-admin", "lock-mark", nullptr);
    return path;
}

FileLockMark::FileLockMark(std::string path)
    : path_(std::move(path)) {}

std::optional<LockMark> FileLockMark::read() const {
    g_autofree gchar* contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path_.c_str(), &contents, &length, &error)) {
        // A missing file is the ordinary no-mark case and is not logged; any other read error is.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            log_.error("lock mark unreadable: {}", error->message);
        }
        return std::nullopt;
    }
    std::string_view text(contents, length);
    // Example: "locked u1\n" passes, while "locked u1" without the newline, or any file over 128
    // bytes, is rejected before parsing.
    if (length > kLongestMark || !text.ends_with('\n')) {
        log_.error("lock mark unreadable: not a mark");
        return std::nullopt;
    }
    // Drops the newline that the check above guarantees.
    text.remove_suffix(1);
    LockMark mark;
    if (text.starts_with(kLocked)) {
        mark.state = LockMark::State::locked;
        text.remove_prefix(kLocked.size());
    } else if (text.starts_with(kUnlocked)) {
        mark.state = LockMark::State::unlocked;
        text.remove_prefix(kUnlocked.size());
    } else {
        log_.error("lock mark unreadable: not a mark");
        return std::nullopt;
    }
    // The id must be one non-empty word: "locked \n" leaves an empty id and "locked a b\n"
    // contains a space, so both are rejected.
    if (text.empty() || text.find_first_of(" \n\r\t") != std::string_view::npos) {
        log_.error("lock mark unreadable: no user");
        return std::nullopt;
    }
    mark.userId = std::string(text);
    return mark;
}

bool FileLockMark::write(const LockMark& mark) {
    const std::string text =
        std::string(mark.state == LockMark::State::locked ? kLocked : kUnlocked) + mark.userId +
        "\n";
    g_autofree gchar* folder = g_path_get_dirname(path_.c_str());
    // Existing folders are accepted; the 0700 mode applies only to folders made here.
    if (g_mkdir_with_parents(folder, 0700) != 0) {
        log_.error("lock mark not written: {}: {}", folder, std::strerror(errno));
        return false;
    }
    g_autoptr(GError) error = nullptr;
    // CONSISTENT writes a temporary file and renames it over the mark; DURABLE also syncs it to
    // disk; the new file gets mode 0600.
    if (!g_file_set_contents_full(path_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  static_cast<GFileSetContentsFlags>(
                                      G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0600, &error)) {
        log_.error("lock mark not written: {}", error->message);
        return false;
    }
    return true;
}

void FileLockMark::remove() {
    // ENOENT counts as success, so removing twice logs nothing.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        log_.error("lock mark not removed: {}", std::strerror(errno));
    }
}

} // namespace ostral
