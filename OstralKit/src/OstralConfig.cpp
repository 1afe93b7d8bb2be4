/*
 * Turns the build's fixed settings into values the rest of the program reads. Each accessor builds
 * its value in a function-local static on its first call and afterwards returns a reference to
 * that same object. parseOrigin splits origin text into parts, and OriginURL::text puts them back
 * together.
 */
#include <OstralKit/OstralBuildSettings.h>
#include <OstralKit/OstralConfig.h>

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>
#include <string_view>

namespace ostral {

namespace {

// The build refuses settings that are not origin URLs (OstralKit/CMakeLists.txt), so this only
// splits a known-good text.
OriginURL parseOrigin(std::string_view text) {
    OriginURL url;
    const auto schemeEnd = text.find("://");
    url.scheme = std::string(text.substr(0, schemeEnd));
    std::string_view rest = text.substr(schemeEnd + 3);
    const auto colon = rest.find(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        url.port = static_cast<std::uint16_t>(
            std::strtoul(std::string(rest.substr(colon + 1)).c_str(), nullptr, 10));
    }
    return url;
}

} // namespace

std::string OriginURL::text() const {
    // A port of 0 is left out of the text, so an origin parsed without a port gives back the text
    // it came from.
    if (port == 0) {
        return fmt::format("{}://{}", scheme, host);
    }
    return fmt::format("{}://{}:{}", scheme, host, port);
}

namespace OstralConfig {

const OriginURL& backendURL() {
    static const OriginURL url = parseOrigin(build::backendURL);
    return url;
}

const std::string& backendHost() {
    static const std::string host = backendURL().host;
    return host;
}

const std::string& anonKey() {
    static const std::string key = build::anonKey;
    return key;
}

const OriginURL& portalOrigin() {
    static const OriginURL url = parseOrigin(build::portalOrigin);
    return url;
}

const std::string& sessionStorageKey() {
    static const std::string key = fmt::format("sb-{}-auth-token", build::projectRef);
    return key;
}

const std::string& updateFeedURL() {
    static const std::string url = build::updateFeedURL;
    return url;
}

const std::string& updatePublicKey() {
    static const std::string key = [] {
        gsize size = 0;
        // g_base64_decode returns a new buffer that is copied into the string before g_free
        // releases it.
        guchar* bytes = g_base64_decode(build::updatePublicKey, &size);
        std::string decoded(reinterpret_cast<const char*>(bytes), size);
        g_free(bytes);
        return decoded;
    }();
    return key;
}

} // namespace OstralConfig
} // namespace ostral
