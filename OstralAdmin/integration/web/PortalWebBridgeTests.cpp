// The portal web controller's bridge: the page object and its commands, the frame and origin gate
// under attack, the events the shell sends the page, and the session in the page's storage.

#include "PortalWebFixture.h"

#include <OstralShellKit/BridgeScript.h>

#include <fstream>

namespace ostral {
namespace {

TEST_F(PortalWebTest, ThePageGetsOneFrozenReadOnlyOstralObject) {
    for (const bool ring : {false, true}) {
        SCOPED_TRACE(ring ? "ringing desk" : "silent desk");
        open("/app", ring);
        const Json facts = run(R"JS((function(){
            var d = Object.getOwnPropertyDescriptor(window, 'ostral');
            var before = window.ostral;
            try { window.ostral = {}; } catch (e) {}
            try { delete window.ostral; } catch (e) {}
            return {frozen: Object.isFrozen(window.ostral), writable: d.writable,
                    configurable: d.configurable, same: window.ostral === before,
                    capabilities: window.ostral.capabilities,
                    capabilitiesFrozen: Object.isFrozen(window.ostral.capabilities),
                    ringing: window.ostral.isRinging()};
        })())JS");
        EXPECT_EQ(facts["frozen"], true);
        EXPECT_EQ(facts["writable"], false);
        EXPECT_EQ(facts["configurable"], false);
        EXPECT_EQ(facts["same"], true);
        EXPECT_EQ(facts["capabilitiesFrozen"], true);
        EXPECT_EQ(facts["capabilities"].size(), ring ? 15u : 14u);
        EXPECT_EQ(facts["ringing"], ring);
        closeView();
    }
}

TEST_F(PortalWebTest, EveryMethodOfThePageObjectArrivesAsItsCommand) {
    open();
    support::LogCapture log;
    run(R"JS((function(){
        var o = window.ostral;
        o.setNavigation([{id: 'loads', title: 'Loads', path: '/loads', symbol: 'shippingbox'}]);
        o.setActivePath('/loads?week=12');
        o.dial('+15555550123');
        o.openExternal('https://example.com/help');
        o.signOut();
        o.focusQuo();
        o.openPdf('https://backend.ostral.test/storage/v1/object/sign/docs/bol.pdf?token=t', 'BOL');
        o.scan({id: 'scan-1', accept: 'pdf'});
        o.notify({id: 'n-1', title: 'Load booked', body: 'Load 42 is booked', path: '/loads/42'});
        o.openWindow({path: '/drivers', tab: true});
        o.adoptSession({access_token: 'a.b.c', refresh_token: 'r-2'});
    })())JS");
    ASSERT_TRUE(waitFor([&] { return commands_.size() >= 11; }))
        << commands_.size() << " commands; log: " << ::testing::PrintToString(log.messages());
    const std::vector<std::size_t> expected = {variantIndex<BridgeCommands::SetNavigation>(),
                                               variantIndex<BridgeCommands::SetActivePath>(),
                                               variantIndex<BridgeCommands::Dial>(),
                                               variantIndex<BridgeCommands::OpenExternal>(),
                                               variantIndex<BridgeCommands::SignOut>(),
                                               variantIndex<BridgeCommands::FocusQuo>(),
                                               variantIndex<BridgeCommands::OpenPdf>(),
                                               variantIndex<BridgeCommands::Scan>(),
                                               variantIndex<BridgeCommands::Notify>(),
                                               variantIndex<BridgeCommands::OpenWindow>(),
                                               variantIndex<BridgeCommands::AdoptSession>()};
    std::vector<std::size_t> actual;
    for (const auto& command : commands_) {
        actual.push_back(command.index());
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::get<BridgeCommands::SetActivePath>(commands_[1]).path, "/loads?week=12");
    EXPECT_EQ(std::get<BridgeCommands::Dial>(commands_[2]).e164, "+15555550123");
    const auto& window = std::get<BridgeCommands::OpenWindow>(commands_[9]);
    EXPECT_EQ(window.path, "/drivers");
    EXPECT_EQ(window.placement, WindowPlacement::tab);
    EXPECT_EQ(std::get<BridgeCommands::AdoptSession>(commands_[10]).refreshToken, "r-2");

    // A malformed request from the portal itself is dropped with its reason.
    run("window.ostral.dial('555-0123')");
    ASSERT_TRUE(waitFor([&] { return rejections(log, "invalidArgument(\"e164\")") == 1; }));
    EXPECT_EQ(commands_.size(), 11u);
}

