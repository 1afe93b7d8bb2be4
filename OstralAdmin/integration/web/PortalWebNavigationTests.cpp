// The portal web controller's navigation as the engine applies it, its portal paths, and its
// loads: a crashed web process, a failed load, and the website data removed on signing out.

#include "PortalWebFixture.h"

#include <OstralAdmin/Calls/QuoApp.h>

namespace ostral {
namespace {

TEST_F(PortalWebTest, LinksGoWhereThePolicySends) {
    server_->page(Site::foreign, "/outside", page("<h1>Outside</h1>"));
    server_->page(Site::portal, "/links",
                  page("<p><a id=outside href='" + server_->url(Site::foreign, "/outside") +
                       "'>outside</a></p>"
                       "<p><a id=tel href='tel:+15555550123'>call</a></p>"
                       "<p><a id=portal href='/drivers?id=7'>drivers</a></p>"
                       "<p><a id=popup href='/loads/9' target=_blank>loads</a></p>"
                       "<p><a id=mail href='mailto:dispatch@ostral.test'>mail</a></p>"));
    open("/links");
    // Kept so the end of the test can prove none of the clicks below moved the view.
    const std::string start = webkit_web_view_get_uri(controller_->webView());

    click("#outside");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedURLs.empty(); }));
    EXPECT_EQ(workspace_->openedURLs.back(), server_->url(Site::foreign, "/outside"));
    // The foreign server never saw the request, so the link was handed to the workspace at the
    // click rather than after a load began.
    EXPECT_FALSE(server_->requested(Site::foreign, "/outside")) << "a click is decided at once";

    // The Quo app is not installed here, so the call goes to the default tel handler.
    click("#tel");
    ASSERT_TRUE(waitFor([&] { return workspace_->openedURLs.size() >= 2; }));
    EXPECT_EQ(workspace_->openedURLs.back(), "tel:+15555550123");
    // With the Quo app's desktop id marked installed, the same tel link is opened with that app
    // and recorded in openedWith instead of openedURLs.
    workspace_->installed.insert(QuoApp::desktopId());
    click("#tel");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedWith.empty(); }));
    EXPECT_EQ(workspace_->openedWith.back(),
              std::make_pair(std::string("tel:+15555550123"), QuoApp::desktopId()));

    click("#mail");
    ASSERT_TRUE(waitFor([&] { return workspace_->openedURLs.size() >= 3; }));
    EXPECT_EQ(workspace_->openedURLs.back(), "mailto:dispatch@ostral.test");

    // The recorded window pair carries true for this click and false for the target=_blank link
    // below, so the second value tells the two kinds of click apart.
    click("#portal", true);
    ASSERT_TRUE(waitFor([&] { return !openWindows_.empty(); }));
    EXPECT_EQ(openWindows_.back(), std::make_pair(std::string("/drivers?id=7"), true));

    // A scripted window.open comes first; the check only needs at least two recorded windows and
    // the latest to be the clicked /loads/9.
    run("window.open('/loads/3'); true");
    click("#popup");
    ASSERT_TRUE(waitFor([&] { return openWindows_.size() >= 2; }));
    EXPECT_EQ(openWindows_.back(), std::make_pair(std::string("/loads/9"), false));

    settle();
    EXPECT_EQ(webkit_web_view_get_uri(controller_->webView()), start) << "the page moved";
    // The portal link went to a recorded window, so the portal server never served /drivers.
    EXPECT_FALSE(server_->requested(Site::portal, "/drivers"));
}

TEST_F(PortalWebTest, PortalPathsOfURLs) {
    open();
    const std::string portal = server_->portalOrigin();
    // Expected paths: the fragment and a bare trailing "?" are dropped, while a percent-encoded
    // path, another origin, a different host and text that is no URL give no path.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {portal, "/"},
        {portal + "/loads?week=12&sort=asc#top", "/loads?week=12&sort=asc"},
        {portal + "/loads?", "/loads"},
        {portal + "/drivers/a%20b", std::nullopt},
        {server_->foreignOrigin() + "/loads", std::nullopt},
        {"https://127.0.0.1/loads", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, path] : cases) {
        EXPECT_EQ(controller_->portalPath(url), path) << url;
    }
}

