#include <OstralAdmin/Calls/QuoApp.h>
#include <OstralAdmin/Platform/Workspace.h>
#include <OstralAdmin/Web/PortalWebController.h>
#include <OstralShellKit/BridgeScript.h>
#include <OstralShellKit/BridgeValidator.h>
#include <OstralShellKit/NavigationPolicy.h>
#include <OstralShellKit/SessionHandoff.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Awaitables.h>

#include <glib/gstdio.h>

#include <utility>

namespace ostral {

namespace {

// Sent by our web process extension with the frame facts of each bridge message.
constexpr const char* kBridgeMessage = "ostral.bridge";

BridgeOrigin originOf(const std::string& url) {
    return BridgeOrigin::fromUrl(url).value_or(BridgeOrigin("", "", 0));
}

std::optional<std::string> sessionJSONOf(const std::optional<supabase::Session>& session) {
    if (!session) {
        return std::nullopt;
    }
    return SessionHandoff::sessionJSON(session->toJson());
}

bool fileExists(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

// Whether the extension names a PDF or an image: those are opened when done, the rest revealed.
// The URL a request asks for; empty when there is none.
std::string urlOf(WebKitURIRequest* request) {
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

bool opensWhenDone(const std::string& path) {
    support::GCharPtr type(g_content_type_guess(path.c_str(), nullptr, 0, nullptr));
    if (!type) {
        return false;
    }
    support::GCharPtr mime(g_content_type_get_mime_type(type.get()));
    const std::string mimeType = mime ? mime.get() : "";
    return mimeType == "application/pdf" || mimeType.rfind("image/", 0) == 0;
}

} // namespace

std::string downloadDestination(const std::string& folder, std::string_view suggested,
                                const std::function<bool(const std::string&)>& exists) {
    std::string name(suggested);
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (name.empty() || name.front() == '.') {
        name = "download";
    }
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    // A single component that does not start with "." cannot leave the folder; the check stays
    // for what a file system might still make of the name.
    const auto inside = [&](const std::string& candidateName) {
        const std::string candidate = base + "/" + candidateName;
        support::GCharPtr canonical(g_canonicalize_filename(candidate.c_str(), nullptr));
        support::GCharPtr canonicalFolder(g_canonicalize_filename(base.c_str(), nullptr));
        const std::string prefix = std::string(canonicalFolder.get()) + "/";
        return std::string(canonical.get()).rfind(prefix, 0) == 0 ? candidate : base + "/download";
    };
    std::string candidate = inside(name);
    if (!exists(candidate)) {
        return candidate;
    }
    const std::string current = candidate.substr(base.size() + 1);
    const auto dot = current.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? current.substr(0, dot) : current;
    const std::string extension = hasExtension ? current.substr(dot + 1) : "";
    for (int n = 2;; ++n) {
        std::string numbered = stem + " (" + std::to_string(n) + ")";
        if (hasExtension) {
            numbered += "." + extension;
        }
        candidate = inside(numbered);
        if (!exists(candidate)) {
            return candidate;
        }
    }
}

std::shared_ptr<PortalWebController>
PortalWebController::create(Parts parts, Settings settings,
                            const std::optional<supabase::Session>& session, bool ringActive) {
    std::shared_ptr<PortalWebController> controller(
        new PortalWebController(std::move(parts), std::move(settings), ringActive));
    controller->start(session);
    return controller;
}

PortalWebController::PortalWebController(Parts parts, Settings settings, bool ringActive)
    : parts_(std::move(parts))
    , settings_(std::move(settings))
    , origin_(originOf(settings_.portalURL))
    , ringActive_(ringActive) {}

void PortalWebController::start(const std::optional<supabase::Session>& session) {
    contentManager_ = support::adoptGObject(webkit_user_content_manager_new());
    // One content manager per view: its script messages could not otherwise be told apart.
    // No handler is registered: the page's `ostral` handler is the web process extension's.
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts_.web->context(),
                                     "user-content-manager", contentManager_.get(), nullptr));
    view_ = support::GObjectPtr<WebKitWebView>(view, support::kRetain);
    g_object_ref_sink(view);
    g_object_unref(view);
    connectSignals();

    lastSessionJSON_ = sessionJSONOf(session);
    installScripts();

