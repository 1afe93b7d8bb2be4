/*
 * Runs the call listener end to end against the local devstack backend and checks the events it
 * emits. Each test signs a fresh staff member in on a client built with the shell's own options,
 * then starts the listener. Calls and settings are driven through the devstack command line or
 * direct SQL. Every emitted event is appended to events_ through a subscription, and small helpers
 * filter that list by variant alternative. All asynchronous work runs as spawned tasks kept in
 * tasks_ and only advances while iterateUntil pumps the thread's default main context, so tests
 * wait with finish, waitFor or idle rather than sleeping.
 */
#include <OstralAdmin/Calls/CallListener.h>
#include <OstralKit/OstralSupabase.h>
#include <OstralShellKit/CallListenerEvent.h>
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/Task.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <TestServices.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;
namespace events = CallListenerEvents;

// Sets the shared flag only after the awaited task has returned, so a polling loop can see when
// the task ended; both the caller and the coroutine hold the flag, so it stays valid whichever
// finishes first.
support::Task<void> runToEnd(support::Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// The call listener against the local backend: a staff member signed in on the shell's own
// client, the listener's events recorded, calls rung, ended and acknowledged through the
// devstack command line.
class CallListenerTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite sets up.
    static void SetUpTestSuite() { ostral::testing::useTestServices(); }

    void SetUp() override {
        env_ = devstack::DevstackEnv::load();
        ASSERT_TRUE(env_) << "OSTRAL_DEVSTACK_ENV does not name a readable env file";
        std::string error;
        // Both users are on the "recruiting" line. Only user_ signs in; other_ exists so the tests
        // can show that another staff member's acknowledgements and preference changes are
        // filtered out.
        user_ = devstack::makeUser(*env_, "listener", {.lines = "recruiting"}, &error);
        ASSERT_TRUE(user_) << error;
        other_ = devstack::makeUser(*env_, "listener-other", {.lines = "recruiting"}, &error);
        ASSERT_TRUE(other_) << error;

        supabase::ClientOptions options = OstralSupabase::clientOptions(false);
        // An in-memory session store, so every test starts with no stored session and the sign-in
        // leaves nothing behind.
        options.auth.sessionStore = std::make_shared<supabase::MemorySessionStore>();
        client_ = supabase::Client::create(env_->get("OSTRAL_DEVSTACK_URL"),
                                           env_->get("OSTRAL_DEVSTACK_ANON_KEY"), options);
        std::optional<supabase::Result<supabase::Session>> session;
        // The sign-in result reaches `session` through capture. The spawned task is kept in tasks_
        // so it stays alive while the loop below pumps it.
        tasks_.emplace_back(support::spawn(
            capture(client_->auth().signIn(user_->email, user_->password), session)));
        // A timeout here fails the first assertion; the second fails on an error result and prints
        // its description.
        ASSERT_TRUE(support::iterateUntil([&] { return session.has_value(); }));
        ASSERT_TRUE(*session) << (*session).error().description();

        listener_ = CallListener::create(client_);
        // While heard_ lives, every listener event is appended to events_ in emission order, which
        // the ordering checks rely on.
        heard_ = listener_->events().connect(
            [this](const CallListenerEvent& event) { events_.push_back(event); });
    }

    // Stops the listener while the client still exists, then drops the listener and any unfinished
    // tasks. Finally it removes whatever channels remain on the client.
    void TearDown() override {
        if (listener_) {
            finish(listener_->stop());
        }
        listener_.reset();
        tasks_.clear();
        if (client_) {
            finish(client_->realtime().removeAllChannels());
        }
    }

    template <typename T>
    static support::Task<void> capture(support::Task<T> task, std::optional<T>& out) {
        // `out` must outlive the task, since the result is written into it only when the task
        // ends.
        out.emplace(co_await std::move(task));
    }

    // Runs `task` until it ends.
    bool finish(support::Task<void> task, std::chrono::milliseconds limit = 30s) {
        // Returns false if the limit passes first; the task then stays in tasks_ and keeps running
        // until tasks_ is cleared.
        auto done = std::make_shared<bool>(false);
        tasks_.emplace_back(support::spawn(runToEnd(std::move(task), done)));
        return support::iterateUntil([&] { return *done; }, limit);
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
        return support::iterateUntil(condition, limit);
    }
    static void idle(std::chrono::milliseconds duration) {
        // Pumps the loop for the whole duration, because the condition never holds. This gives
        // late events time to arrive before a test checks that something did not happen.
        support::iterateUntil([] { return false; }, duration);
    }

    // A failing command is recorded as a non-fatal failure, and its text is still returned.
    std::string devstack(const std::vector<std::string>& arguments) {
        const devstack::CommandResult result = devstack::runDevstack(*env_, arguments);
        EXPECT_TRUE(result.ok()) << arguments.front() << ": " << result.standardError;
        std::string text = result.standardOutput;
        // Trims trailing whitespace, then keeps only the last line. For example,
        // "ringing\nabc\n\n" becomes "ringing\nabc", the last newline is at index 7, and "abc" is
        // returned. With no newline, npos + 1 is 0 and the whole text is kept.
        text.erase(text.find_last_not_of(" \n\r\t") + 1);
        return text.substr(text.find_last_of('\n') + 1);
    }
    // Rings a call on the recruiting line; its id.
    std::optional<Uuid> ring() { return Uuid::parse(devstack({"ring", "recruiting"})); }

    // Keeps only events holding alternative T, in the order they were emitted.
    template <typename T>
    std::vector<T> eventsOf() const {
        std::vector<T> found;
        for (const auto& event : events_) {
            if (const auto* value = std::get_if<T>(&event)) {
                found.push_back(*value);
            }
        }
        return found;
    }
    // The subscribed flag of each Status event in order; for example, {false, false, true} for
    // unsubscribed, subscribing and subscribed.
    std::vector<bool> statuses() const {
        std::vector<bool> found;
        for (const auto& status : eventsOf<events::Status>()) {
            found.push_back(status.subscribed);
        }
        return found;
    }
    bool inserted(const Uuid& id) const {
        const auto all = eventsOf<events::Inserted>();
        return std::any_of(all.begin(), all.end(),
                           [&](const events::Inserted& event) { return event.call.id == id; });
    }
    // True if any CaughtUp event so far carried a call with this id.
    bool caughtUp(const Uuid& id) const {
        for (const auto& event : eventsOf<events::CaughtUp>()) {
            for (const auto& call : event.calls) {
                if (call.call.id == id) {
                    return true;
                }
            }
        }
        return false;
    }
    // The open channels of the test's user.
    std::size_t channels() const {
        // rfind with position 0 is a starts-with test on each channel topic.
        const std::string prefix = "realtime:mac-calls-" + user_->id;
        const auto all = client_->realtime().channels();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& c) {
            return c->topic().rfind(prefix, 0) == 0;
        }));
    }

    // A finished start is not enough: the test also waits for the CaughtUp event, which arrives
    // after the subscribed status.
    bool startListening() {
        return finish(listener_->start(*Uuid::parse(user_->id))) &&
               waitFor([&] { return !eventsOf<events::CaughtUp>().empty(); });
    }

    // Members are destroyed in reverse order, so this context outlives the client, the listener
    // and every task.
    support::ThreadDefaultContext context_;
    std::optional<devstack::DevstackEnv> env_;
    std::optional<devstack::TestUser> user_;
    std::optional<devstack::TestUser> other_;
    std::shared_ptr<supabase::Client> client_;
    std::shared_ptr<CallListener> listener_;
    std::vector<CallListenerEvent> events_;
    support::Subscription heard_;
    // Declared last so the spawned tasks are destroyed before the listener and client they use.
    std::vector<support::ScopedTask> tasks_;
};

