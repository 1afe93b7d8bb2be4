// The idle time as the desktop tells it: the desktop's idle monitor on the test session bus
// (a stand-in in this process), and which source a session of each kind reads, with the test X
// display present.

#include <OstralAdmin/Platform/Linux/DesktopIdleTime.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <ScopedEnv.h>
#include <TestServices.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// A stand-in for the desktop's idle monitor on the test session bus, in this process: the core
// monitor answers GetIdletime with `idleMs` while it owns the monitor's name.
class FakeIdleMonitor {
public:
    guint64 idleMs = 0;

    FakeIdleMonitor() {
        support::GErrorPtr error;
        bus_ = support::adoptGObject(g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        EXPECT_TRUE(bus_) << support::errorMessage(error);
        info_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.gnome.Mutter.IdleMonitor'><method name='GetIdletime'>"
            "<arg type='t' name='idletime' direction='out'/></method></interface></node>",
            error.out());
        EXPECT_NE(info_, nullptr) << support::errorMessage(error);
    }

    ~FakeIdleMonitor() {
        leave();
        g_dbus_node_info_unref(info_);
    }
    FakeIdleMonitor(const FakeIdleMonitor&) = delete;
    FakeIdleMonitor& operator=(const FakeIdleMonitor&) = delete;

    // Exports the core monitor and takes the name; true once the bus says it is ours.
    bool appear() {
        static const GDBusInterfaceVTable vtable{
            .method_call =
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
                    g_dbus_method_invocation_return_value(
                        invocation,
                        g_variant_new("(t)", static_cast<FakeIdleMonitor*>(data)->idleMs));
                },
            .get_property = nullptr,
            .set_property = nullptr,
            .padding = {},
        };
        registration_ = g_dbus_connection_register_object(
            bus_.get(), "/org/gnome/Mutter/IdleMonitor/Core", info_->interfaces[0], &vtable, this,
            nullptr, nullptr);
        owned_ = false;
        ownership_ = g_bus_own_name_on_connection(
            bus_.get(), "org.gnome.Mutter.IdleMonitor", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
            nullptr, &owned_, nullptr);
        return registration_ != 0 && support::iterateUntil([this] { return owned_; });
    }

    void leave() {
        if (ownership_ != 0) {
            g_bus_unown_name(ownership_);
            ownership_ = 0;
        }
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(bus_.get(), registration_);
            registration_ = 0;
        }
    }

private:
    support::GObjectPtr<GDBusConnection> bus_;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    guint ownership_ = 0;
    bool owned_ = false;
};

std::size_t countContaining(const support::LogCapture& log, const std::string& text) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&text](const std::string& message) {
            return message.find(text) != std::string::npos;
        }));
}

class IdleMonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useTestServices(); }
};

TEST_F(IdleMonitorTest, FollowsTheDesktopsMonitorAndCannotTellWhileItIsAway) {
    support::LogCapture log;
    FakeIdleMonitor desktop;
    BusIdleMonitor monitor(50ms);
    ASSERT_TRUE(support::iterateUntil([&] { return log.contains("idle monitor unavailable"); }));
    EXPECT_EQ(monitor.secondsSinceInput(), std::nullopt);

    desktop.idleMs = 42'000;
    ASSERT_TRUE(desktop.appear());
    ASSERT_TRUE(support::iterateUntil([&] { return monitor.secondsSinceInput() == 42.0; }));
    EXPECT_TRUE(log.contains("idle monitor answers"));
    desktop.idleMs = 1'500;
    ASSERT_TRUE(support::iterateUntil([&] { return monitor.secondsSinceInput() == 1.5; }));

    // Gone again: it cannot tell, and says so once for this outage however often it asks.
    desktop.leave();
    ASSERT_TRUE(support::iterateUntil([&] { return !monitor.secondsSinceInput().has_value(); }));
    support::iterateUntil([] { return false; }, 300ms);
    EXPECT_EQ(countContaining(log, "idle monitor unavailable"), 2U);
}

TEST_F(IdleMonitorTest, WaylandAndSessionsWithoutXAskTheDesktopAndAnXSessionTheXServer) {
    struct Case {
        const char* name;
        const char* value;
        bool asksTheDesktop;
    };
    // The X server's counter was just reset; the desktop's monitor says 7.25 s.
    for (const Case& session :
         {Case{"XDG_SESSION_TYPE", "x11", false},
          Case{"WAYLAND_DISPLAY", "wayland-ostral-test", true},
          Case{"XDG_SESSION_TYPE", "wayland", true}, Case{"DISPLAY", "", true}}) {
        SCOPED_TRACE(std::string(session.name) + "=" + session.value);
        ASSERT_EQ(std::system("xdotool mousemove_relative 1 1"), 0);
        const testing::ScopedEnv env(session.name, session.value);
        FakeIdleMonitor desktop;
        desktop.idleMs = 7'250;
        ASSERT_TRUE(desktop.appear());
        const DesktopIdleTime idle;
        if (session.asksTheDesktop) {
            EXPECT_TRUE(support::iterateUntil([&] { return idle.secondsSinceInput() == 7.25; }));
        } else {
            support::iterateUntil([] { return false; }, 200ms);
            EXPECT_LT(idle.secondsSinceInput().value_or(99.0), 5.0) << "not the X server's";
        }
    }
}

} // namespace
} // namespace ostral
