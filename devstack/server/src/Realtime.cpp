/*
 * Runs the realtime WebSocket endpoint on a libsoup server and a PostgreSQL change feed, all on
 * the thread-default main context captured at construction. A plain handler validates the vsn and
 * the API key and answers only to refuse; an accepted socket becomes a Connection keyed by id,
 * holding a RealtimeSession whose hooks send frames, schedule join confirmations and submit row
 * checks to a worker pool. One dedicated connection LISTENs on ostral_realtime; a file-descriptor
 * watch drains its notifications and delivers each change to every session in a rotating order.
 * When that connection is lost, sessions are told, and a timer retries until the feed listens
 * again, then resumes them. Signal handlers and timer callbacks carry ids, not pointers, so a
 * socket that is already gone is simply not found.
 */
#include "Realtime.h"

#include "Jwt.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace ostral::devstack {
namespace {

// Both the plain and the WebSocket handler are registered at this path, and the destructor removes
// the registration.
constexpr const char* endpointPath = "/realtime/v1/websocket";

// Flushed after each line, so log output appears immediately.
void logLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Whole seconds, used for token expiry checks at the handshake and as the sessions' clock.
std::int64_t wallClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The handshake's API key (the x-api-key header, else the apikey parameter) and vsn parameter.
struct HandshakeParams {
    std::optional<std::string> apiKey;
    std::optional<std::string> vsn;
};

// Query values are parsed first; then a non-empty x-api-key header replaces the apikey parameter.
// An empty key counts as absent. A query that does not parse contributes nothing.
HandshakeParams handshakeParams(SoupServerMessage* message) {
    HandshakeParams params;
    GUri* uri = soup_server_message_get_uri(message);
    const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
    if (query != nullptr) {
        GHashTable* values = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
        if (values != nullptr) {
            if (const auto* key = static_cast<const char*>(g_hash_table_lookup(values, "apikey"))) {
                params.apiKey = key;
            }
            if (const auto* vsn = static_cast<const char*>(g_hash_table_lookup(values, "vsn"))) {
                params.vsn = vsn;
            }
            g_hash_table_unref(values);
        }
    }
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    if (const char* header = soup_message_headers_get_one(headers, "x-api-key")) {
        params.apiKey = header;
    }
    if (params.apiKey && params.apiKey->empty()) {
        params.apiKey.reset();
    }
    return params;
}

// SOUP_MEMORY_COPY is needed because `body` is a local string that ends with this call.
void refuse(SoupServerMessage* message, guint status, const std::string& error) {
    const std::string body = nlohmann::json{{"error", error}}.dump();
    soup_server_message_set_status(message, status, nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
}

// The reference a socket's signal handlers carry: the owner and the socket's id, so that a late
// signal finds nothing instead of a freed connection.
struct SocketRef {
    RealtimeServer* server;
    std::uint64_t id;
};

// This is the destroy notifier of g_signal_connect_data. Each connected handler owns its own
// SocketRef, which is freed when that handler is disconnected.
void freeSocketRef(gpointer data, GClosure*) {
    delete static_cast<SocketRef*>(data);
}

} // namespace

// A one-shot main-loop timer that calls `fire` once; destroying it cancels it.
class RealtimeServer::Timer {
public:
    // A negative delay is clamped to 0. The source holds `this` without a destroy notifier, which
    // is why the destructor must destroy the source.
    Timer(GMainContext* context, int milliseconds, std::function<void()> fire)
        : fire_(std::move(fire))
        , source_(g_timeout_source_new(static_cast<guint>(milliseconds < 0 ? 0 : milliseconds))) {
        g_source_set_callback(source_, &Timer::trampoline, this, nullptr);
        g_source_attach(source_, context);
    }
    ~Timer() {
        // Destroying the source before the last unref detaches it from the context, so the
        // trampoline cannot run on a freed Timer.
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    // Callbacks here erase their own Timer (confirmations_.erase, relisten_.reset). Calling fire_
    // in place would run a destroyed std::function, and `self` is not touched after fire().
    static gboolean trampoline(gpointer self) {
        // `fire` may destroy this timer; it runs from a copy.
        const auto fire = static_cast<Timer*>(self)->fire_;
        fire();
        return G_SOURCE_REMOVE;
    }

    std::function<void()> fire_;
    GSource* source_;
};

// Owns one extra reference to the socket, the session, both handler ids and the idle timer. It is
// shared, so callbacks can keep it alive while drop removes it from the map.
struct RealtimeServer::Connection {
    std::uint64_t id = 0;
    SoupWebsocketConnection* socket = nullptr;
    std::unique_ptr<RealtimeSession> session;
    gulong messageHandler = 0;
    gulong closedHandler = 0;
    // Updated for every text frame received, and read by armIdleTimer to measure how long the
    // socket has been quiet.
    gint64 lastFrame = 0; // monotonic microseconds
    std::unique_ptr<Timer> idle;

