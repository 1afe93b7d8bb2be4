/*
 * Runs the Phoenix channel protocol for one socket. Frames come in through receive, are decoded
 * and dispatched by handle to heartbeat, join, leave or token-swap handling, and all output leaves
 * through hooks_.send. Joined channels live in channels_ keyed by topic, each with a serial from
 * nextSerial_ that lets later callbacks (confirm, queued changes) tell a channel apart from a
 * rejoin of the same topic. A channel receives changes only after confirm marks it confirmed.
 * deliver queues changes in outgoing_ and asks hooks_.checkRow for row checks; rowChecked records
 * the answers and flush sends the queue in order.
 */
#include "RealtimeSession.h"

#include "Jwt.h"

#include <fmt/format.h>

namespace ostral::devstack {
namespace {

constexpr std::string_view topicPrefix = "realtime:";

std::string tokenReason(const RealtimeTokenError& error) {
    return "InvalidJWTToken: " + error.message;
}

// Reads `exp` from the token's middle segment without verifying it, only to word the expiry
// message; any unreadable part yields 0, which secondsAgo prints as 0 seconds.
std::int64_t claimedExpiry(std::string_view token) {
    const auto first = token.find('.');
    // Searching from npos finds nothing, so a token without a dot fails the check below instead of
    // matching its first dot twice.
    const auto second = token.find('.', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return 0;
    }
    const auto text = base64UrlDecode(token.substr(first + 1, second - first - 1));
    if (!text) {
        return 0;
    }
    const auto claims = nlohmann::json::parse(*text, nullptr, false);
    if (!claims.is_object()) {
        return 0;
    }
    const auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) {
        return 0;
    }
    const double value = exp->get<double>();
    // Keeps the cast defined; an expiry outside this range is nonsense anyway.
    return value > -1e15 && value < 1e15 ? static_cast<std::int64_t>(value) : 0;
}

std::string secondsAgo(std::int64_t exp, std::int64_t now) {
    // Example: exp 100 and now 130 give "Token has expired 30 seconds ago"; an exp of 0 or one not
    // yet passed gives 0.
    const std::int64_t ago = exp > 0 && now > exp ? now - exp : 0;
    return fmt::format("Token has expired {} seconds ago", ago);
}

} // namespace

Result<RealtimeClaims, RealtimeTokenError>
verifyRealtimeToken(std::string_view token, std::string_view secret, std::int64_t nowUnix) {
    // An expired token is reported with the seconds since its claimed expiry; any other verify
    // failure passes its message through as invalid.
    auto claims = Jwt::verify(token, secret, nowUnix);
    if (!claims) {
        if (claims.error().kind == JwtErrorKind::expired) {
            return Unexpected{RealtimeTokenError{RealtimeTokenProblem::expired,
                                                 secondsAgo(claimedExpiry(token), nowUnix)}};
        }
        return Unexpected{
            RealtimeTokenError{RealtimeTokenProblem::invalid, claims.error().message}};
    }
    const auto role = claims->find("role");
    const auto exp = claims->find("exp");
    // exp is required because join and closeExpiredChannels compare it against the current time.
    if (role == claims->end() || !role->is_string() || exp == claims->end() || !exp->is_number()) {
        return Unexpected{RealtimeTokenError{RealtimeTokenProblem::missingClaims,
                                             "Fields `role` and `exp` are required in JWT"}};
    }
    RealtimeClaims result;
    result.token = std::string(token);
    result.role = role->get<std::string>();
    const double expiry = exp->get<double>();
    // An expiry of 1e15 or more is stored as 2^50 so the cast stays defined; smaller values are
    // truncated toward zero.
    result.exp = expiry < 1e15 ? static_cast<std::int64_t>(expiry) : std::int64_t{1} << 50;
    result.claims = std::move(claims).value();
    return result;
}

RealtimeSession::RealtimeSession(RealtimeVsn vsn, RealtimeClaims apiKey, std::string jwtSecret,
                                 const RealtimeCatalog& catalog, RealtimeSessionHooks hooks)
    : vsn_(vsn)
    , apiKey_(std::move(apiKey))
    , jwtSecret_(std::move(jwtSecret))
    , catalog_(catalog)
    , hooks_(std::move(hooks)) {}

