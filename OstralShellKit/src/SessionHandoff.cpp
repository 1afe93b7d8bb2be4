#include <OstralShellKit/BridgeScript.h>
#include <OstralShellKit/Decoding.h>
#include <OstralShellKit/SessionHandoff.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace ostral::SessionHandoff {

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Standard Base64 with its padding, and nothing else: no whitespace, no URL-safe letters, no
// padding in the middle. GLib's decoder skips characters it does not know, which would let a
// mangled token through, hence this one.
std::optional<std::string> decodeStrictBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t pending = 0;
    int pendingBits = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = base64Value(c);
        if (value < 0) {
            return std::nullopt;
        }
        pending = (pending << 6) | static_cast<std::uint32_t>(value);
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            bytes.push_back(static_cast<char>((pending >> pendingBits) & 0xffU));
        }
        pending &= (1U << pendingBits) - 1U;
    }
    return bytes;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unicode lower case; the text has passed a strict JSON writer, so it is UTF-8.
std::string lowercased(const std::string& text) {
    std::string result;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
}

void lowercaseString(Json& object, const char* key) {
    const auto value = object.find(key);
    if (value != object.end() && value->is_string()) {
        *value = lowercased(value->get<std::string>());
    }
}

std::optional<std::string> compactJson(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        // Only text that is not UTF-8 makes the writer give up.
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> tokenSubject(std::string_view accessToken) {
    const std::size_t firstDot = accessToken.find('.');
    if (firstDot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t secondDot = accessToken.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos ||
        accessToken.find('.', secondDot + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string payload(accessToken.substr(firstDot + 1, secondDot - firstDot - 1));
    std::replace(payload.begin(), payload.end(), '-', '+');
    std::replace(payload.begin(), payload.end(), '_', '/');
    payload.append((4 - payload.size() % 4) % 4, '=');

    const std::optional<std::string> bytes = decodeStrictBase64(payload);
    if (!bytes) {
        return std::nullopt;
    }
    const decode::Result<Json> claims = decode::parse(*bytes);
    if (!claims.hasValue() || !claims->is_object()) {
        return std::nullopt;
    }
    const auto subject = claims->find("sub");
    if (subject == claims->end() || !subject->is_string()) {
        return std::nullopt;
    }
    std::string text = subject->get<std::string>();
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

bool shouldAdopt(std::string_view offeredAccessToken, std::string_view offeredRefreshToken,
                 const std::optional<Uuid>& currentUserId,
                 const std::optional<std::string>& currentRefreshToken) {
    if (!currentUserId) {
        return false;
    }
    if (currentRefreshToken && *currentRefreshToken == offeredRefreshToken) {
        return false;
    }
    std::optional<std::string> subject = tokenSubject(offeredAccessToken);
    if (!subject) {
        return false;
    }
    // A UUID's canonical text is ASCII, so no other letter can lower-case into it.
    std::transform(subject->begin(), subject->end(), subject->begin(), asciiLower);
    return *subject == currentUserId->lowercased();
}

EarlyRefresh needsEarlyRefresh(double expiresAt, double now) {
    const double remaining = expiresAt - now;
    return EarlyRefresh{remaining < refreshLeadTime, remaining};
}

std::optional<std::string> sessionJSON(const Json& session) {
    std::optional<std::string> encoded = compactJson(session);
    if (!encoded) {
        return std::nullopt;
    }
    const auto user = session.is_object() ? session.find("user") : session.end();
    if (user == session.end() || !user->is_object()) {
        return encoded;
    }
    Json stored = session;
    Json& storedUser = stored["user"];
    lowercaseString(storedUser, "id");
    const auto identities = storedUser.find("identities");
    if (identities != storedUser.end() && identities->is_array()) {
        for (Json& identity : *identities) {
            if (identity.is_object()) {
                lowercaseString(identity, "user_id");
                lowercaseString(identity, "identity_id");
            }
        }
    }
    return compactJson(stored);
}

std::string storageScript(const std::optional<std::string>& sessionJSON, std::string_view key) {
    if (sessionJSON) {
        return "try{localStorage.setItem(" + BridgeScript::jsString(key) + "," +
               BridgeScript::jsString(*sessionJSON) + ")}catch(e){}";
    }
    return "try{localStorage.removeItem(" + BridgeScript::jsString(key) + ")}catch(e){}";
}

std::string sessionEvent(std::optional<std::string_view> accessToken,
                         std::optional<std::string_view> refreshToken) {
    std::string detail = "null";
    if (accessToken && refreshToken) {
        detail = "{access_token:" + BridgeScript::jsString(*accessToken) +
                 ",refresh_token:" + BridgeScript::jsString(*refreshToken) + "}";
    }
    return "window.dispatchEvent(new CustomEvent('ostral:session',{detail:" + detail + "}))";
}

} // namespace ostral::SessionHandoff
