// The Realtime endpoint over real WebSockets, against the local backend's database: an
// in-process server per test, with its own change feed, and libsoup's WebSocket client.
#include "Catalog.h"
#include "Db.h"
#include "DevstackCli.h"
#include "DevstackEnv.h"
#include "Jwt.h"
#include "Realtime.h"
#include "RealtimeFrame.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>

namespace ostral::devstack {
namespace {

using nlohmann::json;

// Runs the default main context until `done` holds or `timeoutMs` passes.
bool runUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    // The deadline is in microseconds, as g_get_monotonic_time reports: the default 5000 ms
    // becomes 5,000,000 µs. `done` is checked before the first iteration, so a condition that
    // already holds returns at once.
    const gint64 deadline = g_get_monotonic_time() + gint64{timeoutMs} * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        // g_main_context_iteration with may_block TRUE can sleep indefinitely. The 10 ms timeout
        // guarantees a wakeup to recheck `done` and the deadline, and it is destroyed after one
        // iteration whether or not it fired.
        GSource* tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

// Runs the loop for the whole span, since the condition never holds; the false result is ignored.
void runFor(int milliseconds) {
    runUntil([] { return false; }, milliseconds);
}

// Seconds since the epoch, the unit of JWT exp claims.
std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// One client socket, recording every frame it receives.
class TestSocket {
public:
    // Takes over the caller's connection reference, which the destructor unrefs. The handlers
    // receive `this` as user data, so copying is deleted.
    TestSocket(SoupWebsocketConnection* socket, RealtimeVsn vsn)
        : socket_(socket)
        , vsn_(vsn) {
        messageHandler_ = g_signal_connect(socket_, "message", G_CALLBACK(onMessage), this);
        closedHandler_ = g_signal_connect(socket_, "closed", G_CALLBACK(onClosed), this);
    }
    // Handlers are disconnected first, so closing the connection here cannot call onClosed on an
    // object being destroyed.
    ~TestSocket() {
        g_signal_handler_disconnect(socket_, messageHandler_);
        g_signal_handler_disconnect(socket_, closedHandler_);
        if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        }
        g_object_unref(socket_);
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    // Encodes for the socket's serializer, adding join_ref for 1.0.0 frames.
    void send(const PhoenixMessage& message) { sendText(encodeClientFrame(message)); }
    void sendText(const std::string& text) {
        soup_websocket_connection_send_text(socket_, text.c_str());
    }
    void sendBinary(std::string_view bytes) {
        soup_websocket_connection_send_binary(socket_, bytes.data(), bytes.size());
    }
    void close() { soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr); }

    // The next frame, waiting up to `timeoutMs` for it.
    std::optional<PhoenixMessage> next(int timeoutMs = 3000) {
        // Frames queue in arrival order and the oldest is returned. If one is already queued, the
        // loop does not run; otherwise nullopt comes back after timeoutMs.
        if (!runUntil([this] { return !frames_.empty(); }, timeoutMs)) {
            return std::nullopt;
        }
        auto frame = frames_.front();
        frames_.erase(frames_.begin());
        return frame;
    }
    // Frames that arrive within `milliseconds`.
    std::vector<PhoenixMessage> drain(int milliseconds) {
        // Returns everything queued, including frames that arrived before this call, and leaves
        // the queue empty.
        runFor(milliseconds);
        return std::exchange(frames_, {});
    }
    bool waitClosed(int timeoutMs) {
        return runUntil([this] { return closed_; }, timeoutMs);
    }
    bool closed() const { return closed_; }
    RealtimeVsn vsn() const { return vsn_; }

    // Joins `topic` and returns the reply; the caller reads the confirmation.
    PhoenixMessage join(const std::string& topic, const json& changes,
                        std::optional<std::string> accessToken = {}) {
        // Asks for no broadcast ack or self echo, no presence, and a public channel, with
        // `changes` as the postgres_changes list. access_token is added only when given; otherwise
        // the channel runs on the anon key from the handshake.
        json payload{{"config",
                      {{"broadcast", {{"ack", false}, {"self", false}}},
                       {"presence", {{"key", ""}, {"enabled", false}}},
                       {"postgres_changes", changes},
                       {"private", false}}}};
        if (accessToken) {
            payload["access_token"] = *accessToken;
        }
        // ref and join_ref share one counter value, so the first join on a socket has ref "1",
        // which the serializer test checks.
        const std::string ref = std::to_string(nextRef_++);
        send({ref, ref, topic, "phx_join", payload});
        auto reply = next();
        // EXPECT is used because this returns a value; a missing reply yields a default message
        // whose status check then fails.
        EXPECT_TRUE(reply);
        return reply.value_or(PhoenixMessage{});
    }
    // Shares the counter with join, so refs stay unique on one socket.
    std::string nextRef() { return std::to_string(nextRef_++); }

private:
    // For 2.0.0 the encoder's output is sent as is. For 1.0.0 it is parsed back into an object and
    // join_ref is set, to null when the message has none.
    std::string encodeClientFrame(const PhoenixMessage& message) const {
        if (vsn_ == RealtimeVsn::v2) {
            return encodePhoenixFrame(message, vsn_);
        }
        // Clients send join_ref in 1.0.0 objects as well.
        auto object = json::parse(encodePhoenixFrame(message, vsn_));
        object["join_ref"] = message.joinRef ? json(*message.joinRef) : json(nullptr);
        return object.dump();
    }

