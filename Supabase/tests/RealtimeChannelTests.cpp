/*
 * Drives RealtimeClient and its channels against FakePhoenixServer on a thread-default main
 * context. VirtualTime serves as both timer source and clock, so every timeout and back-off is
 * reached by advancing time explicitly. Spawned helper tasks collect stream items and subscribe
 * results into shared holders, and pump and settle iterate the context until a condition holds or
 * a short period passes. Each test plays the server's side of the handshake by hand, so its next,
 * reply and confirm calls follow the protocol's order.
 */
#include "RealtimeFakeServer.h"

#include <Supabase/Realtime.h>
#include <Supabase/RealtimeProtocol.h>
#include <Support/AsyncStream.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/Task.h>
#include <Support/VirtualTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral::supabase {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using support::AsyncStream;
using support::Task;

// collect fills this with items in arrival order and sets finished once the stream ends.
template <typename T>
struct Collected {
    std::vector<T> items;
    bool finished = false;
};

template <typename T>
Task<void> collect(AsyncStream<T> stream, std::shared_ptr<Collected<T>> out) {
    // next() yields empty only when the stream has finished.
    while (auto item = co_await stream.next()) {
        out->items.push_back(std::move(*item));
    }
    out->finished = true;
}

// The result is stored so a test can poll whether the subscribe has completed.
Task<void> subscribeInto(std::shared_ptr<RealtimeChannel> channel,
                         std::shared_ptr<std::optional<Result<void>>> out) {
    Result<void> result = co_await channel->subscribeWithError();
    *out = std::move(result);
}

