/*
 * Builds the controllers of one desk over a shared backend client and connects them: the session
 * controller, the ring engine and the notifier are made first, then the call center, which is
 * handed references to the session and to the desk's own clock and timers and shares the ring and
 * the notifier. `start` starts the session before the call center, and the destructor releases the
 * ring. `makeDeskClient` makes a client with the build's options around a given session store.
 */
#include <OstralAdmin/App/Desk.h>
#include <OstralAdmin/Calls/CallListener.h>
#include <OstralAdmin/Calls/SupabaseCallsBackend.h>
#include <OstralAdmin/Session/SupabaseSessionBackend.h>
#include <OstralKit/OstralSupabase.h>

#include <utility>

namespace ostral {

// The initializers run in the order the members are declared in the header, where `clock` and
// `timers` come before `client` and `session`; that is why `clock`, `timers` and `client` are
// already built when the session controller and the call center are given them here.
Desk::Desk(DeskPlatform& platform, std::shared_ptr<supabase::Client> backendClient,
           DeskSurfaces surfaces)
    : client(std::move(backendClient))
    , session(std::make_shared<SessionController>(std::make_shared<SupabaseSessionBackend>(client),
                                                  surfaces.websiteData, platform.sleep, clock,
                                                  timers))
    , ring(std::make_shared<RingEngine>(platform.audio, clock))
    , notifier(std::make_shared<CallNotifier>(platform.notifications))
    , calls(CallCenter::create(CallCenterParts{
          .session = *session,
          .backend = std::make_shared<SupabaseCallsBackend>(client),
          .feed = CallListener::create(client),
          .ring = ring,
          .notifier = notifier,
          .makePanel = std::move(surfaces.makePanel),
          .tabs = surfaces.tabs,
          .network = platform.network,
          .sleep = platform.sleep,
          .clock = clock,
          .timers = timers,
      })) {}

// The ring is the one thing that goes on by itself; a desk that goes stops it and lets go of the
// playback it holds open.
Desk::~Desk() {
    // The body runs before any member is destroyed, so `ring` is still held here; the call center
    // keeps its own shared reference to the ring, and the explicit release stops playback
    // whichever of them goes last.
    ring->release();
}

// The call center's `start` reads the session's phase and session at once and then follows their
// changes, so the session controller is started first.
void Desk::start() {
    session->start();
    calls->start();
}

std::shared_ptr<supabase::Client> makeDeskClient(const std::string& url, const std::string& anonKey,
                                                 std::shared_ptr<supabase::SessionStore> store) {
    // The build's client options with only the session store replaced, so the desk and its tests
    // talk to the backend the same way and differ only in where the session is kept.
    supabase::ClientOptions options = OstralSupabase::clientOptions(false);
    options.auth.sessionStore = std::move(store);
    return supabase::Client::create(url, anonKey, options);
}

} // namespace ostral
