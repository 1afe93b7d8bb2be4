#pragma once

#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/DockDrop.h>
#include <Support/Signal.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostral::fakes {

// A portal window whose attributes the test sets and which records what it is asked to do, in
// order. It behaves as a desktop window would where the router relies on it: being brought to
// the front makes it visible, key and no longer miniaturized and says so through becameKey();
// closing says willClose() while still visible, then hides it.
class FakePortalWindow final : public PortalWindow {
public:
    explicit FakePortalWindow(std::string id = "portal-test", long number = 1)
        : identifierText(std::move(id))
        , windowNumber(number) {}

    std::string identifier() const override { return identifierText; }
    long number() const override { return windowNumber; }

    bool isVisible() const override { return visible; }
    bool isMiniaturized() const override { return miniaturized; }
    bool isKey() const override { return key; }
    bool isFullScreen() const override { return fullScreen; }

    WindowFrame frame() const override { return currentFrame; }
    void setFrame(const WindowFrame& frame) override {
        calls.emplace_back("setFrame");
        framesSet.push_back(frame);
        currentFrame = frame;
    }
    std::optional<WindowFrame> workArea() const override { return area; }

    void deminiaturize() override {
        calls.emplace_back("deminiaturize");
        miniaturized = false;
    }
    void makeKeyAndOrderFront() override {
        calls.emplace_back("makeKeyAndOrderFront");
        visible = true;
        miniaturized = false;
        key = true;
        becameKeySignal.emit();
    }
    void close() override {
        calls.emplace_back("close");
        willCloseSignal.emit();
        visible = false;
        key = false;
    }
    void addAsTabOf(PortalWindow& host) override {
        calls.emplace_back("addAsTabOf");
        tabHosts.push_back(&host);
    }

    support::Signal<>& becameKey() override { return becameKeySignal; }
    support::Signal<>& willClose() override { return willCloseSignal; }

    // How often the window was asked to do `call`.
    int count(std::string_view call) const {
        int n = 0;
        for (const auto& made : calls) {
            n += made == call ? 1 : 0;
        }
        return n;
    }

    // Becomes the key window on its own, as when the person clicks it.
    void becomeKey() {
        key = true;
        becameKeySignal.emit();
    }

    std::string identifierText;
    long windowNumber;
    bool visible = true;
    bool miniaturized = false;
    bool key = false;
    bool fullScreen = false;
    WindowFrame currentFrame{100, 100, 800, 600};
    std::optional<WindowFrame> area;

    std::vector<std::string> calls;
    std::vector<WindowFrame> framesSet;
    std::vector<const PortalWindow*> tabHosts;

    support::Signal<> becameKeySignal;
    support::Signal<> willCloseSignal;
};

// A window's web controller as the router sees it: it records what it is asked.
class FakePortalPage final : public PortalPage {
public:
    void navigate(std::string_view path) override { navigations.emplace_back(path); }
    void openPalette() override { ++paletteOpens; }
    void deliverFiles(DockDrop::Plan plan) override { deliveredPlans.push_back(std::move(plan)); }

    bool touched() const {
        return !navigations.empty() || paletteOpens > 0 || !deliveredPlans.empty();
    }

    std::vector<std::string> navigations;
    int paletteOpens = 0;
    std::vector<DockDrop::Plan> deliveredPlans;
};

// The application: counts activations, reports a settable primary work area, and queues
// deferred work until the test runs it.
class FakeWindowSystem final : public WindowSystem {
public:
    void activateApplication() override { ++activations; }
    std::optional<WindowFrame> mainWorkArea() const override { return mainArea; }
    void defer(std::function<void()> work) override { deferred.push_back(std::move(work)); }

    // Runs the queued work, and whatever that work queues, until none is left.
    void runDeferred() {
        while (!deferred.empty()) {
            auto work = std::move(deferred.front());
            deferred.pop_front();
            work();
        }
    }

    int activations = 0;
    std::optional<WindowFrame> mainArea;
    std::deque<std::function<void()>> deferred;
};

} // namespace ostral::fakes
