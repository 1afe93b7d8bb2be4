// How long a row inserted into live_calls takes to reach a subscribed realtime channel: our
// client and the official JavaScript client, subscribed to the same table in the same run on the
// running local backend (OSTRAL_DEVSTACK_ENV names its env file; scripts/bench starts one).
//
//     realtime_delivery_bench [inserts=200] [gap-ms=20]
//
// Each insert is timed from just before the INSERT statement is sent to the moment the record
// is handed to the subscriber's code: our channel's stream yields it, or the JavaScript
// client's callback runs (the peer stamps that with the wall clock; both processes share it).
// The run is made twice, once with each client subscribing first, since a server may serve its
// subscribers in the order they came; both orders are reported.
#include "../common/InsertLatency.h"

#include <OstralAdmin/App/Desk.h>
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/MainContext.h>
#include <Support/Task.h>

#include <DevstackEnv.h>
#include <glib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ostral;
using Json = nlohmann::json;
using bench::percentiles;
using bench::Percentiles;
using bench::wallClockMs;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "realtime_delivery_bench: %s\n", message.c_str());
    std::exit(1);
}

support::Task<void> signInAndSubscribe(std::shared_ptr<supabase::Client> client,
                                       std::shared_ptr<supabase::RealtimeChannel> channel,
                                       std::string email, std::string password, bool* done,
                                       std::string* failure) {
    auto session = co_await client->auth().signIn(email, password);
    if (!session) {
        *failure = "sign-in failed: " + session.error().description();
        *done = true;
        co_return;
    }
    auto joined = co_await channel->subscribeWithError();
    if (!joined) {
        *failure = "subscribe failed: " + joined.error().description();
    }
    *done = true;
}

support::Task<void> collect(support::AsyncStream<supabase::PostgresChange> inserts,
                            std::map<std::string, double>* received) {
    while (auto change = co_await inserts.next()) {
        const double now = wallClockMs();
        if (change->record.contains("id") && change->record["id"].is_string()) {
            (*received)[change->record["id"].get<std::string>()] = now;
        }
    }
}

support::Task<void> removeChannels(std::shared_ptr<supabase::Client> client, bool* done) {
    co_await client->realtime().removeAllChannels();
    *done = true;
}

// The latencies of one run, each client's in insert order of the inserts it received.
struct RunResult {
    std::vector<double> ours;
    std::vector<double> theirs;
    std::size_t sent = 0;
};

RunResult runOnce(const devstack::DevstackEnv& env, PGconn* db, bool oursFirst, int inserts,
                  int gapMs) {
    const std::string email = "dispatch.lead@ostral.test";
    const std::string password = "ostral-demo";

    // The client as the desk makes it, so that the figure is the application's.
    auto client =
        makeDeskClient(env.get("OSTRAL_DEVSTACK_URL"), env.get("OSTRAL_DEVSTACK_ANON_KEY"),
                       std::make_shared<supabase::MemorySessionStore>());
    auto channel = client->channel("delivery-bench");
    std::map<std::string, double> ours;
    auto collector = support::spawn(collect(
        channel->postgresChange(supabase::PostgresAction::insert, "public", "live_calls"), &ours));
    const auto subscribeOurs = [&] {
        bool subscribed = false;
        std::string failure;
        support::spawn(signInAndSubscribe(client, channel, email, password, &subscribed, &failure));
        if (!support::iterateUntil([&] { return subscribed; }, std::chrono::seconds(20)) ||
            !failure.empty()) {
            fail(failure.empty() ? "our client did not subscribe" : failure);
        }
    };
    std::optional<bench::JsInsertSubscriber> peer;
    if (oursFirst) {
        subscribeOurs();
        peer.emplace(env, email, password, fail);
        peer->waitUntilWatching();
    } else {
        peer.emplace(env, email, password, fail);
        peer->waitUntilWatching();
        subscribeOurs();
    }

    std::map<std::string, double> sentAt;
    for (int i = 0; i < inserts; ++i) {
        const double before = wallClockMs();
        PGresult* result = PQexec(db, "INSERT INTO public.live_calls (line, caller_number) "
                                      "VALUES ('test', '+15555550100') RETURNING id");
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            fail(std::string("insert failed: ") + PQerrorMessage(db));
        }
        const std::string id = PQgetvalue(result, 0, 0);
        PQclear(result);
        sentAt[id] = before;
        support::iterateUntil([&] { return ours.count(id) > 0; }, std::chrono::seconds(5));
        const double pause = wallClockMs() + gapMs;
        support::iterateUntil([&] { return wallClockMs() >= pause; },
                              std::chrono::milliseconds(gapMs + 5));
    }
    // Let the peer's last deliveries arrive before it stops watching.
    const double settle = wallClockMs() + 500;
    support::iterateUntil([&] { return wallClockMs() >= settle; }, std::chrono::seconds(1));
    const std::map<std::string, double> theirs = peer->finish();

    RunResult run;
    run.sent = sentAt.size();
    for (const auto& [id, before] : sentAt) {
        if (auto found = ours.find(id); found != ours.end()) {
            run.ours.push_back(found->second - before);
        }
        if (auto found = theirs.find(id); found != theirs.end()) {
            run.theirs.push_back(found->second - before);
        }
    }
    PGresult* ended = PQexec(db, "UPDATE public.live_calls SET ended_at = now() WHERE ended_at "
                                 "IS NULL AND caller_number = '+15555550100'");
    PQclear(ended);
    // Our socket closes before the next run, so that it does not stay a subscriber there.
    bool removed = false;
    support::spawn(removeChannels(client, &removed));
    support::iterateUntil([&] { return removed; }, std::chrono::seconds(5));
    collector.cancel();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const int inserts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int gapMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    const auto env = devstack::DevstackEnv::load();
    if (!env) {
        fail("OSTRAL_DEVSTACK_ENV must name the env file of a running local backend");
    }
    PGconn* db = PQconnectdb(env->get("OSTRAL_DEVSTACK_PG").c_str());
    if (PQstatus(db) != CONNECTION_OK) {
        fail(std::string("cannot reach the database: ") + PQerrorMessage(db));
    }

    const RunResult oursFirst = runOnce(*env, db, true, inserts, gapMs);
    const RunResult theirsFirst = runOnce(*env, db, false, inserts, gapMs);
    PQfinish(db);

    std::printf("insert -> delivery on loopback, %d inserts, %d ms apart, in each order\n", inserts,
                gapMs);
    std::printf("%-22s %-28s %9s %9s %9s %9s\n", "subscribed first", "subscriber", "received",
                "p50 ms", "p95 ms", "max ms");
    bool complete = true;
    const std::pair<const char*, const RunResult*> orders[] = {{"ours", &oursFirst},
                                                               {"supabase-js", &theirsFirst}};
    for (const auto& [order, run] : orders) {
        const Percentiles a = percentiles(run->ours);
        const Percentiles b = percentiles(run->theirs);
        std::printf("%-22s %-28s %9zu %9.2f %9.2f %9.2f\n", order, "ours (Supabase/)",
                    run->ours.size(), a.p50, a.p95, a.max);
        std::printf("%-22s %-28s %9zu %9.2f %9.2f %9.2f\n", order, "supabase-js 2.109.0 (Node)",
                    run->theirs.size(), b.p50, b.p95, b.max);
        complete = complete && run->ours.size() == run->sent && run->theirs.size() == run->sent;
    }
    return complete ? 0 : 1;
}