TEST_F(CallListenerTest, SubscribingReportsTheStatusesAndCatchesUpWithRingingCalls) {
    // Rung before the listener starts, so this call can only show up through the catch-up.
    const auto early = ring();
    ASSERT_TRUE(early);
    ASSERT_TRUE(startListening());
    EXPECT_TRUE(listener_->isStarted());
    // Unsubscribed (the channel's status at first), subscribing, subscribed.
    EXPECT_EQ(statuses(), (std::vector<bool>{false, false, true}));
    // The catch-up follows the subscribed status and holds the call that rang before.
    const auto subscribedAt = std::find_if(events_.begin(), events_.end(), [](const auto& e) {
        const auto* status = std::get_if<events::Status>(&e);
        return status != nullptr && status->subscribed;
    });
    ASSERT_NE(subscribedAt, events_.end());
    // Makes sure some event follows the subscribed status before subscribedAt + 1 is dereferenced.
    ASSERT_NE(subscribedAt + 1, events_.end());
    EXPECT_TRUE(std::holds_alternative<events::CaughtUp>(*(subscribedAt + 1)));
    EXPECT_TRUE(caughtUp(*early));
    for (const auto& event : eventsOf<events::CaughtUp>()) {
        for (const auto& call : event.calls) {
            EXPECT_GE(call.ageSeconds, 0.0);
            EXPECT_FALSE(call.call.endedAt);
        }
    }
    // Ends the call so it is not caught up by later tests.
    devstack({"end", early->lowercased()});
}

