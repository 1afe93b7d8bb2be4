// The official JavaScript client (supabase-js from npm, under Node) and ours run the same steps
// against the local backend and must get the same answers: this is what shows that the local
// backend speaks the real service's protocols, and that our client reads them as the official
// one does.
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/MainContext.h>
#include <Support/Task.h>

#include <DevstackEnv.h>
#include <JsPeer.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostral::supabase {
namespace {

using Json = nlohmann::json;

// Runs a task on the main loop until it is done.
template <typename T>
T run(support::Task<T> task) {
    // The coroutine writes into this optional through a pointer, so the frame must stay alive
    // until the spawned task finishes; the wait below either sees the value or aborts.
    std::optional<T> result;
    // spawn takes a Task<void>, so this wrapper awaits the typed task and stores its value; the
    // lambda has no captures, so its arguments are copied into the coroutine frame.
    auto body = [](support::Task<T> inner, std::optional<T>* out) -> support::Task<void> {
        *out = co_await std::move(inner);
    };
    support::spawn(body(std::move(task), &result));
    // Drives the main loop until the result arrives or 20 seconds pass.
    support::iterateUntil([&] { return result.has_value(); }, std::chrono::seconds(20));
    if (!result) {
        ADD_FAILURE() << "the task did not finish";
        // With no T to return, the test binary stops here instead of letting the test go on.
        std::abort();
    }
    return std::move(*result);
}

// Reduces our result to the shape the peer's line is reduced to, {"result": value} or {"error":
// {code, status}}, so the two compare with ==; error message texts are not compared.
Json outcome(const Result<Json>& result) {
    if (result) {
        return {{"result", *result}};
    }
    return {{"error", {{"code", result.error().code}, {"status", result.error().status}}}};
}

// The peer's line in the same form: result, or the error's code and HTTP status.
Json outcome(const Json& line) {
    // A missing or wrongly typed code or status becomes "" or 0, so a malformed peer line still
    // yields a comparable object instead of throwing.
    if (line.contains("error")) {
        const Json& error = line["error"];
        return {
            {"error",
             {{"code", error.value("code", Json()).is_string() ? error["code"] : Json("")},
              {"status", error.value("status", Json()).is_number() ? error["status"] : Json(0)}}}};
    }
    return {{"result", line.value("result", Json())}};
}

// Decodes the token's middle segment, its payload, and returns the "sub" claim, or "" when the
// payload is not a JSON object.
std::string subjectOf(const std::string& jwt) {
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    std::string payload = jwt.substr(first + 1, second - first - 1);
    // The payload is base64url; mapping '-' and '_' to '+' and '/' turns it into the standard
    // alphabet g_base64_decode reads.
    std::replace(payload.begin(), payload.end(), '-', '+');
    std::replace(payload.begin(), payload.end(), '_', '/');
    // base64url drops the padding; a 22-character payload, for example, gets two '=' to reach 24.
    while (payload.size() % 4 != 0) {
        payload += '=';
    }
    gsize length = 0;
    support::UniqueCPtr<guchar, support::GFree> bytes(g_base64_decode(payload.c_str(), &length));
    // With exceptions off, bad JSON yields a discarded value, which is_object rejects below.
    const Json claims = Json::parse(std::string(reinterpret_cast<const char*>(bytes.get()), length),
                                    nullptr, false);
    return claims.is_object() ? claims.value("sub", "") : "";
}

// Each test gets the running local backend's settings, a direct database connection for seeding
// rows, and our client with a session store kept in memory.
class OfficialClientConformance : public ::testing::Test {
protected:
    void SetUp() override {
        auto env = devstack::DevstackEnv::load();
        // A fatal failure in SetUp keeps the test body from running; TearDown still runs, which is
        // why it checks db_.
        ASSERT_TRUE(env) << "OSTRAL_DEVSTACK_ENV does not name a running local backend";
        env_ = *env;
        db_ = PQconnectdb(env_.get("OSTRAL_DEVSTACK_PG").c_str());
        // PQconnectdb returns a connection object even when it fails, so its status must be
        // checked, and TearDown still frees it.
        ASSERT_EQ(PQstatus(db_), CONNECTION_OK) << PQerrorMessage(db_);
        ClientOptions options;
        options.auth.sessionStore = std::make_shared<MemorySessionStore>();
        client_ = Client::create(env_.get("OSTRAL_DEVSTACK_URL"),
                                 env_.get("OSTRAL_DEVSTACK_ANON_KEY"), options);
    }
    void TearDown() override {
        if (db_ != nullptr) {
            PQfinish(db_);
        }
    }

