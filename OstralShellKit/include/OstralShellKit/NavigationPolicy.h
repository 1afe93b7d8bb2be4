#pragma once

#include <OstralShellKit/BridgeOrigin.h>

#include <string>
#include <string_view>

namespace ostral {

// What a portal web view does with a navigation the web engine proposes.
struct NavigationDecision {
    enum class Kind {
        // Refuse it and open `url` with the system's default handler (browser, mail client).
        openExternally,
        // Refuse it and place a call to the tel URL `url` through the Quo app.
        dial,
        // Let the engine turn it into a download of `url`.
        download,
        // Load it in the web view.
        allow,
        // Refuse it silently.
        cancel,
    };

    Kind kind = Kind::cancel;
    // The target for openExternally, dial and download; empty for allow and cancel.
    std::string url;

    static NavigationDecision openExternally(std::string url);
    static NavigationDecision dial(std::string url);
    static NavigationDecision download(std::string url);
    static NavigationDecision allow();
    static NavigationDecision cancel();

    bool operator==(const NavigationDecision&) const = default;
};

std::string_view toString(NavigationDecision::Kind kind);

// Keeps a portal web view on the portal. Pure; any thread.
namespace NavigationPolicy {

// Classifies a navigation to `url`. `isMainFrame` is true when it would replace the top-level
// page or open a new window. The first matching rule decides:
// about: allow; blob: and data: download in the main frame, allow in a subframe; tel: dial for a
// North American number in the main frame, else cancel; mailto: open externally; any other
// scheme but http and https: cancel; the portal's origin: allow; an https URL on the backend
// host: open externally in the main frame, allow in a subframe (embedded storage files); any
// other web URL: open externally in the main frame, cancel in a subframe.
NavigationDecision decide(std::string_view url, bool isMainFrame, const BridgeOrigin& portalOrigin,
                          std::string_view backendHost);

} // namespace NavigationPolicy

} // namespace ostral
