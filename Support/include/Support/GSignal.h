#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace ostral::support {

// One handler of a GObject signal, connected by `connectSignal`. Destroying it (or calling
// disconnect()) disconnects the handler, unless the object has gone meanwhile; an owner keeps its
// connections as members, so its handlers end with it and never run on a destroyed owner.
// Movable, not copyable.
class [[nodiscard]] SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong handlerId);
    SignalConnection(SignalConnection&& other) noexcept;
    SignalConnection& operator=(SignalConnection&& other) noexcept;
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() noexcept;
    bool connected() const noexcept { return handlerId_ != 0; }

private:
    // A weak reference, so that a connection that outlives its object does nothing.
    std::unique_ptr<GWeakRef> instance_;
    gulong handlerId_ = 0;
};

namespace detail {

template <typename Signature>
struct SignalTrampoline;

// The C handler GObject calls: the signal's own arguments, then the user data, which is the
// connected callable.
template <typename R, typename... Args>
struct SignalTrampoline<R(Args...)> {
    using Handler = std::function<R(Args...)>;

    static R call(Args... args, gpointer data) { return (*static_cast<Handler*>(data))(args...); }
    static void destroy(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }
};

} // namespace detail

// Connects `handler` to `signal` of the GObject `instance`. `Signature` is the signal's C
// signature without the user data, the emitting object first, as in GTK's documentation:
//
//     loadChanged_ = support::connectSignal<void(WebKitWebView*, WebKitLoadEvent)>(
//         view, "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) { ... });
//
// The handler is destroyed when the handler is disconnected or the object finalized.
template <typename Signature, typename Handler>
SignalConnection connectSignal(gpointer instance, const char* signal, Handler&& handler,
                               GConnectFlags flags = GConnectFlags(0)) {
    using Trampoline = detail::SignalTrampoline<Signature>;
    auto* data = new typename Trampoline::Handler(std::forward<Handler>(handler));
    const gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(&Trampoline::call), data,
                                            &Trampoline::destroy, flags);
    return SignalConnection(instance, id);
}

} // namespace ostral::support