// Every way a frame other than the portal's main frame, or a document other than the current one,
// might speak through the bridge. Each frame posts a sign-out, the most harmful command without
// arguments, and claims in the body to be the portal.
TEST_F(PortalWebTest, NoFrameButThePortalsMainFrameIsObeyed) {
    const std::string attempt =
        "<script>try{window.webkit.messageHandlers.ostral.postMessage({type:'signOut',args:{},"
        "isMainFrame:true,origin:'" +
        server_->portalOrigin() + "'});}catch(e){}</script>";
    server_->page(Site::foreign, "/frame", "<!doctype html>" + attempt);
    server_->page(Site::portal, "/same", "<!doctype html>" + attempt);
    // A portal page the server serves sandboxed: its document has no origin of its own.
    server_->page(Site::portal, "/sandboxed",
                  page("<script>window.ostral && window.ostral.signOut();</script>"),
                  std::string(testing::kHtml),
                  {{"Content-Security-Policy", "sandbox allow-scripts"}});
    server_->page(Site::foreign, "/elsewhere", page("<h1>Elsewhere</h1>"));
    server_->redirect(Site::portal, "/leave", server_->url(Site::foreign, "/elsewhere"));

    const std::string srcdoc = "<script>window.webkit.messageHandlers.ostral.postMessage("
                               "{type:&quot;signOut&quot;,args:{}})</script>";
    server_->page(
        Site::portal, "/attack",
        page("<iframe src='" + server_->url(Site::foreign, "/frame") +
             "'></iframe>"
             "<iframe src='/same'></iframe>"
             "<iframe srcdoc='" +
             srcdoc +
             "'></iframe>"
             "<iframe sandbox='allow-scripts' srcdoc='" +
             srcdoc +
             "'></iframe>"
             "<iframe src='data:text/html,<script>window.webkit.messageHandlers.ostral.postMessage("
             "{type:%22signOut%22,args:{}})</script>'></iframe>"
             "<iframe id=blank></iframe>"
             "<iframe id=kept src='/same'></iframe>"
             "<script>"
             "var blank = document.getElementById('blank').contentWindow;"
             "blank.eval(\"window.webkit.messageHandlers.ostral.postMessage({type:'signOut',args:{}"
             "})\");"
             "</script>"));

    support::LogCapture log;
    open("/attack");
    // The same-origin child's handler, kept by the main page, then used after the child has
    // moved on to another document.
    run("window.keptPost = document.getElementById('kept').contentWindow.webkit.messageHandlers"
        ".ostral.postMessage; document.getElementById('kept').src = '/app'; true");
    settle();
    run("window.keptPost({type: 'signOut', args: {}}); true");
    // A popup; a main-frame move to another origin.
    run("window.open('" + server_->url(Site::foreign, "/frame") + "'); true");
    run("location.href = '/leave'; true");
    settle(1500ms);

    EXPECT_TRUE(commands_.empty()) << commands_.size() << " commands were accepted";
    // The two same-origin frames, srcdoc, sandboxed srcdoc, data:, about:blank and the kept
    // function; the foreign frame is not even loaded.
    EXPECT_EQ(rejections(log, "notMainFrame"), 7u) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(server_->requested(Site::foreign, "/elsewhere") &&
                 controller_->portalPath(webkit_web_view_get_uri(controller_->webView())) ==
                     std::nullopt)
        << "the main frame left the portal";
    // The redirect's target goes to the browser; the popup, opened without a click, is blocked by
    // the engine before it is even asked for.
    EXPECT_EQ(workspace_->openedURLs,
              std::vector<std::string>({server_->url(Site::foreign, "/elsewhere")}));

    // A main frame the server sandboxed has an opaque origin, never the portal's.
    commands_.clear();
    log.clear();
    closeView();
    open("/sandboxed");
    ASSERT_TRUE(waitFor([&] { return rejections(log, "untrustedOrigin(\"://:0\")") == 1; }))
        << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(commands_.empty());
}

