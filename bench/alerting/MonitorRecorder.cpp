/*
 * Records the default sink's monitor through libpulse's threaded main loop. It notes the
 * wall-clock arrival of every block, and separately of each block holding a sample above the
 * threshold. start must succeed before any data arrives. onRead runs on libpulse's thread, while
 * the queries run on the caller's thread; both share the timestamps under mutex_. stop, also run
 * by the destructor, releases the stream, the context and the loop in turn.
 */
#include "MonitorRecorder.h"

#include "../common/InsertLatency.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/sample.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace ostral::bench {

namespace {

// Frames per second; with one float channel, kFragment's 2 ms comes to 96 frames, or 384 bytes.
constexpr std::uint32_t kRate = 48000;
// How much the server gathers before it sends a block on: short, so that the arrival time of a
// block is the arrival time of its samples within a few milliseconds.
constexpr pa_usec_t kFragment = 2'000;

} // namespace

MonitorRecorder::MonitorRecorder(float threshold)
    : threshold_(threshold) {}

MonitorRecorder::~MonitorRecorder() {
    stop();
}

std::optional<std::string> MonitorRecorder::start() {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) {
        return "cannot make libpulse's thread";
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "alert_latency_bench");
    if (!context_) {
        return "cannot make an audio server connection";
    }
    // The state callbacks only signal the loop, waking the waits below to check the state again.
    pa_context_set_state_callback(context_, &MonitorRecorder::onContextState, this);
    // The lock is held from before the loop thread starts until setup ends, so a callback cannot
    // fire between a state check and its wait; every return after this point unlocks first.
    pa_threaded_mainloop_lock(mainloop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(mainloop_) < 0) {
        std::string error = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(mainloop_);
        return "cannot connect to the audio server: " + error;
    }
    // pa_threaded_mainloop_wait releases the lock while waiting so the callback can run; a failed
    // or terminated state ends the wait with an error.
    while (true) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            std::string error = pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(mainloop_);
            return "cannot connect to the audio server: " + error;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }

    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, 1};
    stream_ = pa_stream_new(context_, "Alert monitor", &format, nullptr);
    pa_buffer_attr attributes{};
    // -1 lets the server choose the largest buffer.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &format));
    pa_stream_set_state_callback(stream_, &MonitorRecorder::onStreamState, this);
    pa_stream_set_read_callback(stream_, &MonitorRecorder::onRead, this);
    // @DEFAULT_MONITOR@ names the monitor source of the default sink, so what is recorded is what
    // the server plays.
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_NOFLAGS) <
        0) {
        std::string error = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(mainloop_);
        return "cannot record the default sink's monitor: " + error;
    }
    while (true) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            break;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            std::string error = pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(mainloop_);
            return "the record stream failed: " + error;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    return std::nullopt;
}

// The loop thread is stopped first so no callback runs while the stream and context are released;
// each pointer is nulled, so a second stop does nothing.
void MonitorRecorder::stop() {
    if (mainloop_) {
        pa_threaded_mainloop_stop(mainloop_);
    }
    if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (mainloop_) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

void MonitorRecorder::onContextState(pa_context* /*context*/, void* data) {
    pa_threaded_mainloop_signal(static_cast<MonitorRecorder*>(data)->mainloop_, 0);
}

void MonitorRecorder::onStreamState(pa_stream* /*stream*/, void* data) {
    pa_threaded_mainloop_signal(static_cast<MonitorRecorder*>(data)->mainloop_, 0);
}

void MonitorRecorder::onRead(pa_stream* stream, std::size_t /*bytes*/, void* data) {
    auto* self = static_cast<MonitorRecorder*>(data);
    const double now = wallClockMs();
    const void* samples = nullptr;
    std::size_t size = 0;
    // Drains every fragment queued now; each successful peek is matched by a drop before the next.
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &samples, &size) < 0 || size == 0) {
            return;
        }
        // A hole (no data, only a length) is a stretch the server lost; it holds no sound.
        const std::size_t count = size / sizeof(float);
        bool loud = false;
        if (samples) {
            const std::span<const float> block(static_cast<const float*>(samples), count);
            loud = std::any_of(block.begin(), block.end(), [self](float sample) {
                return std::fabs(sample) > self->threshold_;
            });
        }
        // Dropped only after the scan, since samples points into the buffer that the drop
        // releases.
        pa_stream_drop(stream);
        std::lock_guard lock(self->mutex_);
        // Every block, loud or silent, moves lastBlockAt_, which quietSince uses to tell that
        // recording has advanced past a moment; all fragments of one callback share the same now.
        self->lastBlockAt_ = now;
        if (loud) {
            self->soundArrivals_.push_back(now);
            self->lastSoundAt_ = now;
        }
    }
}

std::optional<double> MonitorRecorder::firstSoundSince(double since) const {
    std::lock_guard lock(mutex_);
    // lower_bound treats the arrivals as ascending, the order they are appended in, and returns
    // the first one at or after since.
    const auto found = std::lower_bound(soundArrivals_.begin(), soundArrivals_.end(), since);
    if (found == soundArrivals_.end()) {
        return std::nullopt;
    }
    return *found;
}

bool MonitorRecorder::quietSince(double since, double quietMs) const {
    std::lock_guard lock(mutex_);
    // For example, with since 1000, last sound 1050, last block 1160 and quietMs 100, this is
    // true: 1160 is past 1000 and 110 ms have passed without sound.
    return lastBlockAt_ > since && lastBlockAt_ - lastSoundAt_ >= quietMs;
}

} // namespace ostral::bench
