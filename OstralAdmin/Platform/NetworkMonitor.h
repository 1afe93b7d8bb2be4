#pragma once

#include <Support/Observable.h>

#include <functional>

namespace ostral {

// Whether the desk has a usable network path (the system's reachability, not the backend's).
// Main thread only.
class NetworkMonitor {
public:
    virtual ~NetworkMonitor() = default;

    // The last known state; true until the system has said otherwise.
    virtual bool isNetworkUp() const = 0;
    // Calls `observer` on the main thread with every reported path state, repeated states
    // included (callers compare with what they had).
    virtual support::Subscription observe(std::function<void(bool up)> observer) = 0;
};

} // namespace ostral