Task<void> runInto(Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

class RealtimeChannelTest : public ::testing::Test {
protected:
    // Each test starts with default options, and makeClient replaces the client for tests that
    // need other options.
    void SetUp() override { makeClient({}); }

    void makeClient(RealtimeOptions options) {
        // time_ is passed twice, once as the timer source and once as the clock.
        client_ =
            std::make_unique<RealtimeClient>(server_.baseUrl(), "anon-key", options, time_, time_);
    }

    bool pump(const std::function<bool()>& condition) {
        // Returns false when the condition still fails after 5 s, and the tests turn that into an
        // assertion failure.
        return support::iterateUntil(condition, 5s);
    }

    template <typename T>
    std::shared_ptr<Collected<T>> watch(AsyncStream<T> stream) {
        auto out = std::make_shared<Collected<T>>();
        // The task is kept in tasks_, which is declared last and so is destroyed first, before the
        // client and the server.
        tasks_.emplace_back(support::spawn(collect(std::move(stream), out)));
        return out;
    }

    std::shared_ptr<std::optional<Result<void>>>
    subscribe(const std::shared_ptr<RealtimeChannel>& channel) {
        auto out = std::make_shared<std::optional<Result<void>>>();
        tasks_.emplace_back(support::spawn(subscribeInto(channel, out)));
        return out;
    }

    std::shared_ptr<bool> run(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        tasks_.emplace_back(support::spawn(runInto(std::move(task), done)));
        return done;
    }

    // Subscribes the channel through the whole handshake and returns its join.
    PhoenixMessage subscribeFully(const std::shared_ptr<RealtimeChannel>& channel) {
        // EXPECT is used rather than ASSERT, so a failed handshake is reported and an empty
        // message is returned.
        auto result = subscribe(channel);
        auto join = server_.next("phx_join", channel->topic());
        EXPECT_TRUE(join);
        server_.replyJoinOk(*join);
        server_.confirm(channel->topic());
        EXPECT_TRUE(pump([&] { return result->has_value(); }));
        EXPECT_TRUE(result->has_value() && result->value().hasValue());
        return join.value_or(PhoenixMessage{});
    }

    // Waits until the client has scheduled `count` reconnect attempts since `log` began, so that
    // the next advance of time starts from the failure it backs off from.
    bool reconnectsScheduled(const support::LogCapture& log, std::size_t count) {
        // Every scheduling line logged since the capture began is counted, so count is cumulative.
        return pump([&] {
            std::size_t scheduled = 0;
            for (const auto& message : log.messages()) {
                scheduled += message.starts_with("realtime reconnecting in") ? 1 : 0;
            }
            return scheduled >= count;
        });
    }

    // Lets the client and the server exchange what is under way.
    void settle() {
        // The condition never holds, so this always runs the full 50 ms.
        support::iterateUntil([] { return false; }, 50ms);
    }

    // Declared first, so it is built before the members that follow and destroyed after them.
    support::ThreadDefaultContext context_;
    support::VirtualTime time_;
    testing::FakePhoenixServer server_;
    std::unique_ptr<RealtimeClient> client_;
    std::vector<support::ScopedTask> tasks_;
};

TEST_F(RealtimeChannelTest, ConnectsOnTheFirstSubscribeAndJoinsWithTheListeners) {
    client_->setAuth("user-jwt");
    auto channel = client_->channel("calls-1");
    EXPECT_EQ(channel->topic(), "realtime:calls-1");
    // channel() returns the same object for a name already in use.
    EXPECT_EQ(client_->channel("calls-1"), channel);
    channel->postgresChange(PostgresAction::insert, "public", "live_calls");
    channel->postgresChange(PostgresAction::all, "public", "staff_shell_prefs", "user_id=eq.u");
    // Creating a channel and adding listeners opens no connection; the first subscribe does.
    settle();
    EXPECT_TRUE(server_.connections.empty());

    subscribe(channel);
    auto join = server_.next("phx_join");
    ASSERT_TRUE(join);
    ASSERT_EQ(server_.connections.size(), 1u);
    // The API key travels both as a query parameter and as a header, next to protocol version
    // 2.0.0.
    EXPECT_EQ(server_.connections[0]->query, "apikey=anon-key&vsn=2.0.0");
    EXPECT_EQ(server_.connections[0]->apiKeyHeader, "anon-key");
    EXPECT_EQ(join->topic, "realtime:calls-1");
    ASSERT_TRUE(join->ref);
    // A join uses its ref as its join ref.
    EXPECT_EQ(join->joinRef, join->ref);
    EXPECT_EQ(
        join->payload,
        realtimeJoinPayload({{PostgresAction::insert, "public", "live_calls", std::nullopt},
                             {PostgresAction::all, "public", "staff_shell_prefs", "user_id=eq.u"}},
                            std::string("user-jwt")));
}

TEST_F(RealtimeChannelTest, IsSubscribedOnlyOnceTheChangeFeedIsConfirmed) {
    auto channel = client_->channel("calls-2");
    auto inserts = watch(channel->postgresChange(PostgresAction::insert, "public", "live_calls"));
    auto statuses = watch(channel->statusChange());
    auto result = subscribe(channel);
    auto join = server_.next("phx_join");
    ASSERT_TRUE(join);
    server_.replyJoinOk(*join);
    // An event after the reply shows the reply was read; the channel still waits.
    const Json event = {{"ids", {100}}, {"data", {{"type", "INSERT"}, {"record", {{"id", "a"}}}}}};
    server_.send({std::nullopt, std::nullopt, channel->topic(), "postgres_changes", event});
    ASSERT_TRUE(pump([&] { return inserts->items.size() == 1; }));
    EXPECT_EQ(channel->status(), ChannelStatus::subscribing);
    EXPECT_FALSE(result->has_value());

    server_.confirm(channel->topic());
    ASSERT_TRUE(pump([&] { return result->has_value(); }));
    EXPECT_TRUE(result->value().hasValue());
    EXPECT_EQ(channel->status(), ChannelStatus::subscribed);
    // The first status is the one statusChange pushes as soon as it is called.
    EXPECT_EQ(statuses->items,
              (std::vector<ChannelStatus>{ChannelStatus::unsubscribed, ChannelStatus::subscribing,
                                          ChannelStatus::subscribed}));
}

TEST_F(RealtimeChannelTest, AChannelWithoutListenersIsSubscribedOnTheReply) {
    auto channel = client_->channel("plain");
    auto result = subscribe(channel);
    auto join = server_.next("phx_join");
    ASSERT_TRUE(join);
    server_.replyJoinOk(*join);
    ASSERT_TRUE(pump([&] { return result->has_value(); }));
    EXPECT_TRUE(result->value().hasValue());
    EXPECT_EQ(channel->status(), ChannelStatus::subscribed);
}

TEST_F(RealtimeChannelTest, EventsReachTheListenersWhoseIdsAndKindMatch) {
    auto channel = client_->channel("calls-3");
    auto inserts = watch(channel->postgresChange(PostgresAction::insert, "public", "live_calls"));
    auto updates = watch(channel->postgresChange(PostgresAction::update, "public", "live_calls"));
    auto prefs = watch(channel->postgresChange(PostgresAction::all, "public", "staff_shell_prefs",
                                               "user_id=eq.u"));
    subscribeFully(channel);

    support::LogCapture log;
    auto event = [&](Json ids, const char* type, const char* id) {
        Json data = {{"type", type}, {"commit_timestamp", "2026-12-11T10:00:00.000Z"}};
        data["record"] = {{"id", id}};
        const Json payload = {{"ids", std::move(ids)}, {"data", std::move(data)}};
        server_.send({std::nullopt, std::nullopt, channel->topic(), "postgres_changes", payload});
    };
    // The results show the reply gave the three listeners 100, 101 and 102 in order. The INSERT
    // for 100 and 101 reaches only the insert listener, because the update listener's action does
    // not match. 102 reaches prefs for any action, and 999 reaches nobody.
    event({100, 101}, "INSERT", "both-ids-insert");
    event({101}, "UPDATE", "update");
    event({102}, "DELETE", "prefs-delete");
    event({999}, "INSERT", "unknown-id");
    // Two malformed change payloads produce a single log line, because handleChange logs only the
    // first per channel.
    server_.sendText(R"([null,null,"realtime:calls-3","postgres_changes",{"ids":"x"}])");
    server_.sendText(R"([null,null,"realtime:calls-3","postgres_changes",{"data":{}}])");
    // The socket drops frames that are not JSON or not frames and logs each kind of problem once,
    // so the two bare arrays give one "not a frame" line.
    server_.sendText("not a frame");
    server_.sendText("[1,2]");
    server_.sendText("[3,4]");
    event({102}, "UPDATE", "prefs-update");
    // The last prefs event arrives after all the bad frames, so waiting for it shows they were all
    // handled.
    ASSERT_TRUE(pump([&] { return prefs->items.size() == 2; }));

    ASSERT_EQ(inserts->items.size(), 1u);
    EXPECT_EQ(inserts->items[0].record["id"], "both-ids-insert");
    EXPECT_EQ(inserts->items[0].commitTimestamp, "2026-12-11T10:00:00.000Z");
    ASSERT_EQ(updates->items.size(), 1u);
    EXPECT_EQ(updates->items[0].record["id"], "update");
    EXPECT_EQ(prefs->items[0].type, "DELETE");
    EXPECT_EQ(prefs->items[1].record["id"], "prefs-update");

    auto count = [&](std::string_view text) {
        int n = 0;
        for (const auto& message : log.messages()) {
            n += message.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(count("malformed change event"), 1);
    EXPECT_EQ(count("frame dropped: not JSON"), 1);
    EXPECT_EQ(count("frame dropped: not a frame"), 1);
}

TEST_F(RealtimeChannelTest, ListenersAddedAfterSubscribingAreRefused) {
    auto channel = client_->channel("late");
    subscribeFully(channel);
    auto late = channel->postgresChange(PostgresAction::insert, "public", "live_calls");
    // A listener added after subscribing gets a stream that is already finished.
    EXPECT_TRUE(late.isFinished());
}

TEST_F(RealtimeChannelTest, AnErrorReplyIsRetriedUntilTheAttemptsRunOut) {
    RealtimeOptions options;
    options.maxRetryAttempts = 3;
    makeClient(options);
    auto channel = client_->channel("refused");
    auto statuses = watch(channel->statusChange());
    auto result = subscribe(channel);
    std::vector<std::string> joinRefs;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto join = server_.next("phx_join");
        ASSERT_TRUE(join) << attempt;
        joinRefs.push_back(join->joinRef.value_or(""));
        // The reason has the "Code: text" shape that joinRefusal turns into an error code.
        server_.replyJoinError(*join, "Unauthorized: You do not have permissions to read");
        // Waits until the back-off timer is set or, after the last refusal, the result has
        // arrived.
        ASSERT_TRUE(pump([&] { return time_.pendingTimers() > 0 || result->has_value(); }));
        // retryDelay(1) is at least 750 ms, so 700 ms is too early, and 1300 ms in total passes
        // its latest end of 1250 ms. The second wait of 1.5 to 2.5 s is bracketed the same way by
        // 1400 ms and 2600 ms.
        if (attempt < 3) {
            EXPECT_EQ(channel->status(), ChannelStatus::subscribing);
            // 1 s, then 2 s, each spread by a quarter either way.
            time_.advance(attempt == 1 ? 700ms : 1400ms);
            settle();
            EXPECT_EQ(server_.count("phx_join"), static_cast<std::size_t>(attempt));
            time_.advance(attempt == 1 ? 600ms : 1200ms);
        }
    }
    ASSERT_TRUE(pump([&] { return result->has_value(); }));
    ASSERT_FALSE(result->value().hasValue());
    EXPECT_EQ(result->value().error().kind, Error::Kind::api);
    EXPECT_EQ(result->value().error().code, "Unauthorized");
    EXPECT_EQ(result->value().error().message, "Unauthorized: You do not have permissions to read");
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribed);
    EXPECT_EQ(statuses->items.back(), ChannelStatus::unsubscribed);
    // Each attempt sends a new join ref.
    EXPECT_NE(joinRefs[0], joinRefs[1]);
    EXPECT_NE(joinRefs[1], joinRefs[2]);
    // A refused join is not left.
    EXPECT_EQ(server_.count("phx_leave"), 0u);
}

TEST_F(RealtimeChannelTest, AJoinWaitingToRetryGoesOutAsSoonAsTheConnectionIsBack) {
    auto channel = client_->channel("waiting");
    auto result = subscribe(channel);
    // Three refusals put the next attempt 6 to 10 seconds away.
    for (auto wait : {1300ms, 2600ms, 5100ms}) {
        auto join = server_.next("phx_join");
        ASSERT_TRUE(join);
        server_.replyJoinError(*join, "Unauthorized: not yet");
        ASSERT_TRUE(pump([&] { return time_.pendingTimers() > 0; }));
        settle();
        // Each advance exceeds the latest end of that back-off, 1250, 2500 and 5000 ms, so the
        // next join has gone out.
        time_.advance(wait);
    }
    auto fourth = server_.next("phx_join");
    ASSERT_TRUE(fourth);
    server_.replyJoinError(*fourth, "Unauthorized: not yet");
    settle();

    // Closing with 1001 drops the connection while the join waits out its back-off.
    server_.closeCurrent(1001);
    ASSERT_TRUE(pump([&] { return !client_->isConnected(); }));
    // 1200 ms covers the first reconnect wait of 1 s spread by a fifth; socketOpened then wakes
    // the retry wait.
    time_.advance(1200ms);
    ASSERT_TRUE(pump([&] { return client_->isConnected(); }));
    auto fifth = server_.next("phx_join", channel->topic());
    ASSERT_TRUE(fifth) << "the join waited out its back-off on an open connection";
    server_.replyJoinOk(*fifth);
    server_.confirm(channel->topic());
    ASSERT_TRUE(pump([&] { return result->has_value(); }));
    EXPECT_TRUE(result->value().hasValue());
}

TEST_F(RealtimeChannelTest, ATimedOutAttemptIsLeftAndRetried) {
    auto channel = client_->channel("slow");
    channel->postgresChange(PostgresAction::insert, "public", "live_calls");
    auto result = subscribe(channel);
    auto first = server_.next("phx_join");
    ASSERT_TRUE(first);
    server_.replyJoinOk(*first);
    settle();
    // The reply came, the confirmation does not: the attempt times out after 10 s.
    time_.advance(9900ms);
    settle();
    EXPECT_EQ(server_.count("phx_leave"), 0u);
    // At 10 s the attempt timeout fails the attempt. The reply had been taken, so finishAttempt
    // leaves with the first join ref.
    time_.advance(100ms);
    auto leave = server_.next("phx_leave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->joinRef, first->joinRef);
    // The status stays subscribing through the retry wait.
    EXPECT_EQ(channel->status(), ChannelStatus::subscribing);

    // 1300 ms passes the latest end of retryDelay(1), which is 1250 ms.
    time_.advance(1300ms);
    auto second = server_.next("phx_join");
    ASSERT_TRUE(second);
    EXPECT_NE(second->joinRef, first->joinRef);
    // A confirmation meant for the first join cannot complete the second before its reply.
    server_.confirm(channel->topic());
    // handleSystem needs awaitingConfirmation_, and only the second join's reply sets it.
    settle();
    EXPECT_EQ(channel->status(), ChannelStatus::subscribing);
    server_.replyJoinOk(*second);
    server_.confirm(channel->topic());
    ASSERT_TRUE(pump([&] { return result->has_value(); }));
    EXPECT_TRUE(result->value().hasValue());
}

TEST_F(RealtimeChannelTest, AnUnansweredHeartbeatReconnectsAndRejoins) {
    auto channel = client_->channel("calls-4");
    auto statuses = watch(channel->statusChange());
    const PhoenixMessage firstJoin = subscribeFully(channel);

    // Answered heartbeats keep the connection.
    for (int beat = 1; beat <= 3; ++beat) {
        // Every 25 s brings a heartbeat on the "phoenix" topic, which the fake server answers.
        time_.advance(25s);
        ASSERT_TRUE(server_.next("heartbeat", "phoenix"));
        settle();
    }
    EXPECT_EQ(server_.connections.size(), 1u);

    server_.answerHeartbeats = false;
    // The unanswered heartbeat is still pending when the next one falls due 25 s later, and the
    // connection is dropped.
    time_.advance(25s);
    auto beat = server_.next("heartbeat", "phoenix");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->joinRef, std::nullopt);
    time_.advance(25s);
    // The status is already checked right after the advance, because losing the connection changes
    // it at once.
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribed);
    EXPECT_FALSE(client_->isConnected());
    ASSERT_TRUE(pump([&] { return server_.openConnections() == 0; }));

    server_.answerHeartbeats = true;
    // 7 s covers the first reconnect wait; socketOpened then rejoins with a fresh join ref.
    time_.advance(7s);
    auto rejoin = server_.next("phx_join");
    ASSERT_TRUE(rejoin);
    EXPECT_EQ(server_.connections.size(), 2u);
    EXPECT_NE(rejoin->joinRef, firstJoin.joinRef);
    EXPECT_EQ(channel->status(), ChannelStatus::subscribing);
    server_.replyJoinOk(*rejoin);
    server_.confirm(channel->topic());
    ASSERT_TRUE(pump([&] { return channel->status() == ChannelStatus::subscribed; }));
    // Six statuses make two full rounds of unsubscribed, subscribing and subscribed.
    ASSERT_TRUE(pump([&] { return statuses->items.size() == 6; }));
    EXPECT_EQ(statuses->items,
              (std::vector<ChannelStatus>{ChannelStatus::unsubscribed, ChannelStatus::subscribing,
                                          ChannelStatus::subscribed, ChannelStatus::unsubscribed,
                                          ChannelStatus::subscribing, ChannelStatus::subscribed}));
}

