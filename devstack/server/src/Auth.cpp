/*
 * Serves the auth endpoints that the local backend exposes. handleAuth picks a handler by subpath
 * and HTTP method. token reads grant_type and runs either a password login or a refresh-token
 * rotation, each in one database transaction, and both end in sessionJson, which signs an access
 * token and embeds the user object built by userJson. user and logout first resolve the bearer
 * token through caller, which verifies the JWT and checks that its session still exists. Every
 * failure travels as an AuthFailure into errorResponse, which shapes the body according to the
 * caller's API version header.
 */
#include "Endpoints.h"
#include "RestQuery.h"

#include <fmt/format.h>
#include <glib.h>

#include <ctime>
#include <random>

namespace ostral::devstack {
namespace {

// Columns of auth.users as the user object needs them; times in UTC with microseconds.
constexpr const char* userColumns =
    "id::text, email, raw_app_meta_data::text, raw_user_meta_data::text, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
    "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
    "to_char(last_sign_in_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";

// status is the HTTP status. code is sent both in the body and in the x-sb-error-code header.
// message is the human-readable text.
struct AuthFailure {
    int status;
    std::string code;
    std::string message;
};

// Wraps the failure in Unexpected so it converts straight into any Result<T, AuthFailure>; this
// lets it share a ternary with the grant functions in token.
Unexpected<AuthFailure> failure(int status, std::string code, std::string message) {
    return Unexpected{AuthFailure{status, std::move(code), std::move(message)}};
}

// Callers that send X-Supabase-Api-Version (2024-01-01 or later) get {code, message}; older
// callers get {code: status, error_code, msg}.
bool usesNewErrors(const HttpRequest& request) {
    // Fixed-width ISO dates compare correctly as strings. "2024-06-15" passes, "2023-12-31" fails
    // the lower bound, and "2024-1-1" fails the size check. The upper bound rejects text whose
    // characters sort above digits, such as letters.
    const auto version = request.header("x-supabase-api-version");
    return version && version->size() == 10 && *version >= "2024-01-01" && *version <= "9999-99-99";
}

// Every answer passes through here, successes included. The version header is echoed only to
// new-style callers.
HttpResponse authResponse(const HttpRequest& request, HttpResponse response) {
    if (usesNewErrors(request)) {
        response.withHeader("X-Supabase-Api-Version", "2024-01-01");
    }
    return response;
}

// The body carries the error code under different keys in the two styles. In the old style the
// numeric status goes under "code" and the text code moves to "error_code".
HttpResponse errorResponse(const HttpRequest& request, const AuthFailure& error) {
    nlohmann::json body;
    if (usesNewErrors(request)) {
        body = {{"code", error.code}, {"message", error.message}};
    } else {
        body = {{"code", error.status}, {"error_code", error.code}, {"msg", error.message}};
    }
    HttpResponse response = HttpResponse::json(error.status, body);
    response.withHeader("x-sb-error-code", error.code);
    return authResponse(request, std::move(response));
}

// Any database error becomes a 500 whose message carries the driver's primary text.
AuthFailure databaseFailure(const DbError& error) {
    return AuthFailure{500, "unexpected_failure", "Database error: " + error.message};
}

// Go's RFC 3339 with nanoseconds drops trailing zeros of the fraction, and the fraction when
// it is zero.
nlohmann::json goTime(const DbValue& text) {
    // SQL NULL becomes JSON null, which userJson later uses to leave last_sign_in_at out.
    if (!text) {
        return nlohmann::json();
    }
    std::string value = *text;
    const auto dot = value.find('.');
    // Trace: "2024-05-01T10:00:00.120000Z" gives fraction "120000", trimmed to "12", so the result
    // is "…00.12Z". "…00.000000Z" loses the dot and ends "…00Z". Text without a dot or without a
    // trailing Z is returned unchanged.
    if (dot != std::string::npos && !value.empty() && value.back() == 'Z') {
        std::string fraction = value.substr(dot + 1, value.size() - dot - 2);
        while (!fraction.empty() && fraction.back() == '0') {
            fraction.pop_back();
        }
        value = value.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + "Z";
    }
    return value;
}

nlohmann::json jsonColumn(const DbValue& text, nlohmann::json fallback) {
    if (!text) {
        return fallback;
    }
    // Parsing does not throw; bad JSON comes back discarded. Both bad JSON and a stored JSON null
    // fall back to the default.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    return value.is_discarded() || value.is_null() ? fallback : value;
}

nlohmann::json userJson(const DbRows& rows) {
    // Expects one row in userColumns order: 0 id, 1 email, 2 and 3 metadata, 4 to 6 times. at(0)
    // throws on an empty result, so every caller checks for rows first.
    const auto& row = rows.rows.at(0);
    const std::string id = row[0].value_or("");
    const std::string email = row[1].value_or("");
    const nlohmann::json created = goTime(row[4]);
    const nlohmann::json updated = goTime(row[5]);
    const nlohmann::json lastSignIn = goTime(row[6]);
    nlohmann::json identity = {
        {"identity_id", id},
        {"id", id},
        {"user_id", id},
        {"identity_data",
         {{"email", email}, {"email_verified", false}, {"phone_verified", false}, {"sub", id}}},
        {"provider", "email"},
        {"created_at", created},
        {"updated_at", updated},
        {"email", email}};
    // identities starts empty and receives the single email identity at the end, once
    // last_sign_in_at has been settled for both objects.
    nlohmann::json user = {
        {"id", id},
        {"aud", "authenticated"},
        {"role", "authenticated"},
        {"email", email},
        {"phone", ""},
        {"app_metadata", jsonColumn(row[2], {{"provider", "email"},
                                             {"providers", nlohmann::json::array({"email"})}})},
        {"user_metadata", jsonColumn(row[3], nlohmann::json::object())},
        {"identities", nlohmann::json::array()},
        {"created_at", created},
        {"updated_at", updated},
        {"is_anonymous", false}};
    // Accounts are made by the command line, confirmed from the start.
    user["email_confirmed_at"] = created;
    user["confirmed_at"] = created;
    // last_sign_in_at is added to both objects only for users who have signed in; otherwise the
    // key is absent rather than null.
    if (!lastSignIn.is_null()) {
        user["last_sign_in_at"] = lastSignIn;
        identity["last_sign_in_at"] = lastSignIn;
    }
    user["identities"].push_back(std::move(identity));
    return user;
}

std::string randomToken() {
    std::random_device source;
    std::string bytes;
    // Six 32-bit draws, emitted low byte first, give 24 bytes. That is a multiple of 3, so the
    // base64url text is exactly 32 characters.
    for (int i = 0; i < 6; ++i) {
        const auto word = source();
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>(word >> shift & 0xFF);
        }
    }
    return base64UrlEncode(bytes);
}

// Parameters reach PQexecParams as C strings (see Db::execOnce), where an embedded NUL would cut
// the value short. Such input is refused before it gets there.
bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

Result<nlohmann::json, AuthFailure> parseBody(const HttpRequest& request) {
    // An empty body counts as {}. Arrays, numbers and bad JSON all fail with bad_json.
    auto body = nlohmann::json::parse(request.body.empty() ? std::string("{}") : request.body,
                                      nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return failure(400, "bad_json", "Could not parse request body as JSON");
    }
    return body;
}

std::string stringField(const nlohmann::json& body, const char* name) {
    const auto found = body.find(name);
    // A missing or non-string field reads as empty, so a wrong type is treated the same as an
    // absent field.
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A new session (or a refreshed one) for the user in `users` (one row of userColumns).
nlohmann::json sessionJson(const AuthContext& context, const DbRows& users,
                           const std::string& sessionId, const std::string& refreshToken) {
    nlohmann::json user = userJson(users);
    // Trace with now = 1000 and jwtExpirySeconds = 3600: exp and expires_at are both 4600 and
    // expires_in is 3600. amr names the password method even when the session was refreshed.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t expiresIn = context.options.jwtExpirySeconds;
    const nlohmann::json claims = {
        {"iss", context.issuer},
        {"sub", user["id"]},
        {"aud", "authenticated"},
        {"exp", now + expiresIn},
        {"iat", now},
        {"email", user["email"]},
        {"phone", ""},
        {"app_metadata", user["app_metadata"]},
        {"user_metadata", user["user_metadata"]},
        {"role", "authenticated"},
        {"aal", "aal1"},
        {"amr", nlohmann::json::array({{{"method", "password"}, {"timestamp", now}}})},
        {"session_id", sessionId},
        {"is_anonymous", false}};
    return {{"access_token", Jwt::sign(claims, context.options.jwtSecret)},
            {"token_type", "bearer"},
            {"expires_in", expiresIn},
            {"expires_at", now + expiresIn},
            {"refresh_token", refreshToken},
            {"user", std::move(user)}};
}

Result<nlohmann::json, AuthFailure> passwordGrant(const AuthContext& context,
                                                  const nlohmann::json& body) {
    const std::string email = stringField(body, "email");
    const std::string password = stringField(body, "password");
    // validation_failed is given only when both email and phone are absent. A phone without an
    // email falls through to invalid_credentials.
    if (email.empty() && stringField(body, "phone").empty()) {
        return failure(400, "validation_failed", "missing email or phone");
    }
    if (email.empty() || password.empty() || hasNul(email) || hasNul(password)) {
        return failure(400, "invalid_credentials", "Invalid login credentials");
    }
    auto result = context.db.inTransaction([&](Db& db) -> Result<nlohmann::json, DbError> {
        // A single UPDATE both checks the password, hashing it with the stored hash as salt, and
        // stamps last_sign_in_at. The input email is lowercased, the stored one is compared as is.
        // No row means bad credentials and is signalled by returning null JSON.
        auto users = db.exec(fmt::format("UPDATE auth.users SET last_sign_in_at = now() "
                                         "WHERE email = lower($1) AND encrypted_password = "
                                         "crypt($2, encrypted_password) RETURNING {}",
                                         userColumns),
                             {email, password});
        if (!users) {
            return Unexpected{std::move(users).error()};
        }
        if (users->rows.empty()) {
            return nlohmann::json();
        }
        const std::string userId = users->rows[0][0].value_or("");
        // The session row and then its first refresh token are created in the same transaction
        // callback as the sign-in stamp.
        auto session = db.exec(
            "INSERT INTO auth.sessions (user_id) VALUES ($1::uuid) RETURNING id::text", {userId});
        if (!session) {
            return Unexpected{std::move(session).error()};
        }
        const std::string sessionId = session->rows.at(0).at(0).value_or("");
        const std::string token = randomToken();
        if (auto stored = db.exec("INSERT INTO auth.refresh_tokens (token, session_id, user_id) "
                                  "VALUES ($1, $2::uuid, $3::uuid)",
                                  {token, sessionId, userId});
            !stored) {
            return Unexpected{std::move(stored).error()};
        }
        return sessionJson(context, *users, sessionId, token);
    });
    if (!result) {
        return Unexpected{databaseFailure(result.error())};
    }
    // The null returned from inside the transaction is turned into the 400 here, after database
    // errors have already taken the 500 path.
    if (result->is_null()) {
        return failure(400, "invalid_credentials", "Invalid login credentials");
    }
    return std::move(result).value();
}

Result<nlohmann::json, AuthFailure> refreshGrant(const AuthContext& context,
                                                 const nlohmann::json& body) {
    const std::string token = stringField(body, "refresh_token");
    if (token.empty()) {
        return failure(400, "validation_failed", "refresh_token required");
    }
    if (hasNul(token)) {
        return failure(400, "refresh_token_not_found",
                       "Invalid Refresh Token: Refresh Token Not Found");
    }
    // The lambda's error channel carries only DbError, so refusals are recorded here while the
    // lambda returns null JSON. They are checked only after database errors.
    std::optional<AuthFailure> refused;
    auto result = context.db.inTransaction([&](Db& db) -> Result<nlohmann::json, DbError> {
        // FOR UPDATE locks the token row, so two refreshes of one token are serialized. The second
        // one then sees revoked and is refused as already used.
        auto found = db.exec("SELECT session_id::text, user_id::text, revoked FROM "
                             "auth.refresh_tokens WHERE token = $1 FOR UPDATE",
                             {token});
        if (!found) {
            return Unexpected{std::move(found).error()};
        }
        if (found->rows.empty()) {
            refused = AuthFailure{400, "refresh_token_not_found",
                                  "Invalid Refresh Token: Refresh Token Not Found"};
            return nlohmann::json();
        }
        const std::string sessionId = found->rows[0][0].value_or("");
        const std::string userId = found->rows[0][1].value_or("");
        // PostgreSQL prints booleans as 't' or 'f' here. A NULL revoked is treated as not revoked.
        if (found->rows[0][2].value_or("f") == "t") {
            refused = AuthFailure{400, "refresh_token_already_used",
                                  "Invalid Refresh Token: Already Used"};
            return nlohmann::json();
        }
        const std::string next = randomToken();
        // Rotation: the old token is revoked and the new one keeps the same session and records
        // the old token as its parent.
        if (auto revoked =
                db.exec("UPDATE auth.refresh_tokens SET revoked = true WHERE token = $1", {token});
            !revoked) {
            return Unexpected{std::move(revoked).error()};
        }
        if (auto stored = db.exec("INSERT INTO auth.refresh_tokens (token, session_id, user_id, "
                                  "parent) VALUES ($1, $2::uuid, $3::uuid, $4)",
                                  {next, sessionId, userId, token});
            !stored) {
            return Unexpected{std::move(stored).error()};
        }
        auto users = db.exec(
            fmt::format("SELECT {} FROM auth.users WHERE id = $1::uuid", userColumns), {userId});
        if (!users) {
            return Unexpected{std::move(users).error()};
        }
        if (users->rows.empty()) {
            refused = AuthFailure{404, "user_not_found", "User not found"};
            return nlohmann::json();
        }
        return sessionJson(context, *users, sessionId, next);
    });
    if (!result) {
        return Unexpected{databaseFailure(result.error())};
    }
    if (refused) {
        return Unexpected{*refused};
    }
    return std::move(result).value();
}

// sessionId is empty when the JWT carries no string session_id claim.
struct Caller {
    std::string userId;
    std::optional<std::string> sessionId;
};

// The user behind the request's bearer token, as GoTrue checks it for user endpoints.
Result<Caller, AuthFailure> caller(const AuthContext& context, const HttpRequest& request) {
    const auto authorization = request.header("authorization");
    // The header must begin, in any letter case, with "bearer " and contain more than those 7
    // characters. "Bearer " alone is refused.
    if (!authorization || authorization->size() <= 7 ||
        g_ascii_strncasecmp(authorization->c_str(), "bearer ", 7) != 0) {
        return failure(401, "no_authorization", "This endpoint requires a valid Bearer token");
    }
    auto claims = context.tokens.verify(std::string_view(*authorization).substr(7));
    if (!claims) {
        // An expired token gets a fixed reason; other verification errors pass on the verifier's
        // message.
        const std::string reason = claims.error().kind == JwtErrorKind::expired
                                       ? "token has invalid claims: token is expired"
                                       : claims.error().message;
        return failure(403, "bad_jwt",
                       "invalid JWT: unable to parse or verify signature, " + reason);
    }
    const auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string() ||
        !g_uuid_string_is_valid(sub->get<std::string>().c_str())) {
        return failure(403, "bad_jwt", "invalid claim: missing sub claim");
    }
    Caller result{sub->get<std::string>(), std::nullopt};
    // A session_id claim that is not a string is ignored. A string one must be a UUID and name a
    // live session, so tokens of sessions deleted by logout stop working here.
    if (const auto session = claims->find("session_id");
        session != claims->end() && session->is_string()) {
        const std::string id = session->get<std::string>();
        if (!g_uuid_string_is_valid(id.c_str())) {
            return failure(403, "bad_jwt", "invalid claim: session_id claim must be a UUID");
        }
        auto found = context.db.exec("SELECT 1 FROM auth.sessions WHERE id = $1::uuid", {id});
        if (!found) {
            return Unexpected{databaseFailure(found.error())};
        }
        if (found->rows.empty()) {
            return failure(403, "session_not_found",
                           "Session from session_id claim in JWT does not exist");
        }
        result.sessionId = id;
    }
    return result;
}

HttpResponse token(const AuthContext& context, const HttpRequest& request) {
    std::string grant;
    // grant_type comes from the query string, and the last occurrence wins. The body is parsed
    // before the grant is checked, so bad JSON is reported even for an unsupported grant.
    for (const auto& [name, value] : parseQueryString(request.rawQuery)) {
        if (name == "grant_type") {
            grant = value;
        }
    }
    auto body = parseBody(request);
    if (!body) {
        return errorResponse(request, body.error());
    }
    Result<nlohmann::json, AuthFailure> session =
        grant == "password"        ? passwordGrant(context, *body)
        : grant == "refresh_token" ? refreshGrant(context, *body)
                                   : failure(400, "validation_failed", "unsupported_grant_type");
    if (!session) {
        return errorResponse(request, session.error());
    }
    return authResponse(request, HttpResponse::json(200, *session));
}

HttpResponse user(const AuthContext& context, const HttpRequest& request) {
    auto who = caller(context, request);
    if (!who) {
        return errorResponse(request, who.error());
    }
    auto users = context.db.exec(
        fmt::format("SELECT {} FROM auth.users WHERE id = $1::uuid", userColumns), {who->userId});
    if (!users) {
        return errorResponse(request, databaseFailure(users.error()));
    }
    if (users->rows.empty()) {
        return errorResponse(request, AuthFailure{404, "user_not_found",
                                                  "User from sub claim in JWT does not exist"});
    }
    return authResponse(request, HttpResponse::json(200, userJson(*users)));
}

HttpResponse logout(const AuthContext& context, const HttpRequest& request) {
    std::string scope = "global";
    // scope defaults to global and the last occurrence wins. It is validated before the token is
    // checked, so a bad scope answers 400 even without authorization.
    for (const auto& [name, value] : parseQueryString(request.rawQuery)) {
        if (name == "scope") {
            scope = value;
        }
    }
    if (scope != "global" && scope != "local" && scope != "others") {
        return errorResponse(request,
                             AuthFailure{400, "validation_failed", "Unsupported logout scope"});
    }
    auto who = caller(context, request);
    if (!who) {
        return errorResponse(request, who.error());
    }
    // Refresh tokens go with their sessions (ON DELETE CASCADE).
    Result<DbRows, DbError> deleted = DbRows{};
    if (scope == "global") {
        deleted =
            context.db.exec("DELETE FROM auth.sessions WHERE user_id = $1::uuid", {who->userId});
    } else if (who->sessionId && scope == "local") {
        deleted =
            context.db.exec("DELETE FROM auth.sessions WHERE id = $1::uuid", {who->sessionId});
    } else if (who->sessionId) {
        // The others scope removes every session of the user except the current one.
        deleted =
            context.db.exec("DELETE FROM auth.sessions WHERE user_id = $1::uuid AND id <> $2::uuid",
                            {who->userId, who->sessionId});
    }
    if (!deleted) {
        return errorResponse(request, databaseFailure(deleted.error()));
    }
    return authResponse(request, HttpResponse::empty(204));
}

} // namespace

HttpResponse handleAuth(const AuthContext& context, const HttpRequest& request,
                        std::string_view subpath) {
    const auto methodNotAllowed = [&] {
        return errorResponse(request, AuthFailure{405, "method_not_allowed", "Method Not Allowed"});
    };
    // Known paths with the wrong method answer 405, unknown paths answer 404, and /health answers
    // any method.
    if (subpath == "/token") {
        return request.method == "POST" ? token(context, request) : methodNotAllowed();
    }
    if (subpath == "/user") {
        return request.method == "GET" ? user(context, request) : methodNotAllowed();
    }
    if (subpath == "/logout") {
        return request.method == "POST" ? logout(context, request) : methodNotAllowed();
    }
    if (subpath == "/health") {
        return HttpResponse::json(200, {{"version", "devstack"},
                                        {"name", "GoTrue"},
                                        {"description", "The local backend's auth endpoint"}});
    }
    return errorResponse(request, AuthFailure{404, "not_found", "Not Found"});
}

} // namespace ostral::devstack
