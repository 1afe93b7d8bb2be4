#include <OstralAdmin/Web/PortalWebContext.h>
#include <OstralAdmin/WebExtension/BridgeWire.h>
#include <Support/Awaitables.h>
#include <Support/Task.h>

#include <utility>

namespace ostral {

std::string PortalWebContext::defaultExtensionsDirectory() {
    // The same place relative to the program in an installed tree (bin/ and lib/ under one
    // prefix) and in a build tree, whose programs lie one folder below its top; no path of the
    // machine that built it is compiled in.
    g_autofree gchar* program = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree gchar* folder = g_path_get_dirname(program != nullptr ? program : ".");
    g_autofree gchar* extensions =
        g_build_filename(folder, "..", OSTRAL_WEB_EXTENSIONS_SUBDIR, nullptr);
    g_autofree gchar* canonical = g_canonicalize_filename(extensions, nullptr);
    return canonical;
}

std::string PortalWebContext::originOf(const std::string& url) {
    using OriginPtr =
        support::RefPtr<WebKitSecurityOrigin,
                        support::GLibRefTraits<WebKitSecurityOrigin, webkit_security_origin_ref,
                                               webkit_security_origin_unref>>;
    const OriginPtr origin(webkit_security_origin_new_for_uri(url.c_str()), support::kAdopt);
    if (!origin || webkit_security_origin_get_host(origin.get()) == nullptr) {
        return {};
    }
    const support::GCharPtr text(webkit_security_origin_to_string(origin.get()));
    return text ? text.get() : "";
}

bool PortalWebContext::sandboxAvailable(std::string& why) {
    // The engine's sandbox keeps the socket of its bus proxy in the user's runtime folder, which
    // a session without XDG_RUNTIME_DIR leaves to a cache folder that may not exist yet.
    const std::string runtime = g_get_user_runtime_dir();
    g_mkdir_with_parents(runtime.c_str(), 0700);
    // A socket's address holds 107 bytes; the proxy's socket lies two names below the folder.
    constexpr std::size_t kSocketPathLimit = 107;
    if (runtime.size() + std::string_view("/webkitgtk/bus-proxy-XXXXXX").size() >
        kSocketPathLimit) {
        why = "the runtime folder " + runtime + " is too deep for its sockets";
        return false;
    }
    // The namespaces the engine asks bubblewrap for; where user namespaces are off, this fails.
    const char* const argv[] = {
        "bwrap",  "--ro-bind", "/",     "/",    "--unshare-pid", "--unshare-ipc", "--unshare-uts",
        "--proc", "/proc",     "--dev", "/dev", "true",          nullptr};
    gchar* errors = nullptr;
    gint status = 0;
    support::GErrorPtr error;
    const gboolean ran = g_spawn_sync(
        nullptr, const_cast<gchar**>(argv), // NOLINT(cppcoreguidelines-pro-type-const-cast)
        nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
        nullptr, nullptr, nullptr, &errors, &status, error.out());
    const support::GCharPtr errorText(errors);
    if (!ran) {
        why = "bubblewrap cannot run: " + support::errorMessage(error);
        return false;
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        why = std::string("bubblewrap failed: ") + (errorText ? g_strstrip(errorText.get()) : "");
        return false;
    }
    return true;
}

std::shared_ptr<PortalWebContext> PortalWebContext::create(Options options) {
    return std::shared_ptr<PortalWebContext>(new PortalWebContext(std::move(options)));
}

PortalWebContext::PortalWebContext(Options options)
    : options_(std::move(options)) {
    if (options_.dataDirectory) {
        const std::string& base = *options_.dataDirectory;
        dataManager_ = support::adoptGObject(webkit_website_data_manager_new(
            "base-data-directory", (base + "/data").c_str(), "base-cache-directory",
            (base + "/cache").c_str(), nullptr));
        // Without this the engine keeps cookies for the process's lifetime only.
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(dataManager_.get()),
            (base + "/cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        dataManager_ = support::adoptGObject(webkit_website_data_manager_new_ephemeral());
    }
    context_ =
        support::adoptGObject(webkit_web_context_new_with_website_data_manager(dataManager_.get()));
    // Web processes run in the engine's sandbox (bubblewrap): their own mount namespace, with
    // the system's libraries and their own data folders but not the user's home, the session
    // file or the shell's state. Our extension's folder is the one thing of ours they need.
    // Both have to be set before the first web process starts.
    if (std::string why; sandboxAvailable(why)) {
        webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
        webkit_web_context_add_path_to_sandbox(context_.get(), options_.extensionsDirectory.c_str(),
                                               TRUE);
        log_.info("web process sandbox on; extension from {}", options_.extensionsDirectory);
    } else {
        // The engine ends the whole process when its sandbox cannot start, and the desk must
        // go on ringing: without one, pages run as they would in a browser without it.
        log_.error("web process sandbox unavailable ({}); web pages run without it", why);
    }
    initializeExtensions_ = support::connectSignal<void(WebKitWebContext*)>(
        context_.get(), "initialize-web-extensions", [this](WebKitWebContext* context) {
            webkit_web_context_set_web_extensions_directory(context,
                                                            options_.extensionsDirectory.c_str());
            webkit_web_context_set_web_extensions_initialization_user_data(
                context, BridgeWire::startupData(options_.portalOrigin.c_str()));
        });
}

PortalWebContext::~PortalWebContext() = default;

WebKitWebsiteDataStore::WebKitWebsiteDataStore(std::shared_ptr<PortalWebContext> web)
    : web_(std::move(web)) {}

support::Task<void> WebKitWebsiteDataStore::removeAllData() {
    auto web = web_;
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            // A time span of 0 means all data, whenever it was written; with any other span the
            // engine keeps the cookies.
            webkit_website_data_manager_clear(web->dataManager(), WEBKIT_WEBSITE_DATA_ALL, 0,
                                              cancellable, callback, data);
        });
    support::GErrorPtr error;
    if (!webkit_website_data_manager_clear_finish(web->dataManager(), result.get(), error.out())) {
        log_.error("website data removal failed: {}", support::errorMessage(error));
    }
}

} // namespace ostral
