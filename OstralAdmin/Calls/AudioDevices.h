#pragma once

#include <OstralAdmin/Platform/AudioSystem.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The audio output devices a staff member can ring through, and the lookup of a saved choice.
// Main thread only.
namespace ostral::AudioDevices {

// One output device as offered to the user: `uid` is what the preferences store, `name` what
// the user reads.
struct Device {
    std::string uid;
    std::string name;

    bool operator==(const Device&) const = default;
};

// Every output device that has both a UID and a name, in the system's order.
std::vector<Device> outputDevices(const AudioSystem& audio);

// The id of the first output device whose UID is `uid`, if there is one.
std::optional<AudioSystem::DeviceID> deviceID(const AudioSystem& audio, std::string_view uid);

} // namespace ostral::AudioDevices
