#pragma once

#include <OstralShellKit/StaffAccess.h>
#include <Supabase/Client.h>
#include <Supabase/Error.h>
#include <Supabase/Session.h>
#include <Support/AsyncStream.h>
#include <Support/Task.h>

#include <memory>
#include <optional>
#include <string>

namespace ostral {

// The backend client as the session controller uses it: authentication and the one profile read
// of the access check. Main thread only.
class SessionBackend {
public:
    virtual ~SessionBackend() = default;

    // Every authentication state change for the life of the client, beginning with the
    // initial-session event for the session restored from storage.
    virtual support::AsyncStream<supabase::AuthStateChange> authStateChanges() = 0;
    // The session the client keeps locally, without any network use.
    virtual std::optional<supabase::Session> storedSession() const = 0;
    // A session valid now (refreshed when it has expired), or why there is none.
    virtual support::Task<supabase::Result<supabase::Session>> validSession() = 0;
    // Password sign-in; the new session arrives through the stream as a signed-in event.
    virtual support::Task<supabase::Result<void>> signIn(std::string email,
                                                         std::string password) = 0;
    // Forgets this device's session (local scope), whether or not the server agrees.
    virtual support::Task<void> signOut() = 0;
    // Refreshes with the client's own refresh token; the outcome arrives through the stream.
    virtual support::Task<void> refreshSession() = 0;
    // Adopts a pair of tokens; the outcome arrives through the stream.
    virtual support::Task<void> setSession(std::string accessToken, std::string refreshToken) = 0;
    virtual void startAutoRefresh() = 0;
    // The `profiles` row of `userId`, read as StaffAccess; a failure when the read fails, when
    // not exactly one row matches, or when the row cannot be decoded.
    virtual support::Task<supabase::Result<StaffAccess>> staffAccess(std::string userId) = 0;

    // The client behind this backend, for the controllers that reach the backend through it;
    // null for a stand-in.
    virtual std::shared_ptr<supabase::Client> client() const = 0;
};

} // namespace ostral
