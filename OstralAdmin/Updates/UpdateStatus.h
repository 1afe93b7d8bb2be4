#pragma once

#include <Support/Observable.h>

#include <optional>
#include <string>
#include <utility>

namespace ostral {

// What the tray and the settings window show of the updater and ask of it. Main thread only.
class UpdateStatus {
public:
    virtual ~UpdateStatus() = default;

    // The version of a downloaded update waiting to be installed.
    virtual support::Observable<std::optional<std::string>>& readyVersion() = 0;
    // Whether this build can update itself at all.
    virtual support::Observable<bool>& enabled() = 0;
    // The running version, as the settings window shows it.
    virtual std::string versionText() const = 0;
    // Looks for an update now (and installs a waiting one).
    virtual void checkNow() = 0;
    // Installs the waiting update and relaunches.
    virtual void install() = 0;
};

// A build without an updater: the running version, nothing waiting, nothing to check.
class NoUpdates final : public UpdateStatus {
public:
    explicit NoUpdates(std::string version)
        : version_(std::move(version)) {}

    support::Observable<std::optional<std::string>>& readyVersion() override { return ready_; }
    support::Observable<bool>& enabled() override { return enabled_; }
    std::string versionText() const override { return version_; }
    void checkNow() override {}
    void install() override {}

private:
    std::string version_;
    support::Observable<std::optional<std::string>> ready_{std::nullopt};
    support::Observable<bool> enabled_{false};
};

} // namespace ostral
