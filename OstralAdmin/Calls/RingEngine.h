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
//
// So that a ring is heard the moment it is asked for, the owner can hold the playback open in
// advance (prepare): paused, already filled with the start of the tone, on the chosen device. A
// start with what is held only resumes it; a stop pauses it again, drops what it had queued and
// fills it anew from the start of the tone. A device change or a lost audio server makes a new
// one.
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
    // Silences the ring. A playback held open for prepare() stays open, paused and filled again
    // from the start of its tone; any other is released. Harmless when silent.
    void stop();
    // Holds a playback of `tone` open, paused, on the device with `deviceUID`, from now until
    // release(), so that a start with the same arguments is heard at once. While a ring plays,
    // it takes effect when the ring stops.
    void prepare(RingTone tone, double volume, const std::optional<std::string>& deviceUID);
    // Silences the ring and lets go of the playback held open.
    void release();

    // What is playing; absent when silent.
    const std::optional<Playing>& playing() const { return playing_; }
    // What prepare() asked to hold open; absent when nothing is.
    const std::optional<Playing>& standby() const { return standby_; }

private:
    // Opens a playback of `sound`, paused or playing; false when the audio system refused it.
    bool open(const Playing& sound, bool paused);
    void openStandby();
    // Whether the held playback is open, paused, and goes to the device `deviceUID` names.
    bool holdsPausedOn(const std::optional<std::string>& deviceUID) const;
    // Releases the playback, logging the stop of a ring that was heard.
    void silence();
    void dropEngine();
    void onPlaybackEvent(const AudioPlaybackEvent& event, std::uint64_t generation);
    void scheduleConfigurationChange();
    support::Task<void> handleConfigurationChange();
    support::Task<void> handleLateStartFailure(AudioError error, std::uint64_t generation);

    AudioSystem& audio_;
    const support::Clock& clock_;
    std::unique_ptr<AudioPlayback> engine_;
    // The sound `engine_` was opened or last rewound for, and the rate it renders at.
    std::optional<Playing> engineSound_;
    double engineRate_ = fallbackSampleRate;
    std::optional<Playing> playing_;
    std::optional<Playing> standby_;
    std::optional<support::Subscription> configObserver_;
    // Device changes while a playback is held open, which also bring the held playback back
    // after the audio server returns.
    std::optional<support::Subscription> systemObserver_;
    bool changePending_ = false;
    support::Date startedAt_{};
    // Counts successful starts, so that a late report about an earlier playback is ignored.
    std::uint64_t generation_ = 0;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