    // ASSERT in a void callback only returns from the callback, so a binary frame or text that
    // does not decode is reported and dropped rather than queued.
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer self) {
        auto* socket = static_cast<TestSocket*>(self);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::string text(data, size);
        ASSERT_EQ(type, SOUP_WEBSOCKET_DATA_TEXT);
        // Server frames never carry join_ref in 1.0.0; the decoder must not find one.
        if (socket->vsn_ == RealtimeVsn::v1) {
            EXPECT_FALSE(json::parse(text).contains("join_ref")) << text;
        }
        auto frame = decodePhoenixFrame(text, socket->vsn_);
        ASSERT_TRUE(frame) << text;
        socket->frames_.push_back(std::move(frame).value());
    }
    // Sets the flag that waitClosed and closed() read.
    static void onClosed(SoupWebsocketConnection*, gpointer self) {
        static_cast<TestSocket*>(self)->closed_ = true;
    }

    // Owned reference; released in the destructor.
    SoupWebsocketConnection* socket_;
    RealtimeVsn vsn_;
    gulong messageHandler_ = 0;
    gulong closedHandler_ = 0;
    // Pending frames, consumed from the front by next and all at once by drain.
    std::vector<PhoenixMessage> frames_;
    bool closed_ = false;
    // Starts at 1 and is bumped by both join and nextRef.
    int nextRef_ = 1;
};

// The status and body of a refused handshake; the body is expected to be a JSON error object.
struct HttpAnswer {
    guint status = 0;
    std::string body;
};

// Each test gets a SoupServer with a RealtimeServer attached and a client session. The two
// database connections and the catalog are made once per fixture object and kept when a test
// restarts the server with other options.
class RealtimeEndpoint : public ::testing::Test {
protected:
    void SetUp() override { startServer({}); }

    // realtime_ is released before the SoupServer it was started on is disconnected and
    // unreferenced. This does not null the pointers; startServer does that right after calling it.
    void TearDown() override {
        realtime_.reset();
        if (soup_ != nullptr) {
            soup_server_disconnect(soup_);
            g_object_unref(soup_);
        }
        if (session_ != nullptr) {
            g_object_unref(session_);
        }
    }