    // Inserts a live call with the given caller number; returns its id.
    std::string insertCall(const std::string& callerNumber) {
        // The caller number goes in as parameter $1 instead of being spliced into the SQL text;
        // the other columns are fixed.
        const char* values[] = {callerNumber.c_str()};
        PGresult* result =
            PQexecParams(db_,
                         "INSERT INTO public.live_calls (line, caller_number, candidate_name) "
                         "VALUES ('recruiting', $1, 'Avery Quinn') RETURNING id",
                         1, nullptr, values, nullptr, nullptr, 0);
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(db_);
        // Row 0, column 0 is the RETURNING id; on failure the id is "" and callers assert it is
        // not empty. The value is copied into the string before PQclear frees the result.
        std::string id = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        return id;
    }

    devstack::DevstackEnv env_;
    PGconn* db_ = nullptr;
    std::shared_ptr<Client> client_;
};

TEST_F(OfficialClientConformance, SignInTablesFunctionsAndRealtimeAgree) {
    const std::string email = "dispatch.lead@ostral.test";
    const std::string password = "ostral-demo";
    // A random seven-digit suffix keeps this test's rows apart from those that other tests insert
    // at the same time, so the realtime filter matches only this test's calls.
    const std::string callerNumber = "+1555" + std::to_string(g_random_int_range(1000000, 9999999));
    const std::string callId = insertCall(callerNumber);
    ASSERT_FALSE(callId.empty());
    // The filter takes the column=eq.value form; both clients subscribe with this same text.
    const std::string filter = "caller_number=eq." + callerNumber;

    // The peer gets the whole script at once and answers each op with one line, in order; every
    // peer.next() below reads the next answer, so our steps must follow the script's order
    // exactly.
    devstack::JsPeer peer(
        env_,
        Json::array({
            {{"op", "signIn"}, {"email", email}, {"password", "wrong password"}},
            {{"op", "signIn"}, {"email", email}, {"password", password}},
            {{"op", "select"}, {"table", "shell_config"}, {"columns", "*"}},
            {{"op", "select"},
             {"table", "live_calls"},
             {"columns", "id,line,caller_number,candidate_name,ended_at"},
             {"eq", {{"id", callId}}},
             {"single", true}},
            {{"op", "select"},
             {"table", "live_calls"},
             {"columns", "id"},
             {"eq", {{"caller_number", "+10000000000"}}},
             {"single", true}},
            {{"op", "select"}, {"table", "no_such_table"}, {"columns", "*"}},
            {{"op", "rpc"}, {"fn", "call_context"}, {"params", {{"p_call_id", callId}}}},
            {{"op", "rpc"}, {"fn", "live_calls_ringing"}},
            {{"op", "subscribe"}, {"table", "live_calls"}, {"event", "*"}, {"filter", filter}},
            {{"op", "changes"}, {"count", 2}, {"timeoutMs", 10000}},
        }));

    // Sign-in: a wrong password is refused alike; the right one gives the same user and token.
    auto refused = run(client_->auth().signIn(email, "wrong password"));
    ASSERT_FALSE(refused);
    auto theirRefusal = peer.next();
    ASSERT_TRUE(theirRefusal);
    ASSERT_TRUE(theirRefusal->contains("error")) << theirRefusal->dump();
    // If the peer omits code or status, the defaults "" and 0 make the comparison fail rather than
    // pass.
    EXPECT_EQ(refused.error().code, (*theirRefusal)["error"].value("code", ""));
    EXPECT_EQ(refused.error().status, (*theirRefusal)["error"].value("status", 0u));

    auto session = run(client_->auth().signIn(email, password));
    ASSERT_TRUE(session) << session.error().description();
    auto theirSession = peer.next();
    ASSERT_TRUE(theirSession);
    ASSERT_TRUE(theirSession->contains("result")) << theirSession->dump();
    const Json& theirs = (*theirSession)["result"];
    // The two sign-ins issue separate tokens, so the access token is compared through its "sub"
    // claim instead of its bytes.
    EXPECT_EQ(session->user.id, theirs.value("user_id", ""));
    EXPECT_EQ(session->user.email, theirs.value("email", ""));
    EXPECT_EQ(session->tokenType, theirs.value("token_type", ""));
    EXPECT_EQ(session->expiresIn, theirs.value("expires_in", 0));
    EXPECT_EQ(subjectOf(session->accessToken), theirs.value("sub", ""));

    // Tables and functions: the same rows, values and errors.
    struct Query {
        const char* what;
        support::Task<Result<Json>> ours;
    };
    std::vector<Query> queries;
    queries.push_back({"select shell_config", client_->from("shell_config").select("*").execute()});
    queries.push_back(
        {"single live call", client_->from("live_calls")
                                 .select("id,line,caller_number,candidate_name,ended_at")
                                 .eq("id", callId)
                                 .single()
                                 .execute()});
    // A single() over zero rows must fail on both sides with the same code and status.
    queries.push_back({"single of no rows", client_->from("live_calls")
                                                .select("id")
                                                .eq("caller_number", "+10000000000")
                                                .single()
                                                .execute()});
    queries.push_back({"unknown table", client_->from("no_such_table").select("*").execute()});
    queries.push_back({"call_context", client_->rpc("call_context", Json{{"p_call_id", callId}})});
    queries.push_back({"live_calls_ringing", client_->rpc("live_calls_ringing")});
    for (Query& query : queries) {
        // run consumes the task; the peer's next line answers the same op because both lists are
        // in the same order.
        Json ours = outcome(run(std::move(query.ours)));
        auto line = peer.next();
        ASSERT_TRUE(line) << query.what;
        Json theirsNow = outcome(*line);
        if (std::string(query.what) == "live_calls_ringing") {
            // Other tests ring calls at the same time and ages move: compare our call only,
            // without its age.
            auto ourCall = [&](const Json& rows) {
                // Error outcomes pass through unchanged, so an error on either side still shows in
                // the comparison.
                if (!rows.contains("result") || !rows["result"].is_array()) {
                    return rows;
                }
                // Each row is copied, so erasing age_seconds leaves the outcome being searched
                // untouched.
                for (Json row : rows["result"]) {
                    if (row.is_object() && row.value("id", "") == callId) {
                        row.erase("age_seconds");
                        return row;
                    }
                }
                // "missing" marks that our call was not among the ringing ones; the EXPECT_NE
                // checks our side, and the equality then catches the peer's side.
                return Json("missing");
            };
            ours = ourCall(ours);
            theirsNow = ourCall(theirsNow);
            EXPECT_NE(ours, Json("missing"));
        }
        EXPECT_EQ(ours, theirsNow) << query.what;
        // Two errors with empty codes would compare equal while proving nothing, so each compared
        // error must carry a code.
        if (ours.contains("error")) {
            EXPECT_FALSE(ours["error"]["code"].get<std::string>().empty()) << query.what;
        }
    }

    // Realtime: both subscribe on the same filter, then see the same update and insert.
    auto channel = client_->channel("conformance");
    // The change stream is taken before the join, on all actions of public.live_calls under the
    // peer's filter.
    auto changes = channel->postgresChange(PostgresAction::all, "public", "live_calls", filter);
    auto joined = run(channel->subscribeWithError());
    ASSERT_TRUE(joined) << joined.error().description();
    auto theirSubscribe = peer.next();
    ASSERT_TRUE(theirSubscribe);
    // The peer answers its subscribe op with the status text "SUBSCRIBED".
    ASSERT_EQ(theirSubscribe->value("result", ""), "SUBSCRIBED") << theirSubscribe->dump();

    // Both clients are joined before the rows change, so each should see first this UPDATE setting
    // ended_at and then the INSERT of a second call with the same caller number: two changes
    // matching the filter.
    PQclear(PQexec(
        db_,
        ("UPDATE public.live_calls SET ended_at = now() WHERE id = '" + callId + "'").c_str()));
    const std::string secondId = insertCall(callerNumber);

    std::vector<Json> ourChanges;
    // Turns each change into {"type", "record"}, the form of the peer's changes answer; the loop
    // ends only when the stream ends.
    auto collect = [](support::AsyncStream<PostgresChange> stream,
                      std::vector<Json>* out) -> support::Task<void> {
        while (auto change = co_await stream.next()) {
            out->push_back({{"type", change->type}, {"record", change->record}});
        }
    };
    auto collector = support::spawn(collect(changes, &ourChanges));
    // Waits up to 10 seconds for two changes, matching the peer's count of 2 and its 10000 ms
    // timeout.
    support::iterateUntil([&] { return ourChanges.size() >= 2; }, std::chrono::seconds(10));
    auto theirChanges = peer.next();
    ASSERT_TRUE(theirChanges);
    ASSERT_EQ(ourChanges.size(), 2u);
    // The whole list is compared, so order matters: the update must come before the insert on both
    // sides.
    EXPECT_EQ(Json(ourChanges), theirChanges->value("result", Json())) << theirChanges->dump();
    EXPECT_EQ(ourChanges[0]["type"], "UPDATE");
    EXPECT_EQ(ourChanges[1]["record"].value("id", ""), secondId);

    // The stream would otherwise keep the collector waiting for more changes.
    collector.cancel();
    // run keeps its result in a std::optional<T>, which cannot hold void, so the removal is
    // wrapped in a Task<bool>; client and channel are passed as arguments so the coroutine frame
    // holds its own copies.
    run([](std::shared_ptr<Client> client,
           std::shared_ptr<RealtimeChannel> ch) -> support::Task<bool> {
        co_await client->removeChannel(std::move(ch));
        co_return true;
    }(client_, channel));
}

} // namespace
} // namespace ostral::supabase
