/*
 * Talks to the desktop notification server over a bus connection of its own, with all state in a
 * shared Core that asynchronous callbacks reach only through weak pointers, so an answer arriving
 * after Core is gone does nothing. `post` first joins or starts a connection attempt, then sends
 * Notify and records the server's id in two maps: caller identifier to Posted, and server id back
 * to identifier. Signals from the name's owner route ActionInvoked to the response handler and
 * NotificationClosed to removal of both entries. A per-post serial lets a late answer see that a
 * newer post or a close overtook it, in which case the shown notification is closed again. Call
 * outcomes pass through noteOutcome, which ends a logged outage on an answer and starts the quiet
 * period on a timeout.
 */
#include <OstralAdmin/Platform/Linux/DBusNotificationServer.h>
#include <Support/Awaitables.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Promise.h>

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <utility>

namespace ostral {

using support::errorMessage;
using support::GErrorPtr;
using support::GObjectPtr;
using support::GVariantPtr;
using support::kAdopt;

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

// A GIO timeout and both bus no-reply and timeout errors count as "left unanswered"; a null error
// is never a timeout.
bool timedOut(const GErrorPtr& error) {
    return error && (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                     g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT));
}

} // namespace

// Held by shared_ptr so the public object, running coroutines and bus callbacks share it; the
// callbacks keep only weak pointers.
struct DBusNotificationServer::Core {
    // A notification the server took, or one whose post is still on its way. `id` is the
    // server's and stays 0 until it answers.
    struct Posted {
        std::uint32_t id = 0;
        // Which post of this identifier is the latest: an answer to an older one is stale.
        std::uint64_t serial = 0;
        // Withdrawn while its post was on its way: closed as soon as the server names its id.
        bool closeWanted = false;
        // The request's path, handed back with a click on one of its buttons.
        std::optional<std::string> path;
    };

