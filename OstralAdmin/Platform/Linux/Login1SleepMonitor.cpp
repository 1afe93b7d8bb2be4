#include <OstralAdmin/Platform/Linux/Login1SleepMonitor.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Observable.h>

#include <cstdint>
#include <utility>

namespace ostral {

using support::errorMessage;
using support::GErrorPtr;
using support::GObjectPtr;
using support::kAdopt;

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

} // namespace

struct Login1SleepMonitor::Core {
    using Weak = std::weak_ptr<Core>;

    GObjectPtr<GCancellable> cancellable{g_cancellable_new(), kAdopt};
    GObjectPtr<GDBusConnection> bus;
    guint subscription = 0;
    // Counters of the signals received, so that every signal is a change for the observers.
    support::Observable<std::uint64_t> sleeps{0};
    support::Observable<std::uint64_t> wakes{0};
    const support::Logger log{support::kAppSubsystem, "app"};

    static void deleteWeak(gpointer data) { delete static_cast<Weak*>(data); }

    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GErrorPtr error;
        GObjectPtr<GDBusConnection> connection(
            g_dbus_connection_new_for_address_finish(result, error.out()), kAdopt);
        const auto core = weak->lock();
        if (!core) {
            return;
        }
        if (!connection) {
            core->log.error("sleep and wake unavailable: no system bus: {}", errorMessage(error));
            return;
        }
        core->bus = std::move(connection);
        // The sender is matched against whoever owns logind's name, so a process that merely
        // sends a look-alike signal is not heard.
        core->subscription = g_dbus_connection_signal_subscribe(
            core->bus.get(), kLogindName, kManagerInterface, "PrepareForSleep", kManagerPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Core::onPrepareForSleep, new Weak(core),
            &Core::deleteWeak);
    }

    static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data) {
        const auto core = static_cast<Weak*>(data)->lock();
        if (!core || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        auto& counter = sleeping ? core->sleeps : core->wakes;
        counter.set(counter.get() + 1);
    }
};

Login1SleepMonitor::Login1SleepMonitor()
    : core_(std::make_shared<Core>()) {
    GErrorPtr error;
    const support::GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    if (!address) {
        core_->log.error("sleep and wake unavailable: no system bus: {}", errorMessage(error));
        return;
    }
    // A connection of our own rather than GLib's shared one, which ends the whole process when
    // the system bus goes away.
    g_dbus_connection_new_for_address(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, core_->cancellable.get(), &Core::onConnected, new Core::Weak(core_));
}

Login1SleepMonitor::~Login1SleepMonitor() {
    g_cancellable_cancel(core_->cancellable.get());
    if (core_->subscription != 0) {
        g_dbus_connection_signal_unsubscribe(core_->bus.get(), core_->subscription);
    }
    if (core_->bus) {
        g_dbus_connection_close(core_->bus.get(), nullptr, nullptr, nullptr);
    }
}

support::Subscription Login1SleepMonitor::observeWake(std::function<void()> observer) {
    return core_->wakes.observe(
        [observer = std::move(observer)](const std::uint64_t&) { observer(); });
}

support::Subscription Login1SleepMonitor::observeSleep(std::function<void()> observer) {
    return core_->sleeps.observe(
        [observer = std::move(observer)](const std::uint64_t&) { observer(); });
}

bool Login1SleepMonitor::isListening() const {
    return core_->subscription != 0;
}

} // namespace ostral