TEST_F(CallListenerTest, NewEndedAndAcknowledgedCallsArrive) {
    ASSERT_TRUE(startListening());
    const auto call = ring();
    ASSERT_TRUE(call);
    ASSERT_TRUE(waitFor([&] { return inserted(*call); }));
    devstack({"end", call->lowercased()});
    ASSERT_TRUE(waitFor([&] {
        const auto ended = eventsOf<events::Ended>();
        return std::find(ended.begin(), ended.end(), events::Ended{*call}) != ended.end();
    }));

    // Only the staff member's own acknowledgements come through.
    const auto acked = ring();
    ASSERT_TRUE(acked);
    // The other member's acknowledgement goes first. Together with the idle wait below, the exact
    // comparison then proves it never came through.
    devstack({"ack", acked->lowercased(), other_->email});
    devstack({"ack", acked->lowercased(), user_->email});
    ASSERT_TRUE(waitFor([&] { return !eventsOf<events::Acked>().empty(); }));
    idle(500ms);
    EXPECT_EQ(eventsOf<events::Acked>(), std::vector<events::Acked>{events::Acked{*acked}});
    devstack({"end", acked->lowercased()});
}

TEST_F(CallListenerTest, ConfigurationAndOwnPreferenceChangesArrive) {
    ASSERT_TRUE(startListening());
    // Same pattern as the acknowledgements: only the change to user_'s preferences may arrive, so
    // exactly one PrefsChanged event is expected.
    devstack({"prefs", other_->email, "--volume", "0.3"});
    devstack({"prefs", user_->email, "--volume", "0.4"});
    ASSERT_TRUE(waitFor([&] { return !eventsOf<events::PrefsChanged>().empty(); }));

    // A key the shell does not read, so that other tests' configuration stays as it is.
    const std::string key = "listener_test_" + user_->id.substr(0, 8);
    devstack({"config", key, "{\"on\": true}"});
    EXPECT_TRUE(waitFor([&] { return !eventsOf<events::ConfigChanged>().empty(); }));
    idle(300ms);
    EXPECT_EQ(eventsOf<events::PrefsChanged>().size(), 1u);

    devstack::PgConnection database(*env_);
    ASSERT_TRUE(database.isOpen()) << database.error();
    // Removes the test key again.
    EXPECT_TRUE(database.exec("DELETE FROM public.shell_config WHERE key = $1", {key}).ok());
}

TEST_F(CallListenerTest, StartingTwiceOpensOneChannelAndStopRemovesIt) {
    const Uuid user = *Uuid::parse(user_->id);
    auto first = std::make_shared<bool>(false);
    // The first start is spawned but not awaited, so the second start overlaps it. Both must end,
    // and only one channel may remain.
    tasks_.emplace_back(support::spawn(runToEnd(listener_->start(user), first)));
    ASSERT_TRUE(finish(listener_->start(user)));
    ASSERT_TRUE(waitFor([&] { return *first; }));
    EXPECT_EQ(channels(), 1u);
    EXPECT_EQ(statuses().back(), true);

    ASSERT_TRUE(finish(listener_->stop()));
    EXPECT_FALSE(listener_->isStarted());
    EXPECT_EQ(channels(), 0u);
    // A second stop on a stopped listener must still end.
    ASSERT_TRUE(finish(listener_->stop()));

    // A new start subscribes on a new channel.
    events_.clear();
    ASSERT_TRUE(startListening());
    EXPECT_EQ(channels(), 1u);
}

