// The shell's code inside each web process. The UI process cannot tell which frame posted a
// script message, so the page-facing `window.webkit.messageHandlers.ostral.postMessage` is ours:
// it is defined in every frame when the frame's window object is made, bound to that frame and to
// the origin the frame's document had at that moment, and it forwards each body to the frame's
// web view as a user message together with those facts. The UI process decides from the facts
// alone; nothing in the body can change them.
//
// A function kept by a script after its document has gone (a child frame navigated to another
// document, say) still carries the old binding: each document gets a token in a script world that
// pages cannot reach, and a call whose token no longer matches the frame's current document is
// reported as coming from no main frame.
//
// Frames of another origin than the portal's also lose alert, confirm, prompt and print (they
// answer as if dismissed, at once). The UI process serves the engine's dialog requests without
// being told which frame asked, so the extension answers for the frames: the portal's main
// document announces its print() before it prints, and before a file chooser opens the UI process
// asks which frames hold the person's activation (only a frame that has one can ask for a chooser).
//
// This module runs in the web process, which is not built with our sanitizers, so it uses nothing
// of our own libraries.

#include <OstralAdmin/WebExtension/BridgeWire.h>

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr const char* kTokenName = "__ostralDocument";

WebKitScriptWorld* gProbeWorld = nullptr;
std::optional<std::string> gPortalOrigin;
double gNextToken = 0;

struct Binding {
    Binding(WebKitWebPage* ofPage, WebKitFrame* ofFrame) {
        g_weak_ref_init(&page, ofPage);
        g_weak_ref_init(&frame, ofFrame);
    }
    ~Binding() {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    GWeakRef page;
    GWeakRef frame;
    std::string origin;
    double token = 0;
    bool mainFrame = false;
    bool foreign = true;
};

void freeBinding(gpointer data) {
    delete static_cast<Binding*>(data);
}

// Every frame of every page, by page and frame id, with whether its current document is foreign
// (of another origin than the portal's).
struct FrameRecord {
    explicit FrameRecord(WebKitFrame* ofFrame, bool isForeign)
        : foreign(isForeign) {
        g_weak_ref_init(&frame, ofFrame);
    }
    ~FrameRecord() { g_weak_ref_clear(&frame); }
    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;

    GWeakRef frame;
    bool foreign = true;
};
// What the extension keeps of one page: its frames, and the last activity it reported.
// A page's allowance of bridge messages (BridgeWire::Allowance): what it may still send, and
// what it posted beyond that since the last message that got through.
struct Allowance {
    explicit Allowance(ostral::BridgeWire::Allowance given)
        : limits(given)
        , tokens(given.burst) {}

    // Takes one message from the allowance; false when there is none left.
    bool take() {
        const gint64 now = g_get_monotonic_time();
        if (refilledAt != 0) {
            const double seconds = static_cast<double>(now - refilledAt) / G_TIME_SPAN_SECOND;
            tokens = std::min(limits.burst, tokens + seconds * limits.perSecond);
        }
        refilledAt = now;
        if (tokens < 1.0) {
            ++dropped;
            return false;
        }
        tokens -= 1.0;
        return true;
    }