    // Both handlers are connected together in accept, so a non-zero messageHandler implies both
    // exist. Zeroing the ids makes a second call, from drop and then the destructor, do nothing.
    void disconnectSignals() {
        if (messageHandler != 0) {
            g_signal_handler_disconnect(socket, messageHandler);
            g_signal_handler_disconnect(socket, closedHandler);
            messageHandler = 0;
            closedHandler = 0;
        }
    }

    ~Connection() {
        // The idle timer is cancelled first so it cannot fire during teardown. An open socket is
        // then closed as going away, and the reference taken in accept is released.
        idle.reset();
        if (socket != nullptr) {
            disconnectSignals();
            if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            }
            g_object_unref(socket);
        }
    }
};

// The check pool gets a per-process connection name and at least one worker; a count of 0 becomes
// 1.
RealtimeServer::RealtimeServer(SoupServer* soup, const Catalog& catalog, std::string conninfo,
                               std::string jwtSecret, RealtimeOptions options)
    : soup_(soup)
    , catalog_(catalog)
    , listenConninfo_(std::move(conninfo))
    , jwtSecret_(std::move(jwtSecret))
    , options_(options)
    , context_(g_main_context_ref_thread_default())
    , rowChecks_(std::make_unique<RowCheckPool>(
          listenConninfo_, "ostral-realtime-check-" + std::to_string(::getpid()), context_,
          options.rowCheckWorkers == 0 ? 1 : options.rowCheckWorkers)) {}

// The order matters. New handshakes stop first. The pool goes before the connections, so no
// row-check answer reaches a freed session. The confirmation and relisten timers go before the
// state they touch. The main context is unreferenced last, after every source attached to it is
// gone.
RealtimeServer::~RealtimeServer() {
    soup_server_remove_handler(soup_, endpointPath);
    rowChecks_.reset();
    confirmations_.clear();
    connections_.clear();
    relisten_.reset();
    stopListening();
    g_main_context_unref(context_);
}

Result<std::shared_ptr<RealtimeServer>, std::string>
RealtimeServer::start(SoupServer* soup, const Catalog& catalog, std::string conninfo,
                      std::string jwtSecret, RealtimeOptions options) {
    // The constructor is private. The raw pointer handed to libsoup below stays valid only as long
    // as the caller keeps this shared_ptr.
    std::shared_ptr<RealtimeServer> server(
        new RealtimeServer(soup, catalog, std::move(conninfo), std::move(jwtSecret), options));
    // The table list is built before any socket can join. A failed LISTEN fails start, and the
    // server is freed with the shared_ptr.
    server->refreshCatalog();
    if (auto listening = server->listen(); !listening) {
        return Unexpected{std::move(listening).error()};
    }
    // The plain handler runs first and refuses a bad handshake; only a request it leaves
    // unanswered is upgraded to a WebSocket.
    soup_server_add_handler(soup, endpointPath, &RealtimeServer::onHandshake, server.get(),
                            nullptr);
    soup_server_add_websocket_handler(soup, endpointPath, nullptr, nullptr,
                                      &RealtimeServer::onSocket, server.get(), nullptr);
    return server;
}

void RealtimeServer::onHandshake(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                 gpointer self) {
    const auto params = handshakeParams(message);
    // The vsn is checked before the key, so an unsupported vsn gets 400 even when the key is also
    // bad.
    if (!realtimeVsn(params.vsn)) {
        refuse(message, SOUP_STATUS_BAD_REQUEST, "Unsupported vsn " + params.vsn.value_or(""));
        return;
    }
    if (!params.apiKey) {
        refuse(message, SOUP_STATUS_UNAUTHORIZED, "API key is missing");
        return;
    }
    // A verified key sets no status, so the message stays unanswered and is passed on to the
    // upgrade; every refusal sets 400 or 401.
    auto claims = verifyRealtimeToken(*params.apiKey,
                                      static_cast<RealtimeServer*>(self)->jwtSecret_, wallClock());
    if (!claims) {
        switch (claims.error().problem) {
        case RealtimeTokenProblem::expired:
            refuse(message, SOUP_STATUS_UNAUTHORIZED, "Token has expired");
            break;
        case RealtimeTokenProblem::missingClaims:
            refuse(message, SOUP_STATUS_UNAUTHORIZED, claims.error().message);
            break;
        case RealtimeTokenProblem::invalid:
            refuse(message, SOUP_STATUS_UNAUTHORIZED, "API key is invalid");
            break;
        }
    }
}

void RealtimeServer::onSocket(SoupServer*, SoupServerMessage* message, const char*,
                              SoupWebsocketConnection* socket, gpointer self) {
    static_cast<RealtimeServer*>(self)->accept(message, socket);
}

// The key is verified again here because nothing from the handshake handler is carried over. The
// claims from this verification are the ones the session receives.
void RealtimeServer::accept(SoupServerMessage* message, SoupWebsocketConnection* socket) {
    const auto params = handshakeParams(message);
    const auto vsn = realtimeVsn(params.vsn);
    auto apiKey = params.apiKey ? verifyRealtimeToken(*params.apiKey, jwtSecret_, wallClock())
                                : Unexpected{RealtimeTokenError{RealtimeTokenProblem::invalid, ""}};
    if (!vsn || !apiKey) {
        // The handshake handler refused these already; this only guards against a change there.
        soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, nullptr);
        return;
    }
    auto connection = std::make_shared<Connection>();
    connection->id = nextConnection_++;
    // This extra reference keeps the socket alive as long as the Connection. The send hook's raw
    // pointer relies on it, since the session is owned by the same Connection.
    connection->socket = SOUP_WEBSOCKET_CONNECTION(g_object_ref(socket));
    const std::uint64_t id = connection->id;
    RealtimeSessionHooks hooks;
    hooks.send = [socket](const std::string& frame) {
        if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_send_text(socket, frame.c_str());
        }
    };
    hooks.nowUnix = wallClock;
    // Hooks capture the id and look it up in connections_ on each call, so a callback that arrives
    // after the socket closed finds nothing and does nothing.
    hooks.joined = [this, id](const std::string& topic, std::uint64_t serial) {
        confirmLater(id, topic, serial);
    };
    hooks.checkRow = [this, id](std::uint64_t ticket, const RealtimeClaims& claims,
                                const RealtimeTable& table, const std::vector<std::string>& key) {
        checkRow(id, ticket, claims, table, key);
    };
    hooks.feedListening = [this] { return listening(); };
    hooks.log = logLine;
    connection->session = std::make_unique<RealtimeSession>(*vsn, std::move(apiKey).value(),
                                                            jwtSecret_, tables_, std::move(hooks));
    // Each handler gets its own SocketRef, because each is freed separately by freeSocketRef when
    // its handler is disconnected.
    connection->messageHandler =
        g_signal_connect_data(socket, "message", G_CALLBACK(&RealtimeServer::onMessage),
                              new SocketRef{this, id}, freeSocketRef, GConnectFlags{});
    connection->closedHandler =
        g_signal_connect_data(socket, "closed", G_CALLBACK(&RealtimeServer::onClosed),
                              new SocketRef{this, id}, freeSocketRef, GConnectFlags{});
    // lastFrame is set before arming the timer, so a new socket gets the full idle timeout.
    connection->lastFrame = g_get_monotonic_time();
    armIdleTimer(*connection);
    connections_[id] = std::move(connection);
    logLine("realtime: socket " + std::to_string(id) + " opened (vsn " +
            (*vsn == RealtimeVsn::v2 ? "2.0.0" : "1.0.0") + ")");
}

