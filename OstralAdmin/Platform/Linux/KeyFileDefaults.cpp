/*
 * Keeps boolean user defaults in a GLib key file, all under one group. The constructor reads the
 * file into memory once. Reads come only from that copy, and each setBool changes the copy and
 * then saves the whole file. A missing file quietly starts empty; any other load failure is logged
 * and the object carries on.
 */
#include <OstralAdmin/Platform/Linux/KeyFileDefaults.h>
#include <Support/Log.h>

#include <utility>

namespace ostral {

namespace {

// Every key lives in this one group; keys under other groups of the file are never read.
constexpr const char* kGroup = "defaults";

} // namespace

std::string KeyFileDefaults::defaultPath() {
    g_autofree gchar* path =
        g_build_filename(g_get_user_config_dir(), "ostral-admin", "defaults.ini", nullptr);
    // The text is copied into the returned std::string before g_autofree frees the buffer.
    return path;
}

KeyFileDefaults::KeyFileDefaults(std::string path)
    : path_(std::move(path))
    , file_(g_key_file_new()) {
    g_autoptr(GError) error = nullptr;
    // A missing file is the usual first run, so only other load errors are logged.
    if (!g_key_file_load_from_file(file_, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error) &&
        !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        support::Logger(support::kAppSubsystem, "app")
            .error("defaults unreadable, starting empty: {}", error->message);
    }
}

KeyFileDefaults::~KeyFileDefaults() {
    g_key_file_free(file_);
}

std::optional<bool> KeyFileDefaults::boolValue(const std::string& key) const {
    g_autoptr(GError) error = nullptr;
    const gboolean value = g_key_file_get_boolean(file_, kGroup, key.c_str(), &error);
    // A missing group or key, or a value that is not a boolean, sets error and reads as unset
    // rather than false.
    if (error != nullptr) {
        return std::nullopt;
    }
    return value != FALSE;
}

bool KeyFileDefaults::setBool(const std::string& key, bool value) {
    g_key_file_set_boolean(file_, kGroup, key.c_str(), value ? TRUE : FALSE);
    g_autofree gchar* folder = g_path_get_dirname(path_.c_str());
    // The result is ignored: if the folder cannot be made, the save below fails and reports why.
    // The in-memory value stays set either way.
    g_mkdir_with_parents(folder, 0700);
    // g_key_file_save_to_file writes a temporary file and renames it over the old one.
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_save_to_file(file_, path_.c_str(), &error)) {
        support::Logger(support::kAppSubsystem, "app")
            .error("defaults not saved: {}", error->message);
        return false;
    }
    return true;
}

} // namespace ostral