    ostral::BridgeWire::Allowance limits;
    double tokens;
    gint64 refilledAt = 0;
    guint64 dropped = 0;
};

struct PageState {
    std::map<guint64, std::unique_ptr<FrameRecord>> frames;
    Allowance portal{ostral::BridgeWire::kPortalAllowance};
    Allowance others{ostral::BridgeWire::kOtherFramesAllowance};
    bool reported = false;
    bool lastForeign = false;
    bool lastPerson = false;
    gint64 lastReportedAt = 0;
};
std::map<guint64, PageState> gPages;

void recordFrame(WebKitWebPage* page, WebKitFrame* frame, bool foreign) {
    auto& frames = gPages[webkit_web_page_get_id(page)].frames;
    for (auto entry = frames.begin(); entry != frames.end();) {
        g_autoptr(GObject) alive = static_cast<GObject*>(g_weak_ref_get(&entry->second->frame));
        entry = alive == nullptr ? frames.erase(entry) : std::next(entry);
    }
    frames[webkit_frame_get_id(frame)] = std::make_unique<FrameRecord>(frame, foreign);
}

// Answers the UI process's activation query for `page`: whether a portal frame and whether a
// foreign frame holds the person's activation now.
void answerActivation(WebKitWebPage* page, WebKitUserMessage* query) {
    bool portalActive = false;
    bool foreignActive = false;
    if (const auto state = gPages.find(webkit_web_page_get_id(page)); state != gPages.end()) {
        for (const auto& [id, record] : state->second.frames) {
            g_autoptr(WebKitFrame) frame =
                static_cast<WebKitFrame*>(g_weak_ref_get(&record->frame));
            if (frame == nullptr) {
                continue;
            }
            g_autoptr(JSCContext) probe =
                webkit_frame_get_js_context_for_script_world(frame, gProbeWorld);
            if (probe == nullptr) {
                continue;
            }
            // The probe world's navigator is the engine's own; pages cannot redefine it there.
            g_autoptr(JSCValue) active = jsc_context_evaluate(
                probe, "!!(navigator.userActivation && navigator.userActivation.isActive)", -1);
            jsc_context_clear_exception(probe);
            if (active != nullptr && jsc_value_to_boolean(active)) {
                (record->foreign ? foreignActive : portalActive) = true;
            }
        }
    }
    webkit_user_message_send_reply(
        query, webkit_user_message_new(ostral::BridgeWire::kActivationQueryName,
                                       g_variant_new(ostral::BridgeWire::kActivationReplyType,
                                                     static_cast<gboolean>(portalActive),
                                                     static_cast<gboolean>(foreignActive))));
}

gboolean pageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message),
                  ostral::BridgeWire::kActivationQueryName) != 0) {
        return FALSE;
    }
    answerActivation(page, message);
    return TRUE;
}

// `pageId` is the page's id, allocated for this notification.
void pageGone(gpointer pageId, GObject*) {
    const std::unique_ptr<guint64> id(static_cast<guint64*>(pageId));
    gPages.erase(*id);
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(pageMessage), nullptr);
    g_object_weak_ref(G_OBJECT(page), pageGone, new guint64(webkit_web_page_get_id(page)));
}

std::string evaluateString(JSCContext* context, const char* script) {
    g_autoptr(JSCValue) value = jsc_context_evaluate(context, script, -1);
    std::string text;
    if (value != nullptr && jsc_value_is_string(value)) {
        g_autofree char* chars = jsc_value_to_string(value);
        text = chars != nullptr ? chars : "";
    }
    jsc_context_clear_exception(context);
    return text;
}

// Whether the frame still shows the document the binding was made for.
bool isCurrentDocument(WebKitFrame* frame, double token) {
    g_autoptr(JSCContext) probe = webkit_frame_get_js_context_for_script_world(frame, gProbeWorld);
    if (probe == nullptr) {
        return false;
    }
    g_autoptr(JSCValue) value = jsc_context_get_value(probe, kTokenName);
    return value != nullptr && jsc_value_is_number(value) && jsc_value_to_double(value) == token;
}

// The page's postMessage. Always answers undefined; the page learns nothing of the outcome.
//
// Only the portal's current main document may use the bridge, so only its bodies are serialised
// and sent, and only up to the wire's limit: any other frame costs the UI process one small
// message whatever it posts, which it rejects by the facts alone.
void post(JSCValue* body, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
    if (page == nullptr || frame == nullptr) {
        return;
    }
    ostral::BridgeWire::MessageFacts facts;
    facts.isCurrentDocument = isCurrentDocument(frame, binding->token);
    facts.isMainFrame = binding->mainFrame && facts.isCurrentDocument;
    facts.origin = binding->origin.c_str();

    const bool portal = facts.isMainFrame && gPortalOrigin && binding->origin == *gPortalOrigin;
    PageState& state = gPages[webkit_web_page_get_id(page)];
    Allowance& allowance = portal ? state.portal : state.others;
    if (!allowance.take()) {
        return;
    }
    if (const guint64 dropped = std::exchange(allowance.dropped, 0); dropped > 0) {
        webkit_web_page_send_message_to_view(
            page,
            webkit_user_message_new(ostral::BridgeWire::kDroppedName,
                                    g_variant_new(ostral::BridgeWire::kDroppedType,
                                                  static_cast<gboolean>(portal), dropped)),
            nullptr, nullptr, nullptr);
    }

    g_autofree char* json = nullptr;
    if (portal) {
        // What cannot be serialised (undefined, a function, a cycle) goes as empty text, which
        // the shell rejects as malformed.
        json = jsc_value_to_json(body, 0);
        if (JSCContext* context = jsc_value_get_context(body)) {
            jsc_context_clear_exception(context);
        }
        facts.bodyBytes = json != nullptr ? std::strlen(json) : 0;
        if (json != nullptr && facts.bodyBytes <= ostral::BridgeWire::kMaxBodyBytes) {
            facts.body = json;
        }
    }
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(ostral::BridgeWire::kMessageName,
                                ostral::BridgeWire::messageParameters(facts)),
        nullptr, nullptr, nullptr);
}

