#pragma once

#include <OstralShellKit/CallListenerEvent.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Signal.h>
#include <Support/Task.h>

namespace ostral {

// The realtime feed of calls for one staff member, as the call center drives it: start it for a
// user, stop it, and hear its events through `events()`. Main thread only.
class CallFeed {
public:
    virtual ~CallFeed() = default;
    CallFeed(const CallFeed&) = delete;
    CallFeed& operator=(const CallFeed&) = delete;

    // Every event, on the main thread; an event nobody listens to is dropped.
    support::Signal<const CallListenerEvent&>& events() { return events_; }

    // Opens and subscribes the feed for `userId`; does nothing while it is open already.
    virtual support::Task<void> start(Uuid userId) = 0;
    // Closes the feed; harmless when nothing is open.
    virtual support::Task<void> stop() = 0;

protected:
    CallFeed() = default;

private:
    support::Signal<const CallListenerEvent&> events_;
};

} // namespace ostral
