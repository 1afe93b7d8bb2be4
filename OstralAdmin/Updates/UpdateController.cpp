/*
 * Wraps the platform updater for the tray and settings window. start connects to the updater's
 * downloaded and aborted signals, starts it once and turns on automatic updates. A downloaded
 * update's version goes into ready_ and its install callback into installNow_, and both wait there
 * until install or checkNow runs the callback. enabled_ turns true only after a successful start,
 * and backgroundCheck and checkNow read it.
 */
#include <OstralAdmin/Updates/UpdateController.h>

#include <utility>

namespace ostral {

UpdateController::UpdateController(Updater& updater, std::string versionText)
    : updater_(updater)
    , versionText_(std::move(versionText))
    , running_(ShellVersion::parse(versionText_).value_or(ShellVersion{})) {
    // running_ was already parsed from the empty text, so it keeps the default version; only the
    // shown text becomes "?".
    if (versionText_.empty()) {
        versionText_ = "?";
    }
}

void UpdateController::start() {
    if (started_) {
        return;
    }
    started_ = true;
    hooks_.push_back(updater_.downloaded().connect(
        [this](const std::string& version, const std::function<void()>& installNow) {
            installNow_ = installNow;
            ready_.set(version);
            log_.notice("update {} downloaded; waiting for Relaunch or quit", version);
        }));
    hooks_.push_back(updater_.aborted().connect([this](const Updater::Abort& abort) {
        // Aborts that carry kNoUpdateCode are not logged; every other code is logged with its
        // message.
        if (abort.code != Updater::kNoUpdateCode) {
            log_.error("update aborted: {}", abort.message);
        }
    }));
    // A failure message returns before enabled_ is set, so background and user checks stay off for
    // this run.
    if (const auto failure = updater_.start()) {
        log_.error("updater failed to start: {}", *failure);
        return;
    }
    updater_.enableAutomaticUpdates();
    enabled_.set(true);
}

void UpdateController::backgroundCheck() {
    if (!enabled_.get() || ready_.get() || !updater_.canCheckNow()) {
        return;
    }
    log_.notice("background update check");
    updater_.checkInBackground();
}

void UpdateController::checkNow() {
    if (installNow_) {
        install();
        return;
    }
    if (enabled_.get()) {
        updater_.checkByUser();
    }
}

void UpdateController::install() {
    if (!installNow_) {
        return;
    }
    log_.notice("installing {} and relaunching", ready_.get().value_or("?"));
    installNow_();
}

} // namespace ostral
