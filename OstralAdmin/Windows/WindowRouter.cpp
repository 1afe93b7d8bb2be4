#include <OstralAdmin/Windows/WindowRouter.h>
#include <OstralShellKit/BridgeValidator.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace ostral {

namespace {

// The path as given when it passes the path rule, otherwise none.
std::optional<std::string> safePath(const std::optional<std::string>& path) {
    if (path && BridgeValidator::isSafePath(*path)) {
        return path;
    }
    return std::nullopt;
}

// A host frame that moved or grew by less than this in every measure since the tiling still
// counts as tiled: window managers round frames to whole pixels and may nudge them by one.
constexpr int kTiledSlack = 2;

bool stillTiled(const WindowFrame& frame, const WindowFrame& tiled) {
    return std::abs(frame.x - tiled.x) < kTiledSlack && std::abs(frame.y - tiled.y) < kTiledSlack &&
           std::abs(frame.width - tiled.width) < kTiledSlack &&
           std::abs(frame.height - tiled.height) < kTiledSlack;
}

} // namespace

WindowRouter::WindowRouter(WindowSystem& system)
    : system_(system) {}

WindowRouter::~WindowRouter() = default;

std::optional<DockDrop::Plan> WindowRouter::takePendingFiles() {
    return std::exchange(pendingFiles_, std::nullopt);
}

bool WindowRouter::isLive(const Entry& entry) const {
    return !entry.window.expired() && !entry.page.expired();
}

WindowRouter::Entry* WindowRouter::entryFor(WindowId id) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [id](const auto& item) { return item.first == id; });
    return found == entries_.end() ? nullptr : &found->second;
}

void WindowRouter::prune() {
    std::erase_if(entries_, [this](const auto& item) { return !isLive(item.second); });
    std::erase_if(keyOrder_, [this](WindowId id) { return entryFor(id) == nullptr; });
    // A host that went before its tab registered leaves the new window standing alone, which is
    // what a missing host gives as well.
    std::erase_if(tabHosts_, [](const auto& item) { return item.second.expired(); });
}

void WindowRouter::moveToFrontOfKeyOrder(WindowId id) {
    std::erase(keyOrder_, id);
    keyOrder_.insert(keyOrder_.begin(), id);
}

std::optional<WindowRouter::Front> WindowRouter::frontWindow() {
    prune();
    for (const WindowId id : keyOrder_) {
        const Entry* entry = entryFor(id);
        auto window = entry->window.lock();
        auto page = entry->page.lock();
        if (window && page && (window->isVisible() || window->isMiniaturized())) {
            return Front{std::move(window), std::move(page)};
        }
    }
    for (const auto& [id, entry] : entries_) {
        auto window = entry.window.lock();
        auto page = entry.page.lock();
        if (window && page && window->isVisible()) {
            return Front{std::move(window), std::move(page)};
        }
    }
    return std::nullopt;
}

void WindowRouter::bringForward(PortalWindow& window) {
    system_.activateApplication();
    if (window.isMiniaturized()) {
        window.deminiaturize();
    }
    window.makeKeyAndOrderFront();
}

void WindowRouter::showMain(const std::optional<std::string>& path) {
    const auto safe = safePath(path);
    if (const auto front = frontWindow()) {
        bringForward(*front->window);
        if (safe) {
            front->page->navigate(*safe);
        }
        return;
    }
    if (safe) {
        pendingPath_.set(safe);
    }
    system_.activateApplication();
    // A copy, so that a callback that replaces itself while it runs is not destroyed under us.
    if (const auto open = openMainWindow) {
        open();
    }
}

void WindowRouter::requestPalette() {
    if (const auto front = frontWindow()) {
        bringForward(*front->window);
        front->page->openPalette();
        return;
    }
    paletteRequested_.set(true);
    showMain();
}

void WindowRouter::deliverFiles(DockDrop::Plan plan) {
    // A drop of nothing but skipped items still goes to the page, which tells the person that
    // their files were left out.
    if (plan.files.empty() && plan.skipped <= 0) {
        return;
    }
    const auto front = frontWindow();
    log_.info("deliverFiles: front={} entries={}", front.has_value(), entries_.size());
    if (front) {
        bringForward(*front->window);
        front->page->deliverFiles(std::move(plan));
        return;
    }
    pendingFiles_ = std::move(plan);
    showMain();
}

void WindowRouter::openTab(const std::optional<std::string>& path) {
    openRequest(path, true, false);
}

void WindowRouter::openBeside(const std::optional<std::string>& path) {
    openRequest(path, false, true);
}

