#pragma once

#include <OstralAdmin/Web/PortalDialogs.h>
#include <OstralAdmin/Web/PortalDownloads.h>
#include <OstralAdmin/Web/PortalWebContext.h>
#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/BridgeOrigin.h>
#include <OstralShellKit/DockDrop.h>
#include <OstralShellKit/NavigationPolicy.h>
#include <Supabase/Session.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Signal.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {

class LockHold;
class Workspace;

// One portal web view: loads the portal, gives the page its `window.ostral` object and the
// session, passes the page's bridge messages through the validator to `commands()`, keeps the
// view on the portal, runs downloads (PortalDownloads) and the page's dialogs (PortalDialogs),
// and hands events and dropped files to the page. It decides nothing itself that the kit's
// policies decide. Main thread only.
class PortalWebController final : public PortalPage,
                                  public std::enable_shared_from_this<PortalWebController> {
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
        // Writes the page's console messages to standard output (a developer's aid).
        bool consoleToStdout = false;
        // The wait before reloading a page whose web process ended again before the page had
        // loaded since the last time; it doubles with each further ending, up to
        // `crashRetryLimit`. The first ending reloads at once.
        std::chrono::milliseconds crashRetryDelay{1000};
        std::chrono::milliseconds crashRetryLimit{30000};
    };

    struct Parts {
        std::shared_ptr<PortalWebContext> web;
        std::shared_ptr<Workspace> workspace;
        // Required: the after-load waits run on it.
        support::TimerSource* timers = nullptr;
        // Where the page's dialogs and the launches its navigations start wait while the desk
        // is locked; none: nothing waits.
        LockHold* hold = nullptr;
    };

    // Builds the view and starts loading `settings.portalURL`.
    static std::shared_ptr<PortalWebController>
    create(Parts parts, Settings settings, const std::optional<supabase::Session>& session,
           bool ringActive);
    ~PortalWebController() override;
    PortalWebController(const PortalWebController&) = delete;
    PortalWebController& operator=(const PortalWebController&) = delete;

    // Every command an accepted bridge message asks for.
    support::Signal<const BridgeCommand&>& commands() noexcept { return commands_; }
    // No message: the page loaded. A message: a load or download failure to show.
    support::Signal<const std::optional<std::string>&>& loadStates() noexcept {
        return loadStates_;
    }
    // Asks for the portal path in a new tab (true) or window (false). While nobody listens, a
    // portal page the page opens in a new window loads in this view instead.
    support::Signal<const std::string&, bool>& openWindowRequests() noexcept {
        return openWindowRequests_;
    }

    // The view, for a window to embed. The controller keeps its own reference.
    GtkWidget* widget() const noexcept { return GTK_WIDGET(view_.get()); }
    WebKitWebView* webView() const noexcept { return view_.get(); }

    // The signed-in session changed (absent: signed out).
    void updateSession(const std::optional<supabase::Session>& session);
    // Whether the desk rings for the staff member's calls.
    void setRingActive(bool active);
    // Asks the page to show a portal path; paths that fail the path rule are ignored.
    void navigate(std::string_view path) override;
    void openPalette() override;
    // Evaluates one of the kit's event scripts in the page (the scan import answers this way).
    void runPageScript(const std::string& script) { evaluate(script); }
    void deliverFiles(DockDrop::Plan plan) override;
    // The portal path of a URL on the portal's origin ("/" for an empty path, "?query" kept),
    // when it passes the path rule.
    std::optional<std::string> portalPath(std::string_view url) const;

    const BridgeOrigin& origin() const noexcept { return origin_; }

