#pragma once

#include <Support/Task.h>

namespace ostral {

// The persistent website data store that every portal web view shares (cookies, local storage,
// caches). Main thread only.
class WebsiteDataStore {
public:
    virtual ~WebsiteDataStore() = default;

    // Removes all data of every type, modified at any time; resolves once it is gone. Failures
    // are the store's to log: signing out goes on regardless.
    virtual support::Task<void> removeAllData() = 0;
};

} // namespace ostral
