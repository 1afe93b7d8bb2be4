/*
 * Implements Tokens: both API keys are derived once from the secret, isApiKey compares a key with
 * them exactly, and principalFor picks the request's bearer token or else its API key, verifies it
 * with verify and reads its role.
 */
#include "Tokens.h"

#include <Base/Text.h>

#include <utility>

namespace ostral::devstack {

Tokens::Tokens(std::string secret)
    : secret_(std::move(secret))
    , anonKey_(Jwt::anonKey(secret_))
    , serviceKey_(Jwt::serviceKey(secret_)) {}

bool Tokens::isApiKey(std::string_view key) const {
    return key == anonKey_ || key == serviceKey_;
}

Result<nlohmann::json, JwtError> Tokens::verify(std::string_view token) const {
    return Jwt::verify(token, secret_);
}

Result<Principal, JwtError> Tokens::principalFor(const HttpRequest& request,
                                                 std::string_view apiKey) const {
    std::string token(apiKey);
    if (const auto authorization = request.header("authorization")) {
        // "Bearer" is matched without regard to case, as the gateway does.
        if (authorization->size() > 7 &&
            text::asciiLowercased(authorization->substr(0, 7)) == "bearer ") {
            token = authorization->substr(7);
        } else {
            return Unexpected{JwtError{JwtErrorKind::malformed, "Expected 3 parts in JWT; got 1"}};
        }
    }
    auto claims = verify(token);
    if (!claims) {
        return Unexpected{std::move(claims).error()};
    }
    const auto role = claims->find("role");
    Principal principal;
    // A token without a string role acts as "anon".
    principal.role = role != claims->end() && role->is_string() ? role->get<std::string>() : "anon";
    principal.claims = std::move(claims).value();
    return principal;
}

} // namespace ostral::devstack
