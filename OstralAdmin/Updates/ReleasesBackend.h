#pragma once

#include <OstralShellKit/MacRelease.h>
#include <OstralShellKit/Uuid.h>
#include <Supabase/Error.h>
#include <Support/Signal.h>
#include <Support/Task.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {

// What the release watcher reads of the backend: the version floor of this application, its
// mandatory releases, and the releases published while someone is signed in. Main thread only.
class ReleasesBackend {
public:
    virtual ~ReleasesBackend() = default;

    // The `min_version` of this application's floor row; none without a row.
    virtual support::Task<supabase::Result<std::optional<std::string>>> loadFloor() = 0;
    // The mandatory releases on this application's channel.
    virtual support::Task<supabase::Result<std::vector<MacRelease>>> loadMandatoryReleases() = 0;

    // Opens the live feed of releases published on the channel, for `userId`, under a topic of
    // its own; each readable release is passed to `releases()`, others are logged and skipped.
    virtual support::Task<supabase::Result<void>> openFeed(Uuid userId) = 0;
    // Closes the feed; harmless when none is open.
    virtual support::Task<void> closeFeed() = 0;

    support::Signal<const MacRelease&>& releases() { return releases_; }

private:
    support::Signal<const MacRelease&> releases_;
};

} // namespace ostral
