#pragma once

#include <OstralAdmin/App/Desk.h>
#include <OstralAdmin/Calls/CallPanel.h>
#include <OstralAdmin/Calls/PortalTabOpener.h>
#include <OstralAdmin/Platform/WebsiteDataStore.h>
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/MainContext.h>
#include <Support/Task.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The application's desk for tests and benchmarks that run against the local backend and the
// services of the test fixtures. The windows that have no implementation yet (the call panel,
// the window router) are recorders, and the web engine, which these desks do not run, gets a
// website data store that counts its removals.
namespace ostral::testing {

class RecordingPanel final : public CallPanel {
public:
    void update(const std::vector<ActiveCall>& panel) override {
        shown = panel;
        ++updates;
    }

    bool shows(const Uuid& id) const {
        for (const auto& call : shown) {
            if (call.call.id == id) {
                return true;
            }
        }
        return false;
    }

    std::vector<ActiveCall> shown;
    int updates = 0;
};

class RecordingTabs final : public PortalTabOpener {
public:
    void openTab(const std::optional<std::string>& path) override { opened.push_back(path); }

    std::vector<std::optional<std::string>> opened;
};

class UnusedWebsiteData final : public WebsiteDataStore {
public:
    support::Task<void> removeAllData() override {
        ++removals;
        co_return;
    }

    int removals = 0;
};

using ostral::DeskPlatform;

// The recorders come first, so that they exist before the desk that is given them.
struct DeskRecorders {
    UnusedWebsiteData websiteData;
    RecordingTabs tabs;
    std::shared_ptr<RecordingPanel> panel = std::make_shared<RecordingPanel>();
};

class Desk : public DeskRecorders, public ostral::Desk {
public:
    // A desk against the backend at `url`, keeping its session in `store` (a fresh memory store
    // when none is given).
    Desk(DeskPlatform& platform, const std::string& url, const std::string& anonKey,
         std::shared_ptr<supabase::SessionStore> store = nullptr)
        : ostral::Desk(platform,
                       makeDeskClient(url, anonKey,
                                      store ? std::move(store)
                                            : std::make_shared<supabase::MemorySessionStore>()),
                       DeskSurfaces{
                           .makePanel = [recorder = panel] { return recorder; },
                           .tabs = tabs,
                           .websiteData = websiteData,
                       }) {}

    // Signs in and waits until the desk is signed in and its call feed is subscribed.
    bool signIn(const std::string& email, const std::string& password,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        support::spawn(session->signIn(email, password));
        return waitUntil(
            [this] {
                return session->phase().get() == Phase::signedIn &&
                       calls->receivingState().get() == ReceivingState::receiving;
            },
            timeout);
    }

    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return support::iterateUntil(condition, timeout);
    }
};

} // namespace ostral::testing
