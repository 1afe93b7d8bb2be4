/*
 * Runs one channel's side of the Phoenix protocol: joins made of timed and retried attempts,
 * leaves, and the routing of the socket's frames to listener and status streams. subscribeTask
 * starts or joins a joinWithRetries loop, and each attempt sends phx_join through sendJoin.
 * handleMessage passes the reply to handleJoinReply and the feed confirmation to handleSystem, and
 * both end in finishAttempt, which settles the attempt's promise or, on success, the caller's join
 * promise. The socket calls socketOpened and socketClosed, which resend, hurry or restart joins,
 * while wantsJoin_ decides whether a lost or ended channel joins again. close ends all of it and
 * finishes every stream.
 */
#include "PhoenixSocket.h"

#include <Supabase/Realtime.h>
#include <Supabase/RealtimeProtocol.h>
#include <Support/Awaitables.h>

#include <glib.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace ostral::supabase {

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// The code stays empty unless a caller has one to give, as joinRefusal does.
Error channelError(Error::Kind kind, std::string message, std::string code = {}) {
    Error error;
    error.kind = kind;
    error.code = std::move(code);
    error.message = std::move(message);
    return error;
}

// 1, 2, 4, 8 ... seconds, held to 30 and spread by a quarter either way, so that desks that lost
// the server together do not all come back in the same instant.
milliseconds retryDelay(int attempt) {
    // Doubling from 1 s: attempt 3 doubles twice to 4 s, and attempt 6 reaches 32 s and is held to
    // 30. The factor drawn from [0.75, 1.25) then spreads it, so attempt 2 lands between 1.5 s and
    // 2.5 s.
    double seconds = 1.0;
    // The loop stops once 30 s is reached, so a large attempt count costs no extra rounds.
    for (int i = 1; i < attempt && seconds < 30.0; ++i) {
        seconds *= 2.0;
    }
    seconds = std::min(seconds, 30.0) * g_random_double_range(0.75, 1.25);
    // The result is truncated to whole milliseconds.
    return milliseconds(static_cast<long long>(std::max(seconds, 0.1) * 1000.0));
}

