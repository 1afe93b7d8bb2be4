// Alert latency: from the insert of a live call to the first sound of its ring at the sound
// server's output (the default sink's monitor, recorded from before the first call), beside the
// moment the ring engine was asked to ring and the moment the notification was posted, on a desk
// put together as the application does it (the session controller, the call center with its
// listener, the ring engine on PulseAudio, the notifier on D-Bus). The official JavaScript
// client's delivery of the same inserts is measured in the same run.
//
// Each of two rounds makes a fresh desk and JavaScript peer, in turn subscribing first, since the
// server serves the subscribers of a change in the order they joined. Each round rings its calls
// first with the notification server answering, then with it stopped (SIGSTOP), as a hung
// desktop would leave it.
//
// With --idle SECONDS it measures instead the CPU that a signed-in, receiving desk and the sound
// server use while nothing rings: first with the ring stream held open, then with it released.
//
// scripts/bench runs it against a local backend, a PulseAudio server and a notification server it
// starts; the environment names them (OSTRAL_DEVSTACK_ENV, PULSE_SERVER,
// DBUS_SESSION_BUS_ADDRESS). Arguments: the number of calls of each round and setting (100) and
// the pause between two calls in milliseconds (20).

#include "../common/InsertLatency.h"
#include "MonitorRecorder.h"
#include "ProcessCpu.h"

#include <Support/Log.h>
#include <Support/MainContext.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <TestDesk.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;
using bench::percentiles;
using bench::Percentiles;
using bench::wallClockMs;

// The notification server while the benchmark holds it stopped, so that a failure resumes it.
pid_t stoppedNotificationServer = 0;

