#pragma once

#include <OstralAdmin/Platform/AudioSystem.h>
#include <OstralShellKit/RingTone.h>
#include <Support/Clock.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Task.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ostral {

// The number of frames rendered since a ring started. Each start gets a new one, shared only
// with that start's render function, which alone touches it.
class SampleClock {
public:
    std::int64_t frame = 0;
};

// Fills `samples` with the next frames of `pattern` at `volume`, timed by `clock` at
// `sampleRate` frames per second. Allocates nothing and takes no lock.
void renderRing(const RingPattern& pattern, double volume, double sampleRate, SampleClock& clock,
                std::span<float> samples);

// Plays the ring tone of the call output through the audio system, on the chosen output device
// or the default one, and keeps it playing while devices come and go. Main thread only; the
// call center owns it (through a shared_ptr, which the playback's notifications need) and
// stops it before dropping it.
class RingEngine : public std::enable_shared_from_this<RingEngine> {
public:
    struct Playing {
        RingTone tone;
        double volume;
        std::optional<std::string> deviceUID;

        // Volumes compare as floating-point numbers, so a NaN volume never equals anything and
        // always rebuilds.
        bool operator==(const Playing&) const = default;
    };

    // A configuration change this soon after a start restarts the running playback instead of
    // rebuilding it, so that the cadence goes on.
    static constexpr double restartWindow = 2.0;
    // The rate to synthesise at when the output does not say.
    static constexpr double fallbackSampleRate = 48000.0;

    RingEngine(AudioSystem& audio, const support::Clock& clock);
    RingEngine(const RingEngine&) = delete;
    RingEngine& operator=(const RingEngine&) = delete;

    // Plays `tone` at `volume` (0 to 1) on the device with `deviceUID`, or on the default output
    // when it is absent or unknown. Repeating the call that is playing changes nothing.
    void start(RingTone tone, double volume, const std::optional<std::string>& deviceUID);
    // Silences and releases the playback; harmless when silent.
    void stop();

    // What is playing; absent when silent.
    const std::optional<Playing>& playing() const { return playing_; }

private:
    void onPlaybackEvent(const AudioPlaybackEvent& event, std::uint64_t generation);
    support::Task<void> handleConfigurationChange();
    support::Task<void> handleLateStartFailure(AudioError error, std::uint64_t generation);

    AudioSystem& audio_;
    const support::Clock& clock_;
    std::unique_ptr<AudioPlayback> engine_;
    std::optional<Playing> playing_;
    std::optional<support::Subscription> configObserver_;
    support::Date startedAt_{};
    // Counts successful starts, so that a late report about an earlier playback is ignored.
    std::uint64_t generation_ = 0;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
