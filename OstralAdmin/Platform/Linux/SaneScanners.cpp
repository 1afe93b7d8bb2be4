/*
 * Runs SANE on one worker thread: list and acquire wrap their work in jobs queued under the
 * worker's mutex, and the worker takes them one at a time, starting SANE on the first. Answers go
 * back as idle sources on the main context the object was built on, and run there only while the
 * SaneScanners is alive; a scan cancelled meanwhile gets no answer. A scan opens its device, asks
 * for colour and about 300 dpi, reads the page through readScan and SaneFrames, closes the device
 * and turns the pixels into a result. After every SANE call that may start a reader the process's
 * signal handlers are put back, and the destructor stops the jobs and waits a bounded time for the
 * worker.
 */
#include <OstralAdmin/Platform/Linux/SaneScanners.h>
#include <OstralAdmin/Platform/Linux/ScanFrames.h>
#include <OstralAdmin/Platform/Linux/ScanImaging.h>

#include <sane/sane.h>
#include <sane/saneopts.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ostral {

// A queued piece of work, shared by the queue, the running slot and cancel; stop is set from the
// main thread while the worker reads it.
struct SaneScanners::Job {
    // Runs on the worker; `stop` says the job is no longer wanted, `ready` that SANE started.
    std::function<void(const std::atomic<bool>& stop, bool ready, Worker& worker)> work;
    // Zero for listings; a scan's ticket is what cancel looks for.
    Ticket ticket = 0;
    std::atomic<bool> stop{false};
};

namespace {

// The process's signal handlers, kept while SANE runs. Backends written for a reader process of
// their own (the test backend among them) reset SIGTERM and others in their reader, which is a
// thread of this process here: the shell's own handlers (a clean quit on SIGTERM) would be lost.
// A handler the process had is put back after each call that can start a reader. Signals the
// process left to their default are left to the backend, which ignores SIGPIPE while its reader
// writes to a pipe that may be closed.
class KeptSignals {
public:
    // Signals 1 to 31 are read; only those with a handler of the process's own are kept, and
    // default or ignored ones are left alone. scanPage builds this before sane_open, so the
    // snapshot precedes any backend.
    KeptSignals() {
        for (int signal = 1; signal < kCount; ++signal) {
            struct sigaction action {};
            sigaction(signal, nullptr, &action);
            if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
                kept_.push_back({signal, action});
            }
        }
    }
    KeptSignals(const KeptSignals&) = delete;
    KeptSignals& operator=(const KeptSignals&) = delete;
    ~KeptSignals() { restore(); }

    // Only a handler whose function or flags changed is set again.
    void restore() {
        for (const auto& [signal, kept] : kept_) {
            struct sigaction now {};
            sigaction(signal, nullptr, &now);
            if (now.sa_handler != kept.sa_handler || now.sa_flags != kept.sa_flags) {
                sigaction(signal, &kept, nullptr);
            }
        }
    }

private:
    static constexpr int kCount = 32;
    // The signals the process had a handler for, with their handlers.
    std::vector<std::pair<int, struct sigaction>> kept_;
};

// The resolution a document is scanned at when the scanner offers it (or the nearest it offers).
constexpr double kDocumentDpi = 300;

// Only busy and cancelled are told apart; every other status counts as unreadable.
ScanFailure failureOf(SANE_Status status) {
    switch (status) {
    case SANE_STATUS_DEVICE_BUSY:
        return ScanFailure::busy;
    case SANE_STATUS_CANCELLED:
        return ScanFailure::cancelled;
    default:
        return ScanFailure::unreadable;
    }
}

ScanProblem problemOf(SANE_Status status) {
    return ScanProblem{failureOf(status), sane_strstatus(status)};
}

// One page of an open SANE device as a stream of frames.
class SaneFrames final : public ScanFrameSource {
public:
    SaneFrames(SANE_Handle handle, KeptSignals& signals)
        : handle_(handle)
        , signals_(signals) {}