// A non-object, a missing key and a non-string value all yield an empty string, so callers cannot
// tell them from a present empty string.
std::string stringMember(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "Unauthorized: You do not have permissions..." → code "Unauthorized" and the whole text.
Error joinRefusal(const Json& response) {
    // A reply without a reason gets a fixed message when the response is null, or else the
    // response's compact JSON with invalid UTF-8 replaced.
    std::string reason = stringMember(response, "reason");
    if (reason.empty()) {
        reason = response.is_null() ? std::string("The server refused to join the channel")
                                    : response.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::string code;
    // The text before the first colon becomes the code only if it is non-empty and holds no space.
    // "Unauthorized: You..." has its colon at 12 and its first space at 13, giving "Unauthorized",
    // while "Not allowed: x" has a space before the colon and gets no code.
    if (auto colon = reason.find(':');
        colon != std::string::npos && colon > 0 && reason.find(' ') > colon) {
        code = reason.substr(0, colon);
    }
    return channelError(Error::Kind::api, std::move(reason), std::move(code));
}

} // namespace

// Only a weak reference to the socket is held, so a channel never keeps its socket alive.
RealtimeChannel::RealtimeChannel(PrivateTag, std::string topic,
                                 std::weak_ptr<detail::PhoenixSocket> socket)
    : topic_(std::move(topic))
    , socket_(std::move(socket)) {}

// close finishes every stream and releases any leave waiter, so a dropped channel leaves no
// listener waiting.
RealtimeChannel::~RealtimeChannel() {
    close();
}

support::AsyncStream<PostgresChange>
RealtimeChannel::postgresChange(PostgresAction action, std::string schema, std::string table,
                                std::optional<std::string> filter) {
    // serverId stays empty until a join reply assigns it, and handleChange delivers nothing to a
    // binding without one.
    Binding binding{action, std::move(schema), std::move(table), std::move(filter), std::nullopt,
                    {}};
    // The join payload fixes the bindings, so a listener added after a join has started or
    // succeeded, or after the channel closed, gets an already finished stream.
    if (closed_ || status_ != ChannelStatus::unsubscribed || joinDone_) {
        log_.error("listener for {} added to {} after subscribing; it receives nothing",
                   binding.table, topic_);
        binding.stream.finish();
        return binding.stream;
    }
    bindings_.push_back(binding);
    return binding.stream;
}

support::AsyncStream<ChannelStatus> RealtimeChannel::statusChange() {
    // The current status goes in first, so a late watcher still learns where the channel stands;
    // on a closed channel that one value is followed by the end.
    support::AsyncStream<ChannelStatus> stream;
    stream.push(status_);
    if (closed_) {
        stream.finish();
    } else {
        statusStreams_.push_back(stream);
    }
    return stream;
}

support::Task<Result<void>> RealtimeChannel::subscribeWithError() {
    // Passing shared_from_this keeps the channel alive until the task ends, even if its owner
    // drops it.
    return subscribeTask(shared_from_this());
}

support::Task<void> RealtimeChannel::unsubscribe() {
    return unsubscribeTask(shared_from_this());
}

support::Task<Result<void>> RealtimeChannel::subscribeTask(std::shared_ptr<RealtimeChannel> self) {
    // A leave under way is waited out first, so a subscribe right after an unsubscribe joins again
    // rather than racing the phx_leave.
    if (self->leaveDone_) {
        support::Promise<bool> leaving = *self->leaveDone_;
        co_await leaving.value();
    }
    // The wait above may have ended because the channel was closed.
    if (self->closed_) {
        co_return channelError(Error::Kind::cancelled, "The channel was removed");
    }
    if (self->status_ == ChannelStatus::subscribed) {
        co_return Result<void>();
    }
    // While a join is under way the caller waits on the same joinDone_ instead of starting a
    // second loop.
    if (!self->joinDone_) {
        self->startJoining(milliseconds(0), false);
    }
    // Someone waits for this join now: a lost connection must not end it.
    self->rejoining_ = false;
    // A copy is awaited because endJoining and finishAttempt reset joinDone_ before settling it.
    support::Promise<Result<void>> done = *self->joinDone_;
    Result<void> result = co_await done.value();
    co_return result;
}

namespace {

// Ends a leave however the waiting task ends, cancellation included.
class LeaveEnd {
public:
    // The function runs in the destructor, so it fires on a normal return and also when the
    // coroutine frame is destroyed by cancellation.
    explicit LeaveEnd(std::function<void()> end)
        : end_(std::move(end)) {}
    LeaveEnd(const LeaveEnd&) = delete;
    LeaveEnd& operator=(const LeaveEnd&) = delete;
    ~LeaveEnd() { end_(); }

private:
    std::function<void()> end_;
};

} // namespace

support::Task<void> RealtimeChannel::unsubscribeTask(std::shared_ptr<RealtimeChannel> self) {
    if (self->closed_) {
        co_return;
    }
    // With wantsJoin_ false, socketOpened no longer rejoins this channel.
    self->wantsJoin_ = false;
    // A second unsubscribe while one is pending only waits for the same leave.
    if (self->leaveDone_) {
        support::Promise<bool> leaving = *self->leaveDone_;
        co_await leaving.value();
        co_return;
    }
    std::shared_ptr<detail::PhoenixSocket> socket = self->socket_.lock();
    // A phx_leave is sent only when the server can hold the join, that is, when the connection is
    // open and a join ref exists.
    const bool joinedOnServer = socket && socket->isOpen() && self->joinRef_;
    // Any join in flight ends with a cancelled error, which reaches every subscribe waiting on it.
    self->endJoining(channelError(Error::Kind::cancelled, "The channel was unsubscribed"));
    if (!joinedOnServer) {
        self->joinRef_.reset();
        self->setStatus(ChannelStatus::unsubscribed);
        co_return;
    }
    self->setStatus(ChannelStatus::unsubscribing);
    support::Promise<bool> done;
    self->leaveDone_ = done;
    // The leave gets its own ref so handleMessage can match its reply against leaveRef_.
    self->leaveRef_ = socket->makeRef();
    socket->push(
        PhoenixMessage{self->joinRef_, self->leaveRef_, self->topic_, "phx_leave", Json::object()});
    // After timeoutInterval this settles the leave with false. A reply, a lost connection or a
    // server closing settles it with true instead.
    support::Timer timeout(socket->timers(), socket->options().timeoutInterval,
                           [done]() mutable { done.set(false); });
    // The socket is released before suspending, so a pending leave does not keep it alive.
    socket.reset();
    // On a closed channel the clean-up does nothing, because close has already reset the leave
    // state and finished the streams.
    LeaveEnd end([channel = self] {
        if (channel->closed_) {
            return;
        }
        if (channel->leaveDone_) {
            channel->leaveDone_->set(false);
        }
        channel->leaveDone_.reset();
        channel->leaveRef_.reset();
        channel->joinRef_.reset();
        channel->setStatus(ChannelStatus::unsubscribed);
    });
    const bool answered = co_await done.value();
    if (!answered) {
        self->log_.notice("leaving {} got no answer", self->topic_);
    }
}

void RealtimeChannel::startJoining(milliseconds delay, bool rejoin) {
    // rejoin marks a join that nobody waits for. socketClosed ends such a join when the connection
    // is lost instead of letting it use up its attempts.
    wantsJoin_ = true;
    rejoining_ = rejoin;
    // Every caller gets here only when no joinDone_ is pending, so replacing it drops no waiter.
    joinDone_ = support::Promise<Result<void>>();
    // Any earlier loop and its retry wait are dropped before the new loop is spawned.
    joinTask_.cancel();
    retryNow_.reset();
    joinTask_ = support::spawn(weak_from_this(), joinWithRetries(*joinDone_, delay));
}

void RealtimeChannel::endJoining(const Error& error) {
    joinTask_.cancel();
    retryNow_.reset();
    attempt_.reset();
    attemptSent_ = false;
    awaitingConfirmation_ = false;
    // joinDone_ is cleared before the promise is set, so code resumed by the set sees no join
    // under way and may start a fresh one.
    if (joinDone_) {
        support::Promise<Result<void>> done = std::move(*joinDone_);
        joinDone_.reset();
        done.set(error);
    }
}

support::Task<void> RealtimeChannel::joinWithRetries(support::Promise<Result<void>> done,
                                                     milliseconds delay) {
    // The loop takes the timers and a copy of the options, then drops its strong socket reference
    // so that waits lasting seconds do not keep the socket alive.
    std::shared_ptr<detail::PhoenixSocket> socket = socket_.lock();
    if (!socket) {
        co_return;
    }
    support::TimerSource& timers = socket->timers();
    const RealtimeOptions options = socket->options();
    socket.reset();
    // A delay is passed for rejoins after a server error or a lost change feed.
    if (delay > milliseconds(0)) {
        co_await support::sleepFor(timers, delay);
    }
    // This outcome stands only if no attempt runs; each attempt replaces it.
    Result<void> outcome = channelError(Error::Kind::timedOut, "Subscribing timed out");
    // At least one attempt is made, even when maxRetryAttempts is zero or negative.
    const int attempts = std::max(1, options.maxRetryAttempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (options.connectOnSubscribe) {
            if (auto current = socket_.lock()) {
                current->connect();
            }
        }
        // Each attempt gets a fresh promise, which finishAttempt settles with a failure or with
        // the timeout's error.
        support::Promise<Result<void>> result;
        attempt_ = result;
        attemptSent_ = false;
        awaitingConfirmation_ = false;
        setStatus(ChannelStatus::subscribing);
        // On a closed connection nothing goes out yet. socketOpened sends the join once the
        // connection opens, within this attempt's timeout.
        sendJoin();
        // The timer lives for one loop iteration, so each attempt has its own timeout.
        support::Timer timeout(timers, options.timeoutInterval, [this] {
            finishAttempt(
                channelError(Error::Kind::timedOut, "Subscribing to " + topic_ + " timed out"));
        });
        outcome = co_await result.value();
        attempt_.reset();
        if (outcome) {
            co_return;
        }
        log_.error("subscribing to {} failed (attempt {} of {}): {}", topic_, attempt, attempts,
                   outcome.error().description());
        // With maxRetryAttempts 3, the first failure waits retryDelay(1), about 1 s, and the
        // second waits retryDelay(2), about 2 s. The last failure does not wait.
        if (attempt < attempts) {
            // A connection that comes back ends the wait (see socketOpened): after an outage the
            // join goes out at once rather than up to ten seconds later.
            support::Promise<bool> retry;
            retryNow_ = retry;
            support::Timer wait(timers, retryDelay(attempt),
                                [retry]() mutable { retry.set(true); });
            co_await retry.value();
            retryNow_.reset();
        }
    }
    // Every attempt failed. The channel stops wanting the join, so a later reconnect does not
    // rejoin it, and the caller gets the last attempt's error.
    wantsJoin_ = false;
    joinRef_.reset();
    joinDone_.reset();
    setStatus(ChannelStatus::unsubscribed);
    done.set(std::move(outcome));
}

bool RealtimeChannel::attemptInFlight() const noexcept {
    // This is false when no attempt exists and also once its promise is set, so replies and
    // timeouts that arrive after an attempt ended are ignored.
    return attempt_ && !attempt_->isSet();
}

void RealtimeChannel::sendJoin() {
    std::shared_ptr<detail::PhoenixSocket> socket = socket_.lock();
    // The join is sent at most once per attempt, and only on an open connection.
    if (!socket || !socket->isOpen() || !attemptInFlight() || attemptSent_) {
        return;
    }
    std::vector<PostgresChangeConfig> configs;
    for (Binding& binding : bindings_) {
        // Ids from an earlier join are cleared, because the reply to this join assigns new ones.
        binding.serverId.reset();
        configs.push_back({binding.action, binding.schema, binding.table, binding.filter});
    }
    // Each send gets a fresh ref that serves as both join ref and ref, so replies and closings
    // meant for earlier joins no longer match joinRef_.
    joinRef_ = socket->makeRef();
    // The token sent is remembered so finishAttempt can tell whether it changed before the join
    // completed.
    joinToken_ = socket->accessToken();
    attemptSent_ = socket->push(PhoenixMessage{joinRef_, joinRef_, topic_, "phx_join",
                                               realtimeJoinPayload(configs, joinToken_)});
    // A join that was not sent leaves no ref behind, so no reply can match it.
    if (!attemptSent_) {
        joinRef_.reset();
    }
}

void RealtimeChannel::sendLeaveAndForget() {
    // The leave carries the old join ref and a fresh ref that nothing awaits; no answer is
    // tracked.
    if (auto socket = socket_.lock(); socket && joinRef_) {
        socket->push(
            PhoenixMessage{joinRef_, socket->makeRef(), topic_, "phx_leave", Json::object()});
    }
    joinRef_.reset();
}

void RealtimeChannel::finishAttempt(Result<void> outcome) {
    // Late timeouts, and replies or confirmations that repeat after the attempt ended, change
    // nothing.
    if (!attemptInFlight()) {
        return;
    }
    awaitingConfirmation_ = false;
    if (outcome) {
        // Success ends the join loop here rather than when it next runs, so that the status
        // changes together with the message that confirmed it.
        attempt_.reset();
        attemptSent_ = false;
        std::optional<support::Promise<Result<void>>> done = std::move(joinDone_);
        joinDone_.reset();
        joinTask_.cancel();
        setStatus(ChannelStatus::subscribed);
        // A token that changed while the join was under way reaches the server now.
        if (auto socket = socket_.lock();
            socket && socket->accessToken() && socket->accessToken() != joinToken_) {
            pushAccessToken(*socket->accessToken());
        }
        if (done) {
            done->set(Result<void>());
        }
        return;
    }
    // The server may hold the channel joined (a reply that came too late, bindings that did not
    // match); leaving makes the next attempt start clean.
    if (attemptSent_) {
        sendLeaveAndForget();
    }
    attemptSent_ = false;
    joinRef_.reset();
    // Setting the attempt's promise resumes joinWithRetries, which logs the failure and then
    // either waits to retry or gives up.
    support::Promise<Result<void>> attempt = *attempt_;
    attempt.set(std::move(outcome));
}

void RealtimeChannel::socketOpened() {
    if (closed_) {
        return;
    }
    // An attempt that was waiting for the connection sends its join now.
    if (attemptInFlight()) {
        sendJoin();
        return;
    }
    // A loop waiting between retries is woken, so its next attempt starts at once.
    if (retryNow_) {
        retryNow_->set(true);
        return;
    }
    // A channel that was subscribed and lost its connection rejoins as a join nobody waits for. A
    // channel the caller unsubscribed, or one that gave up, has wantsJoin_ false and stays out.
    if (!joinDone_ && !leaveDone_ && wantsJoin_ && status_ == ChannelStatus::unsubscribed) {
        log_.info("rejoining {}", topic_);
        startJoining(milliseconds(0), true);
    }
}

void RealtimeChannel::socketClosed(bool byUser) {
    if (closed_) {
        return;
    }
    // The server forgets every channel of a connection that is gone.
    if (leaveDone_) {
        leaveDone_->set(true);
    }
    // A disconnect the owner asked for fails any waiting subscribe with a cancelled error.
    // wantsJoin_ is left as it was, so a later connect rejoins.
    if (byUser) {
        endJoining(channelError(Error::Kind::cancelled, "The connection was closed"));
        joinRef_.reset();
        setStatus(ChannelStatus::unsubscribed);
        return;
    }
    if (joinDone_ && rejoining_) {
        // Nobody waits for a rejoin; the next connection starts a fresh one, so that a long
        // outage does not use up its attempts.
        endJoining(channelError(Error::Kind::cancelled, "The connection was lost"));
        joinRef_.reset();
        setStatus(ChannelStatus::unsubscribed);
        return;
    }
    if (attemptInFlight()) {
        // The attempt goes on: its join is sent again once the connection is back, within the
        // same timeout.
        attemptSent_ = false;
        awaitingConfirmation_ = false;
        joinRef_.reset();
        return;
    }
    // In the remaining cases a subscribed channel becomes unsubscribed and keeps wantsJoin_, so
    // socketOpened rejoins it. A loop waiting between retries keeps its subscribing status.
    joinRef_.reset();
    if (status_ == ChannelStatus::subscribed) {
        setStatus(ChannelStatus::unsubscribed);
    }
}

void RealtimeChannel::handleMessage(const std::optional<std::string>& joinRef,
                                    const std::optional<std::string>& ref, const std::string& event,
                                    const Json& payload) {
    if (closed_) {
        return;
    }
    // Replies are matched by ref, first against a leave under way and then against the current
    // join.
    if (event == "phx_reply") {
        if (!ref) {
            return;
        }
        if (leaveDone_ && ref == leaveRef_) {
            leaveDone_->set(true);
            return;
        }
        // The join reply is taken only for the current join ref, while its attempt is in flight
        // and sent, and only once, because afterwards awaitingConfirmation_ is set or the attempt
        // has ended.
        if (joinRef_ && ref == joinRef_ && attemptInFlight() && attemptSent_ &&
            !awaitingConfirmation_) {
            handleJoinReply(payload);
        }
        return;
    }
    if (event == "phx_close" || event == "phx_error") {
        // Closings of an earlier join of this topic are stale.
        const std::optional<std::string>& closing = joinRef ? joinRef : ref;
        // A closing without a join ref is matched by its ref. phx_error asks serverClosed to
        // rejoin; phx_close does not.
        if (joinRef_ && closing == joinRef_) {
            serverClosed(event == "phx_error");
        }
        return;
    }
    if (event == "system") {
        handleSystem(payload);
        return;
    }
    // Any other event is ignored.
    if (event == "postgres_changes") {
        handleChange(payload);
    }
}

void RealtimeChannel::handleJoinReply(const Json& payload) {
    // A missing status or response reads as empty or null, so a malformed reply counts as a
    // refusal.
    const std::string status = stringMember(payload, "status");
    const Json response =
        payload.is_object() && payload.contains("response") ? payload.at("response") : Json();
    if (status != "ok") {
        // The server did not join; there is nothing to leave.
        attemptSent_ = false;
        joinRef_.reset();
        finishAttempt(joinRefusal(response));
        return;
    }
    std::vector<PostgresChangeConfig> configs;
    for (const Binding& binding : bindings_) {
        configs.push_back({binding.action, binding.schema, binding.table, binding.filter});
    }
    // The ids are read by binding index. A mismatch fails the attempt, and because attemptSent_ is
    // still true, finishAttempt leaves the server's join.
    std::optional<std::vector<std::int64_t>> ids = matchPostgresChangeIds(configs, response);
    if (!ids) {
        finishAttempt(channelError(
            Error::Kind::api, "mismatch between server and client bindings for postgres changes"));
        return;
    }
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        bindings_[i].serverId = (*ids)[i];
    }
    // Without bindings there is no change feed to confirm, so the reply alone subscribes the
    // channel.
    if (bindings_.empty()) {
        finishAttempt(Result<void>());
        return;
    }
    // Subscribed only once the server says the change feed is attached: rows written before
    // that moment are not delivered, so the caller's catch-up must not start earlier.
    awaitingConfirmation_ = true;
}