// Bodies are bounded before they cost the shell anything: the portal's own oversized body is
// refused with its size, a frame that may not use the bridge sends only what it is (its body is
// never read), and a large body within the limit still passes.
TEST_F(PortalWebTest, OversizedBodiesAreRefusedWithoutBeingRead) {
    // A frame the portal shows sandboxed, as it would an uploaded document: no origin of its own.
    server_->page(Site::portal, "/flood",
                  "<!doctype html><script>var big = 'x'.repeat(64 * 1024 * 1024);"
                  "for (var i = 0; i < 3; i++) window.webkit.messageHandlers.ostral.postMessage("
                  "{type: 'signOut', args: {}, junk: big});</script>");
    server_->page(Site::portal, "/host",
                  page("<iframe sandbox='allow-scripts' src='/flood'></iframe>"));
    support::LogCapture log;
    open("/host");
    ASSERT_TRUE(waitFor([&] { return rejections(log, "notMainFrame") == 3; }, 30s))
        << ::testing::PrintToString(log.messages());

    run("window.ostral.setActivePath('/loads'); window.webkit.messageHandlers.ostral.postMessage("
        "{type: 'setActivePath', args: {path: '/big'}, junk: 'x'.repeat(64 * 1024 * 1024)});"
        "window.webkit.messageHandlers.ostral.postMessage("
        "{type: 'setActivePath', args: {path: '/within'}, junk: 'y'.repeat(60 * 1024)}); true");
    ASSERT_TRUE(waitFor([&] { return commands_.size() >= 2; }))
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(std::get<BridgeCommands::SetActivePath>(commands_[0]).path, "/loads");
    EXPECT_EQ(std::get<BridgeCommands::SetActivePath>(commands_[1]).path, "/within");
    EXPECT_TRUE(log.contains("bridge message rejected: malformed (a body of 67108"))
        << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains("; the limit is 65536)"));
}

// A flood of posts costs the shell only the page's allowance: the web process drops the rest
// and says how many, and the bridge works again once the allowance has refilled.
TEST_F(PortalWebTest, AFloodOfPostsIsCutToThePagesAllowance) {
    server_->page(Site::portal, "/flood",
                  "<!doctype html><script>for (var i = 0; i < 5000; i++) "
                  "window.webkit.messageHandlers.ostral.postMessage({type: 'signOut', args: {}});"
                  "</script>");
    server_->page(Site::portal, "/host",
                  page("<iframe sandbox='allow-scripts' src='/flood'></iframe>"));
    support::LogCapture log;
    open("/host");
    ASSERT_TRUE(waitFor([&] { return rejections(log, "notMainFrame") > 0; }));
    run("for (var i = 0; i < 5000; i++) window.ostral.setActivePath('/p' + i); true");
    // Until nothing more arrives.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 5;) {
        support::iterateUntil([] { return false; }, 100ms);
        quiet = commands_.size() == seen ? quiet + 1 : 0;
        seen = commands_.size();
    }
    EXPECT_GE(commands_.size(), 500u) << "the allowance's burst";
    EXPECT_LT(commands_.size(), 2500u) << "the flood was not cut";
    EXPECT_LT(rejections(log, "notMainFrame"), 200u) << "the frame's flood was not cut";

    // The portal's flood is reported with its next message, which gets through.
    run("window.ostral.setActivePath('/after'); true");
    ASSERT_TRUE(waitFor([&] { return commands_.size() > seen; }));
    EXPECT_EQ(std::get<BridgeCommands::SetActivePath>(commands_.back()).path, "/after");
    EXPECT_TRUE(log.contains("bridge messages dropped: "))
        << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains(" from the portal, posted faster than the page may"));
}