    explicit Core(Timing chosen)
        : timing(chosen) {}
    ~Core() { forgetConnection(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const Timing timing;
    GObjectPtr<GDBusConnection> connection;
    // Set only while an attempt runs; later connect calls await this promise instead of starting a
    // second attempt.
    std::optional<support::Promise<bool>> connecting;
    // The text of the last failed connect, which `post` returns as its error.
    std::string connectionFailure;
    guint signalSubscription = 0;
    // Keyed by the caller's identifier; an entry whose id is still 0 has no entry in
    // `identifiers`.
    std::map<std::string, Posted> posted;
    // Server id back to caller identifier, used to route signals; ids not found here are ignored.
    std::map<std::uint32_t, std::string> identifiers;
    // Starts at 0 and is pre-incremented, so the first post gets serial 1.
    std::uint64_t serials = 0;
    // Monotonic microseconds until which notifications are off.
    gint64 quietUntil = 0;
    // Set by the first logged failure of an outage and cleared by the next answer, so each outage
    // is logged once.
    bool unavailableLogged = false;
    bool quietLogged = false;
    ResponseHandler handler;
    const support::Logger log{support::kAppSubsystem, "calls"};

    // Default Timing gives 1000 ms, the int GDBus takes as its call timeout.
    int timeoutMilliseconds() const { return static_cast<int>(timing.callTimeout.count()); }
    // quietUntil starts at 0, so notifications are on until the first unanswered call; monotonic
    // time keeps the period unaffected by clock changes.
    bool isQuiet() const { return g_get_monotonic_time() < quietUntil; }

    void reportUnavailable(const std::string& reason) {
        if (!unavailableLogged) {
            unavailableLogged = true;
            log.error("notification server unavailable: {}", reason);
        }
    }

    // Records the outcome of a call: an answer ends an outage; a call left unanswered turns
    // notifications off for the quiet period; any other failure is the server's refusal.
    void noteOutcome(const GErrorPtr& error) {
        if (!error) {
            unavailableLogged = false;
            quietLogged = false;
            return;
        }
        if (!timedOut(error)) {
            reportUnavailable(errorMessage(error));
            return;
        }
        // With the default 60'000 ms quiet period this adds 60,000,000 microseconds; each further
        // timeout restarts the period from its own moment.
        quietUntil =
            g_get_monotonic_time() +
            std::chrono::duration_cast<std::chrono::microseconds>(timing.quietPeriod).count();
        if (!quietLogged) {
            quietLogged = true;
            log.error("notification server not answering ({}); notifications off for {} s",
                      errorMessage(error),
                      std::chrono::duration_cast<std::chrono::seconds>(timing.quietPeriod).count());
        }
    }

    // Both maps are cleared because server ids only mean something on this connection; afterwards
    // a signal naming an old id finds nothing.
    void forgetConnection() {
        if (connection && signalSubscription != 0) {
            g_dbus_connection_signal_unsubscribe(connection.get(), signalSubscription);
        }
        signalSubscription = 0;
        connection = {};
        posted.clear();
        identifiers.clear();
    }

    // The weak pointer handed to the subscription is deleted by its destroy function when the
    // subscription ends.
    void adopt(GObjectPtr<GDBusConnection> made, const std::shared_ptr<Core>& self) {
        forgetConnection();
        connection = std::move(made);
        // Only the server that owns the name is listened to, so that nobody else can click the
        // shell's notifications.
        signalSubscription = g_dbus_connection_signal_subscribe(
            connection.get(), kServerName, kServerName, nullptr, kServerPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Core::onSignal, new std::weak_ptr<Core>(self),
            [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    }

    // With no connection or during the quiet period nothing is sent, and the server's copy stays
    // on screen.
    void closeOnServer(std::uint32_t id) {
        if (!connection || isQuiet()) {
            return;
        }
        g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerName,
                               "CloseNotification", g_variant_new("(u)", id), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, timeoutMilliseconds(), nullptr,
                               &Core::onClosedOnServer, new std::weak_ptr<Core>(weakSelf));
    }

    static void onClosedOnServer(GObject* source, GAsyncResult* result, gpointer data) {
        // Adopted before anything else so the weak pointer is freed on every path, including when
        // Core is already gone.
        const std::unique_ptr<std::weak_ptr<Core>> weak(static_cast<std::weak_ptr<Core>*>(data));
        GErrorPtr error;
        const GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()), kAdopt);
        const auto core = weak->lock();
        if (!core) {
            return;
        }
        // A refusal to close is logged here but does not go through noteOutcome, so it neither
        // starts the quiet period nor marks the server unavailable.
        if (error && !timedOut(error)) {
            core->log.error("notification close failed: {}", errorMessage(error));
            return;
        }
        core->noteOutcome(error);
    }

    static void onSignal(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                         const gchar* /*path*/, const gchar* /*interface*/, const gchar* signal,
                         GVariant* parameters, gpointer data) {
        const auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
        if (!core) {
            return;
        }
        const std::string name = signal ? signal : "";
        if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* key = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &key);
            // Ids this process has no record of, such as other applications' notifications, are
            // ignored.
            const auto identifier = core->identifiers.find(id);
            if (identifier == core->identifiers.end()) {
                return;
            }
            // The path falls back to none when no posted entry remains for the identifier.
            const auto entry = core->posted.find(identifier->second);
            NotificationResponse response{identifier->second, key ? key : "",
                                          entry != core->posted.end() ? entry->second.path
                                                                      : std::nullopt};
            // A copy, so that a handler that replaces itself finishes its call.
            const ResponseHandler current = core->handler;
            if (current) {
                current(response);
            }
        } else if (name == "NotificationClosed" &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0;
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            const auto identifier = core->identifiers.find(id);
            if (identifier == core->identifiers.end()) {
                return;
            }
            const auto entry = core->posted.find(identifier->second);
            // The reverse entry is always dropped, the posted entry only while it still carries
            // this id.
            if (entry != core->posted.end() && entry->second.id == id) {
                core->posted.erase(entry);
            }
            core->identifiers.erase(identifier);
        }
    }

    // The connection to the session bus, made once and again after it closed. Posts made while
    // it is being made wait for the same attempt.
    static support::Task<bool> connect(std::shared_ptr<Core> core);

    std::weak_ptr<Core> weakSelf;
};