    // Used by SetUp with default options and by tests that need other timings; any server already
    // running is torn down first.
    void startServer(RealtimeOptions options) {
        TearDown();
        soup_ = nullptr;
        session_ = nullptr;
        // The database URL, JWT secret and anon key come from the devstack environment file, so
        // the server and the tokens signed here share one secret.
        const auto env = DevstackEnv::load();
        ASSERT_TRUE(env) << "OSTRAL_DEVSTACK_ENV names no environment file";
        pg_ = env->get("OSTRAL_DEVSTACK_PG");
        secret_ = env->get("OSTRAL_DEVSTACK_JWT_SECRET");
        anonKey_ = env->get("OSTRAL_DEVSTACK_ANON_KEY");
        // db_ serves only to load the catalog; data_ is the separate connection the tests write
        // rows through in exec.
        if (!db_) {
            auto db = Db::connect(pg_);
            ASSERT_TRUE(db) << db.error().message;
            db_ = std::move(db).value();
            auto data = Db::connect(pg_);
            ASSERT_TRUE(data) << data.error().message;
            data_ = std::move(data).value();
            auto catalog = Catalog::load(*db_);
            ASSERT_TRUE(catalog) << catalog.error().message;
            catalog_ = std::move(catalog).value();
        }
        soup_ = soup_server_new(nullptr, nullptr);
        // The Realtime server is started on the SoupServer before it listens, with the shared
        // catalog, database URL, secret and options.
        auto realtime = RealtimeServer::start(soup_, catalog_, pg_, secret_, options);
        ASSERT_TRUE(realtime) << realtime.error();
        realtime_ = std::move(realtime).value();
        GError* error = nullptr;
        // Port 0 and IPv4 only; the port actually chosen is read from the first listening URI and
        // used by url().
        ASSERT_TRUE(soup_server_listen_local(soup_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(soup_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        session_ = soup_session_new();
    }

    std::string url(const std::string& query) const {
        return "ws://127.0.0.1:" + std::to_string(port_) + "/realtime/v1/websocket" + query;
    }

    // The anon key travels as the apikey query parameter. With sendVsn false no vsn parameter is
    // sent, and the serializer test decodes that socket as 1.0.0.
    std::unique_ptr<TestSocket> connect(RealtimeVsn vsn, bool sendVsn = true) {
        std::string query = "?apikey=" + anonKey_;
        if (sendVsn) {
            query += vsn == RealtimeVsn::v2 ? "&vsn=2.0.0" : "&vsn=1.0.0";
        }
        SoupMessage* message = soup_message_new("GET", url(query).c_str());
        SoupWebsocketConnection* socket = nullptr;
        bool done = false;
        // The callback writes through pointers to these locals, and runUntil below waits for
        // `done` before the function goes on.
        struct Wait {
            SoupWebsocketConnection** socket;
            bool* done;
        } wait{&socket, &done};
        soup_session_websocket_connect_async(
            session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                *w->socket =
                    soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
                *w->done = true;
            },
            &wait);
        runUntil([&] { return done; });
        g_object_unref(message);
        // finish was given no GError, so this message is the only report of a failed handshake.
        EXPECT_NE(socket, nullptr) << "the WebSocket handshake failed";
        if (socket == nullptr) {
            return nullptr;
        }
        return std::make_unique<TestSocket>(socket, vsn);
    }

    // A plain request to the endpoint carrying the upgrade headers, to read refusals.
    HttpAnswer handshake(const std::string& query,
                         std::optional<std::string> apiKeyHeader = std::nullopt) {
        // The ws URL becomes http by replacing its first two characters. The two upgrade headers
        // are added by hand so the server treats this as a WebSocket handshake, while the session
        // sends it as a plain request and keeps the refusal's status and body.
        std::string http = url(query);
        http.replace(0, 2, "http");
        SoupMessage* message = soup_message_new("GET", http.c_str());
        SoupMessageHeaders* headers = soup_message_get_request_headers(message);
        soup_message_headers_append(headers, "Sec-WebSocket-Version", "13");
        soup_message_headers_append(headers, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
        // Sent as x-api-key; one case sets it next to a good apikey parameter to see which one is
        // read.
        if (apiKeyHeader) {
            soup_message_headers_append(headers, "x-api-key", apiKeyHeader->c_str());
        }
        HttpAnswer answer;
        bool done = false;
        struct Wait {
            HttpAnswer* answer;
            bool* done;
            SoupMessage* message;
        } wait{&answer, &done, message};
        soup_session_send_and_read_async(
            session_, message, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                GBytes* body =
                    soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
                // The status is read from the message even when reading the body failed.
                w->answer->status = soup_message_get_status(w->message);
                if (body != nullptr) {
                    gsize size = 0;
                    const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
                    // g_bytes_get_data may return NULL for empty data, so an empty string is used
                    // then.
                    w->answer->body.assign(bytes == nullptr ? "" : bytes, size);
                    g_bytes_unref(body);
                }
                *w->done = true;
            },
            &wait);
        runUntil([&] { return done; });
        g_object_unref(message);
        return answer;
    }

    // Runs SQL on data_ and returns rows as an array of objects keyed by column name, with SQL
    // NULL as JSON null. On failure it records a test failure and returns an empty array.
    json exec(const std::string& sql, const DbParams& params = {}) {
        auto rows = data_->exec(sql, params);
        EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
        json out = json::array();
        if (rows) {
            for (const auto& row : rows->rows) {
                json object = json::object();
                for (std::size_t i = 0; i < row.size(); ++i) {
                    object[rows->columns[i]] = row[i] ? json(*row[i]) : json(nullptr);
                }
                out.push_back(std::move(object));
            }
        }
        return out;
    }

    // Fresh ids come from the database's gen_random_uuid, cast to text.
    std::string uuid() { return exec("SELECT gen_random_uuid()::text AS id")[0]["id"]; }

    // A new staff member with a profile; returns the user id.
    std::string newStaff() {
        // The same id is used for the auth user and the staff profile, and the email embeds it, so
        // each call makes a distinct user.
        std::string id = uuid();
        const std::string email = "realtime-" + id + "@example.com";
        exec("INSERT INTO auth.users (id, email, encrypted_password) VALUES ($1, $2, 'x')",
             {id, email});
        exec("INSERT INTO public.profiles (id, email, portal_role) VALUES ($1, $2, 'staff')",
             {id, email});
        return id;
    }

    // Signed with the server's secret. A negative lifetime gives a token that has already expired:
    // -30 sets exp 30 s in the past.
    std::string tokenFor(const std::string& user, std::int64_t lifetime = 3600) const {
        return Jwt::sign({{"sub", user},
                          {"role", "authenticated"},
                          {"aud", "authenticated"},
                          {"exp", now() + lifetime}},
                         secret_);
    }

    // A live_calls row for acks to refer to; each call gets a fresh id.
    std::string newCall() {
        std::string id = uuid();
        exec("INSERT INTO public.live_calls (id, line, caller_number) VALUES ($1, 'l', '+1')",
             {id});
        return id;
    }

    std::string pg_;
    std::string secret_;
    std::string anonKey_;
    std::unique_ptr<Db> db_;
    std::unique_ptr<Db> data_;
    Catalog catalog_;
    SoupServer* soup_ = nullptr;
    SoupSession* session_ = nullptr;
    // Shared so tests can query connectionCount and listening; reset first in TearDown.
    std::shared_ptr<RealtimeServer> realtime_;
    int port_ = 0;
};

// A postgres_changes entry for public.live_call_acks. The optional filter has the form
// column=op.value, such as user_id=eq.<id>.
const json ackEntry(const std::string& event, std::optional<std::string> filter = {}) {
    json entry{{"event", event}, {"schema", "public"}, {"table", "live_call_acks"}};
    if (filter) {
        entry["filter"] = *filter;
    }
    return entry;
}

// After a good join, the server sends one system frame with no refs on the channel's topic. `name`
// is the topic without its "realtime:" prefix.
void expectConfirmed(TestSocket& socket, const std::string& name) {
    const auto confirmation = socket.next();
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(*confirmation, (PhoenixMessage{std::nullopt,
                                             std::nullopt,
                                             "realtime:" + name,
                                             "system",
                                             {{"extension", "postgres_changes"},
                                              {"status", "ok"},
                                              {"message", "Subscribed to PostgreSQL"},
                                              {"channel", name}}}));
}

// Three tokens are signed here: one that expired 10 s ago, one without exp, and one with another
// secret. Every refusal must carry a JSON body holding only its error string, and none may leave a
// connection counted.
TEST_F(RealtimeEndpoint, RefusesHandshakesWithoutAGoodApiKey) {
    const std::string expired = Jwt::sign({{"role", "anon"}, {"exp", now() - 10}}, secret_);
    const std::string noExp = Jwt::sign({{"role", "anon"}}, secret_);
    const std::string foreign =
        Jwt::sign({{"role", "anon"}, {"exp", now() + 100}}, "another-secret");
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::string> header;
        guint status;
        std::string error;
    };
    // The "header wins" case puts a bad key in x-api-key and the good anon key in the parameter;
    // the answer is "invalid", which shows the header is the one read.
    const std::vector<Case> cases{
        {"no key", "?vsn=2.0.0", {}, 401, "API key is missing"},
        {"empty key", "?apikey=&vsn=2.0.0", {}, 401, "API key is missing"},
        {"not a JWT", "?apikey=abc", {}, 401, "API key is invalid"},
        {"other secret", "?apikey=" + foreign, {}, 401, "API key is invalid"},
        {"expired", "?apikey=" + expired, {}, 401, "Token has expired"},
        {"no exp", "?apikey=" + noExp, {}, 401, "Fields `role` and `exp` are required in JWT"},
        {"header wins over parameter", "?apikey=" + anonKey_, "abc", 401, "API key is invalid"},
        {"unknown vsn", "?apikey=" + anonKey_ + "&vsn=3.0.0", {}, 400, "Unsupported vsn 3.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = handshake(c.query, c.header);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json::parse(answer.body, nullptr, false), (json{{"error", c.error}}));
    }
    EXPECT_EQ(realtime_->connectionCount(), 0U);
}

TEST_F(RealtimeEndpoint, AnswersHeartbeatsAndJoinsInBothSerializers) {
    // Three combinations run: 1.0.0 stated, 2.0.0 stated, and no vsn decoded as 1.0.0. Omitting
    // vsn while expecting 2.0.0 is skipped.
    for (const bool sendVsn : {true, false}) {
        for (const auto vsn : {RealtimeVsn::v1, RealtimeVsn::v2}) {
            if (!sendVsn && vsn == RealtimeVsn::v2) {
                continue;
            }
            SCOPED_TRACE(vsn == RealtimeVsn::v2 ? "2.0.0" : (sendVsn ? "1.0.0" : "no vsn"));
            auto socket = connect(vsn, sendVsn);
            ASSERT_TRUE(socket);
            socket->send({std::nullopt, "h1", "phoenix", "heartbeat", json::object()});
            const auto heartbeat = socket->next();
            ASSERT_TRUE(heartbeat);
            EXPECT_EQ(*heartbeat,
                      (PhoenixMessage{std::nullopt,
                                      "h1",
                                      "phoenix",
                                      "phx_reply",
                                      {{"status", "ok"}, {"response", json::object()}}}));

            // Two entries, one filtered on a fixed user id and one wildcard on shell_config. The
            // reply must echo both, in order, each with an added id.
            const json changes =
                json::array({ackEntry("INSERT", "user_id=eq.0b5c9f3e-8d2a-4c61-9a7e-2f1d3c4b5a6e"),
                             {{"event", "*"}, {"schema", "public"}, {"table", "shell_config"}}});
            const auto reply = socket->join("realtime:desk", changes);
            EXPECT_EQ(reply.topic, "realtime:desk");
            EXPECT_EQ(reply.event, "phx_reply");
            EXPECT_EQ(reply.ref, "1");
            // join_ref comes back only in 2.0.0 frames; the 1.0.0 decoder yields none.
            EXPECT_EQ(reply.joinRef,
                      vsn == RealtimeVsn::v2 ? std::optional<std::string>("1") : std::nullopt);
            ASSERT_EQ(reply.payload["status"], "ok");
            const auto& entries = reply.payload["response"]["postgres_changes"];
            ASSERT_EQ(entries.size(), 2U);
            for (std::size_t i = 0; i < 2; ++i) {
                auto entry = entries[i];
                // Each id must lie in [0, 2^27), that is below 134,217,728, and is removed before
                // the rest of the entry is compared with the request.
                const auto id = entry["id"].get<std::int64_t>();
                EXPECT_GE(id, 0);
                EXPECT_LT(id, std::int64_t{1} << 27);
                entry.erase("id");
                EXPECT_EQ(entry, changes[i]);
            }
            expectConfirmed(*socket, "desk");
        }
    }
}

// All cases join the same topic on one socket. A reason only has to start with the expected text,
// so the bad-token case checks just the InvalidJWTToken prefix.
TEST_F(RealtimeEndpoint, RepliesWithErrorsToJoinsItCannotServe) {
    auto socket = connect(RealtimeVsn::v2);
    ASSERT_TRUE(socket);
    const std::vector<std::tuple<const char*, json, std::optional<std::string>, std::string>> cases{
        {"unknown table",
         json::array({{{"event", "*"}, {"schema", "public"}, {"table", "nope"}}}),
         {},
         "InvalidJoinPayload: unknown table public.nope"},
        {"unknown column",
         json::array({ackEntry("INSERT", "who=eq.1")}),
         {},
         "InvalidJoinPayload: invalid filter"},
        {"unknown operator",
         json::array({ackEntry("INSERT", "user_id=like.x")}),
         {},
         "InvalidJoinPayload: invalid filter"},
        {"bad token", json::array({ackEntry("INSERT")}), "a.b.c", "InvalidJWTToken: "},
        {"expired token", json::array({ackEntry("INSERT")}),
         tokenFor("0b5c9f3e-8d2a-4c61-9a7e-2f1d3c4b5a6e", -30),
         "InvalidJWTToken: Token has expired"},
    };
    // Each refused join consumes only its reply; the drain after the loop shows that no
    // confirmation follows.
    for (const auto& [name, changes, token, reason] : cases) {
        SCOPED_TRACE(name);
        const auto reply = socket->join("realtime:bad", changes, token);
        EXPECT_EQ(reply.payload["status"], "error");
        EXPECT_EQ(reply.payload["response"]["reason"].get<std::string>().rfind(reason, 0), 0U)
            << reply.payload.dump();
    }
    EXPECT_TRUE(socket->drain(200).empty()) << "no confirmation follows a refused join";
}

class RealtimeChanges : public RealtimeEndpoint,
                        public ::testing::WithParamInterface<RealtimeVsn> {};

// A channel filtered on a call id whose row does not exist yet is joined as a staff user; then the
// row is inserted, updated and deleted.
TEST_P(RealtimeChanges, DeliverInsertUpdateAndDeleteInCommitOrderWithTheExactShape) {
    const std::string user = newStaff();
    const std::string call = uuid();
    auto socket = connect(GetParam());
    ASSERT_TRUE(socket);
    const auto reply = socket->join("realtime:calls-" + call,
                                    json::array({{{"event", "*"},
                                                  {"schema", "public"},
                                                  {"table", "live_calls"},
                                                  {"filter", "id=eq." + call}}}),
                                    tokenFor(user));
    ASSERT_EQ(reply.payload["status"], "ok") << reply.payload.dump();
    // The subscription id from the join reply; every change must list exactly this id in ids.
    const auto id = reply.payload["response"]["postgres_changes"][0]["id"];
    expectConfirmed(*socket, "calls-" + call);

    // The expected columns come from the catalog's table in catalog order, as name plus udt type
    // name.
    json columns = json::array();
    for (const auto& column : catalog_.table("live_calls")->columns) {
        columns.push_back({{"name", column.name}, {"type", column.udtName}});
    }
    // commit_timestamp must be UTC with exactly three fractional digits and a trailing Z.
    const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    // Each change is awaited before the next write: rows are checked for row level security
    // when their change is sent, and a row deleted by then is no longer visible.
    const std::vector<std::pair<std::string, DbParams>> writes{
        {"INSERT INTO public.live_calls (id, line, caller_number) VALUES ($1, 'sales', "
         "'+15550100')",
         {call}},
        {"UPDATE public.live_calls SET ended_at = now() WHERE id = $1", {call}},
        {"DELETE FROM public.live_calls WHERE id = $1", {call}},
    };
    std::vector<json> data;
    // Each write is followed by waiting for its frame, for the reason given above.
    for (const auto& [sql, params] : writes) {
        exec(sql, params);
        const auto frame = socket->next();
        ASSERT_TRUE(frame) << sql;
        EXPECT_EQ(frame->joinRef, std::nullopt);
        EXPECT_EQ(frame->ref, std::nullopt);
        EXPECT_EQ(frame->topic, "realtime:calls-" + call);
        EXPECT_EQ(frame->event, "postgres_changes");
        EXPECT_EQ(frame->payload["ids"], json::array({id}));
        data.push_back(frame->payload["data"]);
        EXPECT_EQ(data.back()["schema"], "public");
        EXPECT_EQ(data.back()["table"], "live_calls");
        EXPECT_EQ(data.back()["columns"], columns);
        EXPECT_EQ(data.back()["errors"], nullptr);
        EXPECT_TRUE(
            std::regex_match(data.back()["commit_timestamp"].get<std::string>(), timestamp));
    }
    // Six keys are shared: schema, table, columns, errors, commit_timestamp and type. Insert adds
    // record for 7, update adds record and old_record for 8, and delete adds old_record for 7.
    ASSERT_EQ(data.size(), 3U);
    EXPECT_EQ(data[0]["type"], "INSERT");
    EXPECT_FALSE(data[0].contains("old_record"));
    EXPECT_EQ(data[0]["record"]["id"], call);
    EXPECT_EQ(data[0]["record"]["line"], "sales");
    EXPECT_EQ(data[0]["record"]["ended_at"], nullptr);
    EXPECT_EQ(data[0]["record"].size(), columns.size());
    EXPECT_EQ(data[1]["type"], "UPDATE");
    EXPECT_EQ(data[1]["old_record"], data[0]["record"]);
    EXPECT_TRUE(data[1]["record"]["ended_at"].is_string());
    EXPECT_EQ(data[2]["type"], "DELETE");
    EXPECT_FALSE(data[2].contains("record"));
    // The deleted row's old record holds only the id column.
    EXPECT_EQ(data[2]["old_record"], (json{{"id", call}}));
    EXPECT_EQ(data[0].size(), 7U);
    EXPECT_EQ(data[1].size(), 8U);
    EXPECT_EQ(data[2].size(), 7U);
}

// Runs the change test under both serializers, named v1 and v2 in the test output.
INSTANTIATE_TEST_SUITE_P(Vsn, RealtimeChanges, ::testing::Values(RealtimeVsn::v1, RealtimeVsn::v2),
                         [](const ::testing::TestParamInfo<RealtimeVsn>& param) {
                             return param.param == RealtimeVsn::v1 ? "v1" : "v2";
                         });

// User a joins three channels with a's token: acks filtered to a, all acks, and all
// staff_shell_prefs. Each write is made for b and then for a. Only a's rows may arrive; in the two
// unfiltered channels, b's rows are kept out by row level security alone.
TEST_F(RealtimeEndpoint, FiltersAndRowLevelSecurityKeepOtherUsersRowsAway) {
    const std::string a = newStaff();
    const std::string b = newStaff();
    auto socket = connect(RealtimeVsn::v2);
    ASSERT_TRUE(socket);
    const std::string token = tokenFor(a);
    const auto mine =
        socket->join("realtime:mine", json::array({ackEntry("INSERT", "user_id=eq." + a)}), token);
    expectConfirmed(*socket, "mine");
    const auto all = socket->join("realtime:all", json::array({ackEntry("INSERT")}), token);
    expectConfirmed(*socket, "all");
    const auto prefs = socket->join(
        "realtime:prefs",
        json::array({{{"event", "*"}, {"schema", "public"}, {"table", "staff_shell_prefs"}}}),
        token);
    expectConfirmed(*socket, "prefs");

    // The ack rows need a call to refer to.
    const std::string call = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {call, b});
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {call, a});
    exec("INSERT INTO public.staff_shell_prefs (user_id) VALUES ($1)", {b});
    exec("INSERT INTO public.staff_shell_prefs (user_id) VALUES ($1)", {a});
    exec("UPDATE public.staff_shell_prefs SET ring_volume = 0.5 WHERE user_id = $1", {b});
    exec("UPDATE public.staff_shell_prefs SET ring_volume = 0.5 WHERE user_id = $1", {a});