// The waits between reconnect attempts for the shell's 7-second setting and for shorter ones,
// with the spread at its middle and at both ends.
TEST(RealtimeReconnectDelayTest, BacksOffFromOneSecondToACeilingUnderTheConfiguredDelay) {
    struct Case {
        const char* name;
        std::chrono::milliseconds longest;
        int attempt;
        double spread;
        std::chrono::milliseconds expected;
    };
    // The ceiling is seven tenths of the setting, so 7 s gives 4.9 s. The spread s scales the wait
    // by 1 + s/5 and is clamped to [-1, 1]: 4.9 s × 1.2 = 5880 ms and × 0.8 = 3920 ms. A 500 ms
    // setting caps at 350 ms, or 420 ms at most.
    const Case cases[] = {
        {"first attempt after a second", 7s, 1, 0.0, 1000ms},
        {"second doubles", 7s, 2, 0.0, 2000ms},
        {"third doubles again", 7s, 3, 0.0, 4000ms},
        {"fourth is held to seven tenths", 7s, 4, 0.0, 4900ms},
        {"a long outage stays at the ceiling", 7s, 1000, 0.0, 4900ms},
        {"spread shortens by a fifth", 7s, 1, -1.0, 800ms},
        {"spread lengthens by a fifth", 7s, 1, 1.0, 1200ms},
        {"the longest wait stays under the setting", 7s, 50, 1.0, 5880ms},
        {"the shortest wait at the ceiling", 7s, 50, -1.0, 3920ms},
        {"spread beyond its range counts as its end", 7s, 4, 3.0, 5880ms},
        {"a short setting caps the first attempt", 500ms, 1, 0.0, 350ms},
        {"a short setting never grows", 500ms, 9, 1.0, 420ms},
        {"no delay configured", 0ms, 3, 1.0, 0ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(realtimeReconnectDelay(c.longest, c.attempt, c.spread), c.expected) << c.name;
    }
}

TEST_F(RealtimeChannelTest, ReconnectsBackOffAndEveryJoinedChannelRejoins) {
    support::LogCapture log;
    auto first = client_->channel("one");
    auto second = client_->channel("two");
    subscribeFully(first);
    subscribeFully(second);
    const int handshakesBefore = server_.handshakes;

    // With refuseHandshakes set, every reconnect fails and schedules the next one with a longer
    // wait.
    server_.refuseHandshakes = true;
    server_.closeCurrent(1001);
    ASSERT_TRUE(pump([&] { return !client_->isConnected(); }));
    EXPECT_EQ(first->status(), ChannelStatus::unsubscribed);
    EXPECT_EQ(second->status(), ChannelStatus::unsubscribed);

    // About 1, 2, 4, then 4.9 s between attempts, each spread by up to a fifth either way.
    int expected = handshakesBefore;
    // failures counts scheduled reconnects, starting with the one after the close.
    std::size_t failures = 1;
    for (auto nominal : {1000ms, 2000ms, 4000ms, 4900ms, 4900ms, 4900ms}) {
        ASSERT_TRUE(reconnectsScheduled(log, failures));
        const std::optional<std::chrono::microseconds> wait = time_.nextDueIn();
        ASSERT_TRUE(wait);
        // The spread is a fifth either way, giving bounds of nominal × 4/5 and nominal × 6/5.
        EXPECT_GE(*wait, nominal * 4 / 5) << nominal.count();
        EXPECT_LE(*wait, nominal * 6 / 5) << nominal.count();
        // One millisecond before the attempt, no handshake has happened yet.
        time_.advance(*wait - 1ms);
        settle();
        EXPECT_EQ(server_.handshakes, expected) << nominal.count();
        // Exactly to the attempt, so that its failure backs off from the moment it was made.
        time_.advance(1ms);
        ++expected;
        ++failures;
        EXPECT_TRUE(pump([&] { return server_.handshakes == expected; })) << nominal.count();
    }
    ASSERT_TRUE(reconnectsScheduled(log, failures));

    server_.refuseHandshakes = false;
    // 6 s covers the 4.9 s ceiling with its full spread of 5880 ms.
    time_.advance(6s);
    auto join1 = server_.next("phx_join", first->topic());
    auto join2 = server_.next("phx_join", second->topic());
    ASSERT_TRUE(join1 && join2);
    for (const auto& join : {*join1, *join2}) {
        server_.replyJoinOk(join);
        server_.confirm(join.topic);
    }
    ASSERT_TRUE(pump([&] {
        return first->status() == ChannelStatus::subscribed &&
               second->status() == ChannelStatus::subscribed;
    }));

    // After a successful connection the back-off starts again from about a second.
    server_.closeCurrent(1001);
    ASSERT_TRUE(pump([&] { return !client_->isConnected(); }));
    const int before = server_.handshakes;
    // 1200 ms is the longest first wait, so a handshake within it shows the back-off started over.
    time_.advance(1200ms);
    EXPECT_TRUE(pump([&] { return server_.handshakes == before + 1; }));
}

TEST_F(RealtimeChannelTest, AConnectAskedForDuringTheBackOffConnectsAtOnce) {
    support::LogCapture log;
    auto channel = client_->channel("restarted");
    subscribeFully(channel);
    server_.refuseHandshakes = true;
    server_.closeCurrent(1001);
    ASSERT_TRUE(pump([&] { return !client_->isConnected(); }));
    int expected = server_.handshakes;
    // Four failed reconnects, each reached with advanceToNext, push the fifth wait to the 4.9 s
    // ceiling.
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(reconnectsScheduled(log, attempt));
        ASSERT_TRUE(time_.advanceToNext());
        ++expected;
        ASSERT_TRUE(pump([&] { return server_.handshakes == expected; }));
    }
    ASSERT_TRUE(reconnectsScheduled(log, 5));

    // The next attempt is seconds away; the owner's connect does not wait for it.
    server_.refuseHandshakes = false;
    // A connect during the back-off opens at once instead of waiting for the scheduled attempt.
    client_->connect();
    ASSERT_TRUE(pump([&] { return client_->isConnected(); }));
    EXPECT_EQ(server_.handshakes, expected + 1);
    auto rejoin = server_.next("phx_join", channel->topic());
    ASSERT_TRUE(rejoin);

    // A connect during the back-off still counts its failure: the next wait is the second
    // one, about two seconds, not the first again.
    server_.refuseHandshakes = true;
    server_.closeCurrent(1001);
    ASSERT_TRUE(pump([&] { return !client_->isConnected(); }));
    const int before = server_.handshakes;
    log.clear();
    client_->connect();
    ASSERT_TRUE(pump([&] { return server_.handshakes == before + 1; }));
    ASSERT_TRUE(reconnectsScheduled(log, 1));
    const std::optional<std::chrono::microseconds> wait = time_.nextDueIn();
    ASSERT_TRUE(wait);
    // The wait after this failure is the second one, 2 s spread by a fifth, so it falls between
    // 1600 and 2400 ms.
    EXPECT_GE(*wait, 1600ms) << "the back-off started over";
    EXPECT_LE(*wait, 2400ms);
    time_.advance(*wait);
    EXPECT_TRUE(pump([&] { return server_.handshakes == before + 2; }));
}

