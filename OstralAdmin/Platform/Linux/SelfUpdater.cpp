/*
 * Implements the per-user self-updater. start() checks the settings and the install tree, opens
 * one HTTP session and, when the running program is not yet the tree's current version, waits
 * before promoting it. Each check runs cycle(): it downloads the feed to a file and parses it,
 * then picks the newest item above the running version. It downloads that item's archive with the
 * feed's length as a byte cap, then verifies and stages it on a worker thread through onWorker.
 * busy_ keeps cycles from overlapping, staged_ remembers what is waiting, and tellUser reports to
 * the user's window only while byUser_ is set; until start() succeeds, checks and schedules do
 * nothing.
 */
#include <OstralAdmin/Platform/Linux/SelfUpdater.h>
#include <OstralAdmin/Platform/Linux/UpdateArchive.h>
#include <Support/Awaitables.h>

#include <gio/gio.h>

#include <functional>
#include <system_error>
#include <utility>

namespace ostral {

namespace fs = std::filesystem;

namespace {

// Size asked for on each read of a download, so a chunk written to disk is at most 64 KiB.
constexpr gsize kChunkBytes = gsize{64} * 1024;

// Runs `work` on a worker thread; its answer, back on the main thread.
support::Task<std::optional<std::string>>
onWorker(std::function<std::optional<std::string>()> work) {
    using Work = std::function<std::optional<std::string>()>;
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&work](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            // The task has no source object; the callback and userData come from gioAsync, which
            // resumes this coroutine with the task as its result.
            GTask* task = g_task_new(nullptr, cancellable, callback, userData);
            // The work is moved into a heap Work owned by the task as its task data, and the
            // destroy function deletes it when the task is finalized, so it lives as long as the
            // worker thread may call it.
            g_task_set_task_data(task, new Work(std::move(work)),
                                 [](gpointer data) { delete static_cast<Work*>(data); });
            // Runs on a GLib worker thread: the answer goes back as a heap optional, whose destroy
            // function frees it if it is never propagated.
            g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
                auto answer = (*static_cast<Work*>(data))();
                g_task_return_pointer(
                    running, new std::optional<std::string>(std::move(answer)),
                    [](gpointer value) { delete static_cast<std::optional<std::string>*>(value); });
            });
            // The running task holds its own reference, so dropping this one does not end it.
            g_object_unref(task);
        });
    // Propagating hands over the returned pointer, which unique_ptr then frees; with a null error
    // argument, an error result simply yields null.
    std::unique_ptr<std::optional<std::string>> answer(static_cast<std::optional<std::string>*>(
        g_task_propagate_pointer(G_TASK(result.get()), nullptr)));
    // A missing answer becomes a failure message, so it is never taken for success; otherwise a
    // copy of the worker's answer, where nullopt means success.
    co_return answer ? *answer : std::optional<std::string>("the worker gave no answer");
}

// Starts the program with no arguments, inheriting the working directory and environment, without
// waiting for it; true only when the spawn succeeded.
bool launchDetached(const fs::path& program) {
    const std::string path = program.string();
    // argv must be mutable gchar*; `path` outlives the call, so the pointer stays valid.
    gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                         nullptr) != FALSE;
}

} // namespace

// A Settings without a launch function gets launchDetached, so the relaunch in cycle() can call
// launch unconditionally.
SelfUpdater::SelfUpdater(Settings settings, support::TimerSource& timers)
    : settings_(std::move(settings))
    , timers_(timers) {
    if (!settings_.launch) {
        settings_.launch = launchDetached;
    }
}

// The three refusals come before the started_ test, so a build without a feed, with a key of the
// wrong size or outside the install tree gets its reason on every call; a repeated call after
// success does nothing and reports no failure.
std::optional<std::string> SelfUpdater::start() {
    if (settings_.feedURL.empty()) {
        return "this build has no update feed";
    }
    if (settings_.publicKey.size() != UpdateArchive::kPublicKeyBytes) {
        return "the update key is not an Ed25519 public key";
    }
    const auto version = settings_.tree.versionOf(settings_.program);
    if (!version) {
        return "this installation is updated by the system's package manager";
    }
    if (started_) {
        return std::nullopt;
    }
    started_ = true;
    // One session serves every download: a 30-second timeout and the user-agent "Ostral Admin/"
    // followed by the running version's text.
    session_ = support::adoptGObject(soup_session_new_with_options(
        "timeout", 30, "user-agent", ("Ostral Admin/" + settings_.running.text()).c_str(),
        nullptr));
    // A running program that is not the tree's current version is a newly launched one;
    // confirmStarted promotes it only after it has run a while.
    if (settings_.tree.current() != *version) {
        confirm_ = support::spawn(weak_from_this(), confirmStarted(*version));
    }
    return std::nullopt;
}

support::Task<void> SelfUpdater::confirmStarted(std::string version) {
    // The wait (10 seconds by default) keeps a version that fails right after launch from becoming
    // current; a failure of promote is only logged.
    co_await support::sleepFor(timers_, settings_.startedAfter);
    if (auto failure = settings_.tree.promote(version)) {
        log_.error("version {} cannot become the current one: {}", version, *failure);
        co_return;
    }
    log_.notice("version {} started; it is the current one now", version);
}

