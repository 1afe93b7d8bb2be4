/*
 * Lists the output devices a user can pick, skipping any without a UID or a name, and turns a
 * saved UID back into the system's device id.
 */
#include <OstralAdmin/Calls/AudioDevices.h>

namespace ostral::AudioDevices {

std::vector<Device> outputDevices(const AudioSystem& audio) {
    std::vector<Device> devices;
    for (auto& device : audio.outputDevices()) {
        if (device.uid.empty() || device.name.empty()) {
            continue;
        }
        devices.push_back(Device{std::move(device.uid), std::move(device.name)});
    }
    return devices;
}

std::optional<AudioSystem::DeviceID> deviceID(const AudioSystem& audio, std::string_view uid) {
    // An empty UID returns nothing at once, so it never matches a listed device whose UID is
    // empty.
    if (uid.empty()) {
        return std::nullopt;
    }
    for (const auto& device : audio.outputDevices()) {
        if (device.uid == uid) {
            return device.id;
        }
    }
    return std::nullopt;
}

} // namespace ostral::AudioDevices