TEST_F(RealtimeChannelTest, AClosingCodeFrom4000To4999IsNotRetried) {
    auto channel = client_->channel("drained");
    subscribeFully(channel);
    const int before = server_.handshakes;
    // 4001 lies in the 4000 to 4999 range, so no reconnect follows, even after 120 s.
    server_.closeCurrent(4001);
    ASSERT_TRUE(pump([&] { return !client_->isConnected(); }));
    time_.advance(120s);
    settle();
    EXPECT_EQ(server_.handshakes, before);
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribed);
}

TEST_F(RealtimeChannelTest, ServerClosingsWithTheCurrentJoinRefEndTheChannel) {
    auto channel = client_->channel("closing");
    const PhoenixMessage join = subscribeFully(channel);
    // Sends a closing with the given join ref, then a system ok that the channel ignores, and
    // reads the status once both are handled.
    auto statusOf = [&](const char* event, const std::optional<std::string>& joinRef) {
        server_.send({joinRef, joinRef, channel->topic(), event, Json::object()});
        server_.send({std::nullopt,
                      std::nullopt,
                      channel->topic(),
                      "system",
                      {{"extension", "system"}, {"status", "ok"}}});
        settle();
        return channel->status();
    };
    // A closing with a foreign join ref is stale and ignored, and so is phx_error.
    EXPECT_EQ(statusOf("phx_close", std::string("9999")), ChannelStatus::subscribed);
    EXPECT_EQ(statusOf("phx_error", std::string("9999")), ChannelStatus::subscribed);
    // A closing with the channel's own join ref unsubscribes it.
    EXPECT_EQ(statusOf("phx_close", join.joinRef), ChannelStatus::unsubscribed);
    // Closed by the server: no rejoin.
    time_.advance(30s);
    settle();
    EXPECT_EQ(server_.count("phx_join"), 1u);
}

