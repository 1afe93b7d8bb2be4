#pragma once

#include <Support/Observable.h>

#include <optional>
#include <string>

namespace ostral {

// Starting the application when the user logs in. Main thread only.
class LaunchAtLogin {
public:
    enum class Status { enabled, requiresApproval, disabled, unavailable };

    virtual ~LaunchAtLogin() = default;

    virtual Status status() const = 0;
    // Switches it; none on success, otherwise the message for the user.
    virtual std::optional<std::string> set(bool on) = 0;
};

// The system-wide key that opens the portal's search. Main thread only.
class SearchHotkey {
public:
    virtual ~SearchHotkey() = default;

    // Whether this session can have a system-wide key at all.
    virtual bool available() const = 0;
    virtual support::Observable<bool>& enabled() = 0;
    virtual void setEnabled(bool on) = 0;
    // Another application holds the key combination.
    virtual support::Observable<bool>& inUseElsewhere() = 0;
};

// Stand-ins for a build or a session without these services: they say so and change nothing.
class UnavailableLaunchAtLogin final : public LaunchAtLogin {
public:
    Status status() const override { return Status::unavailable; }
    std::optional<std::string> set(bool) override {
        return "Opening at login is not available on this desktop.";
    }
};

class UnavailableSearchHotkey final : public SearchHotkey {
public:
    bool available() const override { return false; }
    support::Observable<bool>& enabled() override { return enabled_; }
    void setEnabled(bool) override {}
    support::Observable<bool>& inUseElsewhere() override { return inUse_; }

private:
    support::Observable<bool> enabled_{false};
    support::Observable<bool> inUse_{false};
};

} // namespace ostral
