#pragma once

#include <Support/MainContext.h>

#include <TestServices.h>
#include <glib.h>
#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Helpers of the audio tests: a recorder of a sink's monitor on the test's main context, the
// measurements the tests make on what it records, and pactl for changing the server's sinks.
namespace ostral::testing {

inline constexpr double kRecordRate = 48000.0;

// Runs pactl against the test server; returns its standard output, or nothing when it failed.
inline std::optional<std::string> pactl(const std::vector<std::string>& arguments) {
    std::vector<gchar*> argv{const_cast<gchar*>("pactl")};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<gchar*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    const gboolean spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH,
                                          nullptr, nullptr, &out, nullptr, &status, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    if (!spawned || !g_spawn_check_wait_status(status, nullptr)) {
        return std::nullopt;
    }
    return text;
}

// Loads a null sink named `name` with the description `description`; returns the module index.
inline std::optional<std::string> loadNullSink(const std::string& name,
                                               const std::string& description) {
    auto index =
        pactl({"load-module", "module-null-sink", "sink_name=" + name,
               "sink_properties=\"device.description='" + description + "'\"", "rate=48000"});
    if (!index) {
        return std::nullopt;
    }
    index->erase(std::remove(index->begin(), index->end(), '\n'), index->end());
    return index;
}

inline bool unloadModule(const std::string& index) {
    return pactl({"unload-module", index}).has_value();
}

// Records the monitor of one sink as mono float at 48 kHz, on the thread-default main context.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sink)
        : loop_(pa_glib_mainloop_new(g_main_context_get_thread_default())) {
        context_ = pa_context_new(pa_glib_mainloop_get_api(loop_), "Audio test recorder");
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        support::iterateUntil([this] {
            return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                   pa_context_get_state(context_) == PA_CONTEXT_READY;
        });
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            return;
        }
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(kRecordRate),
                                    1};
        stream_ = pa_stream_new(context_, "Monitor", &format, nullptr);
        pa_stream_set_read_callback(stream_, &MonitorRecorder::onRead, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &format));
        const std::string monitor = sink + ".monitor";
        pa_stream_connect_record(stream_, monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
        // Attached once the first fragment has arrived.
        support::iterateUntil([this] {
            return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || !samples_.empty();
        });
    }
    ~MonitorRecorder() {
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_glib_mainloop_free(loop_);
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool isRecording() const {
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY && !samples_.empty();
    }
    const std::vector<float>& samples() const { return samples_; }
    std::size_t size() const { return samples_.size(); }
    // Runs the main loop until `seconds` more have been recorded.
    bool recordFor(double seconds) {
        const std::size_t target =
            samples_.size() + static_cast<std::size_t>(seconds * kRecordRate);
        return support::iterateUntil(
            [this, target] { return samples_.size() >= target; },
            std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000));
    }

private:
    static void onRead(pa_stream* stream, std::size_t /*bytes*/, void* data) {
        auto* self = static_cast<MonitorRecorder*>(data);
        const void* buffer = nullptr;
        std::size_t size = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &buffer, &size) < 0 || size == 0) {
                return;
            }
            const std::size_t count = size / sizeof(float);
            if (buffer) {
                const auto* samples = static_cast<const float*>(buffer);
                self->samples_.insert(self->samples_.end(), samples, samples + count);
            } else {
                self->samples_.insert(self->samples_.end(), count, 0.0f);
            }
            pa_stream_drop(stream);
        }
    }

    pa_glib_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<float> samples_;
};

// The amplitude of the `frequency` component of `samples` (Goertzel), for a steady sine about its
// amplitude, for a fading one its mean.
inline double toneAmplitude(std::span<const float> samples, double frequency) {
    if (samples.empty()) {
        return 0.0;
    }
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / kRecordRate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

inline double peak(std::span<const float> samples) {
    double highest = 0.0;
    for (const float sample : samples) {
        highest = std::max(highest, static_cast<double>(std::fabs(sample)));
    }
    return highest;
}

// The index of the first sample at or after `from` louder than `threshold`.
inline std::optional<std::size_t> onset(std::span<const float> samples, std::size_t from,
                                        double threshold = 0.01) {
    for (std::size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            return i;
        }
    }
    return std::nullopt;
}

// The samples between `begin` and `end` seconds after `origin`, clipped to what was recorded.
inline std::span<const float> window(const std::vector<float>& samples, std::size_t origin,
                                     double begin, double end) {
    const std::size_t first =
        std::min(samples.size(), origin + static_cast<std::size_t>(begin * kRecordRate));
    const std::size_t last =
        std::min(samples.size(), origin + static_cast<std::size_t>(end * kRecordRate));
    return std::span<const float>(samples).subspan(first, last - first);
}

} // namespace ostral::testing
