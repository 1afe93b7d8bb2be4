#pragma once

#include <OstralAdmin/Platform/AudioSystem.h>
#include <Support/Observable.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostral::fakes {

// An audio system the test sets up by hand. It records every playback the code under test makes
// (device, rate, starts, restarts, stops), can make the device setting, the start or the restart
// fail, lists the devices the test puts in `devices`, fires configuration changes and pulls
// samples from a playback's render function.
class FakeAudioSystem final : public AudioSystem {
public:
    // What the fake knows of one playback; it outlives the playback itself.
    struct Record {
        std::optional<DeviceID> device;
        double sampleRate = 0.0;
        AudioRenderFunction render;
        int starts = 0;
        // Opened paused (prepare), resumed, and rewound to a new sound.
        int prepares = 0;
        int resumes = 0;
        int rewinds = 0;
        int restarts = 0;
        int stops = 0;
        bool running = false;
        bool paused = false;
        // The code under test has destroyed the playback.
        bool released = false;

        // Pulls `count` frames from the render function (none when it was never started).
        std::vector<float> pull(std::size_t count) const {
            std::vector<float> samples(count, 0.0f);
            if (render) {
                render(samples);
            }
            return samples;
        }

        // Sends `event` to the playback's observers, as the audio server would.
        void send(const AudioPlaybackEvent& event) {
            events_.set(Sent{events_.get().serial + 1, event});
        }

        std::size_t observerCount() const { return events_.observerCount(); }

    private:
        friend class FakeAudioSystem;
        struct Sent {
            int serial = 0;
            AudioPlaybackEvent event;
            bool operator==(const Sent&) const = default;
        };
        support::Observable<Sent> events_{Sent{}};
    };

    std::vector<OutputDevice> devices;
    // What the playbacks report as their output's rate.
    double outputSampleRate = 48000.0;
    // Failures to hand out: each applies to every later call until reset.
    std::optional<AudioError> failSetDevice;
    std::optional<AudioError> failStart;
    // Fails only the starts of playbacks routed to a device.
    std::optional<AudioError> failStartOnDevice;
    std::optional<AudioError> failRestart;
    std::optional<AudioError> failResume;

    std::vector<OutputDevice> outputDevices() const override { return devices; }

    std::unique_ptr<AudioPlayback> makePlayback() override {
        records_.push_back(std::make_shared<Record>());
        return std::make_unique<Playback>(*this, records_.back());
    }

    support::Subscription observeConfigurationChanges(std::function<void()> observer) override {
        return changes_.observe([observer = std::move(observer)](const int&) { observer(); });
    }

    // Every playback made so far, oldest first.
    const std::vector<std::shared_ptr<Record>>& playbacks() const { return records_; }
    // The newest playback that the code under test still holds, if any.
    Record* current() const {
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            if (!(*it)->released) {
                return it->get();
            }
        }
        return nullptr;
    }
    // The playbacks that were started or prepared, oldest first (routing attempts that never
    // started are left out).
    std::vector<std::shared_ptr<Record>> startedPlaybacks() const {
        std::vector<std::shared_ptr<Record>> started;
        for (const auto& record : records_) {
            if (record->starts > 0 || record->prepares > 0) {
                started.push_back(record);
            }
        }
        return started;
    }

    // Announces a configuration change to the system's observers and to every held playback.
    void changeConfiguration() {
        changes_.set(changes_.get() + 1);
        const auto records = records_;
        for (const auto& record : records) {
            if (!record->released) {
                record->send({AudioPlaybackEvent::Kind::configurationChanged, {}});
            }
        }
    }

private:
    class Playback final : public AudioPlayback {
    public:
        Playback(FakeAudioSystem& system, std::shared_ptr<Record> record)
            : system_(system)
            , record_(std::move(record)) {}
        ~Playback() override {
            record_->released = true;
            record_->running = false;
        }
        Playback(const Playback&) = delete;
        Playback& operator=(const Playback&) = delete;

        std::optional<AudioError> setDevice(DeviceID device) override {
            if (system_.failSetDevice) {
                return system_.failSetDevice;
            }
            record_->device = device;
            return std::nullopt;
        }
        double outputSampleRate() const override { return system_.outputSampleRate; }
        std::optional<AudioError> start(double sampleRate, AudioRenderFunction render) override {
            record_->sampleRate = sampleRate;
            record_->render = std::move(render);
            ++record_->starts;
            if (system_.failStart) {
                return system_.failStart;
            }
            if (record_->device && system_.failStartOnDevice) {
                return system_.failStartOnDevice;
            }
            record_->running = true;
            return std::nullopt;
        }
        std::optional<AudioError> prepare(double sampleRate, AudioRenderFunction render) override {
            record_->sampleRate = sampleRate;
            record_->render = std::move(render);
            ++record_->prepares;
            if (system_.failStart) {
                return system_.failStart;
            }
            if (record_->device && system_.failStartOnDevice) {
                return system_.failStartOnDevice;
            }
            record_->running = true;
            record_->paused = true;
            return std::nullopt;
        }
        std::optional<AudioError> resume() override {
            ++record_->resumes;
            if (system_.failResume) {
                return system_.failResume;
            }
            if (!record_->running) {
                return AudioError{"not open", 1};
            }
            record_->paused = false;
            return std::nullopt;
        }
        void rewind(AudioRenderFunction render) override {
            ++record_->rewinds;
            record_->render = std::move(render);
            record_->paused = true;
        }
        bool isPaused() const override { return record_->paused; }
        std::optional<AudioError> restart() override {
            ++record_->restarts;
            if (system_.failRestart) {
                return system_.failRestart;
            }
            record_->running = true;
            return std::nullopt;
        }
        bool isRunning() const override { return record_->running; }
        void stop() override {
            ++record_->stops;
            record_->running = false;
        }
        support::Subscription
        observe(std::function<void(const AudioPlaybackEvent&)> observer) override {
            return record_->events_.observe(
                [observer = std::move(observer)](const Record::Sent& sent) {
                    observer(sent.event);
                });
        }

    private:
        FakeAudioSystem& system_;
        std::shared_ptr<Record> record_;
    };

    std::vector<std::shared_ptr<Record>> records_;
    support::Observable<int> changes_{0};
};

} // namespace ostral::fakes