    support::GObjectPtr<WebKitURIRequest> request =
        support::adoptGObject(webkit_uri_request_new(settings_.portalURL.c_str()));
    webkit_web_view_load_request(view_.get(), request.get());
}

PortalWebController::~PortalWebController() {
    paletteTask_.cancel();
    filesTask_.cancel();
    g_signal_handlers_disconnect_by_data(parts_.web->context(), this);
    for (const auto& [key, download] : adopted_) {
        g_signal_handlers_disconnect_by_data(download.get(), this);
    }
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_.get(), this);
        webkit_web_view_stop_loading(view_.get());
        gtk_widget_destroy(GTK_WIDGET(view_.get()));
    }
}

void PortalWebController::connectSignals() {
    WebKitWebView* view = view_.get();
    g_signal_connect(view, "user-message-received", G_CALLBACK(onUserMessage), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(onFileChooser), this);
    g_signal_connect(parts_.web->context(), "download-started", G_CALLBACK(onDownloadStarted),
                     this);
}

// Scripts ------------------------------------------------------------------------------------

void PortalWebController::installScripts() {
    WebKitUserContentManager* manager = contentManager_.get();
    webkit_user_content_manager_remove_all_scripts(manager);
    const std::string injected =
        BridgeScript::injectedScript(BridgeScript::capabilities(ringActive_));
    const std::string storage =
        SessionHandoff::storageScript(lastSessionJSON_, settings_.sessionStorageKey);
    for (const std::string* source : {&injected, &storage}) {
        WebKitUserScript* script =
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
}

void PortalWebController::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

support::Task<bool> PortalWebController::evaluateAndWait(std::string script) {
    support::GObjectPtr<WebKitWebView> view = view_;
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            webkit_web_view_evaluate_javascript(view.get(), script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, cancellable, callback, data);
        });
    support::GErrorPtr error;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(view.get(), result.get(), error.out());
    if (value != nullptr) {
        g_object_unref(value);
    }
    co_return !error;
}

bool PortalWebController::isLoadingOrBlank() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    return webkit_web_view_is_loading(view_.get()) || uri == nullptr || *uri == '\0';
}

void PortalWebController::updateSession(const std::optional<supabase::Session>& session) {
    std::optional<std::string> json = sessionJSONOf(session);
    if (json == lastSessionJSON_) {
        return;
    }
    lastSessionJSON_ = std::move(json);
    installScripts();
    std::optional<std::string_view> access;
    std::optional<std::string_view> refresh;
    if (session) {
        access = session->accessToken;
        refresh = session->refreshToken;
    }
    evaluate(SessionHandoff::storageScript(lastSessionJSON_, settings_.sessionStorageKey) + ";" +
             SessionHandoff::sessionEvent(access, refresh));
}

void PortalWebController::setRingActive(bool active) {
    if (active == ringActive_) {
        return;
    }
    ringActive_ = active;
    installScripts();
    evaluate(BridgeScript::ringEvent(active));
}

void PortalWebController::navigate(std::string_view path) {
    if (BridgeValidator::isSafePath(path)) {
        evaluate(BridgeScript::navigateEvent(path));
    }
}

void PortalWebController::openPalette() {
    gtk_widget_grab_focus(widget());
    if (isLoadingOrBlank()) {
        paletteAfterLoad_ = true;
        return;
    }
    evaluate(BridgeScript::paletteEvent());
}

void PortalWebController::deliverFiles(DockDrop::Plan plan) {
    if (isLoadingOrBlank()) {
        filesAfterLoad_ = std::move(plan);
        return;
    }
    log_.info("dock drop → page: {} file(s)", plan.files.size());
    filesTask_ = support::spawn(weak_from_this(), sendFiles(std::move(plan)));
}

support::Task<void> PortalWebController::sendFiles(DockDrop::Plan plan) {
    const Uuid batch = Uuid::random();
    const std::size_t count = plan.files.size();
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
        char* contents = nullptr;
        gsize length = 0;
        if (!g_file_load_contents_finish(source.get(), result.get(), &contents, &length, nullptr,
                                         nullptr)) {
            ++skipped;
            continue;
        }
        std::string script = BridgeScript::filesItemEvent(
            batch, index, count, file.name, file.mimeType, std::string_view(contents, length));
        g_free(contents);
        co_await evaluateAndWait(std::move(script));
    }
    co_await evaluateAndWait(BridgeScript::filesDoneEvent(batch, skipped));
}

support::Task<void> PortalWebController::sendPaletteLater() {
    co_await support::sleepFor(*parts_.timers, settings_.afterLoadDelay);
    evaluate(BridgeScript::paletteEvent());
}

support::Task<void> PortalWebController::sendFilesLater(DockDrop::Plan plan) {
    co_await support::sleepFor(*parts_.timers, settings_.afterLoadDelay);
    deliverFiles(std::move(plan));
}

