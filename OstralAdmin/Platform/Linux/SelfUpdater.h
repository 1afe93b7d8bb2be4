#pragma once

#include <OstralAdmin/Platform/Linux/InstallTree.h>
#include <OstralAdmin/Platform/Updater.h>
#include <OstralShellKit/Appcast.h>
#include <OstralShellKit/ShellVersion.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostral {

// The updater of a per-user installation: reads the signed update feed, downloads the newest
// archive above the running version (never more bytes than the feed names), checks its length
// and Ed25519 signature and stages it in the install tree off the main thread, and reports it
// downloaded; installing starts the staged version, which makes itself current once it has run
// for a while. A program that runs from anywhere but the install tree does not update itself.
// Main thread only.
class SelfUpdater final : public Updater, public std::enable_shared_from_this<SelfUpdater> {
public:
    struct Settings {
        // Where the feed is; empty when this build has none.
        std::string feedURL;
        // The Ed25519 public key the archives are signed with (32 bytes).
        std::string publicKey;
        InstallTree tree;
        // The running program and its version.
        std::filesystem::path program;
        ShellVersion running;
        // How often the automatic checks run, and how long a new version must run before it
        // counts as started.
        std::chrono::seconds checkInterval = std::chrono::hours(6);
        std::chrono::seconds firstCheckDelay = std::chrono::minutes(1);
        std::chrono::seconds startedAfter = std::chrono::seconds(10);
        // Starts the staged program (the application quits after); by default a detached child.
        std::function<bool(const std::filesystem::path& program)> launch;
    };

    SelfUpdater(Settings settings, support::TimerSource& timers);

    std::optional<std::string> start() override;
    void enableAutomaticUpdates() override;
    bool canCheckNow() const override { return !busy_; }
    void checkInBackground() override;
    void checkByUser() override;
    void applicationWillQuit() override;

    // The version staged and waiting, if any.
    const std::optional<std::string>& staged() const noexcept { return staged_; }

private:
    support::Task<void> cycle();
    support::Task<void> automaticChecks();
    support::Task<void> confirmStarted(std::string version);
    support::Task<std::optional<std::string>> download(std::string url, std::filesystem::path file,
                                                       std::uint64_t maxBytes);
    void abort(long code, const std::string& message);
    // Tells the window of a check the person asked for how it went.
    void tellUser(UserCheck::Stage stage, const std::string& detail);

    Settings settings_;
    support::TimerSource& timers_;
    support::GObjectPtr<SoupSession> session_;
    bool started_ = false;
    bool busy_ = false;
    bool automatic_ = false;
    bool relaunching_ = false;
    bool byUser_ = false;
    std::optional<std::string> staged_;
    support::ScopedTask checks_;
    support::ScopedTask cycle_;
    support::ScopedTask confirm_;
    const support::Logger log_{support::kAppSubsystem, "updates"};
};

} // namespace ostral
