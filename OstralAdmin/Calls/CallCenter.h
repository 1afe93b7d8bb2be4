#pragma once

#include <OstralAdmin/Calls/CallFeed.h>
#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/CallPanel.h>
#include <OstralAdmin/Calls/CallsBackend.h>
#include <OstralAdmin/Calls/LineModeSaver.h>
#include <OstralAdmin/Calls/PortalTabOpener.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <OstralAdmin/Platform/NetworkMonitor.h>
#include <OstralAdmin/Platform/SleepMonitor.h>
#include <OstralAdmin/Session/SessionSource.h>
#include <OstralShellKit/CallContext.h>
#include <OstralShellKit/CallListenerEvent.h>
#include <OstralShellKit/CallRegistry.h>
#include <OstralShellKit/LineMode.h>
#include <OstralShellKit/ReceivingHealth.h>
#include <OstralShellKit/ShellConfig.h>
#include <OstralShellKit/StaffShellPrefs.h>
#include <OstralShellKit/Uuid.h>
#include <Support/Clock.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Everything the call center drives or listens to. The references must outlive it.
struct CallCenterParts {
    SessionSource& session;
    std::shared_ptr<CallsBackend> backend;
    std::shared_ptr<CallFeed> feed;
    std::shared_ptr<RingEngine> ring;
    std::shared_ptr<CallNotifier> notifier;
    CallPanelFactory makePanel;
    PortalTabOpener& tabs;
    NetworkMonitor& network;
    SleepMonitor& sleep;
    const support::Clock& clock;
    support::TimerSource& timers;
};

// Call alerting on this desk: follows the signed-in staff member, runs the call feed for them,
// keeps the ringing calls from the feed's events and a one-second tick, and after every change
// rings, shows the panel and notifies accordingly. Also records acknowledgements, loads each
// ringing call's context, tracks whether the desk really receives calls, and saves the ring
// settings and line modes. Main thread only; lives as long as the application.
class CallCenter : public std::enable_shared_from_this<CallCenter>, private LineModeSaver::Owner {
    struct PrivateTag {};

public:
    // How often the feed is restarted at most while it is down.
    static constexpr double restartInterval = 15.0;
    // How long a test ring plays.
    static constexpr double testRingSeconds = 3.0;

    static std::shared_ptr<CallCenter> create(CallCenterParts parts);
    CallCenter(PrivateTag, CallCenterParts parts);
    ~CallCenter() override;
    CallCenter(const CallCenter&) = delete;
    CallCenter& operator=(const CallCenter&) = delete;

    // Published state; each notifies only on a real change.
    support::Observable<CallOutput>& output() { return output_; }
    support::Observable<ShellConfig>& config() { return config_; }
    support::Observable<std::optional<StaffShellPrefs>>& prefs() { return prefs_; }
    support::Observable<std::map<Uuid, CallContextState>>& contexts() { return contexts_; }
    support::Observable<ReceivingState>& receivingState() { return receivingState_; }
    support::Observable<bool>& notificationsAllowed() { return notificationsAllowed_; }
    support::Observable<std::optional<Uuid>>& userId() { return userId_; }

    // The menu-bar status line.
    std::string statusText() const;
    // The staff member's lines that the configuration knows, in their order.
    std::vector<std::string> myLines() const;
    // The labels of those of myLines() that ring.
    std::vector<std::string> ringingLines() const;
    // The mode `line` alerts in.
    LineMode mode(const std::string& line) const;
    // The one mode of all of myLines(); none when they differ or there are no preferences.
    std::optional<LineMode> allLinesMode() const;
    // Whether this desk rings for the staff member's calls, so that the portal page need not.
    bool desktopRings() const;

    // Wires everything up and begins following the session; runs once.
    void start();