TEST_F(PortalWebTest, ACrashedWebProcessReloadsThePortal) {
    open();
    webkit_web_view_terminate_web_process(controller_->webView());
    // Two loads: the first one from open() and the reload after the crash.
    ASSERT_TRUE(waitForLoads(2)) << "no reload after the web process ended";
    EXPECT_EQ(run("document.querySelector('h1').textContent"), "Portal");
}

TEST_F(PortalWebTest, AWebProcessThatEndsAgainBeforeTheReloadIsReloadedAfterAWait) {
    open();
    // The reload's own web process ends as soon as the reload starts.
    bool endedAgain = false;
    support::SignalConnection loads = support::connectSignal<void(WebKitWebView*, WebKitLoadEvent)>(
        controller_->webView(), "load-changed", [&](WebKitWebView* view, WebKitLoadEvent event) {
            // std::exchange returns the old false only once, so only the first started load, the
            // reload, has its web process ended.
            if (event == WEBKIT_LOAD_STARTED && !std::exchange(endedAgain, true)) {
                // The termination is queued on the main loop rather than made inside the
                // load-changed handler.
                g_idle_add(
                    [](gpointer data) -> gboolean {
                        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(data));
                        return G_SOURCE_REMOVE;
                    },
                    view);
            }
        });
    webkit_web_view_terminate_web_process(controller_->webView());
    ASSERT_TRUE(waitForLoads(2)) << ::testing::PrintToString(loadStates_);
    EXPECT_TRUE(endedAgain);
    EXPECT_THAT(loadStates_, ::testing::Contains(::testing::Optional(
                                 ::testing::StartsWith("The portal stopped unexpectedly."))));
    EXPECT_EQ(loadStates_.back(), std::nullopt) << "the message stays after the page came back";
    EXPECT_EQ(run("document.querySelector('h1').textContent"), "Portal");
}

TEST_F(PortalWebTest, AFailedLoadIsReported) {
    // A port nobody listens on any more.
    const std::string gone = server_->url(Site::portal, "/app");
    // Destroying the server closes its port, so the controller's first load of that URL fails.
    server_.reset();
    PortalWebController::Settings settings;
    settings.portalURL = gone;
    settings.backendHost = kBackendHost;
    settings.sessionStorageKey = kStorageKey;
    // No open() here, so load states are recorded by hand on this new controller.
    controller_ =
        PortalWebController::create({web_, workspace_, &timers_}, settings, std::nullopt, false);
    recordLoadStates();
    ASSERT_TRUE(waitFor([&] { return !loadStates_.empty(); }));
    settle(300ms);
    ASSERT_TRUE(loadStates_.front().has_value()) << ::testing::PrintToString(loadStates_) << " at "
                                                 << webkit_web_view_get_uri(controller_->webView());
    EXPECT_THAT(*loadStates_.front(), ::testing::StartsWith("The portal couldn't load: "));
}

TEST_F(PortalWebTest, RemovingTheWebsiteDataEmptiesEveryView) {
    open("/app", false, sampleSession());
    run("document.cookie = 'portal=1; max-age=3600'; true");
    const std::string read =
        std::string("[localStorage.getItem('") + kStorageKey + "') !== null, document.cookie]";
    // Precondition: the stored session and the cookie are both visible before removal.
    ASSERT_EQ(run(read), Json({true, "portal=1"}));

    // The stored session script would put it back on the next load; the session controller
    // clears it first (updateSession with none), then removes the data.
    controller_->updateSession(std::nullopt);
    // Written after the session was cleared, so the removal must also empty storage the page sets
    // itself.
    run("localStorage.setItem('other', 'x'); true");
    WebKitWebsiteDataStore store(web_);
    support::TaskHandle removal = support::spawn(store.removeAllData());
    ASSERT_TRUE(waitFor([&] { return removal.isDone(); }));
    EXPECT_EQ(run("[localStorage.getItem('other'), document.cookie]"), Json({nullptr, ""}));
    webkit_web_view_reload(controller_->webView());
    // The reload shows the removed session does not come back on the next load.
    ASSERT_TRUE(waitForLoads(2));
    EXPECT_EQ(run(read), Json({false, ""}));
}

} // namespace
} // namespace ostral