private:
    // Runs `action` now, or once the desk is unlocked.
    void whenUnlocked(const char* what, std::function<void()> action);
    PortalWebController(Parts parts, Settings settings, bool ringActive);
    void start(const std::optional<supabase::Session>& session);
    void connectSignals();

    void installScripts();
    void evaluate(const std::string& script);
    bool isLoadingOrBlank() const;

    gboolean onUserMessage(WebKitUserMessage* message);
    // Reads waiting bridge messages for one slice of time (an idle source's callback).
    static gboolean drainMessages(gpointer data);
    gboolean onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void onLoadChanged(WebKitLoadEvent event);
    gboolean onLoadFailed(const GError* error);
    void onWebProcessTerminated(WebKitWebProcessTerminationReason reason);

    // `bodyBytes` is the body's length in the web process, which withholds bodies over the limit.
    void handleBridgeMessage(bool isMainFrame, const std::string& origin, std::uint64_t bodyBytes,
                             std::string_view body);
    // The engine's facts of a navigation, translated for the kit's navigation policy.
    NavigationRequest navigationRequest(NavigationRequest::Stage stage,
                                        WebKitNavigationAction* action);

    // Who made a navigation, and whether a person's click or submission started it.
    struct Attribution {
        NavigationInitiator initiator = NavigationInitiator::unknown;
        bool person = false;
    };
    // The engine names no frame for a navigation. A request whose Referer names another origin
    // is that frame's; a link or form navigation (`activated`) belongs to the activation the
    // extension reported just before it; a request from a portal address made in a person's
    // `gesture` is the portal's; anything else is nobody's the view can name.
    Attribution attribute(WebKitURIRequest* request, bool activated, bool gesture) const;
    // The attribution of the last navigation to `url` the view was asked about.
    std::optional<Attribution> attributionOf(const std::string& url) const;
    PortalDownloads::Admission admitDownload(WebKitDownload* download);
    // Answers the engine as `step` says and carries out its action.
    gboolean carryOut(const NavigationStep& step, WebKitPolicyDecision* decision,
                      WebKitURIRequest* request);
    void afterLoad();

    support::Task<void> sendPaletteLater();
    support::Task<void> sendFilesLater(DockDrop::Plan plan);
    support::Task<void> sendFiles(DockDrop::Plan plan);
    support::Task<bool> evaluateAndWait(std::string script);
    support::Task<void> reloadAfter(std::chrono::milliseconds delay);

    Parts parts_;
    Settings settings_;
    BridgeOrigin origin_;
    support::Signal<const BridgeCommand&> commands_;
    support::Signal<const std::optional<std::string>&> loadStates_;
    support::Signal<const std::string&, bool> openWindowRequests_;
    support::GObjectPtr<WebKitUserContentManager> contentManager_;
    support::GObjectPtr<WebKitWebView> view_;
    // The view's signals, disconnected before the view is destroyed.
    std::vector<support::SignalConnection> viewSignals_;
    std::unique_ptr<PortalDialogs> dialogs_;
    std::unique_ptr<PortalDownloads> downloads_;
    std::optional<std::string> lastSessionJSON_;
    bool ringActive_ = false;
    support::Logger log_{support::kAppSubsystem, "bridge"};
    // Bridge messages waiting to be read, in arrival order, and what bounds them: beyond either
    // limit a message is dropped.
    static constexpr std::size_t kMaxPendingMessages = 100000;
    static constexpr gsize kMaxPendingBytes = gsize{64} * 1024 * 1024;
    static constexpr std::chrono::microseconds kDrainSlice{4000};
    std::deque<support::GVariantPtr> pendingMessages_;
    gsize pendingBytes_ = 0;
    std::size_t droppedMessages_ = 0;
    guint drainSource_ = 0;
    support::TaskHandle paletteTask_;
    support::TaskHandle filesTask_;
    support::TaskHandle reloadTask_;
    // Web process endings since the page last finished loading.
    int endingsSinceLoad_ = 0;
    // The engine reports a failed load as finished too; only loads that did not fail count.
    bool loadFailed_ = false;
    bool paletteAfterLoad_ = false;
    // The portal's main document announced a print() whose request has not arrived yet.
    bool printAnnounced_ = false;
    // The last activation the extension reported: a foreign frame's or a portal frame's, by a
    // person or a script, and when it arrived (monotonic microseconds).
    struct Activity {
        bool foreign = true;
        bool person = false;
        gint64 at = 0;
    };
    std::optional<Activity> lastActivity_;
    // The navigations the view was asked about lately, newest last, with whose they were: a
    // response or download that follows is judged by them.
    std::deque<std::pair<std::string, Attribution>> recentNavigations_;
    // The view is starting a download the policy asked for itself.
    bool startingOwnDownload_ = false;
    std::optional<DockDrop::Plan> filesAfterLoad_;
};

} // namespace ostral