void RealtimeSession::receive(std::string_view text) {
    auto message = decodePhoenixFrame(text, vsn_);
    if (message) {
        handle(*message);
        return;
    }
    const FrameError& error = message.error();
    // A frame without a readable topic cannot be answered, so it is only logged; otherwise the
    // error reply goes to the topic and refs the decoder kept.
    if (!error.topic) {
        hooks_.log("realtime: dropped a malformed frame: " + error.reason);
        return;
    }
    PhoenixMessage to;
    to.topic = *error.topic;
    to.joinRef = error.joinRef;
    to.ref = error.ref;
    replyError(to, "malformed message: " + error.reason);
}

void RealtimeSession::handle(const PhoenixMessage& message) {
    if (message.topic == "phoenix") {
        // Each heartbeat also closes channels whose token has expired, so expiry is enforced even
        // when no changes arrive.
        if (message.event == "heartbeat") {
            reply(message, "ok", nlohmann::json::object());
            closeExpiredChannels();
        } else {
            replyError(message, "unmatched topic");
        }
        return;
    }
    // Join and leave are handled before the channel check, since a join needs no existing channel
    // and a leave is answered ok either way.
    if (message.event == "phx_join") {
        join(message);
        return;
    }
    const auto channel = channels_.find(message.topic);
    if (message.event == "phx_leave") {
        leave(message);
        return;
    }
    if (channel == channels_.end()) {
        replyError(message, "unmatched topic");
        return;
    }
    // Apart from access_token, a joined channel accepts no client events.
    if (message.event == "access_token") {
        swapToken(message, channel->second);
        return;
    }
    replyError(message, "unknown event \"" + message.event + "\"");
}

void RealtimeSession::join(const PhoenixMessage& message) {
    // A second join of a topic replaces the first, as Phoenix shuts the old channel down.
    channels_.erase(message.topic);
    // Because the erase comes first, a failed rejoin still leaves the topic without a channel.
    if (message.topic.compare(0, topicPrefix.size(), topicPrefix) != 0) {
        replyError(message, "unmatched topic");
        return;
    }
    const std::string name = message.topic.substr(topicPrefix.size());
    if (name.empty()) {
        replyError(message, "You must provide a topic name");
        return;
    }
    auto request = parseRealtimeJoin(message.payload, catalog_);
    if (!request) {
        replyError(message, request.error());
        return;
    }
    RealtimeClaims claims = apiKey_;
    // A token starting with sb_ is treated like no token: the channel keeps the API key's claims,
    // whose expiry is checked here instead of through verification.
    if (request->accessToken && request->accessToken->compare(0, 3, "sb_") != 0) {
        auto verified = verifyRealtimeToken(*request->accessToken, jwtSecret_, hooks_.nowUnix());
        if (!verified) {
            replyError(message, tokenReason(verified.error()));
            return;
        }
        claims = std::move(verified).value();
    } else if (claims.exp <= hooks_.nowUnix()) {
        replyError(message, "InvalidJWTToken: " + expiredMessage(claims.exp));
        return;
    }
    Channel channel;
    channel.name = name;
    // Version 1.0.0 frames carry no join_ref, so the join's ref is kept instead and later echoed
    // on phx_close.
    channel.joinRef = message.joinRef ? message.joinRef : message.ref;
    channel.claims = std::move(claims);
    channel.subscriptions = std::move(request->subscriptions);
    channel.serial = nextSerial_++;
    // The serial is copied before the move so hooks_.joined gets it; confirm acts only on this
    // serial, so a rejoin in between turns the old confirmation into a no-op.
    const std::uint64_t serial = channel.serial;
    channels_[message.topic] = std::move(channel);
    reply(message, "ok", {{"postgres_changes", std::move(request->replyEntries)}});
    // Called after the ok reply, so the client sees the join succeed before any system message
    // from confirm.
    hooks_.joined(message.topic, serial);
}

void RealtimeSession::leave(const PhoenixMessage& message) {
    // The ok reply is sent even for a topic that was never joined; phx_close follows only for a
    // real channel, with its join ref as both refs.
    reply(message, "ok", nlohmann::json::object());
    const auto channel = channels_.find(message.topic);
    if (channel == channels_.end()) {
        return;
    }
    const auto joinRef = channel->second.joinRef;
    channels_.erase(channel);
    push(joinRef, joinRef, message.topic, "phx_close", nlohmann::json::object());
}