    std::vector<std::string> seen;
    // Exactly four frames are expected: a's insert on both ack channels, plus a's insert and
    // update on prefs.
    for (int i = 0; i < 4; ++i) {
        const auto frame = socket->next();
        ASSERT_TRUE(frame) << "change " << i;
        const auto& record = frame->payload["data"]["record"];
        seen.push_back(frame->topic + " " + frame->payload["data"]["type"].get<std::string>() +
                       " " + record["user_id"].get<std::string>());
    }
    // Channels of one socket get a change in no particular order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "realtime:all INSERT " + a, "realtime:mine INSERT " + a,
                        "realtime:prefs INSERT " + a, "realtime:prefs UPDATE " + a}));
    // Anything that arrives in the next 300 ms, such as a late row of b's, fails the test.
    EXPECT_TRUE(socket->drain(300).empty());
}

TEST_F(RealtimeEndpoint, AccessTokenSwapsTheUserAndLeaveClosesTheChannel) {
    const std::string a = newStaff();
    auto socket = connect(RealtimeVsn::v2);
    ASSERT_TRUE(socket);
    // Joined with the anon key only: the acks are not readable.
    const auto reply =
        socket->join("realtime:acks", json::array({ackEntry("INSERT", "user_id=eq." + a)}));
    // The join_ref names this channel in the later access_token and phx_leave frames.
    const auto joinRef = reply.joinRef;
    expectConfirmed(*socket, "acks");
    const std::string call = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {call, a});
    // Under the anon key a's ack is not readable, so nothing arrives within 300 ms.
    EXPECT_TRUE(socket->drain(300).empty());

    // Sent on the joined channel with the join's join_ref, so the channel continues as user a.
    socket->send({joinRef,
                  socket->nextRef(),
                  "realtime:acks",
                  "access_token",
                  {{"access_token", tokenFor(a)}}});
    // Frames are handled in order, so the heartbeat's answer means the token was taken.
    socket->send({std::nullopt, "hb", "phoenix", "heartbeat", json::object()});
    ASSERT_TRUE(socket->next());
    const std::string second = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {second, a});
    const auto change = socket->next();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->event, "postgres_changes");
    EXPECT_EQ(change->payload["data"]["record"]["call_id"], second);

    // The leave gets a reply carrying the leave's own ref, followed by a phx_close whose ref and
    // join_ref are both the channel's join_ref.
    const std::string leaveRef = socket->nextRef();
    socket->send({joinRef, leaveRef, "realtime:acks", "phx_leave", json::object()});
    const auto left = socket->next();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (PhoenixMessage{joinRef,
                                     leaveRef,
                                     "realtime:acks",
                                     "phx_reply",
                                     {{"status", "ok"}, {"response", json::object()}}}));
    // The phx_close follows the leave reply in the same order every time, so it is read as the
    // next frame.
    const auto closed = socket->next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed,
              (PhoenixMessage{joinRef, joinRef, "realtime:acks", "phx_close", json::object()}));
    // After the close, a matching insert must not reach the socket.
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {newCall(), a});
    EXPECT_TRUE(socket->drain(300).empty());

    // A bad token on a joined channel ends it with a system error.
    const auto again =
        socket->join("realtime:acks", json::array({ackEntry("INSERT")}), tokenFor(a));
    expectConfirmed(*socket, "acks");
    // Appending "x" alters the signature segment, so the token fails verification on an already
    // joined channel.
    socket->send({again.joinRef,
                  socket->nextRef(),
                  "realtime:acks",
                  "access_token",
                  {{"access_token", tokenFor(a) + "x"}}});
    const auto error = socket->next();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->event, "system");
    EXPECT_EQ(error->payload["status"], "error");
    const auto end = socket->next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, "phx_close");
    EXPECT_EQ(end->ref, again.joinRef);
}

