#pragma once

#include "Http.h"
#include "Jwt.h"

#include <Base/Result.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ostral::devstack {

// Whom a request acts for: the database role and the claims of its token.
struct Principal {
    std::string role;
    nlohmann::json claims = nlohmann::json::object();
};

// The tokens of one JWT secret: the two API keys the server hands out, and the checks of the
// tokens requests bring.
class Tokens {
public:
    explicit Tokens(std::string secret);

    const std::string& anonKey() const { return anonKey_; }
    const std::string& serviceKey() const { return serviceKey_; }
    bool isApiKey(std::string_view key) const;
    Result<nlohmann::json, JwtError> verify(std::string_view token) const;

    // The principal of a request: the claims of its bearer token, or of the API key when it
    // sends none.
    Result<Principal, JwtError> principalFor(const HttpRequest& request,
                                             std::string_view apiKey) const;

private:
    std::string secret_;
    std::string anonKey_;
    std::string serviceKey_;
};

} // namespace ostral::devstack