void RealtimeChannel::handleSystem(const Json& payload) {
    const std::string extension = stringMember(payload, "extension");
    const std::string status = stringMember(payload, "status");
    const std::string message = stringMember(payload, "message");
    // An ok for the feed completes only an attempt that already had its reply. Other ok messages,
    // such as those of the "system" extension, do nothing.
    if (status == "ok") {
        if (attemptInFlight() && awaitingConfirmation_ && extension == "postgres_changes") {
            log_.info("{}: {}", topic_, message);
            finishAttempt(Result<void>());
        }
        return;
    }
    // Statuses other than ok and error are ignored.
    if (status != "error") {
        return;
    }
    log_.error("{} reports a {} error: {}", topic_, extension, message);
    if (attemptInFlight()) {
        // The server retries attaching the change feed itself; the attempt's timeout bounds
        // the wait. Any other error ends the attempt.
        if (extension != "postgres_changes") {
            finishAttempt(channelError(Error::Kind::api, message));
        }
        return;
    }
    // Outside an attempt, errors matter only to a subscribed channel.
    if (status_ != ChannelStatus::subscribed) {
        return;
    }
    // The server's join is left under its old ref before the status drops.
    sendLeaveAndForget();
    setStatus(ChannelStatus::unsubscribed);
    if (extension != "postgres_changes") {
        // The server ended the channel for a reason of its own (an expired token, a permission
        // taken away); joining again would be refused the same way.
        wantsJoin_ = false;
        return;
    }
    // The server lost its change feed (a database restart, say) and stops the channel. Joining
    // again is confirmed once the feed is back, and a caller that catches up on each
    // confirmation then misses nothing. The wait grows while the errors repeat.
    const std::shared_ptr<detail::PhoenixSocket> socket = socket_.lock();
    const milliseconds longest =
        socket ? socket->options().reconnectDelay : milliseconds(std::chrono::seconds(7));
    // feedErrors_ grows with each feed loss that has no change event in between. With the 7 s
    // setting the waits run about 1 s, 2 s, 4 s, then 4.9 s, each spread by up to a fifth.
    startJoining(realtimeReconnectDelay(longest, ++feedErrors_, g_random_double_range(-1.0, 1.0)),
                 true);
}

