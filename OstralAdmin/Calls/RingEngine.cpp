#include <OstralAdmin/Calls/AudioDevices.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <Support/Awaitables.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace ostral {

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

RingEngine::RingEngine(AudioSystem& audio, const support::Clock& clock)
    : audio_(audio)
    , clock_(clock) {}

void RingEngine::start(RingTone tone, double volume, const std::optional<std::string>& deviceUID) {
    // A copy: the caller may pass the fields of playing_, which stop() clears.
    const Playing requested{tone, volume, deviceUID};
    if (playing_ && *playing_ == requested) {
        return;
    }
    stop();

    std::unique_ptr<AudioPlayback> engine = audio_.makePlayback();
    if (requested.deviceUID) {
        if (const auto id = AudioDevices::deviceID(audio_, *requested.deviceUID)) {
            if (const auto failure = engine->setDevice(*id)) {
                log_.error("ring device {} unavailable ({}); using default", *requested.deviceUID,
                           failure->code);
            }
        }
    }

    const double reported = engine->outputSampleRate();
    const double sampleRate =
        std::isfinite(reported) && reported > 0 ? reported : fallbackSampleRate;
    const RingPattern pattern = tone.pattern();
    auto sampleClock = std::make_shared<SampleClock>();
    AudioRenderFunction render = [pattern, volume, sampleRate,
                                  sampleClock](std::span<float> samples) {
        renderRing(pattern, volume, sampleRate, *sampleClock, samples);
    };

    if (const auto failure = engine->start(sampleRate, std::move(render))) {
        log_.error("ring engine start failed: {}", failure->message);
        engine.reset();
        if (requested.deviceUID) {
            start(tone, volume, std::nullopt);
        }
        return;
    }

    engine_ = std::move(engine);
    playing_ = requested;
    startedAt_ = clock_.now();
    const std::uint64_t generation = ++generation_;
    log_.notice("ring start tone={} device={} running={}", tone.rawValue(),
                requested.deviceUID.value_or("default"), engine_->isRunning());
    configObserver_ =
        engine_->observe([weak = weak_from_this(), generation](const AudioPlaybackEvent& event) {
            if (const auto self = weak.lock()) {
                self->onPlaybackEvent(event, generation);
            }
        });
}

void RingEngine::stop() {
    configObserver_.reset();
    if (engine_) {
        log_.notice("ring stop");
        engine_->stop();
    }
    engine_.reset();
    playing_.reset();
}

void RingEngine::onPlaybackEvent(const AudioPlaybackEvent& event, std::uint64_t generation) {
    switch (event.kind) {
    case AudioPlaybackEvent::Kind::configurationChanged:
        support::spawn(weak_from_this(), handleConfigurationChange());
        break;
    case AudioPlaybackEvent::Kind::startFailed:
        support::spawn(weak_from_this(), handleLateStartFailure(event.error, generation));
        break;
    }
}

support::Task<void> RingEngine::handleConfigurationChange() {
    // The notification arrives from inside the audio system's own callbacks; the handling runs
    // on its own turn of the main loop, where replacing the playback is safe.
    co_await support::yield();
    if (!playing_) {
        co_return;
    }
    const Playing current = *playing_;
    if (!current.deviceUID || !AudioDevices::deviceID(audio_, *current.deviceUID)) {
        stop();
        start(current.tone, current.volume, std::nullopt);
        co_return;
    }
    const auto sinceStart = std::chrono::duration<double>(clock_.now() - startedAt_).count();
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
    stop();
    start(current.tone, current.volume, current.deviceUID);
}

support::Task<void> RingEngine::handleLateStartFailure(AudioError error, std::uint64_t generation) {
    co_await support::yield();
    if (!playing_ || generation != generation_) {
        co_return;
    }
    // The playback never played: as with a start that fails at once, nothing is kept and a
    // chosen device falls back to the default output once.
    const Playing failed = *playing_;
    configObserver_.reset();
    engine_.reset();
    playing_.reset();
    log_.error("ring engine start failed: {}", error.message);
    if (failed.deviceUID) {
        start(failed.tone, failed.volume, std::nullopt);
    }
}

} // namespace ostral