void SelfUpdater::enableAutomaticUpdates() {
    // Takes effect once per updater and only after a successful start; later calls do nothing.
    if (started_ && !automatic_) {
        automatic_ = true;
        checks_ = support::spawn(weak_from_this(), automaticChecks());
    }
}

support::Task<void> SelfUpdater::automaticChecks() {
    // The first check comes after firstCheckDelay (one minute by default), then one every
    // checkInterval (six hours); a check due while a cycle runs is dropped, not queued.
    co_await support::sleepFor(timers_, settings_.firstCheckDelay);
    while (true) {
        checkInBackground();
        co_await support::sleepFor(timers_, settings_.checkInterval);
    }
}

void SelfUpdater::checkInBackground() {
    // busy_ is set by cycle() itself, so cycle_ is replaced only when no cycle is running.
    if (started_ && !busy_) {
        cycle_ = support::spawn(weak_from_this(), cycle());
    }
}

void SelfUpdater::checkByUser() {
    if (!started_) {
        return;
    }
    // If a cycle is already running, it is that cycle's next tellUser that reaches the window.
    byUser_ = true;
    userCheck().set({UserCheck::Stage::checking, ""});
    checkInBackground();
}

void SelfUpdater::tellUser(UserCheck::Stage stage, const std::string& detail) {
    if (byUser_) {
        userCheck().set({stage, detail});
        // Downloading is an intermediate stage and keeps byUser_, so the final ready, up-to-date
        // or failed report still reaches the window; any other stage ends the user's check.
        if (stage != UserCheck::Stage::downloading) {
            byUser_ = false;
        }
    }
}

void SelfUpdater::applicationWillQuit() {
    // relaunching_ means the staged version is being started right now, so it is not also marked
    // pending at quit.
    if (!staged_ || relaunching_) {
        return;
    }
    if (auto failure = settings_.tree.markPending(*staged_)) {
        log_.error("update {} cannot be installed at quit: {}", *staged_, *failure);
        return;
    }
    log_.notice("update {} starts at the next launch", *staged_);
}

void SelfUpdater::abort(long code, const std::string& message) {
    // The no-update case is shown as up to date rather than failed; the abort signal goes out for
    // every code (cycle uses 2 for the feed download, 3 for an unreadable feed, 4 for the archive
    // download, 5 for a refused archive).
    if (code == kNoUpdateCode) {
        tellUser(UserCheck::Stage::upToDate, "");
    } else {
        tellUser(UserCheck::Stage::failed, message);
    }
    aborted().emit(Abort{code, message});
}

// Downloads into `file` by way of `file` plus ".part", so `file` only ever appears complete; any
// failure removes the part file and returns the reason, success returns nullopt.
support::Task<std::optional<std::string>> SelfUpdater::download(std::string url, fs::path file,
                                                                std::uint64_t maxBytes) {
    // soup_message_new gives null for an address it cannot parse.
    support::GObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()), support::kAdopt);
    if (!message) {
        co_return "'" + url + "' is not an address";
    }
    // A local reference keeps the session alive across the awaits.
    const support::GObjectPtr<SoupSession> session = session_;
    support::GObjectPtr<GAsyncResult> sent = co_await support::gioAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable,
                                    callback, userData);
        });
    support::GErrorPtr error;
    support::GObjectPtr<GInputStream> in(
        soup_session_send_finish(session.get(), sent.get(), error.out()), support::kAdopt);
    if (!in) {
        co_return support::errorMessage(error);
    }
    const guint status = soup_message_get_status(message.get());
    if (status < 200 || status >= 300) {
        co_return "the server answered " + std::to_string(status);
    }
    const fs::path part = file.string() + ".part";
    support::GObjectPtr<GFile> target(g_file_new_for_path(part.c_str()), support::kAdopt);
    // An existing part file is replaced, and a new one is created readable by the user only.
    support::GObjectPtr<GFileOutputStream> out(
        g_file_replace(target.get(), nullptr, FALSE, G_FILE_CREATE_PRIVATE, nullptr, error.out()),
        support::kAdopt);
    if (!out) {
        co_return "the download cannot be written: " + support::errorMessage(error);
    }
    std::uint64_t total = 0;
    std::optional<std::string> failure;
    // The loop ends on an empty chunk (end of stream), a read error, too many bytes or a write
    // error.
    while (!failure) {
        support::GObjectPtr<GAsyncResult> read = co_await support::gioAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
                g_input_stream_read_bytes_async(in.get(), kChunkBytes, G_PRIORITY_DEFAULT,
                                                cancellable, callback, userData);
            });
        GBytes* chunk = g_input_stream_read_bytes_finish(in.get(), read.get(), error.out());
        if (chunk == nullptr) {
            failure = "the download broke off: " + support::errorMessage(error);
            break;
        }
        gsize size = 0;
        const void* data = g_bytes_get_data(chunk, &size);
        if (size == 0) {
            g_bytes_unref(chunk);
            break;
        }
        total += size;
        // Checked before writing, so no byte beyond maxBytes reaches the disk: with maxBytes 100
        // and chunks of 64 and 40 bytes, total becomes 104 and the second chunk is not written.
        if (total > maxBytes) {
            failure = "the server sent more than the " + std::to_string(maxBytes) +
                      " bytes the feed names";
        } else if (!g_output_stream_write_all(G_OUTPUT_STREAM(out.get()), data, size, nullptr,
                                              nullptr, error.out())) {
            failure = "the download cannot be written: " + support::errorMessage(error);
        }
        g_bytes_unref(chunk);
    }
    // Both streams are closed on every path, but a failed close of the output counts only when
    // nothing failed earlier.
    g_input_stream_close(in.get(), nullptr, nullptr);
    const bool closed = g_output_stream_close(G_OUTPUT_STREAM(out.get()), nullptr, error.out());
    std::error_code ignored;
    if (!failure && !closed) {
        failure = "the download cannot be written: " + support::errorMessage(error);
    }
    if (failure) {
        fs::remove(part, ignored);
        co_return failure;
    }
    // A rename replaces any file already at `file`.
    fs::rename(part, file, ignored);
    if (ignored) {
        fs::remove(part, ignored);
        co_return "the download cannot be kept";
    }
    co_return std::nullopt;
}

