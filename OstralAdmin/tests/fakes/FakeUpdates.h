#pragma once

#include "FakeCallsBackend.h"

#include <OstralAdmin/Platform/Updater.h>
#include <OstralAdmin/Updates/ReleasesBackend.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral::fakes {

// An updater that records what it was asked; the test plays its reports.
class FakeUpdater final : public Updater {
public:
    std::optional<std::string> startFailure;
    bool automatic = false;
    bool checkable = true;
    int backgroundChecks = 0;
    int userChecks = 0;
    int installs = 0;

    std::optional<std::string> start() override { return startFailure; }
    void enableAutomaticUpdates() override { automatic = true; }
    bool canCheckNow() const override { return checkable; }
    void checkInBackground() override { ++backgroundChecks; }
    void checkByUser() override { ++userChecks; }

    void finishDownload(const std::string& version) {
        downloaded().emit(version, [this] { ++installs; });
    }
};

// The release tables and feed, scripted by the test.
class FakeReleasesBackend final : public ReleasesBackend {
public:
    FakeReleasesBackend() {
        floorLoad.answer = [this] { return supabase::Result<std::optional<std::string>>(floor); };
        releasesLoad.answer = [this] {
            return supabase::Result<std::vector<MacRelease>>(mandatory);
        };
        feedOpen.answer = [] { return supabase::Result<void>(); };
    }

    std::optional<std::string> floor;
    std::vector<MacRelease> mandatory;
    FakeOperation<std::optional<std::string>> floorLoad;
    FakeOperation<std::vector<MacRelease>> releasesLoad;
    FakeOperation<void> feedOpen;
    // The users of the feeds opened, in order, and how many are open now.
    std::vector<std::string> feedsOpened;
    int openFeeds = 0;

    support::Task<supabase::Result<std::optional<std::string>>> loadFloor() override {
        co_return co_await floorLoad.run();
    }
    support::Task<supabase::Result<std::vector<MacRelease>>> loadMandatoryReleases() override {
        co_return co_await releasesLoad.run();
    }
    support::Task<supabase::Result<void>> openFeed(Uuid userId) override {
        feedsOpened.push_back(userId.lowercased());
        ++openFeeds;
        co_return co_await feedOpen.run();
    }
    support::Task<void> closeFeed() override {
        openFeeds = 0;
        co_return;
    }

    // A release published while the feed is open.
    void publish(const MacRelease& release) { releases().emit(release); }
};

} // namespace ostral::fakes