// The page's print() in a portal frame calls this first: the UI process lets the engine's print
// request through only after the portal's current main document announced it.
void announcePrint(gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
    if (page == nullptr || frame == nullptr) {
        return;
    }
    const bool mainDocument = binding->mainFrame && isCurrentDocument(frame, binding->token);
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(ostral::BridgeWire::kPrintIntentName,
                                g_variant_new(ostral::BridgeWire::kPrintIntentType,
                                              static_cast<gboolean>(mainDocument),
                                              binding->origin.c_str())),
        nullptr, nullptr, nullptr);
}

// A frame was activated (see BridgeWire::kActivityName). The same report for the page within
// half a second is left out, which bounds what a frame's synthetic clicks cost the UI process;
// any change of frame kind or of who acted goes at once.
void reportActivity(gboolean person, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    if (page == nullptr) {
        return;
    }
    PageState& state = gPages[webkit_web_page_get_id(page)];
    const gint64 now = g_get_monotonic_time();
    const bool byPerson = person != FALSE;
    if (state.reported && state.lastForeign == binding->foreign && state.lastPerson == byPerson &&
        now - state.lastReportedAt < 500 * G_TIME_SPAN_MILLISECOND) {
        return;
    }
    state.reported = true;
    state.lastForeign = binding->foreign;
    state.lastPerson = byPerson;
    state.lastReportedAt = now;
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(ostral::BridgeWire::kActivityName,
                                g_variant_new(ostral::BridgeWire::kActivityType,
                                              static_cast<gboolean>(binding->foreign),
                                              static_cast<gboolean>(byPerson))),
        nullptr, nullptr, nullptr);
}

// Runs in the probe world, where pages cannot reach: the frame's window reports every click,
// middle click and form submission before the page's own listeners see it.
constexpr const char* kActivityListener = R"JS((function(report){
  var note = function(event){ report(event.isTrusted); };
  ['click', 'auxclick', 'submit'].forEach(function(type){ addEventListener(type, note, true); });
}))JS";