support::Task<bool> DBusNotificationServer::Core::connect(std::shared_ptr<Core> core) {
    // An open connection is reused; a closed one leads to a fresh attempt below.
    if (core->connection && !g_dbus_connection_is_closed(core->connection.get())) {
        co_return true;
    }
    if (core->connecting) {
        // A copy, so the wait goes on after the attempt's owner resets `connecting`.
        const support::Promise<bool> attempt = *core->connecting;
        const bool connected = co_await attempt.value();
        co_return connected;
    }
    support::Promise<bool> attempt;
    // Recorded before the first co_await, so posts arriving during the attempt join it.
    core->connecting = attempt;
    GErrorPtr error;
    const support::GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    GObjectPtr<GDBusConnection> connection;
    // A failed address lookup leaves the connection null and the error set, reported below as a
    // failed connect.
    if (address) {
        const auto made = co_await support::gioAsync([&address](GCancellable* cancellable,
                                                                GAsyncReadyCallback callback,
                                                                gpointer data) {
            // A private connection rather than the shared one: the flags make it authenticate and
            // register with the bus daemon itself.
            g_dbus_connection_new_for_address(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, callback, data);
        });
        connection = GObjectPtr<GDBusConnection>(
            g_dbus_connection_new_for_address_finish(made.get(), error.out()), kAdopt);
    }
    // Reset before the promise is set, so a waiter calling connect again afterwards either finds
    // the connection or starts anew.
    core->connecting.reset();
    if (!connection) {
        core->connectionFailure = errorMessage(error);
        core->reportUnavailable(core->connectionFailure);
        attempt.set(false);
        co_return false;
    }
    core->adopt(std::move(connection), core);
    attempt.set(true);
    co_return true;
}

namespace {

// Builds the Notify tuple: application name, id to replace (0 for a new one), empty icon, title,
// body, actions as alternating key and label (two actions give four strings), hints, and -1 to
// leave expiry to the server. Urgency is sent as byte 2 for critical and 1 otherwise.
GVariant* notifyParameters(const NotificationRequest& request, std::uint32_t replaces) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const NotificationAction& action : request.actions) {
        g_variant_builder_add(&actions, "s", action.key.c_str());
        g_variant_builder_add(&actions, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &hints, "{sv}", "urgency",
        g_variant_new_byte(request.urgency == NotificationUrgency::critical ? 2 : 1));
    g_variant_builder_add(&hints, "{sv}", "category",
                          g_variant_new_string(request.category.c_str()));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(DBusNotificationServer::kAppId));
    if (request.suppressSound) {
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    }
    return g_variant_new("(susssasa{sv}i)", DBusNotificationServer::kAppName, replaces, "",
                         request.title.c_str(), request.body.c_str(), &actions, &hints, -1);
}

} // namespace

DBusNotificationServer::DBusNotificationServer(Timing timing)
    : core_(std::make_shared<Core>(timing)) {
    // Set after construction because Core cannot take a shared_ptr to itself in its constructor;
    // closeOnServer relies on it.
    core_->weakSelf = core_;
}

DBusNotificationServer::DBusNotificationServer()
    : DBusNotificationServer(Timing{}) {}

DBusNotificationServer::~DBusNotificationServer() {
    // The handler goes first so no click reaches it during teardown; a coroutine still running may
    // keep Core alive past this destructor.
    core_->handler = nullptr;
    core_->forgetConnection();
}

bool DBusNotificationServer::isQuiet() const {
    return core_->isQuiet();
}

