/*
 * Keeps the signed-in staff member's live calls and turns them into a ring, a call panel and
 * notifications. Listener events, network changes, wake-ups and session changes all feed a call
 * registry, and each change ends in `applyOutput`, which computes the output and drives the ring,
 * the panel and the notifier. Listener restarts are chained so that only one runs at a time: each
 * reloads the config and the prefs and then restarts the feed for the current user. A one-second
 * tick prunes expired calls, updates the receiving state and restarts a feed that stopped
 * receiving. `start` must be called once, on a center made by `create`.
 */
#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Calls/PrefsMessages.h>
#include <OstralShellKit/CallSurfaces.h>
#include <OstralShellKit/Date.h>
#include <Support/Awaitables.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <type_traits>
#include <utility>

namespace ostral {

using support::Date;
using support::Task;
using support::TaskHandle;

namespace {

// The tone of the first of the staff member's lines that rings: the one a call most likely needs.
RingTone likelyTone(const ShellConfig& config, const std::optional<StaffShellPrefs>& prefs) {
    // Lines are tried in the order of the prefs; one counts only if the config has a policy for it
    // with audio on and its effective mode is ring. With no prefs, or no such line, the recruiting
    // tone is used.
    if (prefs) {
        for (const auto& line : prefs->lines) {
            const auto policy = config.lines.find(line);
            if (policy != config.lines.end() && policy->second.audio &&
                prefs->effectiveMode(line, config) == LineMode::ring) {
                return policy->second.tone;
            }
        }
    }
    return RingTone::recruiting;
}

// The first 8 characters of a call id in lower case, as log lines name calls.
std::string shortId(const Uuid& id) {
    // An id whose lower-case text starts "0a1b2c3d-" is logged as "0a1b2c3d".
    return id.lowercased().substr(0, 8);
}

std::string shortIds(const std::vector<ActiveCall>& calls) {
    std::vector<std::string> ids;
    ids.reserve(calls.size());
    for (const auto& active : calls) {
        ids.push_back(shortId(active.call.id));
    }
    // Joined with commas; no calls gives an empty string.
    return fmt::format("{}", fmt::join(ids, ","));
}

std::vector<Uuid> idsOf(const std::vector<ActiveCall>& calls) {
    std::vector<Uuid> ids;
    ids.reserve(calls.size());
    for (const auto& active : calls) {
        ids.push_back(active.call.id);
    }
    return ids;
}

// The failure of a backend call, for the log.
template <typename T>
std::string describe(const supabase::Result<T>& result) {
    return result.error().description();
}

} // namespace

// The center is always owned by a shared pointer, which `start` and every spawned task rely on
// through `weak_from_this` and `shared_from_this`.
std::shared_ptr<CallCenter> CallCenter::create(CallCenterParts parts) {
    return std::make_shared<CallCenter>(PrivateTag{}, std::move(parts));
}

CallCenter::CallCenter(PrivateTag, CallCenterParts parts)
    : session_(parts.session)
    , backend_(std::move(parts.backend))
    , feed_(std::move(parts.feed))
    , ring_(std::move(parts.ring))
    , notifier_(std::move(parts.notifier))
    , makePanel_(std::move(parts.makePanel))
    , tabs_(parts.tabs)
    , network_(parts.network)
    , sleep_(parts.sleep)
    , clock_(parts.clock)
    , timers_(parts.timers)
    , lineModes_(*this, backend_, clock_) {}

CallCenter::~CallCenter() = default;

const StaffShellPrefs& CallCenter::prefsOrEmpty() const {
    // A single empty prefs shared by every caller, so that callers always get a reference even
    // before any prefs have loaded.
    static const StaffShellPrefs empty = StaffShellPrefs::empty();
    return prefs_.get() ? *prefs_.get() : empty;
}

std::string CallCenter::statusText() const {
    return CallSurfaces::statusText(receivingState_.get(), userId_.get().has_value(), prefs_.get(),
                                    config_.get());
}

std::vector<std::string> CallCenter::myLines() const {
    // Nothing before prefs have loaded; after that, the prefs' lines as the current config
    // resolves them.
    return prefs_.get() ? prefs_.get()->configuredLines(config_.get()) : std::vector<std::string>{};
}

std::vector<std::string> CallCenter::ringingLines() const {
    const ShellConfig& config = config_.get();
    std::vector<std::string> labels;
    for (const auto& line : myLines()) {
        if (prefsOrEmpty().effectiveMode(line, config) == LineMode::ring) {
            // Labels come in the order of `myLines`; a line whose effective mode is not ring is
            // left out.
            labels.push_back(config.lines.at(line).label);
        }
    }
    return labels;
}

LineMode CallCenter::mode(const std::string& line) const {
    return prefsOrEmpty().effectiveMode(line, config_.get());
}

std::optional<LineMode> CallCenter::allLinesMode() const {
    if (!prefs_.get()) {
        return std::nullopt;
    }
    // Nothing before prefs have loaded; otherwise one mode for all of the user's lines as
    // `combinedMode` works it out.
    return prefs_.get()->combinedMode(myLines(), config_.get());
}

bool CallCenter::desktopRings() const {
    const ShellFlags& flags = config_.get().flags;
    // The desk rings only when every one of these holds: a user is signed in, the listener and
    // ring flags are on, the state is other than not receiving, and loaded prefs name at least one
    // line.
    return userId_.get().has_value() && flags.listener && flags.ring &&
           receivingState_.get() != ReceivingState::notReceiving && prefs_.get() &&
           !prefs_.get()->lines.empty();
}

void CallCenter::start() {
    // A second call does nothing, so callbacks are never connected twice.
    if (started_) {
        return;
    }
    started_ = true;
    // Every callback holds only a weak pointer, so one that fires after the center is gone does
    // nothing.
    const std::weak_ptr<CallCenter> weak = weak_from_this();

    feedEvents_ = feed_->events().connect([weak](const CallListenerEvent& event) {
        if (auto self = weak.lock()) {
            self->handleEvent(event);
        }
    });
    notifierActions_ =
        notifier_->actions().connect([weak](CallNotifier::Action action, const Uuid& id) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Any action other than dismiss opens the call's card.
            if (action == CallNotifier::Action::dismiss) {
                self->acknowledge(id, "notification-dismiss");
            } else {
                self->openCard(id, "notification-open");
            }
        });
    openPathRequests_ = notifier_->openPathRequests().connect([weak](const std::string& path) {
        if (auto self = weak.lock()) {
            self->tabs_.openTab(path);
        }
    });
    track(support::spawn(weak, setUpNotifications()));