[[noreturn]] void fail(const std::string& message) {
    if (stoppedNotificationServer > 0) {
        kill(stoppedNotificationServer, SIGCONT);
    }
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

// The times of one setting, in milliseconds after each insert.
struct Series {
    std::vector<double> requested;
    std::vector<double> heard;
    std::vector<double> posted;
    std::vector<double> theirDelivery;
    std::size_t calls = 0;
};

void printRow(const char* measure, const std::vector<double>& values) {
    const Percentiles p = percentiles(values);
    std::printf("  %-38s %6zu %9.2f %9.2f %9.2f\n", measure, values.size(), p.p50, p.p95, p.max);
}

void printSeries(const std::string& title, const Series& series, bool notificationsExpected) {
    std::printf("%s\n", title.c_str());
    std::printf("  %-38s %6s %9s %9s %9s\n", "measure", "count", "p50 ms", "p95 ms", "max ms");
    printRow("insert -> ring requested", series.requested);
    printRow("insert -> first sound at the monitor", series.heard);
    if (notificationsExpected) {
        printRow("insert -> notification posted", series.posted);
    }
    printRow("insert -> supabase-js 2.109.0 delivery", series.theirDelivery);
}

struct Run {
    const devstack::DevstackEnv& env;
    devstack::PgConnection& db;
    const devstack::TestUser& user;
    AlertTimes& times;
    bench::MonitorRecorder& monitor;
    int gapMs;
};

struct DeskAndPeer {
    std::unique_ptr<testing::DeskPlatform> platform;
    std::unique_ptr<testing::Desk> desk;
    std::unique_ptr<bench::JsInsertSubscriber> peer;
};

std::unique_ptr<testing::Desk> signedInDesk(const Run& run, testing::DeskPlatform& platform) {
    auto desk = std::make_unique<testing::Desk>(platform, run.env.get("OSTRAL_DEVSTACK_URL"),
                                                run.env.get("OSTRAL_DEVSTACK_ANON_KEY"));
    desk->start();
    if (!desk->signIn(run.user.email, run.user.password)) {
        fail("the desk did not sign in and subscribe");
    }
    if (!desk->waitUntil([&] { return desk->calls->notificationsAllowed().get(); }, 5s)) {
        fail("no notification server answers (DBUS_SESSION_BUS_ADDRESS)");
    }
    if (!desk->waitUntil([&] { return desk->ring->standby().has_value(); }, 5s)) {
        fail("the receiving desk holds no ring stream open");
    }
    return desk;
}

DeskAndPeer subscribe(const Run& run, bool deskFirst) {
    DeskAndPeer made;
    made.platform = std::make_unique<testing::DeskPlatform>();
    if (!support::iterateUntil([&] { return made.platform->audio.isReady(); }, 10s)) {
        fail("no PulseAudio server answers (PULSE_SERVER)");
    }
    auto subscribePeer = [&] {
        made.peer = std::make_unique<bench::JsInsertSubscriber>(run.env, run.user.email,
                                                                run.user.password, fail);
        made.peer->waitUntilWatching();
    };
    if (!deskFirst) {
        subscribePeer();
    }
    made.desk = signedInDesk(run, *made.platform);
    if (deskFirst) {
        subscribePeer();
    }
    // Let the held stream settle on the server before the first call.
    pause(500ms);
    return made;
}

// Rings `calls` calls one after another and notes, per call, when the ring was asked for, when
// it was first heard and when the notification was posted; the inserts' ids go to `sentAt`.
Series ringCalls(const Run& run, testing::Desk& desk, int calls, bool notificationsExpected,
                 std::map<std::string, double>& sentAt) {
    Series series;
    series.calls = static_cast<std::size_t>(calls);
    for (int i = 0; i < calls; ++i) {
        const double before = wallClockMs();
        const auto inserted = run.db.exec("INSERT INTO public.live_calls (line, caller_number) "
                                          "VALUES ('test', '+15555550101') RETURNING id");
        if (!inserted.ok()) {
            fail("insert failed: " + inserted.error);
        }
        const std::string id = inserted.value(0, 0).value_or("");
        const std::string shortId = id.substr(0, 8);
        sentAt[id] = before;
        std::optional<double> requested;
        std::optional<double> heard;
        std::optional<double> posted;
        support::iterateUntil(
            [&] {
                requested = run.times.ringStartSince(before);
                heard = run.monitor.firstSoundSince(before);
                posted = run.times.postedAt(shortId);
                return requested && heard && (posted || !notificationsExpected);
            },
            5s);
        if (requested) {
            series.requested.push_back(*requested - before);
        }
        if (heard) {
            series.heard.push_back(*heard - before);
        }
        if (posted) {
            series.posted.push_back(*posted - before);
        }
        // End the call and wait until the monitor has played out its ring, so that the next
        // call's first sound is its own.
        run.db.exec("UPDATE public.live_calls SET ended_at = now() WHERE id = $1", {id});
        desk.waitUntil([&] { return !desk.ring->playing().has_value(); }, 5s);
        const double stopped = wallClockMs();
        support::iterateUntil([&] { return run.monitor.quietSince(stopped, 100); }, 5s);
        pause(std::chrono::milliseconds(run.gapMs));
    }
    return series;
}

// The process that owns org.freedesktop.Notifications on the session bus; 0 when none does.
pid_t notificationServerPid() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

int measureAlerts(const Run& run, int calls) {
    const pid_t notifyd = notificationServerPid();
    if (notifyd <= 0) {
        fail("cannot find the notification server's process on the session bus");
    }
    bool complete = true;
    for (const bool deskFirst : {true, false}) {
        DeskAndPeer round = subscribe(run, deskFirst);
        std::map<std::string, double> answeringSent;
        std::map<std::string, double> hungSent;
        Series answering = ringCalls(run, *round.desk, calls, true, answeringSent);

        stoppedNotificationServer = notifyd;
        kill(notifyd, SIGSTOP);
        Series hung = ringCalls(run, *round.desk, calls, false, hungSent);
        kill(notifyd, SIGCONT);
        stoppedNotificationServer = 0;

        pause(500ms);
        const std::map<std::string, double> theirs = round.peer->finish();
        for (auto [sent, series] : {std::pair{&answeringSent, &answering}, {&hungSent, &hung}}) {
            for (const auto& [id, before] : *sent) {
                if (auto found = theirs.find(id); found != theirs.end()) {
                    series->theirDelivery.push_back(found->second - before);
                }
            }
        }
        const std::string order =
            deskFirst ? "the desk subscribed first" : "supabase-js subscribed first";
        std::printf("insert -> alert on loopback, %d calls, %d ms apart, %s\n", calls, run.gapMs,
                    order.c_str());
        printSeries("notification server answering:", answering, true);
        printSeries("notification server stopped (SIGSTOP):", hung, false);
        std::fflush(stdout);
        for (const Series* series : {&answering, &hung}) {
            complete = complete && series->requested.size() == series->calls &&
                       series->heard.size() == series->calls &&
                       series->theirDelivery.size() == series->calls;
        }
        complete = complete && answering.posted.size() == answering.calls;
    }
    return complete ? 0 : 1;
}

// The sound server that PULSE_SERVER names, found by the socket path on its command line.
std::optional<pid_t> soundServerPid() {
    const char* server = std::getenv("PULSE_SERVER");
    std::string_view socket = server ? server : "";
    if (socket.starts_with("unix:")) {
        socket.remove_prefix(5);
    }
    if (socket.empty()) {
        return std::nullopt;
    }
    return bench::findProcess("pulseaudio", "socket=" + std::string(socket));
}

void printIdle(const char* setting, const bench::CpuUse& desk,
               const std::optional<bench::CpuUse>& server) {
    std::printf("  %-34s %12.3f %%", setting, desk.percentOfCore());
    if (server) {
        std::printf(" %12.3f %%\n", server->percentOfCore());
    } else {
        std::printf(" %14s\n", "unknown");
    }
}

int measureIdle(const Run& run, int seconds) {
    const std::optional<pid_t> soundServer = soundServerPid();
    DeskAndPeer made;
    made.platform = std::make_unique<testing::DeskPlatform>();
    if (!support::iterateUntil([&] { return made.platform->audio.isReady(); }, 10s)) {
        fail("no PulseAudio server answers (PULSE_SERVER)");
    }
    made.desk = signedInDesk(run, *made.platform);
    testing::Desk& desk = *made.desk;
    pause(2s);

    const auto idleFor = [&] {
        const bench::CpuSample deskStart = bench::CpuSample::of(getpid());
        const std::optional<bench::CpuSample> serverStart =
            soundServer ? std::optional(bench::CpuSample::of(*soundServer)) : std::nullopt;
        pause(std::chrono::seconds(seconds));
        const bench::CpuUse deskUse = bench::CpuSample::of(getpid()) - deskStart;
        std::optional<bench::CpuUse> serverUse;
        if (serverStart) {
            serverUse = bench::CpuSample::of(*soundServer) - *serverStart;
        }
        return std::pair{deskUse, serverUse};
    };

    std::printf("idle CPU over %d s of a signed-in, receiving desk (utime + stime)\n", seconds);
    std::printf("  %-34s %14s %14s\n", "setting", "desk", "sound server");
    const auto [heldDesk, heldServer] = idleFor();
    printIdle("ring stream held open", heldDesk, heldServer);
    desk.ring->release();
    pause(2s);
    const auto [releasedDesk, releasedServer] = idleFor();
    printIdle("no ring stream", releasedDesk, releasedServer);
    return 0;
}

} // namespace
} // namespace ostral

int main(int argc, char** argv) {
    using namespace ostral;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::optional<int> idleSeconds;
    if (args.size() >= 2 && args[0] == "--idle") {
        idleSeconds = std::max(1, std::atoi(std::string(args[1]).c_str()));
        args.erase(args.begin(), args.begin() + 2);
    }
    const int calls = !args.empty() ? std::max(1, std::atoi(std::string(args[0]).c_str())) : 100;
    const int gapMs = args.size() > 1 ? std::max(0, std::atoi(std::string(args[1]).c_str())) : 20;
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
    bench::MonitorRecorder monitor(0.001F);
    const Run run{*env, db, *user, *times, monitor, gapMs};
    int status = 0;
    if (idleSeconds) {
        status = measureIdle(run, *idleSeconds);
    } else {
        if (const auto failure = monitor.start()) {
            fail(*failure);
        }
        status = measureAlerts(run, calls);
    }
    support::setLogSink(nullptr);
    return status;
}
