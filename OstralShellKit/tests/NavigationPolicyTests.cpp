/*
 * Checks NavigationPolicy's two entry points. decide classifies a URL for the main frame or a
 * subframe against the portal's origin and the backend host, and returns a NavigationDecision to
 * allow, cancel, download, dial or open externally. choose takes a whole NavigationRequest, with
 * its stage, click, Ctrl key, portal path and initiator, and returns a NavigationStep that pairs
 * the answer given to the web view with an action taken outside it. The PrintTo overloads let
 * gtest show both readably when a comparison fails.
 */
#include <OstralShellKit/NavigationPolicy.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ostral {

// Declared in namespace ostral beside the types so that gtest finds it by argument-dependent
// lookup; the URL is printed only when the decision carries one.
void PrintTo(const NavigationDecision& decision, std::ostream* os) {
    *os << toString(decision.kind);
    if (!decision.url.empty()) {
        *os << "(" << decision.url << ")";
    }
}

// Prints the answer and the action, then the URL, then the portal path with whether it is for a
// tab or a window, each only when it is set.
void PrintTo(const NavigationStep& step, std::ostream* os) {
    *os << toString(step.answer) << " then " << toString(step.action);
    if (!step.url.empty()) {
        *os << "(" << step.url << ")";
    }
    if (!step.path.empty()) {
        *os << "(" << step.path << (step.tab ? ", tab" : ", window") << ")";
    }
}

namespace {

// Port 0 on this origin matches URLs that name no port, so a URL with an explicit :443 is not
// taken as the portal.
const BridgeOrigin kPortal("https", "portal.ostral.example", 0);
// https URLs on this host are allowed in subframes and opened externally from the main frame.
constexpr std::string_view kBackendHost = "abcd.supabase.example";

using D = NavigationDecision;

// Data and blob URLs download from the main frame but load inside a subframe. mailto opens
// externally from either frame. javascript, file, ftp, a missing scheme and a URL that does not
// parse are cancelled everywhere.
TEST(NavigationPolicy, DecidesByTheFirstMatchingRule) {
    struct Case {
        std::string name;
        std::string url;
        NavigationDecision mainFrame;
        NavigationDecision subframe;
    };
    const std::string storage =
        "https://abcd.supabase.example/storage/v1/object/public/docs/bol.pdf";
    // A tel URL is dialled only from the main frame, only with a lower-case scheme and only as +1
    // followed by ten ASCII digits whose first is 2 to 9. So +1212... dials, while +1112...,
    // +1012..., a missing plus, a dash, or one digit too few or too many cancels.
    const std::vector<Case> cases = {
        {"the blank page", "about:blank", D::allow(), D::allow()},
        {"about in capitals", "ABOUT:srcdoc", D::allow(), D::allow()},
        {"a data URL downloads from the main frame and embeds in a subframe",
         "data:application/pdf;base64,JVBERi0=",
         D::download("data:application/pdf;base64,JVBERi0="), D::allow()},
        {"a blob URL", "blob:https://portal.ostral.example/1f2e",
         D::download("blob:https://portal.ostral.example/1f2e"), D::allow()},
        {"a dialable tel URL", "tel:+12125550123", D::dial("tel:+12125550123"), D::cancel()},
        {"a tel URL for area code 9", "tel:+19995550123", D::dial("tel:+19995550123"), D::cancel()},
        {"a tel URL with area code 1", "tel:+11125550123", D::cancel(), D::cancel()},
        {"a tel URL with area code 0", "tel:+10125550123", D::cancel(), D::cancel()},
        {"a tel URL without the plus sign", "tel:12125550123", D::cancel(), D::cancel()},
        {"a tel URL one digit short", "tel:+1212555012", D::cancel(), D::cancel()},
        {"a tel URL one digit long", "tel:+121255501234", D::cancel(), D::cancel()},
        {"a tel URL with a dash", "tel:+1212-555-0123", D::cancel(), D::cancel()},
        {"a tel URL written TEL:", "TEL:+12125550123", D::cancel(), D::cancel()},
        {"a tel URL with non-ASCII digits", "tel:+1２125550123", D::cancel(), D::cancel()},
        {"mailto opens externally from any frame", "mailto:dispatch@ostral.example",
         D::openExternally("mailto:dispatch@ostral.example"),
         D::openExternally("mailto:dispatch@ostral.example")},
        {"a javascript URL", "javascript:alert(1)", D::cancel(), D::cancel()},
        {"a file URL", "file:///etc/passwd", D::cancel(), D::cancel()},
        {"an ftp URL", "ftp://files.example/x", D::cancel(), D::cancel()},
        {"no scheme", "/loads", D::cancel(), D::cancel()},
        {"empty text", "", D::cancel(), D::cancel()},
        {"a scheme-like prefix with a space", "ht tp://x", D::cancel(), D::cancel()},
        {"another portal path and query", "https://portal.ostral.example/loads?id=7#top",
         D::allow(), D::allow()},
        {"the portal host in capitals", "HTTPS://Portal.Ostral.Example/", D::allow(), D::allow()},
        {"the portal host over http", "http://portal.ostral.example/loads",
         D::openExternally("http://portal.ostral.example/loads"), D::cancel()},
        {"the portal host with an explicit port", "https://portal.ostral.example:443/loads",
         D::openExternally("https://portal.ostral.example:443/loads"), D::cancel()},
        {"a subdomain of the portal host", "https://evil.portal.ostral.example/",
         D::openExternally("https://evil.portal.ostral.example/"), D::cancel()},
        {"the portal host as a prefix of another", "https://portal.ostral.example.evil.example/",
         D::openExternally("https://portal.ostral.example.evil.example/"), D::cancel()},
        {"the portal host as a user name of another host",
         "https://portal.ostral.example@evil.example/",
         D::openExternally("https://portal.ostral.example@evil.example/"), D::cancel()},
        {"a storage file on the backend host", storage, D::openExternally(storage), D::allow()},
        {"the backend host in capitals", "https://ABCD.supabase.example/x",
         D::openExternally("https://ABCD.supabase.example/x"), D::allow()},
        {"the backend host over http is any other site", "http://abcd.supabase.example/x",
         D::openExternally("http://abcd.supabase.example/x"), D::cancel()},
        {"any other site", "https://maps.example/route",
         D::openExternally("https://maps.example/route"), D::cancel()},
        {"a web URL without a host", "https:///loads", D::openExternally("https:///loads"),
         D::cancel()},
        {"a web URL that does not parse", "https://[::1/x", D::cancel(), D::cancel()},
    };
    // The portal matches only over https, on its exact host compared without case, and on its
    // default port. A subdomain, a longer host, a user name before another host or plain http
    // counts as any other site, which the main frame opens externally and a subframe cancels.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same URL is decided twice, once as the main frame (true) and once as a subframe
        // (false).
        EXPECT_EQ(NavigationPolicy::decide(c.url, true, kPortal, kBackendHost), c.mainFrame);
        EXPECT_EQ(NavigationPolicy::decide(c.url, false, kPortal, kBackendHost), c.subframe);
    }
}