void RealtimeServer::onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer ref) {
    const auto* socket = static_cast<SocketRef*>(ref);
    // Binary frames are ignored without updating lastFrame, so a client that sends only binary
    // frames still times out.
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
        logLine("realtime: dropped a binary frame");
        return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Empty bytes may yield a null pointer; that case is passed on as an empty view.
    socket->server->receive(socket->id, std::string_view(data == nullptr ? "" : data, size));
}

void RealtimeServer::onClosed(SoupWebsocketConnection*, gpointer ref) {
    const auto* socket = static_cast<SocketRef*>(ref);
    socket->server->drop(socket->id);
}

void RealtimeServer::receive(std::uint64_t id, std::string_view text) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    // Held here, so that a socket closing while its frame is handled outlives the handling.
    const std::shared_ptr<Connection> connection = found->second;
    connection->lastFrame = g_get_monotonic_time();
    // The test is a plain substring match on the raw frame, done before the session parses it, so
    // any frame containing that text triggers the refresh.
    if (text.find("phx_join") != std::string_view::npos) {
        // A join checks its tables against the catalog as the server has it now.
        refreshCatalog();
    }
    connection->session->receive(text);
}

void RealtimeServer::drop(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    logLine("realtime: socket " + std::to_string(id) + " closed");
    // The socket may be in the middle of emitting "closed"; it is released once that is over.
    found->second->disconnectSignals();
    found->second->idle.reset();
    // The Connection is moved into a heap shared_ptr owned by an idle source. The callback removes
    // itself on the next main-loop iteration, and the destroy notifier then deletes the holder,
    // releasing the session and the socket reference.
    auto* retired = new std::shared_ptr<Connection>(std::move(found->second));
    connections_.erase(found);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle, [](gpointer) { return G_SOURCE_REMOVE; }, retired,
        [](gpointer data) { delete static_cast<std::shared_ptr<Connection>*>(data); });
    g_source_attach(idle, context_);
    g_source_unref(idle);
}