void RealtimeSession::swapToken(const PhoenixMessage& message, Channel& channel) {
    const auto token = message.payload.find("access_token");
    // Like the real service: no token, an API key or the token in use leave the channel as is.
    if (token == message.payload.end() || !token->is_string()) {
        return;
    }
    const auto text = token->get<std::string>();
    // An API key or the token already in use changes nothing; a token that fails verification
    // closes the channel below.
    if (text.compare(0, 3, "sb_") == 0 || text == channel.claims.token) {
        return;
    }
    auto verified = verifyRealtimeToken(text, jwtSecret_, hooks_.nowUnix());
    if (!verified) {
        const std::string reason = verified.error().problem == RealtimeTokenProblem::expired
                                       ? verified.error().message
                                       : tokenReason(verified.error());
        // Expired tokens keep their plain seconds message, others get the InvalidJWTToken prefix.
        // After close, `channel` refers to an erased map node, so the method must return without
        // touching it.
        close(channels_.find(message.topic), reason);
        return;
    }
    channel.claims = std::move(verified).value();
}

void RealtimeSession::close(std::map<std::string, Channel>::iterator channel,
                            const std::string& reason) {
    // Topic, name and join ref are copied first because the erase invalidates the iterator and the
    // Channel; the client then gets a system error followed by phx_close.
    const std::string topic = channel->first;
    const std::string name = channel->second.name;
    const auto joinRef = channel->second.joinRef;
    channels_.erase(channel);
    systemMessage(topic, name, "system", "error", reason);
    push(joinRef, joinRef, topic, "phx_close", nlohmann::json::object());
}

void RealtimeSession::confirm(const std::string& topic, std::uint64_t serial) {
    const auto channel = channels_.find(topic);
    // Stale serials (the topic was left or rejoined) and repeated confirmations are ignored.
    if (channel == channels_.end() || channel->second.serial != serial ||
        channel->second.confirmed) {
        return;
    }
    // feedListening is optional; when it is set and reports false, the channel is held and
    // resumeFeed confirms it later.
    if (hooks_.feedListening && !hooks_.feedListening()) {
        channel->second.held = true;
        return;
    }
    channel->second.confirmed = true;
    systemMessage(topic, channel->second.name, "postgres_changes", "ok",
                  "Subscribed to PostgreSQL");
}

void RealtimeSession::interruptFeed(const std::string& reason) {
    // Only confirmed channels are touched; moving them to held stops deliver from queuing changes
    // for them until resumeFeed, and changes that arrive in between are not queued for them later.
    for (auto& [topic, channel] : channels_) {
        if (!channel.confirmed) {
            continue;
        }
        channel.confirmed = false;
        channel.held = true;
        systemMessage(topic, channel.name, "postgres_changes", "error",
                      "The change feed was interrupted, changes may have been missed: " + reason);
    }
}

void RealtimeSession::resumeFeed() {
    for (auto& [topic, channel] : channels_) {
        // Every held channel is confirmed, whether interruptFeed held it or confirm did while the
        // feed was down.
        if (!channel.held) {
            continue;
        }
        channel.held = false;
        channel.confirmed = true;
        systemMessage(topic, channel.name, "postgres_changes", "ok", "Subscribed to PostgreSQL");
    }
}

void RealtimeSession::closeExpiredChannels() {
    const std::int64_t now = hooks_.nowUnix();
    // `next` is taken before close erases the current node, which would invalidate `channel`.
    for (auto channel = channels_.begin(); channel != channels_.end();) {
        const auto next = std::next(channel);
        if (channel->second.claims.exp <= now) {
            close(channel, expiredMessage(channel->second.claims.exp));
        }
        channel = next;
    }
}

