/*
 * Drives one portal web view built on the shared PortalWebContext: it loads the portal URL, and it
 * installs document-start scripts that carry the bridge capabilities and the signed-in session.
 * Bridge traffic arrives as user messages from the web process extension. These are queued within
 * count and byte limits and drained on an idle source a time slice at a time. Each is validated
 * against the portal origin and backend host, then emitted as a command. App events (session, ring
 * state, navigation, palette, dropped files) reach the page as evaluated scripts; palette and file
 * requests made while loading wait for a finished load. Load failures and web process endings are
 * reported through loadStates_, with reloads backed off.
 */
#include <OstralAdmin/Platform/Workspace.h>
#include <OstralAdmin/Web/PortalWebController.h>
#include <OstralAdmin/WebExtension/BridgeWire.h>
#include <OstralAdmin/Workstation/LockHold.h>
#include <OstralShellKit/BridgeScript.h>
#include <OstralShellKit/BridgeValidator.h>
#include <OstralShellKit/SessionHandoff.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Awaitables.h>

#include <algorithm>
#include <utility>

namespace ostral {

namespace {

using UriPtr = support::RefPtr<GUri, support::GLibRefTraits<GUri, g_uri_ref, g_uri_unref>>;
using UserScriptPtr = support::RefPtr<
    WebKitUserScript,
    support::GLibRefTraits<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>>;

// A URL that does not parse gives an origin with empty scheme and host and port 0 instead of
// failing, so the controller can still be built.
BridgeOrigin originOf(const std::string& url) {
    return BridgeOrigin::fromUrl(url).value_or(BridgeOrigin("", "", 0));
}

// No session yields nullopt rather than a JSON text, so updateSession sees signing out as a change
// from any stored session.
std::optional<std::string> sessionJSONOf(const std::optional<supabase::Session>& session) {
    if (!session) {
        return std::nullopt;
    }
    return SessionHandoff::sessionJSON(session->toJson());
}

} // namespace

std::shared_ptr<PortalWebController>
PortalWebController::create(Parts parts, Settings settings,
                            const std::optional<supabase::Session>& session, bool ringActive) {
    // start runs only once the shared_ptr owns the controller, because the tasks and the drain
    // source it leads to take weak_from_this, which needs that ownership.
    std::shared_ptr<PortalWebController> controller(
        new PortalWebController(std::move(parts), std::move(settings), ringActive));
    controller->start(session);
    return controller;
}

// origin_ is computed from settings_, so this relies on settings_ being declared before origin_;
// members initialise in declaration order, not in this list's order.
PortalWebController::PortalWebController(Parts parts, Settings settings, bool ringActive)
    : parts_(std::move(parts))
    , settings_(std::move(settings))
    , origin_(originOf(settings_.portalURL))
    , ringActive_(ringActive) {}

void PortalWebController::start(const std::optional<supabase::Session>& session) {
    // The content manager must exist before the view, which takes it as a construction property.
    contentManager_ = support::adoptGObject(webkit_user_content_manager_new());
    // One content manager per view: its script messages could not otherwise be told apart.
    // No handler is registered: the page's `ostral` handler is the web process extension's.
    // The view is a floating widget: the controller's own reference is the one that sinks it.
    view_ = support::GObjectPtr<WebKitWebView>(
        WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts_.web->context(),
                         "user-content-manager", contentManager_.get(), nullptr))),
        support::kAdopt);
    if (settings_.consoleToStdout) {
        webkit_settings_set_enable_write_console_messages_to_stdout(
            webkit_web_view_get_settings(view_.get()), TRUE);
    }
    // Signals are connected before the first load request so that no load or message event of the
    // first document is missed.
    connectSignals();
    dialogs_ = std::make_unique<PortalDialogs>(view_.get(), parts_.hold);
    // The callbacks capture this; the destructor resets downloads_ before the view is destroyed,
    // so none of them outlive the controller. Status text goes out through loadStates_, and
    // opening a finished download waits for the lock hold.
    downloads_ = std::make_unique<PortalDownloads>(PortalDownloads::Parts{
        parts_.web->context(), view_.get(), parts_.workspace, settings_.downloadsFolder,
        [this](const std::string& message) { loadStates_.emit(message); },
        [this](WebKitDownload* download) { return admitDownload(download); },
        [this](std::function<void()> open) { whenUnlocked("open download", std::move(open)); }});

    // installScripts reads lastSessionJSON_, so it must be set first.
    lastSessionJSON_ = sessionJSONOf(session);
    installScripts();

    // The load is issued last, so the first document already gets both user scripts at document
    // start.
    support::GObjectPtr<WebKitURIRequest> request =
        support::adoptGObject(webkit_uri_request_new(settings_.portalURL.c_str()));
    webkit_web_view_load_request(view_.get(), request.get());
}