// Non-JSON text, a too-short array and a binary frame produce no answer. The first frame read must
// therefore be the error for the well-shaped join whose payload is a string; the heartbeat
// afterwards shows the socket still serves.
TEST_F(RealtimeEndpoint, MalformedFramesAreAnsweredOrDroppedAndTheSocketKeepsWorking) {
    auto socket = connect(RealtimeVsn::v2);
    ASSERT_TRUE(socket);
    socket->sendText("not json");
    socket->sendText("[1,2]");
    socket->sendBinary(std::string("\x03\x00\x01", 3));
    // Topic and ref come back in the error reply, so the client can match it to its request.
    socket->sendText(R"(["1","2","realtime:x","phx_join","payload"])");
    const auto answer = socket->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->topic, "realtime:x");
    EXPECT_EQ(answer->ref, "2");
    EXPECT_EQ(answer->payload["status"], "error");
    socket->send({std::nullopt, "9", "phoenix", "heartbeat", json::object()});
    const auto heartbeat = socket->next();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->ref, "9");
    EXPECT_FALSE(socket->closed());
}

// With confirmDelayMs at 600, the join reply comes at once but the confirmation at least 600 ms
// later. A row inserted before the confirmation must not be delivered; one inserted after it must
// be.
TEST_F(RealtimeEndpoint, TheConfirmationDelayHoldsBackTheSubscription) {
    RealtimeOptions options;
    options.confirmDelayMs = 600;
    startServer(options);
    const std::string a = newStaff();
    auto socket = connect(RealtimeVsn::v2);
    ASSERT_TRUE(socket);
    const gint64 joined = g_get_monotonic_time();
    const auto reply = socket->join(
        "realtime:slow", json::array({ackEntry("INSERT", "user_id=eq." + a)}), tokenFor(a));
    ASSERT_EQ(reply.payload["status"], "ok");
    const std::string early = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {early, a});
    expectConfirmed(*socket, "slow");
    // Monotonic time is in microseconds, so 600 ms is 600,000.
    EXPECT_GE(g_get_monotonic_time() - joined, 600 * 1000);
    const std::string late = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {late, a});
    const auto change = socket->next();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->payload["data"]["record"]["call_id"], late);
    EXPECT_TRUE(socket->drain(200).empty());
}

