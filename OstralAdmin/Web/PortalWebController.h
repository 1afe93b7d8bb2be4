#pragma once

#include <OstralAdmin/Web/PortalWebContext.h>
#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/BridgeOrigin.h>
#include <OstralShellKit/DockDrop.h>
#include <OstralShellKit/NavigationPolicy.h>
#include <Supabase/Session.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ostral {

class Workspace;

// The name of a download in `folder`: the last component of `suggested` ("download" when that is
// empty or hidden), numbered "name (2).ext", "name (3).ext", ... while `exists` says a file has
// the name. Never a path outside `folder`.
std::string downloadDestination(const std::string& folder, std::string_view suggested,
                                const std::function<bool(const std::string&)>& exists);

// One portal web view: loads the portal, gives the page its `window.ostral` object and the
// session, passes the page's bridge messages through the validator to `onCommand`, keeps the view
// on the portal, runs downloads and the page's dialogs, and hands events and dropped files to the
// page. It decides nothing itself that the kit's policies decide. Main thread only.
class PortalWebController : public std::enable_shared_from_this<PortalWebController> {
public:
    struct Settings {
        // The page the view loads first; its origin is the one the bridge trusts.
        std::string portalURL;
        // The backend's host: the only host "openPdf" links and embedded storage files may name.
        std::string backendHost;
        // Where the page's own backend client keeps its session in local storage.
        std::string sessionStorageKey;
        // Where downloads go; absent: the user's downloads folder, or the temporary folder when
        // the system names none.
        std::optional<std::string> downloadsFolder;
        // The wait between a completed load and a palette request or dock drop made during it.
        std::chrono::milliseconds afterLoadDelay{1500};
    };

    struct Parts {
        std::shared_ptr<PortalWebContext> web;
        std::shared_ptr<Workspace> workspace;
        // Required: the after-load waits run on it.
        support::TimerSource* timers = nullptr;
    };

    // Builds the view and starts loading `settings.portalURL`.
    static std::shared_ptr<PortalWebController>
    create(Parts parts, Settings settings, const std::optional<supabase::Session>& session,
           bool ringActive);
    ~PortalWebController();
    PortalWebController(const PortalWebController&) = delete;
    PortalWebController& operator=(const PortalWebController&) = delete;

    // Every command an accepted bridge message asks for.
    std::function<void(const BridgeCommand&)> onCommand;
    // No message: the page loaded. A message: a load or download failure to show.
    std::function<void(const std::optional<std::string>&)> onLoadState;
    // Asks for the portal path in a new tab (true) or window (false).
    std::function<void(const std::string& path, bool tab)> onOpenWindow;

    // The view, for a window to embed. The controller keeps its own reference.
    GtkWidget* widget() const noexcept { return GTK_WIDGET(view_.get()); }
    WebKitWebView* webView() const noexcept { return view_.get(); }

    // The signed-in session changed (absent: signed out).
    void updateSession(const std::optional<supabase::Session>& session);
    // Whether the desk rings for the staff member's calls.
    void setRingActive(bool active);
    // Asks the page to show a portal path; paths that fail the path rule are ignored.
    void navigate(std::string_view path);
    void openPalette();
    // Evaluates one of the kit's event scripts in the page (the scan import answers this way).
    void runPageScript(const std::string& script) { evaluate(script); }
    void deliverFiles(DockDrop::Plan plan);
    // The portal path of a URL on the portal's origin ("/" for an empty path, "?query" kept),
    // when it passes the path rule.
    std::optional<std::string> portalPath(std::string_view url) const;

    const BridgeOrigin& origin() const noexcept { return origin_; }

private:
    PortalWebController(Parts parts, Settings settings, bool ringActive);
    void start(const std::optional<supabase::Session>& session);
    void connectSignals();

    void installScripts();
    void evaluate(const std::string& script);
    bool isLoadingOrBlank() const;

    // Engine signals.
    static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer data);
    static void onWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer data);
    static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
    static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);
    static gboolean onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                  gpointer data);
    static void onDownloadStarted(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer data);
    static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data);
    static void onDownloadFinished(WebKitDownload* download, gpointer data);
    static void onDownloadFailed(WebKitDownload* download, GError* error, gpointer data);

    void handleBridgeMessage(bool isMainFrame, const std::string& origin, const std::string& body);
    bool decideNavigation(WebKitNavigationPolicyDecision* decision);
    bool decideNewWindow(WebKitNavigationPolicyDecision* decision);
    bool decideResponse(WebKitResponsePolicyDecision* decision);
    // Answers the engine with `chosen` and does what it asks of the system.
    void carryOut(const NavigationDecision& chosen, WebKitPolicyDecision* decision);
    void openExternally(const std::string& url);
    void dial(const std::string& url);
    void adoptDownload(WebKitDownload* download, bool openWhenDone);
    void finishDownload(WebKitDownload* download);
    void afterLoad();
    std::string downloadsFolder() const;

    support::Task<void> sendPaletteLater();
    support::Task<void> sendFilesLater(DockDrop::Plan plan);
    support::Task<void> sendFiles(DockDrop::Plan plan);
    support::Task<bool> evaluateAndWait(std::string script);

    Parts parts_;
    Settings settings_;
    BridgeOrigin origin_;
    support::GObjectPtr<WebKitUserContentManager> contentManager_;
    support::GObjectPtr<WebKitWebView> view_;
    std::optional<std::string> lastSessionJSON_;
    bool ringActive_ = false;
    support::Logger log_{support::kAppSubsystem, "bridge"};
    // Keyed by the download object's address; the objects themselves are never held here.
    std::map<const void*, std::string> pendingDestinations_;
    std::set<const void*> openWhenDone_;
    // Downloads whose signals this controller receives, held until they finish so that the
    // controller can let go of them first.
    std::map<const void*, support::GObjectPtr<WebKitDownload>> adopted_;
    support::TaskHandle paletteTask_;
    support::TaskHandle filesTask_;
    // The engine reports a failed load as finished too; only loads that did not fail count.
    bool loadFailed_ = false;
    bool paletteAfterLoad_ = false;
    std::optional<DockDrop::Plan> filesAfterLoad_;
};

} // namespace ostral
