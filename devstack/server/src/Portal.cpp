/*
 * Serves the demo portal as a static site. handlePortal calls route, then adds no-store and
 * nosniff headers to every answer, including errors. route accepts only GET and HEAD and splits
 * the still-encoded path into decoded segments, refusing encoded separators, escapes that fail to
 * decode, and dot-led segments. It then answers, in order: the generated /config.js, the client
 * bundle from its own path, a refusal for node_modules, a regular file under the root, and finally
 * index.html for extensionless paths. Files are read whole and typed by extension.
 */
#include "Portal.h"

#include "Files.h"

#include <Base/Text.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace ostral::devstack {
namespace {

// 16 MiB. A larger file is still read completely, then answered with 413 instead of its bytes.
constexpr std::size_t maxServedBytes = std::size_t{16} * 1024 * 1024;

// The types of the files a static page is made of; anything else is sent as bytes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> contentTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"woff2", "font/woff2"},
    {"webmanifest", "application/manifest+json"},
}};

// Takes the text after the last dot: "app.min.js" gives "js", and a name with no dot gives an
// empty view.
std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The extension is lowercased first, so "LOGO.PNG" gets image/png. Unknown or empty extensions
// fall through to the byte type.
std::string contentTypeOf(std::string_view name) {
    const std::string extension = text::asciiLowercased(extensionOf(name));
    for (const auto& [known, type] : contentTypes) {
        if (extension == known) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

HttpResponse plain(int status, std::string_view message) {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::string(message) + "\n";
    return response;
}

// The decoded segments of the path, or nullopt when the path may not name a file of the site:
// an encoded slash, backslash or NUL, a bad escape, a backslash, a ".", ".." or hidden segment.
// Empty segments ("//", a trailing slash) are dropped.
std::optional<std::vector<std::string>> segmentsOf(std::string_view encodedPath) {
    // Only absolute paths are accepted; an empty path, or one without a leading slash, is a bad
    // path.
    if (encodedPath.empty() || encodedPath.front() != '/') {
        return std::nullopt;
    }
    // The check runs on the lowercased text before decoding, so %2F and %2f are both caught. After
    // decoding, an encoded slash could no longer be told from a real one.
    const std::string lowered = text::asciiLowercased(encodedPath);
    for (const std::string_view refused : {"%2f", "%5c", "%00"}) {
        if (lowered.find(refused) != std::string::npos) {
            return std::nullopt;
        }
    }
    const std::string encoded(encodedPath);
    // GLib returns null for a malformed escape such as "%zz". The returned buffer is owned here
    // and released with g_free.
    const std::unique_ptr<char, decltype(&g_free)> decoded(
        g_uri_unescape_string(encoded.c_str(), nullptr), &g_free);
    if (!decoded) {
        return std::nullopt;
    }
    const std::string_view path = decoded.get();
    std::vector<std::string> segments;
    // Scanning starts after the leading slash and runs up to and including size(), so the last
    // segment is read even without a trailing slash. For example, "/a//b/" yields "a" and "b".
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const auto segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty()) {
            continue;
        }
        // Refusing any segment that starts with a dot covers ".", ".." and hidden names such as
        // ".env" in one test; a backslash that was sent literally is also refused.
        if (segment.front() == '.' || segment.find('\\') != std::string_view::npos) {
            return std::nullopt;
        }
        segments.emplace_back(segment);
    }
    return segments;
}

// The regular file the segments name under the root, with links resolved and still inside it.
std::optional<std::string> fileUnder(const std::string& root,
                                     const std::vector<std::string>& segments) {
    // With no segments the relative path stays empty and names the root itself, which
    // regularFileUnder refuses; route then falls back to index.html.
    std::string relative;
    for (const auto& segment : segments) {
        relative += relative.empty() ? "" : "/";
        relative += segment;
    }
    return regularFileUnder(root, relative);
}

HttpResponse serveFile(const std::string& file) {
    // The whole file is copied into memory. A stream that failed for any reason other than
    // reaching end of file is reported as 500.
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream data;
    data << stream.rdbuf();
    if (!stream && !stream.eof()) {
        return plain(500, "The file could not be read");
    }
    std::string bytes = data.str();
    if (bytes.size() > maxServedBytes) {
        return plain(413, "The file is too large to serve");
    }
    HttpResponse response;
    response.status = 200;
    // The type comes from the resolved path's extension, so a link named page.html that points to
    // a .txt file is sent as text/plain.
    response.contentType = contentTypeOf(file);
    // libsoup sends no body for HEAD but keeps its length in Content-Length.
    response.body = std::move(bytes);
    return response;
}

HttpResponse route(const PortalSite& site, std::string_view method, std::string_view encodedPath) {
    // Every other method gets 405 and an Allow header listing the two methods that are accepted.
    if (method != "GET" && method != "HEAD") {
        HttpResponse response = plain(405, "Method Not Allowed");
        response.withHeader("Allow", "GET, HEAD");
        return response;
    }
    const auto segments = segmentsOf(encodedPath);
    if (!segments) {
        return plain(400, "Bad path");
    }
    // Segments are compared as a whole sequence, so "/config.js/" matches (the trailing slash was
    // dropped) but "/x/config.js" does not.
    const auto is = [&](std::initializer_list<std::string_view> expected) {
        return std::equal(segments->begin(), segments->end(), expected.begin(), expected.end());
    };
    // The script is generated from the site's values on every request, never read from disk, so a
    // config.js file in the folder is shadowed by it.
    if (is({"config.js"})) {
        HttpResponse response;
        response.contentType = "text/javascript; charset=utf-8";
        response.body = portalConfigScript(site);
        return response;
    }
    if (is({"vendor", "supabase.js"})) {
        // The bundle lives outside the root, so it is checked and served by its own path; a
        // missing bundle gives a 404 that names the install step.
        if (!g_file_test(site.supabaseJs.c_str(), G_FILE_TEST_IS_REGULAR)) {
            return plain(404, "supabase-js is not installed: run scripts/install-deps");
        }
        return serveFile(site.supabaseJs);
    }
    // The dependency tree is not part of the site; only the bundle above is.
    if (!segments->empty() && segments->front() == "node_modules") {
        return plain(404, "Not Found");
    }
    if (const auto file = fileUnder(site.root, *segments)) {
        return serveFile(*file);
    }
    // Paths with no extension are treated as page routes. For example, "/" or "/calls/42" gets
    // index.html, while a missing "/logo.png" stays a 404.
    if (segments->empty() || extensionOf(segments->back()).empty()) {
        if (const auto index = fileUnder(site.root, {"index.html"})) {
            return serveFile(*index);
        }
    }
    return plain(404, "Not Found");
}

} // namespace

// ordered_json keeps backendUrl before anonKey. The replace handler substitutes invalid UTF-8
// instead of throwing, and ensure_ascii is off, so other characters are written as they are.
std::string portalConfigScript(const PortalSite& site) {
    nlohmann::ordered_json config;
    config["backendUrl"] = site.backendUrl;
    config["anonKey"] = site.anonKey;
    return "window.OSTRAL_DEMO_CONFIG = " +
           config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";\n";
}

HttpResponse handlePortal(const PortalSite& site, std::string_view method,
                          std::string_view encodedPath) {
    // The headers are added after routing so that they apply to every status, including 400, 404
    // and 405.
    HttpResponse response = route(site, method, encodedPath);
    // The page and its settings change between runs of the local backend (ports, keys).
    response.withHeader("Cache-Control", "no-store")
        .withHeader("X-Content-Type-Options", "nosniff");
    return response;
}

} // namespace ostral::devstack