// idleTimeoutMs is 400. quiet sends nothing after connecting, while beating joins and then
// heartbeats every 100 ms for one second. Only quiet is closed; the count falls to 1, then to 0
// once beating closes from its side.
TEST_F(RealtimeEndpoint, QuietSocketsAreClosedAndClosedSocketsAreForgotten) {
    RealtimeOptions options;
    options.idleTimeoutMs = 400;
    startServer(options);
    auto quiet = connect(RealtimeVsn::v2);
    auto beating = connect(RealtimeVsn::v2);
    ASSERT_TRUE(quiet && beating);
    beating->join("realtime:x", json::array());
    EXPECT_EQ(realtime_->connectionCount(), 2U);
    const gint64 started = g_get_monotonic_time();
    // 1,000,000 µs, about ten heartbeats at 100 ms apart.
    while (g_get_monotonic_time() - started < gint64{1000} * 1000) {
        beating->send({std::nullopt, beating->nextRef(), "phoenix", "heartbeat", json::object()});
        runFor(100);
    }
    EXPECT_TRUE(quiet->closed());
    EXPECT_FALSE(beating->closed());
    // The closed socket leaves the count only after the loop has run, so the test waits for it.
    EXPECT_TRUE(runUntil([&] { return realtime_->connectionCount() == 1; }));
    beating->close();
    EXPECT_TRUE(runUntil([&] { return realtime_->connectionCount() == 0; }));
}