    // The current state is read before observing starts, since the observer reports only changes.
    networkUp_ = network_.isNetworkUp();
    pathObserver_ = network_.observe([weak](bool up) {
        if (auto self = weak.lock()) {
            self->networkChanged(up);
        }
    });
    wakeObserver_ = sleep_.observeWake([weak] {
        if (auto self = weak.lock()) {
            self->track(support::spawn(weak, self->afterWake()));
        }
    });
    // The tick loop is held in `ticker_` rather than in `tasks_`, because it never finishes and so
    // would never be pruned from that list.
    ticker_ = support::spawn(weak, tickLoop());

    // Phase and session changes only schedule a sync; `syncSessionSoon` yields first, so a phase
    // and a session that change together lead to one sync.
    phaseObserver_ = session_.phase().observe([weak](const Phase&) {
        if (auto self = weak.lock()) {
            self->scheduleSessionSync();
        }
    });
    sessionObserver_ = session_.session().observe([weak](const std::optional<supabase::Session>&) {
        if (auto self = weak.lock()) {
            self->scheduleSessionSync();
        }
    });
    // Applies the state the session has now, without waiting for a change.
    syncSession();
}

void CallCenter::track(TaskHandle task) {
    // Finished tasks are dropped on every call, which keeps the list down to the ones still
    // running; a task that is already done is never stored.
    std::erase_if(tasks_, [](const support::ScopedTask& held) { return held.isDone(); });
    if (!task.isDone()) {
        tasks_.emplace_back(std::move(task));
    }
}

