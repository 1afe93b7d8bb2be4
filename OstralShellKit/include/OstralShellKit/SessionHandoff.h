#pragma once

#include <OstralShellKit/Decoding.h>
#include <OstralShellKit/Uuid.h>

#include <optional>
#include <string>
#include <string_view>

// How the shell's backend session passes to the portal page and back. The page keeps its own copy
// of the tokens and may hand fresher ones to the shell; these checks decide whether the shell
// takes them.
namespace ostral::SessionHandoff {

// The shell refreshes its tokens once fewer than this many seconds of them remain.
inline constexpr double refreshLeadTime = 300;

// The "sub" claim of a JSON Web Token, read without checking the signature: the token must have
// exactly three dot-separated parts, its middle part must be base64url (padding optional) and
// decode to a JSON object with a non-empty string "sub". Anything else gives no subject.
std::optional<std::string> tokenSubject(std::string_view accessToken);

// Whether a session the page offers should replace the shell's: only while someone is signed in,
// only when the refresh token is not the one the shell already holds, and only for the same user
// (the token's subject, ignoring case, against the current user's id). The page can keep the
// shell's tokens fresh but can never switch it to another account.
bool shouldAdopt(std::string_view offeredAccessToken, std::string_view offeredRefreshToken,
                 const std::optional<Uuid>& currentUserId,
                 const std::optional<std::string>& currentRefreshToken);

struct EarlyRefresh {
    // True when fewer than refreshLeadTime seconds remain.
    bool needed = false;
    // expiresAt - now, in seconds; negative once the session has expired.
    double remaining = 0;

    bool operator==(const EarlyRefresh&) const = default;
};

// `expiresAt` and `now` in seconds since 1970.
EarlyRefresh needsEarlyRefresh(double expiresAt, double now);

// The session as the portal's own backend client keeps it in local storage, as compact JSON.
// `session` is the backend client's session in its snake_case JSON form ("access_token",
// "token_type", "expires_in", "expires_at", "refresh_token", "user", ...). The user's "id" and
// each identity's "user_id" and "identity_id" are written in lower case, as the page's client
// compares them that way; a value without a "user" object is written as it is. Nothing when the
// session holds text that is not UTF-8.
std::optional<std::string> sessionJSON(const Json& session);

// The document-start script that stores `sessionJSON` in the page's local storage under `key`,
// or removes the key when there is no session. Storage errors in the page are swallowed.
std::string storageScript(const std::optional<std::string>& sessionJSON, std::string_view key);

// The "ostral:session" event script: detail {access_token, refresh_token} when both tokens are
// given, null otherwise.
std::string sessionEvent(std::optional<std::string_view> accessToken,
                         std::optional<std::string_view> refreshToken);

} // namespace ostral::SessionHandoff
