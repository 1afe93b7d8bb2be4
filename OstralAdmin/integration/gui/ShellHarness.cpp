/*
 * A test harness that drives a GTK desktop application from outside. It launches a long-running
 * child whose merged stdout and stderr a reader thread splits into lines, and runs one-off
 * commands synchronously. It finds, focuses, types into and clicks X11 windows through xdotool,
 * grabs root-window screenshots and measures colours inside them, and reads or triggers
 * application actions over the D-Bus session bus. Every wait polls a predicate through eventually
 * until it holds or the timeout passes. The only shared state is ShellProcess's line list, which
 * the reader thread appends to under mutex_ while callers read it.
 */
#include "ShellHarness.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace ostral::gui {

namespace {

// Builds a nullptr-terminated array for execv and g_spawn_sync; its pointers point into argv's
// strings, so it is valid only while argv lives unchanged.
std::vector<char*> cArguments(const std::vector<std::string>& argv) {
    std::vector<char*> result;
    result.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        result.push_back(const_cast<char*>(argument.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

// Strips only trailing newlines and spaces, so xdotool output such as "Calls\n" compares equal to
// "Calls"; leading whitespace is kept.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

// Returns nullptr if pipe2 or fork fails. O_CLOEXEC keeps the pipe out of the exec'd program,
// while the dup2 copies onto stdout and stderr lack that flag and survive exec.
std::unique_ptr<ShellProcess> ShellProcess::start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    std::unique_ptr<ShellProcess> process(new ShellProcess());
    const pid_t pid = fork();
    if (pid == 0) {
        // Both streams share one pipe, so lines appear in the order the child wrote them,
        // interleaved.
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        std::vector<char*> arguments = cArguments(argv);
        // execv does not search PATH, so argv[0] must be a path; _exit(127) on failure skips the
        // exit handlers the child inherited.
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    // The parent must drop its write end, or read() in the reader would never see end-of-file
    // after the child exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return nullptr;
    }
    process->pid_ = pid;
    // The thread keeps a raw pointer, which relies on the destructor joining it before the object
    // is destroyed.
    process->reader_ = std::thread([raw = process.get(), fd = fds[0]] { raw->readOutput(fd); });
    return process;
}

// Stopping first makes the child close its pipe end, so the reader reaches end-of-file and the
// join returns.
ShellProcess::~ShellProcess() {
    stop();
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Partial lines stay in pending across reads and text left without a final newline is pushed at
// end-of-file; e.g. reads "ab\ncd" then "e\n" yield "ab" and "cde". '\r' is not stripped.
void ShellProcess::readOutput(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t newline = 0;
        while ((newline = pending.find('\n')) != std::string::npos) {
            // Locking per line lets waitForLine see each line as soon as it is complete.
            const std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
    if (!pending.empty()) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(pending);
    }
    close(fd);
}

// Returns the index of the first line at or after from containing text as a substring, or nullopt
// on timeout; passing an earlier lineCount() or a previous index plus one skips older matches.
std::optional<std::size_t> ShellProcess::waitForLine(const std::string& text,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from) {
    std::optional<std::size_t> found;
    eventually(
        [&] {
            const std::lock_guard lock(mutex_);
            for (std::size_t index = from; index < lines_.size(); ++index) {
                if (lines_[index].find(text) != std::string::npos) {
                    found = index;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::size_t ShellProcess::lineCount() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> ShellProcess::lines() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate without holding the lock.
    return lines_;
}

// Once reaped_ is set, status_ holds the final status and waitpid is not called again on the pid;
// any waitpid result other than the pid counts as still running.
bool ShellProcess::running() {
    if (reaped_) {
        return false;
    }
    const pid_t result = waitpid(pid_, &status_, WNOHANG);
    if (result == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Returns the exit code of a normal exit, or -1 when never started, ended by a signal, or killed
// after ignoring SIGTERM for 10 seconds. Repeated calls return the same result from the stored
// status.
int ShellProcess::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    if (running()) {
        kill(pid_, SIGTERM);
        if (!eventually([this] { return !running(); }, 10s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            return -1;
        }
    }
    // A child that dies from the SIGTERM above has WIFEXITED false, so this yields -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// G_SPAWN_SEARCH_PATH lets bare names like "xdotool" resolve; only stdout is captured. If spawning
// fails, exitCode and output are left as RunResult sets them.
RunResult run(const std::vector<std::string>& argv) {
    std::vector<char*> arguments = cArguments(argv);
    gchar* output = nullptr;
    gint status = 0;
    RunResult result;
    if (g_spawn_sync(nullptr, arguments.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                     &output, nullptr, &status, nullptr)) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = output != nullptr ? output : "";
    }
    g_free(output);
    return result;
}

// The exit code is dropped, so an xdotool failure shows up only as empty or unexpected output.
std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return trimmed(run(argv).output);
}

namespace {

// One window id per output line, in xdotool's order; blank lines are skipped.
std::vector<std::string> visibleToplevels() {
    std::istringstream lines(xdo({"search", "--onlyvisible", "--classname", "ostral-admin"}));
    std::vector<std::string> windows;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            windows.push_back(line);
        }
    }
    return windows;
}

} // namespace

std::vector<std::string> visibleWindows() {
    std::vector<std::string> windows = visibleToplevels();
    // The "Calls" window is left out here and reached through callPanel; each window costs one
    // extra xdotool call.
    std::erase_if(windows, [](const std::string& window) { return windowName(window) == "Calls"; });
    return windows;
}

std::optional<std::string> callPanel() {
    for (const std::string& window : visibleToplevels()) {
        if (windowName(window) == "Calls") {
            return window;
        }
    }
    return std::nullopt;
}

// Succeeds only on an exact count. It returns the last window in search order, an empty string
// when the count reached is zero, and nullopt on timeout.
std::optional<std::string> waitForWindowCount(std::size_t count,
                                              std::chrono::milliseconds timeout) {
    std::vector<std::string> windows;
    const bool reached = eventually(
        [&] {
            windows = visibleWindows();
            return windows.size() == count;
        },
        timeout);
    if (!reached) {
        return std::nullopt;
    }
    return windows.empty() ? std::string() : windows.back();
}

std::string windowName(const std::string& window) {
    return xdo({"getwindowname", window});
}

// Matches exact titles among visibleWindows, so a window named "Calls" is never found here.
std::optional<std::string> waitForWindowNamed(const std::string& name,
                                              std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    eventually(
        [&] {
            for (const std::string& window : visibleWindows()) {
                if (windowName(window) == name) {
                    found = window;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool waitForWindowName(const std::string& window, const std::string& name,
                       std::chrono::milliseconds timeout) {
    return eventually([&] { return windowName(window) == name; }, timeout);
}

// Reads KEY=VALUE lines; keys other than X, Y, WIDTH and HEIGHT are ignored, atoi turns unparsable
// values into 0, and missing keys keep Frame's defaults.
Frame windowFrame(const std::string& window) {
    std::istringstream lines(xdo({"getwindowgeometry", "--shell", window}));
    Frame frame;
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, equals);
        const int value = std::atoi(line.c_str() + equals + 1);
        if (name == "X") {
            frame.x = value;
        } else if (name == "Y") {
            frame.y = value;
        } else if (name == "WIDTH") {
            frame.width = value;
        } else if (name == "HEIGHT") {
            frame.height = value;
        }
    }
    return frame;
}

// Without --sync: GTK hands the X focus on to a child window of the toplevel, so xdotool's wait
// for the toplevel itself to hold the focus would only time out.
void focus(const std::string& window) {
    xdo({"windowraise", window});
    xdo({"windowfocus", window});
    // The pause gives the window manager and GTK time to move focus, since nothing here waits for
    // it.
    std::this_thread::sleep_for(150ms);
}

void key(const std::string& keys) {
    // keys uses xdotool key syntax, e.g. "ctrl+s", sent with 40 ms between keystrokes.
    xdo({"key", "--delay", "40", keys});
}

void type(const std::string& text) {
    // Types text literally, one character every 30 ms.
    xdo({"type", "--delay", "30", text});
}

void click(const std::string& window, int x, int y, const std::string& modifiers) {
    // No --sync: when the pointer is already there it would wait for a move that never comes.
    xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    // Coordinates are relative to window; the pause lets the pointer move land before the click.
    std::this_thread::sleep_for(50ms);
    if (!modifiers.empty()) {
        // modifiers, e.g. "shift", is held down for the left click and released afterwards.
        xdo({"keydown", modifiers});
    }
    xdo({"click", "1"});
    if (!modifiers.empty()) {
        xdo({"keyup", modifiers});
    }
}

Screenshot Screenshot::take(const std::string& name) {
    // GDK is initialised only on the first call in the process.
    static bool initialised = false;
    if (!initialised) {
        gdk_init(nullptr, nullptr);
        initialised = true;
    }
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    Screenshot shot;
    // Captures the whole root window; if that fails, pixbuf_ is null, nothing is saved, and the
    // later queries return empty results.
    shot.pixbuf_.reset(gdk_pixbuf_get_from_window(root, 0, 0, width, height), g_object_unref);
    const std::filesystem::path folder =
        std::filesystem::path(OSTRAL_BINARY_DIR) / "gui-screenshots";
    std::filesystem::create_directories(folder);
    // Saved under OSTRAL_BINARY_DIR/gui-screenshots, so taking the same name twice overwrites the
    // earlier file.
    shot.path_ = (folder / (name + ".png")).string();
    if (shot.pixbuf_) {
        gdk_pixbuf_save(shot.pixbuf_.get(), shot.path_.c_str(), "png", nullptr, nullptr);
    }
    return shot;
}

// Returns the bounding box of pixels in area, clipped to the image, whose red, green and blue each
// lie within tolerance, or nullopt if none match. Matches at (10,5) and (12,8) give {10,5,3,4};
// alpha is ignored.
std::optional<Frame> Screenshot::boxOf(const Frame& area, std::uint8_t red, std::uint8_t green,
                                       std::uint8_t blue, int tolerance) const {
    if (!pixbuf_) {
        return std::nullopt;
    }
    GdkPixbuf* pixbuf = pixbuf_.get();
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int left = std::max(area.x, 0);
    const int top = std::max(area.y, 0);
    const int right = std::min(area.x + area.width, gdk_pixbuf_get_width(pixbuf));
    const int bottom = std::min(area.y + area.height, gdk_pixbuf_get_height(pixbuf));
    std::optional<Frame> box;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            // Rows are addressed by rowstride, which may include padding beyond width times
            // channels; the ptrdiff_t casts keep the offset from overflowing int.
            const guchar* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride +
                                  static_cast<std::ptrdiff_t>(x) * channels;
            if (std::abs(pixel[0] - red) > tolerance || std::abs(pixel[1] - green) > tolerance ||
                std::abs(pixel[2] - blue) > tolerance) {
                continue;
            }
            if (!box) {
                box = Frame{x, y, 1, 1};
                continue;
            }
            // Right and bottom edges are grown first, because x and y move when the box extends
            // left or up.
            const int boxRight = std::max(box->x + box->width, x + 1);
            const int boxBottom = std::max(box->y + box->height, y + 1);
            box->x = std::min(box->x, x);
            box->y = std::min(box->y, y);
            box->width = boxRight - box->x;
            box->height = boxBottom - box->y;
        }
    }
    return box;
}

// Returns the fraction of pixels in the clipped area that match, e.g. 250 of a 100x10 area gives
// 0.25; an empty area or missing capture gives 0.0.
double Screenshot::share(const Frame& area, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                         int tolerance) const {
    if (!pixbuf_) {
        return 0.0;
    }
    GdkPixbuf* pixbuf = pixbuf_.get();
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int left = std::max(area.x, 0);
    const int top = std::max(area.y, 0);
    const int right = std::min(area.x + area.width, gdk_pixbuf_get_width(pixbuf));
    const int bottom = std::min(area.y + area.height, gdk_pixbuf_get_height(pixbuf));
    long matching = 0;
    long total = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            const guchar* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride +
                                  static_cast<std::ptrdiff_t>(x) * channels;
            ++total;
            if (std::abs(pixel[0] - red) <= tolerance && std::abs(pixel[1] - green) <= tolerance &&
                std::abs(pixel[2] - blue) <= tolerance) {
                ++matching;
            }
        }
    }
    return total == 0 ? 0.0 : static_cast<double>(matching) / static_cast<double>(total);
}

// Maps each action name from org.gtk.Actions.DescribeAll to its enabled flag; the map is empty if
// the bus is unreachable or the call fails within 5 seconds.
std::map<std::string, bool> actionStates() {
    std::map<std::string, bool> states;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return states;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "com.ostral.admin", "/com/ostral/admin", "org.gtk.Actions", "DescribeAll", nullptr,
        G_VARIANT_TYPE("(a{s(bgav)})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a{s(bgav)})", &iter);
        const gchar* name = nullptr;
        gboolean enabled = FALSE;
        GVariantIter* state = nullptr;
        // &s borrows name from reply, so it is copied into the map key before reply is released;
        // each state iterator must be freed every round.
        while (g_variant_iter_next(iter, "{&s(b&gav)}", &name, &enabled, nullptr, &state)) {
            states[name] = enabled != FALSE;
            g_variant_iter_free(state);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return states;
}

// Activates the named action with no parameter and empty platform data. True means only that the
// call got a reply, not that the action was enabled.
bool activateAction(const std::string& name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "com.ostral.admin", "/com/ostral/admin", "org.gtk.Actions", "Activate",
        g_variant_new("(s@av@a{sv})", name.c_str(),
                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return reply != nullptr;
}

// Only the listed actions are checked: a missing action counts as a mismatch, and extra actions
// are ignored.
bool waitForActionStates(const std::map<std::string, bool>& expected,
                         std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            const auto states = actionStates();
            return std::all_of(expected.begin(), expected.end(), [&](const auto& entry) {
                const auto found = states.find(entry.first);
                return found != states.end() && found->second == entry.second;
            });
        },
        timeout);
}

} // namespace ostral::gui