// A phase and a session that change together are seen together: the sync runs once the
// current change has been announced to everyone.
void CallCenter::scheduleSessionSync() {
    track(support::spawn(weak_from_this(), syncSessionSoon()));
}

Task<void> CallCenter::syncSessionSoon() {
    co_await support::yield();
    syncSession();
}

void CallCenter::syncSession() {
    std::optional<Uuid> user;
    const auto& session = session_.session().get();
    // A user is known only in the signed-in phase with a session present; any other phase clears
    // it.
    if (session_.phase().get() == Phase::signedIn && session) {
        user = Uuid::parse(session->user.id);
    }
    // When the user has not changed (a phase change that keeps the same person, say), nothing
    // restarts.
    if (user == userId_.get()) {
        return;
    }
    userId_.set(user);
    lineModes_.forgetConfirmed();
    restartListener(RestartReason::other);
}

Task<void> CallCenter::setUpNotifications() {
    const bool allowed = co_await notifier_->setUp();
    notificationsAllowed_.set(allowed);
}

void CallCenter::restartListener(RestartReason reason) {
    // Set when a restart is asked for, not when it runs, so the tick's restart interval counts
    // from the request.
    lastRestartAt_ = clock_.now();
    const bool whileDown = reason == RestartReason::feedDown;
    // A restart still waiting for its turn reads the user when it runs, so it serves this request
    // as well; a second one would only reset the registry again right after it, silencing the
    // calls the first one had just caught up.
    if (restartQueued_) {
        // The queued restart may be dropped only if every request it serves came from the feed
        // being down: a feed-down request followed by any other one leaves this false, and the
        // restart then runs even if the feed has subscribed meanwhile.
        queuedRestartOnlyWhileDown_ = queuedRestartOnlyWhileDown_ && whileDown;
        return;
    }
    restartQueued_ = true;
    queuedRestartOnlyWhileDown_ = whileDown;
    // The previous restart is chained, not cancelled; it stays tracked so that it ends with us.
    TaskHandle previous = restartTask_.release();
    // Tracked so that the previous restart is held until it ends, even though the new one waits on
    // it.
    track(previous);
    restartTask_ = support::spawn(weak_from_this(), runRestart(std::move(previous)));
}

Task<void> CallCenter::runRestart(TaskHandle previous) {
    // Waiting for the previous restart keeps them from interleaving their stops and starts of the
    // feed.
    co_await previous.finished();
    if (queuedRestartOnlyWhileDown_) {
        // The restart before this one may just have subscribed; its status is delivered on a
        // later turn of the main loop than its end.
        co_await support::yield();
    }
    // Cleared before the first await of the restart itself, so a request made while it runs queues
    // a further restart instead of being folded into this one.
    restartQueued_ = false;
    if (queuedRestartOnlyWhileDown_ && subscribed_) {
        log_.notice("restart dropped: the feed is receiving again");
        co_return;
    }
    log_.notice("listener restart uid-present={}", userId_.get().has_value());
    // Stopping the feed and then clearing the subscription, the registry, the recent calls and the
    // contexts starts the new subscription from nothing; the catch-up after `feed_->start` fills
    // them again.
    co_await feed_->stop();
    subscribed_ = false;
    registry_.reset();
    recent_.clear();
    contexts_.set({});

    const std::optional<Uuid> user = userId_.get();
    // With nobody signed in, the prefs are cleared and health is disabled, so `applyOutput`
    // silences the ring, empties the panel and clears notifications.
    if (!user) {
        prefs_.set(std::nullopt);
        health_.setEnabled(false, clock_.now());
        updateHealth(clock_.now());
        applyOutput();
        co_return;
    }
    // Config loads before prefs because the prefs' lines and modes are read against it, and output
    // is applied before the feed starts, so the desk holds the right tone ready for the first
    // call.
    co_await loadConfig();
    co_await loadPrefs(*user);
    if (!health_.enabled) {
        health_.setEnabled(true, clock_.now());
    }
    updateHealth(clock_.now());
    applyOutput();
    co_await feed_->start(*user);
}

