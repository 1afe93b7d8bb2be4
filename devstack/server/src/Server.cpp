/*
 * Runs the local backend's HTTP listeners on libsoup: one for the API and, when a portal folder is
 * given, a second one for the demo portal. A request passes through onEarly, which refuses a
 * declared body over the limit before it is read, then onRequest, which copies the libsoup message
 * into an HttpRequest, then Server::handle, which checks the API key and routes by path prefix to
 * the auth, REST or storage handler; applyResponse writes the answer back. The request-finished
 * signal logs every answer on stderr. Server::start keeps a fixed order: database and catalog,
 * handlers, realtime, listening, portal (which needs the bound port), then the port files.
 */
#include "Server.h"

#include "Endpoints.h"
#include "RestQuery.h"

// The realtime endpoint is built in once its sources are present.
#if __has_include("Realtime.h") && __has_include("Realtime.cpp")
#include "Realtime.h"
// Checked in Server::start; when it is not defined, no realtime service is registered.
#define OSTRAL_DEVSTACK_HAS_REALTIME 1
#endif

#include <Base/Text.h>

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ostral::devstack {
namespace {

// 1024 * 1024 = 1,048,576 bytes, checked against the declared Content-Length in onEarly and
// against the body actually received in onRequest.
constexpr std::size_t maxBodyBytes = std::size_t{1024} * 1024;

// Sent as Access-Control-Allow-Headers on a preflight only when the request names no headers of
// its own.
const char* const corsAllowHeaders =
    "authorization, x-client-info, apikey, content-type, accept, accept-profile, "
    "content-profile, prefer, range, x-supabase-api-version, x-upsert, cache-control";
const char* const corsExposeHeaders =
    "Content-Range, Content-Location, X-Supabase-Api-Version, x-sb-error-code, Location";

// substr clamps to the text's length, so a prefix longer than the text compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The part of `path` after `prefix` when the path is the prefix or continues with '/'.
std::optional<std::string_view> under(std::string_view path, std::string_view prefix) {
    // For example, with prefix "/auth/v1": "/auth/v1/token" gives "/token", "/auth/v1" gives "",
    // and "/auth/v10" gives nullopt because the rest starts with '0'.
    if (!startsWith(path, prefix)) {
        return std::nullopt;
    }
    const auto rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') {
        return std::nullopt;
    }
    return rest;
}

// Every answer gets these, errors included, so that pages on other origins can read it.
void addCors(HttpResponse& response) {
    response.withHeader("Access-Control-Allow-Origin", "*")
        .withHeader("Access-Control-Expose-Headers", corsExposeHeaders);
}

// The gateway's error shape, e.g. {"message": "Invalid API key"}.
HttpResponse gatewayError(int status, std::string_view message) {
    return HttpResponse::json(status, {{"message", message}});
}

void collectHeader(const char* name, const char* value, gpointer data) {
    // Names are lowercased so that lookups with lowercase names find a header however the client
    // spelled it.
    static_cast<HttpRequest*>(data)->headers.emplace_back(text::asciiLowercased(name), value);
}

void applyResponse(SoupServerMessage* message, const HttpResponse& response) {
    // A null reason phrase lets libsoup use the standard phrase for the status.
    soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // Only a response with a content type gets a body, so one with an empty type sends no body.
    if (!response.contentType.empty()) {
        soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY,
                                         response.body.data(), response.body.size());
    }
}

// The early handler runs once the headers have arrived, before the body is read. Setting a status
// here lets libsoup answer without reading the body, and "Connection: close" keeps the connection
// from being reused.
void onEarly(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const goffset length = soup_message_headers_get_content_length(headers);
    if (length > static_cast<goffset>(maxBodyBytes)) {
        HttpResponse response = gatewayError(413, "Request Entity Too Large");
        addCors(response);
        applyResponse(message, response);
        soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                     "Connection", "close");
    }
}

