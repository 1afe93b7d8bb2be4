#pragma once

#include <Support/Observable.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostral {

// Why the audio system could not do what was asked: a text for the log and, where the system
// has one, its numeric error code (0 otherwise).
struct AudioError {
    std::string message;
    int code = 0;

    bool operator==(const AudioError&) const = default;
};

// Fills `samples` (mono, 32-bit float) with the next frames of a sound. Called by the audio
// system whenever it wants more, possibly on a thread of its own; it must not allocate or lock.
using AudioRenderFunction = std::function<void(std::span<float> samples)>;

// Something a running playback has to tell its owner. Delivered on the main thread.
struct AudioPlaybackEvent {
    enum class Kind {
        // The output devices changed (one came or went, the default moved) or the playback was
        // cut off from its device after it had been playing. The playback may have stopped.
        configurationChanged,
        // The audio server refused the playback after start() had accepted it: it never played.
        startFailed,
    };

    Kind kind = Kind::configurationChanged;
    // What went wrong, for startFailed.
    AudioError error;

    bool operator==(const AudioPlaybackEvent&) const = default;
};

// One mono float playback, set up in steps: route it (or leave it on the default output), read
// the output's rate, then start it with a render function. Main thread only, except for the
// render function. Destroying it stops it; its render function is not called afterwards.
class AudioPlayback {
public:
    using DeviceID = std::uint32_t;

    virtual ~AudioPlayback() = default;

    // Plays on `device` (an id from AudioSystem::outputDevices) instead of the default output.
    // Only before start().
    virtual std::optional<AudioError> setDevice(DeviceID device) = 0;
    // The sample rate of the output the playback goes to, 0 when it is not known.
    virtual double outputSampleRate() const = 0;
    // Starts pulling mono float frames at `sampleRate` from `render`. Success means that the
    // playback is under way; a refusal that the audio server sends later arrives as a
    // startFailed event.
    virtual std::optional<AudioError> start(double sampleRate, AudioRenderFunction render) = 0;
    // Opens the playback paused and fills it ahead from `render`, so that resume() is heard at
    // once. Success and a later refusal are as for start(); a prepared playback that is
    // running holds its device without playing.
    virtual std::optional<AudioError> prepare(double sampleRate, AudioRenderFunction render) = 0;
    // Plays what a prepared or rewound playback holds.
    virtual std::optional<AudioError> resume() = 0;
    // Pauses, drops what is queued and fills again from `render`, which starts the sound from
    // its beginning; the next resume() plays it at once.
    virtual void rewind(AudioRenderFunction render) = 0;
    // Starts a started playback again after a configuration change, on the same device with the
    // same render function (which keeps its state: the sound continues where it was), paused
    // when it was paused.
    virtual std::optional<AudioError> restart() = 0;
    virtual bool isRunning() const = 0;
    // Whether the playback is prepared or rewound and not resumed since.
    virtual bool isPaused() const = 0;
    virtual void stop() = 0;

    // Calls `observer` on the main thread with every event of this playback until the
    // subscription ends.
    virtual support::Subscription
    observe(std::function<void(const AudioPlaybackEvent&)> observer) = 0;
};

// The machine's audio outputs. Main thread only.
class AudioSystem {
public:
    using DeviceID = AudioPlayback::DeviceID;

    // One output device as the system lists it. `uid` stays the same across restarts and
    // reconnections; `id` is only good until the device list changes.
    struct OutputDevice {
        DeviceID id = 0;
        std::string uid;
        std::string name;

        bool operator==(const OutputDevice&) const = default;
    };

    virtual ~AudioSystem() = default;

    // Every device that can play sound, in the system's order; empty when the list cannot be
    // read (no audio server, say).
    virtual std::vector<OutputDevice> outputDevices() const = 0;
    // A new playback, silent until started. Never null.
    virtual std::unique_ptr<AudioPlayback> makePlayback() = 0;
    // Calls `observer` on the main thread whenever the output devices change: one is added or
    // removed, or the default output changes.
    virtual support::Subscription observeConfigurationChanges(std::function<void()> observer) = 0;
};

} // namespace ostral