Task<void> CallCenter::tickLoop() {
    while (true) {
        // Runs for as long as the task held in `ticker_` does; each pass waits one second on the
        // desk's timers, then ticks.
        co_await support::sleepFor(timers_, std::chrono::seconds(1));
        tick();
    }
}

void CallCenter::tick() {
    const Date now = clock_.now();
    const std::size_t activeBefore = registry_.active.size();
    // Pruning only ever removes active calls, so a change shows in their number.
    registry_.prune(now);
    updateHealth(now);
    if (registry_.active.size() != activeBefore) {
        applyOutput();
    }
    // Due when no restart was ever asked for, or the last request is at least `restartInterval`
    // seconds old; this spaces the feed-down restarts the tick makes.
    const bool restartDue =
        !lastRestartAt_ || secondsBetween(*lastRestartAt_, now) >= restartInterval;
    // Only a desk that is not receiving, with the network up and a user signed in, restarts the
    // feed from the tick.
    if (receivingState_.get() == ReceivingState::notReceiving && networkUp_ &&
        userId_.get().has_value() && restartDue) {
        restartListener(RestartReason::feedDown);
    }
}

void CallCenter::networkChanged(bool up) {
    const bool wasUp = networkUp_;
    networkUp_ = up;
    updateHealth(clock_.now());
    // Only the change from down to up restarts the feed, and only with a user signed in; going
    // down just updates the health.
    if (!wasUp && up && userId_.get()) {
        restartListener(RestartReason::other);
    }
}

Task<void> CallCenter::afterWake() {
    // The session is refreshed first, so the restarted feed runs with the refreshed session.
    co_await session_.refreshIfSignedIn();
    restartListener(RestartReason::other);
}

void CallCenter::updateHealth(Date now) {
    health_.update(subscribed_, networkUp_, now);
    // With the listener flag off the state is `off`, whatever the health says.
    const ReceivingState state =
        config_.get().flags.listener ? health_.state(now) : ReceivingState::off;
    receivingState_.set(state);
}

// Every event ends in `applyOutput`, including the ones whose work continues in a spawned task,
// which applies output again when it finishes.
void CallCenter::handleEvent(const CallListenerEvent& event) {
    const Date now = clock_.now();
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, CallListenerEvents::Inserted>) {
                log_.notice("event inserted {} line={}", shortId(value.call.id), value.call.line);
                // A live insert has age 0; calls caught up after subscribing carry their own age
                // in seconds.
                receive(value.call, now, 0);
            } else if constexpr (std::is_same_v<T, CallListenerEvents::CaughtUp>) {
                log_.notice("caughtUp count={}", value.calls.size());
                for (const auto& caught : value.calls) {
                    receive(caught.call, now, caught.ageSeconds);
                }
            } else if constexpr (std::is_same_v<T, CallListenerEvents::Ended>) {
                log_.notice("ended {}", shortId(value.id));
                // Ended and acknowledged calls are both finished in the registry; output follows
                // after the visit.
                registry_.finish(value.id);
            } else if constexpr (std::is_same_v<T, CallListenerEvents::Acked>) {
                log_.notice("acked {}", shortId(value.id));
                registry_.finish(value.id);
            } else if constexpr (std::is_same_v<T, CallListenerEvents::Status>) {
                log_.notice("status subscribed={}", value.subscribed);
                subscribed_ = value.subscribed;
                updateHealth(now);
            } else if constexpr (std::is_same_v<T, CallListenerEvents::ConfigChanged>) {
                log_.notice("configChanged");
                track(support::spawn(weak_from_this(), reloadConfig()));
            } else {
                // Fails to compile if the event gains a kind that none of the branches above
                // handle.
                static_assert(std::is_same_v<T, CallListenerEvents::PrefsChanged>);
                log_.notice("prefsChanged");
                track(support::spawn(weak_from_this(), reloadPrefs()));
            }
        },
        event);
    applyOutput();
}

