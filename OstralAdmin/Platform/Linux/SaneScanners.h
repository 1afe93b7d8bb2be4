#pragma once

#include <OstralAdmin/Platform/Scanners.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace ostral {

// The system's scanners through SANE. Every SANE call runs on one worker thread of its own
// (SANE is not safe to call from several threads, and its calls block: listing probes every
// backend, reading waits on the device), one job after another; answers come back on the main
// loop of the thread that made it. A scan reads one page, scaled down as it arrives (see
// readScan), and converts it with ScanImaging. Main thread only.
//
// SANE finds its configuration as usual (SANE_CONFIG_DIR, else /etc/sane.d), so a test points
// it at a private folder with only the "test" backend.
class SaneScanners final : public Scanners {
public:
    // How long quitting waits for the worker to leave the SANE call it is in. A backend whose
    // device stopped answering can hold a call for a minute or for ever; past this the worker is
    // left to finish on its own, holding only what it shares with nobody.
    static constexpr std::chrono::milliseconds kQuitWait{2000};

    explicit SaneScanners(std::chrono::milliseconds quitWait = kQuitWait);
    // Stops a scan under way, drops what is queued and waits for the worker to leave the SANE
    // call it is in, for `quitWait` at most.
    ~SaneScanners() override;
    SaneScanners(const SaneScanners&) = delete;
    SaneScanners& operator=(const SaneScanners&) = delete;

    void list(std::function<void(std::vector<ScannerDevice>)> done) override;
    Ticket acquire(const ScannerDevice& device, ScanAccept accept,
                   std::function<void(ScanResult)> done) override;
    void cancel(Ticket ticket) override;

    // Workers still running, including ones left behind by scanners that have gone; SANE allows
    // one at a time in a process.
    static int runningWorkers();

private:
    struct Job;
    // What the answers need on the main loop; it outlives the scanners while answers are posted.
    struct MainSide {
        bool alive = true;
        std::unordered_set<Ticket> scans;
    };
    // What the worker thread shares with the scanners; the worker keeps it alive, so that it can
    // be left to finish after the scanners have gone.
    struct Worker {
        support::GMainContextPtr context;
        std::shared_ptr<MainSide> main = std::make_shared<MainSide>();
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::shared_ptr<Job>> queue;
        // The job the worker is running, so that cancel() reaches a scan under way.
        std::shared_ptr<Job> running;
        bool stopping = false;
        bool finished = false;
        std::condition_variable done;
        const support::Logger log{support::kAppSubsystem, "scan"};

        // Runs `answer` on the main loop, unless the scanners are gone by then.
        void post(std::function<void(MainSide&)> answer);
    };

    void enqueue(std::shared_ptr<Job> job);
    static void run(const std::shared_ptr<Worker>& worker);

    std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
    std::chrono::milliseconds quitWait_;
    Ticket lastTicket_ = 0;
    std::thread thread_;
};

} // namespace ostral
