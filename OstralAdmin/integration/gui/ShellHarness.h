#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Drives the real application as a person would: starts the program, types and clicks with
// xdotool on the test display, reads its windows' names and frames from the X server, takes
// screenshots, and reads what the program and the demo portal print.
namespace ostral::gui {

using namespace std::chrono_literals;

// The application running in a child process, its standard output and error read line by line.
class ShellProcess {
public:
    static std::unique_ptr<ShellProcess> start(const std::vector<std::string>& argv);
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    // Waits until a line printed after line `from` contains `text`; its index, or nullopt.
    std::optional<std::size_t> waitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout = 20s,
                                           std::size_t from = 0);
    std::size_t lineCount() const;
    std::vector<std::string> lines() const;
    bool running();
    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop();
    int pid() const noexcept { return pid_; }

private:
    ShellProcess() = default;
    void readOutput(int fd);

    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// Runs a program to completion; its standard output.
struct RunResult {
    int exitCode = -1;
    std::string output;
};
RunResult run(const std::vector<std::string>& argv);

// xdotool on the test display.
std::string xdo(const std::vector<std::string>& args);

struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The application's mapped toplevels, by X window id, without the call panel.
std::vector<std::string> visibleWindows();
// The floating call panel, while it shows.
std::optional<std::string> callPanel();
std::optional<std::string> waitForWindowCount(std::size_t count,
                                              std::chrono::milliseconds timeout = 15s);
std::string windowName(const std::string& window);
// The application's visible window named `name`, once there is one.
std::optional<std::string> waitForWindowNamed(const std::string& name,
                                              std::chrono::milliseconds timeout = 15s);
bool waitForWindowName(const std::string& window, const std::string& name,
                       std::chrono::milliseconds timeout = 15s);
Frame windowFrame(const std::string& window);
void focus(const std::string& window);
void key(const std::string& keys);
void type(const std::string& text);
// Clicks at a point relative to the window's top left; `modifiers` such as "ctrl".
void click(const std::string& window, int x, int y, const std::string& modifiers = "");

// A screenshot of the whole display, kept as build/<preset>/gui-screenshots/<name>.png.
class Screenshot {
public:
    static Screenshot take(const std::string& name);

    // The share of the pixels in `area` within `tolerance` of the colour, 0 to 1.
    double share(const Frame& area, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                 int tolerance = 8) const;
    // The smallest frame around the pixels in `area` within `tolerance` of the colour.
    std::optional<Frame> boxOf(const Frame& area, std::uint8_t red, std::uint8_t green,
                               std::uint8_t blue, int tolerance = 8) const;
    const std::string& path() const noexcept { return path_; }

private:
    std::shared_ptr<GdkPixbuf> pixbuf_;
    std::string path_;
};

// The application's actions as the desktop sees them on the session bus: name to enabled.
std::map<std::string, bool> actionStates();
// Runs one of the application's actions as the desktop does, over the session bus.
bool activateAction(const std::string& name);
bool waitForActionStates(const std::map<std::string, bool>& expected,
                         std::chrono::milliseconds timeout = 10s);

// Waits until `condition` holds, polling.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

} // namespace ostral::gui
