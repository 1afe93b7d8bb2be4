#include <OstralAdmin/Platform/Linux/Login1SleepMonitor.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Observable.h>

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace ostral {

using support::errorMessage;
using support::GErrorPtr;
using support::GObjectPtr;
using support::GVariantPtr;
using support::kAdopt;

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

// A file descriptor of our own, closed when it is let go, replaced or destroyed.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd)
        : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool held() const { return fd_ >= 0; }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// The descriptor that an answer of type (h) hands over, as a copy of our own that no child
// process inherits; invalid, with `error` set, when the answer carries none.
OwnedFd handedOver(GVariant* reply, GUnixFDList* fds, GErrorPtr& error) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds == nullptr || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
        g_set_error(error.out(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "the answer carries no file descriptor");
        return {};
    }
    OwnedFd fd(g_unix_fd_list_get(fds, index, error.out()));
    // GLib duplicates the list's descriptors close-on-exec already; this keeps the delay out of
    // the programs the shell starts (which would hold the computer awake) should it ever not.
    const int flags = fd.held() ? ::fcntl(fd.get(), F_GETFD) : -1;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC);
    }
    return fd;
}

} // namespace

struct Login1SleepMonitor::Core {
    using Weak = std::weak_ptr<Core>;

    GObjectPtr<GCancellable> cancellable{g_cancellable_new(), kAdopt};
    GObjectPtr<GDBusConnection> bus;
    guint subscription = 0;
    // Counters of the signals received, so that every signal is a change for the observers.
    support::Observable<std::uint64_t> sleeps{0};
    support::Observable<std::uint64_t> wakes{0};
    // logind's sleep delay while it is held; it goes with the core, so it never outlives the
    // monitor.
    OwnedFd sleepDelay;
    // An Inhibit call is on its way; `letGoOnArrival` when the computer was let sleep meanwhile,
    // so that its answer is let go at once.
    bool inhibiting = false;
    bool letGoOnArrival = false;
    // Whether the delay's last failure was logged; a taken delay clears it.
    bool failureLogged = false;
    const support::Logger log{support::kAppSubsystem, "app"};
    const support::Logger lockLog{support::kAppSubsystem, "lock"};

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
        takeSleepDelay(core);
    }

    static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data) {
        const auto core = static_cast<Weak*>(data)->lock();
        if (!core || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        if (!sleeping) {
            // The delay was let go for the sleep that just ended, and the next sleep needs one
            // again. A delay still held (nobody was ready, and logind stopped waiting) is kept.
            core->letGoOnArrival = false;
            takeSleepDelay(core);
        }
        auto& counter = sleeping ? core->sleeps : core->wakes;
        counter.set(counter.get() + 1);
    }

    static void takeSleepDelay(const std::shared_ptr<Core>& core) {
        if (!core->bus || core->inhibiting || core->sleepDelay.held()) {
            return;
        }
        core->inhibiting = true;
        g_dbus_connection_call_with_unix_fd_list(
            core->bus.get(), kLogindName, kManagerPath, kManagerInterface, "Inhibit",
            g_variant_new("(ssss)", "sleep", "Ostral Admin",
                          "Locks the desk before the computer sleeps", "delay"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, core->cancellable.get(),
            &Core::onInhibited, new Weak(core));
    }

    static void onInhibited(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GErrorPtr error;
        GUnixFDList* received = nullptr;
        const GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
                                    G_DBUS_CONNECTION(source), &received, result, error.out()),
                                kAdopt);
        // The list owns the descriptors it carries and closes them as it goes, so an answer that
        // arrives after the monitor is gone leaks nothing.
        const GObjectPtr<GUnixFDList> fds(received, kAdopt);
        const auto core = weak->lock();
        if (!core) {
            return;
        }
        core->inhibiting = false;
        OwnedFd delay = reply ? handedOver(reply.get(), fds.get(), error) : OwnedFd();
        if (!delay.held()) {
            if (!core->failureLogged) {
                core->failureLogged = true;
                core->lockLog.error(
                    "sleep delay not taken; the computer may sleep before the desk locks: {}",
                    errorMessage(error));
            } else {
                core->lockLog.debug("sleep delay not taken again: {}", errorMessage(error));
            }
            return;
        }
        core->failureLogged = false;
        if (core->letGoOnArrival) {
            core->letGoOnArrival = false;
            core->lockLog.info("sleep delay taken after the computer was let sleep; let go");
            return;
        }
        core->sleepDelay = std::move(delay);
        core->lockLog.info("sleep delay taken");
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
    core_->sleepDelay.reset();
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

void Login1SleepMonitor::readyForSleep() {
    if (core_->inhibiting) {
        core_->letGoOnArrival = true;
    }
    if (core_->sleepDelay.held()) {
        core_->sleepDelay.reset();
        core_->lockLog.info("sleep delay let go");
    }
}

bool Login1SleepMonitor::isListening() const {
    return core_->subscription != 0;
}

bool Login1SleepMonitor::holdsSleepDelay() const {
    return core_->sleepDelay.held();
}

} // namespace ostral
