#pragma once

#include <OstralAdmin/Updates/ReleasesBackend.h>
#include <Supabase/Client.h>
#include <Supabase/Realtime.h>
#include <Support/AsyncStream.h>
#include <Support/Log.h>
#include <Support/Task.h>

#include <memory>
#include <string>

namespace ostral {

// The release tables of the company's backend and their realtime feed. Main thread only.
class SupabaseReleasesBackend final : public ReleasesBackend,
                                      public std::enable_shared_from_this<SupabaseReleasesBackend> {
public:
    explicit SupabaseReleasesBackend(std::shared_ptr<supabase::Client> client);

    support::Task<supabase::Result<std::optional<std::string>>> loadFloor() override;
    support::Task<supabase::Result<std::vector<MacRelease>>> loadMandatoryReleases() override;
    support::Task<supabase::Result<void>> openFeed(Uuid userId) override;
    support::Task<void> closeFeed() override;

    // "mac-releases-<user>-<the suffix's first 8 characters>", lower case: a topic per feed.
    static std::string topic(const Uuid& userId, const Uuid& suffix);

private:
    support::Task<void> consume(support::AsyncStream<supabase::PostgresChange> changes);

    std::shared_ptr<supabase::Client> client_;
    std::shared_ptr<supabase::RealtimeChannel> channel_;
    support::ScopedTask feed_;
    const support::Logger log_{support::kAppSubsystem, "updates"};
};

} // namespace ostral
