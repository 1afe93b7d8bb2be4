/*
 * Keeps one realtime websocket and speaks Phoenix channel frames over it for any number of
 * channels. channel() creates or reuses a channel by topic and keeps it in channels_; connect()
 * opens the websocket through libsoup under a timeout, and once open the socket sends heartbeats
 * and routes each incoming text frame to the channel with the same topic. A lost connection, a
 * missed heartbeat reply or a failed connect is reported to every channel and retried with
 * growing, randomly spread delays, unless disconnect() set stopped_ or the server closed with a
 * code from 4000 to 4999. state_, stopped_, reconnectAttempts_ and pendingHeartbeat_ are shared by
 * the timers, the connect task and the signal handlers.
 */
#include "PhoenixSocket.h"

#include <Supabase/RealtimeProtocol.h>
#include <Support/Awaitables.h>

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostral::supabase {

namespace {

// Reconnect attempts start one second apart and double from there, up to a ceiling of seven
// tenths of the configured delay; the spread of a fifth either way then never passes the
// configured delay itself. A desk that lost the server for minutes is thus back within a few
// seconds of its return, well inside the 30 seconds a call rings, and desks that lost it
// together do not all knock in the same instant.
constexpr std::chrono::milliseconds kFirstReconnectDelay = std::chrono::seconds(1);
constexpr double kReconnectCeiling = 0.7;
constexpr double kReconnectSpread = 0.2;
// Change events carry whole rows; the server cuts a record down to its key well below this.
constexpr gint64 kMaxIncomingFrame = gint64{8} * 1024 * 1024;

} // namespace

// Example: a configured delay of 30000 ms gives a ceiling of 21000 ms; attempt 1 waits 1000 ms,
// attempt 3 doubles twice to 4000 ms, and attempt 6 reaches 32000 ms and is cut to 21000 ms, which
// a spread of 1 raises to 25200 ms and a spread of -1 lowers to 16800 ms. A negative configured
// delay counts as zero and gives a zero delay.
std::chrono::milliseconds realtimeReconnectDelay(std::chrono::milliseconds longest, int attempt,
                                                 double spread) {
    const double ceiling =
        static_cast<double>(std::max(longest, std::chrono::milliseconds(0)).count()) *
        kReconnectCeiling;
    double delay = std::min(static_cast<double>(kFirstReconnectDelay.count()), ceiling);
    // The loop stops at the ceiling, so an attempt count as high as 1000 costs only a few
    // doublings; attempts 0 and 1 do not double at all.
    for (int i = 1; i < attempt && delay < ceiling; ++i) {
        delay *= 2.0;
    }
    // The spread is clamped to [-1, 1], so the factor stays between 0.8 and 1.2.
    delay = std::min(delay, ceiling) * (1.0 + kReconnectSpread * std::clamp(spread, -1.0, 1.0));
    return std::chrono::milliseconds(std::llround(delay));
}

namespace detail {

// Trailing slashes are removed and https or http become wss or ws; other schemes are kept as
// given. The key is escaped with no reserved characters allowed, so characters such as '&' or '+'
// cannot break the query.
std::string realtimeWebsocketUrl(std::string base, const std::string& apiKey) {
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (base.starts_with("https://")) {
        base = "wss://" + base.substr(8);
    } else if (base.starts_with("http://")) {
        base = "ws://" + base.substr(7);
    }
    support::GCharPtr key(g_uri_escape_string(apiKey.c_str(), nullptr, FALSE));
    return base + "/realtime/v1/websocket?apikey=" + std::string(key.view()) + "&vsn=2.0.0";
}

PhoenixSocket::PhoenixSocket(std::string baseUrl, std::string apiKey, RealtimeOptions options,
                             support::TimerSource& timers, const support::Clock& clock,
                             support::GObjectPtr<SoupSession> session)
    : url_(realtimeWebsocketUrl(std::move(baseUrl), apiKey))
    , apiKey_(std::move(apiKey))
    , options_(options)
    , timers_(timers)
    , clock_(clock)
    , session_(session ? std::move(session) : support::adoptGObject(soup_session_new())) {}

PhoenixSocket::~PhoenixSocket() {
    if (connection_) {
        // Closes with the normal code 1000 and disconnects the signal handlers, so no libsoup
        // callback reaches this socket after it is destroyed.
        dropConnection(1000, "client closed", false);
    }
}

// Cancelling the idle timer keeps a pending disconnect, started when the last channel was
// forgotten, from dropping the socket under the new channel.
std::shared_ptr<RealtimeChannel> PhoenixSocket::channel(std::string name) {
    idleDisconnect_.cancel();
    const std::string topic = "realtime:" + std::move(name);
    for (const auto& existing : channels_) {
        if (existing->topic() == topic) {
            return existing;
        }
    }
    auto created =
        std::make_shared<RealtimeChannel>(RealtimeChannel::PrivateTag{}, topic, weak_from_this());
    channels_.push_back(created);
    return created;
}

void PhoenixSocket::forget(const std::shared_ptr<RealtimeChannel>& channel) {
    // Only a removal that leaves the list empty acts; forgetting an unknown channel or one of
    // several does nothing.
    const auto removed = std::erase(channels_, channel);
    if (removed == 0 || !channels_.empty()) {
        return;
    }
    // A zero or negative idle delay disconnects at once; otherwise the timer waits, and channel()
    // cancels it if a channel is asked for first.
    if (options_.disconnectOnEmptyChannelsAfter <= std::chrono::milliseconds(0)) {
        disconnect();
        return;
    }
    idleDisconnect_.start(timers_, options_.disconnectOnEmptyChannelsAfter, [this] {
        log_.info("no channel left; disconnecting");
        disconnect();
    });
}

void PhoenixSocket::forgetAll() {
    // The loop walks its own list, so nothing close() does to channels_ can disturb it, and
    // channels_ is already empty when disconnect() runs.
    auto channels = std::exchange(channels_, {});
    for (const auto& channel : channels) {
        channel->close();
    }
    disconnect();
}

void PhoenixSocket::connect() {
    // stopped_ is cleared even when a connection is already under way or open, so later failures
    // are retried again.
    stopped_ = false;
    if (state_ != State::closed) {
        return;
    }
    // A connection asked for (a subscribe, the owner's restart of its feed) does not wait out the
    // back-off of the last failure; the count of failures stays, so the next one backs off further.
    reconnectTimer_.cancel();
    startConnecting();
}

void PhoenixSocket::disconnect() {
    // Setting stopped_ first keeps scheduleReconnect from arming a timer during the teardown
    // below; resetting the attempt count makes a later connect() back off from one second again.
    stopped_ = true;
    idleDisconnect_.cancel();
    reconnectTimer_.cancel();
    reconnectAttempts_ = 0;
    if (state_ == State::closed) {
        return;
    }
    connectionLost(false, true);
}

void PhoenixSocket::startConnecting() {
    // If no connection opens within timeoutInterval, the connect task is cancelled and a retry is
    // scheduled as for any failure.
    state_ = State::connecting;
    connectTimeout_.start(timers_, options_.timeoutInterval, [this] {
        log_.error("realtime connection timed out");
        connectTask_.cancel();
        state_ = State::closed;
        scheduleReconnect();
    });
    connectTask_ = support::spawn(weak_from_this(), openConnection());
}

support::Task<void> PhoenixSocket::openConnection() {
    support::GObjectPtr<SoupMessage> message(soup_message_new("GET", url_.c_str()),
                                             support::kAdopt);
    // soup_message_new gives null for a URL it cannot parse; no retry is scheduled, since retrying
    // cannot mend the URL.
    if (!message) {
        connectTimeout_.cancel();
        state_ = State::closed;
        log_.error("realtime URL is not valid: {}", url_);
        co_return;
    }
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    soup_message_headers_append(headers, "apikey", apiKey_.c_str());
    soup_message_headers_append(headers, "X-Client-Info",
                                std::string(kRealtimeClientVersion).c_str());
    log_.info("realtime connecting");
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            soup_session_websocket_connect_async(session_.get(), message.get(), nullptr, nullptr,
                                                 G_PRIORITY_DEFAULT, cancellable, callback,
                                                 userData);
        });
    support::GErrorPtr error;
    support::GObjectPtr<SoupWebsocketConnection> connection(
        soup_session_websocket_connect_finish(session_.get(), result.get(), error.out()),
        support::kAdopt);
    // Reached on success and failure alike, so the timeout never fires after the connect finished.
    connectTimeout_.cancel();
    if (!connection) {
        log_.error("realtime connection failed: {} (HTTP {})", support::errorMessage(error),
                   soup_message_get_status(message.get()));
        state_ = State::closed;
        scheduleReconnect();
        co_return;
    }
    connectionOpened(std::move(connection));
}