Task<void> CallCenter::reloadConfig() {
    co_await loadConfig();
    updateHealth(clock_.now());
    applyOutput();
}

Task<void> CallCenter::reloadPrefs() {
    if (const std::optional<Uuid> user = userId_.get()) {
        co_await loadPrefs(*user);
    }
    applyOutput();
}

void CallCenter::receive(const LiveCall& call, Date now, double age) {
    // A call counts as new only if the registry's active count grows; a duplicate, or any call the
    // registry declines, is logged and ignored. New calls are kept in `recent_`, so `openCard` can
    // still find them after they stop ringing.
    const std::size_t activeBefore = registry_.active.size();
    registry_.insert(call, now, age);
    if (registry_.active.size() > activeBefore) {
        recent_.insert_or_assign(call.id, call);
        loadContext(call.id);
    } else {
        log_.notice("receive ignored {}", shortId(call.id));
    }
}

std::shared_ptr<CallPanel> CallCenter::panel() {
    // Made on first use; without a factory there is never a panel, and the panel is simply not
    // updated.
    if (!panel_ && makePanel_) {
        panel_ = makePanel_();
    }
    return panel_;
}

void CallCenter::applyOutput() {
    const ShellConfig& config = config_.get();
    const std::optional<StaffShellPrefs>& prefs = prefs_.get();
    std::set<std::string> lines;
    if (prefs) {
        lines.insert(prefs->lines.begin(), prefs->lines.end());
    }
    // The registry decides the panel, the notifications and the tone from the config, the set of
    // the user's lines and their modes; before prefs load, that is no lines and no modes.
    CallOutput next = registry_.output(config, lines, prefs ? prefs->lineModes : LineModes{});
    const CallOutput previous = output_.get();
    output_.set(next);

    // With no prefs the ring plays at full volume through the device chosen by the ring engine.
    const double volume = prefs ? prefs->effectiveRingVolume() : 1.0;
    const std::optional<std::string> device = prefs ? prefs->ringDevice : std::nullopt;
    // A call that needs a tone starts it; otherwise a desk that rings stops playing but holds the
    // likely tone ready, and a desk that does not ring releases playback altogether.
    if (next.tone) {
        ring_->start(*next.tone, volume, device);
    } else if (desktopRings()) {
        // A receiving desk holds its ring open, so that the next call is heard at once.
        ring_->stop();
        ring_->prepare(likelyTone(config, prefs), volume, device);
    } else {
        ring_->release();
    }
    if (auto shown = panel()) {
        shown->update(next.panel);
    }
    notifier_->update(next.notify, config.lines);

    // Contexts of calls that are no longer active are dropped, which is also what makes a fetch
    // still in flight discard its result.
    std::map<Uuid, CallContextState> contexts = contexts_.get();
    std::erase_if(contexts, [this](const auto& entry) {
        return std::none_of(
            registry_.active.begin(), registry_.active.end(),
            [&](const ActiveCall& active) { return active.call.id == entry.first; });
    });
    contexts_.set(std::move(contexts));

    // The log line is written only when the panel's or the notifications' ids or the tone changed.
    if (idsOf(previous.panel) == idsOf(next.panel) &&
        idsOf(previous.notify) == idsOf(next.notify) && previous.tone == next.tone) {
        return;
    }
    log_.notice("output panel=[{}] notify=[{}] tone={} lines=[{}] listener={}",
                shortIds(next.panel), shortIds(next.notify),
                next.tone ? next.tone->rawValue() : std::string_view("none"), fmt::join(lines, ","),
                config.flags.listener);
}