void RealtimeChannel::serverClosed(bool rejoin) {
    // The server ended the attempt's join itself, so attemptSent_ is cleared and finishAttempt
    // sends no leave. The loop then retries as it does after any failure.
    if (attemptInFlight()) {
        attemptSent_ = false;
        finishAttempt(channelError(Error::Kind::api, "The server closed the channel"));
        return;
    }
    // A closing that arrives during a leave counts as its answer.
    if (leaveDone_) {
        leaveDone_->set(true);
        return;
    }
    joinRef_.reset();
    if (status_ != ChannelStatus::subscribed) {
        return;
    }
    log_.notice("{} closed by the server{}", topic_, rejoin ? " after an error; rejoining" : "");
    setStatus(ChannelStatus::unsubscribed);
    // After phx_error, a channel still wanted rejoins after 1 s with nobody waiting. After
    // phx_close it stays unsubscribed, and later connections do not rejoin it.
    if (rejoin && wantsJoin_) {
        startJoining(std::chrono::seconds(1), true);
    } else {
        wantsJoin_ = false;
    }
}

void RealtimeChannel::handleChange(const Json& payload) {
    std::optional<RoutedChange> routed = decodePostgresChangeEvent(payload);
    if (!routed) {
        // Malformed events are dropped, and only the first one per channel is logged.
        if (!std::exchange(loggedBadChange_, true)) {
            log_.error("malformed change event on {} dropped", topic_);
        }
        return;
    }
    // Events that arrive between joins, while no join ref is held, are dropped.
    if (!joinRef_) {
        return;
    }
    // A delivered feed event resets feedErrors_, so a later feed loss backs off from about 1 s
    // again.
    feedErrors_ = 0;
    for (Binding& binding : bindings_) {
        // One event can reach several bindings: each one whose server id is among the event's ids
        // and whose action accepts the event's type.
        if (binding.serverId &&
            std::find(routed->ids.begin(), routed->ids.end(), *binding.serverId) !=
                routed->ids.end() &&
            postgresActionMatches(binding.action, routed->change.type)) {
            binding.stream.push(routed->change);
        }
    }
}

