#pragma once

#include <glib.h>
#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <utility>

// Owners of libpulse's objects, each letting go of its object and withdrawing its callbacks
// first, so that nothing reaches an owner that has gone. Main thread only.
namespace ostral::pulse {

// Owner of libpulse's adapter onto a GLib main context. Everything made on it (contexts,
// streams) must be gone before it is freed.
class GlibMainloop {
public:
    explicit GlibMainloop(GMainContext* context)
        : loop_(pa_glib_mainloop_new(context)) {}
    ~GlibMainloop() {
        if (loop_) {
            pa_glib_mainloop_free(loop_);
        }
    }
    GlibMainloop(const GlibMainloop&) = delete;
    GlibMainloop& operator=(const GlibMainloop&) = delete;

    pa_mainloop_api* api() const { return loop_ ? pa_glib_mainloop_get_api(loop_) : nullptr; }

private:
    pa_glib_mainloop* loop_;
};

// Owner of one pa_context. Its callbacks are withdrawn before it disconnects and drops its
// reference, so that nothing reaches the object that set them once the owner has let go.
class PulseContext {
public:
    PulseContext() = default;
    explicit PulseContext(pa_context* context)
        : context_(context) {}
    ~PulseContext() { reset(); }
    PulseContext(PulseContext&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)) {}
    PulseContext& operator=(PulseContext&& other) noexcept {
        if (this != &other) {
            reset();
            context_ = std::exchange(other.context_, nullptr);
        }
        return *this;
    }
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    pa_context* get() const noexcept { return context_; }

    void reset() noexcept {
        if (pa_context* context = std::exchange(context_, nullptr)) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
    }

private:
    pa_context* context_ = nullptr;
};

// Owner of one pa_stream, with the same care for its callbacks as PulseContext.
class PulseStream {
public:
    PulseStream() = default;
    PulseStream(PulseStream&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)) {}
    PulseStream& operator=(PulseStream&& other) noexcept {
        if (this != &other) {
            reset();
            stream_ = std::exchange(other.stream_, nullptr);
        }
        return *this;
    }
    explicit PulseStream(pa_stream* stream)
        : stream_(stream) {}
    ~PulseStream() { reset(); }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    pa_stream* get() const noexcept { return stream_; }
    explicit operator bool() const noexcept { return stream_ != nullptr; }

    void reset() noexcept {
        if (pa_stream* stream = std::exchange(stream_, nullptr)) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
                // The server has not answered the creation yet, and a disconnect is refused
                // until it has: the stream would appear on the server later, silent, and stay
                // until the connection ends. It is kept until the answer and torn down then.
                pa_stream_set_state_callback(stream, &PulseStream::onAbandonedState, nullptr);
                return;
            }
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                pa_stream_disconnect(stream);
            }
            pa_stream_unref(stream);
        }
    }

private:
    // libpulse holds the stream while it calls this, so the last reference may go here.
    static void onAbandonedState(pa_stream* stream, void* /*data*/) {
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        default:
            break;
        }
    }

    pa_stream* stream_ = nullptr;
};

} // namespace ostral::pulse