void PhoenixSocket::connectionOpened(support::GObjectPtr<SoupWebsocketConnection> connection) {
    // The connection kept by a previous signal-driven drop is released once a new one takes its
    // place.
    retired_.reset();
    connection_ = std::move(connection);
    // Frames over 8 MiB, that is 8388608 bytes, are refused by libsoup.
    soup_websocket_connection_set_max_incoming_payload_size(connection_.get(), kMaxIncomingFrame);
    // Each handler gets the raw this pointer; dropConnection disconnects them by this data before
    // the connection is released.
    g_signal_connect(connection_.get(), "message", G_CALLBACK(&PhoenixSocket::onMessage), this);
    g_signal_connect(connection_.get(), "closed", G_CALLBACK(&PhoenixSocket::onClosed), this);
    g_signal_connect(connection_.get(), "error", G_CALLBACK(&PhoenixSocket::onError), this);
    state_ = State::open;
    // A successful open resets the back-off, so the next failure waits one second again.
    reconnectAttempts_ = 0;
    // A heartbeat ref left from the previous connection would otherwise count as missed at the
    // first tick.
    pendingHeartbeat_.reset();
    heartbeatTimer_.start(timers_, options_.heartbeatInterval, [this] { heartbeat(); });
    log_.notice("realtime connected");
    // The copy keeps the loop valid if a channel's callback changes channels_.
    auto channels = channels_;
    for (const auto& channel : channels) {
        channel->socketOpened();
    }
}

