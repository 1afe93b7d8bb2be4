/*
 * Carries out workspace requests with GIO. URLs and files open with their default handlers,
 * desktop ids resolve to installed entries through findApp, and each launch gets its context from
 * makeLaunchContext. reveal turns paths into file URIs plus their distinct parent folders, then
 * starts a task that asks FileManager1 over a private session-bus connection to show the items. If
 * that call fails, the task opens each folder with openURL instead. The tasks live in reveals_,
 * and finished ones are pruned at each reveal.
 */
#include <OstralAdmin/Platform/Linux/GioWorkspace.h>
#include <Support/Awaitables.h>

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostral {

using support::errorMessage;
using support::GCharPtr;
using support::GErrorPtr;
using support::GObjectPtr;
using support::kAdopt;

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr std::string_view kDesktopSuffix = ".desktop";

// The installed application with `desktopId`, none when there is no such entry. GIO itself leaves
// out entries whose TryExec program is missing and those marked Hidden (deleted by the user).
GObjectPtr<GDesktopAppInfo> findApp(const std::string& desktopId) {
    // An empty id resolves to nothing rather than to a bare ".desktop".
    if (desktopId.empty()) {
        return {};
    }
    std::string fileName = desktopId;
    // Example: "org.example.App" becomes "org.example.App.desktop"; an id that already ends in
    // .desktop is used as is.
    if (!fileName.ends_with(kDesktopSuffix)) {
        fileName += kDesktopSuffix;
    }
    // The new reference or null is adopted, so no extra reference is taken.
    return GObjectPtr<GDesktopAppInfo>(g_desktop_app_info_new(fileName.c_str()), kAdopt);
}

std::string uriOf(GFile* file) {
    // g_file_get_uri returns a newly allocated string, which GCharPtr frees after the copy.
    return std::string(GCharPtr(g_file_get_uri(file)).view());
}

// Closes a private bus connection however the task that opened it ends (including when it is
// stopped while a call is outstanding); dropping the last reference alone would leave it open.
struct PrivateConnection {
    GObjectPtr<GDBusConnection> connection;

    PrivateConnection() = default;
    PrivateConnection(const PrivateConnection&) = delete;
    PrivateConnection& operator=(const PrivateConnection&) = delete;
    ~PrivateConnection() {
        if (connection) {
            // The close is started with no callback; the object only starts it and does not wait
            // for it to finish.
            g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
        }
    }
};

// Asks the file manager to show `uris` selected; the reason when nobody did.
support::Task<std::optional<std::string>> askFileManager(std::vector<std::string> uris) {
    GErrorPtr error;
    const GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) {
        // Fails when no session bus address can be determined.
        co_return "no session bus: " + errorMessage(error);
    }
    // A connection of our own rather than GLib's shared one, which ends the whole process when
    // the session bus goes away.
    const auto connected = co_await support::gioAsync(
        [&address](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            g_dbus_connection_new_for_address(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, callback, userData);
        });
    // From here on the connection is closed whenever the coroutine frame goes away, on any
    // co_return or when the task is stopped.
    PrivateConnection bus;
    bus.connection.reset(g_dbus_connection_new_for_address_finish(connected.get(), error.out()),
                         kAdopt);
    if (!bus.connection) {
        co_return "no session bus: " + errorMessage(error);
    }
    GVariantBuilder items;
    // ShowItems takes an array of URIs and a startup id string, matching the "(ass)" format below.
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const std::string& uri : uris) {
        g_variant_builder_add(&items, "s", uri.c_str());
    }
    // No startup id: the file manager then raises its window the way it does for any request.
    const support::GVariantPtr parameters(g_variant_new("(ass)", &items, ""), kAdopt);
    const auto answered = co_await support::gioAsync(
        [&bus, &parameters](GCancellable* cancellable, GAsyncReadyCallback callback,
                            gpointer userData) {
            // Because the expected reply type is "()", a reply with any other signature comes back
            // as an error; -1 selects the default timeout.
            g_dbus_connection_call(bus.connection.get(), kFileManagerName, kFileManagerPath,
                                   kFileManagerName, "ShowItems", parameters.get(),
                                   G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                                   callback, userData);
        });
    const support::GVariantPtr reply(
        g_dbus_connection_call_finish(bus.connection.get(), answered.get(), error.out()), kAdopt);
    if (!reply) {
        // Any D-Bus error, including no owner for the name, becomes the reason that revealItems
        // logs.
        co_return errorMessage(error);
    }
    co_return std::nullopt;
}

} // namespace

GioWorkspace::GioWorkspace(LaunchContextFactory launchContext)
    : launchContext_(std::move(launchContext)) {}

GioWorkspace::~GioWorkspace() = default;