// With a lock hold the action goes to it under the given label; without one it runs at once.
void PortalWebController::whenUnlocked(const char* what, std::function<void()> action) {
    if (parts_.hold != nullptr) {
        parts_.hold->run(what, std::move(action));
    } else {
        action();
    }
}

// Pending tasks are cancelled first so that no coroutine resumes into a half-destroyed controller.
// Removing the drain source also frees its weak_ptr through the source's destroy notify.
PortalWebController::~PortalWebController() {
    paletteTask_.cancel();
    filesTask_.cancel();
    reloadTask_.cancel();
    if (drainSource_ != 0) {
        g_source_remove(drainSource_);
    }
    // Stopping and destroying the view may emit its signals; nothing here hears them any more.
    viewSignals_.clear();
    // Downloads and dialogs were handed the raw view pointer, so they go before the view is
    // destroyed.
    downloads_.reset();
    dialogs_.reset();
    if (view_) {
        webkit_web_view_stop_loading(view_.get());
        gtk_widget_destroy(GTK_WIDGET(view_.get()));
    }
}

// Every connection is kept in viewSignals_, so the destructor can drop all of them with one clear.
void PortalWebController::connectSignals() {
    WebKitWebView* view = view_.get();
    viewSignals_.push_back(support::connectSignal<gboolean(WebKitWebView*, WebKitUserMessage*)>(
        view, "user-message-received",
        [this](WebKitWebView*, WebKitUserMessage* message) { return onUserMessage(message); }));
    viewSignals_.push_back(support::connectSignal<gboolean(WebKitWebView*, WebKitPolicyDecision*,
                                                           WebKitPolicyDecisionType)>(
        view, "decide-policy",
        [this](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
            return onDecidePolicy(decision, type);
        }));
    viewSignals_.push_back(support::connectSignal<void(WebKitWebView*, WebKitLoadEvent)>(
        view, "load-changed",
        [this](WebKitWebView*, WebKitLoadEvent event) { onLoadChanged(event); }));
    viewSignals_.push_back(
        support::connectSignal<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
            view, "load-failed", [this](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error) {
                return onLoadFailed(error);
            }));
    viewSignals_.push_back(
        support::connectSignal<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
            view, "web-process-terminated",
            [this](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
                onWebProcessTerminated(reason);
            }));
    // A page's print request reaches the engine's dialog only when the portal's main document
    // announced it just before (its print() does); any other frame's is refused.
    viewSignals_.push_back(support::connectSignal<gboolean(WebKitWebView*, WebKitPrintOperation*)>(
        view, "print", [this](WebKitWebView*, WebKitPrintOperation*) -> gboolean {
            // exchange consumes the announcement, so one announcement allows one print. FALSE lets
            // the engine show its dialog; TRUE stops it.
            if (std::exchange(printAnnounced_, false)) {
                return FALSE;
            }
            log_.error("print refused: only the portal's own page may print");
            return TRUE;
        }));
    // No second web view is ever made; requests for new windows are decided in decide-policy.
    viewSignals_.push_back(
        support::connectSignal<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
            view, "create",
            [](WebKitWebView*, WebKitNavigationAction*) -> GtkWidget* { return nullptr; }));
}

// Scripts ------------------------------------------------------------------------------------

void PortalWebController::installScripts() {
    // The scripts are rebuilt from scratch on each session or ring change. They apply only to
    // documents loaded afterwards, which is why callers also evaluate a script in the current
    // page.
    WebKitUserContentManager* manager = contentManager_.get();
    webkit_user_content_manager_remove_all_scripts(manager);
    const std::string injected =
        BridgeScript::injectedScript(BridgeScript::capabilities(ringActive_));
    const std::string storage =
        SessionHandoff::storageScript(lastSessionJSON_, settings_.sessionStorageKey);
    // Both scripts go to the top frame only, at document start, the bridge script before the
    // storage script.
    for (const std::string* source : {&injected, &storage}) {
        const UserScriptPtr script(
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
            support::kAdopt);
        webkit_user_content_manager_add_script(manager, script.get());
    }
}

