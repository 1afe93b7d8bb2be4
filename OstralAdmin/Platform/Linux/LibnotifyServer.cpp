#include <OstralAdmin/Platform/Linux/LibnotifyServer.h>
#include <Support/Awaitables.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>

#include <libnotify/notify.h>

#include <functional>
#include <map>
#include <utility>

// libnotify's calls (Notify, CloseNotification) are synchronous D-Bus calls made on the main
// thread with the bus's default timeout. Against a server that answers, or a bus where nobody owns
// the name (the bus refuses at once), they return within milliseconds; only a server that owns
// the name and then stops answering could hold the main loop, for up to that timeout. The check
// whether a server answers does not go through libnotify: it is an asynchronous call on a
// connection of its own, so it never blocks and always sees the bus the environment names now.

namespace ostral {

using support::errorMessage;
using support::GErrorPtr;
using support::GObjectPtr;
using support::kAdopt;

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

// Runs `work` from an idle source of the thread-default main context, outside whatever callback
// is running now.
void runSoon(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
}

int notificationId(NotifyNotification* notification) {
    gint id = 0;
    g_object_get(notification, "id", &id, nullptr);
    return id;
}

} // namespace

struct LibnotifyServer::Core {
    struct Posted {
        GObjectPtr<NotifyNotification> notification;
        gulong closedHandler = 0;
    };
    using PostedMap = std::map<std::string, Posted>;

    // What a button's or the closed signal's callback needs; owned by libnotify or GObject,
    // which free it with the button or the handler.
    struct ActionTarget {
        std::weak_ptr<Core> core;
        std::string identifier;
        std::optional<std::string> path;
    };
    struct ClosedTarget {
        std::weak_ptr<Core> core;
        std::string identifier;
    };

    PostedMap posted;
    ResponseHandler handler;
    bool unavailableLogged = false;
    const support::Logger log{support::kAppSubsystem, "calls"};

    void reportUnavailable(const std::string& reason) {
        if (!unavailableLogged) {
            unavailableLogged = true;
            log.error("notification server unavailable: {}", reason);
        }
    }

    // Forgets a notification: no more clicks from it, and its object goes once the current
    // callback has returned (it may be the one emitting).
    void drop(PostedMap::iterator entry) {
        NotifyNotification* notification = entry->second.notification.get();
        g_signal_handler_disconnect(notification, entry->second.closedHandler);
        notify_notification_clear_actions(notification);
        runSoon([kept = std::move(entry->second.notification)] {});
        posted.erase(entry);
    }

    static void onAction(NotifyNotification*, char* action, gpointer data) {
        const auto* target = static_cast<const ActionTarget*>(data);
        NotificationResponse response{target->identifier, action ? action : "", target->path};
        runSoon([weak = target->core, response = std::move(response)] {
            if (const auto core = weak.lock()) {
                // A copy, so that a handler that replaces itself finishes its call.
                const ResponseHandler current = core->handler;
                if (current) {
                    current(response);
                }
            }
        });
    }

    static void onClosed(NotifyNotification* notification, gpointer data) {
        const auto* target = static_cast<const ClosedTarget*>(data);
        const auto core = target->core.lock();
        if (!core) {
            return;
        }
        const auto entry = core->posted.find(target->identifier);
        if (entry != core->posted.end() && entry->second.notification.get() == notification) {
            core->drop(entry);
        }
    }
};

LibnotifyServer::LibnotifyServer()
    : core_(std::make_shared<Core>()) {
    // notify_init only records the name; nothing talks to the bus before the first post.
    if (!notify_is_initted() && !notify_init(kAppName)) {
        core_->log.error("notification server unavailable: libnotify did not initialise");
    }
}

LibnotifyServer::~LibnotifyServer() {
    for (auto& [identifier, posted] : core_->posted) {
        g_signal_handler_disconnect(posted.notification.get(), posted.closedHandler);
        notify_notification_clear_actions(posted.notification.get());
    }
    // notify_uninit() is left alone: it would send CloseNotification(0) for every notification
    // object still referenced anywhere, and libnotify's state is the whole process's.
    core_->posted.clear();
}

