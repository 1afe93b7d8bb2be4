#pragma once

#include <OstralAdmin/Platform/GlobalKeyGrab.h>
#include <OstralAdmin/Platform/UserDefaults.h>
#include <Support/Signal.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostral::fakes {

// Defaults in memory; `raw` holds what a key file would, so a test can store a non-boolean.
class FakeUserDefaults final : public UserDefaults {
public:
    std::optional<bool> boolValue(const std::string& key) const override {
        const auto found = raw.find(key);
        if (found == raw.end() || (found->second != "true" && found->second != "false")) {
            return std::nullopt;
        }
        return found->second == "true";
    }
    bool setBool(const std::string& key, bool value) override {
        raw[key] = value ? "true" : "false";
        writes.emplace_back(key, value);
        return true;
    }

    std::map<std::string, std::string> raw;
    std::vector<std::pair<std::string, bool>> writes;
};

// A key grab whose next outcome the test chooses; it counts grabs and releases and lets the
// test press the key.
class FakeKeyGrab final : public GlobalKeyGrab {
public:
    bool available() const override { return true; }
    Outcome grab() override {
        ++grabs;
        held = next.kind == Outcome::Kind::grabbed;
        return next;
    }
    void release() override {
        ++releases;
        held = false;
    }
    support::Subscription observePresses(std::function<void()> observer) override {
        return presses.connect(std::move(observer));
    }
    void press() const { presses.emit(); }

    Outcome next{Outcome::Kind::grabbed, 0};
    int grabs = 0;
    int releases = 0;
    bool held = false;
    support::Signal<> presses;
};

class FakeLoginItems final : public LoginItemService {
public:
    bool isEnabled() const override { return enabled; }
    std::optional<std::string> setEnabled(bool on) override {
        calls.push_back(on);
        if (failure) {
            return failure;
        }
        enabled = on;
        return std::nullopt;
    }

    bool enabled = false;
    std::optional<std::string> failure;
    std::vector<bool> calls;
};

} // namespace ostral::fakes