void RealtimeChannel::pushAccessToken(const std::string& token) {
    // Only a subscribed channel with a current join sends the token. A channel still joining gets
    // the new token from finishAttempt once it is subscribed.
    if (closed_ || status_ != ChannelStatus::subscribed || !joinRef_) {
        return;
    }
    if (auto socket = socket_.lock()) {
        socket->push(PhoenixMessage{joinRef_, socket->makeRef(), topic_, "access_token",
                                    Json{{"access_token", token}}});
    }
}

void RealtimeChannel::setStatus(ChannelStatus status) {
    // Repeated statuses are dropped, so streams see only changes.
    if (status == status_) {
        return;
    }
    status_ = status;
    log_.info("{} {}", topic_, channelStatusName(status));
    for (auto& stream : statusStreams_) {
        stream.push(status);
    }
}

void RealtimeChannel::close() {
    // Repeated calls do nothing, including the destructor's call after an explicit close.
    if (closed_) {
        return;
    }
    wantsJoin_ = false;
    endJoining(channelError(Error::Kind::cancelled, "The channel was removed"));
    // A leave waiter is released with false, as if unanswered, and unsubscribeTask's clean-up then
    // sees closed_ and leaves the state alone.
    if (leaveDone_) {
        leaveDone_->set(false);
    }
    joinRef_.reset();
    // The final unsubscribed status goes out before closed_ is set and the streams finish, so
    // watchers get it as their last item.
    setStatus(ChannelStatus::unsubscribed);
    closed_ = true;
    for (Binding& binding : bindings_) {
        binding.stream.finish();
    }
    // The list is emptied as its streams are finished.
    for (auto& stream : std::exchange(statusStreams_, {})) {
        stream.finish();
    }
    // With the socket reference dropped, every later lookup finds no socket, so nothing more is
    // sent.
    socket_.reset();
}

} // namespace ostral::supabase