// The system message a channel gets when the change feed has been lost.
bool isFeedError(const PhoenixMessage& message, const std::string& name) {
    // The message text only has to contain the phrase; the other fields must match exactly.
    return message.event == "system" && message.topic == "realtime:" + name &&
           message.payload.value("extension", "") == "postgres_changes" &&
           message.payload.value("status", "") == "error" &&
           message.payload.value("channel", "") == name &&
           message.payload.value("message", "").find("changes may have been missed") !=
               std::string::npos;
}

// Looser than expectConfirmed: only the system event, topic and ok status are checked, since the
// renewed confirmation is not compared field by field.
bool isConfirmation(const PhoenixMessage& message, const std::string& name) {
    return message.event == "system" && message.topic == "realtime:" + name &&
           message.payload.value("status", "") == "ok";
}

// The change feed lost in two ways, each with a change committed while it is down: the joined
// channel is told, is confirmed again once the feed listens, finds the missed row when it
// catches up, and receives what comes next.
TEST_F(RealtimeEndpoint, ALostChangeFeedIsReportedToJoinedChannelsWhichCatchUp) {
    // Each fault runs in turn against the same server, with a new user and socket each time.
    struct Fault {
        const char* name;
        std::function<void()> make; // returns when the fault is over
    };
    const auto env = DevstackEnv::load();
    ASSERT_TRUE(env);
    // The test expects exactly one backend with this application name, built from this process id:
    // the server's listening connection.
    const std::string listenName = "ostral-realtime-listen-" + std::to_string(::getpid());
    const std::vector<Fault> faults{
        {"the listening connection terminated",
         [&] {
             // Waits until the backend is gone, so that the next insert is surely unheard.
             const auto cut = exec("SELECT pg_terminate_backend(pid, 5000)::text AS done "
                                   "FROM pg_stat_activity WHERE application_name = $1",
                                   {listenName});
             // pg_terminate_backend with a 5000 ms timeout waits up to 5 s for the backend to end;
             // exactly one must match.
             ASSERT_EQ(cut.size(), 1U);
         }},
        {"the database restarted",
         [&] {
             // Restarts the whole database through the devstack command line, dropping every
             // connection including data_'s backend.
             const auto restarted = runDevstack(*env, {"restart-database"});
             ASSERT_TRUE(restarted.ok()) << restarted.standardError;
         }},
    };
    RealtimeOptions options;
    // A short relisten delay keeps recovery within the 3 s that next() waits.
    options.relistenDelayMs = 100;
    startServer(options);
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string a = newStaff();
        auto socket = connect(RealtimeVsn::v2);
        ASSERT_TRUE(socket);
        const json entries = json::array({ackEntry("INSERT", "user_id=eq." + a)});
        socket->join("realtime:acks", entries, tokenFor(a));
        expectConfirmed(*socket, "acks");

        // The main loop does not run while the fault is made, so the server cannot listen again
        // before the row is in.
        fault.make();
        // Marks when the fault ended, for the delay printed below.
        const gint64 faultEnded = g_get_monotonic_time();
        const std::string missed = newCall();
        exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {missed, a});

        // The channel is first told the feed was lost, then confirmed again once the server
        // listens; listening() must then be true.
        const auto error = socket->next();
        ASSERT_TRUE(error);
        EXPECT_TRUE(isFeedError(*error, "acks")) << error->payload.dump();
        const auto again = socket->next();
        ASSERT_TRUE(again);
        EXPECT_TRUE(isConfirmation(*again, "acks")) << again->payload.dump();
        EXPECT_TRUE(realtime_->listening());

        // A client resubscribes, then catches up on what it may have missed.
        const auto reply = socket->join("realtime:acks", entries, tokenFor(a));
        EXPECT_EQ(reply.payload["status"], "ok");
        expectConfirmed(*socket, "acks");
        const gint64 receiving = g_get_monotonic_time();
        // Printed for information only; no limit is asserted on the delay.
        std::printf("[ measured ] %s: receiving again %.1f ms after the fault ended\n", fault.name,
                    static_cast<double>(receiving - faultEnded) / 1000.0);
        // Stands for the client's catch-up query: the row inserted while the feed was down is in
        // the table.
        EXPECT_EQ(exec("SELECT count(*)::text AS n FROM public.live_call_acks WHERE call_id = $1",
                       {missed})[0]["n"],
                  "1");

        const std::string next = newCall();
        exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {next, a});
        const auto change = socket->next();
        ASSERT_TRUE(change);
        EXPECT_EQ(change->payload["data"]["record"]["call_id"], next);
        EXPECT_TRUE(socket->drain(100).empty());
    }
}