// Fire and forget: no callback is given, so the result and any error are discarded.
void PortalWebController::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The view and the script are held by the coroutine frame, so both stay valid across the await
// even if the controller goes away.
support::Task<bool> PortalWebController::evaluateAndWait(std::string script) {
    support::GObjectPtr<WebKitWebView> view = view_;
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            webkit_web_view_evaluate_javascript(view.get(), script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, cancellable, callback, data);
        });
    support::GErrorPtr error;
    // The returned value is adopted only to release it; only the presence of an error decides the
    // result.
    const auto value = support::adoptGObject(
        webkit_web_view_evaluate_javascript_finish(view.get(), result.get(), error.out()));
    co_return !error;
}

// A page that is loading, or has no URI yet, cannot receive events. Callers defer until afterLoad
// instead.
bool PortalWebController::isLoadingOrBlank() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    return webkit_web_view_is_loading(view_.get()) || uri == nullptr || *uri == '\0';
}

void PortalWebController::updateSession(const std::optional<supabase::Session>& session) {
    std::optional<std::string> json = sessionJSONOf(session);
    // An unchanged session, including still signed out, changes nothing in the page.
    if (json == lastSessionJSON_) {
        return;
    }
    lastSessionJSON_ = std::move(json);
    installScripts();
    // These views point into the caller's session and are used only before this call returns;
    // evaluate builds its script text from them right away.
    std::optional<std::string_view> access;
    std::optional<std::string_view> refresh;
    if (session) {
        access = session->accessToken;
        refresh = session->refreshToken;
    }
    // The current page gets the new stored value and then the session event in one evaluation,
    // joined by ';'. Future loads get the same value from the reinstalled scripts.
    evaluate(SessionHandoff::storageScript(lastSessionJSON_, settings_.sessionStorageKey) + ";" +
             SessionHandoff::sessionEvent(access, refresh));
}

void PortalWebController::setRingActive(bool active) {
    // A repeated state is ignored, so the page sees only real transitions.
    if (active == ringActive_) {
        return;
    }
    ringActive_ = active;
    installScripts();
    evaluate(BridgeScript::ringEvent(active));
}

void PortalWebController::navigate(std::string_view path) {
    // A path that fails the validator is dropped without a log.
    if (BridgeValidator::isSafePath(path)) {
        evaluate(BridgeScript::navigateEvent(path));
    }
}

void PortalWebController::openPalette() {
    // Focus moves to the view at once, even when the palette event itself must wait for a load.
    gtk_widget_grab_focus(widget());
    if (isLoadingOrBlank()) {
        paletteAfterLoad_ = true;
        return;
    }
    evaluate(BridgeScript::paletteEvent());
}

void PortalWebController::deliverFiles(DockDrop::Plan plan) {
    if (isLoadingOrBlank()) {
        // Only one plan waits: a second drop during a load replaces the first.
        filesAfterLoad_ = std::move(plan);
        return;
    }
    log_.info("dock drop → page: {} file(s)", plan.files.size());
    filesTask_ = support::spawn(weak_from_this(), sendFiles(std::move(plan)));
}

// Files go one at a time; each is read, sent and awaited before the next is opened. The index is
// the position in the plan, so an unreadable file leaves a gap. For example, with three files and
// the second unreadable, items 0 and 2 are sent with count 3, and the done event reports the
// plan's skipped count plus 1.
support::Task<void> PortalWebController::sendFiles(DockDrop::Plan plan) {
    const Uuid batch = Uuid::random();
    const std::size_t count = plan.files.size();
    // A negative skipped count from the plan is clamped to 0, e.g. -2 becomes 0.
    auto skipped = static_cast<std::size_t>(std::max<std::int64_t>(plan.skipped, 0));
    for (std::size_t index = 0; index < count; ++index) {
        const DockDrop::File& file = plan.files[index];
        // GIO reads the file on one of its worker threads; one file is held at a time.
        support::GObjectPtr<GFile> source =
            support::adoptGObject(g_file_new_for_path(file.url.c_str()));
        support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                g_file_load_contents_async(source.get(), cancellable, callback, data);
            });
        char* loaded = nullptr;
        gsize length = 0;
        // A file that cannot be read counts as skipped and the batch goes on.
        if (!g_file_load_contents_finish(source.get(), result.get(), &loaded, &length, nullptr,
                                         nullptr)) {
            ++skipped;
            continue;
        }
        const support::GCharPtr contents(loaded);
        // The view is given an explicit length, so file contents holding NUL bytes are passed
        // whole.
        std::string script =
            BridgeScript::filesItemEvent(batch, index, count, file.name, file.mimeType,
                                         std::string_view(contents.get(), length));
        // Waiting for each evaluation keeps at most one file's contents in memory.
        co_await evaluateAndWait(std::move(script));
    }
    co_await evaluateAndWait(BridgeScript::filesDoneEvent(batch, skipped));
}