TEST_F(PortalWebTest, EventsReachThePageWithTheirExactDetails) {
    open();
    const std::string path = "/loads/\\\"q\"\xE2\x80\xA8/x";
    // The path rule refuses backslashes and this path with them; a plain one goes through.
    controller_->navigate(path);
    controller_->navigate("/loads/42?tab=\"notes\"");
    controller_->setRingActive(true);
    controller_->setRingActive(true);
    controller_->setRingActive(false);
    controller_->openPalette();
    controller_->runPageScript(
        BridgeScript::scanEvent("scan-7", ScanResults::Failed{ScanFailure::cancelled}));
    ASSERT_TRUE(waitFor([&] { return seen().size() >= 5; })) << seen().dump();
    const Json events = seen();
    // The load's own ring event comes first.
    EXPECT_EQ(events[0], Json({{"name", "ring"}, {"detail", {{"active", false}}}}));
    EXPECT_EQ(events[1],
              Json({{"name", "navigate"}, {"detail", {{"path", "/loads/42?tab=\"notes\""}}}}));
    EXPECT_EQ(events[2], Json({{"name", "ring"}, {"detail", {{"active", true}}}}));
    EXPECT_EQ(events[3], Json({{"name", "ring"}, {"detail", {{"active", false}}}}));
    EXPECT_EQ(events[4], Json({{"name", "palette"}, {"detail", Json::object()}}));
    EXPECT_EQ(events[5]["name"], "scan");
    EXPECT_EQ(events[5]["detail"]["id"], "scan-7");
    EXPECT_EQ(run("window.ostral.isRinging()"), false);

    // A dropped file whose name has quotes, a backslash and U+2028 arrives intact.
    const std::string name = "bol \"7\" \\ \xE2\x80\xA8.pdf";
    {
        std::ofstream((scratch_ / "a.pdf").string()) << "%PDF-1.4 one";
        std::ofstream((scratch_ / "c.pdf").string()) << "%PDF-1.4 three";
    }
    DockDrop::Plan plan;
    plan.files.push_back({scratch_ / "a.pdf", name, "application/pdf", 12});
    plan.files.push_back({scratch_ / "missing.pdf", "missing.pdf", "application/pdf", 1});
    plan.files.push_back({scratch_ / "c.pdf", "c.pdf", "application/pdf", 14});
    plan.skipped = 2;
    run("window.seen = []");
    controller_->deliverFiles(plan);
    ASSERT_TRUE(waitFor([&] { return seen().size() >= 3; })) << seen().dump();
    const Json files = seen();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["detail"]["index"], 0);
    EXPECT_EQ(files[0]["detail"]["count"], 3);
    EXPECT_EQ(files[0]["detail"]["name"], name);
    EXPECT_EQ(files[1]["detail"]["index"], 2);
    EXPECT_EQ(files[2]["detail"]["done"], true);
    EXPECT_EQ(files[2]["detail"]["skipped"], 3);
    EXPECT_EQ(files[0]["detail"]["batch"], files[2]["detail"]["batch"]);
}

TEST_F(PortalWebTest, RequestsMadeWhileLoadingWaitForTheLoad) {
    open();
    webkit_web_view_reload(controller_->webView());
    controller_->openPalette();
    controller_->openPalette();
    DockDrop::Plan first;
    first.skipped = 1;
    DockDrop::Plan second;
    second.skipped = 2;
    controller_->deliverFiles(first);
    controller_->deliverFiles(second);
    ASSERT_TRUE(waitForLoads(2));
    run("window.seen = window.seen.filter(function(e){ return e.name !== 'ring'; })");
    settle(800ms);
    EXPECT_EQ(seen(), Json::array()) << "sent before the wait was over";
    ASSERT_TRUE(waitFor([&] { return seen().size() >= 2; }, 5s));
    settle();
    const Json events = seen();
    ASSERT_EQ(events.size(), 2u) << events.dump();
    std::vector<std::string> names = {events[0]["name"], events[1]["name"]};
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("palette", "files"));
    for (const auto& event : events) {
        if (event["name"] == "files") {
            EXPECT_EQ(event["detail"]["skipped"], 2) << "the newer drop replaces the older";
        }
    }
}

TEST_F(PortalWebTest, TheSessionIsStoredForTheNextLoadAndRemovedOnSignOut) {
    open("/app", false, sampleSession());
    const std::string read =
        std::string("JSON.parse(localStorage.getItem('") + kStorageKey + "') || 'null')";
    Json stored = run(read);
    EXPECT_EQ(stored["access_token"], "access-1");
    EXPECT_EQ(stored["user"]["id"], "6a0e8a4b-2c51-4f43-9c1b-1c8d8f4e0b7a");

    // A fresher session: stored now and announced, and what a fresh load finds.
    controller_->updateSession(sampleSession("access-2"));
    controller_->updateSession(sampleSession("access-2"));
    webkit_web_view_reload(controller_->webView());
    ASSERT_TRUE(waitForLoads(2));
    EXPECT_EQ(run(read)["access_token"], "access-2");

    controller_->updateSession(std::nullopt);
    ASSERT_TRUE(waitFor([&] {
        const Json events = seen();
        return !events.empty() && events.back()["name"] == "session";
    }));
    EXPECT_EQ(seen().back()["detail"], Json());
    webkit_web_view_reload(controller_->webView());
    ASSERT_TRUE(waitForLoads(3));
    EXPECT_EQ(run(read), Json());
}

} // namespace
} // namespace ostral
