#pragma once

#include "Db.h"
#include "RealtimeCatalog.h"
#include "RealtimeSession.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostral::devstack {

// The Realtime endpoint's row level security checks, run on a few worker threads with a
// database connection each, so that a subscriber's change never waits behind another
// subscriber's check. Answers are delivered on the main context given at construction.
class RowCheckPool {
public:
    using Done = std::function<void(RowCheck)>;

    // `conninfo` is the database's connection string; the workers connect when first needed,
    // each named `applicationName` so that tests can find their connections.
    RowCheckPool(const std::string& conninfo, const std::string& applicationName,
                 GMainContext* context, std::size_t workers);
    // Waits for the checks running now; the answers of any check not yet delivered are dropped.
    ~RowCheckPool();
    RowCheckPool(const RowCheckPool&) = delete;
    RowCheckPool& operator=(const RowCheckPool&) = delete;

    // Whether `claims` may read the row of `table` with primary-key values `key`; `done` runs
    // on the main context with the answer, unless the pool is destroyed first.
    void submit(const RealtimeClaims& claims, const RealtimeTable& table,
                const std::vector<std::string>& key, Done done);

private:
    struct Job {
        std::string role;
        std::string claims;
        std::string sql;
        DbParams params;
        Done done;
        std::weak_ptr<bool> alive;
    };

    void work();
    RowCheck check(std::unique_ptr<Db>& db, const Job& job) const;

    std::string conninfo_;
    GMainContext* context_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // touched on the main context
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// `conninfo` with `application_name` added, when it is in key=value form (a URI is left as is).
std::string namedConninfo(const std::string& conninfo, const std::string& applicationName);

} // namespace ostral::devstack
