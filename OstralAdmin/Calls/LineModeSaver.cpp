/*
 * Each save takes a sequence number and counts as in flight, then runs as a task that first waits
 * for the save before it, so writes reach the backend in call order. The caller awaits a promise
 * that the task fills with a message or none. Only a failure of the newest save shows the
 * confirmed modes again and reloads. afterLoad trusts loaded modes only while nothing is in
 * flight.
 */
#include <OstralAdmin/Calls/LineModeSaver.h>
#include <OstralAdmin/Calls/PrefsMessages.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ostral {

using support::Task;
using support::TaskHandle;

LineModeSaver::LineModeSaver(Owner& owner, std::shared_ptr<CallsBackend> backend,
                             const support::Clock& clock)
    : owner_(owner)
    , backend_(std::move(backend))
    , clock_(clock) {}

Task<std::optional<std::string>> LineModeSaver::save(Uuid user, LineModes modes, LineMode mode,
                                                     std::vector<std::string> lines) {
    // With saves 1, 2 and 3 made in a row, sequence_ is 3, so if save 2 fails, revert does nothing
    // and save 3's outcome decides what is shown.
    const long sequence = ++sequence_;
    ++inFlight_;
    support::Promise<std::optional<std::string>> answer;
    // Finished saves are dropped here, so earlier_ only grows with saves still under way.
    std::erase_if(earlier_, [](const support::ScopedTask& held) { return held.isDone(); });
    // The previous latest save is kept held in earlier_, and its handle goes to the new run, which
    // waits on it.
    TaskHandle previous = latest_.release();
    earlier_.emplace_back(previous);
    latest_ = support::spawn(
        run(std::move(previous), std::move(modes), mode, std::move(lines), user, sequence, answer));
    co_return co_await answer.value();
}

LineModeSaver::LineModes LineModeSaver::afterLoad(LineModes loaded,
                                                  const std::optional<StaffShellPrefs>& shown) {
    // No save is pending, so the loaded modes are what the backend holds and become the confirmed
    // ones.
    if (inFlight_ < 1) {
        confirmed_ = loaded;
        return loaded;
    }
    // Without shown preferences the loaded modes are used anyway, but they are not recorded as
    // confirmed.
    return shown ? shown->lineModes : loaded;
}

Task<void> LineModeSaver::run(TaskHandle previous, LineModes modes, LineMode mode,
                              std::vector<std::string> lines, Uuid user, long sequence,
                              support::Promise<std::optional<std::string>> answer) {
    // Saves reach the backend in the order they were made.
    co_await previous.finished();
    // The user signed out or changed while this save waited; nothing is written and no message is
    // given.
    if (owner_.signedInUser() != user) {
        lowerInFlight();
        answer.set(std::nullopt);
        co_return;
    }
    StaffShellPrefsChange change;
    change.lineModes = modes;
    change.updatedAt = clock_.now();
    const supabase::Result<std::size_t> changed =
        co_await backend_->updateStaffShellPrefs(user.lowercased(), std::move(change));
    if (!changed) {
        log_.error("save line modes failed: {}", changed.error().description());
        lowerInFlight();
        co_await revert(sequence, user);
        answer.set(prefsMessages::kCouldNotSave);
        co_return;
    }
    // Zero changed rows means the staff member has no stored preferences.
    if (*changed == 0U) {
        lowerInFlight();
        co_await revert(sequence, user);
        answer.set(prefsMessages::kNoPrefsRow);
        co_return;
    }
    // Checked again because the signed-in user can change while the write is awaited.
    if (owner_.signedInUser() == user) {
        confirmed_ = modes;
        lowerInFlight();
        log_.notice("line modes saved {} for [{}]", mode.rawValue(), fmt::join(lines, ","));
    } else {
        lowerInFlight();
    }
    answer.set(std::nullopt);
}

// Only the latest change is reverted: an earlier one that failed was overtaken by a later one,
// whose own outcome decides what is shown.
Task<void> LineModeSaver::revert(long sequence, Uuid user) {
    if (sequence_ != sequence || owner_.signedInUser() != user) {
        co_return;
    }
    owner_.showLineModes(confirmed_);
    co_await owner_.reloadPrefs();
}

void LineModeSaver::lowerInFlight() {
    // Keeps the count from going below zero.
    inFlight_ = std::max(0L, inFlight_ - 1);
}

} // namespace ostral
