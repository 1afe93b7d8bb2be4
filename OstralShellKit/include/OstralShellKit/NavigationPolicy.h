#pragma once

#include <OstralShellKit/BridgeOrigin.h>

#include <optional>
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

// Which document made a navigation, as far as the view can tell: the portal's own (a document of
// the portal's origin), a frame of another origin (a data: frame, an uploaded file the portal
// shows), or nobody it can name.
enum class NavigationInitiator { portal, foreign, unknown };

std::string_view toString(NavigationInitiator initiator);

// What the web engine says of a navigation when it asks a portal web view what to do with it.
struct NavigationRequest {
    enum class Stage {
        // Before a frame of the view loads `url`. The engine does not say which frame.
        navigation,
        // The page asks for a new window (a link with a target, window.open).
        newWindow,
        // The response for `url` has arrived; the engine says whether it is the main frame's.
        response,
    };

    Stage stage = Stage::navigation;
    // Empty when the engine names no URL.
    std::string url;
    // A person clicked a link: a link-click navigation made with a user gesture (navigation
    // stage only).
    bool linkClick = false;
    // Ctrl was held (navigation and new-window stages).
    bool ctrl = false;
    // The response is the main frame's main resource (response stage only).
    bool mainFrameResource = false;
    // The portal path of `url` when it is a portal URL whose path passes the path rule.
    std::optional<std::string> portalPath;
    // Someone takes requests to show a portal path in a new window or tab.
    bool windowsWanted = false;
    // Who asked. Only the portal's documents reach beyond the view: a navigation of any other
    // initiator never opens a window or tab, another application, a call or a file.
    NavigationInitiator initiator = NavigationInitiator::portal;

    bool operator==(const NavigationRequest&) const = default;
};

// How a portal web view answers the engine, and what it then does itself.
struct NavigationStep {
    enum class Answer {
        // Let the engine load it.
        use,
        // Refuse it.
        ignore,
        // Let the engine turn it into a download.
        download,
        // Leave it to the engine's own handling (the response stage only).
        engineDefault,
    };
    enum class Action {
        none,
        // Open `url` with the system's default handler.
        openExternally,
        // Place a call to the tel URL `url` through the Quo app.
        dial,
        // Ask for `path` in a new tab (`tab`) or window.
        openWindow,
        // Load the request in this view.
        loadHere,
        // Download `url`, opening or revealing the file when done.
        downloadAndOpen,
    };

    Answer answer = Answer::ignore;
    Action action = Action::none;
    // The target of openExternally, dial and downloadAndOpen.
    std::string url;
    // The portal path of openWindow.
    std::string path;
    bool tab = false;

    static NavigationStep reply(Answer answer);
    // Refuses it, then carries out `action` on `url`.
    static NavigationStep refuseAnd(Action action, std::string url = {});
    // Refuses it, then asks for `path` in a new tab or window.
    static NavigationStep openWindow(std::string path, bool tab);

    bool operator==(const NavigationStep&) const = default;
};

std::string_view toString(NavigationStep::Answer answer);
std::string_view toString(NavigationStep::Action action);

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

// The step that answers what the engine asks in `request`: which frame `decide` is asked about,
// what happens when the engine does not say, and what a view carries out besides answering.
NavigationStep choose(const NavigationRequest& request, const BridgeOrigin& portalOrigin,
                      std::string_view backendHost);

} // namespace NavigationPolicy

} // namespace ostral
