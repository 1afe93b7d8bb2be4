#pragma once

#include <string_view>

namespace ostral {

// Where the shell stands with its sign-in, as the session controller publishes it.
enum class Phase { starting, signedOut, reconnecting, signedIn };

constexpr std::string_view phaseName(Phase phase) {
    switch (phase) {
    case Phase::starting:
        return "starting";
    case Phase::signedOut:
        return "signedOut";
    case Phase::reconnecting:
        return "reconnecting";
    case Phase::signedIn:
        return "signedIn";
    }
    return "starting";
}

} // namespace ostral
