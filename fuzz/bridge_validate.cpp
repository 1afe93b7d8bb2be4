// Bridge messages as a page could post them, from frames the engine describes: the first byte
// picks the frame's facts, the rest is the message body as JSON text. Whatever the validator
// accepts must come from the portal's main frame and, written back as a message, be accepted as
// the same command.
#include "FuzzCheck.h"

#include <OstralShellKit/BridgeValidator.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace ostral;
using namespace ostral::BridgeCommands;

// Every message the validator accepts must come from a frame whose scheme, host and port make an
// origin equal to this one, as the check after acceptance requires.
const BridgeOrigin kPortal("https", "portal.example.com", 0);
// Passed unchanged to every validation call, so the text path and the parsed-body path are judged
// against the same backend host.
constexpr std::string_view kBackendHost = "abc.backend.example";

// Bit 0 sets the main-frame flag, bits 1–2 pick the scheme, bits 3–4 the host and bits 5–6 the
// port, while bit 7 is ignored. Each table has four entries, so every two-bit index is in range.
// For example, 0x21 (33) gives main frame, "https", "portal.example.com" and port index 1, which
// is 443.
BridgeMessageSource sourceFrom(std::uint8_t facts) {
    static const std::array<const char*, 4> schemes{"https", "HTTPS", "http", ""};
    static const std::array<const char*, 4> hosts{"portal.example.com", "Portal.Example.COM",
                                                  "evil.example", ""};
    static const std::array<int, 4> ports{0, 443, 8443, -1};
    return BridgeMessageSource{(facts & 1) != 0, schemes[(facts >> 1) & 3], hosts[(facts >> 3) & 3],
                               ports[(facts >> 5) & 3]};
}

// An absent value is written as JSON null rather than left out, so the key is still present in the
// rebuilt message.
Json optionalValue(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The message that asks for `command`.
Json messageFor(const BridgeCommand& command) {
    // Holds one overload per command alternative, because std::visit needs them all. Each key
    // written here must be the one the validator reads, or the round-trip check at the end fails
    // for that command.
    struct Writer {
        Json operator()(const SetNavigation& c) const {
            Json items = Json::array();
            for (const auto& item : c.items) {
                Json written{{"id", item.key},
                             {"title", item.title},
                             {"path", item.path},
                             {"symbol", item.symbol},
                             {"group", optionalValue(item.group)}};
                // The badge key is written only when a badge is present, unlike group, which is
                // always written and becomes null when absent.
                if (item.badge) {
                    written["badge"] = *item.badge;
                }
                items.push_back(std::move(written));
            }
            return {{"type", "setNavigation"}, {"args", {{"items", std::move(items)}}}};
        }
        Json operator()(const SetActivePath& c) const {
            return {{"type", "setActivePath"}, {"args", {{"path", c.path}}}};
        }
        Json operator()(const Dial& c) const {
            return {{"type", "dial"}, {"args", {{"e164", c.e164}}}};
        }
        Json operator()(const OpenExternal& c) const {
            return {{"type", "openExternal"}, {"args", {{"url", c.url}}}};
        }
        Json operator()(const AdoptSession& c) const {
            return {{"type", "adoptSession"},
                    {"args", {{"access_token", c.accessToken}, {"refresh_token", c.refreshToken}}}};
        }
        Json operator()(const OpenPdf& c) const {
            return {{"type", "openPdf"},
                    {"args", {{"url", c.url}, {"title", optionalValue(c.title)}}}};
        }
        Json operator()(const Scan& c) const {
            return {{"type", "scan"}, {"args", {{"id", c.id}, {"accept", c.accept.rawValue()}}}};
        }
        // Placement becomes two booleans: tab is true only for WindowPlacement::tab, and beside
        // only for WindowPlacement::beside.
        Json operator()(const OpenWindow& c) const {
            return {{"type", "openWindow"},
                    {"args",
                     {{"path", c.path},
                      {"tab", c.placement == WindowPlacement::tab},
                      {"beside", c.placement == WindowPlacement::beside}}}};
        }
        Json operator()(const Notify& c) const {
            return {{"type", "notify"},
                    {"args",
                     {{"id", optionalValue(c.id)},
                      {"title", c.title},
                      {"body", c.body},
                      {"path", optionalValue(c.path)}}}};
        }
        // These commands carry no args key at all.
        Json operator()(const SignOut&) const { return {{"type", "signOut"}}; }
        Json operator()(const FocusQuo&) const { return {{"type", "focusQuo"}}; }
    };
    return std::visit(Writer{}, command);
}

// Checks the limits on accepted commands: at most 40 navigation items, badges from 0 to 9999, and
// every path passing isSafePath. The Notify path is checked only when present. Other commands are
// not checked here.
void checkPaths(const BridgeCommand& command) {
    if (const auto* navigation = std::get_if<SetNavigation>(&command)) {
        FUZZ_CHECK(navigation->items.size() <= 40);
        for (const auto& item : navigation->items) {
            FUZZ_CHECK(BridgeValidator::isSafePath(item.path));
            FUZZ_CHECK(!item.badge || (*item.badge >= 0 && *item.badge <= 9999));
        }
    } else if (const auto* active = std::get_if<SetActivePath>(&command)) {
        FUZZ_CHECK(BridgeValidator::isSafePath(active->path));
    } else if (const auto* window = std::get_if<OpenWindow>(&command)) {
        FUZZ_CHECK(BridgeValidator::isSafePath(window->path));
    } else if (const auto* notification = std::get_if<Notify>(&command)) {
        FUZZ_CHECK(!notification->path || BridgeValidator::isSafePath(*notification->path));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is needed to describe the frame, so empty input has nothing to test.
    if (size == 0) {
        return 0;
    }
    const BridgeMessageSource source = sourceFrom(data[0]);
    // The body is the remaining size − 1 bytes, so a one-byte input validates empty text.
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto fromText = BridgeValidator::validateText(text, source, kPortal, kBackendHost);

    // When the text also parses on its own, validating the parsed body must give exactly the same
    // outcome, command or rejection, as validating the text.
    auto body = decode::parse(text);
    if (body) {
        FUZZ_CHECK(BridgeValidator::validate(*body, source, kPortal, kBackendHost) == fromText);
    }
    if (!fromText) {
        const auto& rejection = fromText.error();
        // Every rejection's description must begin with the name of its kind.
        FUZZ_CHECK(rejection.description().starts_with(toString(rejection.kind)));
        // Whatever else is wrong with a message, one from a frame that is not the main frame must
        // be refused as notMainFrame.
        FUZZ_CHECK(source.isMainFrame || rejection == BridgeRejection::notMainFrame());
        // Text that is not JSON must be refused as malformed, unless it was already refused for
        // its frame or origin.
        if (!body && rejection.kind != BridgeRejection::Kind::notMainFrame &&
            rejection.kind != BridgeRejection::Kind::untrustedOrigin) {
            FUZZ_CHECK(rejection == BridgeRejection::malformed());
        }
        return 0;
    }
    // Acceptance implies the main frame and an origin equal to kPortal. For example, facts 0x41
    // (port 8443) can never be accepted.
    FUZZ_CHECK(source.isMainFrame);
    FUZZ_CHECK(BridgeOrigin(source.scheme, source.host, source.port) == kPortal);
    const BridgeCommand& command = fromText.value();
    checkPaths(command);
    // Round trip: the command, written back as a message and validated again from the same source,
    // must come out equal.
    const auto again =
        BridgeValidator::validate(messageFor(command), source, kPortal, kBackendHost);
    FUZZ_CHECK(again && again.value() == command);
    return 0;
}