void PhoenixSocket::dropConnection(unsigned short closeCode, const char* reason, bool fromSignal) {
    // Moving the connection out first means a re-entrant call finds connection_ empty and returns.
    support::GObjectPtr<SoupWebsocketConnection> connection = std::move(connection_);
    if (!connection) {
        return;
    }
    g_signal_handlers_disconnect_by_data(connection.get(), this);
    // Only an open connection is closed; one already closing or closed is left alone.
    if (soup_websocket_connection_get_state(connection.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(connection.get(), closeCode, reason);
    }
    // A connection whose signal handler is running now is still used by libsoup once the handler
    // returns; it is kept until the next connection comes or goes.
    if (fromSignal) {
        retired_ = std::move(connection);
    } else {
        retired_.reset();
    }
}

void PhoenixSocket::connectionLost(bool reconnect, bool byUser, bool fromSignal) {
    // The state is closed before the channels are told, so any push from their callbacks returns
    // false instead of writing to the dropped connection.
    connectTask_.cancel();
    connectTimeout_.cancel();
    heartbeatTimer_.stop();
    dropConnection(1000, byUser ? "client disconnected" : "connection lost", fromSignal);
    pendingHeartbeat_.reset();
    state_ = State::closed;
    auto channels = channels_;
    for (const auto& channel : channels) {
        channel->socketClosed(byUser);
    }
    if (reconnect) {
        scheduleReconnect();
    }
}

void PhoenixSocket::scheduleReconnect() {
    // After disconnect() no retry is scheduled; the attempt count is capped at 1000 so it cannot
    // overflow.
    if (stopped_) {
        return;
    }
    reconnectAttempts_ = std::min(reconnectAttempts_ + 1, 1000);
    const auto delay = realtimeReconnectDelay(options_.reconnectDelay, reconnectAttempts_,
                                              g_random_double_range(-1.0, 1.0));
    log_.notice("realtime reconnecting in {} ms (attempt {})", delay.count(), reconnectAttempts_);
    reconnectTimer_.start(timers_, delay, [this] {
        // Checked again when the timer fires, since a connection may have been started or stopped
        // meanwhile.
        if (state_ == State::closed && !stopped_) {
            startConnecting();
        }
    });
}

void PhoenixSocket::heartbeat() {
    if (state_ != State::open) {
        return;
    }
    // A heartbeat whose reply has not come by the next tick, one full heartbeatInterval later,
    // counts the connection as dead and starts a reconnect.
    if (pendingHeartbeat_) {
        log_.notice("realtime heartbeat timed out; reconnecting");
        connectionLost(true, false);
        return;
    }
    pendingHeartbeat_ = makeRef();
    push(PhoenixMessage{std::nullopt, pendingHeartbeat_, "phoenix", "heartbeat",
                        nlohmann::json::object()});
}

bool PhoenixSocket::push(const PhoenixMessage& message) {
    if (state_ != State::open || !connection_ ||
        soup_websocket_connection_get_state(connection_.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
        return false;
    }
    const std::string text = encodePhoenixFrame(message);
    log_.debug("realtime send {}", text);
    soup_websocket_connection_send_text(connection_.get(), text.c_str());
    return true;
}

std::string PhoenixSocket::makeRef() {
    // Refs are decimal strings counting up from "1", distinct for the socket's lifetime.
    return std::to_string(++lastRef_);
}

void PhoenixSocket::setAuth(std::optional<std::string> accessToken) {
    // A cleared token is stored but not sent; channels are told only when a token is present and
    // differs from the last one.
    const bool changed = accessToken != accessToken_;
    accessToken_ = std::move(accessToken);
    if (!changed || !accessToken_) {
        return;
    }
    auto channels = channels_;
    for (const auto& channel : channels) {
        channel->pushAccessToken(*accessToken_);
    }
}

void PhoenixSocket::handleText(std::string_view text) {
    auto decoded = decodePhoenixFrame(text);
    if (auto* problem = std::get_if<FrameProblem>(&decoded)) {
        // Each kind of frame problem is logged once per socket, so a server sending bad frames
        // cannot flood the log.
        if (loggedProblems_.insert(*problem).second) {
            log_.error("realtime frame dropped: {}", frameProblemName(*problem));
        }
        return;
    }
    auto& message = std::get<PhoenixMessage>(decoded);
    log_.debug("realtime received {} {}", message.topic, message.event);
    if (message.topic == "phoenix") {
        // Only the reply whose ref matches the outstanding heartbeat clears it; other frames on
        // the phoenix topic are ignored.
        if (message.event == "phx_reply" && message.ref && message.ref == pendingHeartbeat_) {
            pendingHeartbeat_.reset();
        }
        return;
    }
    // The first channel with a matching topic gets the frame; frames for unknown topics are
    // dropped without a log.
    std::shared_ptr<RealtimeChannel> target;
    for (const auto& channel : channels_) {
        if (channel->topic() == message.topic) {
            target = channel;
            break;
        }
    }
    if (target) {
        target->handleMessage(message.joinRef, message.ref, message.event, message.payload);
    }
}

void PhoenixSocket::onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self) {
    auto* socket = static_cast<PhoenixSocket*>(self);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
        // Binary frames are logged once per socket and otherwise ignored.
        if (!std::exchange(socket->loggedBinary_, true)) {
            socket->log_.notice("realtime binary frame ignored");
        }
        return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    // An empty payload may come back as a null pointer, which is read as an empty text instead.
    socket->handleText(std::string_view(data == nullptr ? "" : data, size));
}

void PhoenixSocket::onClosed(SoupWebsocketConnection* connection, gpointer self) {
    auto* socket = static_cast<PhoenixSocket*>(self);
    const gushort code = soup_websocket_connection_get_close_code(connection);
    // The server uses 4000-4999 for closings that a retry would not mend.
    const bool retry = code < 4000 || code > 4999;
    socket->log_.notice("realtime connection closed (code {}){}", code,
                        retry ? "" : "; not reconnecting");
    // The closing comes from a libsoup signal, so the connection is kept in retired_ rather than
    // freed while libsoup still uses it.
    socket->connectionLost(retry, false, true);
}

void PhoenixSocket::onError(SoupWebsocketConnection*, GError* error, gpointer self) {
    // Only logged; no state changes here.
    static_cast<PhoenixSocket*>(self)->log_.error("realtime connection error: {}",
                                                  support::errorMessage(error));
}

} // namespace detail
} // namespace ostral::supabase
