#pragma once

#include <OstralAdmin/Platform/UnlockServices.h>

#include <string>

namespace ostral {

// Confirms the desktop's own user through PAM with the application's service ("ostral-admin",
// which includes the system's common authentication, so a fingerprint reader works where the
// system set one up). PAM runs on a worker thread: a slow or wrong password never holds up the
// main loop, which rings. The secret is wiped once PAM has it.
class PamAuthenticator final : public OwnerAuthenticator {
public:
    static constexpr const char* defaultService = "ostral-admin";

    explicit PamAuthenticator(std::string service = defaultService);

    std::optional<std::string> unavailableReason() const override;
    support::Task<Outcome> authenticate(std::string secret) override;

private:
    std::string service_;
    std::string user_;
};

} // namespace ostral
