#pragma once

#include <OstralAdmin/Platform/AudioSystem.h>

#include <memory>

namespace ostral {

// The audio system on a PulseAudio server (PipeWire's included), driven by the thread-default
// GLib main context: sinks are the output devices (the sink name is the UID, its description the
// name), a playback is one mono float stream, and sink and server events are configuration
// changes.
//
// It connects at construction and again whenever the server went away, every second until the
// server answers. While there is no server it lists no devices and refuses playbacks; the outage
// is logged once. Main thread only.
class PulseAudioSystem final : public AudioSystem {
public:
    PulseAudioSystem();
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    std::vector<OutputDevice> outputDevices() const override;
    std::unique_ptr<AudioPlayback> makePlayback() override;
    support::Subscription observeConfigurationChanges(std::function<void()> observer) override;

    // Whether the server is connected and its device list has been read.
    bool isReady() const;

    class Connection;

private:
    std::shared_ptr<Connection> connection_;
};

} // namespace ostral
