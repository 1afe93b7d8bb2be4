#pragma once

// What the web process extension and the UI process say to each other, in one place: the user
// message each bridge call becomes, its parameters, and the start-up data the UI process hands
// the extension. The extension links none of our libraries and is built without our sanitizers,
// so this header needs nothing but GLib and keeps every value constexpr or inline.

#include <glib.h>

namespace ostral::BridgeWire {

// The user message the extension sends to the frame's web view for every call of the page's
// `window.webkit.messageHandlers.ostral.postMessage`.
inline constexpr const char* kMessageName = "ostral.bridge";

// The message's parameters, in this order: whether the sending frame is its page's main frame and
// still shows the document the handler was made for; whether it still shows that document; the
// origin that document had, as the engine serialises one ("null" when opaque); the length in bytes
// of the body as JSON text; the body as JSON text. The body is sent only from the portal's current
// main document and only up to `kMaxBodyBytes`: otherwise it is empty, and for an oversized body
// from the portal the length says what was withheld (empty with length 0: the page's value could
// not be serialised).
inline constexpr const char* kMessageType = "(bbsts)";

// The longest body the extension sends and the UI process reads. The largest message the page has
// a use for (forty sidebar items at their longest) is far below it; anything beyond is refused
// before it costs the UI process anything.
inline constexpr gsize kMaxBodyBytes = gsize{64} * 1024;

// The largest parameters the UI process looks into: the body, the origin and the framing. A
// message beyond it (which the extension never sends) is refused by its size alone.
inline constexpr gsize kMaxParametersBytes = kMaxBodyBytes + gsize{16} * 1024;

// The facts one message carries. The strings are borrowed from the variant they were read from.
struct MessageFacts {
    bool isMainFrame = false;
    bool isCurrentDocument = false;
    const char* origin = "";
    guint64 bodyBytes = 0;
    const char* body = "";
};

// A new floating variant of the message's parameters.
inline GVariant* messageParameters(const MessageFacts& facts) {
    return g_variant_new(kMessageType, static_cast<gboolean>(facts.isMainFrame),
                         static_cast<gboolean>(facts.isCurrentDocument), facts.origin,
                         facts.bodyBytes, facts.body);
}

// Reads a message's parameters into `facts`; false, with `facts` untouched, when `parameters`
// is absent or of another type.
inline bool readMessageParameters(GVariant* parameters, MessageFacts& facts) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kMessageType))) {
        return false;
    }
    gboolean isMainFrame = FALSE;
    gboolean isCurrentDocument = FALSE;
    guint64 bodyBytes = 0;
    g_variant_get(parameters, "(bb&st&s)", &isMainFrame, &isCurrentDocument, &facts.origin,
                  &bodyBytes, &facts.body);
    facts.isMainFrame = isMainFrame != FALSE;
    facts.isCurrentDocument = isCurrentDocument != FALSE;
    facts.bodyBytes = bodyBytes;
    return true;
}

// The user message the extension sends before the portal's own document prints: the page's
// print() asks first, and the UI process lets the engine's print request through only after it.
// Its parameters: whether the frame is its page's current main document, and its origin.
inline constexpr const char* kPrintIntentName = "ostral.print";
inline constexpr const char* kPrintIntentType = "(bs)";

// The UI process asks a page, before it shows a file chooser, whose user activation is live
// (the engine lets a frame open a chooser only while it has one); the reply carries whether a
// frame of the portal's origin has one and whether any other frame has one. Without a reply the
// answer is "nobody", which refuses.
inline constexpr const char* kActivationQueryName = "ostral.activation";
inline constexpr const char* kActivationReplyType = "(bb)";

// The user message the extension sends when a frame is activated: a click, a middle click or a
// form submission reaches its window (the events that start link and form navigations), or a
// frame of another origin than the portal's calls click(), dispatchEvent() or a form's submit
// (which may navigate without reaching the window). Its parameters: whether the frame is foreign
// (of another origin than the portal's), and whether a person did it (a trusted event). It goes
// before the navigation the activation starts, so the UI process knows whose navigation it is;
// repeats of the same report within half a second are left out.
inline constexpr const char* kActivityName = "ostral.activity";
inline constexpr const char* kActivityType = "(bb)";

// How many bridge messages a page may send the UI process: a bucket of `burst` messages that
// refills at `perSecond`, one for the portal's current main document and a small one for every
// other frame. Beyond it the extension drops what a page posts and counts it. The engine hands
// the UI process its messages in one go, so a page's flood would otherwise hold the main loop
// (and with it the ring) for as long as the UI process takes to receive them all; the portal
// sends a handful a second.
struct Allowance {
    double burst;
    double perSecond;
};
inline constexpr Allowance kPortalAllowance{500, 2000};
inline constexpr Allowance kOtherFramesAllowance{20, 50};

// The user message the extension sends before the next message that gets through once it has
// dropped some: whether they came from the portal's main document, and how many.
inline constexpr const char* kDroppedName = "ostral.dropped";
inline constexpr const char* kDroppedType = "(bt)";

// The start-up data ("initialization user data"): the portal's origin as the engine serialises
// one ("scheme://host" with ":port" only when the URL names a port).
inline constexpr const char* kStartupType = "s";

// A new floating variant of the start-up data.
inline GVariant* startupData(const char* portalOrigin) {
    return g_variant_new(kStartupType, portalOrigin);
}

// The portal's origin in the start-up data, borrowed from it; null when the data is absent or of
// another type.
inline const char* portalOriginOf(GVariant* data) {
    if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(kStartupType))) {
        return nullptr;
    }
    return g_variant_get_string(data, nullptr);
}

} // namespace ostral::BridgeWire
