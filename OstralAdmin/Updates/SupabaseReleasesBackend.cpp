/*
 * Implements ReleasesBackend with the backend client, using two table reads and a realtime
 * channel. loadFloor reads the app_versions rows of UpdateFloor::kChannel, and readFloor takes the
 * first row's min_version after checking every row. loadMandatoryReleases reads the mandatory
 * app_releases rows of that channel and decodes them as one list. openFeed creates a channel,
 * starts consume on its insert stream and subscribes; consume emits each decoded row through
 * releases() until closeFeed cancels it and removes the channel.
 */
#include <OstralAdmin/Updates/SupabaseReleasesBackend.h>
#include <OstralShellKit/UpdateFloor.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace ostral {

using nlohmann::json;

namespace {

// All local read failures use the decoding kind, with the given message.
supabase::Error unreadable(std::string message) {
    supabase::Error error;
    error.kind = supabase::Error::Kind::decoding;
    error.message = std::move(message);
    return error;
}

// The floor rows' `min_version`, of the first row; every row must carry it as text.
supabase::Result<std::optional<std::string>> readFloor(const json& rows) {
    // Anything but a JSON array fails as a type mismatch.
    if (!rows.is_array()) {
        return unreadable("typeMismatch: the floor rows are not a list");
    }
    std::optional<std::string> floor;
    // Every row is checked, even after the first value is found, so a bad later row fails the
    // whole read; for example [{"min_version":"1.2"},{"min_version":3}] gives "typeMismatch:
    // [1].min_version", and an empty array gives no floor.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        if (!row.is_object() || !row.contains("min_version")) {
            return unreadable("keyNotFound: [" + std::to_string(i) + "].min_version");
        }
        if (!row["min_version"].is_string()) {
            return unreadable("typeMismatch: [" + std::to_string(i) + "].min_version");
        }
        if (!floor) {
            floor = row["min_version"].get<std::string>();
        }
    }
    return floor;
}

} // namespace

SupabaseReleasesBackend::SupabaseReleasesBackend(std::shared_ptr<supabase::Client> client)
    : client_(std::move(client)) {}

std::string SupabaseReleasesBackend::topic(const Uuid& userId, const Uuid& suffix) {
    // The user id plus the first 8 characters of the suffix, both lower-cased, so each opening
    // gets a topic of its own.
    return "mac-releases-" + userId.lowercased() + "-" + suffix.lowercased().substr(0, 8);
}

support::Task<supabase::Result<std::optional<std::string>>> SupabaseReleasesBackend::loadFloor() {
    // The copy keeps the client alive in the coroutine frame across the query.
    const std::shared_ptr<supabase::Client> client = client_;
    const supabase::Result<json> rows = co_await client->from("app_versions")
                                            .select("min_version")
                                            .eq("platform", std::string(UpdateFloor::kChannel))
                                            .execute();
    if (!rows) {
        co_return rows.error();
    }
    co_return readFloor(*rows);
}

support::Task<supabase::Result<std::vector<MacRelease>>>
SupabaseReleasesBackend::loadMandatoryReleases() {
    const std::shared_ptr<supabase::Client> client = client_;
    const supabase::Result<json> rows = co_await client->from("app_releases")
                                            .select("channel,version,mandatory")
                                            .eq("channel", std::string(UpdateFloor::kChannel))
                                            .eq("mandatory", "true")
                                            .execute();
    if (!rows) {
        co_return rows.error();
    }
    auto releases = MacRelease::decodeList(*rows);
    if (!releases) {
        co_return unreadable(releases.error().description());
    }
    co_return std::move(releases).value();
}

support::Task<supabase::Result<void>> SupabaseReleasesBackend::openFeed(Uuid userId) {
    // An open feed is kept as it is, whatever userId is passed now.
    if (channel_) {
        co_return supabase::Result<void>();
    }
    auto channel = client_->channel(topic(userId, Uuid::random()));
    // Stored before any await, so a closeFeed during the subscription finds the channel.
    channel_ = channel;
    auto inserts =
        channel->postgresChange(supabase::PostgresAction::insert, "public", "app_releases",
                                "channel=eq." + std::string(UpdateFloor::kChannel));
    // The insert stream and its consumer are set up before the subscription is awaited; the result
    // of subscribing is returned as is.
    feed_ = support::spawn(weak_from_this(), consume(std::move(inserts)));
    co_return co_await channel->subscribeWithError();
}

support::Task<void> SupabaseReleasesBackend::closeFeed() {
    // The consumer is cancelled even when no channel is open.
    feed_.cancel();
    if (!channel_) {
        co_return;
    }
    // channel_ is cleared before the removal is awaited, so a second close or an open during it
    // sees no channel.
    const std::shared_ptr<supabase::RealtimeChannel> channel = std::exchange(channel_, nullptr);
    // Removing the channel leaves it on the server too.
    const std::shared_ptr<supabase::Client> client = client_;
    co_await client->removeChannel(channel);
}

support::Task<void>
SupabaseReleasesBackend::consume(support::AsyncStream<supabase::PostgresChange> changes) {
    while (auto change = co_await changes.next()) {
        auto release = MacRelease::decode(change->record);
        if (!release) {
            // An unreadable row is logged and skipped; the stream keeps being read.
            log_.error("release row unreadable: {}", release.error().description());
            continue;
        }
        releases().emit(*release);
    }
}

} // namespace ostral