TEST_F(CallListenerTest, AStopDuringTheCatchUpDiscardsItsAnswer) {
    // The catch-up reads live_calls; while the table is locked its answer cannot come.
    devstack::PgConnection lock(*env_);
    ASSERT_TRUE(lock.isOpen()) << lock.error();
    // The lock is held inside an open transaction, so it lasts until the COMMIT below.
    ASSERT_TRUE(lock.exec("BEGIN").ok());
    ASSERT_TRUE(lock.exec("LOCK TABLE public.live_calls IN ACCESS EXCLUSIVE MODE").ok());
    ASSERT_TRUE(finish(listener_->start(*Uuid::parse(user_->id))));
    // The channel subscribes even while the catch-up query is blocked on the table.
    ASSERT_TRUE(waitFor([&] { return !statuses().empty() && statuses().back(); }));
    idle(200ms);
    ASSERT_TRUE(eventsOf<events::CaughtUp>().empty());

    // The stop lets go of the channel at once; the answer, freed right after, finds it gone.
    auto stopped = std::make_shared<bool>(false);
    // The stop is spawned without being awaited, so isStarted is checked while the stop is still
    // in flight.
    tasks_.emplace_back(support::spawn(runToEnd(listener_->stop(), stopped)));
    EXPECT_FALSE(listener_->isStarted());
    // Committing releases the table, which lets the pending catch-up answer come back after the
    // stop.
    ASSERT_TRUE(lock.exec("COMMIT").ok());
    ASSERT_TRUE(waitFor([&] { return *stopped; }));
    // A full second for a late CaughtUp to show up, if it were going to.
    idle(1s);
    EXPECT_TRUE(eventsOf<events::CaughtUp>().empty());
}

TEST_F(CallListenerTest, AFailedSubscriptionReportsItselfOnceAsUnsubscribed) {
    supabase::ClientOptions options = OstralSupabase::clientOptions(false);
    options.auth.sessionStore = std::make_shared<supabase::MemorySessionStore>();
    // One retry with short timeouts, so the failure comes within the finish limit.
    options.realtime.maxRetryAttempts = 1;
    options.realtime.timeoutInterval = 300ms;
    options.realtime.reconnectDelay = 100ms;
    // Nothing listens on port 9 of the loopback address.
    auto unreachable = supabase::Client::create("http://127.0.0.1:9",
                                                env_->get("OSTRAL_DEVSTACK_ANON_KEY"), options);
    auto listener = CallListener::create(unreachable);
    std::vector<CallListenerEvent> seen;
    const support::Subscription heard =
        listener->events().connect([&](const CallListenerEvent& event) { seen.push_back(event); });
    // Collects the log messages written while the listener starts against the unreachable address.
    support::LogCapture log;
    ASSERT_TRUE(finish(listener->start(*Uuid::parse(user_->id))));

    std::size_t failures = 0;
    for (const auto& message : log.messages()) {
        failures += message.rfind("calls channel subscribe failed: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, 1u);
    ASSERT_FALSE(seen.empty());
    for (const auto& event : seen) {
        // Each event must be an unsubscribed status; no subscribing or subscribed status may
        // appear.
        EXPECT_EQ(event, CallListenerEvent(events::Status{false}));
    }
    // The channel stays until stopped.
    EXPECT_TRUE(listener->isStarted());
    ASSERT_TRUE(finish(listener->stop()));
    EXPECT_FALSE(listener->isStarted());
    finish(unreachable->realtime().removeAllChannels());
}

TEST_F(CallListenerTest, EventsAreDroppedWithoutAListener) {
    // With the subscription dropped before the start, nothing should be appended to events_ even
    // though a call rings.
    heard_.unsubscribe();
    ASSERT_TRUE(finish(listener_->start(*Uuid::parse(user_->id))));
    const auto call = ring();
    ASSERT_TRUE(call);
    idle(500ms);
    EXPECT_TRUE(events_.empty());
    devstack({"end", call->lowercased()});
}

} // namespace
} // namespace ostral
