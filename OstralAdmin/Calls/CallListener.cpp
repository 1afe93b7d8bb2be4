/*
 * Runs the realtime call feed for one staff member over a Supabase channel and turns what arrives
 * into call-center events on `events()`. `start` registers listeners on the channel for call
 * inserts and updates, the user's acknowledgements, config changes, the user's prefs, and channel
 * status, then subscribes; each stream is drained by its own spawned task. Records that arrive cut
 * down to their id are read back from `live_calls` by a separate tracked task. Each time the
 * channel reaches `subscribed`, the `live_calls_ringing` RPC catches up on calls that are already
 * ringing. `stop` cancels every task and removes the channel, and work that finishes after the
 * channel changed discards its result.
 */
#include <OstralAdmin/Calls/CallListener.h>
#include <OstralShellKit/CallChannelTopic.h>
#include <OstralShellKit/CatchUpCall.h>
#include <OstralShellKit/LiveCall.h>

#include <string>
#include <utility>

namespace ostral {

using supabase::ChannelStatus;
using supabase::PostgresAction;

namespace {

// The columns of `live_calls` that make a LiveCall.
constexpr const char* kLiveCallColumns =
    "id,created_at,line,caller_number,candidate_id,candidate_name,fleet_card_id,fleet_card_name,"
    "maintenance_card_id,maintenance_card_name,ended_at";

// Lowercased first eight characters of the id, used only to keep log lines short.
std::string shortId(const Uuid& id) {
    return id.lowercased().substr(0, 8);
}

} // namespace

// Decodes a full row; on failure it logs the row's id when that is a string, so a dropped call can
// still be traced, and returns none.
std::optional<LiveCall> CallListener::readCall(const Json& record, const support::Logger& log) {
    auto call = LiveCall::decode(record);
    if (call) {
        return std::move(call).value();
    }
    const auto id = record.find("id");
    if (id != record.end() && id->is_string()) {
        log.error("live call {} dropped: {}", id->get_ref<const std::string&>(),
                  call.error().description());
    } else {
        log.error("live call dropped: {}", call.error().description());
    }
    return std::nullopt;
}

// A record counts as whole when it has `created_at`, `line` and `caller_number`, and then gives
// none so the caller decodes it directly. Otherwise it gives the parsed string `id`. For example,
// `{"id": "<uuid>"}` yields that id, while a record with no id, or a non-object, yields none.
std::optional<Uuid> CallListener::truncatedCallId(const Json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const bool whole = record.contains("created_at") && record.contains("line") &&
                       record.contains("caller_number");
    const auto id = record.find("id");
    if (whole || id == record.end() || !id->is_string()) {
        return std::nullopt;
    }
    return Uuid::parse(id->get_ref<const std::string&>());
}

// The select by id returns an array; an empty one means the row was deleted between the change and
// the read. Only the first row is used.
std::optional<LiveCall> CallListener::readFetchedCall(const Json& rows, const Uuid& id,
                                                      const support::Logger& log) {
    if (!rows.is_array() || rows.empty()) {
        log.notice("live call {} dropped: it is no longer in live_calls", id.lowercased());
        return std::nullopt;
    }
    return readCall(rows.front(), log);
}

std::shared_ptr<CallListener> CallListener::create(std::shared_ptr<supabase::Client> client) {
    return std::make_shared<CallListener>(PrivateTag{}, std::move(client));
}

CallListener::CallListener(PrivateTag, std::shared_ptr<supabase::Client> client)
    : client_(std::move(client)) {}

CallListener::~CallListener() = default;

// `channel_` is set before the subscribe is awaited, so a second `start` during the join returns
// at once. The random part of the topic gives every start its own channel name.
support::Task<void> CallListener::start(Uuid userId) {
    if (channel_) {
        co_return;
    }
    const std::string user = userId.lowercased();
    auto channel = client_->channel(CallChannelTopic::topic(userId, Uuid::random()));
    channel_ = channel;

    // The bindings are registered before `subscribeWithError`, so the join carries every filter.
    // Calls are not filtered by user, but acknowledgements and prefs are filtered to this user on
    // the server.
    auto inserts = channel->postgresChange(PostgresAction::insert, "public", "live_calls");
    auto updates = channel->postgresChange(PostgresAction::update, "public", "live_calls");
    auto acks = channel->postgresChange(PostgresAction::insert, "public", "live_call_acks",
                                        "user_id=eq." + user);
    auto config = channel->postgresChange(PostgresAction::all, "public", "shell_config");
    auto prefs = channel->postgresChange(PostgresAction::all, "public", "staff_shell_prefs",
                                         "user_id=eq." + user);
    auto statuses = channel->statusChange();

    // The consumers are spawned against a weak reference, so they do not keep the listener alive.
    const std::weak_ptr<CallListener> weak = weak_from_this();
    std::vector<support::ScopedTask> tasks;
    tasks.emplace_back(support::spawn(weak, consumeInserts(std::move(inserts))));
    tasks.emplace_back(support::spawn(weak, consumeUpdates(std::move(updates))));
    tasks.emplace_back(support::spawn(weak, consumeAcks(std::move(acks))));
    tasks.emplace_back(support::spawn(weak, consumeConfig(std::move(config))));
    tasks.emplace_back(support::spawn(weak, consumePrefs(std::move(prefs))));
    tasks.emplace_back(support::spawn(weak, consumeStatus(std::move(statuses), channel)));
    tasks_ = std::move(tasks);

    // A failed join is reported as `Status{false}`, so listeners see the feed as down.
    const supabase::Result<void> joined = co_await channel->subscribeWithError();
    if (!joined) {
        log_.error("calls channel subscribe failed: {}", joined.error().description());
        events().emit(CallListenerEvents::Status{false});
    }
}

// The consumers are cancelled first, so no event follows `stop`. Clearing `channel_` before the
// await lets a new `start` open a channel at once. It also makes in-flight reads and catch-ups see
// a different channel and drop their results.
support::Task<void> CallListener::stop() {
    for (auto& task : tasks_) {
        task.cancel();
    }
    tasks_.clear();
    if (!channel_) {
        co_return;
    }
    const std::shared_ptr<supabase::RealtimeChannel> channel = std::exchange(channel_, nullptr);
    // Removing the channel leaves it on the server too.
    const std::shared_ptr<supabase::Client> client = client_;
    co_await client->removeChannel(channel);
}

// Finished tasks are pruned on every call, so the list stays short. A task that is already done is
// not kept.
void CallListener::track(support::TaskHandle task) {
    std::erase_if(tasks_, [](const support::ScopedTask& held) { return held.isDone(); });
    if (!task.isDone()) {
        tasks_.emplace_back(std::move(task));
    }
}

// A record cut down to its key is read from the table in a task of its own, so that the changes
// behind it are not held up by the request; an `ended` that overtakes its `inserted` still wins,
// because the call center never admits a call it has seen end.
support::Task<void> CallListener::consumeInserts(Changes changes) {
    while (auto change = co_await changes.next()) {
        if (auto id = truncatedCallId(change->record)) {
            log_.notice("live call {} came without its columns; reading it from live_calls",
                        id->lowercased());
            track(support::spawn(weak_from_this(), completeTruncated(*id, false)));
            continue;
        }
        if (auto call = readCall(change->record, log_)) {
            events().emit(CallListenerEvents::Inserted{std::move(*call)});
        }
    }
}

// Only updates that carry `ended_at` become events; every other update is ignored.
support::Task<void> CallListener::consumeUpdates(Changes changes) {
    while (auto change = co_await changes.next()) {
        if (auto id = truncatedCallId(change->record)) {
            track(support::spawn(weak_from_this(), completeTruncated(*id, true)));
            continue;
        }
        const std::optional<LiveCall> call = readCall(change->record, log_);
        if (call && call->endedAt) {
            events().emit(CallListenerEvents::Ended{call->id});
        }
    }
}

// The client and channel are copied before the await, so they stay alive through it, and the saved
// channel is compared with `channel_` after it.
support::Task<void> CallListener::completeTruncated(Uuid id, bool update) {
    const std::shared_ptr<supabase::Client> client = client_;
    const std::shared_ptr<supabase::RealtimeChannel> channel = channel_;
    const supabase::Result<Json> rows = co_await client->from("live_calls")
                                            .select(kLiveCallColumns)
                                            .eq("id", id.lowercased())
                                            .execute();
    if (!rows) {
        log_.error("live call {} dropped: reading it failed: {}", id.lowercased(),
                   rows.error().description());
        co_return;
    }
    // A listener restarted while the request ran has caught the call up already.
    if (channel_ != channel) {
        co_return;
    }
    const std::optional<LiveCall> call = readFetchedCall(*rows, id, log_);
    if (!call) {
        co_return;
    }
    // A cut-down insert always becomes `Inserted`. A cut-down update becomes `Ended` only if the
    // row read back has ended.
    if (!update) {
        log_.info("live call {} read from live_calls", shortId(id));
        events().emit(CallListenerEvents::Inserted{*call});
    } else if (call->endedAt) {
        events().emit(CallListenerEvents::Ended{call->id});
    }
}

// Records without a string `call_id`, or with one that does not parse, are skipped.
support::Task<void> CallListener::consumeAcks(Changes changes) {
    while (auto change = co_await changes.next()) {
        const auto found =
            change->record.is_object() ? change->record.find("call_id") : change->record.end();
        if (found == change->record.end() || !found->is_string()) {
            continue;
        }
        if (auto id = Uuid::parse(found->get_ref<const std::string&>())) {
            events().emit(CallListenerEvents::Acked{*id});
        }
    }
}

// The payload is ignored; the event only tells listeners to reload the config.
support::Task<void> CallListener::consumeConfig(Changes changes) {
    while (auto change = co_await changes.next()) {
        events().emit(CallListenerEvents::ConfigChanged{});
    }
}

// As with config, only the fact of a change is passed on.
support::Task<void> CallListener::consumePrefs(Changes changes) {
    while (auto change = co_await changes.next()) {
        events().emit(CallListenerEvents::PrefsChanged{});
    }
}

// Every status becomes a `Status` event, true only for `subscribed`. Each subscribe, including a
// rejoin after a drop, then triggers a catch-up.
support::Task<void>
CallListener::consumeStatus(support::AsyncStream<ChannelStatus> statuses,
                            std::shared_ptr<supabase::RealtimeChannel> channel) {
    while (auto status = co_await statuses.next()) {
        const bool subscribed = *status == ChannelStatus::subscribed;
        events().emit(CallListenerEvents::Status{subscribed});
        // Awaited here, before the next status is read, so that catch-ups of one channel never
        // overlap.
        if (subscribed) {
            co_await catchUp(channel);
        }
    }
}

// Each catch-up comes from a fresh RPC answer. If the request fails or the answer cannot be read
// as a list, only a log line results and no event is emitted.
support::Task<void> CallListener::catchUp(std::shared_ptr<supabase::RealtimeChannel> channel) {
    const std::shared_ptr<supabase::Client> client = client_;
    supabase::Result<Json> answer = co_await client->rpc("live_calls_ringing");
    if (!answer) {
        log_.error("catch-up failed: {}", answer.error().description());
        co_return;
    }
    // Row by row: one row the reader refuses must not hide every other ringing call.
    auto calls = CatchUpCall::decodeEach(*answer);
    if (!calls) {
        log_.error("catch-up failed: {}", calls.error().description());
        co_return;
    }
    for (const DecodingError& failure : calls->failures) {
        log_.error("catch-up row dropped: {}", failure.description());
    }
    // A listener stopped (or restarted) while the request ran discards the answer.
    if (channel_ != channel) {
        co_return;
    }
    // The decoded calls are sent as one `CaughtUp` event; rows that failed to decode were logged
    // above and are left out.
    events().emit(CallListenerEvents::CaughtUp{std::move(calls->items)});
}

} // namespace ostral