void CallCenter::loadContext(const Uuid& id) {
    // The call is marked as loading before the fetch starts, so the entry exists for
    // `fetchContext` to fill.
    auto contexts = contexts_.get();
    contexts.insert_or_assign(id, CallContextState::loading());
    contexts_.set(std::move(contexts));
    track(support::spawn(weak_from_this(), fetchContext(id)));
}

Task<void> CallCenter::fetchContext(Uuid id) {
    supabase::Result<CallContext> context = co_await backend_->callContext(id.lowercased());
    if (!context) {
        log_.error("call_context failed: {}", describe(context));
    }
    // A call that stopped ringing meanwhile (or a restart) dropped its entry; it stays dropped.
    auto contexts = contexts_.get();
    const auto entry = contexts.find(id);
    if (entry == contexts.end()) {
        co_return;
    }
    entry->second =
        context ? CallContextState::loaded(std::move(context).value()) : CallContextState::failed();
    contexts_.set(std::move(contexts));
}

Task<void> CallCenter::loadConfig() {
    supabase::Result<ShellConfig> config = co_await backend_->loadShellConfig();
    if (!config) {
        // On failure the last config stays in use; the first load failing leaves whatever config
        // the center started with.
        log_.error("shell_config load failed (keeping last): {}", describe(config));
        co_return;
    }
    config_.set(std::move(config).value());
}

Task<void> CallCenter::loadPrefs(Uuid user) {
    // Each load takes the next number; only the load holding the latest number may set the prefs.
    const long sequence = ++prefsLoadSeq_;
    supabase::Result<std::optional<StaffShellPrefs>> loaded =
        co_await backend_->loadStaffShellPrefs(user.lowercased());
    if (!loaded) {
        log_.error("staff_shell_prefs load failed: {}", describe(loaded));
        co_return;
    }
    // A load for someone who is no longer signed in is as stale as one that a later load
    // overtook: it must not give the next person (or nobody) the previous one's lines.
    if (prefsLoadSeq_ != sequence || userId_.get() != user) {
        log_.notice("stale prefs load dropped");
        co_return;
    }
    // A user without a prefs row gets empty prefs rather than none, so sign-in alone does not ring
    // any lines.
    StaffShellPrefs row = std::move(loaded).value().value_or(StaffShellPrefs::empty());
    // The loaded line modes pass through `lineModes_.afterLoad` together with the prefs shown
    // until now before they are shown.
    row.lineModes = lineModes_.afterLoad(std::move(row.lineModes), prefs_.get());
    prefs_.set(std::move(row));
}

void CallCenter::acknowledge(const Uuid& id, const std::string& via) {
    log_.notice("ack local {} via={}", shortId(id), via);
    // Finished locally first, so the ring and the panel change at once, before the backend hears
    // of it.
    registry_.finish(id);
    applyOutput();
    track(support::spawn(weak_from_this(), insertAcknowledgement(id)));
}

Task<void> CallCenter::insertAcknowledgement(Uuid id) {
    const supabase::Result<void> inserted =
        co_await backend_->insertAcknowledgement(id.lowercased());
    // 23505: this staff member acknowledged the call already, on another desk.
    if (!inserted && inserted.error().code != "23505") {
        log_.error("ack insert failed: {}", inserted.error().description());
    }
}

void CallCenter::openCard(const Uuid& id, const std::string& via) {
    // The call is looked up among active calls, then among recent ones, so a card can still open
    // for a call that already ended; with neither, the tab opens with no path.
    std::optional<LiveCall> call;
    const auto active = std::find_if(registry_.active.begin(), registry_.active.end(),
                                     [&](const ActiveCall& entry) { return entry.call.id == id; });
    if (active != registry_.active.end()) {
        call = active->call;
    } else if (const auto found = recent_.find(id); found != recent_.end()) {
        call = found->second;
    }
    // Done after the lookup, because acknowledging removes the call from the active list.
    acknowledge(id, via);
    tabs_.openTab(call ? call->portalPath() : std::nullopt);
}