// Answers synchronously on the main context; `data` is the Server given at registration.
void onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
    auto* server = static_cast<Server*>(data);
    GUri* uri = soup_server_message_get_uri(message);
    HttpRequest request;
    request.method = soup_server_message_get_method(message);
    char* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
    // Unescaping can fail, e.g. on a malformed escape; the request is then answered with 400
    // without reaching handle.
    if (path == nullptr) {
        HttpResponse response = gatewayError(400, "Bad Request");
        addCors(response);
        applyResponse(message, response);
        return;
    }
    request.path = path;
    g_free(path);
    // The query stays percent-encoded here; parseQueryString decodes it later.
    if (const char* query = g_uri_get_query(uri)) {
        request.rawQuery = query;
    }
    soup_message_headers_foreach(soup_server_message_get_request_headers(message), collectHeader,
                                 &request);
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    // This second check also covers bodies sent without a Content-Length, which onEarly cannot
    // measure.
    if (body != nullptr && body->length > 0) {
        if (static_cast<std::size_t>(body->length) > maxBodyBytes) {
            HttpResponse response = gatewayError(413, "Request Entity Too Large");
            addCors(response);
            applyResponse(message, response);
            return;
        }
        request.body.assign(body->data, static_cast<std::size_t>(body->length));
    }
    applyResponse(message, server->handle(request));
}

void logFinished(const char* listener, SoupServerMessage* message) {
    GUri* uri = soup_server_message_get_uri(message);
    const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
    // Access tokens in query strings (signed links) stay out of the log.
    std::string shownQuery = query != nullptr ? std::string(query) : std::string();
    // Only the first "token=" is masked. For "a=1&token=abc&b=2", token is 4 and end is 13, so 13
    // - 4 - 6 = 3 characters from index 10 become "...", which gives "a=1&token=...&b=2".
    if (const auto token = shownQuery.find("token="); token != std::string::npos) {
        const auto end = shownQuery.find('&', token);
        shownQuery.replace(token + 6,
                           end == std::string::npos ? std::string::npos : end - token - 6, "...");
    }
    std::fprintf(stderr, "%s%s %s%s%s %u\n", listener, soup_server_message_get_method(message),
                 uri != nullptr ? g_uri_get_path(uri) : "?", shownQuery.empty() ? "" : "?",
                 shownQuery.c_str(), soup_server_message_get_status(message));
    std::fflush(stderr);
}

void onFinished(SoupServer*, SoupServerMessage* message, gpointer) {
    logFinished("", message);
}

void onPortalFinished(SoupServer*, SoupServerMessage* message, gpointer) {
    logFinished("portal: ", message);
}

// `data` points at the Server's portal_ member, which lives as long as the portal listener.
void onPortalRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     gpointer data) {
    const auto* site = static_cast<const PortalSite*>(data);
    GUri* uri = soup_server_message_get_uri(message);
    // libsoup keeps the path as sent (percent-encoded); the site decodes it itself.
    applyResponse(
        message, handlePortal(*site, soup_server_message_get_method(message), g_uri_get_path(uri)));
}

// Listens on 127.0.0.1:`port` (0: any free port) and answers the port bound.
Result<int, std::string> listenLocal(SoupServer* soup, int port) {
    // Checked before the cast to guint, so a negative port cannot wrap around.
    if (port < 0 || port > 65535) {
        return Unexpected{fmt::format("bad port {}", port)};
    }
    GError* error = nullptr;
    if (!soup_server_listen_local(soup, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY,
                                  &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return Unexpected{fmt::format("cannot listen on port {}: {}", port, message)};
    }
    // With port 0 the real port comes from the first URI the server reports; it stays 0 when no
    // URI is reported.
    int bound = 0;
    GSList* uris = soup_server_get_uris(soup);
    if (uris != nullptr) {
        bound = g_uri_get_port(static_cast<GUri*>(uris->data));
    }
    // The caller owns both the list and each GUri in it.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return bound;
}

// Written whole under a temporary name, so a reader never sees a partial number.
Result<void, std::string> writePortFile(const std::string& path, int port) {
    // rename replaces `path` in one step, so a reader sees either the old file or the complete new
    // one.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << port << '\n';
        // A failed open or write leaves the stream in a failed state, which is caught here before
        // the rename.
        if (!file) {
            return Unexpected{"cannot write the port file " + temporary};
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return Unexpected{"cannot write the port file " + path};
    }
    return {};
}

} // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options))
    , tokens_(options_.jwtSecret) {}