support::Task<void> PortalWebController::sendPaletteLater() {
    // The delay after a load lets the page's own scripts settle before the event is sent.
    co_await support::sleepFor(*parts_.timers, settings_.afterLoadDelay);
    evaluate(BridgeScript::paletteEvent());
}

support::Task<void> PortalWebController::sendFilesLater(DockDrop::Plan plan) {
    co_await support::sleepFor(*parts_.timers, settings_.afterLoadDelay);
    // deliverFiles checks the page state again, so if another load has begun meanwhile the plan is
    // held once more.
    deliverFiles(std::move(plan));
}

void PortalWebController::afterLoad() {
    // A completed load resets the crash count, so the next web process ending reloads at once
    // again.
    endingsSinceLoad_ = 0;
    // nullopt clears any loading or failure message the window shows.
    loadStates_.emit(std::nullopt);
    // The ring state is re-sent because a fresh document starts without it.
    evaluate(BridgeScript::ringEvent(ringActive_));
    if (filesAfterLoad_) {
        DockDrop::Plan plan = std::move(*filesAfterLoad_);
        filesAfterLoad_.reset();
        filesTask_ = support::spawn(weak_from_this(), sendFilesLater(std::move(plan)));
    }
    if (paletteAfterLoad_) {
        paletteAfterLoad_ = false;
        paletteTask_ = support::spawn(weak_from_this(), sendPaletteLater());
    }
}

// Gives the path and query of a URL on the portal's origin, for use with navigate; any other
// origin, an unparsable URL or an unsafe path gives nullopt. An empty path becomes '/', a
// non-empty query is appended after '?', and the fragment is dropped.
std::optional<std::string> PortalWebController::portalPath(std::string_view url) const {
    const auto urlOrigin = BridgeOrigin::fromUrl(url);
    if (!urlOrigin || *urlOrigin != origin_) {
        return std::nullopt;
    }
    const std::string text(url);
    // G_URI_FLAGS_ENCODED_QUERY keeps the query in its encoded form, as it appeared in the URL.
    const UriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr),
                     support::kAdopt);
    if (!uri) {
        return std::nullopt;
    }
    std::string path = g_uri_get_path(uri.get());
    if (path.empty()) {
        path = "/";
    }
    if (const char* query = g_uri_get_query(uri.get()); query != nullptr && *query != '\0') {
        path += "?";
        path += query;
    }
    if (!BridgeValidator::isSafePath(path)) {
        return std::nullopt;
    }
    return path;
}

// Bridge messages ----------------------------------------------------------------------------

