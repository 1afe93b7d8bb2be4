#include <OstralAdmin/Web/PortalWebContext.h>
#include <OstralAdmin/WebExtension/BridgeWire.h>
#include <Support/Awaitables.h>
#include <Support/Task.h>

#include <utility>

namespace ostral {

std::string PortalWebContext::defaultExtensionsDirectory() {
    return OSTRAL_WEB_EXTENSIONS_DIR;
}

std::string PortalWebContext::originOf(const std::string& url) {
    using OriginPtr = support::RefPtr<
        WebKitSecurityOrigin, support::GLibRefTraits<WebKitSecurityOrigin, webkit_security_origin_ref,
                                                     webkit_security_origin_unref>>;
    const OriginPtr origin(webkit_security_origin_new_for_uri(url.c_str()), support::kAdopt);
    if (!origin || webkit_security_origin_get_host(origin.get()) == nullptr) {
        return {};
    }
    const support::GCharPtr text(webkit_security_origin_to_string(origin.get()));
    return text ? text.get() : "";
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
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    webkit_web_context_add_path_to_sandbox(context_.get(), options_.extensionsDirectory.c_str(),
                                           TRUE);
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
