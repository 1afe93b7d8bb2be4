#pragma once

#include <OstralAdmin/CallCenter.h>
#include <OstralAdmin/CallListener.h>
#include <OstralAdmin/CallNotifier.h>
#include <OstralAdmin/CallPanel.h>
#include <OstralAdmin/Platform/Linux/GioNetworkMonitor.h>
#include <OstralAdmin/Platform/Linux/LibnotifyServer.h>
#include <OstralAdmin/Platform/Linux/Login1SleepMonitor.h>
#include <OstralAdmin/Platform/Linux/PulseAudioSystem.h>
#include <OstralAdmin/Platform/WebsiteDataStore.h>
#include <OstralAdmin/PortalTabOpener.h>
#include <OstralAdmin/RingEngine.h>
#include <OstralAdmin/SessionController.h>
#include <OstralAdmin/SupabaseCallsBackend.h>
#include <OstralAdmin/SupabaseSessionBackend.h>
#include <OstralKit/OstralSupabase.h>
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/Clock.h>
#include <Support/MainContext.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One desk of the shell, put together the way the application does it, on the real platform
// services: the session controller and the call center over one backend client, the ring engine
// on PulseAudio, the notifier on libnotify, the network path from GIO and sleep from logind. The
// panel and the window router, which have no implementation yet, are recorders. For tests and
// benchmarks that run against the local backend and the services of the test fixtures.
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

// The portal's website data belongs to the web engine, which these desks do not run.
class UnusedWebsiteData final : public WebsiteDataStore {
public:
    support::Task<void> removeAllData() override {
        ++removals;
        co_return;
    }

    int removals = 0;
};

// The platform services, shared by every desk of one process.
struct DeskPlatform {
    PulseAudioSystem audio;
    LibnotifyServer notifications;
    GioNetworkMonitor network;
    Login1SleepMonitor sleep;
};

class Desk {
public:
    // A desk against the backend at `url`, keeping its session in `store` (a fresh memory store
    // when none is given).
    Desk(DeskPlatform& platform, const std::string& url, const std::string& anonKey,
         std::shared_ptr<supabase::SessionStore> store = nullptr)
        : client(makeClient(url, anonKey, std::move(store)))
        , session(
              std::make_shared<SessionController>(std::make_shared<SupabaseSessionBackend>(client),
                                                  websiteData, platform.sleep, clock, timers))
        , ring(std::make_shared<RingEngine>(platform.audio, clock))
        , notifier(std::make_shared<CallNotifier>(platform.notifications))
        , panel(std::make_shared<RecordingPanel>())
        , calls(CallCenter::create(CallCenterParts{
              .session = *session,
              .backend = std::make_shared<SupabaseCallsBackend>(client),
              .feed = CallListener::create(client),
              .ring = ring,
              .notifier = notifier,
              .makePanel = [panel = panel] { return panel; },
              .tabs = tabs,
              .network = platform.network,
              .sleep = platform.sleep,
              .clock = clock,
              .timers = timers,
          })) {}

    ~Desk() { ring->stop(); }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // Starts the session controller and the call center, as the application does at launch.
    void start() {
        session->start();
        calls->start();
    }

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

    support::SystemClock clock;
    support::MainLoopTimerSource timers;
    std::shared_ptr<supabase::Client> client;
    UnusedWebsiteData websiteData;
    RecordingTabs tabs;
    std::shared_ptr<SessionController> session;
    std::shared_ptr<RingEngine> ring;
    std::shared_ptr<CallNotifier> notifier;
    std::shared_ptr<RecordingPanel> panel;
    std::shared_ptr<CallCenter> calls;

private:
    static std::shared_ptr<supabase::Client>
    makeClient(const std::string& url, const std::string& anonKey,
               std::shared_ptr<supabase::SessionStore> store) {
        supabase::ClientOptions options = OstralSupabase::clientOptions(false);
        options.auth.sessionStore =
            store ? std::move(store) : std::make_shared<supabase::MemorySessionStore>();
        return supabase::Client::create(url, anonKey, options);
    }
};

} // namespace ostral::testing
