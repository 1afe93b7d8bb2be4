/*
 * Keeps a desktop-wide key combination grabbed while the stored preference allows it, and passes
 * each press to `onFire`. The constructor reads the preference (on when never stored) and
 * subscribes to presses. `setEnabled` saves the choice and calls `apply`, which lets go of any
 * held grab before grabbing again and publishes whether another application holds the combination.
 * The login-item wrapper adds log lines and the user-facing failure text.
 */
#include <OstralAdmin/Workstation/GlobalHotkey.h>

namespace ostral {

GlobalHotkey::GlobalHotkey(UserDefaults& defaults, GlobalKeyGrab& grab)
    : defaults_(defaults)
    , grab_(grab)
    , enabled_(defaults.boolValue(defaultsKey).value_or(true)) {
    // `onFire` is read at each press, so it can be assigned after construction.
    presses_ = grab_.observePresses([this] {
        if (onFire) {
            onFire();
        }
    });
}

void GlobalHotkey::setEnabled(bool on) {
    enabled_.set(on);
    defaults_.setBool(defaultsKey, on);
    apply();
}

void GlobalHotkey::apply() {
    if (held_) {
        grab_.release();
        held_ = false;
    }
    if (!enabled_.get()) {
        inUseElsewhere_.set(false);
        return;
    }
    const GlobalKeyGrab::Outcome outcome = grab_.grab();
    held_ = outcome.kind == GlobalKeyGrab::Outcome::Kind::grabbed;
    inUseElsewhere_.set(outcome.kind == GlobalKeyGrab::Outcome::Kind::heldElsewhere);
    if (!held_) {
        log_.error("hotkey registration failed: {}", outcome.code);
    }
}

LaunchAtLogin::Status LaunchAtLoginItem::status() const {
    return service_.isEnabled() ? Status::enabled : Status::disabled;
}

std::optional<std::string> LaunchAtLoginItem::set(bool on) {
    const char* state = on ? "on" : "off";
    // The service reports failure as an error string, which is logged; the caller gets the fixed
    // user text instead.
    if (const auto error = service_.setEnabled(on)) {
        log_.error("launch at login {} failed: {}", state, *error);
        return std::string(failureText);
    }
    log_.notice("launch at login {}", state);
    return std::nullopt;
}

void LaunchAtLoginItem::offerOnce(UserDefaults& defaults) {
    if (defaults.boolValue(offeredKey).value_or(false)) {
        return;
    }
    defaults.setBool(offeredKey, true);
    if (!service_.isEnabled()) {
        set(true);
    }
}

} // namespace ostral