// The row checks' connections dropped under them (as by a database restart): the first check
// afterwards fails on its dead connection, runs again on a new one, and the change arrives.
TEST_F(RealtimeEndpoint, ARowCheckOnADroppedConnectionIsRetriedAndTheChangeArrives) {
    // The first change runs a row check, so a check connection exists to be cut afterwards.
    const std::string a = newStaff();
    auto socket = connect(RealtimeVsn::v2);
    ASSERT_TRUE(socket);
    socket->join("realtime:acks", json::array({ackEntry("INSERT", "user_id=eq." + a)}),
                 tokenFor(a));
    expectConfirmed(*socket, "acks");
    const std::string first = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {first, a});
    const auto warmed = socket->next();
    ASSERT_TRUE(warmed);
    EXPECT_EQ(warmed->payload["data"]["record"]["call_id"], first);

    // Terminates the backends named for this process's row checks; at least one must exist.
    const auto cut = exec("SELECT pg_terminate_backend(pid, 5000)::text AS done "
                          "FROM pg_stat_activity WHERE application_name = $1",
                          {"ostral-realtime-check-" + std::to_string(::getpid())});
    ASSERT_FALSE(cut.empty());
    const std::string second = newCall();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {second, a});
    // The check for the second change fails on its dead connection and is retried on a new one, so
    // the change still arrives as postgres_changes.
    const auto change = socket->next();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->event, "postgres_changes") << change->payload.dump();
    EXPECT_EQ(change->payload["data"]["record"]["call_id"], second);
}

// Subscribers are served side by side: a subscriber that joined after many others gets the
// change about as soon as the first one.
TEST_F(RealtimeEndpoint, ASubscriberDoesNotWaitForTheChecksOfThoseBeforeIt) {
    // Four sockets subscribe to the same filtered channel as user a, each confirmed before the
    // next connects.
    const std::string a = newStaff();
    std::vector<std::unique_ptr<TestSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(connect(RealtimeVsn::v2));
        ASSERT_TRUE(sockets.back());
        sockets.back()->join("realtime:acks", json::array({ackEntry("INSERT", "user_id=eq." + a)}),
                             tokenFor(a));
        expectConfirmed(*sockets.back(), "acks");
    }
    // Each check is made slow in the database, so serving them one after another would show.
    // The policy goes away with this test, however it ends.
    exec("CREATE OR REPLACE FUNCTION public.ostral_test_slow_check() RETURNS boolean "
         "LANGUAGE sql AS 'SELECT pg_sleep(0.3) IS NOT NULL'");
    exec("GRANT EXECUTE ON FUNCTION public.ostral_test_slow_check() TO authenticated");
    // A RESTRICTIVE policy must hold in addition to the table's other SELECT policies, so every
    // row check made as authenticated sleeps 0.3 s.
    exec("CREATE POLICY ostral_test_slow ON public.live_call_acks AS RESTRICTIVE FOR SELECT "
         "TO authenticated USING (public.ostral_test_slow_check())");
    // A shared_ptr built from nullptr with a custom deleter still calls the deleter when it goes
    // out of scope, so the drops run even when an assertion returns early.
    const std::shared_ptr<void> dropPolicy(nullptr, [this](void*) {
        exec("DROP POLICY ostral_test_slow ON public.live_call_acks");
        exec("DROP FUNCTION public.ostral_test_slow_check()");
    });
    const std::string call = newCall();
    // Taken before the insert, so each arrival time includes commit, notification and the slow
    // check.
    const gint64 inserted = g_get_monotonic_time();
    exec("INSERT INTO public.live_call_acks (call_id, user_id) VALUES ($1, $2)", {call, a});
    std::vector<gint64> arrivals;
    for (auto& socket : sockets) {
        const auto change = socket->next();
        arrivals.push_back(g_get_monotonic_time() - inserted);
        EXPECT_TRUE(change && change->payload["data"]["record"]["call_id"] == call);
    }
    // The four checks run at once: 0.3 s for all, where one after another would take 1.2 s.
    EXPECT_LT(*std::max_element(arrivals.begin(), arrivals.end()), gint64{800} * 1000);
}

} // namespace
} // namespace ostral::devstack
