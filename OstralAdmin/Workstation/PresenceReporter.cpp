/*
 * Works out this desk's presence at intervals and writes it to the backend. `start` spawns a
 * 15-second loop calling `beat`. `beat` reads the inputs and idle time, derives a status, and
 * spawns `write` when `PresenceBeat::shouldSend` allows it or `force` is set. `sending_` keeps one
 * write in flight. `write` records the sent beat and time only on success, so after a failure the
 * next evaluation compares against the last successful write.
 */
#include <Base/Text.h>
#include <OstralAdmin/Workstation/PresenceReporter.h>
#include <Support/Awaitables.h>

#include <chrono>
#include <utility>

namespace ostral {

PresenceReporter::PresenceReporter(Parts parts)
    : parts_(std::move(parts)) {}

void PresenceReporter::start() {
    if (started_) {
        return;
    }
    started_ = true;
    timer_ = support::spawn(weak_from_this(), loop());
    beat(false);
}

support::Task<void> PresenceReporter::loop() {
    while (true) {
        co_await support::sleepFor(parts_.timers, std::chrono::seconds(15));
        beat(false);
    }
}

void PresenceReporter::beat(bool force) {
    const auto& session = parts_.session.session().get();
    if (parts_.session.phase().get() != Phase::signedIn) {
        // The first evaluation after the next sign-in always writes.
        last_.reset();
        sentAt_.reset();
        return;
    }
    // A beat that comes while a write is pending, even a forced one, is dropped, not queued.
    if (!session || sending_) {
        return;
    }
    // The idle-lock minutes in seconds, for example 5 gives 300, passed to `derive` as the away
    // threshold.
    const double awaySeconds = parts_.inputs.idleLockMinutes() * 60.0;
    std::vector<std::string> lines = parts_.inputs.ringingLines();
    const PresenceStatus status =
        PresenceStatus::derive(parts_.inputs.locked(), parts_.inputs.receiving(), lines,
                               parts_.idle.secondsSinceInput().value_or(0.0), awaySeconds);
    PresenceBeat next{.status = status, .lines = std::move(lines)};
    if (!force && !PresenceBeat::shouldSend(next, last_, sentAt_, parts_.clock.now())) {
        return;
    }
    sending_ = true;
    PresenceRow row{
        .userId = text::asciiLowercased(session->user.id),
        .client = client,
        .status = next.status,
        .lines = next.lines,
        .appVersion = parts_.appVersion,
    };
    writing_ = support::spawn(weak_from_this(), write(std::move(row), std::move(next)));
}

support::Task<void> PresenceReporter::write(PresenceRow row, PresenceBeat next) {
    const supabase::Result<void> written = co_await parts_.backend->upsertPresence(std::move(row));
    sending_ = false;
    if (!written) {
        log_.error("presence write failed: {}", written.error().description());
        co_return;
    }
    last_ = std::move(next);
    sentAt_ = parts_.clock.now();
}

} // namespace ostral
