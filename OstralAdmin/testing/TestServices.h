#pragma once

#include <cstdlib>
#include <string>

// Points this test process at the services the CTest fixtures started for the build tree: the
// PulseAudio server (pulse-server), the private session and system buses (test-buses) and the
// local backend (devstack). Call it before anything connects to one of them.
namespace ostral::testing {

inline std::string servicesDir() {
    return OSTRAL_SERVICES_DIR;
}

inline void useTestServices() {
    const std::string dir = servicesDir();
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus/session.sock").c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/bus/system.sock").c_str(), 1);
    ::setenv("OSTRAL_DEVSTACK_ENV", OSTRAL_DEVSTACK_ENV_FILE, 0);
    // Keeps GTK-based servers from starting the accessibility bus on our private bus.
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

} // namespace ostral::testing