gboolean PortalWebController::onUserMessage(WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // Four message names are handled here; each known name returns TRUE even when its parameters
    // have the wrong type, so such a message is simply consumed.
    if (g_strcmp0(name, BridgeWire::kPrintIntentName) == 0) {
        // Defaults make a malformed print intent clear printAnnounced_, so it never allows a
        // print.
        gboolean mainDocument = FALSE;
        const char* frameOrigin = "";
        if (parameters != nullptr &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE(BridgeWire::kPrintIntentType))) {
            // '&s' borrows the string from parameters, which the message keeps alive for this
            // handler.
            g_variant_get(parameters, "(b&s)", &mainDocument, &frameOrigin);
        }
        printAnnounced_ =
            mainDocument != FALSE && BridgeOrigin::fromUrl(frameOrigin) == std::optional(origin_);
        return TRUE;
    }
    if (g_strcmp0(name, BridgeWire::kActivityName) == 0) {
        if (parameters != nullptr &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE(BridgeWire::kActivityType))) {
            gboolean foreign = TRUE;
            gboolean person = FALSE;
            g_variant_get(parameters, "(bb)", &foreign, &person);
            // The time is the monotonic clock in microseconds, so it is unaffected by changes to
            // the wall clock.
            lastActivity_ = Activity{foreign != FALSE, person != FALSE, g_get_monotonic_time()};
        }
        return TRUE;
    }
    if (g_strcmp0(name, BridgeWire::kDroppedName) == 0) {
        if (parameters != nullptr &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE(BridgeWire::kDroppedType))) {
            gboolean portal = FALSE;
            guint64 count = 0;
            g_variant_get(parameters, "(bt)", &portal, &count);
            log_.error("bridge messages dropped: {} from {}, posted faster than the page may",
                       count, portal != FALSE ? "the portal" : "other frames");
        }
        return TRUE;
    }
    // Unknown names return FALSE so other handlers can still take the message.
    if (g_strcmp0(name, BridgeWire::kMessageName) != 0) {
        return FALSE;
    }
    if (parameters == nullptr) {
        return TRUE;
    }
    // The size of a message as it came from the web process is known without reading it; one
    // that no extension of ours sends is refused before its text is checked or copied.
    const gsize size = g_variant_get_size(parameters);
    if (size > BridgeWire::kMaxParametersBytes) {
        log_.error("bridge message rejected: malformed (a message of {} bytes)", size);
        return TRUE;
    }
    // The engine hands over many messages in one go; they are read a slice of time at a time,
    // so that a flood of them never holds the main loop (and with it the ring) for long.
    if (pendingMessages_.size() >= kMaxPendingMessages || pendingBytes_ + size > kMaxPendingBytes) {
        if (droppedMessages_++ == 0) {
            log_.error("bridge messages dropped: {} are waiting to be read",
                       pendingMessages_.size());
        }
        return TRUE;
    }
    // The parameters belong to the message, so a new reference is taken and adopted to keep them
    // past this handler.
    pendingMessages_.emplace_back(g_variant_ref(parameters), support::kAdopt);
    pendingBytes_ += size;
    // At most one idle source exists. Its weak_ptr lives on the heap and is deleted by the destroy
    // notify, whether the source ends itself or the destructor removes it.
    if (drainSource_ == 0) {
        drainSource_ = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE, &PortalWebController::drainMessages,
            new std::weak_ptr<PortalWebController>(weak_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<PortalWebController>*>(data); });
    }
    return TRUE;
}

gboolean PortalWebController::drainMessages(gpointer data) {
    // A controller already gone ends the source without touching the queue.
    const auto self = static_cast<std::weak_ptr<PortalWebController>*>(data)->lock();
    if (!self) {
        return G_SOURCE_REMOVE;
    }
    // The deadline is checked after each message, so every run handles at least one even when the
    // slice is already spent.
    const gint64 until = g_get_monotonic_time() + kDrainSlice.count();
    while (!self->pendingMessages_.empty()) {
        const support::GVariantPtr parameters = std::move(self->pendingMessages_.front());
        self->pendingMessages_.pop_front();
        // The same size that onUserMessage added is subtracted, keeping pendingBytes_ equal to the
        // bytes still queued.
        self->pendingBytes_ -= g_variant_get_size(parameters.get());
        BridgeWire::MessageFacts facts;
        // Parameters that cannot be read are skipped without a log.
        if (BridgeWire::readMessageParameters(parameters.get(), facts)) {
            // A function kept from a document that has gone speaks for no frame of the page.
            self->handleBridgeMessage(facts.isMainFrame && facts.isCurrentDocument, facts.origin,
                                      facts.bodyBytes, facts.body);
        }
        if (g_get_monotonic_time() >= until) {
            break;
        }
    }
    // Messages left over keep the source for another idle run; otherwise drainSource_ is cleared
    // so the next message schedules a new one.
    if (!self->pendingMessages_.empty()) {
        return G_SOURCE_CONTINUE;
    }
    if (const std::size_t dropped = std::exchange(self->droppedMessages_, 0); dropped > 0) {
        self->log_.error("bridge messages dropped: {} in all, sent faster than they were read",
                         dropped);
    }
    self->drainSource_ = 0;
    return G_SOURCE_REMOVE;
}