// Services go first, while the database and the HTTP server still exist. Disconnecting closes the
// listening sockets before the last reference is dropped.
Server::~Server() {
    services_.clear();
    if (portalSoup_ != nullptr) {
        soup_server_disconnect(portalSoup_);
        g_object_unref(portalSoup_);
    }
    if (soup_ != nullptr) {
        soup_server_disconnect(soup_);
        g_object_unref(soup_);
    }
}

Result<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options) {
    // An empty secret is refused before any connection is made, since every key and token depends
    // on it.
    if (options.jwtSecret.empty()) {
        return Unexpected{std::string("a JWT secret is required")};
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Server> server(new Server(std::move(options)));
    auto db = Db::connect(server->options_.pgConninfo);
    if (!db) {
        return Unexpected{"cannot connect to the database: " + db.error().message};
    }
    server->db_ = std::move(db).value();
    // The catalog is read once at start, from the same connection the requests use.
    if (auto loaded = server->catalog_.reload(*server->db_); !loaded) {
        return Unexpected{"cannot read the catalog: " + loaded.error().message};
    }

    server->soup_ = soup_server_new("server-header", "ostral-devstack", nullptr);
    // The raw pointer stays valid because the Server is on the heap and owned by the returned
    // unique_ptr, and the listeners are released in its destructor.
    soup_server_add_early_handler(server->soup_, nullptr, onEarly, server.get(), nullptr);
    soup_server_add_handler(server->soup_, nullptr, onRequest, server.get(), nullptr);
    g_signal_connect(server->soup_, "request-finished", G_CALLBACK(onFinished), nullptr);

#ifdef OSTRAL_DEVSTACK_HAS_REALTIME
    // The realtime endpoint (/realtime/v1/websocket) registers its WebSocket handler on the HTTP
    // server and lives as long as the server.
    auto realtime = registerRealtime({server->options_, server->soup_, server->catalog_});
    if (!realtime) {
        return Unexpected{"cannot start realtime: " + realtime.error()};
    }
    server->services_.push_back(std::move(realtime).value());
#endif

    // Listening starts only after every handler, realtime included, is registered.
    auto port = listenLocal(server->soup_, server->options_.port);
    if (!port) {
        return Unexpected{port.error()};
    }
    server->port_ = *port;
    // The portal comes after the backend's port is known, because its backend URL is built from
    // port_.
    if (!server->options_.portalDir.empty()) {
        if (auto portal = server->startPortal(); !portal) {
            return Unexpected{"cannot serve the portal: " + portal.error()};
        }
    }
    // Written last, so the portal's port file already exists once this one appears.
    if (!server->options_.portFile.empty()) {
        if (auto written = writePortFile(server->options_.portFile, server->port_); !written) {
            return Unexpected{written.error()};
        }
    }
    return server;
}

Result<void, std::string> Server::startPortal() {
    // realpath makes the folder absolute and resolves links, so portal_.root is the canonical
    // directory.
    char root[PATH_MAX];
    if (realpath(options_.portalDir.c_str(), root) == nullptr ||
        !g_file_test(root, G_FILE_TEST_IS_DIR)) {
        return Unexpected{"the portal folder " + options_.portalDir + " does not exist"};
    }
    portal_.root = root;
    // Without an explicit path, the client library's bundle is looked up under the portal folder's
    // node_modules.
    portal_.supabaseJs =
        !options_.portalSupabaseJs.empty()
            ? options_.portalSupabaseJs
            : portal_.root + "/node_modules/@supabase/supabase-js/dist/umd/supabase.js";
    if (!g_file_test(portal_.supabaseJs.c_str(), G_FILE_TEST_IS_REGULAR)) {
        // The page then shows that it has no client; everything else still works.
        std::fprintf(stderr, "portal: %s is missing (run scripts/install-deps)\n",
                     portal_.supabaseJs.c_str());
    }
    portal_.backendUrl = fmt::format("http://127.0.0.1:{}", port_);
    portal_.anonKey = Jwt::anonKey(options_.jwtSecret);

    portalSoup_ = soup_server_new("server-header", "ostral-devstack", nullptr);
    // onEarly ignores its data, so null is passed; portal requests get the same body limit as the
    // API.
    soup_server_add_early_handler(portalSoup_, nullptr, onEarly, nullptr, nullptr);
    soup_server_add_handler(portalSoup_, nullptr, onPortalRequest, &portal_, nullptr);
    g_signal_connect(portalSoup_, "request-finished", G_CALLBACK(onPortalFinished), nullptr);
    auto port = listenLocal(portalSoup_, options_.portalPort);
    if (!port) {
        return Unexpected{port.error()};
    }
    portalPort_ = *port;
    if (!options_.portalPortFile.empty()) {
        return writePortFile(options_.portalPortFile, portalPort_);
    }
    return {};
}

std::string Server::issuer() const {
    return fmt::format("http://127.0.0.1:{}/auth/v1", port_);
}

HttpResponse Server::handle(const HttpRequest& request) {
    HttpResponse response;
    // A preflight is answered before the key check, since browsers send a preflight without the
    // request's headers.
    if (request.method == "OPTIONS") {
        response = HttpResponse::empty(200);
        response
            .withHeader("Access-Control-Allow-Methods",
                        "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS")
            .withHeader("Access-Control-Allow-Headers",
                        request.header("access-control-request-headers").value_or(corsAllowHeaders))
            .withHeader("Access-Control-Max-Age", "3600");
        addCors(response);
        return response;
    }
    const auto query = parseQueryString(request.rawQuery);
    // The apikey header wins; otherwise the first apikey query parameter is used.
    std::optional<std::string> apiKey = request.header("apikey");
    if (!apiKey) {
        for (const auto& [name, value] : query) {
            if (name == "apikey") {
                apiKey = value;
                break;
            }
        }
    }
    const std::string_view path = request.path;
    // Signed storage links are opened by browsers and viewers that send no key; the token in the
    // link is their credential. The public bucket needs none either.
    const bool signedDownload = (request.method == "GET" || request.method == "HEAD") &&
                                (startsWith(path, "/storage/v1/object/sign/") ||
                                 startsWith(path, "/storage/v1/object/public/"));
    // Signed and public downloads skip both key checks; any other request needs a key equal to the
    // anon key or the service key.
    if (!signedDownload && !apiKey) {
        response = gatewayError(401, "No API key found in request");
    } else if (!signedDownload && !tokens_.isApiKey(*apiKey)) {
        response = gatewayError(401, "Invalid API key");
    } else if (const auto auth = under(path, "/auth/v1")) {
        response = handleAuth({options_, tokens_, *db_, issuer()}, request, *auth);
    } else if (const auto rest = under(path, "/rest/v1")) {
        // The bearer token, or the API key itself when there is none, decides the role of the REST
        // call.
        auto principal = tokens_.principalFor(request, *apiKey);
        response = principal ? handleRest({*db_, catalog_}, request, *rest, *principal)
                             : restJwtError(principal.error());
    } else if (const auto storage = under(path, "/storage/v1")) {
        // apiKey stays optional here because signed and public downloads may arrive without one.
        response = handleStorage({options_, tokens_}, request, *storage, apiKey);
    } else {
        response = gatewayError(404, "no Route matched with those values");
    }
    addCors(response);
    return response;
}

} // namespace ostral::devstack