GObjectPtr<GAppLaunchContext> GioWorkspace::makeLaunchContext() const {
    // A factory that returns null falls back to a plain context, so every launch gets one.
    if (launchContext_) {
        if (auto context = launchContext_()) {
            return context;
        }
    }
    return GObjectPtr<GAppLaunchContext>(g_app_launch_context_new(), kAdopt);
}

bool GioWorkspace::openURL(const std::string& url) {
    if (url.empty()) {
        log_.error("open failed: empty URL");
        return false;
    }
    const auto context = makeLaunchContext();
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), context.get(), error.out())) {
        log_.error("open {} failed: {}", url, errorMessage(error));
        return false;
    }
    log_.info("opened {}", url);
    return true;
}

bool GioWorkspace::isInstalled(const std::string& desktopId) {
    return static_cast<bool>(findApp(desktopId));
}

bool GioWorkspace::openURLWith(const std::string& url, const std::string& desktopId) {
    const auto app = findApp(desktopId);
    if (!app) {
        log_.error("open {} with {} failed: not installed", url, desktopId);
        return false;
    }
    const auto context = makeLaunchContext();
    // A one-node list on the stack that lives only for this call; the const_cast is needed only
    // because GList data is non-const.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    GErrorPtr error;
    if (!g_app_info_launch_uris(G_APP_INFO(app.get()), &uris, context.get(), error.out())) {
        log_.error("open {} with {} failed: {}", url, desktopId, errorMessage(error));
        return false;
    }
    log_.info("opened {} with {}", url, desktopId);
    return true;
}

bool GioWorkspace::launch(const std::string& desktopId) {
    const auto app = findApp(desktopId);
    if (!app) {
        log_.error("launch {} failed: not installed", desktopId);
        return false;
    }
    const auto context = makeLaunchContext();
    GErrorPtr error;
    // A null file list starts the application without any files.
    if (!g_app_info_launch(G_APP_INFO(app.get()), nullptr, context.get(), error.out())) {
        log_.error("launch {} failed: {}", desktopId, errorMessage(error));
        return false;
    }
    log_.info("launched {}", desktopId);
    return true;
}

bool GioWorkspace::openFile(const std::string& path) {
    if (path.empty()) {
        log_.error("open file failed: empty path");
        return false;
    }
    const auto file = support::adoptGObject(g_file_new_for_path(path.c_str()));
    GErrorPtr error;
    // Also fails, with the reason, when the file does not exist.
    const GObjectPtr<GAppInfo> app(g_file_query_default_handler(file.get(), nullptr, error.out()),
                                   kAdopt);
    if (!app) {
        log_.error("open file {} failed: {}", path, errorMessage(error));
        return false;
    }
    const auto context = makeLaunchContext();
    // The same kind of one-node list, holding the GFile that the handler was chosen for.
    GList files{file.get(), nullptr, nullptr};
    if (!g_app_info_launch(app.get(), &files, context.get(), error.out())) {
        // The id can be null, so the log line falls back to a generic name.
        const char* appId = g_app_info_get_id(app.get());
        log_.error("open file {} with {} failed: {}", path,
                   appId ? appId : "its default application", errorMessage(error));
        return false;
    }
    log_.info("opened file {}", path);
    return true;
}

void GioWorkspace::reveal(const std::vector<std::string>& paths) {
    std::vector<std::string> uris;
    std::vector<std::string> folders;
    for (const std::string& path : paths) {
        // Empty paths are skipped; a request made only of empty paths starts nothing.
        if (path.empty()) {
            continue;
        }
        const auto file = support::adoptGObject(g_file_new_for_path(path.c_str()));
        uris.push_back(uriOf(file.get()));
        const auto parent = support::adoptGObject(g_file_get_parent(file.get()));
        std::string folder = uriOf(parent ? parent.get() : file.get());
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(std::move(folder));
        }
    }
    if (uris.empty()) {
        return;
    }
    // Dropping finished tasks here keeps the list to reveals that are still outstanding.
    std::erase_if(reveals_, [](const support::ScopedTask& task) { return task.isDone(); });
    reveals_.emplace_back(support::spawn(revealItems(std::move(uris), std::move(folders))));
}

// Runs only while reveals_ holds it, so `this` is alive whenever it resumes.
support::Task<void> GioWorkspace::revealItems(std::vector<std::string> uris,
                                              std::vector<std::string> folders) {
    // The count is taken before the URIs are moved into the call.
    const std::size_t count = uris.size();
    const auto failure = co_await askFileManager(std::move(uris));
    if (!failure) {
        log_.info("revealed {} item(s) in the file manager", count);
        co_return;
    }
    log_.error("reveal failed, no file manager answered: {}; opening their folders instead",
               *failure);
    // Each folder is opened with the default handler for its URI; openURL logs any failure itself.
    for (const std::string& folder : folders) {
        openURL(folder);
    }
}

} // namespace ostral
