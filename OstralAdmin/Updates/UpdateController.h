#pragma once

#include <OstralAdmin/Platform/Updater.h>
#include <OstralAdmin/Updates/UpdateStatus.h>
#include <OstralShellKit/ShellVersion.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// The application's updates: starts the updater once with automatic checks and downloads,
// remembers an update that was downloaded and waits, installs it when asked, and carries the
// version the release watcher requires. Main thread only.
class UpdateController final : public UpdateStatus {
public:
    // `versionText` is the running build's version as it is shown; it is parsed for comparisons
    // (0.0.0 when it does not parse, so that any floor applies).
    UpdateController(Updater& updater, std::string versionText);
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Starts the updater; once.
    void start();
    // A silent check, when the updater runs, may check now and nothing waits already.
    void backgroundCheck();

    support::Observable<std::optional<std::string>>& readyVersion() override { return ready_; }
    support::Observable<bool>& enabled() override { return enabled_; }
    std::string versionText() const override { return versionText_; }
    // Installs a waiting update, or starts a check the person watches.
    void checkNow() override;
    // Installs the waiting update and relaunches; nothing when none waits.
    void install() override;

    const ShellVersion& running() const noexcept { return running_; }
    // The version the running build must reach before it may be used; set by the release watcher.
    support::Observable<std::optional<ShellVersion>>& requiredVersion() { return required_; }

private:
    Updater& updater_;
    std::string versionText_;
    ShellVersion running_;
    bool started_ = false;
    std::function<void()> installNow_;
    support::Observable<std::optional<std::string>> ready_{std::nullopt};
    support::Observable<bool> enabled_{false};
    support::Observable<std::optional<ShellVersion>> required_{std::nullopt};
    std::vector<support::Subscription> hooks_;
    const support::Logger log_{support::kAppSubsystem, "updates"};
};

} // namespace ostral
