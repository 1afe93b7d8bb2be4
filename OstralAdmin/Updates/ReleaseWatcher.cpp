/*
 * Keeps the update controller's required version in step with the backend while a user is signed
 * in. Every phase or session change runs sync, which acts only when the signed-in user differs
 * from userId_: it closes the feed, then either clears the requirement or checks the floor and
 * opens the release feed for the new user. Wakes and published releases rerun checkFloor while a
 * user is set. Each task spawned here goes through track, so it is held in tasks_ and tied to the
 * watcher's life.
 */
#include <OstralAdmin/Updates/ReleaseWatcher.h>
#include <OstralShellKit/UpdateFloor.h>

#include <utility>

namespace ostral {

ReleaseWatcher::ReleaseWatcher(Parts parts)
    : parts_(std::move(parts)) {}

void ReleaseWatcher::start() {
    if (started_) {
        return;
    }
    started_ = true;
    const std::weak_ptr<ReleaseWatcher> weak = weak_from_this();
    // Holds only a weak pointer, so the observers below keep nothing alive.
    const auto resync = [weak] {
        if (const auto self = weak.lock()) {
            self->track(support::spawn(weak, self->sync()));
        }
    };
    // Phase and session are observed separately because either can change without the other, and
    // both lead to the same resync.
    phaseObserver_ = parts_.session.phase().observe([resync](const Phase&) { resync(); });
    sessionObserver_ = parts_.session.session().observe(
        [resync](const std::optional<supabase::Session>&) { resync(); });
    wakeObserver_ = parts_.sleep.observeWake([weak] {
        const auto self = weak.lock();
        if (!self || !self->userId_) {
            return;
        }
        self->parts_.updates.backgroundCheck();
        self->track(support::spawn(weak, self->checkFloor()));
    });
    releaseObserver_ = parts_.backend->releases().connect(
        [this](const MacRelease& release) { onRelease(release); });
    // One sync at start picks up whoever is already signed in.
    resync();
}

std::optional<Uuid> ReleaseWatcher::signedInUser() const {
    const auto& session = parts_.session.session().get();
    // A session outside the signed-in phase counts as nobody, and an id that does not parse as a
    // UUID also gives no user.
    if (parts_.session.phase().get() != Phase::signedIn || !session) {
        return std::nullopt;
    }
    return Uuid::parse(session->user.id);
}

support::Task<void> ReleaseWatcher::sync() {
    const std::optional<Uuid> user = signedInUser();
    // Repeated notifications for the same user stop here; a sign-in that changes phase and then
    // session syncs only once.
    if (user == userId_) {
        co_return;
    }
    // Recorded before any await, so later syncs, checks and feed events see the new user at once.
    userId_ = user;
    const std::shared_ptr<ReleasesBackend> backend = parts_.backend;
    // The old feed is closed first even when one user directly replaces another.
    co_await backend->closeFeed();
    if (!user) {
        parts_.updates.requiredVersion().set(std::nullopt);
        co_return;
    }
    co_await checkFloor();
    co_await subscribe(*user);
}

support::Task<void> ReleaseWatcher::checkFloor() {
    const std::shared_ptr<ReleasesBackend> backend = parts_.backend;
    const auto floor = co_await backend->loadFloor();
    // If either read fails, the failure is logged and the required version is left as it was.
    if (!floor) {
        log_.error("floor load failed: {}", floor.error().description());
        co_return;
    }
    const auto releases = co_await backend->loadMandatoryReleases();
    if (!releases) {
        log_.error("floor load failed: {}", releases.error().description());
        co_return;
    }
    // Signed out while the answers were on their way: they no longer concern anyone.
    if (!userId_) {
        co_return;
    }
    UpdateController& updates = parts_.updates;
    const auto required = UpdateFloor::requiredVersion(updates.running(), *floor, *releases);
    updates.requiredVersion().set(required);
    if (required) {
        log_.notice("below the floor: running {}, need {}", updates.running().text(),
                    required->text());
        // Below the floor, the update controller is asked to look for a release at once.
        updates.backgroundCheck();
    }
}

support::Task<void> ReleaseWatcher::subscribe(Uuid user) {
    const std::shared_ptr<ReleasesBackend> backend = parts_.backend;
    const supabase::Result<void> opened = co_await backend->openFeed(user);
    if (!opened) {
        log_.error("releases channel subscribe failed: {}", opened.error().description());
    } else {
        log_.info("releases channel subscribed");
    }
    // Another user, or nobody, by the time the feed was open: it is not this watcher's any more.
    if (userId_ != user) {
        co_await backend->closeFeed();
    }
}

void ReleaseWatcher::onRelease(const MacRelease& release) {
    // Releases arriving while nobody is signed in are ignored.
    if (!userId_) {
        return;
    }
    log_.notice("macos release recorded: {}", release.version);
    if (UpdateFloor::isNewer(parts_.updates.running(), release)) {
        parts_.updates.backgroundCheck();
    }
    // The floor is read again for every published release, whether or not it is newer.
    track(support::spawn(weak_from_this(), checkFloor()));
}

void ReleaseWatcher::track(support::TaskHandle task) {
    // Finished tasks are pruned on each call, and a task that is already done is not kept.
    std::erase_if(tasks_, [](const support::ScopedTask& held) { return held.isDone(); });
    if (!task.isDone()) {
        tasks_.emplace_back(std::move(task));
    }
}

} // namespace ostral
