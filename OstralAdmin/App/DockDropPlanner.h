#pragma once

#include <OstralShellKit/DockDrop.h>
#include <Support/Task.h>

#include <vector>

namespace ostral {

// Plans the upload of files handed to the application on a worker thread, because reading
// folders of a slow or network disk must not hold up the main loop (the ring plays from it).
// The task resumes on the main thread with the plan.
support::Task<DockDrop::Plan> planDroppedFiles(std::vector<DockDrop::Url> urls);

} // namespace ostral