// Phoenix closes a socket that has sent nothing for a minute; clients heartbeat well within it.
void RealtimeServer::armIdleTimer(Connection& connection) {
    const gint64 idleMicroseconds = gint64{options_.idleTimeoutMs} * 1000;
    const gint64 quiet = g_get_monotonic_time() - connection.lastFrame;
    const gint64 remaining = idleMicroseconds - quiet;
    // Adding 1 ms to the truncated milliseconds keeps the timer from firing just before the
    // deadline, where it would find a tiny positive remainder and re-arm for 0 ms.
    if (remaining <= 0) {
        logLine("realtime: closing a socket that sent nothing for " +
                std::to_string(options_.idleTimeoutMs) + " ms");
        // The timer is cleared and the socket is closed, but it stays in connections_; removal is
        // left to the "closed" handler.
        connection.idle.reset();
        soup_websocket_connection_close(connection.socket, SOUP_WEBSOCKET_CLOSE_NORMAL,
                                        "heartbeat timeout");
        return;
    }
    const std::uint64_t id = connection.id;
    connection.idle =
        std::make_unique<Timer>(context_, static_cast<int>(remaining / 1000) + 1, [this, id] {
            const auto found = connections_.find(id);
            if (found != connections_.end()) {
                armIdleTimer(*found->second);
            }
        });
}

