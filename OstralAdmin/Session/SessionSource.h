#pragma once

#include <OstralShellKit/Phase.h>
#include <Supabase/Session.h>
#include <Support/Observable.h>
#include <Support/Task.h>

#include <optional>

namespace ostral {

// What the controllers that follow the sign-in (call center, presence, release watcher) see of
// the session controller. Main thread only.
class SessionSource {
public:
    virtual ~SessionSource() = default;

    virtual support::Observable<Phase>& phase() = 0;
    // The admitted session; absent when nobody is signed in.
    virtual support::Observable<std::optional<supabase::Session>>& session() = 0;
    // Refreshes the tokens when a session exists; failures are ignored.
    virtual support::Task<void> refreshIfSignedIn() = 0;
};

} // namespace ostral