TEST_F(RealtimeChannelTest, AChannelErrorRejoins) {
    auto channel = client_->channel("crashing");
    const PhoenixMessage join = subscribeFully(channel);
    server_.send({join.joinRef, join.joinRef, channel->topic(), "phx_error", Json::object()});
    ASSERT_TRUE(pump([&] { return channel->status() == ChannelStatus::unsubscribed; }));
    // serverClosed rejoins one second after a phx_error.
    time_.advance(1s);
    auto rejoin = server_.next("phx_join");
    ASSERT_TRUE(rejoin);
    // The channel has no listeners, so the reply alone subscribes it.
    server_.replyJoinOk(*rejoin);
    ASSERT_TRUE(pump([&] { return channel->status() == ChannelStatus::subscribed; }));
}

TEST_F(RealtimeChannelTest, ASystemErrorUnsubscribesAndLeaves) {
    auto channel = client_->channel("expiring");
    channel->postgresChange(PostgresAction::insert, "public", "live_calls");
    const PhoenixMessage join = subscribeFully(channel);
    // An error from an extension other than postgres_changes ends the channel: the join is left
    // under its old ref and wantsJoin_ is cleared.
    server_.send({std::nullopt,
                  std::nullopt,
                  channel->topic(),
                  "system",
                  {{"extension", "system"},
                   {"status", "error"},
                   {"message", "Token has expired 5 seconds ago"}}});
    auto leave = server_.next("phx_leave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->joinRef, join.joinRef);
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribed);
}

