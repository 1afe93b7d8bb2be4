#pragma once

#include <OstralAdmin/Platform/SleepMonitor.h>
#include <OstralAdmin/Session/SessionSource.h>
#include <OstralAdmin/Updates/ReleasesBackend.h>
#include <OstralAdmin/Updates/UpdateController.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Task.h>

#include <memory>
#include <optional>
#include <vector>

namespace ostral {

// Keeps the required version in step with the backend while someone is signed in: reads the
// floor and the mandatory releases at sign-in, on every wake and whenever a release is
// published, hands the decision to the update controller, asks it to look for newer releases,
// and clears the requirement when nobody is signed in. Main thread only.
class ReleaseWatcher : public std::enable_shared_from_this<ReleaseWatcher> {
public:
    struct Parts {
        SessionSource& session;
        UpdateController& updates;
        std::shared_ptr<ReleasesBackend> backend;
        SleepMonitor& sleep;
    };

    explicit ReleaseWatcher(Parts parts);

    // Follows the session and the wakes, and synchronises once; runs once.
    void start();

private:
    support::Task<void> sync();
    support::Task<void> checkFloor();
    support::Task<void> subscribe(Uuid user);
    void onRelease(const MacRelease& release);
    // Keeps a task running until it ends or the watcher goes.
    void track(support::TaskHandle task);
    std::optional<Uuid> signedInUser() const;

    Parts parts_;
    bool started_ = false;
    std::optional<Uuid> userId_;
    support::Subscription phaseObserver_;
    support::Subscription sessionObserver_;
    support::Subscription wakeObserver_;
    support::Subscription releaseObserver_;
    std::vector<support::ScopedTask> tasks_;
    const support::Logger log_{support::kAppSubsystem, "updates"};
};

} // namespace ostral
