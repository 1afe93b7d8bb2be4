/*
 * Signs and checks HS256 JSON Web Tokens and provides the base64url encoding they use. Signing
 * encodes the fixed header text and the payload text, joins them with a dot, computes an
 * HMAC-SHA256 of that text with the secret and appends its encoding. Verification works in this
 * order: split the token into three parts, check the header's alg, check the signature over the
 * token's own first two parts, and only then decode the claims and test exp and nbf. Decoding is
 * delegated to the library's canonical base64url decoder, and encoding is done here. The two fixed
 * API keys are tokens over a payload built as literal text.
 */
#include "Jwt.h"

#include <Base/Jwt.h>

#include <glib.h>

#include <array>
#include <cmath>
#include <ctime>
#include <vector>

namespace ostral::devstack {
namespace {

// Each character stands for one 6-bit group; the index is that group's value.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Because this exact text is always encoded, every token signed here has the same first part.
constexpr std::string_view headerText = R"({"alg":"HS256","typ":"JWT"})";

// Returns the raw 32-byte digest as a binary string, not hex; `length` is set by GLib to the bytes
// written.
std::string hmacSha256(std::string_view key, std::string_view data) {
    GHmac* hmac =
        g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size());
    g_hmac_update(hmac, reinterpret_cast<const guchar*>(data.data()),
                  static_cast<gssize>(data.size()));
    std::array<guint8, 32> digest{};
    gsize length = digest.size();
    g_hmac_get_digest(hmac, digest.data(), &length);
    g_hmac_unref(hmac);
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// Unequal lengths return at once, but equal-length inputs are always scanned to the end, so the
// time does not depend on where the first difference lies.
bool equalInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

Unexpected<JwtError> fail(JwtErrorKind kind, std::string message) {
    return Unexpected{JwtError{kind, std::move(message)}};
}

// Yields nullopt for bad base64url, for text that does not parse (parse with exceptions off gives
// a discarded value), and for valid JSON that is not an object, such as an array.
std::optional<nlohmann::json> jsonObject(std::string_view base64) {
    auto text = base64UrlDecode(base64);
    if (!text) {
        return std::nullopt;
    }
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// Built as literal text rather than serialized JSON, so the key bytes, and hence the keys for a
// given secret, are identical on every run.
std::string keyPayload(std::string_view role) {
    return std::string(R"({"iss":"ostral-devstack","ref":"127","role":")") + std::string(role) +
           R"(","iat":1765411200,"exp":2080771200})";
}

} // namespace

std::string base64UrlEncode(std::string_view bytes) {
    std::string out;
    // Reserves the padded length as an upper bound; for example, 4 input bytes reserve 8
    // characters but write only 6.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of 3 bytes becomes a 24-bit number, which is split into four 6-bit indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // A leftover of 1 byte writes 2 characters and a leftover of 2 bytes writes 3, with no
    // padding. For example, "M" (0x4D) gives n = 0x4D0000, so the indices are 19 and 16, giving
    // "TQ".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
    } else if (rest == 2) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
    }
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    return jwt::decodeBase64Url(text, jwt::Base64UrlForm::canonical);
}

std::string Jwt::signPayloadText(std::string_view payloadText, std::string_view secret) {
    // The signature covers the ASCII text "<header>.<payload>", and the final token appends its
    // encoding after one more dot.
    std::string signingInput = base64UrlEncode(headerText) + "." + base64UrlEncode(payloadText);
    const std::string signature = hmacSha256(secret, signingInput);
    return signingInput + "." + base64UrlEncode(signature);
}

std::string Jwt::sign(const nlohmann::json& claims, std::string_view secret) {
    return signPayloadText(claims.dump(), secret);
}

Result<nlohmann::json, JwtError> Jwt::verify(std::string_view token, std::string_view secret,
                                             std::int64_t nowUnix) {
    // The token is split at every dot, and empty parts are kept. "a..b" therefore has three parts,
    // and a fourth dot gives four parts, which is refused.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = token.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(token.substr(start));
            break;
        }
        parts.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() != 3) {
        return fail(JwtErrorKind::malformed,
                    "Expected 3 parts in JWT; got " + std::to_string(parts.size()));
    }
    // The header is checked before the signature, so a token with a foreign alg reports
    // unsupportedAlgorithm rather than badSignature; alg must be exactly the string "HS256".
    const auto header = jsonObject(parts[0]);
    if (!header) {
        return fail(JwtErrorKind::malformed, "token is malformed: could not decode the header");
    }
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || *alg != "HS256") {
        return fail(JwtErrorKind::unsupportedAlgorithm, "signing method is not HS256");
    }
    const auto signature = base64UrlDecode(parts[2]);
    // The signed text is taken from the token as it was sent, not re-encoded from the decoded
    // parts, so the MAC is checked over the same bytes the signer used.
    const std::string signingInput =
        std::string(token.substr(0, parts[0].size() + 1 + parts[1].size()));
    if (!signature || !equalInConstantTime(*signature, hmacSha256(secret, signingInput))) {
        return fail(JwtErrorKind::badSignature, "signature is invalid");
    }
    // The claims are decoded only after the signature is accepted, so an unsigned payload is never
    // parsed as claims.
    auto claims = jsonObject(parts[1]);
    if (!claims) {
        return fail(JwtErrorKind::malformed, "token is malformed: could not decode the claims");
    }
    // Both claims are compared as doubles, so integer and fractional values both work. An absent
    // claim sets no limit. At now = 100, exp 100 is already expired, while nbf 100 is accepted.
    const double now = static_cast<double>(nowUnix);
    if (const auto exp = claims->find("exp"); exp != claims->end()) {
        if (!exp->is_number()) {
            return fail(JwtErrorKind::malformed, "token is malformed: exp is not a number");
        }
        if (exp->get<double>() <= now) {
            return fail(JwtErrorKind::expired, "JWT expired");
        }
    }
    if (const auto nbf = claims->find("nbf"); nbf != claims->end()) {
        if (!nbf->is_number()) {
            return fail(JwtErrorKind::malformed, "token is malformed: nbf is not a number");
        }
        if (nbf->get<double>() > now) {
            return fail(JwtErrorKind::notYetValid, "JWT not yet valid");
        }
    }
    return std::move(*claims);
}

Result<nlohmann::json, JwtError> Jwt::verify(std::string_view token, std::string_view secret) {
    // std::time gives whole seconds since the Unix epoch.
    return verify(token, secret, static_cast<std::int64_t>(std::time(nullptr)));
}

std::string Jwt::anonKey(std::string_view secret) {
    return signPayloadText(keyPayload("anon"), secret);
}

std::string Jwt::serviceKey(std::string_view secret) {
    return signPayloadText(keyPayload("service_role"), secret);
}

} // namespace ostral::devstack
