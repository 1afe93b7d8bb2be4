#pragma once

#include <OstralShellKit/CatchUpCall.h>
#include <OstralShellKit/LiveCall.h>
#include <OstralShellKit/Uuid.h>

#include <variant>
#include <vector>

namespace ostral {

// What the call listener reports to its owner, one case per kind of change on its channel.
namespace CallListenerEvents {

// A new live call row.
struct Inserted {
    LiveCall call;
    bool operator==(const Inserted&) const = default;
};

// The calls ringing when the channel (re)subscribed; may be empty.
struct CaughtUp {
    std::vector<CatchUpCall> calls;
    bool operator==(const CaughtUp&) const = default;
};

// This live call now has `ended_at` set.
struct Ended {
    Uuid id;
    bool operator==(const Ended&) const = default;
};

// The staff member acknowledged this call, on this desk or another.
struct Acked {
    Uuid id;
    bool operator==(const Acked&) const = default;
};

// The channel's status changed; true only for subscribed.
struct Status {
    bool subscribed = false;
    bool operator==(const Status&) const = default;
};

// A row of `shell_config` changed.
struct ConfigChanged {
    bool operator==(const ConfigChanged&) const = default;
};

// The staff member's `staff_shell_prefs` row changed.
struct PrefsChanged {
    bool operator==(const PrefsChanged&) const = default;
};

} // namespace CallListenerEvents

using CallListenerEvent =
    std::variant<CallListenerEvents::Inserted, CallListenerEvents::CaughtUp,
                 CallListenerEvents::Ended, CallListenerEvents::Acked, CallListenerEvents::Status,
                 CallListenerEvents::ConfigChanged, CallListenerEvents::PrefsChanged>;

} // namespace ostral
