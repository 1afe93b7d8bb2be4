#pragma once

#include <OstralAdmin/Platform/Updater.h>

namespace ostral {

// An installation that the system's package manager keeps up to date (and a developer's build):
// it does not update itself, so starting says why and the checks do nothing.
class PackagedUpdater final : public Updater {
public:
    std::optional<std::string> start() override {
        return "this installation is updated by the system's package manager";
    }
    void enableAutomaticUpdates() override {}
    bool canCheckNow() const override { return false; }
    void checkInBackground() override {}
    void checkByUser() override {}
};

} // namespace ostral