TEST(NavigationPolicy, AnEmptyBackendHostMatchesNoUrl) {
    // With an empty backend host, a host-less https URL is not taken as the backend, so a subframe
    // cancels instead of allowing it.
    EXPECT_EQ(NavigationPolicy::decide("https:///x", false, kPortal, ""), D::cancel());
}

TEST(NavigationPolicy, APortalOnAnExplicitPortAllowsOnlyThatPort) {
    const BridgeOrigin local("http", "127.0.0.1", 8080);
    // An origin on port 8080 matches only URLs naming that port; another port, or none, is another
    // site, which a subframe cancels.
    EXPECT_EQ(NavigationPolicy::decide("http://127.0.0.1:8080/loads", true, local, kBackendHost),
              D::allow());
    EXPECT_EQ(NavigationPolicy::decide("http://127.0.0.1:8081/loads", false, local, kBackendHost),
              D::cancel());
    EXPECT_EQ(NavigationPolicy::decide("http://127.0.0.1/loads", false, local, kBackendHost),
              D::cancel());
}

using S = NavigationStep;
using Stage = NavigationRequest::Stage;

// Builds a request with only its stage and URL set. Every other field keeps NavigationRequest's
// defaults, which the last test shows count as the portal's own request.
NavigationRequest at(Stage stage, std::string url) {
    NavigationRequest request;
    request.stage = stage;
    request.url = std::move(url);
    return request;
}

// A person's click on a link at the navigation stage.
NavigationRequest clicked(std::string url, bool ctrl = false) {
    NavigationRequest request = at(Stage::navigation, std::move(url));
    request.linkClick = true;
    request.ctrl = ctrl;
    return request;
}

