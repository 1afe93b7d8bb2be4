/*
 * Implements SessionBackend on a supabase::Client. The event stream, the stored session and
 * automatic refresh go straight to the client's auth(). Each coroutine first copies a shared_ptr
 * to authClient(), and that copy in the coroutine frame keeps the auth client alive across the
 * suspension. staffAccess checks the id, reads one profiles row and decodes it, turning a
 * malformed id or an undecodable row into a decoding-kind error.
 */
#include <OstralAdmin/Session/SupabaseSessionBackend.h>
#include <OstralShellKit/Uuid.h>

#include <utility>

namespace ostral {

namespace {

// Builds the decoding-kind error used both for an id that is not a UUID and for a profile row that
// cannot be decoded.
supabase::Error decodingError(std::string message) {
    supabase::Error error;
    error.kind = supabase::Error::Kind::decoding;
    error.message = std::move(message);
    return error;
}

} // namespace

SupabaseSessionBackend::SupabaseSessionBackend(std::shared_ptr<supabase::Client> client)
    : client_(std::move(client)) {}

support::AsyncStream<supabase::AuthStateChange> SupabaseSessionBackend::authStateChanges() {
    return client_->auth().authStateChanges();
}

std::optional<supabase::Session> SupabaseSessionBackend::storedSession() const {
    return client_->auth().currentSession();
}

support::Task<supabase::Result<supabase::Session>> SupabaseSessionBackend::validSession() {
    const std::shared_ptr<supabase::AuthClient> auth = client_->authClient();
    co_return co_await auth->session();
}

support::Task<supabase::Result<void>> SupabaseSessionBackend::signIn(std::string email,
                                                                     std::string password) {
    const std::shared_ptr<supabase::AuthClient> auth = client_->authClient();
    supabase::Result<supabase::Session> session =
        co_await auth->signIn(std::move(email), std::move(password));
    // The sign-in error passes through unchanged; on success the session itself is dropped,
    // because it arrives through the event stream.
    if (!session) {
        co_return std::move(session).error();
    }
    co_return supabase::Result<void>();
}

support::Task<void> SupabaseSessionBackend::signOut() {
    const std::shared_ptr<supabase::AuthClient> auth = client_->authClient();
    co_await auth->signOut();
}

support::Task<void> SupabaseSessionBackend::refreshSession() {
    const std::shared_ptr<supabase::AuthClient> auth = client_->authClient();
    co_await auth->refreshSession();
}

support::Task<void> SupabaseSessionBackend::setSession(std::string accessToken,
                                                       std::string refreshToken) {
    const std::shared_ptr<supabase::AuthClient> auth = client_->authClient();
    co_await auth->setSession(std::move(accessToken), std::move(refreshToken));
}

void SupabaseSessionBackend::startAutoRefresh() {
    client_->auth().startAutoRefresh();
}

support::Task<supabase::Result<StaffAccess>>
SupabaseSessionBackend::staffAccess(std::string userId) {
    // The id is checked before any network use; for example "abc" yields "the user id is not a
    // UUID: abc" and no request is sent.
    const std::optional<Uuid> id = Uuid::parse(userId);
    if (!id) {
        co_return decodingError("the user id is not a UUID: " + userId);
    }
    // The local copy keeps the client alive in the coroutine frame while the query is awaited.
    const std::shared_ptr<supabase::Client> client = client_;
    supabase::Result<nlohmann::json> row = co_await client->from("profiles")
                                               .select("portal_role")
                                               .eq("id", id->uppercased())
                                               .single()
                                               .execute();
    if (!row) {
        co_return std::move(row).error();
    }
    decode::Result<StaffAccess> access = StaffAccess::decode(*row);
    if (!access.hasValue()) {
        // The decoder's description is prefixed with "profiles: " so the failing table is named.
        co_return decodingError("profiles: " + access.error().description());
    }
    co_return std::move(access).value();
}

} // namespace ostral