TEST_F(RealtimeChannelTest, ALostChangeFeedRejoinsAfterAWaitThatGrowsWhileItRepeats) {
    auto channel = client_->channel("feed");
    channel->postgresChange(PostgresAction::insert, "public", "live_calls");
    subscribeFully(channel);
    // The first wait is about a second, the second about two; each is spread by a fifth.
    const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> waits = {
        {750ms, 500ms}, {1550ms, 900ms}};
    // quiet and rest bracket each wait: 750 ms is under 800 and 1250 ms over 1200, then 1550 ms is
    // under 1600 and 2450 ms over 2400. The second wait is longer because no change event arrived
    // to reset the error count.
    for (const auto& [quiet, rest] : waits) {
        server_.send({std::nullopt,
                      std::nullopt,
                      channel->topic(),
                      "system",
                      {{"extension", "postgres_changes"},
                       {"status", "error"},
                       {"message", "The change feed was lost"}}});
        ASSERT_TRUE(server_.next("phx_leave"));
        ASSERT_TRUE(pump([&] { return channel->status() == ChannelStatus::unsubscribed; }));
        const std::size_t joins = server_.count("phx_join");
        time_.advance(quiet);
        settle();
        EXPECT_EQ(server_.count("phx_join"), joins) << "rejoined before " << quiet.count() << " ms";
        time_.advance(rest);
        auto rejoin = server_.next("phx_join", channel->topic());
        ASSERT_TRUE(rejoin);
        server_.replyJoinOk(*rejoin);
        server_.confirm(channel->topic());
        ASSERT_TRUE(pump([&] { return channel->status() == ChannelStatus::subscribed; }));
    }
}

