#include <OstralAdmin/Platform/Linux/DesktopScreenLock.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Signal.h>

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace ostral {

namespace {

// logind's object path of a session: the id with every character but letters and digits
// written as _ and two hex digits.
std::string sessionPath(const char* id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path = "/org/freedesktop/login1/session/";
    for (const unsigned char c : std::string(id)) {
        if (g_ascii_isalnum(static_cast<gchar>(c))) {
            path += static_cast<char>(c);
        } else {
            path += '_';
            path += kHex[c >> 4];
            path += kHex[c & 0xf];
        }
    }
    return path;
}

} // namespace

struct DesktopScreenLock::Core {
    using Weak = std::weak_ptr<Core>;

    support::GObjectPtr<GCancellable> cancellable{g_cancellable_new(), support::kAdopt};
    support::GObjectPtr<GDBusConnection> system;
    support::GObjectPtr<GDBusConnection> session;
    guint systemSubscription = 0;
    guint sessionSubscription = 0;
    int answered = 0;
    support::Signal<> locks;
    const support::Logger log{support::kAppSubsystem, "lock"};

    static void deleteWeak(gpointer data) { delete static_cast<Weak*>(data); }

    static void onLock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) {
        if (const auto core = static_cast<Weak*>(data)->lock()) {
            core->locks.emit();
        }
    }

    static void onActiveChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
        gboolean active = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            g_variant_get(parameters, "(b)", &active);
        }
        if (const auto core = static_cast<Weak*>(data)->lock(); core && active) {
            core->locks.emit();
        }
    }

    // The core, if it still exists, with the bus a g_bus_get brought; a bus that could not be
    // reached is logged as `missing` and comes back null.
    static std::pair<std::shared_ptr<Core>, support::GObjectPtr<GDBusConnection>>
    arrived(GAsyncResult* result, gpointer data, const char* missing) {
        const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        support::GErrorPtr error;
        support::GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.out()),
                                                 support::kAdopt);
        auto core = weak->lock();
        if (core) {
            ++core->answered;
            if (!bus) {
                core->log.error("{}: {}", missing, support::errorMessage(error));
            }
        }
        return {std::move(core), std::move(bus)};
    }

    static void onSystem(GObject*, GAsyncResult* result, gpointer data) {
        auto [core, bus] = arrived(result, data, "session lock unheard: no system bus");
        if (!core || !bus) {
            return;
        }
        core->system = std::move(bus);
        const char* id = std::getenv("XDG_SESSION_ID");
        const std::string path = id != nullptr && *id != '\0' ? sessionPath(id) : std::string();
        core->systemSubscription = g_dbus_connection_signal_subscribe(
            core->system.get(), "org.freedesktop.login1", "org.freedesktop.login1.Session", "Lock",
            path.empty() ? nullptr : path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Core::onLock,
            new Weak(core), &Core::deleteWeak);
    }

    static void onSession(GObject*, GAsyncResult* result, gpointer data) {
        auto [core, bus] = arrived(result, data, "screen saver unheard: no session bus");
        if (!core || !bus) {
            return;
        }
        core->session = std::move(bus);
        core->sessionSubscription = g_dbus_connection_signal_subscribe(
            core->session.get(), "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver",
            "ActiveChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Core::onActiveChanged,
            new Weak(core), &Core::deleteWeak);
    }
};

DesktopScreenLock::DesktopScreenLock()
    : core_(std::make_shared<Core>()) {
    g_bus_get(G_BUS_TYPE_SYSTEM, core_->cancellable.get(), &Core::onSystem, new Core::Weak(core_));
    g_bus_get(G_BUS_TYPE_SESSION, core_->cancellable.get(), &Core::onSession,
              new Core::Weak(core_));
}

DesktopScreenLock::~DesktopScreenLock() {
    g_cancellable_cancel(core_->cancellable.get());
    if (core_->systemSubscription != 0) {
        g_dbus_connection_signal_unsubscribe(core_->system.get(), core_->systemSubscription);
    }
    if (core_->sessionSubscription != 0) {
        g_dbus_connection_signal_unsubscribe(core_->session.get(), core_->sessionSubscription);
    }
}

support::Subscription DesktopScreenLock::observeScreenLocked(std::function<void()> observer) {
    return core_->locks.connect(std::move(observer));
}

bool DesktopScreenLock::isListening() const {
    return core_->answered == 2 && core_->systemSubscription != 0 &&
           core_->sessionSubscription != 0;
}

} // namespace ostral
