/*
 * Decodes base64url in a strict or a lenient spelling and uses the lenient one to read a token's
 * claims. claims splits the token at its two dots, decodes the middle part and accepts it only if
 * that parses as a JSON object.
 */
#include <Base/JsonText.h>
#include <Base/Jwt.h>

#include <cstdint>

namespace ostral::jwt {

namespace {

// The six-bit value of one base64 character, 0 to 63, or -1 when the character is outside the
// alphabet its form allows; '+' and '/' count only in the tolerant form.
int sextet(char c, Base64UrlForm form) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-' || (c == '+' && form == Base64UrlForm::tolerant)) {
        return 62;
    }
    if (c == '_' || (c == '/' && form == Base64UrlForm::tolerant)) {
        return 63;
    }
    return -1;
}

} // namespace

std::optional<std::string> decodeBase64Url(std::string_view text, Base64UrlForm form) {
    if (form == Base64UrlForm::tolerant) {
        std::size_t padding = 0;
        while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
            ++padding;
        }
        text.remove_suffix(padding);
        // The check uses the length after stripping: padding may only fill the last group up to
        // four characters. "YQ==" (two left, room for two) passes, while "YWJj=" (no room) and
        // "==" fail.
        if (padding > (4 - text.size() % 4) % 4) {
            return std::nullopt;
        }
    }
    // One character left over carries six bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t pending = 0;
    int pendingBits = 0;
    for (const char c : text) {
        const int value = sextet(c, form);
        if (value < 0) {
            return std::nullopt;
        }
        pending = (pending << 6) | static_cast<std::uint32_t>(value);
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            bytes.push_back(static_cast<char>((pending >> pendingBits) & 0xffU));
        }
        // Keeps only the bits not yet emitted. For "YR", 24 and 17 give 1553 over twelve bits;
        // byte 97 ("a") goes out and 1 stays in pending, which the canonical form then refuses.
        pending &= (1U << pendingBits) - 1U;
    }
    // Set unused bits would let two spellings stand for the same bytes, which a signature check
    // must not allow.
    if (form == Base64UrlForm::canonical && pending != 0) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<nlohmann::json> claims(std::string_view token) {
    const std::size_t firstDot = token.find('.');
    if (firstDot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t secondDot = token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos ||
        token.find('.', secondDot + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::string> bytes = decodeBase64Url(
        token.substr(firstDot + 1, secondDot - firstDot - 1), Base64UrlForm::tolerant);
    if (!bytes) {
        return std::nullopt;
    }
    Result<nlohmann::json, JsonTextFault> value = parseJsonText(*bytes);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return std::move(value).value();
}

} // namespace ostral::jwt
