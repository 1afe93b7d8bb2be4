#pragma once

#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/CallPanel.h>
#include <OstralAdmin/Calls/PortalTabOpener.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <OstralAdmin/Platform/Linux/DBusNotificationServer.h>
#include <OstralAdmin/Platform/Linux/GioNetworkMonitor.h>
#include <OstralAdmin/Platform/Linux/Login1SleepMonitor.h>
#include <OstralAdmin/Platform/Linux/PulseAudioSystem.h>
#include <OstralAdmin/Platform/WebsiteDataStore.h>
#include <OstralAdmin/Session/SessionController.h>
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/Clock.h>
#include <Support/TimerSource.h>

#include <memory>
#include <string>

namespace ostral {

// The system services of the desk, one of each per process: audio on PulseAudio, notifications
// over D-Bus, the network path from GIO and sleep and wake from logind.
struct DeskPlatform {
    PulseAudioSystem audio;
    DBusNotificationServer notifications;
    GioNetworkMonitor network;
    Login1SleepMonitor sleep;
};

// What the desk's windows give it: the call panel (made the first time a call shows), the
// window router's portal tabs, and the web engine's website data, which signing out clears.
// The references must outlive the desk.
struct DeskSurfaces {
    CallPanelFactory makePanel;
    PortalTabOpener& tabs;
    WebsiteDataStore& websiteData;
};

// The controllers of one desk and the order in which they are made and connected: the session
// controller over the backend client, then the ring engine, the notifier and the call center,
// which follows the session. The application makes one at launch; the end-to-end tests and the
// benchmarks make theirs the same way. Main thread only.
class Desk {
public:
    Desk(DeskPlatform& platform, std::shared_ptr<supabase::Client> client, DeskSurfaces surfaces);
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // Starts the session controller and the call center, as the application does at launch.
    void start();

    support::SystemClock clock;
    support::MainLoopTimerSource timers;
    std::shared_ptr<supabase::Client> client;
    std::shared_ptr<SessionController> session;
    std::shared_ptr<RingEngine> ring;
    std::shared_ptr<CallNotifier> notifier;
    std::shared_ptr<CallCenter> calls;
};

// The backend client as the desk uses it (the build's client options), for the backend at `url`
// and its anonymous key, keeping the session in `store`. The application's own client is
// OstralSupabase::makeClient(false), the same options with the build's URL and the secure store.
std::shared_ptr<supabase::Client> makeDeskClient(const std::string& url, const std::string& anonKey,
                                                 std::shared_ptr<supabase::SessionStore> store);

} // namespace ostral
