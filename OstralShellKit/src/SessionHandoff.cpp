/*
 * Moves a signed-in session between the native shell and the portal page. tokenSubject and
 * shouldAdopt decide whether tokens the page offers are new and carry the subject of the user
 * already signed in here. needsEarlyRefresh compares the remaining lifetime with a lead time.
 * sessionJSON prepares the session for storage with its user identifiers in lower case.
 * storageScript and sessionEvent produce JavaScript that writes or clears that JSON in
 * localStorage and tells the page through a window event.
 */
#include <Base/Jwt.h>
#include <Base/Text.h>
#include <OstralShellKit/BridgeScript.h>
#include <OstralShellKit/Decoding.h>
#include <OstralShellKit/SessionHandoff.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ostral::SessionHandoff {

namespace {

// Unicode lower case; the text has passed a strict JSON writer, so it is UTF-8.
std::string lowercased(const std::string& text) {
    std::string result;
    // The root locale gives language-neutral case mapping, so the result does not depend on the
    // system's language.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
}

void lowercaseString(Json& object, const char* key) {
    const auto value = object.find(key);
    // Only a present string value is changed; a missing key or a value of another type is left as
    // it is.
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
    const std::optional<Json> claims = jwt::claims(accessToken);
    if (!claims) {
        return std::nullopt;
    }
    const auto subject = claims->find("sub");
    if (subject == claims->end() || !subject->is_string()) {
        return std::nullopt;
    }
    std::string text = subject->get<std::string>();
    // An empty sub is treated the same as no sub at all.
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

bool shouldAdopt(std::string_view offeredAccessToken, std::string_view offeredRefreshToken,
                 const std::optional<Uuid>& currentUserId,
                 const std::optional<std::string>& currentRefreshToken) {
    // With nobody signed in there is no user to match, so nothing is adopted.
    if (!currentUserId) {
        return false;
    }
    // An offer that repeats the refresh token already held brings nothing new.
    if (currentRefreshToken && *currentRefreshToken == offeredRefreshToken) {
        return false;
    }
    std::optional<std::string> subject = tokenSubject(offeredAccessToken);
    if (!subject) {
        return false;
    }
    // A UUID's canonical text is ASCII, so no other letter can lower-case into it.
    *subject = text::asciiLowercased(*subject);
    return *subject == currentUserId->lowercased();
}

// remaining is returned as well and is negative once expiresAt has passed. For expiresAt 1000 and
// now 900 it is 100, and a refresh is due when 100 is below refreshLeadTime.
EarlyRefresh needsEarlyRefresh(double expiresAt, double now) {
    const double remaining = expiresAt - now;
    return EarlyRefresh{remaining < refreshLeadTime, remaining};
}

std::optional<std::string> sessionJSON(const Json& session) {
    // Encoding the untouched session first rejects any session the writer cannot write. It also
    // ensures every string is UTF-8 before lowercased hands the text to ICU.
    std::optional<std::string> encoded = compactJson(session);
    if (!encoded) {
        return std::nullopt;
    }
    // A session that is not an object, or that has no user object, is stored exactly as first
    // encoded.
    const auto user = session.is_object() ? session.find("user") : session.end();
    if (user == session.end() || !user->is_object()) {
        return encoded;
    }
    // The lower-casing works on a copy, so the caller's session keeps its original case.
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
        // jsString writes both the key and the value as JavaScript string literals. The try/catch
        // keeps any localStorage error from escaping the script.
        return "try{localStorage.setItem(" + BridgeScript::jsString(key) + "," +
               BridgeScript::jsString(*sessionJSON) + ")}catch(e){}";
    }
    return "try{localStorage.removeItem(" + BridgeScript::jsString(key) + ")}catch(e){}";
}

std::string sessionEvent(std::optional<std::string_view> accessToken,
                         std::optional<std::string_view> refreshToken) {
    std::string detail = "null";
    // Only a complete pair is sent; a single token on its own sends null, the same as sending no
    // tokens.
    if (accessToken && refreshToken) {
        detail = "{access_token:" + BridgeScript::jsString(*accessToken) +
                 ",refresh_token:" + BridgeScript::jsString(*refreshToken) + "}";
    }
    return "window.dispatchEvent(new CustomEvent('ostral:session',{detail:" + detail + "}))";
}

} // namespace ostral::SessionHandoff
