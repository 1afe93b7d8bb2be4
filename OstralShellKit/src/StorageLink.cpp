/*
 * Rewrites a storage link that shares the backend's host so that it is fetched with the backend's
 * scheme and port. The link keeps its host, path and query but loses its user info and fragment. A
 * link on another host, or one that does not parse, comes back unchanged.
 */
#include <OstralShellKit/StorageLink.h>

#include <glib.h>

namespace ostral {

std::string storageDownloadURL(std::string_view link, std::string_view backendURL) {
    std::string linkText(link);
    const std::string backendText(backendURL);
    g_autoptr(GUri) linkURI = g_uri_parse(linkText.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    g_autoptr(GUri) backendURI = g_uri_parse(backendText.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (linkURI == nullptr || backendURI == nullptr || g_uri_get_host(linkURI) == nullptr ||
        g_uri_get_host(backendURI) == nullptr ||
        g_ascii_strcasecmp(g_uri_get_host(linkURI), g_uri_get_host(backendURI)) != 0) {
        return linkText;
    }
    g_autoptr(GUri) fetched = g_uri_build(
        G_URI_FLAGS_ENCODED, g_uri_get_scheme(backendURI), nullptr, g_uri_get_host(linkURI),
        g_uri_get_port(backendURI), g_uri_get_path(linkURI), g_uri_get_query(linkURI), nullptr);
    g_autofree char* text = g_uri_to_string(fetched);
    return text;
}

} // namespace ostral