    // sane_start can start a backend's reader, so the handlers go back right after it, whether it
    // succeeded or not.
    std::variant<ScanFrameParameters, ScanProblem> start() override {
        const SANE_Status started = sane_start(handle_);
        signals_.restore();
        if (started != SANE_STATUS_GOOD) {
            return problemOf(started);
        }
        SANE_Parameters parameters{};
        const SANE_Status read = sane_get_parameters(handle_, &parameters);
        if (read != SANE_STATUS_GOOD) {
            return problemOf(read);
        }
        ScanFrameParameters frame;
        // Any format other than grey, RGB, red or green is taken as blue.
        switch (parameters.format) {
        case SANE_FRAME_GRAY:
            frame.format = ScanFrameParameters::Format::gray;
            break;
        case SANE_FRAME_RGB:
            frame.format = ScanFrameParameters::Format::rgb;
            break;
        case SANE_FRAME_RED:
            frame.format = ScanFrameParameters::Format::red;
            break;
        case SANE_FRAME_GREEN:
            frame.format = ScanFrameParameters::Format::green;
            break;
        default:
            frame.format = ScanFrameParameters::Format::blue;
            break;
        }
        frame.lastFrame = parameters.last_frame != SANE_FALSE;
        frame.bytesPerLine = parameters.bytes_per_line;
        frame.pixelsPerLine = parameters.pixels_per_line;
        frame.lines = parameters.lines;
        frame.depth = parameters.depth;
        return frame;
    }

    std::variant<std::size_t, End, ScanProblem> read(std::uint8_t* buffer,
                                                     std::size_t capacity) override {
        SANE_Int length = 0;
        // At most 1 MiB a call, which keeps the count within SANE_Int whatever capacity the caller
        // offers.
        const auto most = static_cast<SANE_Int>(std::min<std::size_t>(capacity, 1 << 20));
        const SANE_Status status = sane_read(handle_, buffer, most, &length);
        // A read may start a reader too.
        signals_.restore();
        if (status == SANE_STATUS_EOF) {
            return End{};
        }
        if (status != SANE_STATUS_GOOD) {
            return problemOf(status);
        }
        // Clamped to 0 through most, so a backend's count can never exceed the buffer.
        return static_cast<std::size_t>(std::clamp<SANE_Int>(length, 0, most));
    }

private:
    SANE_Handle handle_;
    KeptSignals& signals_;
};

// Option 0 holds the number of options, so the search runs from 1 up to it. Only an active,
// settable option is returned, and index is written only on a match.
const SANE_Option_Descriptor* findOption(SANE_Handle handle, const char* name, SANE_Int& index) {
    SANE_Int count = 0;
    if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) !=
        SANE_STATUS_GOOD) {
        return nullptr;
    }
    for (SANE_Int option = 1; option < count; ++option) {
        const SANE_Option_Descriptor* found = sane_get_option_descriptor(handle, option);
        if (found != nullptr && found->name != nullptr && std::strcmp(found->name, name) == 0 &&
            SANE_OPTION_IS_ACTIVE(found->cap) && SANE_OPTION_IS_SETTABLE(found->cap)) {
            index = option;
            return found;
        }
    }
    return nullptr;
}

