/*
 * Serves stored objects from the storage folder by two routes: the public bucket, readable without
 * a key, and signed links. POST on /object/sign/<key> checks the caller's role and the object,
 * then signs a JWT whose claims hold the key ("url"), "iat" and "exp", and returns it inside a
 * signedURL. GET or HEAD on the same path verifies that token and its url claim before serveFile
 * reads the file. objectKey checks every key's shape first, and objectFile keeps the file inside
 * the storage folder.
 */
#include "Endpoints.h"
#include "Files.h"
#include "RestQuery.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace ostral::devstack {
namespace {

// 64 * 1024 * 1024 = 67,108,864 bytes, the largest object this server returns.
constexpr std::size_t maxServedBytes = std::size_t{64} * 1024 * 1024;

// statusCode is sent as a string, e.g. "404".
HttpResponse storageError(int status, std::string_view error, std::string_view message) {
    return HttpResponse::json(
        status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

// "<bucket>/<path>" when it is UTF-8 and every segment is a plain name: no empty, "." or ".."
// segment, no backslash or NUL, not absolute.
std::optional<std::string> objectKey(std::string_view text) {
    // The key goes into a token's JSON claims, which must be UTF-8.
    if (text.empty() || text.front() == '/' ||
        !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::nullopt;
    }
    std::size_t start = 0;
    std::size_t segments = 0;
    // `<=` makes the loop examine the part after the last '/', so a trailing slash yields an empty
    // segment and is rejected. For "a/b/", the segments are "a", "b" and then "" at start 4, which
    // fails.
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto segment = text.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\\') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        ++segments;
        start = end + 1;
    }
    // A key needs a bucket and at least one name under it, so "avatars" alone is rejected.
    if (segments < 2) {
        return std::nullopt;
    }
    return std::string(text);
}

// The file of `key` under the storage folder, resolved through links and still inside it.
std::optional<std::string> objectFile(const StorageContext& context, const std::string& key) {
    return regularFileUnder(context.options.storageDir, key);
}

std::string contentTypeOf(const std::string& file, const std::string& data) {
    gboolean uncertain = FALSE;
    // The type is guessed from the file name and at most the first 4096 bytes; with no guess the
    // answer is application/octet-stream.
    gchar* guessed =
        g_content_type_guess(file.c_str(), reinterpret_cast<const guchar*>(data.data()),
                             std::min<std::size_t>(data.size(), 4096), &uncertain);
    gchar* mime = guessed != nullptr ? g_content_type_get_mime_type(guessed) : nullptr;
    std::string type = mime != nullptr ? mime : "application/octet-stream";
    g_free(mime);
    g_free(guessed);
    return type;
}

HttpResponse createSignedUrl(const StorageContext& context, const HttpRequest& request,
                             const std::string& key, const std::optional<std::string>& apiKey) {
    // With no API key an empty token is verified, unless an authorization header is sent, so the
    // call ends in 400 InvalidJWT.
    auto principal = context.tokens.principalFor(request, apiKey.value_or(""));
    if (!principal) {
        return storageError(400, "InvalidJWT", principal.error().message);
    }
    // Only signed-in users and the service role may sign; an anon token gets 403.
    if (principal->role != "authenticated" && principal->role != "service_role") {
        return storageError(403, "Unauthorized", "new row violates row-level security policy");
    }
    // Parsing does not throw; invalid JSON comes back as a discarded value.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return storageError(400, "InvalidRequest", "Body is not valid JSON");
    }
    const auto expiresIn = body.find("expiresIn");
    if (expiresIn == body.end() || !expiresIn->is_number()) {
        return storageError(400, "InvalidRequest", "body must have required property 'expiresIn'");
    }
    const double seconds = expiresIn->get<double>();
    // The negated comparison also refuses values that compare false, such as NaN. The upper bound
    // is 100 years: 60 * 60 * 24 * 365 * 100 = 3,153,600,000 seconds.
    if (!(seconds >= 1) || seconds > 60.0 * 60 * 24 * 365 * 100) {
        return storageError(400, "InvalidRequest", "body/expiresIn must be >= 1");
    }
    // The object must exist when the link is made; it is looked up again when the link is opened.
    if (!objectFile(context, key)) {
        return storageError(404, "not_found", "Object not found");
    }
    // The fraction of expiresIn is cut off, e.g. 60.9 gives exp = now + 60.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const nlohmann::json claims = {
        {"url", key}, {"iat", now}, {"exp", now + static_cast<std::int64_t>(seconds)}};
    const std::string token = Jwt::sign(claims, context.options.jwtSecret);
    // The link is relative to the storage endpoint and ends with the token as its query.
    return HttpResponse::json(200, {{"signedURL", "/object/sign/" + key + "?token=" + token}});
}