// Runs in the page's world before any of the page's scripts. Where the engine already provides
// `window.webkit.messageHandlers` (a view registered handlers of its own), the handler is added
// to it; otherwise `window.webkit` is ours. Either way it cannot be replaced or deleted.
constexpr const char* kInstaller = R"JS((function(post, announcePrint, report, foreign){
  var handler = Object.freeze({postMessage: function(body){ post(body); }});
  var fixed = {writable: false, configurable: false, enumerable: false};
  var webkit = window.webkit;
  if (webkit && webkit.messageHandlers) {
    Object.defineProperty(webkit.messageHandlers, 'ostral',
      Object.assign({value: handler}, fixed));
  } else {
    Object.defineProperty(window, 'webkit', Object.assign({value: Object.freeze(
      {messageHandlers: Object.freeze({ostral: handler})})}, fixed));
  }
  if (!foreign) {
    var print = window.print;
    Object.defineProperty(window, 'print', Object.assign({value: function(){
      announcePrint();
      return print.call(window);
    }}, fixed));
    return;
  }
  Object.defineProperty(window, 'print', Object.assign({value: function(){}}, fixed));
  Object.defineProperty(window, 'open', Object.assign({value: function(){ return null; }}, fixed));
  // Activations a script makes without the event reaching the window (a detached link's click,
  // a form's submit) are reported before they act.
  var reporting = function(proto, name){
    var original = proto && proto[name];
    if (typeof original !== 'function') { return; }
    Object.defineProperty(proto, name, Object.assign({value: function(){
      report(false);
      return original.apply(this, arguments);
    }}, fixed));
  };
  reporting(window.HTMLElement && HTMLElement.prototype, 'click');
  reporting(window.EventTarget && EventTarget.prototype, 'dispatchEvent');
  reporting(window.HTMLFormElement && HTMLFormElement.prototype, 'submit');
  reporting(window.HTMLFormElement && HTMLFormElement.prototype, 'requestSubmit');
  Object.defineProperty(window, 'alert', Object.assign({value: function(){}}, fixed));
  Object.defineProperty(window, 'confirm', Object.assign({value: function(){ return false; }}, fixed));
  Object.defineProperty(window, 'prompt', Object.assign({value: function(){ return null; }}, fixed));
  var refuse = function(){ throw new DOMException('Not allowed', 'NotAllowedError'); };
  if (window.HTMLInputElement && HTMLInputElement.prototype.showPicker) {
    Object.defineProperty(HTMLInputElement.prototype, 'showPicker', Object.assign({value: refuse}, fixed));
  }
  window.addEventListener('click', function(event){
    var target = event.target;
    if (target && target.localName === 'input' && String(target.type).toLowerCase() === 'file') {
      event.preventDefault();
    }
  }, true);
}))JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer) {
    if (world != webkit_script_world_get_default()) {
        return;
    }
    auto binding = std::make_unique<Binding>(page, frame);
    binding->mainFrame = webkit_frame_is_main_frame(frame) != FALSE;
    binding->token = ++gNextToken;

    // The origin as the engine sees it (about:blank and srcdoc frames inherit their creator's),
    // read where the page cannot redefine anything.
    if (g_autoptr(JSCContext) probe =
            webkit_frame_get_js_context_for_script_world(frame, gProbeWorld)) {
        binding->origin = evaluateString(probe, "String(self.origin)");
        g_autoptr(JSCValue) token = jsc_value_new_number(probe, binding->token);
        jsc_context_set_value(probe, kTokenName, token);
    }
    if (binding->origin.empty()) {
        binding->origin = "null";
    }
    const bool foreign = !gPortalOrigin || binding->origin != *gPortalOrigin;
    binding->foreign = foreign;
    recordFrame(page, frame, foreign);
    const auto copyOf = [&](const Binding& from) {
        auto copy = std::make_unique<Binding>(page, frame);
        copy->mainFrame = from.mainFrame;
        copy->token = from.token;
        copy->origin = from.origin;
        copy->foreign = from.foreign;
        return copy;
    };
    if (g_autoptr(JSCContext) probe =
            webkit_frame_get_js_context_for_script_world(frame, gProbeWorld)) {
        g_autoptr(JSCValue) report = jsc_value_new_function(
            probe, "report", G_CALLBACK(reportActivity), copyOf(*binding).release(), freeBinding,
            G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
        g_autoptr(JSCValue) listener = jsc_context_evaluate(probe, kActivityListener, -1);
        if (listener != nullptr && jsc_value_is_function(listener)) {
            [[maybe_unused]] g_autoptr(JSCValue) answer =
                jsc_value_function_call(listener, JSC_TYPE_VALUE, report, G_TYPE_NONE);
        }
        jsc_context_clear_exception(probe);
    }

    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (context == nullptr) {
        return;
    }
    auto printBinding = copyOf(*binding);
    auto reportBinding = copyOf(*binding);
    // Each function owns its binding from here on, and frees it with freeBinding.
    g_autoptr(JSCValue) function =
        jsc_value_new_function(context, "postMessage", G_CALLBACK(post), binding.release(),
                               freeBinding, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    g_autoptr(JSCValue) printFunction =
        jsc_value_new_function(context, "announcePrint", G_CALLBACK(announcePrint),
                               printBinding.release(), freeBinding, G_TYPE_NONE, 0);
    g_autoptr(JSCValue) reportFunction = jsc_value_new_function(
        context, "report", G_CALLBACK(reportActivity), reportBinding.release(), freeBinding,
        G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    g_autoptr(JSCValue) installer = jsc_context_evaluate(context, kInstaller, -1);
    if (installer != nullptr && jsc_value_is_function(installer)) {
        // The installer answers nothing of use; its value is only released.
        [[maybe_unused]] g_autoptr(JSCValue) answer = jsc_value_function_call(
            installer, JSC_TYPE_VALUE, function, JSC_TYPE_VALUE, printFunction, JSC_TYPE_VALUE,
            reportFunction, G_TYPE_BOOLEAN, foreign, G_TYPE_NONE);
    }
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_autofree char* report = jsc_exception_report(exception);
        g_warning("ostral web extension: installing the bridge failed: %s", report);
        jsc_context_clear_exception(context);
    }
}

} // namespace

// The start-up data is the portal's origin (see BridgeWire.h). The engine looks the entry point
// up by this name.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                               const GVariant* data) {
    auto* variant = const_cast<GVariant*>(data); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (const char* origin = ostral::BridgeWire::portalOriginOf(variant)) {
        gPortalOrigin = origin;
    }
    gProbeWorld = webkit_script_world_new_with_name("ostral-probe");
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(windowObjectCleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
}
// NOLINTEND(readability-identifier-naming)
