/*
 * Provides a gtest fixture that builds a CallCenter from fake session, backend, feed, panel,
 * notification, tab, network and sleep sources, with a real RingEngine and CallNotifier, all on
 * one VirtualTime. The constructor seeds the backend's staff prefs and creates the center. Tests
 * usually call startSignedIn, emit feed events, then settle so queued work runs at the current
 * virtual instant. run spawns a coroutine and returns a shared slot that is filled when it
 * finishes, and TearDown ends those tasks before the center is released. Other helpers read the
 * ring engine's tone and count captured log lines.
 */
#pragma once

#include "fakes/FakeAudioSystem.h"
#include "fakes/FakeCallFeed.h"
#include "fakes/FakeCallPanel.h"
#include "fakes/FakeCallsBackend.h"
#include "fakes/FakeNotificationServer.h"
#include "fakes/FakeSessionSource.h"
#include "fakes/FakeSystemMonitors.h"

#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <OstralShellKit/Date.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/Task.h>
#include <Support/VirtualTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Session user ids; startSignedIn signs in as kUser.
inline const std::string kUser = "0b6e1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
inline const std::string kOtherUser = "9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e6f";

// Awaits the task and stores its result in the shared slot, so the slot stays empty while the task
// is still suspended and a test can tell whether it has answered.
template <typename T>
support::Task<void> captureInto(support::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

// A call center on virtual time with fakes behind every part, for a staff member who answers
// recruiting, tamrell_fleet and maintenance at volume 0.8.
class CallCenterTest : public ::testing::Test {
protected:
    using LineModes = std::map<std::string, LineMode>;
    using PrefsAnswer = supabase::Result<std::optional<StaffShellPrefs>>;

    CallCenterTest() {
        // Seeded before the center exists, so every prefs load the center makes finds these three
        // lines.
        backend_->staffPrefs = prefsOf({"recruiting", "tamrell_fleet", "maintenance"});
        center_ = CallCenter::create(CallCenterParts{session_, backend_, feed_, ring_, notifier_,
                                                     [this] {
                                                         // Counts how often the center asks for a panel and
                                                         // always hands back the same fake, so tests inspect
                                                         // one panel.
                                                         ++panelsMade_;
                                                         return panel_;
                                                     },
                                                     tabs_, network_, sleep_, time_, time_});
    }
    void TearDown() override {
        // The spawned tasks are ended before the center goes, so no suspended call outlives the
        // center it was made on.
        tasks_.clear();
        center_.reset();
    }

    // Ring volume is fixed at 0.8; a line left out of modes gets no entry.
    static StaffShellPrefs prefsOf(const std::vector<std::string>& lines, LineModes modes = {}) {
        StaffShellPrefs prefs;
        prefs.lines = lines;
        prefs.ringVolume = 0.8;
        prefs.lineModes = std::move(modes);
        return prefs;
    }

    static ShellConfig configWith(ShellFlags flags) {
        ShellConfig config = ShellConfig::standard();
        config.flags = flags;
        return config;
    }

    // Advancing by zero runs the work that is due now without moving the clock, so no timer
    // measured from now fires.
    void settle() { time_.advance(std::chrono::microseconds(0)); }

    // Starts the call center for a signed-in staff member whose feed is subscribed.
    void startSignedIn() {
        // Order matters: sign in, start, let the loads and the listener restart run, then report
        // the feed subscribed.
        session_.signIn(kUser);
        center_->start();
        settle();
        feed_->emit(CallListenerEvents::Status{true});
        settle();
    }

    LiveCall call(const std::string& line) const {
        LiveCall made;
        // A fresh random id and a creation time of now give each call its own identity and an age
        // of zero.
        made.id = Uuid::random();
        made.createdAt = time_.now();
        made.line = line;
        made.callerNumber = "+15551234567";
        return made;
    }

    template <typename T>
    std::shared_ptr<std::optional<T>> run(support::Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        tasks_.emplace_back(support::spawn(captureInto(std::move(task), out)));
        settle();
        return out;
    }

    std::optional<RingTone> playingTone() const {
        return ring_->playing() ? std::optional<RingTone>(ring_->playing()->tone) : std::nullopt;
    }

    std::size_t count(const std::string& text) const {
        std::size_t found = 0;
        for (const auto& message : log_.messages()) {
            if (message.find(text) != std::string::npos) {
                ++found;
            }
        }
        return found;
    }

    // The number of logged listener-restart lines, which is how tests count restarts.
    std::size_t restarts() const { return count("listener restart"); }

    support::ThreadDefaultContext context_;
    support::VirtualTime time_;
    support::LogCapture log_;
    fakes::FakeSessionSource session_;
    std::shared_ptr<fakes::FakeCallsBackend> backend_ = std::make_shared<fakes::FakeCallsBackend>();
    std::shared_ptr<fakes::FakeCallFeed> feed_ = std::make_shared<fakes::FakeCallFeed>();
    fakes::FakeAudioSystem audio_;
    // Built from audio_ and time_, which are declared above it and so are constructed first.
    std::shared_ptr<RingEngine> ring_ = std::make_shared<RingEngine>(audio_, time_);
    fakes::FakeNotificationServer notifications_;
    std::shared_ptr<CallNotifier> notifier_ = std::make_shared<CallNotifier>(notifications_);
    std::shared_ptr<fakes::FakeCallPanel> panel_ = std::make_shared<fakes::FakeCallPanel>();
    int panelsMade_ = 0;
    fakes::FakePortalTabOpener tabs_;
    fakes::FakeNetworkMonitor network_;
    fakes::FakeSleepMonitor sleep_;
    std::vector<support::ScopedTask> tasks_;
    std::shared_ptr<CallCenter> center_;
};

} // namespace ostral