void WindowRouter::openRequest(const std::optional<std::string>& path, bool asTab, bool beside) {
    const auto front = frontWindow();
    if (!front) {
        showMain(path);
        return;
    }
    const PortalWindowRequest request{Uuid::random(), safePath(path).value_or("/"), asTab, beside};
    const auto open = openPortalWindow;
    // Without the callback no window comes to register, so no host is kept waiting for one.
    if (open) {
        tabHosts_[request.id] = front->window;
    }
    system_.activateApplication();
    if (open) {
        open(request);
    }
}

void WindowRouter::openWindow(const std::optional<std::string>& path) {
    const auto open = openPortalWindow;
    if (open && frontWindow()) {
        system_.activateApplication();
        open(PortalWindowRequest{Uuid::random(), safePath(path).value_or("/"), false, false});
        return;
    }
    showMain(path);
}

void WindowRouter::registerWindow(const std::shared_ptr<PortalWindow>& window,
                                  const std::shared_ptr<PortalPage>& page,
                                  const std::optional<PortalWindowRequest>& request) {
    if (!window || !page) {
        log_.error("register refused: no {}", window ? "page" : "window");
        return;
    }
    prune();
    log_.info("register window {} extra={} key={}", window->number(), request.has_value(),
              window->isKey());

    const WindowId id = window.get();
    Entry entry{window, page, window->becameKey().connect([this, id] {
                    if (entryFor(id) != nullptr) {
                        moveToFrontOfKeyOrder(id);
                    }
                })};
    if (Entry* existing = entryFor(id)) {
        *existing = std::move(entry);
    } else {
        entries_.emplace_back(id, std::move(entry));
    }

    if (request) {
        auto waiting = tabHosts_.extract(request->id);
        const auto host = waiting.empty() ? nullptr : waiting.mapped().lock();
        if (host && host != window && host->isVisible()) {
            if (request->asTab) {
                window->addAsTabOf(*host);
                window->makeKeyAndOrderFront();
            } else if (request->beside) {
                placeBeside(host, window);
            }
        }
    }

    // The first window registered is the front window even when another application is active;
    // later ones move up only by becoming key.
    if (!window->isKey() && !keyOrder_.empty()) {
        return;
    }
    moveToFrontOfKeyOrder(id);
}

void WindowRouter::placeBeside(const std::shared_ptr<PortalWindow>& host,
                               const std::shared_ptr<PortalWindow>& window) {
    if (host->isFullScreen()) {
        return;
    }
    auto area = host->workArea();
    if (!area) {
        area = system_.mainWorkArea();
    }
    if (!area || area->width <= 0 || area->height <= 0) {
        return;
    }
    const int half = area->width / 2;
    const WindowFrame before = host->frame();
    const WindowFrame tiled{area->x, area->y, half, area->height};
    host->setFrame(tiled);
    window->setFrame({area->x + half, area->y, area->width - half, area->height});
    window->makeKeyAndOrderFront();

    // The tiled frame is the one asked for, not one read back: the window manager applies a new
    // frame after a round trip, so reading it at once would still give the frame before tiling.
    const WindowId id = window.get();
    const std::uint64_t number = ++tilings_;
    Tiling tiling{number, window, host, before, tiled, {}};
    tiling.willClose = window->willClose().connect([this, id, number] {
        // The window is not gone yet when it says it will close; look again once it is.
        system_.defer([weak = weak_from_this(), id, number] {
            if (const auto self = weak.lock()) {
                self->besideWillClose(id, number);
            }
        });
    });
    besideObservers_.insert_or_assign(id, std::move(tiling));
}

void WindowRouter::besideWillClose(WindowId id, std::uint64_t number) {
    const auto found = besideObservers_.find(id);
    // A placement made since the notification has its own registration and its own host.
    if (found == besideObservers_.end() || found->second.number != number) {
        return;
    }
    if (const auto beside = found->second.beside.lock(); beside && beside->isVisible()) {
        return;
    }
    const auto host = found->second.host.lock();
    const WindowFrame before = found->second.before;
    const WindowFrame tiled = found->second.tiled;
    besideObservers_.erase(found);
    // A host the person has moved or resized since the tiling keeps its frame.
    if (host && host->isVisible() && !host->isFullScreen() && stillTiled(host->frame(), tiled)) {
        host->setFrame(before);
    }
}

std::string WindowRouter::consumePendingURL(const std::string& base) {
    const auto pending = pendingPath_.get();
    if (!pending) {
        return base;
    }
    std::string url = resolvePortalURL(base, *pending).value_or(base);
    pendingPath_.set(std::nullopt);
    return url;
}

void WindowRouter::closeExtraWindows() {
    // Collected first: a window that closes may take its entry, or others, with it.
    std::vector<std::shared_ptr<PortalWindow>> extra;
    for (const auto& [id, entry] : entries_) {
        if (auto window = entry.window.lock();
            window && !window->identifier().starts_with("main")) {
            extra.push_back(std::move(window));
        }
    }
    for (const auto& window : extra) {
        window->close();
    }
}

} // namespace ostral