void PortalWebController::afterLoad() {
    if (onLoadState) {
        auto callback = onLoadState;
        callback(std::nullopt);
    }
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

std::optional<std::string> PortalWebController::portalPath(std::string_view url) const {
    const auto urlOrigin = BridgeOrigin::fromUrl(url);
    if (!urlOrigin || *urlOrigin != origin_) {
        return std::nullopt;
    }
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    if (uri == nullptr) {
        return std::nullopt;
    }
    std::string path = g_uri_get_path(uri);
    if (path.empty()) {
        path = "/";
    }
    if (const char* query = g_uri_get_query(uri); query != nullptr && *query != '\0') {
        path += "?";
        path += query;
    }
    g_uri_unref(uri);
    if (!BridgeValidator::isSafePath(path)) {
        return std::nullopt;
    }
    return path;
}

// Bridge messages ----------------------------------------------------------------------------

gboolean PortalWebController::onUserMessage(WebKitWebView*, WebKitUserMessage* message,
                                            gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kBridgeMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bbss)"))) {
        return TRUE;
    }
    gboolean mainFrame = FALSE;
    gboolean current = FALSE;
    const char* origin = nullptr;
    const char* body = nullptr;
    g_variant_get(parameters, "(bb&s&s)", &mainFrame, &current, &origin, &body);
    // A function kept from a document that has gone speaks for no frame of the page.
    static_cast<PortalWebController*>(data)->handleBridgeMessage(mainFrame && current, origin,
                                                                 body);
    return TRUE;
}

void PortalWebController::handleBridgeMessage(bool isMainFrame, const std::string& origin,
                                              const std::string& body) {
    BridgeMessageSource source;
    source.isMainFrame = isMainFrame;
    if (const auto parsed = BridgeOrigin::fromUrl(origin)) {
        source.scheme = parsed->scheme;
        source.host = parsed->host;
        source.port = parsed->port;
    }
    const auto result = BridgeValidator::validateText(body, source, origin_, settings_.backendHost);
    if (!result) {
        log_.error("bridge message rejected: {}", result.error().description());
        return;
    }
    if (onCommand) {
        auto callback = onCommand;
        callback(*result);
    }
}

// Navigation ---------------------------------------------------------------------------------

gboolean PortalWebController::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return self->decideNavigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return self->decideNewWindow(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return self->decideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    return FALSE;
}

// The engine does not say at this stage whether the main frame or an embedded one navigates. When
// the policy's answer depends on it, a person's click on a link is taken as the page's own (links
// the person can click in embedded frames are the portal's or its storage files'), and anything
// else is let through to the response stage, where the engine does say, and decided there.
// Dialling needs a click: a tel URL has no response stage.
bool PortalWebController::decideNavigation(WebKitNavigationPolicyDecision* decision) {
    WebKitPolicyDecision* base = WEBKIT_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    const std::string url = urlOf(webkit_navigation_action_get_request(action));
    if (url.empty()) {
        webkit_policy_decision_ignore(base);
        return TRUE;
    }
    const bool click = webkit_navigation_action_get_navigation_type(action) ==
                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);

    // Ctrl plays the part of the Command key: a portal link opens in a new tab.
    if (click && (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0 &&
        onOpenWindow) {
        if (const auto path = portalPath(url)) {
            auto callback = onOpenWindow;
            webkit_policy_decision_ignore(base);
            callback(*path, true);
            return TRUE;
        }
    }

    const NavigationDecision inMain =
        NavigationPolicy::decide(url, true, origin_, settings_.backendHost);
    const NavigationDecision inFrame =
        NavigationPolicy::decide(url, false, origin_, settings_.backendHost);
    NavigationDecision chosen = inMain;
    if (inMain != inFrame && !click) {
        if (inMain.kind == NavigationDecision::Kind::dial) {
            chosen = inFrame;
        } else {
            webkit_policy_decision_use(base);
            return TRUE;
        }
    }
    carryOut(chosen, base);
    return TRUE;
}

bool PortalWebController::decideResponse(WebKitResponsePolicyDecision* decision) {
    WebKitPolicyDecision* base = WEBKIT_POLICY_DECISION(decision);
    const std::string url = urlOf(webkit_response_policy_decision_get_request(decision));
    if (url.empty()) {
        webkit_policy_decision_ignore(base);
        return TRUE;
    }
    const bool mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(decision);
    const NavigationDecision chosen =
        NavigationPolicy::decide(url, mainFrame, origin_, settings_.backendHost);
    if (chosen.kind == NavigationDecision::Kind::allow) {
        // The engine's own handling: it also turns attachments and unsupported types into
        // downloads, which a plain "use" would show inline.
        return FALSE;
    }
    carryOut(chosen, base);
    return TRUE;
}