// portalPath is what a new window or tab would open, and when it is left empty the path rule fails
// and no window is asked for. windowsWanted false stands for no one being there to open windows.
NavigationRequest withPortalPath(NavigationRequest request, std::string path,
                                 bool windowsWanted = true) {
    request.portalPath = std::move(path);
    request.windowsWanted = windowsWanted;
    return request;
}

NavigationRequest withCtrl(NavigationRequest request) {
    request.ctrl = true;
    return request;
}

// mainFrameResource tells a response for the top frame from one for an embedded frame.
NavigationRequest response(std::string url, bool mainFrameResource) {
    NavigationRequest request = at(Stage::response, std::move(url));
    request.mainFrameResource = mainFrameResource;
    return request;
}

TEST(NavigationPolicy, ChoosesWhatTheViewAnswersAndDoes) {
    struct Case {
        std::string name;
        NavigationRequest request;
        NavigationStep expected;
    };
    const std::string portal = "https://portal.ostral.example/drivers?id=7";
    const std::string outside = "https://maps.example/route";
    const std::string storage =
        "https://abcd.supabase.example/storage/v1/object/public/docs/bol.pdf";
    const std::string tel = "tel:+12125550123";
    const std::string data = "data:application/pdf;base64,JVBERi0=";
    const std::string mail = "mailto:dispatch@ostral.example";
    const auto ignore = S::reply(S::Answer::ignore);
    const auto use = S::reply(S::Answer::use);
    // Any stage with an empty URL is ignored. At the navigation stage only a person's click acts
    // at once: Ctrl+click on a portal link with a usable path asks for a tab, and a plain click on
    // another site, a storage file or a tel link is refused and handed out. The same URLs without
    // a click load and wait for the response stage.
    const std::vector<Case> cases = {
        {"a navigation without a URL", at(Stage::navigation, ""), ignore},
        {"a new window without a URL", at(Stage::newWindow, ""), ignore},
        {"a response without a URL", response("", true), ignore},

        {"a Ctrl+click on a portal link asks for a new tab",
         withPortalPath(clicked(portal, true), "/drivers?id=7"),
         S::openWindow("/drivers?id=7", true)},
        {"a Ctrl+click on a portal link nobody opens windows for loads here",
         withPortalPath(clicked(portal, true), "/drivers?id=7", false), use},
        {"a Ctrl+click on a portal link whose path fails the path rule loads here",
         clicked(portal, true), use},
        {"a Ctrl+click on another site opens it externally", clicked(outside, true),
         S::refuseAnd(S::Action::openExternally, outside)},
        {"Ctrl without a click is no new tab",
         withCtrl(withPortalPath(at(Stage::navigation, portal), "/drivers?id=7")), use},
        {"a click on a portal link loads here", withPortalPath(clicked(portal), "/drivers?id=7"),
         use},
        {"a click on another site opens it externally at once", clicked(outside),
         S::refuseAnd(S::Action::openExternally, outside)},
        {"a click on a storage file is taken as the main frame's", clicked(storage),
         S::refuseAnd(S::Action::openExternally, storage)},
        {"a click on a tel link dials", clicked(tel), S::refuseAnd(S::Action::dial, tel)},
        {"a click on a data URL downloads it", clicked(data), S::reply(S::Answer::download)},
        {"a tel URL without a click is refused", at(Stage::navigation, tel), ignore},
        {"another site without a click waits for the response stage",
         at(Stage::navigation, outside), use},
        {"a storage file without a click waits for the response stage",
         at(Stage::navigation, storage), use},
        {"a data URL without a click waits for the response stage", at(Stage::navigation, data),
         use},
        {"a portal page without a click loads", at(Stage::navigation, portal), use},
        {"mailto without a click opens externally from any frame", at(Stage::navigation, mail),
         S::refuseAnd(S::Action::openExternally, mail)},
        {"a javascript URL is refused", at(Stage::navigation, "javascript:alert(1)"), ignore},

        {"the main frame's portal page is the engine's to handle", response(portal, true),
         S::reply(S::Answer::engineDefault)},
        {"an embedded storage file is the engine's to handle", response(storage, false),
         S::reply(S::Answer::engineDefault)},
        {"the main frame leaving for another site opens it externally", response(outside, true),
         S::refuseAnd(S::Action::openExternally, outside)},
        {"the main frame on a storage file opens it externally", response(storage, true),
         S::refuseAnd(S::Action::openExternally, storage)},
        {"an embedded frame of another site is refused", response(outside, false), ignore},
        {"the main frame on a data URL downloads it", response(data, true),
         S::reply(S::Answer::download)},

        {"a portal popup asks for a new window",
         withPortalPath(at(Stage::newWindow, portal), "/drivers?id=7"),
         S::openWindow("/drivers?id=7", false)},
        {"a portal popup with Ctrl asks for a new tab",
         withCtrl(withPortalPath(at(Stage::newWindow, portal), "/drivers?id=7")),
         S::openWindow("/drivers?id=7", true)},
        {"a portal popup nobody opens windows for loads here",
         withPortalPath(at(Stage::newWindow, portal), "/drivers?id=7", false),
         S::refuseAnd(S::Action::loadHere)},
        {"a portal popup whose path fails the path rule is refused", at(Stage::newWindow, portal),
         ignore},
        {"a blank popup is refused", at(Stage::newWindow, "about:blank"), ignore},
        {"a popup of another site opens it externally", at(Stage::newWindow, outside),
         S::refuseAnd(S::Action::openExternally, outside)},
        {"a tel popup dials", at(Stage::newWindow, tel), S::refuseAnd(S::Action::dial, tel)},
        {"a data URL popup downloads and opens it", at(Stage::newWindow, data),
         S::refuseAnd(S::Action::downloadAndOpen, data)},
        {"a javascript popup is refused", at(Stage::newWindow, "javascript:alert(1)"), ignore},
    };
    // At the response stage, the main frame on another site or a storage file is refused and
    // opened externally, and a data URL downloads. At the new-window stage, a portal path asks for
    // a window, or a tab with Ctrl, and loads here when no one opens windows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NavigationPolicy::choose(c.request, kPortal, kBackendHost), c.expected);
    }
}

