#pragma once

#include <OstralShellKit/DockDrop.h>
#include <Support/Signal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostral {

// A rectangle in the screen's coordinates (origin at the top left), in pixels.
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const WindowFrame&) const = default;
};

// A portal window as the window router sees it. On this desktop it is a page of the shell's
// notebook: a toplevel shows one page or several as tabs, and a page that is not the current tab
// is still visible as long as its toplevel is. The frame is its toplevel's. Main thread only.
class PortalWindow {
public:
    virtual ~PortalWindow() = default;

    // "main" for the main window, "portal-" and the request's id for the others.
    virtual std::string identifier() const = 0;
    // A number for log lines, unique while the window exists.
    virtual long number() const = 0;

    virtual bool isVisible() const = 0;
    virtual bool isMiniaturized() const = 0;
    // The current page of the active toplevel.
    virtual bool isKey() const = 0;
    virtual bool isFullScreen() const = 0;

    virtual WindowFrame frame() const = 0;
    virtual void setFrame(const WindowFrame& frame) = 0;
    // The work area of the monitor that shows the window; absent when it is on none.
    virtual std::optional<WindowFrame> workArea() const = 0;

    virtual void deminiaturize() = 0;
    // Brings the window to the front as the key window (its toplevel presented, its page current).
    virtual void makeKeyAndOrderFront() = 0;
    virtual void close() = 0;
    // Moves this window into the host's toplevel as a tab after the host's own page.
    virtual void addAsTabOf(PortalWindow& host) = 0;

    // The window became the key window.
    virtual support::Signal<>& becameKey() = 0;
    // The window is about to close; it may still exist (and be visible) when this fires.
    virtual support::Signal<>& willClose() = 0;
};

// What the router asks of a window's web controller.
class PortalPage {
public:
    virtual ~PortalPage() = default;

    // Ignores paths that fail the path rule.
    virtual void navigate(std::string_view path) = 0;
    virtual void openPalette() = 0;
    virtual void deliverFiles(DockDrop::Plan plan) = 0;
};

// The application as the router needs it.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Brings the application to the front.
    virtual void activateApplication() = 0;
    // The work area of the primary monitor; absent when there is none.
    virtual std::optional<WindowFrame> mainWorkArea() const = 0;
    // Runs `work` once on the main loop, after the current event.
    virtual void defer(std::function<void()> work) = 0;
};

} // namespace ostral