void PortalWebController::carryOut(const NavigationDecision& chosen,
                                   WebKitPolicyDecision* decision) {
    switch (chosen.kind) {
    case NavigationDecision::Kind::allow:
        webkit_policy_decision_use(decision);
        break;
    case NavigationDecision::Kind::download:
        webkit_policy_decision_download(decision);
        break;
    case NavigationDecision::Kind::openExternally:
        webkit_policy_decision_ignore(decision);
        openExternally(chosen.url);
        break;
    case NavigationDecision::Kind::dial:
        webkit_policy_decision_ignore(decision);
        dial(chosen.url);
        break;
    case NavigationDecision::Kind::cancel:
        webkit_policy_decision_ignore(decision);
        break;
    }
}

bool PortalWebController::decideNewWindow(WebKitNavigationPolicyDecision* decision) {
    WebKitPolicyDecision* base = WEBKIT_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = urlOf(request);
    // No second web view is ever made: the request is refused and carried out here.
    webkit_policy_decision_ignore(base);
    if (url.empty()) {
        return TRUE;
    }
    const NavigationDecision chosen =
        NavigationPolicy::decide(url, true, origin_, settings_.backendHost);
    switch (chosen.kind) {
    case NavigationDecision::Kind::allow:
        if (const auto path = portalPath(url)) {
            if (onOpenWindow) {
                const bool tab =
                    (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0;
                auto callback = onOpenWindow;
                callback(*path, tab);
            } else {
                webkit_web_view_load_request(view_.get(), request);
            }
        }
        break;
    case NavigationDecision::Kind::openExternally:
        openExternally(chosen.url);
        break;
    case NavigationDecision::Kind::dial:
        dial(chosen.url);
        break;
    case NavigationDecision::Kind::download:
        adoptDownload(webkit_web_view_download_uri(view_.get(), url.c_str()), true);
        break;
    case NavigationDecision::Kind::cancel:
        break;
    }
    return TRUE;
}

GtkWidget* PortalWebController::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void PortalWebController::openExternally(const std::string& url) {
    if (parts_.workspace) {
        parts_.workspace->openURL(url);
    }
}

void PortalWebController::dial(const std::string& url) {
    if (parts_.workspace) {
        QuoApp::openInQuo(*parts_.workspace, url);
    }
}

// Loading ------------------------------------------------------------------------------------

void PortalWebController::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->loadFailed_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED && !std::exchange(self->loadFailed_, false)) {
        self->afterLoad();
    }
}

gboolean PortalWebController::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                           gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    self->loadFailed_ = true;
    // A cancelled load, and a navigation that became a download, are no failures.
    if (error == nullptr ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return TRUE;
    }
    if (self->onLoadState) {
        auto callback = self->onLoadState;
        callback(std::string("The portal couldn't load: ") + error->message);
    }
    // The window shows the message; the engine's own error page would only repeat it.
    return TRUE;
}

void PortalWebController::onWebProcessTerminated(WebKitWebView* view,
                                                 WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    self->log_.error("web content process ended (reason {}); reloading", static_cast<int>(reason));
    webkit_web_view_reload(view);
}

// Page dialogs -------------------------------------------------------------------------------
//
// The engine does not say which frame asks. Frames of other origins never get here: our web
// process extension answers their alert, confirm and prompt itself, at once and as dismissed, and
// refuses their file choosers.

namespace {

struct DialogReply {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;
};

void dialogResponded(GtkDialog* window, gint response, gpointer data) {
    auto* reply = static_cast<DialogReply*>(data);
    const bool ok = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(reply->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(reply->dialog, ok);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        if (ok) {
            webkit_script_dialog_prompt_set_text(reply->dialog,
                                                 gtk_entry_get_text(GTK_ENTRY(reply->entry)));
        }
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    webkit_script_dialog_close(reply->dialog);
    webkit_script_dialog_unref(reply->dialog);
    delete reply;
    gtk_widget_destroy(GTK_WIDGET(window));
}

GtkWindow* toplevelOf(GtkWidget* widget) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    return gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

} // namespace

gboolean PortalWebController::onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                             gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        return FALSE;
    }
    GtkWindow* parent = toplevelOf(GTK_WIDGET(view));
    GtkWidget* window = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               GTK_BUTTONS_NONE, "Ostral Admin");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s",
                                             webkit_script_dialog_get_message(dialog));
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
        gtk_dialog_add_button(GTK_DIALOG(window), "Cancel", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(window), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        gtk_entry_set_text(GTK_ENTRY(entry), text != nullptr ? text : "");
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_widget_set_size_request(entry, 280, 24);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window));
        gtk_container_add(GTK_CONTAINER(area), entry);
        gtk_widget_show(entry);
        gtk_widget_grab_focus(entry);
    }
    auto* reply = new DialogReply{webkit_script_dialog_ref(dialog), entry};
    g_signal_connect(window, "response", G_CALLBACK(dialogResponded), reply);
    gtk_window_set_title(GTK_WINDOW(window), "Ostral Admin");
    gtk_widget_show(window);
    return TRUE;
}

