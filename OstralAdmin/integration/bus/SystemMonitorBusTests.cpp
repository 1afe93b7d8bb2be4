#include "BusTestSupport.h"

#include <OstralAdmin/Platform/Linux/DesktopScreenLock.h>
#include <OstralAdmin/Platform/Linux/GioNetworkMonitor.h>
#include <OstralAdmin/Platform/Linux/Login1SleepMonitor.h>
#include <Support/Log.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostral::bustest {
namespace {

// Runs a command to its end; false (with the reason recorded) when it fails.
bool run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    support::GErrorPtr error;
    gint status = 0;
    support::GCharPtr errors;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      errors.out(), &status, error.out()) ||
        !g_spawn_check_wait_status(status, error.out())) {
        ADD_FAILURE() << command.front() << ": " << support::errorMessage(error) << " "
                      << errors.view();
        return false;
    }
    return true;
}

// Like support::iterateUntil, for a condition that changes outside this process (a file, a
// child process) with nothing on the main loop to say so: a tick keeps the loop checking.
bool eventually(const std::function<bool()>& condition) {
    support::GSourcePtr tick(g_timeout_source_new(20), support::kAdopt);
    g_source_set_callback(
        tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick.get(), g_main_context_get_thread_default());
    const bool held = support::iterateUntil(condition);
    support::destroySource(tick);
    return held;
}

constexpr const char* kFakeLogind = OSTRAL_SOURCE_DIR "/OstralAdmin/testing/fake-login1.py";

