#pragma once

#include <OstralAdmin/Calls/CallFeed.h>
#include <OstralShellKit/LiveCall.h>
#include <Supabase/Client.h>
#include <Supabase/Realtime.h>
#include <Support/AsyncStream.h>
#include <Support/Log.h>
#include <Support/Task.h>

#include <memory>
#include <optional>
#include <vector>

namespace ostral {

// Keeps one realtime channel open for the signed-in staff member and turns what arrives on it
// into CallListenerEvents: new and ended calls, the staff member's acknowledgements, changes of
// the shell configuration and of their preferences, the channel's status, and after every
// subscription the calls that are ringing at that moment. Main thread only.
class CallListener final : public CallFeed, public std::enable_shared_from_this<CallListener> {
    struct PrivateTag {};

public:
    static std::shared_ptr<CallListener> create(std::shared_ptr<supabase::Client> client);
    CallListener(PrivateTag, std::shared_ptr<supabase::Client> client);
    ~CallListener() override;
    CallListener(const CallListener&) = delete;
    CallListener& operator=(const CallListener&) = delete;

    support::Task<void> start(Uuid userId) override;
    support::Task<void> stop() override;

    // Whether a channel is open (from start until stop).
    bool isStarted() const noexcept { return channel_ != nullptr; }

    // The call of a realtime record of `live_calls`. A record that cannot be read gives none
    // and one line on `log` with the reader's error, naming the call when the record has an id.
    static std::optional<LiveCall> readCall(const Json& record, const support::Logger& log);
    // The id of a record that came without the columns a call needs: the feed sends only the
    // key of a row too large for it. None for a whole record, or one whose id is not a UUID.
    static std::optional<Uuid> truncatedCallId(const Json& record);
    // The call of the rows `live_calls` answered for one id; none (and one line on `log`) when
    // there is no row or it cannot be read.
    static std::optional<LiveCall> readFetchedCall(const Json& rows, const Uuid& id,
                                                   const support::Logger& log);

private:
    using Changes = support::AsyncStream<supabase::PostgresChange>;

    support::Task<void> consumeInserts(Changes changes);
    support::Task<void> consumeUpdates(Changes changes);
    support::Task<void> consumeAcks(Changes changes);
    support::Task<void> consumeConfig(Changes changes);
    support::Task<void> consumePrefs(Changes changes);
    support::Task<void> consumeStatus(support::AsyncStream<supabase::ChannelStatus> statuses,
                                      std::shared_ptr<supabase::RealtimeChannel> channel);
    support::Task<void> catchUp(std::shared_ptr<supabase::RealtimeChannel> channel);
    // Reads a truncated record's row and emits `inserted` (or `ended`, for an update) for it.
    support::Task<void> completeTruncated(Uuid id, bool update);
    void track(support::TaskHandle task);

    std::shared_ptr<supabase::Client> client_;
    std::shared_ptr<supabase::RealtimeChannel> channel_;
    std::vector<support::ScopedTask> tasks_;
    support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
