/*
 * Keeps the login item as one desktop entry file at path_: isEnabled reads it, setEnabled(true)
 * builds it from the template at template_ or from fallback keys and saves it, and
 * setEnabled(false) deletes it. The file itself is the only state, so every call rereads or
 * rewrites it and nothing is cached between calls.
 */
#include <OstralAdmin/Platform/Linux/XdgAutostart.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostral {

namespace {

// An Exec argument as the desktop entry rules quote it: plain when it holds nothing special,
// otherwise in double quotes with ", `, $ and \ escaped.
std::string execArgument(const std::string& text) {
    // Any listed character sends the text to the quoted form; for example, /opt/my app/run is
    // wrapped in double quotes unchanged, and a$b becomes "a\$b".
    if (text.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string XdgAutostart::defaultPath() {
    g_autofree gchar* path =
        g_build_filename(g_get_user_config_dir(), "autostart", "com.ostral.admin.desktop", nullptr);
    return path;
}

std::string XdgAutostart::templateFor(const std::string& program) {
    g_autofree gchar* bin = g_path_get_dirname(program.c_str());
    g_autofree gchar* path = g_build_filename(bin, "..", "share", "ostral-admin", "autostart",
                                              "com.ostral.admin.desktop", nullptr);
    // The ".." is resolved by text alone, so /usr/bin/ostral-admin gives
    // /usr/share/ostral-admin/autostart/com.ostral.admin.desktop.
    g_autofree gchar* canonical = g_canonicalize_filename(path, nullptr);
    return canonical;
}

XdgAutostart::XdgAutostart(const std::string& program, std::string path)
    : XdgAutostart(program, std::move(path), templateFor(program)) {}

XdgAutostart::XdgAutostart(std::string program, std::string path, std::string templatePath)
    : program_(std::move(program))
    , path_(std::move(path))
    , template_(std::move(templatePath)) {}

bool XdgAutostart::isEnabled() const {
    g_autoptr(GKeyFile) entry = g_key_file_new();
    // An entry that is missing or cannot be parsed counts as off.
    if (!g_key_file_load_from_file(entry, path_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return false;
    }
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    const bool hidden =
        g_key_file_get_boolean(entry, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr) != FALSE;
    g_autoptr(GError) error = nullptr;
    const gboolean gnomeEnabled =
        g_key_file_get_boolean(entry, group, "X-GNOME-Autostart-enabled", &error);
    // Hidden counts only when it reads as true; X-GNOME-Autostart-enabled turns the entry off only
    // when it reads as false, since a missing or non-boolean value sets error and leaves it on.
    return !hidden && (error != nullptr || gnomeEnabled != FALSE);
}

std::optional<std::string> XdgAutostart::setEnabled(bool on) {
    if (!on) {
        // An entry that is already gone is not an error, so turning off twice succeeds.
        if (g_remove(path_.c_str()) != 0 && errno != ENOENT) {
            return std::string(std::strerror(errno));
        }
        return std::nullopt;
    }
    g_autoptr(GKeyFile) entry = g_key_file_new();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    // A template that is missing or unreadable leaves the entry to the keys below.
    if (!g_key_file_load_from_file(
            entry, template_.c_str(),
            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr)) {
        g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_NAME, "Ostral Admin");
        g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_ICON, "com.ostral.admin");
        g_key_file_set_boolean(entry, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    }
    g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_TYPE, "Application");
    g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_EXEC,
                          execArgument(program_).c_str());
    // Without this, a Hidden=true carried over from the template would make isEnabled report off
    // right after enabling.
    g_key_file_remove_key(entry, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    g_key_file_set_boolean(entry, group, "X-GNOME-Autostart-enabled", TRUE);
    g_autofree gchar* folder = g_path_get_dirname(path_.c_str());
    if (g_mkdir_with_parents(folder, 0700) != 0) {
        return std::string(std::strerror(errno));
    }
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_save_to_file(entry, path_.c_str(), &error)) {
        return std::string(error->message);
    }
    return std::nullopt;
}

} // namespace ostral
