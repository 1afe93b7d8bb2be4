#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ostral::jwt {

// Which spellings of base64url a decoder takes. Both refuse characters outside their alphabet
// and a dangling sixth bit group; neither skips anything, unlike GLib's decoder, which would let
// a mangled token through.
enum class Base64UrlForm {
    // Only the form JWTs are written in: the URL alphabet, no padding, unused bits zero. Used
    // where a token's bytes are checked against its signature.
    canonical,
    // Also the standard alphabet's "+" and "/", padding at the end (never more than the full
    // form has) and unused bits set. Used where a token is only read.
    tolerant,
};

std::optional<std::string> decodeBase64Url(std::string_view text, Base64UrlForm form);

// The claims of a token, read without checking its signature: the token must have exactly three
// dot-separated parts, and its middle part must be base64url (the tolerant form) of a JSON
// object. Anything else gives no claims.
std::optional<nlohmann::json> claims(std::string_view token);

} // namespace ostral::jwt