void CallCenter::testRing(const std::optional<std::string>& deviceUID,
                          std::optional<double> volume) {
    // A test ring never plays over a real call.
    if (output_.get().tone) {
        return;
    }
    const std::optional<StaffShellPrefs>& prefs = prefs_.get();
    // The volume and the device given win; otherwise the prefs' values, and with no prefs full
    // volume.
    const double chosenVolume = volume ? *volume : (prefs ? prefs->effectiveRingVolume() : 1.0);
    const std::optional<std::string> device =
        deviceUID ? deviceUID : (prefs ? prefs->ringDevice : std::nullopt);
    ring_->start(RingTone::recruiting, chosenVolume, device);
    // A second test ring replaces the first one's stop, so that it too plays its full time.
    testRingStop_.cancel();
    testRingStop_ = support::spawn(weak_from_this(), endTestRing());
}

Task<void> CallCenter::endTestRing() {
    // After `testRingSeconds`, the ring stops only if no call has started a tone meanwhile; a call
    // that is ringing by then keeps its ring.
    co_await support::sleepFor(timers_, std::chrono::duration<double>(testRingSeconds));
    if (!output_.get().tone) {
        ring_->stop();
    }
}

Task<std::string> CallCenter::saveRingSettings(std::optional<std::string> deviceUID,
                                               double volume) {
    // Holds the center alive across the awaits below.
    const std::shared_ptr<CallCenter> self = shared_from_this();
    const std::optional<Uuid> user = userId_.get();
    if (!user) {
        co_return prefsMessages::kSignInFirst;
    }
    // Not a number is no volume the slider can give; like a damaged stored value, it rings at
    // full volume rather than silencing the desk.
    StaffShellPrefsChange::RingSettings settings;
    settings.device = std::move(deviceUID);
    // A volume of 1.4 is saved as 1.0, -0.2 as 0.0, and not a number as 1.0.
    settings.volume = std::isnan(volume) ? 1.0 : std::clamp(volume, 0.0, 1.0);
    StaffShellPrefsChange change;
    change.ringSettings = std::move(settings);
    change.updatedAt = clock_.now();
    const supabase::Result<std::size_t> changed =
        co_await backend_->updateStaffShellPrefs(user->lowercased(), std::move(change));
    if (!changed) {
        log_.error("save ring settings failed: {}", describe(changed));
        co_return prefsMessages::kCouldNotSave;
    }
    // A save that changed no row means the user has no prefs row to change.
    if (*changed == 0U) {
        co_return prefsMessages::kNoPrefsRow;
    }
    // Reloading before reporting success makes the shown prefs and the ring the ones the backend
    // now has.
    co_await loadPrefs(*user);
    applyOutput();
    co_return prefsMessages::kSaved;
}

Task<std::optional<std::string>> CallCenter::setLineMode(LineMode mode,
                                                         std::vector<std::string> lines) {
    const std::shared_ptr<CallCenter> self = shared_from_this();
    const std::optional<Uuid> user = userId_.get();
    if (!user || !prefs_.get()) {
        co_return prefsMessages::kSignInFirst;
    }
    // The new modes are shown before the save, so the choice takes effect on screen at once;
    // `lineModes_.save` gives the message to show, if any.
    LineModes modes = prefs_.get()->settingMode(mode, lines);
    showLineModes(modes);
    co_return co_await lineModes_.save(*user, std::move(modes), mode, std::move(lines));
}

std::optional<Uuid> CallCenter::signedInUser() const {
    return userId_.get();
}

void CallCenter::showLineModes(const LineModes& modes) {
    // Without loaded prefs there is nothing to show the modes in.
    if (!prefs_.get()) {
        return;
    }
    StaffShellPrefs shown = *prefs_.get();
    shown.lineModes = modes;
    prefs_.set(std::move(shown));
    applyOutput();
}

} // namespace ostral