// Asks for colour and a document's resolution where the scanner offers them; a device's own
// defaults are often a coarse preview or black and white. What a device refuses stays as it was.
void preferDocumentSettings(SANE_Handle handle) {
    SANE_Int index = 0;
    const SANE_Option_Descriptor* mode = findOption(handle, SANE_NAME_SCAN_MODE, index);
    // Only a mode offered as a list of strings is changed; a device without a colour entry keeps
    // its mode.
    if (mode != nullptr && mode->type == SANE_TYPE_STRING &&
        mode->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
        for (const SANE_String_Const* item = mode->constraint.string_list; *item != nullptr;
             ++item) {
            if (std::strcmp(*item, SANE_VALUE_SCAN_MODE_COLOR) == 0) {
                std::string value(*item);
                // The buffer must span the option's full size: "Color" is 5 bytes plus its
                // terminator, and with a size of 32 the string is zero-padded to 32.
                value.resize(
                    std::max<std::size_t>(value.size() + 1, static_cast<std::size_t>(mode->size)));
                sane_control_option(handle, index, SANE_ACTION_SET_VALUE, value.data(), nullptr);
                break;
            }
        }
    }
    // index is reused; findOption overwrites it on a match.
    const SANE_Option_Descriptor* resolution = findOption(handle, SANE_NAME_SCAN_RESOLUTION, index);
    // Only a single-word integer or fixed-point resolution is handled; anything else keeps the
    // device's value.
    if (resolution == nullptr ||
        (resolution->type != SANE_TYPE_INT && resolution->type != SANE_TYPE_FIXED) ||
        resolution->size != static_cast<SANE_Int>(sizeof(SANE_Word))) {
        return;
    }
    const bool fixed = resolution->type == SANE_TYPE_FIXED;
    auto toDpi = [fixed](SANE_Word word) { return fixed ? SANE_UNFIX(word) : double(word); };
    auto toWord = [fixed](double dpi) {
        return fixed ? SANE_FIX(dpi) : static_cast<SANE_Word>(std::lround(dpi));
    };
    SANE_Word chosen = toWord(kDocumentDpi);
    if (resolution->constraint_type == SANE_CONSTRAINT_RANGE) {
        const SANE_Range* range = resolution->constraint.range;
        // A range pulls 300 to its nearest bound: with 75 to 1200 it stays 300, with 600 to 2400
        // it becomes 600.
        chosen = std::clamp(chosen, range->min, range->max);
    } else if (resolution->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        const SANE_Word* list = resolution->constraint.word_list;
        // list[0] holds the count. The first entry is taken and replaced only by one strictly
        // nearer: 150, 600 and 1200 give 150, and a tie between 200 and 400 keeps 200.
        for (SANE_Int item = 1; item <= list[0]; ++item) {
            if (item == 1 || std::abs(toDpi(list[item]) - kDocumentDpi) <
                                 std::abs(toDpi(chosen) - kDocumentDpi)) {
                chosen = list[item];
            }
        }
    }
    // The backend rounds a value between its steps itself (SANE_INFO_INEXACT).
    sane_control_option(handle, index, SANE_ACTION_SET_VALUE, &chosen, nullptr);
}

// A failed listing is logged and reported as no devices.
std::vector<ScannerDevice> listDevices(const support::Logger& log) {
    const SANE_Device** devices = nullptr;
    // Network scanners are listed too: an office's scanner is usually one.
    const SANE_Status status = sane_get_devices(&devices, SANE_FALSE);
    std::vector<ScannerDevice> found;
    if (status != SANE_STATUS_GOOD || devices == nullptr) {
        log.error("scan devices: {}", sane_strstatus(status));
        return found;
    }
    for (const SANE_Device** device = devices; *device != nullptr; ++device) {
        // An entry without a name cannot be opened, so it is left out.
        if ((*device)->name == nullptr || *(*device)->name == '\0') {
            continue;
        }
        std::string label;
        // Vendor and model are joined with a space where present; a device with neither is
        // labelled by its name.
        for (const char* part : {(*device)->vendor, (*device)->model}) {
            if (part != nullptr && *part != '\0') {
                label += (label.empty() ? "" : " ") + std::string(part);
            }
        }
        found.push_back({(*device)->name, label.empty() ? (*device)->name : label});
    }
    return found;
}

