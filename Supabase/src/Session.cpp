/*
 * Converts auth sessions and users between structs and JSON. fromJson accepts only an object with
 * non-empty access and refresh tokens and a user with a non-empty id, and when expires_at is
 * absent it works out the expiry from expires_in and the caller's clock. toJson writes the raw
 * user object back, so unknown fields survive a round trip. The file also names auth change events
 * and reads a JWT's exp claim.
 */
#include "JsonText.h"

#include <Base/Jwt.h>
#include <Supabase/Session.h>

#include <cmath>

namespace ostral::supabase {

namespace {

std::optional<std::string> nonEmptyString(const nlohmann::json& object, std::string_view key) {
    // An empty string counts as absent, so empty tokens or ids are refused.
    auto text = json::string(object, key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

// Whole seconds are written as integers, as the auth service and the web client write them.
nlohmann::json secondsValue(double seconds) {
    // Below 2^53 every whole double converts exactly to int64. 1700000000.0 is written as
    // 1700000000, while 1700000000.5, NaN and the infinities stay doubles.
    constexpr double kExactLimit = 9007199254740992.0; // 2^53
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < kExactLimit) {
        return static_cast<std::int64_t>(seconds);
    }
    return seconds;
}

} // namespace

std::string jsonText(const nlohmann::json& value) {
    // The output is compact, and invalid UTF-8 is replaced rather than making dump throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<User> User::fromJson(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto id = nonEmptyString(value, "id");
    if (!id) {
        return std::nullopt;
    }
    // A missing email becomes empty, and the whole object is kept as raw.
    return User{std::move(*id), json::string(value, "email").value_or(""), value};
}

bool Session::isExpired(double nowUnixSeconds) const {
    // A session counts as expired 30 s early: at now 975 with expiresAt 1000, 25 s remain, so it
    // is expired.
    return expiresAt - nowUnixSeconds < 30.0;
}

nlohmann::json Session::toJson() const {
    nlohmann::json userJson = user.raw.is_object() ? user.raw : nlohmann::json::object();
    // The id and a non-empty email overwrite the raw copy; an empty email leaves whatever raw
    // held.
    userJson["id"] = user.id;
    if (!user.email.empty()) {
        userJson["email"] = user.email;
    }
    return nlohmann::json{
        {"access_token", accessToken},   {"token_type", tokenType},
        {"expires_in", expiresIn},       {"expires_at", secondsValue(expiresAt)},
        {"refresh_token", refreshToken}, {"user", std::move(userJson)},
    };
}

std::string Session::toJsonText() const {
    return jsonText(toJson());
}

std::optional<Session> Session::fromJson(const nlohmann::json& value,
                                         std::optional<double> nowUnixSeconds) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto accessToken = nonEmptyString(value, "access_token");
    auto refreshToken = nonEmptyString(value, "refresh_token");
    if (!accessToken || !refreshToken) {
        return std::nullopt;
    }
    const auto userValue = value.find("user");
    if (userValue == value.end()) {
        return std::nullopt;
    }
    auto user = User::fromJson(*userValue);
    if (!user) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> expiresIn = json::integer(value, "expires_in");
    std::optional<double> expiresAt = json::number(value, "expires_at");
    // expires_at wins when present. Without it, now 1000 and expires_in 3600 give 4600. A
    // non-finite clock or a missing expires_in leaves no expiry, and the session is refused.
    if (!expiresAt && nowUnixSeconds && expiresIn && std::isfinite(*nowUnixSeconds)) {
        expiresAt = *nowUnixSeconds + static_cast<double>(*expiresIn);
    }
    if (!expiresAt) {
        return std::nullopt;
    }
    Session session;
    session.accessToken = std::move(*accessToken);
    // token_type defaults to bearer, and a missing expires_in becomes 0.
    session.tokenType = json::string(value, "token_type").value_or("bearer");
    session.refreshToken = std::move(*refreshToken);
    session.expiresIn = expiresIn.value_or(0);
    session.expiresAt = *expiresAt;
    session.user = std::move(*user);
    return session;
}

std::optional<Session> Session::fromJsonText(std::string_view text,
                                             std::optional<double> nowUnixSeconds) {
    const auto value = json::parse(text);
    if (!value) {
        return std::nullopt;
    }
    return fromJson(*value, nowUnixSeconds);
}

std::string_view authChangeEventName(AuthChangeEvent event) {
    switch (event) {
    case AuthChangeEvent::initialSession:
        return "INITIAL_SESSION";
    case AuthChangeEvent::passwordRecovery:
        return "PASSWORD_RECOVERY";
    case AuthChangeEvent::signedIn:
        return "SIGNED_IN";
    case AuthChangeEvent::signedOut:
        return "SIGNED_OUT";
    case AuthChangeEvent::tokenRefreshed:
        return "TOKEN_REFRESHED";
    case AuthChangeEvent::userUpdated:
        return "USER_UPDATED";
    case AuthChangeEvent::userDeleted:
        return "USER_DELETED";
    case AuthChangeEvent::mfaChallengeVerified:
        return "MFA_CHALLENGE_VERIFIED";
    }
    // A value outside the listed enumerators falls through the switch to this name.
    return "UNKNOWN";
}

std::optional<double> jwtExpiry(std::string_view token) {
    // The result is absent when the token yields no claims or has no numeric exp.
    const std::optional<nlohmann::json> claims = jwt::claims(token);
    if (!claims) {
        return std::nullopt;
    }
    return json::number(*claims, "exp");
}

} // namespace ostral::supabase