HttpResponse serveFile(const StorageContext& context, const HttpRequest& request,
                       const std::string& key);

HttpResponse serveSigned(const StorageContext& context, const HttpRequest& request,
                         const std::string& key) {
    std::optional<std::string> token;
    // When the query repeats token, the last one wins.
    for (const auto& [name, value] : parseQueryString(request.rawQuery)) {
        if (name == "token") {
            token = value;
        }
    }
    if (!token) {
        return storageError(400, "InvalidRequest",
                            "querystring must have required property 'token'");
    }
    auto claims = context.tokens.verify(*token);
    if (!claims) {
        return storageError(400, "InvalidJWT",
                            claims.error().kind == JwtErrorKind::expired ? "jwt expired"
                                                                         : claims.error().message);
    }
    const auto url = claims->find("url");
    // The url claim must equal the requested key exactly, so a link signed for one object opens no
    // other.
    if (url == claims->end() || !url->is_string() || url->get<std::string>() != key) {
        return storageError(400, "InvalidSignature", "The url do not match the signature");
    }
    return serveFile(context, request, key);
}

// The stored object `key` as the answer, or the storage service's error.
HttpResponse serveFile(const StorageContext& context, const HttpRequest& request,
                       const std::string& key) {
    // A missing file, or one that resolves outside the storage folder, is answered as not found.
    const auto file = objectFile(context, key);
    if (!file) {
        return storageError(404, "not_found", "Object not found");
    }
    std::ifstream stream(*file, std::ios::binary);
    std::ostringstream data;
    data << stream.rdbuf();
    // Reaching the end of the file is normal; any other stream failure is a read error.
    if (!stream && !stream.eof()) {
        return storageError(500, "InternalError", "The object could not be read");
    }
    std::string bytes = data.str();
    // The whole file is read before its size is compared with the limit.
    if (bytes.size() > maxServedBytes) {
        return storageError(413, "EntityTooLarge", "The object exceeded the maximum allowed size");
    }
    HttpResponse response;
    response.status = 200;
    response.contentType = contentTypeOf(*file, bytes);
    response.withHeader("Cache-Control", "no-cache");
    // HEAD gets the status, type and headers of a GET but an empty body.
    response.body = request.method == "HEAD" ? std::string() : std::move(bytes);
    return response;
}

} // namespace

HttpResponse handleStorage(const StorageContext& context, const HttpRequest& request,
                           std::string_view subpath, const std::optional<std::string>& apiKey) {
    // The public bucket: anyone may read it, without a key (the update feed and its archives).
    constexpr std::string_view publicPrefix = "/object/public/";
    if (subpath.substr(0, publicPrefix.size()) == publicPrefix) {
        const auto key = objectKey(subpath.substr(publicPrefix.size()));
        // The public route serves only keys whose first segment is kPublicBucket, as in
        // <bucket>/file; the trailing '/' keeps a bucket that merely starts with the same letters
        // out.
        if (!key || key->substr(0, kPublicBucket.size() + 1) != std::string(kPublicBucket) + "/") {
            return storageError(400, "InvalidKey", "Invalid key");
        }
        // The key is checked before the method, so a bad key gets 400 even on a POST.
        if (request.method != "GET" && request.method != "HEAD") {
            return storageError(405, "MethodNotAllowed", "Method Not Allowed");
        }
        return serveFile(context, request, *key);
    }
    constexpr std::string_view signPrefix = "/object/sign/";
    // Any other object route gets 404.
    if (subpath.substr(0, signPrefix.size()) != signPrefix) {
        return storageError(404, "not_found", "Route not found");
    }
    const auto key = objectKey(subpath.substr(signPrefix.size()));
    if (!key) {
        return storageError(400, "InvalidKey", "Invalid key");
    }
    // POST creates a signed link, while GET and HEAD open one.
    if (request.method == "POST") {
        return createSignedUrl(context, request, *key, apiKey);
    }
    if (request.method == "GET" || request.method == "HEAD") {
        return serveSigned(context, request, *key);
    }
    return storageError(405, "MethodNotAllowed", "Method Not Allowed");
}

} // namespace ostral::devstack
