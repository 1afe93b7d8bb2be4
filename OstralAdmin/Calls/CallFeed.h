#pragma once

#include <OstralShellKit/CallListenerEvent.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Task.h>

#include <functional>

namespace ostral {

// The realtime feed of calls for one staff member, as the call center drives it: start it for a
// user, stop it, and hear its events through `onEvent`. Main thread only.
class CallFeed {
public:
    virtual ~CallFeed() = default;

    // Called on the main thread with every event; events are dropped while it is empty.
    std::function<void(const CallListenerEvent&)> onEvent;

    // Opens and subscribes the feed for `userId`; does nothing while it is open already.
    virtual support::Task<void> start(Uuid userId) = 0;
    // Closes the feed; harmless when nothing is open.
    virtual support::Task<void> stop() = 0;

protected:
    CallFeed() = default;
    CallFeed(const CallFeed&) = default;
    CallFeed& operator=(const CallFeed&) = default;
};

} // namespace ostral
