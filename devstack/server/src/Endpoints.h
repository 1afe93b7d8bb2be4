#pragma once

#include "Catalog.h"
#include "Db.h"
#include "Http.h"
#include "Jwt.h"
#include "ServerOptions.h"
#include "Tokens.h"

#include <string_view>

namespace ostral::devstack {

// What each endpoint group uses of the server. Server builds them for a request; the references
// stay valid as long as the server.
struct AuthContext {
    const ServerOptions& options; // the JWT secret and the lifetime of issued tokens
    const Tokens& tokens;
    Db& db;
    std::string issuer; // "http://127.0.0.1:<port>/auth/v1", the issuer of access tokens
};

struct RestContext {
    Db& db;
    // Read again when a request names a table or function it does not know (yet).
    Catalog& catalog;
};

// The one bucket that anyone may read without a key, at /storage/v1/object/public/<bucket>/...
inline constexpr std::string_view kPublicBucket = "updates";

struct StorageContext {
    const ServerOptions& options; // the JWT secret and the folder of the stored objects
    const Tokens& tokens;
};

// The endpoint groups behind Server::handle. `subpath` is the request path after the group's
// prefix ("/auth/v1", "/rest/v1", "/storage/v1"), e.g. "/token" or "/live_calls".
HttpResponse handleAuth(const AuthContext& context, const HttpRequest& request,
                        std::string_view subpath);
HttpResponse handleRest(const RestContext& context, const HttpRequest& request,
                        std::string_view subpath, const Principal& principal);
HttpResponse handleStorage(const StorageContext& context, const HttpRequest& request,
                           std::string_view subpath, const std::optional<std::string>& apiKey);

// 401 PGRST301 (undecodable or badly signed) or PGRST303 (expired, not yet valid).
HttpResponse restJwtError(const JwtError& error);

// PostgREST's error body {"code","details","hint","message"}.
HttpResponse restError(int status, std::string_view code, std::string_view message,
                       const std::optional<std::string>& details = std::nullopt,
                       const std::optional<std::string>& hint = std::nullopt);

} // namespace ostral::devstack