    // The staff member handled the call here; `via` says where, for the log only.
    void acknowledge(const Uuid& id, const std::string& via);
    // Acknowledges the call and opens its record in the portal.
    void openCard(const Uuid& id, const std::string& via);
    // Plays the recruiting tone for three seconds, unless a real call rings.
    void testRing(const std::optional<std::string>& deviceUID, std::optional<double> volume);
    // Saves the ring device and volume; the message for the user.
    support::Task<std::string> saveRingSettings(std::optional<std::string> deviceUID,
                                                double volume);
    // Puts `lines` into `mode`, shown at once and saved in order; a message only on failure.
    support::Task<std::optional<std::string>> setLineMode(LineMode mode,
                                                          std::vector<std::string> lines);

private:
    using LineModes = LineModeSaver::LineModes;

    void track(support::TaskHandle task);
    void scheduleSessionSync();
    support::Task<void> syncSessionSoon();
    void syncSession();
    // Why the feed is restarted: `feedDown` by the tick while the feed does not receive, which a
    // feed that has come back makes moot; `other` for a new user, the network's return or a wake.
    enum class RestartReason { feedDown, other };
    void restartListener(RestartReason reason);
    support::Task<void> runRestart(support::TaskHandle previous);
    support::Task<void> setUpNotifications();
    support::Task<void> tickLoop();
    void tick();
    void networkChanged(bool up);
    support::Task<void> afterWake();
    void updateHealth(support::Date now);
    void handleEvent(const CallListenerEvent& event);
    support::Task<void> reloadConfig();
    support::Task<void> reloadPrefs() override;
    void receive(const LiveCall& call, support::Date now, double age);
    void applyOutput();
    std::shared_ptr<CallPanel> panel();
    void loadContext(const Uuid& id);
    support::Task<void> fetchContext(Uuid id);
    support::Task<void> loadConfig();
    support::Task<void> loadPrefs(Uuid user);
    support::Task<void> insertAcknowledgement(Uuid id);
    support::Task<void> endTestRing();
    std::optional<Uuid> signedInUser() const override;
    void showLineModes(const LineModes& modes) override;
    const StaffShellPrefs& prefsOrEmpty() const;

    SessionSource& session_;
    std::shared_ptr<CallsBackend> backend_;
    std::shared_ptr<CallFeed> feed_;
    std::shared_ptr<RingEngine> ring_;
    std::shared_ptr<CallNotifier> notifier_;
    CallPanelFactory makePanel_;
    std::shared_ptr<CallPanel> panel_;
    PortalTabOpener& tabs_;
    NetworkMonitor& network_;
    SleepMonitor& sleep_;
    const support::Clock& clock_;
    support::TimerSource& timers_;

    support::Observable<CallOutput> output_{CallOutput::empty()};
    support::Observable<ShellConfig> config_{ShellConfig::standard()};
    support::Observable<std::optional<StaffShellPrefs>> prefs_{std::nullopt};
    support::Observable<std::map<Uuid, CallContextState>> contexts_;
    support::Observable<ReceivingState> receivingState_{ReceivingState::off};
    support::Observable<bool> notificationsAllowed_{true};
    support::Observable<std::optional<Uuid>> userId_{std::nullopt};

    CallRegistry registry_;
    ReceivingHealth health_;
    std::map<Uuid, LiveCall> recent_;
    bool subscribed_ = false;
    bool networkUp_ = true;
    bool started_ = false;
    support::ScopedTask restartTask_;
    // A restart is waiting for the one before it to finish; later requests join it.
    bool restartQueued_ = false;
    // Every request the waiting restart serves came from a feed that was down.
    bool queuedRestartOnlyWhileDown_ = false;
    // Absent: no restart yet, which counts as long ago.
    std::optional<support::Date> lastRestartAt_;
    long prefsLoadSeq_ = 0;
    support::ScopedTask ticker_;
    support::ScopedTask testRingStop_;
    std::vector<support::ScopedTask> tasks_;
    support::Subscription feedEvents_;
    support::Subscription notifierActions_;
    support::Subscription openPathRequests_;
    support::Subscription wakeObserver_;
    support::Subscription pathObserver_;
    support::Subscription phaseObserver_;
    support::Subscription sessionObserver_;
    LineModeSaver lineModes_;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace ostral