TEST_F(RealtimeChannelTest, SetAuthSendsAChangedTokenToJoinedChannels) {
    client_->setAuth("first");
    auto joined = client_->channel("joined");
    const PhoenixMessage join = subscribeFully(joined);
    EXPECT_EQ(join.payload["access_token"], "first");
    auto idle = client_->channel("idle");

    client_->setAuth("second");
    // Only the joined channel gets the new token, under its join ref; the idle channel has no
    // join.
    auto push = server_.next("access_token");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->topic, joined->topic());
    EXPECT_EQ(push->joinRef, join.joinRef);
    EXPECT_EQ(push->payload, (Json{{"access_token", "second"}}));

    // Setting the same token again, or clearing it, sends nothing more.
    client_->setAuth("second");
    client_->setAuth(std::nullopt);
    settle();
    EXPECT_EQ(server_.count("access_token"), 1u);
    EXPECT_EQ(client_->accessToken(), std::nullopt);

    subscribe(idle);
    auto idleJoin = server_.next("phx_join", idle->topic());
    ASSERT_TRUE(idleJoin);
    // With no token set, the join payload leaves the field out.
    EXPECT_FALSE(idleJoin->payload.contains("access_token"));
}

TEST_F(RealtimeChannelTest, ATokenChangedDuringTheJoinIsSentOnceSubscribed) {
    client_->setAuth("first");
    auto channel = client_->channel("joining");
    auto result = subscribe(channel);
    auto join = server_.next("phx_join");
    ASSERT_TRUE(join);
    client_->setAuth("second");
    settle();
    // The changed token is not sent while the join is under way.
    EXPECT_EQ(server_.count("access_token"), 0u);
    // With no listeners the reply subscribes the channel, and finishAttempt then sends the changed
    // token.
    server_.replyJoinOk(*join);
    auto push = server_.next("access_token");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->joinRef, join->joinRef);
    EXPECT_EQ(push->payload, (Json{{"access_token", "second"}}));
}

