#pragma once

#include <OstralAdmin/Platform/WebsiteDataStore.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

namespace ostral {

// The web engine set-up every portal web view shares: one web context whose web processes load
// our web process extension (the source of a bridge message's frame facts), and one website data
// manager, so that cookies and local storage are common to all portal views and kept between
// launches. Main thread only.
class PortalWebContext {
public:
    struct Options {
        // The portal's origin as the engine serialises one: "scheme://host" with ":port" only
        // when the URL names a port. Frames of any other origin get no page dialogs.
        std::string portalOrigin;
        // Where cookies, local storage and caches are kept; absent: in memory only (tests).
        std::optional<std::string> dataDirectory;
        // The folder holding the web process extension module.
        std::string extensionsDirectory;
    };

    // The default extensions folder: lib/ostral-admin/web-extensions beside the program's bin/
    // folder, where it is installed and where the build puts it.
    static std::string defaultExtensionsDirectory();
    // The origin of `url` as the engine serialises one, which is how frames report theirs:
    // "scheme://host", with ":port" only for a port the scheme does not imply. Empty for a URL
    // without one.
    static std::string originOf(const std::string& url);

    static std::shared_ptr<PortalWebContext> create(Options options);
    ~PortalWebContext();
    PortalWebContext(const PortalWebContext&) = delete;
    PortalWebContext& operator=(const PortalWebContext&) = delete;

    WebKitWebContext* context() const noexcept { return context_.get(); }
    WebKitWebsiteDataManager* dataManager() const noexcept { return dataManager_.get(); }
    const Options& options() const noexcept { return options_; }

private:
    explicit PortalWebContext(Options options);
    // Whether the engine's sandbox can start on this machine; `why` says why not.
    static bool sandboxAvailable(std::string& why);

    Options options_;
    support::GObjectPtr<WebKitWebsiteDataManager> dataManager_;
    support::GObjectPtr<WebKitWebContext> context_;
    support::SignalConnection initializeExtensions_;
    support::Logger log_{support::kAppSubsystem, "app"};
};

// Signing out empties the shared website data: every cookie and stored session of the portal.
class WebKitWebsiteDataStore final : public WebsiteDataStore {
public:
    explicit WebKitWebsiteDataStore(std::shared_ptr<PortalWebContext> web);

    support::Task<void> removeAllData() override;

private:
    std::shared_ptr<PortalWebContext> web_;
    support::Logger log_{support::kAppSubsystem, "app"};
};

} // namespace ostral
