#pragma once

#include <Support/Observable.h>
#include <Support/Signal.h>

#include <functional>
#include <optional>
#include <string>

namespace ostral {

// The component that checks the signed update feed, downloads updates in the background and
// installs them with a relaunch. Main thread only; it reports on the main thread.
class Updater {
public:
    // Where a check the person asked for has got to, for the window that shows it.
    struct UserCheck {
        enum class Stage { idle, checking, upToDate, downloading, ready, failed };
        Stage stage = Stage::idle;
        // The update's version (downloading, ready) or why it failed.
        std::string detail;

        bool operator==(const UserCheck&) const = default;
    };

    // The code of an aborted cycle that only found no update.
    static constexpr long kNoUpdateCode = 1001;

    struct Abort {
        long code = 0;
        std::string message;
    };

    virtual ~Updater() = default;

    // Starts it; the reason when it cannot update this installation.
    virtual std::optional<std::string> start() = 0;
    // Checks and downloads on its own schedule from now on.
    virtual void enableAutomaticUpdates() = 0;
    // Whether a check may begin now (none is under way).
    virtual bool canCheckNow() const = 0;
    // A check nobody watches; a found update downloads in the background.
    virtual void checkInBackground() = 0;
    // A check the person asked for; the updater shows its progress and result itself.
    virtual void checkByUser() = 0;
    // The application quits: an update that waits is installed for the next start.
    virtual void applicationWillQuit() {}

    // An update was downloaded and waits: its display version, and what installs it at once
    // (the updater installs it at quit otherwise).
    support::Signal<const std::string&, const std::function<void()>&>& downloaded() {
        return downloaded_;
    }
    // An update cycle ended with an error (`kNoUpdateCode` when there simply was none).
    support::Signal<const Abort&>& aborted() { return aborted_; }
    // The check the person asked for, from its start to its outcome.
    support::Observable<UserCheck>& userCheck() { return userCheck_; }

private:
    support::Signal<const std::string&, const std::function<void()>&> downloaded_;
    support::Signal<const Abort&> aborted_;
    support::Observable<UserCheck> userCheck_{UserCheck{}};
};

} // namespace ostral
