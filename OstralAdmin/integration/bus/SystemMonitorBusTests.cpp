#include "BusTestSupport.h"

#include <OstralAdmin/Platform/Linux/DesktopScreenLock.h>
#include <OstralAdmin/Platform/Linux/GioNetworkMonitor.h>
#include <OstralAdmin/Platform/Linux/Login1SleepMonitor.h>
#include <Support/Log.h>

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

constexpr const char* kFakeLogind = OSTRAL_SOURCE_DIR "/OstralAdmin/testing/fake-login1.py";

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
