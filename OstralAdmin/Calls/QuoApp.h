#pragma once

#include <OstralAdmin/Platform/Workspace.h>

#include <string>

// The hand-off of phone calls to the Quo desktop phone app, which the shell finds by its desktop
// id. These serve dialing from the portal (tel links and the page's dial and focus requests) and
// the call panel's "Answer in Quo".
namespace ostral::QuoApp {

// The Quo app's desktop id, a setting of the build (OSTRAL_QUO_DESKTOP_ID).
std::string desktopId();

// Places a call: opens `telUrl` with the Quo app when it is installed, otherwise with the
// system's default handler for tel URLs. When the Quo app is installed but cannot be launched,
// the default handler gets the call instead, so that a dial is not lost. Anything but a tel URL
// is refused (and logged) without opening anything.
void openInQuo(Workspace& workspace, const std::string& telUrl);

// Launches the Quo app, or brings it to the front when it runs. Nothing happens when it is not
// installed.
void focusQuo(Workspace& workspace);

} // namespace ostral::QuoApp
