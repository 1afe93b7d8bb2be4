#pragma once

#include <OstralAdmin/Platform/Scanners.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>

#include <glib.h>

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
    SaneScanners();
    // Stops a scan under way, drops what is queued and waits for the worker: at most the end of
    // the SANE call it is in (a listing may take a few seconds while backends probe).
    ~SaneScanners() override;
    SaneScanners(const SaneScanners&) = delete;
    SaneScanners& operator=(const SaneScanners&) = delete;

    void list(std::function<void(std::vector<ScannerDevice>)> done) override;
    Ticket acquire(const ScannerDevice& device, ScanAccept accept,
                   std::function<void(ScanResult)> done) override;
    void cancel(Ticket ticket) override;

private:
    struct Job;
    // What the answers need on the main loop; it outlives the scanners while answers are posted.
    struct MainSide {
        bool alive = true;
        std::unordered_set<Ticket> scans;
    };

    void enqueue(std::shared_ptr<Job> job);
    void run();
    // Runs `answer` on the main loop, unless the scanners are gone by then.
    void post(std::function<void(MainSide&)> answer);

    support::GMainContextPtr context_;
    std::shared_ptr<MainSide> main_ = std::make_shared<MainSide>();
    Ticket lastTicket_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    // The job the worker is running, so that cancel() reaches a scan under way.
    std::shared_ptr<Job> running_;
    bool stopping_ = false;
    std::thread worker_;
    const support::Logger log_{support::kAppSubsystem, "scan"};
};

} // namespace ostral
