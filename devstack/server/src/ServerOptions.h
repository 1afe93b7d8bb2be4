#pragma once

#include <string>

namespace ostral::devstack {

// The command line of ostral-devstack-server, see main.cpp.
struct ServerOptions {
    std::string pgConninfo;
    int port = 0;         // 0: any free port
    std::string portFile; // when set, the chosen port is written there once listening
    std::string jwtSecret;
    std::string storageDir;
    int confirmDelayMs = 0;      // delays the realtime subscription confirmation
    int jwtExpirySeconds = 3600; // lifetime of issued access tokens
    // The demo portal, served on a second listener when portalDir is set (see Portal.h).
    std::string portalDir;
    int portalPort = 0;           // 0: any free port
    std::string portalPortFile;   // written before portFile, so both exist once portFile does
    std::string portalSupabaseJs; // empty: the bundle under portalDir/node_modules
};

} // namespace ostral::devstack
