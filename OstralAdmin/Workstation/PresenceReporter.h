#pragma once

#include <OstralAdmin/Platform/IdleTime.h>
#include <OstralAdmin/Session/SessionSource.h>
#include <OstralAdmin/Workstation/PresenceBackend.h>
#include <OstralShellKit/PresenceBeat.h>
#include <Support/Clock.h>
#include <Support/Log.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// What the reporter reads of the desk at each evaluation.
struct PresenceInputs {
    // The desk receives calls (the call center's receiving state).
    std::function<bool()> receiving;
    // The labels of the staff member's lines that ring, in their order.
    std::function<std::vector<std::string>()> ringingLines;
    // The idle-lock minutes of the shell configuration, whether or not the lock is on.
    std::function<int()> idleLockMinutes;
    // The shell is locked.
    std::function<bool()> locked;
};

// Tells the backend whether this desk receives calls, is merely online or is away: every 15
// seconds it works out the beat and writes it when it changed or the last write is a minute
// old, and at once when asked (the lock locking or unlocking). Main thread only.
class PresenceReporter : public std::enable_shared_from_this<PresenceReporter> {
public:
    static constexpr double interval = 15.0;
    // The client column of this desk's rows, which the portal reads.
    static constexpr const char* client = "mac";

    struct Parts {
        SessionSource& session;
        std::shared_ptr<PresenceBackend> backend;
        const IdleTime& idle;
        PresenceInputs inputs;
        const support::Clock& clock;
        support::TimerSource& timers;
        std::optional<std::string> appVersion;
    };

    explicit PresenceReporter(Parts parts);

    // Starts the 15-second evaluations and evaluates once; runs once.
    void start();
    // Evaluates and writes when the beat is due, or whenever `force` is set. A write already on
    // its way is never doubled.
    void beat(bool force);

private:
    support::Task<void> loop();
    support::Task<void> write(PresenceRow row, PresenceBeat beat);

    Parts parts_;
    std::optional<PresenceBeat> last_;
    std::optional<Date> sentAt_;
    bool sending_ = false;
    bool started_ = false;
    support::ScopedTask timer_;
    support::ScopedTask writing_;
    const support::Logger log_{support::kAppSubsystem, "presence"};
};

} // namespace ostral
