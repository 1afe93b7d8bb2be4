#pragma once

#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostral::bench {

// Records the monitor of the sound server's default sink, on libpulse's own thread, and notes
// the wall-clock time at which each sample that is not silence arrives: what a person at that
// output would hear, as the server hands it on.
//
// The record stream asks for no latency of its own. A monitor's latency request is passed on to
// its sink, and a recorder that held the sink at a short latency would hide exactly what the
// benchmark looks for: whether the desk's own streams keep the sink waiting on a long buffer.
class MonitorRecorder {
public:
    // `threshold` is the smallest absolute sample value (full scale 1) that counts as sound.
    explicit MonitorRecorder(float threshold);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Connects to the server PULSE_SERVER names and starts recording; blocks until the record
    // stream is ready. The error says what failed.
    std::optional<std::string> start();

    // The arrival time of the first sample above the threshold that arrived at or after `since`
    // (milliseconds of wall-clock time).
    std::optional<double> firstSoundSince(double since) const;
    // Whether nothing but silence has arrived for `quietMs` up to a block that came after
    // `since`: the sound that was playing before `since` has played out.
    bool quietSince(double since, double quietMs) const;

private:
    static void onContextState(pa_context* context, void* data);
    static void onStreamState(pa_stream* stream, void* data);
    static void onRead(pa_stream* stream, std::size_t bytes, void* data);
    void stop();

    const float threshold_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;

    mutable std::mutex mutex_;
    // Arrival times of the blocks that held sound, in order.
    std::vector<double> soundArrivals_;
    double lastSoundAt_ = 0;
    double lastBlockAt_ = 0;
};

} // namespace ostral::bench
