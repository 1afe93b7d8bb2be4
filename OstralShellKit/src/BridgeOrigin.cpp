/*
 * Builds bridge origins whose scheme and host are stored ASCII-lowercased whatever case they were
 * given in, and reads them from URLs with GUri.
 */
#include <Base/Text.h>
#include <OstralShellKit/BridgeOrigin.h>

#include <glib.h>

#include <memory>

namespace ostral {

BridgeOrigin::BridgeOrigin(std::string_view schemeText, std::string_view hostText, int portNumber)
    : scheme(text::asciiLowercased(schemeText))
    , host(text::asciiLowercased(hostText))
    , port(portNumber) {}

std::optional<BridgeOrigin> BridgeOrigin::fromUrl(std::string_view url) {
    // GUri reads C strings: text with a NUL inside would be read only up to it.
    if (url.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string text(url);
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
        g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr), &g_uri_unref);
    if (!uri) {
        return std::nullopt;
    }
    const char* host = g_uri_get_host(uri.get());
    // GUri reports -1 for a URL with no port; that and any other non-positive port are stored as
    // 0, and a missing host is stored as empty.
    const int port = g_uri_get_port(uri.get());
    return BridgeOrigin(g_uri_get_scheme(uri.get()), host != nullptr ? host : "",
                        port > 0 ? port : 0);
}

} // namespace ostral
