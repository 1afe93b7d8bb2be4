/*
 * Carries a portal's request to open one of its paths in another window or tab, as JSON in both
 * directions, and turns such a path into a full URL against the portal's base. Encoding writes
 * four keys. Decoding reads the same four and stops at the first one that is missing or of the
 * wrong type, or, for the path, that the bridge's path rule rejects. resolvePortalURL applies that
 * rule again, so a path it resolves has been checked whether or not it came through decode.
 */
#include <OstralShellKit/BridgeValidator.h>
#include <OstralShellKit/PortalWindowRequest.h>

#include <glib.h>

#include <memory>
#include <utility>

namespace ostral {

PortalWindowRequest PortalWindowRequest::makeDefault() {
    return PortalWindowRequest{Uuid::random(), "/", false, false};
}

Json PortalWindowRequest::encode() const {
    return Json{{"id", id.lowercased()}, {"path", path}, {"asTab", asTab}, {"beside", beside}};
}

std::string PortalWindowRequest::encodedText() const {
    // An indent of -1 writes compact text. The replace handler puts a replacement character in
    // place of bytes that are not UTF-8 instead of throwing.
    return encode().dump(-1, ' ', false, Json::error_handler_t::replace);
}

decode::Result<PortalWindowRequest> PortalWindowRequest::decode(const Json& value) {
    auto object = decode::object(value);
    if (!object) {
        return decode::failureOf(object);
    }
    auto id = decode::requiredUuid(value, "id");
    if (!id) {
        return decode::failureOf(id);
    }
    auto path = decode::requiredString(value, "path");
    if (!path) {
        return decode::failureOf(path);
    }
    if (!BridgeValidator::isSafePath(*path)) {
        // The key is known to be present here because requiredString succeeded, so at() finds it,
        // and the failure carries the raw value.
        return Unexpected{decode::corrupted("path", value.at("path"))};
    }
    auto asTab = decode::requiredBool(value, "asTab");
    if (!asTab) {
        return decode::failureOf(asTab);
    }
    auto beside = decode::requiredBool(value, "beside");
    if (!beside) {
        return decode::failureOf(beside);
    }
    return PortalWindowRequest{*id, std::move(path).value(), *asTab, *beside};
}

decode::Result<PortalWindowRequest> PortalWindowRequest::decode(std::string_view jsonText) {
    return decode::fromText(jsonText, [](const Json& value) { return decode(value); });
}

std::optional<std::string> resolvePortalURL(std::string_view base, std::string_view path) {
    if (!BridgeValidator::isSafePath(path)) {
        return std::nullopt;
    }
    // GUri reads C strings: text with a NUL inside would be read only up to it, and the path rule
    // lets a NUL through.
    if (base.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // The copies give the C calls NUL-terminated strings, which a string_view need not be.
    const std::string baseText(base);
    const std::string pathText(path);
    // g_uri_resolve_relative fails for a base that is not an absolute URL, which is what makes
    // the result absolute.
    const std::unique_ptr<gchar, decltype(&g_free)> resolved(
        g_uri_resolve_relative(baseText.c_str(), pathText.c_str(), G_URI_FLAGS_ENCODED, nullptr),
        &g_free);
    // A path starting with "/" replaces the base's whole path and keeps its scheme and host. A
    // null result means GLib could not resolve the pair.
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

} // namespace ostral