ScanResult scanPage(const ScannerDevice& device, ScanAccept accept, const std::atomic<bool>& stop,
                    const support::Logger& log) {
    // Kept for the whole scan; its destructor restores the handlers once more after sane_close.
    KeptSignals signals;
    SANE_Handle handle = nullptr;
    const SANE_Status opened = sane_open(device.name.c_str(), &handle);
    if (opened != SANE_STATUS_GOOD) {
        log.error("scan device {}: {}", device.name, sane_strstatus(opened));
        return ScanResults::Failed{failureOf(opened)};
    }
    preferDocumentSettings(handle);
    SaneFrames frames(handle, signals);
    const auto started = std::chrono::steady_clock::now();
    // Reads the page through the frames, with stop passed on.
    auto read = readScan(frames, stop);
    // Ends the page (and any frames or pages of it the reader did not take) before closing.
    sane_cancel(handle);
    sane_close(handle);
    // A cancelled scan is expected, so it is not logged.
    if (auto* problem = std::get_if<ScanProblem>(&read)) {
        if (problem->failure != ScanFailure::cancelled) {
            log.error("scan device {}: {}", device.name, problem->reason);
        }
        return ScanResults::Failed{problem->failure};
    }
    const auto& pixels = std::get<ScanPixels>(read);
    log.info("scan read {}x{} from {} in {} ms", pixels.width, pixels.height, device.name,
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - started)
                 .count());
    // The system time, cut to microseconds, and the local time zone are both handed to fromPixels.
    const Date now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    GTimeZone* zone = g_time_zone_new_local();
    auto result = ScanImaging::fromPixels(pixels, accept, now, zone);
    g_time_zone_unref(zone);
    return result;
}

// Workers still running, those of scanners that have gone included.
std::atomic<int> runningWorkerCount{0};

} // namespace

// Counts threads, detached ones included, until run returns.
int SaneScanners::runningWorkers() {
    return runningWorkerCount.load();
}

// Answers go to the calling thread's default context. The thread holds its own copy of the worker
// pointer, so the worker stays alive if the thread is left running.
SaneScanners::SaneScanners(std::chrono::milliseconds quitWait)
    : quitWait_(quitWait) {
    worker_->context =
        support::GMainContextPtr(g_main_context_ref_thread_default(), support::kAdopt);
    ++runningWorkerCount;
    thread_ = std::thread([worker = worker_] {
        run(worker);
        --runningWorkerCount;
    });
}

SaneScanners::~SaneScanners() {
    // Cleared first, so no answer already waiting on the main context, or posted later, reaches a
    // callback of this object.
    worker_->main->alive = false;
    std::unique_lock lock(worker_->mutex);
    worker_->stopping = true;
    // Queued jobs are flagged and dropped; the running one is flagged so that a scan in progress
    // can end early.
    for (const auto& job : worker_->queue) {
        job->stop = true;
    }
    worker_->queue.clear();
    if (worker_->running) {
        worker_->running->stop = true;
    }
    worker_->wake.notify_all();
    // Waits up to quitWait_; run sets finished under the same mutex, after sane_exit.
    if (worker_->done.wait_for(lock, quitWait_, [this] { return worker_->finished; })) {
        lock.unlock();
        thread_.join();
        return;
    }
    lock.unlock();
    worker_->log.error("scan: the scanner did not stop within {} ms; it is left to finish",
                       quitWait_.count());
    // The detached thread keeps the worker through its own pointer and decrements
    // runningWorkerCount when it ends.
    thread_.detach();
}

void SaneScanners::list(std::function<void(std::vector<ScannerDevice>)> done) {
    auto job = std::make_shared<Job>();
    job->work = [done = std::move(done)](const std::atomic<bool>&, bool ready,
                                         Worker& worker) mutable {
        // If SANE did not start, the answer is an empty list.
        auto devices = ready ? listDevices(worker.log) : std::vector<ScannerDevice>{};
        worker.post([done = std::move(done), devices = std::move(devices)](MainSide&) mutable {
            done(std::move(devices));
        });
    };
    enqueue(std::move(job));
}