void RealtimeServer::confirmLater(std::uint64_t id, const std::string& topic,
                                  std::uint64_t serial) {
    // With no delay, the join is confirmed synchronously, inside the session's joined hook call.
    if (options_.confirmDelayMs <= 0) {
        if (const auto found = connections_.find(id); found != connections_.end()) {
            found->second->session->confirm(topic, serial);
        }
        return;
    }
    // Each pending confirmation has its own key. The Timer erases itself after firing, which the
    // trampoline's copy of the callback allows; topic and serial live in that copy.
    const std::uint64_t key = nextConfirmation_++;
    confirmations_[key] =
        std::make_unique<Timer>(context_, options_.confirmDelayMs, [this, key, id, topic, serial] {
            const auto found = connections_.find(id);
            if (found != connections_.end()) {
                // The shared_ptr is held so that a socket closing during confirm cannot free its
                // session mid-call.
                const std::shared_ptr<Connection> connection = found->second;
                connection->session->confirm(topic, serial);
            }
            confirmations_.erase(key);
        });
}

void RealtimeServer::checkRow(std::uint64_t id, std::uint64_t ticket, const RealtimeClaims& claims,
                              const RealtimeTable& table, const std::vector<std::string>& key) {
    // The pool answers only while it exists, and it is destroyed with this server.
    rowChecks_->submit(claims, table, key, [this, id, ticket](RowCheck check) {
        const auto found = connections_.find(id);
        if (found == connections_.end()) {
            return;
        }
        const std::shared_ptr<Connection> connection = found->second;
        connection->session->rowChecked(ticket, std::move(check));
    });
}

// The sockets, starting at the `first`-th in connection order and wrapping around.
std::vector<std::shared_ptr<RealtimeServer::Connection>>
RealtimeServer::connectionsFrom(std::size_t first) const {
    // Example: with connections A, B, C and first = 4, 4 % 3 = 1 gives the order B, C, A.
    std::vector<std::shared_ptr<Connection>> ordered;
    ordered.reserve(connections_.size());
    for (const auto& [id, connection] : connections_) {
        ordered.push_back(connection);
    }
    if (!ordered.empty()) {
        std::rotate(ordered.begin(),
                    ordered.begin() + static_cast<std::ptrdiff_t>(first % ordered.size()),
                    ordered.end());
    }
    return ordered;
}

void RealtimeServer::dispatch(std::string_view payload) {
    // A payload that does not parse is logged and reaches no session.
    auto change = parseRealtimeNotification(payload);
    if (!change) {
        logLine("realtime: dropped a notification: " + change.error());
        return;
    }
    // The checks of all sockets run side by side; the socket whose check is asked for first
    // changes with every change, so that none is always at the back of the pool's queue.
    for (const auto& connection : connectionsFrom(dispatchRound_++)) {
        connection->session->deliver(*change);
    }
}

