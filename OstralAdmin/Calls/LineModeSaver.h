#pragma once

#include <OstralAdmin/Calls/CallsBackend.h>
#include <OstralShellKit/LineMode.h>
#include <OstralShellKit/StaffShellPrefs.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Clock.h>
#include <Support/Log.h>
#include <Support/Promise.h>
#include <Support/Task.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Saves a staff member's line modes optimistically: the owner shows each change at once, the
// saves reach the backend in the order they were made, and when the latest change fails the
// modes the backend last confirmed are shown again. Main thread only; lives inside its owner.
class LineModeSaver {
public:
    using LineModes = std::map<std::string, LineMode>;

    // What the saver needs of the one who shows the modes.
    class Owner {
    public:
        virtual ~Owner() = default;

        // The staff member signed in now; saves for anyone else are dropped.
        virtual std::optional<Uuid> signedInUser() const = 0;
        // Shows `modes` as the staff member's line modes.
        virtual void showLineModes(const LineModes& modes) = 0;
        // Loads the staff member's preferences again and shows them.
        virtual support::Task<void> reloadPrefs() = 0;

    protected:
        Owner() = default;
        Owner(const Owner&) = default;
        Owner& operator=(const Owner&) = default;
    };

    // `owner` must outlive the saver.
    LineModeSaver(Owner& owner, std::shared_ptr<CallsBackend> backend, const support::Clock& clock);
    LineModeSaver(const LineModeSaver&) = delete;
    LineModeSaver& operator=(const LineModeSaver&) = delete;

    // Saves `modes` of `user`, which the owner shows already, after every earlier save; `mode`
    // and `lines` name the change for the log. A message for the staff member only on failure.
    support::Task<std::optional<std::string>> save(Uuid user, LineModes modes, LineMode mode,
                                                   std::vector<std::string> lines);

    // The modes to show once the preferences were loaded with `loaded`: those, which the
    // backend thereby confirms, unless a save is still on its way; then the modes of `shown`
    // stay, so that the change does not flicker back and forth.
    LineModes afterLoad(LineModes loaded, const std::optional<StaffShellPrefs>& shown);

    // Forgets the modes the backend confirmed, as when another staff member signs in.
    void forgetConfirmed() { confirmed_.clear(); }

private:
    support::Task<void> run(support::TaskHandle previous, LineModes modes, LineMode mode,
                            std::vector<std::string> lines, Uuid user, long sequence,
                            support::Promise<std::optional<std::string>> answer);
    support::Task<void> revert(long sequence, Uuid user);
    void lowerInFlight();

    Owner& owner_;
    std::shared_ptr<CallsBackend> backend_;
    const support::Clock& clock_;
    LineModes confirmed_;
    long sequence_ = 0;
    long inFlight_ = 0;
    // The latest save, and the earlier ones still under way; cancelled with the saver.
    support::ScopedTask latest_;
    std::vector<support::ScopedTask> earlier_;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