TEST_F(RealtimeChannelTest, UnsubscribeLeavesAndWaitsForTheAnswerOrTheTimeout) {
    auto channel = client_->channel("leaving");
    const PhoenixMessage join = subscribeFully(channel);
    auto done = run(channel->unsubscribe());
    auto leave = server_.next("phx_leave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->joinRef, join.joinRef);
    // The status stays unsubscribing while the leave awaits its reply.
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribing);
    EXPECT_FALSE(*done);
    server_.reply(*leave, {{"status", "ok"}, {"response", Json::object()}});
    ASSERT_TRUE(pump([&] { return *done; }));
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribed);

    // Joined again, the server says nothing this time.
    subscribeFully(channel);
    auto silent = run(channel->unsubscribe());
    ASSERT_TRUE(server_.next("phx_leave"));
    // 9 s is short of the 10 s leave timeout; the next second ends the wait.
    time_.advance(9s);
    settle();
    EXPECT_FALSE(*silent);
    time_.advance(1s);
    ASSERT_TRUE(pump([&] { return *silent; }));
    EXPECT_EQ(channel->status(), ChannelStatus::unsubscribed);
}

TEST_F(RealtimeChannelTest, RemovingAChannelFinishesItsStreamsAndTheEmptyClientDisconnects) {
    auto channel = client_->channel("removed");
    auto inserts = watch(channel->postgresChange(PostgresAction::insert, "public", "live_calls"));
    auto statuses = watch(channel->statusChange());
    subscribeFully(channel);

    // The leave's reply ends the removal and finishes the channel's streams.
    auto removed = run(client_->removeChannel(channel));
    auto leave = server_.next("phx_leave");
    ASSERT_TRUE(leave);
    server_.reply(*leave, {{"status", "ok"}, {"response", Json::object()}});
    ASSERT_TRUE(pump([&] { return *removed && inserts->finished && statuses->finished; }));
    EXPECT_EQ(statuses->items.back(), ChannelStatus::unsubscribed);
    EXPECT_TRUE(client_->channels().empty());

    // A channel created within the grace period keeps the connection.
    time_.advance(49s);
    // A channel created 49 s into the idle grace period keeps the connection, which is still up
    // after 59 s in total.
    auto next = client_->channel("next");
    time_.advance(10s);
    settle();
    EXPECT_TRUE(client_->isConnected());

    // next was never joined, so removing it sends no leave.
    auto removedNext = run(client_->removeChannel(next));
    ASSERT_TRUE(pump([&] { return *removedNext; }));
    // The idle disconnect comes 50 s after the last channel is gone.
    time_.advance(49s);
    settle();
    EXPECT_TRUE(client_->isConnected());
    time_.advance(1s);
    EXPECT_FALSE(client_->isConnected());
    ASSERT_TRUE(pump([&] { return server_.openConnections() == 0; }));
}

TEST_F(RealtimeChannelTest, RemovingAllChannelsDisconnectsAtOnce) {
    auto first = client_->channel("a");
    auto second = client_->channel("b");
    auto firstStatuses = watch(first->statusChange());
    subscribeFully(first);
    // The removal waits for the subscribed channel's leave and then disconnects at once; b was
    // never joined.
    auto removed = run(client_->removeAllChannels());
    auto leave = server_.next("phx_leave");
    ASSERT_TRUE(leave);
    server_.reply(*leave, {{"status", "ok"}, {"response", Json::object()}});
    ASSERT_TRUE(pump([&] { return *removed; }));
    EXPECT_FALSE(client_->isConnected());
    EXPECT_TRUE(client_->channels().empty());
    ASSERT_TRUE(pump([&] { return firstStatuses->finished; }));
}

TEST_F(RealtimeChannelTest, DisconnectEndsAJoinUnderWayAndConnectRejoins) {
    auto joined = client_->channel("joined");
    subscribeFully(joined);
    auto pending = client_->channel("pending");
    auto result = subscribe(pending);
    ASSERT_TRUE(server_.next("phx_join", pending->topic()));

    // A user disconnect fails the pending join with a cancelled error and unsubscribes the joined
    // channel.
    client_->disconnect();
    ASSERT_TRUE(pump([&] { return result->has_value(); }));
    EXPECT_EQ(result->value().error().kind, Error::Kind::cancelled);
    EXPECT_EQ(joined->status(), ChannelStatus::unsubscribed);
    // After disconnect() no reconnect happens, even 60 s later.
    time_.advance(60s);
    settle();
    EXPECT_EQ(server_.openConnections(), 0u);

    // connect() lifts the stop, and the joined channel still wants its join, so socketOpened
    // rejoins it.
    client_->connect();
    auto rejoin = server_.next("phx_join", joined->topic());
    ASSERT_TRUE(rejoin);
}

} // namespace
} // namespace ostral::supabase