support::Task<void> SelfUpdater::cycle() {
    // busy_ covers the whole cycle; the Idle guard clears it on every co_return, and also when the
    // coroutine frame is destroyed partway.
    busy_ = true;
    struct Idle {
        bool& busy;
        ~Idle() { busy = false; }
    } idle{busy_};

    std::error_code error;
    const fs::path downloads = settings_.tree.root() / "downloads";
    // The result is not checked here: a missing folder shows up as the feed download failing to
    // write.
    fs::create_directories(downloads, error);
    const fs::path feedFile = downloads / "feed.xml";
    const auto unread = co_await download(settings_.feedURL, feedFile, Appcast::kMaxDocumentBytes);
    if (unread) {
        abort(2, "the update feed cannot be read: " + *unread);
        co_return;
    }
    std::string document;
    {
        // An unopenable file leaves the document empty for Appcast::parse to judge; the feed file
        // is removed either way.
        std::FILE* in = std::fopen(feedFile.c_str(), "rb");
        if (in != nullptr) {
            char buffer[8192];
            std::size_t read = 0;
            while ((read = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
                document.append(buffer, read);
            }
            std::fclose(in);
        }
        fs::remove(feedFile, error);
    }
    auto parsed = Appcast::parse(document);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        abort(3, "the update feed is unreadable: " + *reason);
        co_return;
    }
    const Appcast& feed = std::get<Appcast>(parsed);
    for (const std::string& skipped : feed.skipped) {
        log_.notice("update feed: {}", skipped);
    }
    // Given the running version, so only an item above it is returned.
    const auto item = feed.newest(settings_.running);
    if (!item) {
        abort(kNoUpdateCode, "no update");
        co_return;
    }
    const std::string version = item->shortVersion.text();
    // A version already staged is reported ready again without a second download.
    if (staged_ == version) {
        tellUser(UserCheck::Stage::ready, version);
        co_return;
    }
    tellUser(UserCheck::Stage::downloading, version);
    const fs::path archive = downloads / (version + ".tar.gz");
    const auto undownloaded = co_await download(item->url, archive, item->length);
    if (undownloaded) {
        abort(4, "the update " + version + " cannot be downloaded: " + *undownloaded);
        co_return;
    }
    // The tree and key are copied into the worker's lambda so the worker thread reads no member of
    // this object.
    const InstallTree tree = settings_.tree;
    const std::string key = settings_.publicKey;
    // Named rather than a temporary: GCC 12 destroys a lambda temporary of a co_await
    // expression twice.
    std::function<std::optional<std::string>()> check = [tree, key, checked = *item, archive,
                                                         version] {
        // Only a verified archive is staged, and the downloaded archive is removed whether it
        // passed or not.
        auto failure = UpdateArchive::verify(archive, checked.length, checked.signature, key);
        if (!failure) {
            failure = tree.stage(archive, version);
        }
        std::error_code ignored;
        fs::remove(archive, ignored);
        return failure;
    };
    const auto refused = co_await onWorker(std::move(check));
    if (refused) {
        abort(5, "the update " + version + " is refused: " + *refused);
        co_return;
    }
    // staged_ is set only once staging succeeded, so applicationWillQuit never marks an unstaged
    // version pending.
    staged_ = version;
    tellUser(UserCheck::Stage::ready, version);
    const std::weak_ptr<SelfUpdater> weak = weak_from_this();
    // The install action holds only a weak pointer and does nothing once the updater is gone.
    // relaunching_ is set before launching, so the quit that follows does not also mark the
    // version pending; a failed launch clears it, so quitting still does.
    downloaded().emit(version, [weak, version] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        self->relaunching_ = true;
        if (!self->settings_.launch(self->settings_.tree.executable(version))) {
            self->relaunching_ = false;
            self->log_.error("version {} cannot be started", version);
        }
    });
}

} // namespace ostral