// logind's stand-in serving on the test system bus for as long as this lives
// (`fake-login1.py serve`), taking commands one at a time, with the inhibitors it hands out
// recorded in a folder of its own.
class ServingLogind {
public:
    ServingLogind()
        : folder_(support::GCharPtr(g_dir_make_tmp("fake-login1-XXXXXX", nullptr)).view()) {
        const std::string record = folder_ + "/inhibitors";
        const char* argv[] = {"/usr/bin/python3", kFakeLogind, "--inhibitors",
                              record.c_str(),     "serve",     nullptr};
        support::GErrorPtr error;
        process_ = support::GObjectPtr<GSubprocess>(
            g_subprocess_newv(
                argv,
                GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                error.out()),
            support::kAdopt);
        if (!process_) {
            ADD_FAILURE() << "fake-login1.py serve: " << support::errorMessage(error);
            return;
        }
        output_ = support::GObjectPtr<GDataInputStream>(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())), support::kAdopt);
        ready_ = readLine() == "ready";
    }

    // Ends the stand-in as its input ends, and waits for it to let logind's name go.
    ~ServingLogind() {
        if (process_) {
            g_output_stream_close(g_subprocess_get_stdin_pipe(process_.get()), nullptr, nullptr);
            // GIO reaps the process on a thread of its own; the identifier goes once it has.
            if (!eventually(
                    [&] { return g_subprocess_get_identifier(process_.get()) == nullptr; })) {
                g_subprocess_force_exit(process_.get());
                g_subprocess_wait(process_.get(), nullptr, nullptr);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ServingLogind(const ServingLogind&) = delete;
    ServingLogind& operator=(const ServingLogind&) = delete;

    // Whether it owns logind's name on the bus.
    bool ready() const { return ready_; }

    // Runs one of the stand-in's commands ("sleep:false", "inhibit:refuse") and waits until it
    // has.
    bool command(const std::string& line) {
        const std::string sent = line + "\n";
        if (!ready_ ||
            !g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_.get()), sent.data(),
                                       sent.size(), nullptr, nullptr, nullptr)) {
            return false;
        }
        return readLine() == "done " + line;
    }

    // Every Inhibit call so far and every inhibitor let go, in order.
    std::vector<Json> inhibitors() const {
        std::vector<Json> entries;
        std::ifstream file(folder_ + "/inhibitors");
        for (std::string line; std::getline(file, line);) {
            // A line the stand-in is still writing is read on the next look.
            auto entry = Json::parse(line, nullptr, false);
            if (entry.is_discarded()) {
                break;
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    std::string readLine() {
        const support::GCharPtr line(
            g_data_input_stream_read_line_utf8(output_.get(), nullptr, nullptr, nullptr));
        return line ? std::string(line.view()) : std::string();
    }

    std::string folder_;
    support::GObjectPtr<GSubprocess> process_;
    support::GObjectPtr<GDataInputStream> output_;
    bool ready_ = false;
};

// The stand-in's record of the sleep delay it handed out as its `id`th inhibitor.
Json taken(int id) {
    return {{"event", "taken"},
            {"id", id},
            {"what", "sleep"},
            {"who", "Ostral Admin"},
            {"why", "Locks the desk before the computer sleeps"},
            {"mode", "delay"}};
}

Json released(int id) {
    return {{"event", "released"}, {"id", id}};
}

// The failures among the lines logged.
std::vector<support::LogEntry> errors(const support::LogCapture& log) {
    std::vector<support::LogEntry> found;
    for (auto& entry : log.entries()) {
        if (entry.level == support::LogLevel::error) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

class SleepMonitorBusTest : public BusTest {
protected:
    int sleeps = 0;
    int wakes = 0;
};

TEST_F(SleepMonitorBusTest, OnlyLogindItselfIsHeard) {
    Login1SleepMonitor monitor;
    const auto sleepSubscription = monitor.observeSleep([this] { ++sleeps; });
    const auto wakeSubscription = monitor.observeWake([this] { ++wakes; });
    ASSERT_TRUE(support::iterateUntil([&] { return monitor.isListening(); }));

    // A look-alike from a process that does not own logind's name goes first; had it been
    // heard, it would be counted by the time logind's own signals arrive.
    ASSERT_TRUE(run({"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1",
                     "--signal", "org.freedesktop.login1.Manager.PrepareForSleep", "false"}));
    ASSERT_TRUE(run({"/usr/bin/python3", kFakeLogind, "sleep:true", "sleep:false"}));

    ASSERT_TRUE(support::iterateUntil([&] { return wakes >= 1; }));
    support::runPending();
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(wakes, 1);
}

TEST_F(SleepMonitorBusTest, WithoutASystemBusItSaysSoOnceAndStaysQuiet) {
    const ScopedEnv missing("DBUS_SYSTEM_BUS_ADDRESS",
                            "unix:path=" + testing::servicesDir() + "/bus/no-such.sock");
    support::LogCapture log;
    Login1SleepMonitor monitor;
    const auto wakeSubscription = monitor.observeWake([this] { ++wakes; });
    ASSERT_TRUE(support::iterateUntil([&] { return log.contains("sleep and wake unavailable"); }));
    support::runPending();
    EXPECT_FALSE(monitor.isListening());
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(wakes, 0);
}

TEST_F(SleepMonitorBusTest, HoldsASleepDelayUntilReadyForSleepAndTakesAnotherAfterEachWake) {
    ServingLogind logind;
    ASSERT_TRUE(logind.ready());
    std::optional<Login1SleepMonitor> monitor(std::in_place);
    const auto sleepSubscription = monitor->observeSleep([this] { ++sleeps; });
    const auto wakeSubscription = monitor->observeWake([this] { ++wakes; });
    ASSERT_TRUE(support::iterateUntil(
        [&] { return monitor->isListening() && monitor->holdsSleepDelay(); }));
    EXPECT_EQ(logind.inhibitors(), std::vector<Json>{taken(1)});

    // Going to sleep does not let the delay go by itself: the desk says when it is ready.
    ASSERT_TRUE(logind.command("sleep:true"));
    ASSERT_TRUE(support::iterateUntil([&] { return sleeps == 1; }));
    EXPECT_TRUE(monitor->holdsSleepDelay());

    // A program started meanwhile must not inherit the delay and keep the computer awake.
    GPid child = 0;
    support::GErrorPtr error;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_LEAVE_DESCRIPTORS_OPEN),
                              nullptr, nullptr, &child, error.out()))
        << support::errorMessage(error);
    monitor->readyForSleep();
    EXPECT_FALSE(monitor->holdsSleepDelay());
    EXPECT_TRUE(eventually([&] {
        return logind.inhibitors() == std::vector<Json>{taken(1), released(1)};
    })) << "the delay was not let go (or a child process holds it)";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    g_spawn_close_pid(child);

    ASSERT_TRUE(logind.command("sleep:false"));
    ASSERT_TRUE(support::iterateUntil([&] { return wakes == 1 && monitor->holdsSleepDelay(); }));
    EXPECT_EQ(logind.inhibitors(), (std::vector<Json>{taken(1), released(1), taken(2)}));

    // The delay goes with the monitor.
    monitor.reset();
    EXPECT_TRUE(eventually([&] {
        return logind.inhibitors() ==
               std::vector<Json>{taken(1), released(1), taken(2), released(2)};
    }));
}

TEST_F(SleepMonitorBusTest, ADelayThatArrivesAfterTheDeskWasReadyIsLetGoAtOnce) {
    ServingLogind logind;
    ASSERT_TRUE(logind.ready());
    Login1SleepMonitor monitor;
    const auto wakeSubscription = monitor.observeWake([this] { ++wakes; });
    // It asks for the delay as it starts listening; the answer cannot have come back yet.
    ASSERT_TRUE(support::iterateUntil([&] { return monitor.isListening(); }));
    ASSERT_FALSE(monitor.holdsSleepDelay());
    monitor.readyForSleep();
    EXPECT_TRUE(eventually([&] {
        return logind.inhibitors() == std::vector<Json>{taken(1), released(1)};
    }));
    EXPECT_FALSE(monitor.holdsSleepDelay());

    // Waking wants a delay again and keeps it.
    ASSERT_TRUE(logind.command("sleep:false"));
    ASSERT_TRUE(support::iterateUntil([&] { return wakes == 1 && monitor.holdsSleepDelay(); }));
    EXPECT_EQ(logind.inhibitors(), (std::vector<Json>{taken(1), released(1), taken(2)}));
}

TEST_F(SleepMonitorBusTest, ARefusedSleepDelayIsLoggedOnceUntilOneIsTaken) {
    ServingLogind logind;
    ASSERT_TRUE(logind.ready());
    ASSERT_TRUE(logind.command("inhibit:refuse"));
    support::LogCapture log;
    Login1SleepMonitor monitor;
    const auto wakeSubscription = monitor.observeWake([this] { ++wakes; });
    const auto refusals = [&] {
        int count = 0;
        for (const auto& entry : logind.inhibitors()) {
            count += entry.value("event", "") == "refused" ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return refusals() == 1 && !errors(log).empty(); }));

    // Each wake asks again; the same failure is not logged again.
    ASSERT_TRUE(logind.command("sleep:false"));
    ASSERT_TRUE(eventually([&] { return refusals() == 2; }));
    support::runPending();
    ASSERT_EQ(errors(log).size(), 1u);
    EXPECT_EQ(errors(log).front().category, "lock");
    EXPECT_TRUE(errors(log).front().message.starts_with("sleep delay not taken"))
        << errors(log).front().message;
    EXPECT_FALSE(monitor.holdsSleepDelay());

    // Once a delay has been taken, a new failure is news again.
    ASSERT_TRUE(logind.command("inhibit:allow"));
    ASSERT_TRUE(logind.command("sleep:false"));
    ASSERT_TRUE(support::iterateUntil([&] { return monitor.holdsSleepDelay(); }));
    ASSERT_TRUE(logind.command("inhibit:refuse"));
    monitor.readyForSleep();
    ASSERT_TRUE(logind.command("sleep:false"));
    EXPECT_TRUE(support::iterateUntil([&] { return errors(log).size() == 2; }));
    EXPECT_FALSE(monitor.holdsSleepDelay());
}

TEST_F(SleepMonitorBusTest, WithoutLogindOnTheBusTheSleepDelayIsLoggedOnceAndNothingElseBreaks) {
    support::LogCapture log;
    Login1SleepMonitor monitor;
    const auto sleepSubscription = monitor.observeSleep([this] { ++sleeps; });
    ASSERT_TRUE(support::iterateUntil([&] { return !errors(log).empty(); }));
    support::runPending();
    EXPECT_TRUE(monitor.isListening());
    EXPECT_FALSE(monitor.holdsSleepDelay());
    ASSERT_EQ(errors(log).size(), 1u);
    EXPECT_EQ(errors(log).front().category, "lock");
    EXPECT_TRUE(errors(log).front().message.starts_with("sleep delay not taken"))
        << errors(log).front().message;
    // Being ready for a sleep without a delay to let go is harmless.
    monitor.readyForSleep();
    EXPECT_EQ(sleeps, 0);
}

using ScreenLockBusTest = BusTest;

TEST_F(ScreenLockBusTest, LogindsLockOfThisSessionAndTheScreenSaverComingOnAreHeard) {
    // The stand-in for logind has the session "c1".
    const ScopedEnv session("XDG_SESSION_ID", "c1");
    DesktopScreenLock monitor;
    int locks = 0;
    const auto subscription = monitor.observeScreenLocked([&locks] { ++locks; });
    ASSERT_TRUE(support::iterateUntil([&] { return monitor.isListening(); }));

    // Look-alikes from processes that own neither name go first.
    ASSERT_TRUE(
        run({"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1/session/c1",
             "--signal", "org.freedesktop.login1.Session.Lock"}));
    ASSERT_TRUE(run({"gdbus", "emit", "--session", "--object-path", "/org/freedesktop/ScreenSaver",
                     "--signal", "org.freedesktop.ScreenSaver.ActiveChanged", "true"}));
    ASSERT_TRUE(run({"/usr/bin/python3", kFakeLogind, "lock"}));
    ASSERT_TRUE(support::iterateUntil([&] { return locks >= 1; }));
    support::runPending();
    EXPECT_EQ(locks, 1);

    // A screen saver of the session: coming on locks, going off does not.
    support::GErrorPtr error;
    support::GObjectPtr<GDBusConnection> saver(
        g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()),
        support::kAdopt);
    ASSERT_TRUE(saver) << support::errorMessage(error);
    bool owned = false;
    const guint ownership = g_bus_own_name_on_connection(
        saver.get(), "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &owned, nullptr);
    ASSERT_TRUE(support::iterateUntil([&] { return owned; }));
    for (const bool active : {false, true}) {
        g_dbus_connection_emit_signal(saver.get(), nullptr, "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver", "ActiveChanged",
                                      g_variant_new("(b)", active ? TRUE : FALSE), nullptr);
    }
    ASSERT_TRUE(support::iterateUntil([&] { return locks >= 2; }));
    support::runPending();
    EXPECT_EQ(locks, 2);
    g_bus_unown_name(ownership);
}

TEST_F(ScreenLockBusTest, GnomesScreenSaverAndThisSessionsLockedHintLockOnlyWhenTheyTurnOn) {
    struct Case {
        const char* name;
        // The same signal from a process that does not own the name.
        std::vector<std::string> lookAlike;
        // The owner's commands to the stand-in: turning off (unheard), then on.
        const char* off;
        const char* on;
    };
    const Case cases[] = {
        {"GNOME's screen saver",
         {"gdbus", "emit", "--session", "--object-path", "/org/gnome/ScreenSaver", "--signal",
          "org.gnome.ScreenSaver.ActiveChanged", "true"},
         "gnome-screensaver:false",
         "gnome-screensaver:true"},
        {"logind's LockedHint of this session",
         {"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1/session/c1",
          "--signal", "org.freedesktop.DBus.Properties.PropertiesChanged",
          "'org.freedesktop.login1.Session'", "{'LockedHint': <true>}", "@as []"},
         "lockedhint:false",
         "lockedhint:true"},
    };
    // The stand-in for logind has the session "c1".
    const ScopedEnv session("XDG_SESSION_ID", "c1");
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        DesktopScreenLock monitor;
        int locks = 0;
        const auto subscription = monitor.observeScreenLocked([&locks] { ++locks; });
        ASSERT_TRUE(support::iterateUntil([&] { return monitor.isListening(); }));

        // Had the look-alike or the owner's "off" been heard, it would be counted by the time
        // the owner's "on" arrives: each goes out after the one before has been sent.
        ASSERT_TRUE(run(each.lookAlike));
        ASSERT_TRUE(run({"/usr/bin/python3", kFakeLogind, each.off, each.on}));
        ASSERT_TRUE(support::iterateUntil([&] { return locks >= 1; }));
        support::runPending();
        EXPECT_EQ(locks, 1);
    }
}

using NetworkMonitorBusTest = BusTest;

TEST_F(NetworkMonitorBusTest, StartsFromGioAndPassesOnEveryChangeReport) {
    GNetworkMonitor* gio = g_network_monitor_get_default();
    GioNetworkMonitor monitor;
    EXPECT_EQ(monitor.isNetworkUp(), g_network_monitor_get_network_available(gio) != FALSE);

    // The real path cannot be switched here; GIO's own signal stands in for a change.
    std::vector<bool> reports;
    const auto subscription = monitor.observe([&](bool up) { reports.push_back(up); });
    g_signal_emit_by_name(gio, "network-changed", FALSE);
    EXPECT_FALSE(monitor.isNetworkUp());
    g_signal_emit_by_name(gio, "network-changed", TRUE);
    g_signal_emit_by_name(gio, "network-changed", TRUE);
    EXPECT_TRUE(monitor.isNetworkUp());
    EXPECT_EQ(reports, (std::vector<bool>{false, true, true}));
}

} // namespace
} // namespace ostral::bustest
