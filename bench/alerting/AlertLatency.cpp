// Alert latency: from the insert of a live call to the desk's ring engine starting and to its
// notification being posted, on a desk put together as the application does it (the session
// controller, the call center with its listener, the ring engine on PulseAudio, the notifier on
// libnotify), beside the official JavaScript client's delivery of the same inserts in the same run.
//
// scripts/bench runs it against a local backend, a PulseAudio server and a notification server it
// starts; the environment names them (OSTRAL_DEVSTACK_ENV, PULSE_SERVER,
// DBUS_SESSION_BUS_ADDRESS). Arguments: the number of calls (100) and the pause between two
// calls in milliseconds (20).

#include "../common/InsertLatency.h"

#include <Support/Log.h>
#include <Support/MainContext.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <TestDesk.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using bench::percentiles;
using bench::Percentiles;
using bench::wallClockMs;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "alert_latency_bench: %s\n", message.c_str());
    std::exit(1);
}

// Notes the moment of the log lines that mark an alert: the ring engine's "ring start" and the
// notifier's "notification posted <short id>". The lines are written synchronously by the code
// that did the work, so their time is the work's time.
class AlertTimes final : public support::LogSink {
public:
    void write(const support::LogEntry& entry) override {
        const double now = wallClockMs();
        std::lock_guard lock(mutex_);
        if (entry.message.starts_with("ring start ")) {
            ringStarts_.push_back(now);
        } else if (entry.message.starts_with("notification posted ")) {
            posted_[entry.message.substr(std::string("notification posted ").size())] = now;
        }
    }

    // The first ring start at or after `since`.
    std::optional<double> ringStartSince(double since) const {
        std::lock_guard lock(mutex_);
        for (double at : ringStarts_) {
            if (at >= since) {
                return at;
            }
        }
        return std::nullopt;
    }

    std::optional<double> postedAt(const std::string& shortId) const {
        std::lock_guard lock(mutex_);
        if (auto found = posted_.find(shortId); found != posted_.end()) {
            return found->second;
        }
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> ringStarts_;
    std::map<std::string, double> posted_;
};

void pause(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    support::iterateUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          duration + 5ms);
}

} // namespace
} // namespace ostral

int main(int argc, char** argv) {
    using namespace ostral;
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int gapMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    const auto env = devstack::DevstackEnv::load();
    if (!env) {
        fail("OSTRAL_DEVSTACK_ENV must name the env file of a running local backend");
    }
    devstack::TestUserOptions userOptions;
    userOptions.lines = "test";
    std::string error;
    const auto user = devstack::makeUser(*env, "alert-bench", userOptions, &error);
    if (!user) {
        fail("cannot add the staff member: " + error);
    }
    devstack::PgConnection db(*env);
    if (!db.isOpen()) {
        fail("cannot reach the database: " + db.error());
    }

    auto times = std::make_shared<AlertTimes>();
    support::setLogSink(times);
    testing::DeskPlatform platform;
    if (!support::iterateUntil([&] { return platform.audio.isReady(); }, 10s)) {
        fail("no PulseAudio server answers (PULSE_SERVER)");
    }
    testing::Desk desk(platform, env->get("OSTRAL_DEVSTACK_URL"),
                       env->get("OSTRAL_DEVSTACK_ANON_KEY"));
    desk.start();
    if (!desk.signIn(user->email, user->password)) {
        fail("the desk did not sign in and subscribe");
    }
    if (!desk.waitUntil([&] { return desk.calls->notificationsAllowed().get(); }, 5s)) {
        fail("no notification server answers (DBUS_SESSION_BUS_ADDRESS)");
    }
    bench::JsInsertSubscriber peer(*env, user->email, user->password, fail);
    peer.waitUntilWatching();

    std::map<std::string, double> sentAt;
    std::vector<double> toRing;
    std::vector<double> toNotification;
    for (int i = 0; i < calls; ++i) {
        const double before = wallClockMs();
        const auto inserted = db.exec("INSERT INTO public.live_calls (line, caller_number) "
                                      "VALUES ('test', '+15555550101') RETURNING id");
        if (!inserted.ok()) {
            fail("insert failed: " + inserted.error);
        }
        const std::string id = inserted.value(0, 0).value_or("");
        const std::string shortId = id.substr(0, 8);
        sentAt[id] = before;
        std::optional<double> rang;
        std::optional<double> posted;
        support::iterateUntil(
            [&] {
                rang = times->ringStartSince(before);
                posted = times->postedAt(shortId);
                return rang && posted;
            },
            5s);
        if (rang) {
            toRing.push_back(*rang - before);
        }
        if (posted) {
            toNotification.push_back(*posted - before);
        }
        // End the call and wait for silence, so that the next call starts the ring afresh.
        db.exec("UPDATE public.live_calls SET ended_at = now() WHERE id = $1", {id});
        desk.waitUntil([&] { return !desk.ring->playing().has_value(); }, 5s);
        pause(std::chrono::milliseconds(gapMs));
    }
    pause(500ms);
    const std::map<std::string, double> theirs = peer.finish();
    support::setLogSink(nullptr);

    std::vector<double> theirDelivery;
    for (const auto& [id, before] : sentAt) {
        if (auto found = theirs.find(id); found != theirs.end()) {
            theirDelivery.push_back(found->second - before);
        }
    }
    const Percentiles ring = percentiles(toRing);
    const Percentiles notification = percentiles(toNotification);
    const Percentiles js = percentiles(theirDelivery);
    std::printf("insert -> alert on loopback, %d calls, %d ms apart\n", calls, gapMs);
    std::printf("%-36s %9s %9s %9s %9s\n", "measure", "count", "p50 ms", "p95 ms", "max ms");
    std::printf("%-36s %9zu %9.2f %9.2f %9.2f\n", "insert -> RingEngine.start", toRing.size(),
                ring.p50, ring.p95, ring.max);
    std::printf("%-36s %9zu %9.2f %9.2f %9.2f\n", "insert -> notification posted",
                toNotification.size(), notification.p50, notification.p95, notification.max);
    std::printf("%-36s %9zu %9.2f %9.2f %9.2f\n", "insert -> supabase-js 2.109.0 delivery",
                theirDelivery.size(), js.p50, js.p95, js.max);
    const auto expected = static_cast<std::size_t>(calls);
    return toRing.size() == expected && toNotification.size() == expected &&
                   theirDelivery.size() == expected
               ? 0
               : 1;
}
