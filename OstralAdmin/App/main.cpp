/*
 * Starts the shell as a single GTK application. The launching process reads its options in
 * `handle-local-options`, applies any connection overrides and may replace itself at once with a
 * pending update; otherwise the primary instance builds the `AppDelegate` on `startup` and passes
 * `activate` and `open` on to it. SIGTERM and SIGINT quit the application. When the run ends, the
 * delegate and the application are released before any update chosen for relaunch is executed in
 * this process.
 */
#include <OstralAdmin/App/AppDelegate.h>
#include <OstralAdmin/Platform/Linux/InstallTree.h>
#include <Support/Log.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the command line asks of this process, read before the application registers.
struct Launch {
    // The build's settings; `handleLocalOptions` overwrites only the fields whose option was
    // given.
    ostral::AppSettings settings = ostral::AppSettings::fromBuild();
    std::unique_ptr<ostral::AppDelegate> delegate;
    // The command line, handed on to a version started in place of this one.
    int argc = 0;
    // Kept so that an update started in this process gets the same arguments.
    char** argv = nullptr;
};

// No entry names a variable to fill, so GApplication leaves each given value in the dictionary
// that `handleLocalOptions` reads. The override options exist only in builds with
// `OSTRAL_CONNECTION_OVERRIDES`, and the list ends with the all-null entry GLib requires.
const GOptionEntry kOptions[] = {
    {"version", 0, 0, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr},
#ifdef OSTRAL_CONNECTION_OVERRIDES
    {"backend-url", 0, 0, G_OPTION_ARG_STRING, nullptr,
     "Use this backend instead of the build's (a local backend)", "URL"},
    {"anon-key", 0, 0, G_OPTION_ARG_STRING, nullptr, "The anonymous key of that backend", "KEY"},
    {"portal-url", 0, 0, G_OPTION_ARG_STRING, nullptr,
     "Load the portal from this URL instead of the build's", "URL"},
    {"web-data", 0, 0, G_OPTION_ARG_FILENAME, nullptr,
     "Keep the portal's cookies and storage in this folder", "DIR"},
    {"update-feed", 0, 0, G_OPTION_ARG_STRING, nullptr,
     "Look for updates in this feed instead of the build's", "URL"},
    {"as-version", 0, 0, G_OPTION_ARG_STRING, nullptr,
     "Run as this version (to try updates with one build)", "VERSION"},
#endif
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The value is copied into a `std::string`; an option that was not given, or a null value, gives
// nothing. Filenames are read with the "^ay" type because GLib gives them as byte strings.
std::optional<std::string> stringOption(GVariantDict* options, const char* name,
                                        const char* type = "s") {
    const gchar* value = nullptr;
    if (g_variant_dict_lookup(options, name, type, &value) && value != nullptr) {
        return std::string(value);
    }
    return std::nullopt;
}

// Runs `program` in this process with this process's command line; returns only when it cannot.
void startInstead(const std::filesystem::path& program, int argc, char** argv) {
    // The path is kept in a local string so the pointer handed to `execv` stays valid.
    const std::string path = program.string();
    // The new program gets its own path as argv[0], then arguments 1 onwards of this process, then
    // the null pointer `execv` needs at the end.
    std::vector<char*> arguments{const_cast<char*>(path.c_str())};
    for (int index = 1; index < argc; ++index) {
        arguments.push_back(argv[index]);
    }
    arguments.push_back(nullptr);
    ::execv(path.c_str(), arguments.data());
    // Reached only when `execv` failed, which leaves `errno` set.
    g_printerr("ostral-admin: %s cannot be started: %s\n", path.c_str(), g_strerror(errno));
}

// An update installed when the application last quit starts in place of this version, on
// trial: if it never gets as far as making itself current, this version stays.
void startPendingUpdate(const Launch& launch) {
    const ostral::InstallTree tree = ostral::InstallTree::forUser();
    g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    // A running program that cannot be read, or that the user's install tree does not know as one
    // of its versions, never switches to a pending update.
    if (self == nullptr || !tree.versionOf(self)) {
        return;
    }
    if (const auto program = tree.takePendingStart(launch.settings.version)) {
        startInstead(*program, launch.argc, launch.argv);
    }
}

// A return of 0 ends the launching process with status 0 after printing the version; -1 lets the
// application go on to register and run.
gint handleLocalOptions(GApplication*, GVariantDict* options, gpointer data) {
    if (g_variant_dict_contains(options, "version")) {
        std::printf("Ostral Admin %s\n", OSTRAL_VERSION);
        return 0;
    }
    auto* launch = static_cast<Launch*>(data);
    if (auto url = stringOption(options, "backend-url")) {
        launch->settings.backendURL = *url;
    }
    if (auto key = stringOption(options, "anon-key")) {
        launch->settings.anonKey = *key;
    }
    if (auto url = stringOption(options, "portal-url")) {
        launch->settings.portalURL = *url;
    }
    if (auto folder = stringOption(options, "web-data", "^ay")) {
        launch->settings.webDataDirectory = *folder;
    }
    if (auto url = stringOption(options, "update-feed")) {
        launch->settings.updateFeedURL = *url;
    }
    if (auto version = stringOption(options, "as-version")) {
        launch->settings.version = *version;
    }
    // Done after the overrides, so an `--as-version` value is the version handed to the
    // pending-start check.
    startPendingUpdate(*launch);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    // The global hotkey, the call panel's placement and idle time need X11; on a Wayland session
    // the shell runs through XWayland.
    gdk_set_allowed_backends("x11");

    // Lives on the stack of `main` for the whole of `g_application_run`, which is what lets every
    // signal handler below hold a plain pointer to it.
    Launch launch;
    launch.argc = argc;
    launch.argv = argv;
    // A developer's aid: the portal's console lines on standard output.
    launch.settings.webConsoleToStdout = g_getenv("OSTRAL_WEB_CONSOLE") != nullptr;

    // With `G_APPLICATION_HANDLES_OPEN`, files named on a second launch reach the running instance
    // as an `open` signal.
    GtkApplication* app = gtk_application_new("com.ostral.admin", G_APPLICATION_HANDLES_OPEN);
    g_application_add_main_option_entries(G_APPLICATION(app), kOptions);
    g_application_set_option_context_parameter_string(G_APPLICATION(app), "[FILE…]");
    g_application_set_option_context_summary(
        G_APPLICATION(app),
        "The desktop shell of Ostral staff: the admin portal in native windows and the desk that "
        "rings for live calls. A second launch brings the running shell forward and hands it the "
        "files named on the command line.");
    g_signal_connect(app, "handle-local-options", G_CALLBACK(handleLocalOptions), &launch);
    // Runs once, in the primary instance only, before any `activate` or `open`, which is why those
    // handlers use the delegate without checking it.
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* application, gpointer data) {
                         auto* self = static_cast<Launch*>(data);
                         self->delegate = std::make_unique<ostral::AppDelegate>(
                             GTK_APPLICATION(application), self->settings);
                         self->delegate->launched();
                     }),
                     &launch);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Launch*>(data)->delegate->activate();
                     }),
                     &launch);
    g_signal_connect(
        app, "open",
        G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
            // Files that have no local path give null from `g_file_get_path` and are left out.
            std::vector<std::filesystem::path> paths;
            for (gint index = 0; index < count; ++index) {
                g_autofree gchar* path = g_file_get_path(files[index]);
                if (path != nullptr) {
                    paths.emplace_back(path);
                }
            }
            static_cast<Launch*>(data)->delegate->open(paths);
        }),
        &launch);
    for (int signal : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            signal,
            [](gpointer application) -> gboolean {
                g_application_quit(G_APPLICATION(application));
                // Keeping the source lets a second signal ask the application to quit again.
                return G_SOURCE_CONTINUE;
            },
            app);
    }

    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    // A copy, because the reference points into the delegate that the next line destroys; a run
    // that never reached `startup` has no delegate and so no relaunch.
    const auto relaunch = launch.delegate ? launch.delegate->relaunchInto() : std::nullopt;
    launch.delegate.reset();
    g_object_unref(app);
    if (relaunch) {
        // The installed update, now that the application's name is free.
        startInstead(*relaunch, argc, argv);
    }
    // Also the status when a relaunch could not be started.
    return status;
}
