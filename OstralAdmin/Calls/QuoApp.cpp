/*
 * Hands tel URLs and focus requests to the Quo app through the Workspace; a tel URL goes to the
 * system's default handler when Quo is not installed or does not take it.
 */
#include <OstralAdmin/Calls/QuoApp.h>
#include <Support/Log.h>

#include <glib.h>

namespace ostral::QuoApp {

namespace {

const support::Logger& quoLog() {
    // Built on first use and shared by every call.
    static const support::Logger logger{support::kAppSubsystem, "app"};
    return logger;
}

bool isTelURL(const std::string& url) {
    // Case-insensitive, so "TEL:" passes; "tel:" with nothing after it is refused.
    return url.size() > 4 && g_ascii_strncasecmp(url.c_str(), "tel:", 4) == 0;
}

} // namespace

std::string desktopId() {
    return OSTRAL_QUO_DESKTOP_ID;
}

void openInQuo(Workspace& workspace, const std::string& telUrl) {
    if (!isTelURL(telUrl)) {
        quoLog().error("dial refused: {} is not a tel URL", telUrl);
        return;
    }
    const std::string quo = desktopId();
    if (workspace.isInstalled(quo)) {
        if (workspace.openURLWith(telUrl, quo)) {
            return;
        }
        quoLog().error("dial: {} did not take {}, handing it to the default handler", quo, telUrl);
    }
    workspace.openURL(telUrl);
}

void focusQuo(Workspace& workspace) {
    const std::string quo = desktopId();
    if (workspace.isInstalled(quo)) {
        workspace.launch(quo);
    }
}

} // namespace ostral::QuoApp