support::Task<bool> LibnotifyServer::isAnswering() {
    const std::shared_ptr<Core> core = core_;
    GErrorPtr error;
    const support::GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) {
        core->reportUnavailable(errorMessage(error));
        co_return false;
    }
    const auto connected = co_await support::gioAsync(
        [&address](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            g_dbus_connection_new_for_address(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, callback, userData);
        });
    const GObjectPtr<GDBusConnection> connection(
        g_dbus_connection_new_for_address_finish(connected.get(), error.out()), kAdopt);
    if (!connection) {
        core->reportUnavailable(errorMessage(error));
        co_return false;
    }
    const auto answered = co_await support::gioAsync(
        [&connection](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerName,
                                   "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback, userData);
        });
    const support::GVariantPtr reply(
        g_dbus_connection_call_finish(connection.get(), answered.get(), error.out()), kAdopt);
    g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
    if (!reply) {
        core->reportUnavailable(errorMessage(error));
        co_return false;
    }
    const gchar* name = nullptr;
    const gchar* vendor = nullptr;
    const gchar* version = nullptr;
    const gchar* specVersion = nullptr;
    g_variant_get(reply.get(), "(&s&s&s&s)", &name, &vendor, &version, &specVersion);
    core->log.info("notification server {} {} ({}), protocol {}", name, version, vendor,
                   specVersion);
    core->unavailableLogged = false;
    co_return true;
}

std::optional<std::string> LibnotifyServer::post(const NotificationRequest& request) {
    if (!notify_is_initted() && !notify_init(kAppName)) {
        const std::string reason = "libnotify did not initialise";
        core_->reportUnavailable(reason);
        return reason;
    }
    auto entry = core_->posted.find(request.identifier);
    if (entry == core_->posted.end()) {
        GObjectPtr<NotifyNotification> created(
            notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr), kAdopt);
        const gulong closedHandler = g_signal_connect_data(
            created.get(), "closed", G_CALLBACK(&Core::onClosed),
            new Core::ClosedTarget{core_, request.identifier},
            [](gpointer data, GClosure*) { delete static_cast<Core::ClosedTarget*>(data); },
            static_cast<GConnectFlags>(0));
        entry =
            core_->posted.emplace(request.identifier, Core::Posted{created, closedHandler}).first;
    } else {
        // Showing the same object again makes libnotify ask the server to replace the
        // notification on screen instead of adding a second one.
        notify_notification_update(entry->second.notification.get(), request.title.c_str(),
                                   request.body.c_str(), nullptr);
        notify_notification_clear_actions(entry->second.notification.get());
        notify_notification_clear_hints(entry->second.notification.get());
    }

    NotifyNotification* notification = entry->second.notification.get();
    notify_notification_set_app_name(notification, kAppName);
    notify_notification_set_category(notification, request.category.c_str());
    notify_notification_set_urgency(notification, request.urgency == NotificationUrgency::critical
                                                      ? NOTIFY_URGENCY_CRITICAL
                                                      : NOTIFY_URGENCY_NORMAL);
    notify_notification_set_hint_string(notification, "desktop-entry", kAppId);
    if (request.suppressSound) {
        notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    }
    for (const NotificationAction& action : request.actions) {
        notify_notification_add_action(
            notification, action.key.c_str(), action.label.c_str(), &Core::onAction,
            new Core::ActionTarget{core_, request.identifier, request.path},
            [](gpointer data) { delete static_cast<Core::ActionTarget*>(data); });
    }

    GErrorPtr error;
    if (!notify_notification_show(notification, error.out())) {
        // A notification the server never took has nothing to close; one it showed before stays.
        if (notificationId(notification) == 0) {
            core_->drop(entry);
        }
        const std::string reason = errorMessage(error);
        core_->reportUnavailable(reason);
        return reason;
    }
    core_->unavailableLogged = false;
    return std::nullopt;
}

void LibnotifyServer::close(const std::string& identifier) {
    const auto entry = core_->posted.find(identifier);
    if (entry == core_->posted.end()) {
        return;
    }
    // libnotify sets the id back to 0 once the server has closed the notification itself; closing
    // it then would ask the server to close id 0, which it refuses.
    NotifyNotification* notification = entry->second.notification.get();
    if (notificationId(notification) != 0) {
        GErrorPtr error;
        if (!notify_notification_close(notification, error.out())) {
            core_->log.error("notification close failed: {}", errorMessage(error));
        }
    }
    core_->drop(entry);
}

void LibnotifyServer::setResponseHandler(ResponseHandler handler) {
    core_->handler = std::move(handler);
}

} // namespace ostral