void PortalWebController::handleBridgeMessage(bool isMainFrame, const std::string& origin,
                                              std::uint64_t bodyBytes, std::string_view body) {
    BridgeMessageSource source;
    source.isMainFrame = isMainFrame;
    // An origin that does not parse leaves the scheme, host and port at their defaults, for the
    // validator to judge.
    if (const auto parsed = BridgeOrigin::fromUrl(origin)) {
        source.scheme = parsed->scheme;
        source.host = parsed->host;
        source.port = parsed->port;
    }
    // The frame is judged before the body, so an oversized body from a frame that may not use
    // the bridge is rejected for its frame, and one from the portal as malformed.
    const bool oversized =
        bodyBytes > BridgeWire::kMaxBodyBytes || body.size() > BridgeWire::kMaxBodyBytes;
    // An oversized body is replaced by an empty text, so the validator still rules on the frame
    // without reading the body.
    const auto result = BridgeValidator::validateText(oversized ? std::string_view() : body, source,
                                                      origin_, settings_.backendHost);
    if (!result) {
        if (oversized && result.error().kind == BridgeRejection::Kind::malformed) {
            // The larger of the reported and the received size is logged, since either may exceed
            // the limit.
            log_.error("bridge message rejected: malformed (a body of {} bytes; the limit is {})",
                       std::max<std::uint64_t>(bodyBytes, body.size()), BridgeWire::kMaxBodyBytes);
        } else {
            log_.error("bridge message rejected: {}", result.error().description());
        }
        return;
    }
    commands_.emit(*result);
}

// Loading ------------------------------------------------------------------------------------

void PortalWebController::onLoadChanged(WebKitLoadEvent event) {
    // A finished event after a failed load does not run afterLoad; exchange also clears the flag
    // for the next load.
    if (event == WEBKIT_LOAD_STARTED) {
        loadFailed_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED && !std::exchange(loadFailed_, false)) {
        afterLoad();
    }
}

gboolean PortalWebController::onLoadFailed(const GError* error) {
    // The flag is set even for cancellations, so their finished event skips afterLoad too.
    loadFailed_ = true;
    // A cancelled load, and a navigation that became a download, are no failures.
    if (error == nullptr ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        // TRUE, as on every path, keeps the engine from showing its own error page.
        return TRUE;
    }
    loadStates_.emit(std::string("The portal couldn't load: ") + error->message);
    // The window shows the message; the engine's own error page would only repeat it.
    return TRUE;
}

// A web process that cannot start, or that a page ends again at once, would otherwise be
// restarted as fast as the engine can spawn one: after the first ending the reloads wait, longer
// each time, until a load completes.
void PortalWebController::onWebProcessTerminated(WebKitWebProcessTerminationReason reason) {
    // Backoff trace with delay d and limit L: ending 1 reloads at once, ending 2 waits d, ending 3
    // waits 2d, ending 4 waits 4d, and so on, never more than L.
    const int endings = ++endingsSinceLoad_;
    if (endings == 1) {
        log_.error("web content process ended (reason {}); reloading", static_cast<int>(reason));
        webkit_web_view_reload(view_.get());
        return;
    }
    std::chrono::milliseconds delay = settings_.crashRetryDelay;
    // Doubling stops once the delay reaches the limit, so many endings cannot grow it without
    // bound.
    for (int i = 2; i < endings && delay < settings_.crashRetryLimit; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, settings_.crashRetryLimit);
    log_.error("web content process ended (reason {}), {} times since the portal last loaded; "
               "reloading in {} ms",
               static_cast<int>(reason), endings, delay.count());
    loadStates_.emit("The portal stopped unexpectedly. It will be reloaded in a moment.");
    // The task holds only a weak reference and is cancelled in the destructor, so a late timer
    // never reloads a destroyed view.
    reloadTask_ = support::spawn(weak_from_this(), reloadAfter(delay));
}

support::Task<void> PortalWebController::reloadAfter(std::chrono::milliseconds delay) {
    // Sleeping on the shared timers keeps the wait on the main loop, where the reload must happen.
    co_await support::sleepFor(*parts_.timers, delay);
    webkit_web_view_reload(view_.get());
}

} // namespace ostral
