#include <OstralAdmin/Platform/Linux/DesktopScreenLock.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Signal.h>

#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

namespace ostral {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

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

// Whether a PropertiesChanged of a logind session says that its LockedHint is now true. logind
// sends the hint's new value with the signal, so a signal that merely invalidates it is not
// followed by a read.
bool lockedHintSet(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        return false;
    }
    support::GVariantPtr changed(g_variant_get_child_value(parameters, 1), support::kAdopt);
    support::GVariantPtr hint(
        g_variant_lookup_value(changed.get(), "LockedHint", G_VARIANT_TYPE_BOOLEAN),
        support::kAdopt);
    return hint && g_variant_get_boolean(hint.get()) != FALSE;
}

} // namespace

struct DesktopScreenLock::Core {
    using Weak = std::weak_ptr<Core>;

    support::GObjectPtr<GCancellable> cancellable{g_cancellable_new(), support::kAdopt};
    support::GObjectPtr<GDBusConnection> system;
    support::GObjectPtr<GDBusConnection> session;
    // logind's Lock and the session's LockedHint on the system bus; the freedesktop and the
    // GNOME screen savers on the session bus.
    std::array<guint, 2> systemSubscriptions{};
    std::array<guint, 2> sessionSubscriptions{};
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

    static void onSessionProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data) {
        if (const auto core = static_cast<Weak*>(data)->lock(); core && lockedHintSet(parameters)) {
            core->locks.emit();
        }
    }

    // Subscribes `handler` to a signal sent by the owner of the well-known name `sender`: the bus
    // matches the sender against whoever owns the name, so a process that merely sends a
    // look-alike signal is not heard.
    static guint subscribe(const std::shared_ptr<Core>& core, GDBusConnection* bus,
                           const char* sender, const char* interface, const char* member,
                           const char* path, const char* arg0, GDBusSignalCallback handler) {
        return g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, handler, new Weak(core),
                                                  &Core::deleteWeak);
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
        // Without its own session id the process hears every session's lock.
        const char* id = std::getenv("XDG_SESSION_ID");
        const std::string path = id != nullptr && *id != '\0' ? sessionPath(id) : std::string();
        const char* sessionObject = path.empty() ? nullptr : path.c_str();
        core->systemSubscriptions = {
            subscribe(core, core->system.get(), kLogindName, kSessionInterface, "Lock",
                      sessionObject, nullptr, &Core::onLock),
            // Screen lockers that do not answer logind's Lock still set the session's hint.
            subscribe(core, core->system.get(), kLogindName, "org.freedesktop.DBus.Properties",
                      "PropertiesChanged", sessionObject, kSessionInterface,
                      &Core::onSessionProperties)};
    }

    static void onSession(GObject*, GAsyncResult* result, gpointer data) {
        auto [core, bus] = arrived(result, data, "screen saver unheard: no session bus");
        if (!core || !bus) {
            return;
        }
        core->session = std::move(bus);
        // GNOME's shell locks through its own screen saver interface and does not speak the
        // freedesktop one, so both are heard.
        core->sessionSubscriptions = {
            subscribe(core, core->session.get(), "org.freedesktop.ScreenSaver",
                      "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr, nullptr,
                      &Core::onActiveChanged),
            subscribe(core, core->session.get(), "org.gnome.ScreenSaver", "org.gnome.ScreenSaver",
                      "ActiveChanged", "/org/gnome/ScreenSaver", nullptr, &Core::onActiveChanged)};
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
    for (const guint subscription : core_->systemSubscriptions) {
        if (subscription != 0) {
            g_dbus_connection_signal_unsubscribe(core_->system.get(), subscription);
        }
    }
    for (const guint subscription : core_->sessionSubscriptions) {
        if (subscription != 0) {
            g_dbus_connection_signal_unsubscribe(core_->session.get(), subscription);
        }
    }
}

support::Subscription DesktopScreenLock::observeScreenLocked(std::function<void()> observer) {
    return core_->locks.connect(std::move(observer));
}

bool DesktopScreenLock::isListening() const {
    const auto subscribed = [](const std::array<guint, 2>& subscriptions) {
        return subscriptions[0] != 0 && subscriptions[1] != 0;
    };
    return core_->answered == 2 && subscribed(core_->systemSubscriptions) &&
           subscribed(core_->sessionSubscriptions);
}

} // namespace ostral
