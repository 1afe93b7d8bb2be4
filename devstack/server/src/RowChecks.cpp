/*
 * Checks on worker threads whether a row, found by its primary key, is readable by a given role
 * and claims. submit builds a parameterised `SELECT 1` and queues it under `mutex_`, then wakes
 * one worker through `wake_`. Each worker keeps its own lazily opened Db connection, runs the
 * query through asRole, and posts the RowCheck to the GLib context, where `done` runs. The
 * `alive_` token lets the destructor drop answers still in flight.
 */
#include "RowChecks.h"

#include <utility>

namespace ostral::devstack {
namespace {

// Doubles each inner quote and wraps the result in quotes, so a"b becomes "a""b".
std::string quoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// An answer on its way from a worker to the main context.
struct Answer {
    RowCheckPool::Done done;
    RowCheck check;
    // Expires once the pool's destructor resets `alive_`, telling a late delivery to skip `done`.
    std::weak_ptr<bool> alive;
};

} // namespace

// URI-style strings are returned unchanged. The keyword/value form gets the name appended:
// "host=db" with app "x" becomes "host=db application_name=x".
std::string namedConninfo(const std::string& conninfo, const std::string& applicationName) {
    if (conninfo.find("://") != std::string::npos) {
        return conninfo;
    }
    return conninfo + " application_name=" + applicationName;
}

// The pool takes its own reference on `context`, which the destructor releases. Worker threads
// start immediately and capture `this`.
RowCheckPool::RowCheckPool(const std::string& conninfo, const std::string& applicationName,
                           GMainContext* context, std::size_t workers)
    : conninfo_(namedConninfo(conninfo, applicationName))
    , context_(g_main_context_ref(context)) {
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

// `alive_` is reset first, so answers already queued on the context skip `done`. Pending jobs are
// then cleared, the workers are joined, and the context reference is released last.
RowCheckPool::~RowCheckPool() {
    alive_.reset();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
    g_main_context_unref(context_);
}

void RowCheckPool::submit(const RealtimeClaims& claims, const RealtimeTable& table,
                          const std::vector<std::string>& key, Done done) {
    Job job;
    job.role = claims.role;
    // The claims are dumped compactly (indent -1), with invalid UTF-8 replaced rather than thrown
    // on.
    job.claims = claims.claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    job.sql = "SELECT 1 FROM " + quoteIdentifier(table.schema) + "." + quoteIdentifier(table.name) +
              " WHERE ";
    for (std::size_t i = 0; i < table.primaryKey.size() && i < key.size(); ++i) {
        if (i > 0) {
            job.sql += " AND ";
        }
        job.sql += quoteIdentifier(table.primaryKey[i]) + " = $" + std::to_string(i + 1);
        job.params.emplace_back(key[i]);
    }
    job.done = std::move(done);
    job.alive = alive_;
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void RowCheckPool::work() {
    // The connection lives for the worker's lifetime and is reused across jobs; check opens it on
    // first use.
    std::unique_ptr<Db> db;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Once stopping, a worker exits even if jobs remain.
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The Answer is heap-allocated and handed to GLib, whose destroy notify deletes it after
        // the callback has run once (G_SOURCE_REMOVE) or when the source is dropped.
        auto* answer = new Answer{std::move(job.done), check(db, job), std::move(job.alive)};
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) {
                auto* delivered = static_cast<Answer*>(data);
                if (!delivered->alive.expired()) {
                    delivered->done(std::move(delivered->check));
                }
                return G_SOURCE_REMOVE;
            },
            answer, [](gpointer data) { delete static_cast<Answer*>(data); });
    }
}

RowCheck RowCheckPool::check(std::unique_ptr<Db>& db, const Job& job) const {
    // A failed connect is reported as a failed check, and `db` stays null, so the next job tries
    // again.
    if (!db) {
        auto connected = Db::connect(conninfo_);
        if (!connected) {
            return {RowAccess::failed, connected.error().message};
        }
        db = std::move(connected).value();
    }
    const auto run = [&] {
        return db->asRole(job.role, job.claims,
                          [&](Db& connection) { return connection.exec(job.sql, job.params); });
    };
    auto rows = run();
    // A connection lost inside the check's transaction (the database restarting under it) is
    // not retried by Db itself; the whole check runs once more on a fresh one.
    if (!rows && PQstatus(db->native()) == CONNECTION_BAD) {
        rows = run();
    }
    if (!rows) {
        // A role without the SELECT grant (anon on most tables) may simply not read the row.
        if (rows.error().sqlState == "42501") {
            return {RowAccess::hidden, {}};
        }
        return {RowAccess::failed, rows.error().message};
    }
    // Any returned row means visible; an empty result means hidden.
    return {rows->rows.empty() ? RowAccess::hidden : RowAccess::visible, {}};
}

} // namespace ostral::devstack
