/*
 * Synthesises the ring tone into an audio playback and keeps that playback in step with start,
 * stop, prepare and release. open() builds a playback, routes it to the chosen device when that
 * device is listed, picks a sample rate and hands it a render function whose SampleClock counts
 * frames from zero. rewind() swaps in a fresh render function, so a held playback begins the tone
 * again. playing_ is what is heard, standby_ is what prepare() wants held paused, and engineSound_
 * is what the current playback renders. Playback and system events are handled in coroutines on a
 * later main-loop turn, and a generation counter lets reports about replaced playbacks be ignored.
 */
#include <OstralAdmin/Calls/AudioDevices.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <Support/Awaitables.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace ostral {

// Each frame is sampled at frame / sampleRate seconds into the pattern: frame 24000 at 48000 Hz is
// 0.5 s in.
void renderRing(const RingPattern& pattern, double volume, double sampleRate, SampleClock& clock,
                std::span<float> samples) {
    for (float& sample : samples) {
        sample = pattern.sample(static_cast<double>(clock.frame) / sampleRate, volume);
        // Weeks of ringing are far below the limit; holding the count there keeps it defined.
        if (clock.frame < std::numeric_limits<std::int64_t>::max()) {
            ++clock.frame;
        }
    }
}

namespace {

// Every call makes a new clock at frame 0, so the returned function plays the tone from its
// beginning. The lambda holds its own pattern and volume, so it does not refer to `sound`
// afterwards.
AudioRenderFunction ringRender(const RingEngine::Playing& sound, double sampleRate) {
    const RingPattern pattern = sound.tone.pattern();
    const double volume = sound.volume;
    auto sampleClock = std::make_shared<SampleClock>();
    return [pattern, volume, sampleRate, sampleClock](std::span<float> samples) {
        renderRing(pattern, volume, sampleRate, *sampleClock, samples);
    };
}

} // namespace

RingEngine::RingEngine(AudioSystem& audio, const support::Clock& clock)
    : audio_(audio)
    , clock_(clock) {}

bool RingEngine::open(const Playing& sound, bool paused) {
    std::unique_ptr<AudioPlayback> engine = audio_.makePlayback();
    if (sound.deviceUID) {
        // A UID that is not listed leaves the playback on the default output without a log. A
        // listed one that setDevice refuses is logged and also stays on the default.
        if (const auto id = AudioDevices::deviceID(audio_, *sound.deviceUID)) {
            if (const auto failure = engine->setDevice(*id)) {
                log_.error("ring device {} unavailable ({}); using default", *sound.deviceUID,
                           failure->code);
            }
        }
    }

    const double reported = engine->outputSampleRate();
    // An unknown (0), negative, NaN or infinite rate falls back to fallbackSampleRate.
    const double sampleRate =
        std::isfinite(reported) && reported > 0 ? reported : fallbackSampleRate;
    AudioRenderFunction render = ringRender(sound, sampleRate);
    // Paused means prepare(): the playback is opened and filled but stays silent until resume().
    const auto failure = paused ? engine->prepare(sampleRate, std::move(render))
                                : engine->start(sampleRate, std::move(render));
    // On failure the new playback is destroyed here, and no member has been changed yet.
    if (failure) {
        log_.error("ring engine start failed: {}", failure->message);
        return false;
    }

    engine_ = std::move(engine);
    engineSound_ = sound;
    engineRate_ = sampleRate;
    // The observer carries this playback's generation, so a late startFailed from an earlier
    // playback can be told apart. The weak pointer does not keep the engine alive.
    const std::uint64_t generation = ++generation_;
    configObserver_ =
        engine_->observe([weak = weak_from_this(), generation](const AudioPlaybackEvent& event) {
            if (const auto self = weak.lock()) {
                self->onPlaybackEvent(event, generation);
            }
        });
    return true;
}

bool RingEngine::holdsPausedOn(const std::optional<std::string>& deviceUID) const {
    // Two absent UIDs compare equal, so a playback held on the default output matches a request
    // for the default.
    return engine_ && engineSound_ && engine_->isRunning() && engine_->isPaused() &&
           engineSound_->deviceUID == deviceUID;
}

void RingEngine::start(RingTone tone, double volume, const std::optional<std::string>& deviceUID) {
    // A copy: the caller may pass the fields of playing_, which stop() clears.
    const Playing requested{tone, volume, deviceUID};
    if (playing_ && *playing_ == requested) {
        return;
    }

    bool resumed = false;
    // This is the fast path, taken only while nothing is heard. A held playback on the same device
    // but with another tone or volume is rewound with a new render function at the rate it already
    // uses.
    if (!playing_ && holdsPausedOn(requested.deviceUID)) {
        if (!(*engineSound_ == requested)) {
            engine_->rewind(ringRender(requested, engineRate_));
            engineSound_ = requested;
        }
        const auto failure = engine_->resume();
        resumed = !failure;
        if (failure) {
            log_.error("ring engine resume failed: {}; reopening", failure->message);
        }
    }
    if (!resumed) {
        silence();
        if (!open(requested, false)) {
            // A failure on a chosen device retries once on the default output. That inner call has
            // no UID, so it cannot retry again.
            if (requested.deviceUID) {
                start(tone, volume, std::nullopt);
            }
            return;
        }
    }

    playing_ = requested;
    // handleConfigurationChange compares against this time to choose between restart and rebuild.
    startedAt_ = clock_.now();
    log_.notice("ring start tone={} device={} running={}", tone.rawValue(),
                requested.deviceUID.value_or("default"), engine_->isRunning());
}

