#pragma once

#include <OstralAdmin/Platform/GlobalKeyGrab.h>
#include <OstralAdmin/Platform/UserDefaults.h>
#include <OstralAdmin/Platform/WorkstationSettings.h>
#include <Support/Log.h>
#include <Support/Observable.h>

#include <functional>

namespace ostral {

// The global search hotkey, Control+Alt+Space: on unless the user switched it off (the default
// "globalSearchHotkey"), held through the desktop's key grab, and noting when another
// application holds the combination. A press runs `onFire`. Main thread only; lives for the run.
class GlobalHotkey final : public SearchHotkey {
public:
    static constexpr const char* defaultsKey = "globalSearchHotkey";

    GlobalHotkey(UserDefaults& defaults, GlobalKeyGrab& grab);
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    bool available() const override { return grab_.available(); }
    support::Observable<bool>& enabled() override { return enabled_; }
    // Stores the choice, also when it is the one already held, and applies it.
    void setEnabled(bool on) override;
    support::Observable<bool>& inUseElsewhere() override { return inUseElsewhere_; }

    // Brings the grab in line with `enabled`: lets go of a held grab, then grabs again when on.
    void apply();

    std::function<void()> onFire;

private:
    UserDefaults& defaults_;
    GlobalKeyGrab& grab_;
    support::Observable<bool> enabled_;
    support::Observable<bool> inUseElsewhere_{false};
    bool held_ = false;
    support::Subscription presses_;
    const support::Logger log_{support::kAppSubsystem, "hotkey"};
};

// Launching at login as the settings window and the first launch use it: the desktop's login
// item, with the log lines and the message for the user.
class LaunchAtLoginItem final : public LaunchAtLogin {
public:
    static constexpr const char* offeredKey = "launchAtLoginOffered";
    static constexpr const char* failureText =
        "Couldn't change this. Try again, or use System Settings → General → Login Items.";

    explicit LaunchAtLoginItem(LoginItemService& service)
        : service_(service) {}

    Status status() const override;
    std::optional<std::string> set(bool on) override;

    // At the first launch only: turns launching at login on once. The default is written
    // first, so a refused attempt is not repeated and a user who turns it off keeps it off.
    void offerOnce(UserDefaults& defaults);

private:
    LoginItemService& service_;
    const support::Logger log_{support::kAppSubsystem, "app"};
};

} // namespace ostral