void RealtimeSession::deliver(const RealtimeChange& change) {
    // Expired channels are closed first so no change goes out under an expired token.
    closeExpiredChannels();
    const RealtimeTable* table = catalog_.find(change.schema, change.table);
    if (table == nullptr) {
        hooks_.log("realtime: a change of unknown table " + change.schema + "." + change.table +
                   " was not sent");
        return;
    }
    // Without a primary key no row check can be requested, so a non-delete change then goes to no
    // channel; deletes still go.
    const auto key = primaryKeyValues(change, *table);
    std::optional<nlohmann::json> data;
    std::vector<std::pair<std::uint64_t, const Channel*>> checks;
    for (auto& [topic, channel] : channels_) {
        if (!channel.confirmed) {
            continue;
        }
        auto ids = matchingSubscriptionIds(channel.subscriptions, change);
        if (ids.empty()) {
            continue;
        }
        Outgoing outgoing;
        // A deleted row can no longer be read; the real service sends deletes unchecked and
        // shows only the primary key.
        if (change.type == RealtimeEvent::del) {
            outgoing.check = RowCheck{RowAccess::visible, {}};
        } else if (!key) {
            continue;
        } else {
            // Each checked change gets a fresh ticket, and the pair lets checkRow be called after
            // the loop with this channel's claims.
            outgoing.ticket = nextTicket_++;
            checks.emplace_back(outgoing.ticket, &channel);
        }
        // The data object is built once per change, on the first matching channel, and copied into
        // each payload.
        if (!data) {
            data = realtimeChangeData(change, table);
        }
        outgoing.topic = topic;
        outgoing.serial = channel.serial;
        outgoing.table = change.table;
        outgoing.payload = {{"ids", std::move(ids)}, {"data", *data}};
        outgoing_.push_back(std::move(outgoing));
    }
    // Every change is queued before any check is asked for: an answer given at once sends its
    // change and must find the ones queued before it.
    for (const auto& [ticket, channel] : checks) {
        hooks_.checkRow(ticket, channel->claims, *table, *key);
    }
    flush();
}

// Only the first queued item with this ticket and no answer yet takes the check; unknown or
// repeated tickets are ignored.
void RealtimeSession::rowChecked(std::uint64_t ticket, RowCheck check) {
    for (auto& outgoing : outgoing_) {
        if (outgoing.ticket == ticket && !outgoing.check) {
            outgoing.check = std::move(check);
            flush();
            return;
        }
    }
}

void RealtimeSession::flush() {
    // Sends strictly from the front: an unanswered check at the head holds back every later
    // change, even ones already answered, so changes go out in the order deliver queued them.
    while (!outgoing_.empty() && outgoing_.front().check) {
        Outgoing outgoing = std::move(outgoing_.front());
        outgoing_.pop_front();
        const auto channel = channels_.find(outgoing.topic);
        // A channel that left or was joined anew since does not get the old channel's changes.
        if (channel == channels_.end() || channel->second.serial != outgoing.serial) {
            continue;
        }
        // Hidden changes are dropped without a message; a failed check is logged and reported to
        // the channel as a system error in place of the change.
        switch (outgoing.check->access) {
        case RowAccess::visible:
            push(std::nullopt, std::nullopt, outgoing.topic, "postgres_changes",
                 std::move(outgoing.payload));
            break;
        case RowAccess::hidden:
            break;
        case RowAccess::failed: {
            const std::string message = "Row level security check on " + outgoing.table +
                                        " failed, a change was not sent: " + outgoing.check->error;
            hooks_.log("realtime: " + message);
            systemMessage(outgoing.topic, channel->second.name, "postgres_changes", "error",
                          message);
            break;
        }
        }
    }
}

void RealtimeSession::reply(const PhoenixMessage& to, std::string_view status,
                            nlohmann::json response) {
    // Replies echo the request's join ref and ref so the client can match them to its request.
    push(to.joinRef, to.ref, to.topic, "phx_reply",
         {{"status", status}, {"response", std::move(response)}});
}

void RealtimeSession::replyError(const PhoenixMessage& to, const std::string& reason) {
    reply(to, "error", {{"reason", reason}});
}

void RealtimeSession::push(std::optional<std::string> joinRef, std::optional<std::string> ref,
                           const std::string& topic, std::string event, nlohmann::json payload) {
    PhoenixMessage message;
    message.joinRef = std::move(joinRef);
    message.ref = std::move(ref);
    message.topic = topic;
    message.event = std::move(event);
    message.payload = std::move(payload);
    // Every outgoing frame uses the serializer chosen for this socket.
    hooks_.send(encodePhoenixFrame(message, vsn_));
}

void RealtimeSession::systemMessage(const std::string& topic, const std::string& name,
                                    std::string_view extension, std::string_view status,
                                    const std::string& message) {
    push(std::nullopt, std::nullopt, topic, "system",
         {{"extension", extension}, {"status", status}, {"message", message}, {"channel", name}});
}

std::string RealtimeSession::expiredMessage(std::int64_t exp) const {
    // Uses the hook's clock, so the seconds match the moment the expiry was found.
    return secondsAgo(exp, hooks_.nowUnix());
}

} // namespace ostral::devstack
