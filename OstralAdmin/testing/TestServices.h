#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Points this test process at the services the CTest fixtures started for the build tree: the
// PulseAudio server (pulse-server), the private session and system buses (test-buses), the X
// display (xvfb-display) and the local backend (devstack). Call it before anything connects to
// one of them.
namespace ostral::testing {

inline std::string servicesDir() {
    return OSTRAL_SERVICES_DIR;
}

// Where the socket that `link` stands for is. The service scripts keep their sockets in a short
// folder under /tmp and link them from the services folder, whose own path may be too long for a
// socket's address (107 bytes).
inline std::string socketPath(const std::string& link) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    return error ? link : target.string();
}

inline void useTestServices() {
    const std::string dir = servicesDir();
    ::setenv("PULSE_SERVER", ("unix:" + socketPath(dir + "/pulse/native")).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS",
             ("unix:path=" + socketPath(dir + "/bus/session.sock")).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
             ("unix:path=" + socketPath(dir + "/bus/system.sock")).c_str(), 1);
    ::setenv("OSTRAL_DEVSTACK_ENV", OSTRAL_DEVSTACK_ENV_FILE, 0);
    // Keeps GTK-based servers from starting the accessibility bus on our private bus.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The web process sandbox keeps sockets in the runtime folder, whose fallback (a cache folder
    // in the build tree) may be too deep for a socket's address.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        const std::string runtime = "/tmp/ostral-runtime-" + std::to_string(::getuid());
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    // xvfb-display writes the name of its display (":N") only while the server runs.
    std::ifstream displayFile(dir + "/display/display");
    std::string display;
    if (displayFile >> display) {
        ::setenv("DISPLAY", display.c_str(), 1);
        // GTK would take a Wayland compositor of the desktop the tests run in over this display.
        ::setenv("GDK_BACKEND", "x11", 1);
        // Xvfb has no GPU: WebKit's compositing then only costs time and memory in every web
        // process, and pages look the same without it.
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        // WebKit, Mesa and GStreamer keep caches and settings under these; a test's belong to
        // the build tree, not to the home directory of whoever runs it.
        ::setenv("XDG_CACHE_HOME", (dir + "/display/cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/display/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/display/data").c_str(), 1);
    }
}

} // namespace ostral::testing