Scanners::Ticket SaneScanners::acquire(const ScannerDevice& device, ScanAccept accept,
                                       std::function<void(ScanResult)> done) {
    // The ticket is registered before the job is queued, so cancel works from the moment acquire
    // returns.
    const Ticket ticket = ++lastTicket_;
    worker_->main->scans.insert(ticket);
    auto job = std::make_shared<Job>();
    job->ticket = ticket;
    job->work = [device, accept, ticket, done = std::move(done)](
                    const std::atomic<bool>& stop, bool ready, Worker& worker) mutable {
        // A scan that could not start SANE fails as unreadable.
        auto result = ready ? scanPage(device, accept, stop, worker.log)
                            : ScanResult(ScanResults::Failed{ScanFailure::unreadable});
        worker.post(
            [ticket, done = std::move(done), result = std::move(result)](MainSide& main) mutable {
                // A cancelled scan's answer is never given, even when it was already on its way.
                if (main.scans.erase(ticket) != 0) {
                    done(std::move(result));
                }
            });
    };
    enqueue(std::move(job));
    return ticket;
}

void SaneScanners::cancel(Ticket ticket) {
    // An unknown ticket, or one already answered or cancelled, changes nothing; the erase also
    // stops a result already posted from being delivered.
    if (worker_->main->scans.erase(ticket) == 0) {
        return;
    }
    std::lock_guard lock(worker_->mutex);
    // The running scan is asked to stop; its answer is dropped by the erase above.
    if (worker_->running && worker_->running->ticket == ticket) {
        worker_->running->stop = true;
    }
    // A queued scan is removed before it starts; tickets come from an incrementing counter, so one
    // match is enough.
    for (auto job = worker_->queue.begin(); job != worker_->queue.end(); ++job) {
        if ((*job)->ticket == ticket) {
            worker_->queue.erase(job);
            break;
        }
    }
}

void SaneScanners::enqueue(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->queue.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken worker can take the mutex at once.
    worker_->wake.notify_one();
}

void SaneScanners::Worker::post(std::function<void(MainSide&)> answer) {
    using Posted = std::pair<std::shared_ptr<MainSide>, std::function<void(MainSide&)>>;
    // An idle source of the main loop's context, never g_main_context_invoke: that would run
    // the answer here on the worker when the main loop happens to be idle and unowned.
    support::GSourcePtr source(g_idle_source_new(), support::kAdopt);
    // Raised from the idle priority to the default one, so answers are not held back behind other
    // idle work.
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            // When the SaneScanners has gone the answer is skipped; Posted's shared pointer keeps
            // the MainSide itself alive.
            if (posted->first->alive) {
                posted->second(*posted->first);
            }
            return G_SOURCE_REMOVE;
        },
        new Posted(main, std::move(answer)),
        [](gpointer data) { delete static_cast<Posted*>(data); });
    // The context holds the source from here; the destroy function deletes Posted whether or not
    // the callback ran.
    g_source_attach(source.get(), context.get());
}

void SaneScanners::run(const std::shared_ptr<Worker>& worker) {
    bool initialised = false;
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(worker->mutex);
            // Cleared before waiting, so cancel and the destructor never flag a job that has
            // already finished.
            worker->running.reset();
            // Wakes for a new job or for shutdown; shutdown wins even when jobs are queued.
            worker->wake.wait(lock, [&] { return worker->stopping || !worker->queue.empty(); });
            if (worker->stopping) {
                break;
            }
            job = worker->queue.front();
            worker->queue.pop_front();
            worker->running = job;
        }
        // SANE is started on the first job, on this thread, and tried again on each later job
        // until it succeeds.
        if (!initialised) {
            SANE_Int version = 0;
            const SANE_Status status = sane_init(&version, nullptr);
            initialised = status == SANE_STATUS_GOOD;
            if (!initialised) {
                worker->log.error("scan: SANE did not start: {}", sane_strstatus(status));
            }
        }
        // Runs without the lock, so cancel and enqueue are not held up while a scan takes its
        // time.
        job->work(job->stop, initialised, *worker);
    }
    // sane_exit runs on the thread that called sane_init, and only if that succeeded.
    if (initialised) {
        sane_exit();
    }
    const std::lock_guard lock(worker->mutex);
    // Read by the destructor's timed wait.
    worker->finished = true;
    worker->done.notify_all();
}

} // namespace ostral
