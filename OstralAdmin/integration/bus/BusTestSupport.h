#pragma once

#include <OstralShellKit/Decoding.h>
#include <Support/GObjectPtr.h>
#include <Support/MainContext.h>

#include <ScopedEnv.h>
#include <TestServices.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the bus tests share: the services of the "bus" fixture, and the test-control side of the
// fake notification server (OstralAdmin/testing/fake-notifyd.py).
namespace ostral::bustest {

using testing::ScopedEnv;

class BusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ostral::testing::useTestServices(); }
};

// Calls a method of the fake server's test interface on the test session bus and waits for it.
inline support::GVariantPtr callFakeServer(const char* method, GVariant* parameters,
                                           const GVariantType* replyType) {
    support::GErrorPtr error;
    const auto bus =
        support::adoptGObject(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        ADD_FAILURE() << "no session bus: " << support::errorMessage(error);
        return {};
    }
    support::GVariantPtr reply(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications",
                                    "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications.Test", method, parameters,
                                    replyType, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()),
        support::kAdopt);
    if (!reply) {
        ADD_FAILURE() << method << " failed: " << support::errorMessage(error);
    }
    return reply;
}

// Every call the fake server has logged since it started, oldest first.
inline std::vector<Json> serverCalls() {
    std::vector<Json> calls;
    const auto reply = callFakeServer("Calls", nullptr, G_VARIANT_TYPE("(as)"));
    if (!reply) {
        return calls;
    }
    support::GVariantPtr lines(g_variant_get_child_value(reply.get(), 0), support::kAdopt);
    for (gsize i = 0; i < g_variant_n_children(lines.get()); ++i) {
        support::GVariantPtr line(g_variant_get_child_value(lines.get(), i), support::kAdopt);
        calls.push_back(Json::parse(g_variant_get_string(line.get(), nullptr)));
    }
    return calls;
}

// The calls logged after the first `skip`, of one kind ("Notify", "CloseNotification").
inline std::vector<Json> serverCallsSince(std::size_t skip, const std::string& kind) {
    std::vector<Json> found;
    const auto calls = serverCalls();
    for (std::size_t i = skip; i < calls.size(); ++i) {
        if (calls[i].value("call", "") == kind) {
            found.push_back(calls[i]);
        }
    }
    return found;
}

// Clicks a notification (key "default") or one of its buttons, as the server's user would.
inline void invokeAction(std::uint32_t id, const std::string& key) {
    callFakeServer("InvokeAction", g_variant_new("(us)", id, key.c_str()), nullptr);
}

} // namespace ostral::bustest