// A frame of another origin, or a navigation nobody can name, never reaches beyond the view:
// every step that opens, dials or downloads-and-opens something is refused, while what stays in
// the view (loading in its frame, a download the person asked for) is answered as for the portal.
TEST(NavigationPolicy, OnlyThePortalReachesBeyondTheView) {
    const std::string portal = "https://portal.ostral.example/drivers?id=7";
    const std::string outside = "https://maps.example/route";
    const std::string data = "data:application/pdf;base64,JVBERi0=";
    const std::string tel = "tel:+12125550123";
    const std::string mail = "mailto:dispatch@ostral.example";
    const std::vector<NavigationRequest> requests = {
        clicked(outside),
        clicked(tel),
        withPortalPath(clicked(portal, true), "/drivers?id=7"),
        at(Stage::navigation, mail),
        response(outside, true),
        withPortalPath(at(Stage::newWindow, portal), "/drivers?id=7"),
        withPortalPath(at(Stage::newWindow, portal), "/drivers?id=7", false),
        at(Stage::newWindow, outside),
        at(Stage::newWindow, data),
        at(Stage::newWindow, tel),
    };
    // Each request is first checked as the portal's own, where it must have some action, and then
    // with a foreign or unknown initiator, where it must be ignored outright.
    for (const auto initiator : {NavigationInitiator::foreign, NavigationInitiator::unknown}) {
        for (NavigationRequest request : requests) {
            SCOPED_TRACE(std::string(toString(initiator)) + " " + request.url);
            // Guards the table: a request that already does nothing beyond the view would make the
            // ignore check below prove nothing.
            EXPECT_NE(NavigationPolicy::choose(request, kPortal, kBackendHost).action,
                      S::Action::none)
                << "the portal's own request must reach beyond the view";
            request.initiator = initiator;
            EXPECT_EQ(NavigationPolicy::choose(request, kPortal, kBackendHost),
                      S::reply(S::Answer::ignore));
        }
        // What stays in the view is unchanged.
        for (NavigationRequest request : {clicked(data), at(Stage::navigation, outside),
                                          withPortalPath(clicked(portal), "/drivers?id=7")}) {
            SCOPED_TRACE(std::string(toString(initiator)) + " stays: " + request.url);
            // These requests only download or load inside the view, so the step is taken as the
            // portal's first and must stay the same once only the initiator changes.
            const NavigationStep asPortal =
                NavigationPolicy::choose(request, kPortal, kBackendHost);
            request.initiator = initiator;
            EXPECT_EQ(NavigationPolicy::choose(request, kPortal, kBackendHost), asPortal);
        }
    }
}

} // namespace
} // namespace ostral
