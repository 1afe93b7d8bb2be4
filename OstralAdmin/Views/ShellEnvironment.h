#pragma once

#include <OstralAdmin/Windows/ShellCommands.h>

#include <functional>
#include <memory>
#include <string>

namespace ostral {

class CallCenter;
class IdleLock;
class PortalWebController;
class SessionController;
class UpdateController;
class WindowRouter;

namespace views {

// What every shell window works with: the application's controllers and the way to make a web
// controller. The references outlive every window.
struct ShellEnvironment {
    SessionController& session;
    WindowRouter& router;
    CallCenter& calls;
    ShellCommandTargets commands;
    // The configured portal URL, the base of every start URL.
    std::string portalURL;
    // A web controller loading `startURL` with the current session and ring state.
    std::function<std::shared_ptr<PortalWebController>(const std::string& startURL)> makeController;
    // The idle lock, whose lock screen covers the portal while it is locked; none in windows
    // made without one.
    IdleLock* lock = nullptr;
    // The updates: the version the build must reach, and an update that waits to be installed;
    // none in windows made without them.
    UpdateController* updates = nullptr;
};

} // namespace views
} // namespace ostral