// The feed uses its own connection, apart from the row-check pool, because LISTEN must stay open
// and be polled on its socket.
Result<void, std::string> RealtimeServer::listen() {
    // Named per process, so that a test can find (and cut) its own server's feed.
    auto db = Db::connect(
        namedConninfo(listenConninfo_, "ostral-realtime-listen-" + std::to_string(::getpid())));
    if (!db) {
        return Unexpected{"cannot connect the change feed: " + db.error().message};
    }
    if (auto listened = (*db)->exec("LISTEN ostral_realtime"); !listened) {
        return Unexpected{"cannot listen for changes: " + listened.error().message};
    }
    listener_ = std::move(db).value();
    // The watch holds `this` without a destroy notifier; stopListening removes it, and the
    // destructor calls stopListening.
    listenerWatch_ = g_unix_fd_source_new(PQsocket(listener_->native()),
                                          GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(listenerWatch_, G_SOURCE_FUNC(&RealtimeServer::onListenerReadable), this,
                          nullptr);
    g_source_attach(listenerWatch_, context_);
    // Notifications that libpq already buffered while running LISTEN would not make the socket
    // readable again, so they are drained here.
    readNotifications();
    return {};
}

// The watch is destroyed before the Db is freed, so no callback can fire on a closed descriptor.
void RealtimeServer::stopListening() {
    if (listenerWatch_ != nullptr) {
        g_source_destroy(listenerWatch_);
        g_source_unref(listenerWatch_);
        listenerWatch_ = nullptr;
    }
    listener_.reset();
}

void RealtimeServer::relistenLater() {
    // On failure, relistenLater replaces relisten_, destroying the Timer that is currently firing,
    // which the trampoline's copy allows. Retries repeat every relistenDelayMs until LISTEN
    // succeeds.
    relisten_ = std::make_unique<Timer>(context_, options_.relistenDelayMs, [this] {
        if (auto listening = listen(); !listening) {
            logLine("realtime: " + listening.error() + "; trying again");
            stopListening();
            relistenLater();
            return;
        }
        logLine("realtime: the change feed listens again");
        relisten_.reset();
        // Sessions resume only after the feed listens again; they were interrupted when it was
        // lost.
        for (const auto& socket : connectionsFrom(0)) {
            socket->session->resumeFeed();
        }
    });
}

gboolean RealtimeServer::onListenerReadable(gint, GIOCondition, gpointer self) {
    static_cast<RealtimeServer*>(self)->readNotifications();
    // The watch stays attached until stopListening destroys it.
    return G_SOURCE_CONTINUE;
}

void RealtimeServer::readNotifications() {
    if (!listener_) {
        return;
    }
    PGconn* connection = listener_->native();
    // A failed read, or a connection no longer OK, counts as loss. libpq's message is trimmed of
    // trailing newlines and spaces for the log and the sessions.
    if (PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK) {
        std::string reason = PQerrorMessage(connection);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
            reason.pop_back();
        }
        logLine("realtime: the change feed connection was lost: " + reason);
        // This frees listener_, so later calls to readNotifications return at once until listen
        // succeeds.
        stopListening();
        // Changes committed from now until the feed listens again are never announced; the
        // channels are told, so that their clients catch up once they are confirmed again.
        for (const auto& socket : connectionsFrom(0)) {
            socket->session->interruptFeed(reason);
        }
        relistenLater();
        return;
    }
    // All queued notifications are drained. The payload is copied before PQfreemem; a null payload
    // becomes empty text, which fails to parse and is logged.
    while (PGnotify* notification = PQnotifies(connection)) {
        const std::string payload = notification->extra != nullptr ? notification->extra : "";
        PQfreemem(notification);
        dispatch(payload);
    }
}

void RealtimeServer::refreshCatalog() {
    // The list is rebuilt from scratch each time, so tables dropped from the catalog disappear.
    // Every entry is placed in schema "public".
    tables_.tables.clear();
    for (const auto& [name, table] : catalog_.tables()) {
        RealtimeTable entry;
        entry.schema = "public";
        entry.name = name;
        for (const auto& column : table.columns) {
            entry.columns.push_back({column.name, column.udtName});
        }
        entry.primaryKey = table.primaryKey;
        tables_.tables.push_back(std::move(entry));
    }
}

Result<std::shared_ptr<RealtimeServer>, std::string>
registerRealtime(const RealtimeContext& context) {
    // Only confirmDelayMs comes from the context; every other option keeps its RealtimeOptions
    // default.
    RealtimeOptions options;
    options.confirmDelayMs = context.options.confirmDelayMs;
    return RealtimeServer::start(context.soup, context.catalog, context.options.pgConninfo,
                                 context.options.jwtSecret, options);
}

} // namespace ostral::devstack
