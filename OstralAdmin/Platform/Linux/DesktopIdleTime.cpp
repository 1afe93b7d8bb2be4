/*
 * Reports idle seconds either from the X server's counter or from the desktop's idle monitor asked
 * over the session bus. BusIdleMonitor fetches the bus asynchronously; once it arrives, Core asks
 * at once and then on a repeating timer, and each reply updates a cached value that
 * secondsSinceInput returns without waiting. DesktopIdleTime chooses its source once, at
 * construction. Callbacks hold weak pointers to Core, and the destructor cancels pending calls and
 * removes the timer.
 */
#include <OstralAdmin/Platform/Linux/DesktopIdleTime.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>

#include <gio/gio.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace ostral {

struct BusIdleMonitor::Core {
    using Weak = std::weak_ptr<Core>;

    // An unanswered question is given up after this long; the next one follows at the interval.
    static constexpr int kCallTimeoutMs = 2000;

    explicit Core(std::chrono::milliseconds every)
        : interval(every) {}

    const std::chrono::milliseconds interval;
    support::GObjectPtr<GCancellable> cancellable{g_cancellable_new(), support::kAdopt};
    support::GObjectPtr<GDBusConnection> bus;
    guint timer = 0;
    // Keeps at most one question outstanding; a tick during a slow answer is skipped.
    bool asking = false;
    // Set by the first failure of an outage and cleared by the next answer, which logs the
    // recovery.
    bool silent = false;
    // None until the first answer and again after any failed one.
    std::optional<double> seconds;
    const support::Logger log{support::kAppSubsystem, "lock"};

    static void deleteWeak(gpointer data) { delete static_cast<Weak*>(data); }

    void ask(const std::shared_ptr<Core>& self) {
        if (asking) {
            return;
        }
        asking = true;
        // NO_AUTO_START keeps the question from starting the monitor service; the shared
        // cancellable lets the destructor abort it.
        g_dbus_connection_call(bus.get(), "org.gnome.Mutter.IdleMonitor",
                               "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
                               "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable.get(),
                               &Core::onReply, new Weak(self));
    }

    void cannotTell(const std::string& reason) {
        seconds.reset();
        if (!silent) {
            silent = true;
            log.error("idle monitor unavailable: {}", reason);
        }
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        support::GErrorPtr error;
        support::GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.out()),
                                                 support::kAdopt);
        const auto core = weak->lock();
        if (!core) {
            return;
        }
        if (!bus) {
            core->cannotTell("no session bus: " + support::errorMessage(error));
            return;
        }
        core->bus = std::move(bus);
        core->ask(core);
        // The timer starts only once the bus exists; if the bus never arrives, no question is ever
        // asked and the answer stays none. The default interval gives 5000 ms.
        core->timer =
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(core->interval.count()),
                               &Core::onTick, new Weak(core), &Core::deleteWeak);
    }

    static gboolean onTick(gpointer data) {
        const auto core = static_cast<Weak*>(data)->lock();
        if (!core) {
            return G_SOURCE_REMOVE;
        }
        core->ask(core);
        return G_SOURCE_CONTINUE;
    }

    static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        support::GErrorPtr error;
        support::GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()),
            support::kAdopt);
        const auto core = weak->lock();
        if (!core) {
            return;
        }
        // Cleared before the reply is checked, so a failed question does not block the next tick's
        // retry.
        core->asking = false;
        if (!reply) {
            core->cannotTell(support::errorMessage(error));
            return;
        }
        guint64 milliseconds = 0;
        g_variant_get(reply.get(), "(t)", &milliseconds);
        if (core->silent) {
            core->silent = false;
            core->log.info("idle monitor answers");
        }
        // For example 90500 ms of idleness gives 90.5 seconds.
        core->seconds = static_cast<double>(milliseconds) / 1000.0;
    }
};

BusIdleMonitor::BusIdleMonitor(std::chrono::milliseconds interval)
    : core_(std::make_shared<Core>(interval)) {
    g_bus_get(G_BUS_TYPE_SESSION, core_->cancellable.get(), &Core::onBus, new Core::Weak(core_));
}

BusIdleMonitor::~BusIdleMonitor() {
    // Pending bus and call callbacks then complete, find Core gone through their weak pointers,
    // and free them.
    g_cancellable_cancel(core_->cancellable.get());
    if (core_->timer != 0) {
        // Removing the source deletes its weak pointer through deleteWeak.
        g_source_remove(core_->timer);
    }
}

std::optional<double> BusIdleMonitor::secondsSinceInput() const {
    return core_->seconds;
}

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // Wayland when WAYLAND_DISPLAY is non-empty or XDG_SESSION_TYPE is exactly "wayland".
    return isSet("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

} // namespace

DesktopIdleTime::DesktopIdleTime() {
    if (!waylandSession()) {
        x11_ = std::make_unique<X11IdleTime>();
        // The X counter is kept only if its first reading gives a value; otherwise the bus monitor
        // takes over.
        if (x11_->secondsSinceInput()) {
            return;
        }
        x11_.reset();
    }
    bus_ = std::make_unique<BusIdleMonitor>();
}

std::optional<double> DesktopIdleTime::secondsSinceInput() const {
    // After construction exactly one of x11_ and bus_ is set, so one of the two reads is always
    // possible.
    if (x11_) {
        return x11_->secondsSinceInput();
    }
    return bus_->secondsSinceInput();
}

} // namespace ostral