support::Task<bool> DBusNotificationServer::isAnswering() {
    // A strong reference of its own keeps Core alive until the call finishes, even if the server
    // object is destroyed meanwhile.
    const std::shared_ptr<Core> core = core_;
    const bool connected = co_await Core::connect(core);
    if (!connected) {
        co_return false;
    }
    // Copied so the reply is finished on the connection the call went out on, even if a reconnect
    // replaced core->connection.
    const GObjectPtr<GDBusConnection> connection = core->connection;
    const auto answered = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerName,
                                   "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                                   G_DBUS_CALL_FLAGS_NONE, core->timeoutMilliseconds(), cancellable,
                                   callback, data);
        });
    GErrorPtr error;
    const GVariantPtr reply(
        g_dbus_connection_call_finish(connection.get(), answered.get(), error.out()), kAdopt);
    core->noteOutcome(error);
    if (!reply) {
        co_return false;
    }
    const gchar* name = nullptr;
    const gchar* vendor = nullptr;
    const gchar* version = nullptr;
    const gchar* specVersion = nullptr;
    // The &s strings are borrowed from `reply` and stay valid while it lives.
    g_variant_get(reply.get(), "(&s&s&s&s)", &name, &vendor, &version, &specVersion);
    core->log.info("notification server {} {} ({}), protocol {}", name, version, vendor,
                   specVersion);
    co_return true;
}

support::Task<std::optional<std::string>>
DBusNotificationServer::post(NotificationRequest request) {
    const std::shared_ptr<Core> core = core_;
    // During the quiet period a post fails at once without touching the bus.
    if (core->isQuiet()) {
        co_return std::string("the notification server is not answering");
    }
    const bool connected = co_await Core::connect(core);
    if (!connected) {
        co_return core->connectionFailure;
    }
    const std::uint64_t serial = ++core->serials;
    // operator[] creates an entry with id 0 for a new identifier, so `replaces` is 0 and the
    // server shows a new notification.
    Core::Posted& entry = core->posted[request.identifier];
    // Posting the same identifier again asks the server to replace what it shows.
    const std::uint32_t replaces = entry.id;
    // Stamped before the await, so a later post of the same identifier or a close made while
    // waiting can be detected when the answer arrives.
    entry.serial = serial;
    entry.closeWanted = false;
    entry.path = request.path;

    const GObjectPtr<GDBusConnection> connection = core->connection;
    const auto answered = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerName,
                                   "Notify", notifyParameters(request, replaces),
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                   core->timeoutMilliseconds(), cancellable, callback, data);
        });
    GErrorPtr error;
    const GVariantPtr reply(
        g_dbus_connection_call_finish(connection.get(), answered.get(), error.out()), kAdopt);
    core->noteOutcome(error);

    const auto current = core->posted.find(request.identifier);
    // False when the identifier was posted again (serial 2 against this post's 1), closed and
    // erased, or the connection changed while waiting.
    const bool latest = current != core->posted.end() && current->second.serial == serial &&
                        core->connection == connection;
    if (!reply) {
        // A notification the server never took has nothing to close; one it showed before stays.
        if (latest && current->second.id == 0) {
            core->posted.erase(current);
        }
        co_return errorMessage(error);
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    // If `close` erased a shown entry while a re-post waited, the lookup fails, `latest` is false,
    // and the new id is closed here.
    if (!latest || current->second.closeWanted) {
        // Withdrawn, or replaced by a later post, while the server was answering.
        if (latest) {
            core->posted.erase(current);
        }
        core->closeOnServer(id);
        co_return std::nullopt;
    }
    // The server may answer with a new id instead of reusing `replaces`; the old reverse mapping
    // is dropped so its signals are ignored.
    if (current->second.id != 0 && current->second.id != id) {
        core->identifiers.erase(current->second.id);
    }
    current->second.id = id;
    core->identifiers[id] = request.identifier;
    co_return std::nullopt;
}

void DBusNotificationServer::close(const std::string& identifier) {
    const auto entry = core_->posted.find(identifier);
    if (entry == core_->posted.end()) {
        return;
    }
    // Its post is still waiting: only marked, and `post` closes it once the server names its id.
    if (entry->second.id == 0) {
        entry->second.closeWanted = true;
        return;
    }
    const std::uint32_t id = entry->second.id;
    // Both maps are cleared before the call, so signals about this id arriving later are ignored.
    core_->identifiers.erase(id);
    core_->posted.erase(entry);
    core_->closeOnServer(id);
}

void DBusNotificationServer::setResponseHandler(ResponseHandler handler) {
    // onSignal calls a copy, so replacing the handler during a call does not cut that call short.
    core_->handler = std::move(handler);
}

} // namespace ostral
