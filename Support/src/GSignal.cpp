/*
 * Ties a GObject signal handler id to a weak reference on its instance, so disconnect works
 * whether or not the object still lives. A zero id stands for no connection, and moves pass the id
 * over, leaving the source at zero.
 */
#include <Support/GSignal.h>

namespace ostral::support {

SignalConnection::SignalConnection(gpointer instance, gulong handlerId)
    : handlerId_(handlerId) {
    // A zero id owns nothing, so no weak reference is made and disconnect returns at once.
    if (handlerId_ != 0) {
        instance_ = std::make_unique<GWeakRef>();
        g_weak_ref_init(instance_.get(), instance);
    }
}

SignalConnection::SignalConnection(SignalConnection&& other) noexcept
    : instance_(std::move(other.instance_))
    , handlerId_(std::exchange(other.handlerId_, 0)) {}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
        disconnect();
        instance_ = std::move(other.instance_);
        handlerId_ = std::exchange(other.handlerId_, 0);
    }
    return *this;
}

void SignalConnection::disconnect() noexcept {
    if (handlerId_ == 0) {
        return;
    }
    // The weak reference yields null once the object is finalized, and then only the local state
    // is cleared.
    if (gpointer instance = g_weak_ref_get(instance_.get())) {
        if (g_signal_handler_is_connected(instance, handlerId_)) {
            g_signal_handler_disconnect(instance, handlerId_);
        }
        g_object_unref(instance);
    }
    g_weak_ref_clear(instance_.get());
    instance_.reset();
    handlerId_ = 0;
}

} // namespace ostral::support