void RingEngine::stop() {
    if (!playing_) {
        // When silent, there is nothing to do if no playback exists, or if the playback is already
        // the standby, held paused as wanted.
        if (!engine_ ||
            (standby_ && holdsPausedOn(standby_->deviceUID) && *engineSound_ == *standby_)) {
            return;
        }
    } else {
        log_.notice("ring stop");
    }
    playing_.reset();
    // When the playback goes to the standby's device, it is rewound in place to the standby sound
    // instead of being reopened.
    if (standby_ && engine_ && engine_->isRunning() && engineSound_ &&
        engineSound_->deviceUID == standby_->deviceUID) {
        engine_->rewind(ringRender(*standby_, engineRate_));
        engineSound_ = standby_;
        return;
    }
    dropEngine();
    if (standby_) {
        openStandby();
    }
}

void RingEngine::prepare(RingTone tone, double volume,
                         const std::optional<std::string>& deviceUID) {
    const Playing wanted{tone, volume, deviceUID};
    // The system subscription is made on the first prepare() and ends in release().
    if (!systemObserver_) {
        systemObserver_ = audio_.observeConfigurationChanges([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->scheduleConfigurationChange();
            }
        });
    }
    // A repeated request is skipped when a ring is playing, because the standby takes effect at
    // stop(). It is also skipped when the request is already held.
    if (standby_ && *standby_ == wanted && (playing_ || holdsPausedOn(deviceUID))) {
        return;
    }
    standby_ = wanted;
    if (playing_) {
        return;
    }
    if (holdsPausedOn(deviceUID)) {
        engine_->rewind(ringRender(wanted, engineRate_));
        engineSound_ = wanted;
        return;
    }
    dropEngine();
    openStandby();
}

void RingEngine::release() {
    standby_.reset();
    systemObserver_.reset();
    silence();
}

void RingEngine::openStandby() {
    const Playing wanted = *standby_;
    // If the standby's device refuses the playback, it is opened paused once more on the default
    // output.
    if (!open(wanted, true) && wanted.deviceUID) {
        open(Playing{wanted.tone, wanted.volume, std::nullopt}, true);
    }
}

void RingEngine::silence() {
    if (playing_) {
        log_.notice("ring stop");
    }
    playing_.reset();
    dropEngine();
}

void RingEngine::dropEngine() {
    // The subscription ends before the playback stops, so no event of the dropped playback reaches
    // onPlaybackEvent.
    configObserver_.reset();
    if (engine_) {
        engine_->stop();
    }
    engine_.reset();
    engineSound_.reset();
}

void RingEngine::onPlaybackEvent(const AudioPlaybackEvent& event, std::uint64_t generation) {
    switch (event.kind) {
    case AudioPlaybackEvent::Kind::configurationChanged:
        scheduleConfigurationChange();
        break;
    case AudioPlaybackEvent::Kind::startFailed:
        // The generation goes with the failure, so handleLateStartFailure can drop it if the
        // playback has since been replaced.
        support::spawn(weak_from_this(), handleLateStartFailure(event.error, generation));
        break;
    }
}

// The playback and the audio system report the same change each; one handling serves both.
void RingEngine::scheduleConfigurationChange() {
    // The flag merges both notifications into one handling. It is cleared only after the yield.
    if (changePending_) {
        return;
    }
    changePending_ = true;
    support::spawn(weak_from_this(), handleConfigurationChange());
}

support::Task<void> RingEngine::handleConfigurationChange() {
    // The notification arrives from inside the audio system's own callbacks; the handling runs
    // on its own turn of the main loop, where replacing the playback is safe.
    co_await support::yield();
    changePending_ = false;
    if (!playing_) {
        // Whatever changed (the device list, the default output, the server itself), a held
        // playback is opened anew where the chosen device now leads.
        if (standby_) {
            dropEngine();
            openStandby();
        }
        co_return;
    }
    const Playing current = *playing_;
    // A ring on the default output, or on a device no longer listed, is rebuilt on the default
    // output.
    if (!current.deviceUID || !AudioDevices::deviceID(audio_, *current.deviceUID)) {
        silence();
        start(current.tone, current.volume, std::nullopt);
        co_return;
    }
    const auto sinceStart = std::chrono::duration<double>(clock_.now() - startedAt_).count();
    // Within restartWindow of the start, restart() keeps the render function and its clock, so the
    // cadence goes on. A change 1.5 s after the start restarts; one at 3 s rebuilds from the
    // tone's beginning.
    if (sinceStart < restartWindow) {
        if (!engine_) {
            co_return;
        }
        const auto failure = engine_->restart();
        if (!failure) {
            co_return;
        }
        log_.error("ring engine restart failed: {}; rebuilding", failure->message);
    }
    silence();
    start(current.tone, current.volume, current.deviceUID);
}

support::Task<void> RingEngine::handleLateStartFailure(AudioError error, std::uint64_t generation) {
    co_await support::yield();
    // A missing playback, or a newer generation, means this failure belongs to a playback already
    // replaced.
    if (!engine_ || generation != generation_) {
        co_return;
    }
    // The playback never played: as with a start that fails at once, nothing is kept and a
    // chosen device falls back to the default output once.
    const std::optional<Playing> failed = playing_;
    const std::optional<Playing> held = engineSound_;
    dropEngine();
    playing_.reset();
    log_.error("ring engine start failed: {}", error.message);
    // A heard ring on a chosen device is started again on the default output. One already on the
    // default stays silent. A held playback on a chosen device is reopened paused on the default.
    if (failed) {
        if (failed->deviceUID) {
            start(failed->tone, failed->volume, std::nullopt);
        }
    } else if (held && held->deviceUID) {
        open(Playing{held->tone, held->volume, std::nullopt}, true);
    }
}

} // namespace ostral