namespace {

void fileChooserResponded(GtkNativeDialog* chooser, gint response, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        GPtrArray* names = g_ptr_array_new_with_free_func(g_free);
        for (GSList* item = files; item != nullptr; item = item->next) {
            g_ptr_array_add(names, item->data);
        }
        g_slist_free(files);
        g_ptr_array_add(names, nullptr);
        webkit_file_chooser_request_select_files(
            request, reinterpret_cast<const gchar* const*>(names->pdata));
        g_ptr_array_unref(names);
    } else {
        webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
    g_object_unref(chooser);
}

} // namespace

gboolean PortalWebController::onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                            gpointer) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, toplevelOf(GTK_WIDGET(view)), GTK_FILE_CHOOSER_ACTION_OPEN, "Choose", nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         webkit_file_chooser_request_get_select_multiple(request));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_object_ref(request);
    g_signal_connect(chooser, "response", G_CALLBACK(fileChooserResponded), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

// Downloads ----------------------------------------------------------------------------------

std::string PortalWebController::downloadsFolder() const {
    if (settings_.downloadsFolder) {
        return *settings_.downloadsFolder;
    }
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder != nullptr ? folder : g_get_tmp_dir();
}

void PortalWebController::onDownloadStarted(WebKitWebContext*, WebKitDownload* download,
                                            gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    // The context is shared by every portal view; each takes its own downloads.
    if (webkit_download_get_web_view(download) != self->view_.get()) {
        return;
    }
    self->adoptDownload(download, false);
}

void PortalWebController::adoptDownload(WebKitDownload* download, bool openWhenDone) {
    if (download == nullptr) {
        return;
    }
    if (openWhenDone) {
        openWhenDone_.insert(download);
    }
    if (adopted_.contains(download)) {
        return;
    }
    adopted_.emplace(download, support::retainGObject(download));
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), this);
    g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), this);
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), this);
}

gboolean PortalWebController::onDecideDestination(WebKitDownload* download, gchar* suggested,
                                                  gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    const std::string folder = self->downloadsFolder();
    g_mkdir_with_parents(folder.c_str(), 0700);
    const std::string destination =
        downloadDestination(folder, suggested != nullptr ? suggested : "", fileExists);
    self->pendingDestinations_[download] = destination;
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination.c_str());
    return TRUE;
}

void PortalWebController::onDownloadFinished(WebKitDownload* download, gpointer data) {
    static_cast<PortalWebController*>(data)->finishDownload(download);
}

void PortalWebController::finishDownload(WebKitDownload* download) {
    const auto pending = pendingDestinations_.find(download);
    std::optional<std::string> destination;
    if (pending != pendingDestinations_.end()) {
        destination = pending->second;
        pendingDestinations_.erase(pending);
    }
    const bool open = openWhenDone_.erase(download) > 0;
    g_signal_handlers_disconnect_by_data(download, this);
    // Drops the last reference this controller holds; `download` stays valid for the signal.
    adopted_.erase(download);
    if (!open || !destination || !parts_.workspace) {
        return;
    }
    if (opensWhenDone(*destination)) {
        parts_.workspace->openFile(*destination);
    } else {
        parts_.workspace->reveal({*destination});
    }
}

void PortalWebController::onDownloadFailed(WebKitDownload* download, GError* error, gpointer data) {
    auto* self = static_cast<PortalWebController*>(data);
    // "finished" follows "failed"; with both records gone it does nothing more.
    self->pendingDestinations_.erase(download);
    self->openWhenDone_.erase(download);
    if (self->onLoadState) {
        auto callback = self->onLoadState;
        callback(std::string("Download failed: ") +
                 (error != nullptr ? error->message : "unknown error"));
    }
}

} // namespace ostral
