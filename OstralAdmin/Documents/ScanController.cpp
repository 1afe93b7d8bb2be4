#include <OstralAdmin/Documents/ScanController.h>
#include <OstralShellKit/BridgeScript.h>

#include <utility>

namespace ostral {

std::shared_ptr<ScanController> ScanController::create(Parts parts) {
    return std::shared_ptr<ScanController>(new ScanController(std::move(parts)));
}

ScanController::ScanController(Parts parts)
    : parts_(std::move(parts)) {}

ScanController::~ScanController() {
    stopPending();
}

void ScanController::begin(const std::string& id, ScanAccept accept) {
    if (!parts_.inWindow || !parts_.inWindow()) {
        parts_.reply(BridgeScript::scanEvent(id, ScanResults::Failed{ScanFailure::unreadable}));
        return;
    }
    if (pending_) {
        finish(ScanResults::Failed{ScanFailure::cancelled});
    }
    pending_ = Request{++lastSerial_, id, accept, Stage::listing, {}, std::nullopt};
    // There is no separate receiving view here: the page's view keeps the keyboard focus, and
    // the menu takes the pointer while it is up.
    log_.info("scan begin accept={} firstResponder={}", accept.rawValue(), true);
    const std::uint64_t serial = pending_->serial;
    parts_.scanners.list([weak = weak_from_this(), serial](std::vector<ScannerDevice> devices) {
        if (auto self = weak.lock()) {
            self->listed(serial, std::move(devices));
        }
    });
}

bool ScanController::isCurrent(std::uint64_t serial) const {
    return pending_ && pending_->serial == serial;
}

void ScanController::listed(std::uint64_t serial, std::vector<ScannerDevice> devices) {
    if (!isCurrent(serial) || pending_->stage != Stage::listing) {
        return;
    }
    if (devices.empty()) {
        log_.error("scan: AppKit gave no Continuity Camera menu");
        finish(ScanResults::Failed{ScanFailure::cancelled});
        return;
    }
    pending_->stage = Stage::menu;
    pending_->devices = std::move(devices);
    // The menu may answer before popUp returns, so the request is complete before it is shown.
    const auto shown = pending_->devices;
    parts_.menu->popUp(shown, [weak = weak_from_this(), serial](std::optional<std::size_t> picked) {
        if (auto self = weak.lock()) {
            self->menuClosed(serial, picked);
        }
    });
}

void ScanController::menuClosed(std::uint64_t serial, std::optional<std::size_t> picked) {
    if (!isCurrent(serial) || pending_->stage != Stage::menu) {
        return;
    }
    const std::size_t items = pending_->devices.size();
    // An index the menu never showed counts as no choice.
    if (picked && *picked >= items) {
        picked.reset();
    }
    log_.info("scan menu closed picked={} items={}", picked.has_value(), items);
    // The menu is gone: finishing must not dismiss it again.
    pending_->stage = Stage::scanning;
    if (!picked) {
        finish(ScanResults::Failed{ScanFailure::cancelled});
        return;
    }
    const ScannerDevice device = pending_->devices[*picked];
    const Scanners::Ticket ticket = parts_.scanners.acquire(
        device, pending_->accept, [weak = weak_from_this(), serial](ScanResult result) {
            if (auto self = weak.lock()) {
                self->scanned(serial, std::move(result));
            }
        });
    // A scanner may answer before acquire returns; the ticket then belongs to nobody.
    if (isCurrent(serial)) {
        pending_->ticket = ticket;
    }
}

void ScanController::scanned(std::uint64_t serial, ScanResult result) {
    if (!isCurrent(serial) || pending_->stage != Stage::scanning) {
        return;
    }
    pending_->ticket.reset();
    if (const auto* failed = std::get_if<ScanResults::Failed>(&result)) {
        log_.error("scan failed: {}", failed->failure.rawValue());
    }
    finish(result);
}

void ScanController::stopPending() {
    if (!pending_) {
        return;
    }
    Request request = std::move(*pending_);
    pending_.reset();
    if (request.stage == Stage::menu) {
        parts_.menu->dismiss();
    }
    if (request.ticket) {
        parts_.scanners.cancel(*request.ticket);
    }
}

void ScanController::finish(const ScanResult& result) {
    const std::string id = pending_->id;
    stopPending();
    parts_.reply(BridgeScript::scanEvent(id, result));
}

} // namespace ostral
