#pragma once

#include <OstralAdmin/Windows/DocumentRequests.h>
#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/ShellNavigation.h>
#include <Support/Log.h>
#include <Support/Observable.h>

#include <memory>

namespace ostral {

class CallNotifier;
class LockHold;
class SessionController;
class WindowRouter;
class Workspace;

// What the commands of every shell window reach. The references outlive the windows.
struct ShellCommandTargets {
    SessionController& session;
    WindowRouter& router;
    CallNotifier& notifier;
    Workspace& workspace;
    DocumentRequests& documents;
    // Where what the page starts waits while the desk is locked; none: carried out at once.
    LockHold* hold = nullptr;
};

// Carries out the bridge commands that one window's web controller accepted: the sidebar and
// active path go to the window's own navigation, the rest to the shell's controllers. While the
// desk is locked, whatever would show something or reach outside the shell (notifications,
// windows, PDFs, scans, launches, dials) waits for the unlock, even when the window has gone by
// then; the session's own commands never wait. Main thread only.
class ShellCommands {
public:
    ShellCommands(ShellCommandTargets targets, support::Observable<ShellNavigation>& nav,
                  std::weak_ptr<PortalPage> page);

    void dispatch(const BridgeCommand& command);

private:
    ShellCommandTargets targets_;
    support::Observable<ShellNavigation>& nav_;
    std::weak_ptr<PortalPage> page_;
};

} // namespace ostral
