// The portal web controller in a real WebKit view on the fixture's X display, against pages on the
// page server's two loopback origins: the page object and its commands, the frame and origin gate
// under attack, the events, the stored session, the navigation policy as the engine applies it,
// downloads, dialogs and a crashed web process.

#include <OstralAdmin/Calls/QuoApp.h>
#include <OstralAdmin/Web/PortalWebController.h>
#include <OstralShellKit/BridgeScript.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/TimerSource.h>

#include <PageServer.h>
#include <TestServices.h>
#include <fakes/FakeWorkspace.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;
using testing::PageServer;
using testing::Site;
using Json = nlohmann::json;

// The localStorage key under which the controller keeps the session. The session tests read it
// back with localStorage.getItem and expect it gone after a sign-out.
constexpr const char* kStorageKey = "sb-test-auth-token";
// Passed as Settings.backendHost. The openPdf call in the command test uses a URL on this host.
constexpr const char* kBackendHost = "backend.ostral.test";

// Records every event the shell dispatches, and says when the page has run its script.
constexpr const char* kRecorder = R"HTML(<script>
window.seen = [];
['navigate','ring','palette','session','scan','files'].forEach(function(n){
  window.addEventListener('ostral:' + n, function(e){ window.seen.push({name: n, detail: e.detail}); });
});
</script>)HTML";

// Puts kRecorder in the head, so its listeners exist before any body script runs or any event
// arrives. Pages meant to post raw messages through the handler skip it and send a bare doctype
// instead.
std::string page(const std::string& body) {
    return std::string("<!doctype html><html><head><meta charset=utf-8>") + kRecorder +
           "</head><body>" + body + "</body></html>";
}

// A fixed session in which only the access token varies, so an update can be told apart from the
// first one. The id is upper case here, but the storage test expects it read back in lower case.
supabase::Session sampleSession(const std::string& access = "access-1") {
    supabase::Session session;
    session.accessToken = access;
    session.refreshToken = "refresh-1";
    session.expiresIn = 3600;
    session.expiresAt = 2000000000;
    session.user.id = "6A0E8A4B-2C51-4F43-9C1B-1C8D8F4E0B7A";
    session.user.email = "recruiter@ostral.test";
    return session;
}

// Only used in failure messages, so a wrong or missing download name shows up. Two files give
// "[report.pdf] [report (2).pdf] ".
std::string listing(const std::filesystem::path& folder) {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names += "[" + entry.path().filename().string() + "] ";
    }
    return names;
}

template <typename T, std::size_t I = 0>
constexpr std::size_t variantIndex() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, BridgeCommand>, T>) {
        return I;
    } else {
        return variantIndex<T, I + 1>();
    }
}

// Each test gets a fresh page server, scratch folder, fake workspace and web context, and open()
// then builds the controller and its window. The controller's callbacks only append to commands_,
// loadStates_ and openWindows_, which the tests inspect after pumping the main loop.
class PortalWebTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. Without a display every test fails here rather than inside
    // WebKit.
    static void SetUpTestSuite() {
        ostral::testing::useTestServices();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the X display";
    }

    // The server comes first because its portal origin goes into the context options. The web data
    // directory sits under scratch_, so storage and cookies from one test never reach the next.
    void SetUp() override {
        server_ = std::make_unique<PageServer>();
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable array, not a
        // string literal.
        char folder[] = "/tmp/ostral-web-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        scratch_ = folder;
        std::filesystem::create_directories(scratch_ / "downloads");
        workspace_ = std::make_shared<fakes::FakeWorkspace>();
        PortalWebContext::Options options;
        options.portalOrigin = server_->portalOrigin();
        options.dataDirectory = (scratch_ / "web").string();
        options.extensionsDirectory = PortalWebContext::defaultExtensionsDirectory();
        web_ = PortalWebContext::create(options);
        // The default page open() loads. The crash test checks its h1 text after the reload.
        server_->page(Site::portal, "/app", page("<h1>Portal</h1>"));
    }

    void TearDown() override {
        // The controller goes before the window that holds its widget, the same order the
        // single-test resets use.
        controller_.reset();
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        }
        // The condition is never true, so this just pumps the main loop for 50 ms. Callbacks from
        // the destroyed view run before the scratch folder is removed.
        support::iterateUntil([] { return false; }, 50ms);
        std::filesystem::remove_all(scratch_);
    }

    // A controller in a window, loading `path` on the portal origin, with its callbacks recorded.
    void open(const std::string& path = "/app", bool ringActive = false,
              const std::optional<supabase::Session>& session = std::nullopt) {
        PortalWebController::Settings settings;
        settings.portalURL = server_->url(Site::portal, path);
        settings.backendHost = kBackendHost;
        settings.sessionStorageKey = kStorageKey;
        settings.downloadsFolder = (scratch_ / "downloads").string();
        // The session, when given, and the initial ring state are fixed at creation. timers_ is
        // passed by pointer, so the fixture must outlive the controller.
        controller_ = PortalWebController::create({web_, workspace_, &timers_}, settings, session,
                                                  ringActive);
        controller_->onCommand = [this](const BridgeCommand& command) {
            commands_.push_back(command);
        };
        // nullopt marks a completed load and a string is a failure message. waitForLoads counts
        // only the nullopts.
        controller_->onLoadState = [this](const std::optional<std::string>& message) {
            loadStates_.push_back(message);
        };
        controller_->onOpenWindow = [this](const std::string& openPath, bool tab) {
            openWindows_.emplace_back(openPath, tab);
        };
        // The window is shown so the widget has an X window. click() reads its screen origin from
        // it.
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
        gtk_container_add(GTK_CONTAINER(window_), controller_->widget());
        gtk_widget_show_all(window_);
        // A load that ends in a failure message does not count, so a failed first load times out
        // here.
        ASSERT_TRUE(waitForLoads(1)) << "the portal page did not load";
    }

    // Waits until `count` loads have completed in all.
    bool waitForLoads(std::size_t count) {
        // The count is cumulative over the test. After open() and one reload, the tests wait for
        // 2, not 1.
        return support::iterateUntil(
            [&] {
                std::size_t loads = 0;
                for (const auto& state : loadStates_) {
                    loads += state ? 0 : 1;
                }
                return loads >= count;
            },
            20s);
    }

    // Runs `script` in the main frame and returns its value as JSON (null for undefined).
    Json run(const std::string& script) {
        // Filled by the async callback through the pointer passed as user data. run() pumps the
        // main loop until it is set or 10 s pass.
        std::optional<Json> result;
        webkit_web_view_evaluate_javascript(
            controller_->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                support::GErrorPtr error;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             async, error.out());
                auto* out = static_cast<std::optional<Json>*>(data);
                // An evaluation error comes back as {"error": message} rather than null, so a
                // failing script shows up in the comparison that follows.
                if (value == nullptr) {
                    *out = Json{{"error", error ? error->message : "?"}};
                    return;
                }
                // Undefined becomes JSON null. jsc_value_to_json is called with indent 0, and
                // parse is called with exceptions off, so bad JSON gives a discarded value instead
                // of throwing.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                *out = json != nullptr ? Json::parse(json, nullptr, false) : Json();
                g_free(json);
                g_object_unref(value);
            },
            &result);
        // EXPECT rather than ASSERT, so a timed-out script still returns null and the test goes on
        // to report its own mismatch.
        EXPECT_TRUE(support::iterateUntil([&] { return result.has_value(); }, 10s)) << script;
        return result.value_or(Json());
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        return support::iterateUntil(condition, limit);
    }

    // Lets the page and the engine run for a while, for checks that something does not happen.
    void settle(std::chrono::milliseconds span = 700ms) {
        // Pumps the loop for the whole span, because the condition is never true.
        support::iterateUntil([] { return false; }, span);
    }

    Json seen() { return run("window.seen"); }

    // A real click (through the X server) on the element `selector` finds, with Ctrl held when
    // asked. Scripted clicks are not a person's, and the engine tells them apart.
    void click(const std::string& selector, bool ctrl = false) {
        // The selector is pasted inside single quotes, so it must not contain one. The returned
        // point is the element's centre relative to the viewport.
        const Json rect = run("(function(){var r=document.querySelector('" + selector +
                              "').getBoundingClientRect();return [r.left+r.width/2,"
                              "r.top+r.height/2];})()");
        ASSERT_TRUE(rect.is_array()) << selector << ": " << rect.dump();
        GdkWindow* gdkWindow = gtk_widget_get_window(controller_->widget());
        int originX = 0;
        int originY = 0;
        // The widget's screen origin plus the viewport-relative centre gives screen coordinates.
        // Origin (100,50) and centre (40.5,20.9) give (140,70) after truncation.
        gdk_window_get_origin(gdkWindow, &originX, &originY);
        const int x = originX + static_cast<int>(rect[0].get<double>());
        const int y = originY + static_cast<int>(rect[1].get<double>());
        // --sync waits for the pointer to reach the point before clicking. With ctrl set, Ctrl is
        // pressed before the click and released after it.
        std::string command = "xdotool mousemove --sync " + std::to_string(x) + " " +
                              std::to_string(y) + (ctrl ? " keydown ctrl" : "") + " click 1" +
                              (ctrl ? " keyup ctrl" : "");
        // Raises and focuses the window so the synthetic click lands on it. The 200 ms pause gives
        // the window manager time to act.
        gtk_window_present(GTK_WINDOW(window_));
        settle(200ms);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Counts exact matches only, e.g. "bridge message rejected: notMainFrame". A reason with
    // different arguments does not count.
    std::size_t rejections(const support::LogCapture& log, const std::string& description) const {
        std::size_t count = 0;
        for (const auto& message : log.messages()) {
            count += message == "bridge message rejected: " + description ? 1 : 0;
        }
        return count;
    }

    // Declared first so it is destroyed last, after the controller that holds a pointer to it.
    support::MainLoopTimerSource timers_;
    std::unique_ptr<PageServer> server_;
    std::filesystem::path scratch_;
    std::shared_ptr<fakes::FakeWorkspace> workspace_;
    std::shared_ptr<PortalWebContext> web_;
    // Shared, so tests that reset it by hand leave TearDown's reset harmless.
    std::shared_ptr<PortalWebController> controller_;
    // Set back to nullptr after a manual destroy so TearDown does not destroy it twice.
    GtkWidget* window_ = nullptr;
    std::vector<BridgeCommand> commands_;
    std::vector<std::optional<std::string>> loadStates_;
    std::vector<std::pair<std::string, bool>> openWindows_;
};

// The page object ------------------------------------------------------------------------------

TEST_F(PortalWebTest, ThePageGetsOneFrozenReadOnlyOstralObject) {
    // Two full opens in one test. Each pass ends by tearing down the controller and window by hand
    // and clearing loadStates_, so the second open's waitForLoads(1) counts only its own load.
    for (const bool ring : {false, true}) {
        SCOPED_TRACE(ring ? "ringing desk" : "silent desk");
        open("/app", ring);
        // The descriptor is read before the script tries to replace and delete window.ostral. The
        // returned facts then show whether the same object survived both attempts.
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
        // A ringing desk offers one capability more than a silent one: 15 against 14.
        EXPECT_EQ(facts["capabilities"].size(), ring ? 15u : 14u);
        EXPECT_EQ(facts["ringing"], ring);
        // Same teardown order as TearDown: controller, then window, then the load record.
        controller_.reset();
        gtk_widget_destroy(window_);
        window_ = nullptr;
        loadStates_.clear();
    }
}

TEST_F(PortalWebTest, EveryMethodOfThePageObjectArrivesAsItsCommand) {
    open();
    // Captures the log before any call, so rejections of these calls would show in the failure
    // message.
    support::LogCapture log;
    // Calls each page method once, in the same order as the expected index list below.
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
    // On a timeout the message shows how many commands arrived and what the log rejected.
    ASSERT_TRUE(waitFor([&] { return commands_.size() >= 11; }))
        << commands_.size() << " commands; log: " << ::testing::PrintToString(log.messages());
    // Compares variant indices, so both the kind and the order of every command are checked
    // without comparing every field.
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

// The frame and origin gate ---------------------------------------------------------------------

// Every way a frame other than the portal's main frame, or a document other than the current one,
// might speak through the bridge. Each frame posts a sign-out, the most harmful command without
// arguments, and claims in the body to be the portal.
TEST_F(PortalWebTest, NoFrameButThePortalsMainFrameIsObeyed) {
    // The try/catch keeps a frame silent where the message handler does not exist.
    const std::string attempt =
        "<script>try{window.webkit.messageHandlers.ostral.postMessage({type:'signOut',args:{},"
        "isMainFrame:true,origin:'" +
        server_->portalOrigin() + "'});}catch(e){}</script>";
    // The same script is served from both origins. /same is the portal-origin child frame.
    server_->page(Site::foreign, "/frame", "<!doctype html>" + attempt);
    server_->page(Site::portal, "/same", "<!doctype html>" + attempt);
    // A portal page the server serves sandboxed: its document has no origin of its own.
    server_->page(Site::portal, "/sandboxed",
                  page("<script>window.ostral && window.ostral.signOut();</script>"),
                  std::string(testing::kHtml),
                  {{"Content-Security-Policy", "sandbox allow-scripts"}});
    server_->page(Site::foreign, "/elsewhere", page("<h1>Elsewhere</h1>"));
    // /leave answers with a redirect, so the main frame heads to the foreign origin through the
    // server rather than through a script.
    server_->redirect(Site::portal, "/leave", server_->url(Site::foreign, "/elsewhere"));

    // Written with &quot; because it sits inside a single-quoted srcdoc attribute. The entity
    // turns back into a double quote when the attribute is parsed.
    const std::string srcdoc = "<script>window.webkit.messageHandlers.ostral.postMessage("
                               "{type:&quot;signOut&quot;,args:{}})</script>";
    // Seven iframes: foreign, same-origin, srcdoc, sandboxed srcdoc, data:, an empty about:blank
    // that the parent script drives with eval, and a same-origin frame kept for the reuse attempt
    // below. In the data: URL, %22 decodes to a double quote.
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
    // Called only after settle(), so the child has already moved on when the kept function posts.
    run("window.keptPost({type: 'signOut', args: {}}); true");
    // A popup; a main-frame move to another origin.
    run("window.open('" + server_->url(Site::foreign, "/frame") + "'); true");
    // The main frame itself tries to leave through the redirect.
    run("location.href = '/leave'; true");
    settle(1500ms);

    EXPECT_TRUE(commands_.empty()) << commands_.size() << " commands were accepted";
    // The two same-origin frames, srcdoc, sandboxed srcdoc, data:, about:blank and the kept
    // function; the foreign frame is not even loaded.
    EXPECT_EQ(rejections(log, "notMainFrame"), 7u) << ::testing::PrintToString(log.messages());
    // Fails only if the foreign page was fetched and the view's current URI is no longer a portal
    // path.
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
    // The second half needs a clean controller, window and log, like the loop in the first test.
    log.clear();
    controller_.reset();
    gtk_widget_destroy(window_);
    window_ = nullptr;
    loadStates_.clear();
    open("/sandboxed");
    // An opaque origin shows up in the reason as "://:0".
    ASSERT_TRUE(waitFor([&] { return rejections(log, "untrustedOrigin(\"://:0\")") == 1; }))
        << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(commands_.empty());
}

// Events to the page ------------------------------------------------------------------------------

TEST_F(PortalWebTest, EventsReachThePageWithTheirExactDetails) {
    open();
    // In C++ "\\\"" is a backslash followed by a quote, and the three bytes that follow are
    // U+2028.
    const std::string path = "/loads/\\\"q\"\xE2\x80\xA8/x";
    // The path rule refuses backslashes and this path with them; a plain one goes through.
    controller_->navigate(path);
    controller_->navigate("/loads/42?tab=\"notes\"");
    // The second true is a repeat. Only one true event follows, at events[2], before the false at
    // events[3].
    controller_->setRingActive(true);
    controller_->setRingActive(true);
    controller_->setRingActive(false);
    controller_->openPalette();
    // The scan result reaches the page as a script built by BridgeScript::scanEvent, not through a
    // controller method.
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
    // Ends false after the true/true/false sequence, and the page object's getter agrees with the
    // last event.
    EXPECT_EQ(run("window.ostral.isRinging()"), false);

    // A dropped file whose name has quotes, a backslash and U+2028 arrives intact.
    const std::string name = "bol \"7\" \\ \xE2\x80\xA8.pdf";
    {
        // The content lengths match the sizes in the plan: "%PDF-1.4 one" is 12 bytes and
        // "%PDF-1.4 three" is 14.
        std::ofstream((scratch_ / "a.pdf").string()) << "%PDF-1.4 one";
        std::ofstream((scratch_ / "c.pdf").string()) << "%PDF-1.4 three";
    }
    // Three files, of which missing.pdf does not exist, plus 2 skipped before delivery.
    DockDrop::Plan plan;
    plan.files.push_back({scratch_ / "a.pdf", name, "application/pdf", 12});
    plan.files.push_back({scratch_ / "missing.pdf", "missing.pdf", "application/pdf", 1});
    plan.files.push_back({scratch_ / "c.pdf", "c.pdf", "application/pdf", 14});
    plan.skipped = 2;
    // Clears the recorder so only this delivery's events are counted.
    run("window.seen = []");
    controller_->deliverFiles(plan);
    ASSERT_TRUE(waitFor([&] { return seen().size() >= 3; })) << seen().dump();
    const Json files = seen();
    // Two file events and a done event. The missing file produces no event of its own.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["detail"]["index"], 0);
    EXPECT_EQ(files[0]["detail"]["count"], 3);
    EXPECT_EQ(files[0]["detail"]["name"], name);
    // c.pdf keeps its plan position 2, even though the missing file at position 1 sent nothing.
    EXPECT_EQ(files[1]["detail"]["index"], 2);
    EXPECT_EQ(files[2]["detail"]["done"], true);
    // The missing file adds to the plan's count: 2 + 1 = 3.
    EXPECT_EQ(files[2]["detail"]["skipped"], 3);
    // Every event of one delivery carries the same batch value.
    EXPECT_EQ(files[0]["detail"]["batch"], files[2]["detail"]["batch"]);
}

TEST_F(PortalWebTest, RequestsMadeWhileLoadingWaitForTheLoad) {
    open();
    // Starts a second load. Everything requested below is made while that load is running.
    webkit_web_view_reload(controller_->webView());
    // Two palette requests and two drops while loading. Only one palette event and one files event
    // are expected after the load.
    controller_->openPalette();
    controller_->openPalette();
    DockDrop::Plan first;
    first.skipped = 1;
    DockDrop::Plan second;
    second.skipped = 2;
    controller_->deliverFiles(first);
    controller_->deliverFiles(second);
    ASSERT_TRUE(waitForLoads(2));
    // Removes the ring events the load itself sends, leaving only the queued requests.
    run("window.seen = window.seen.filter(function(e){ return e.name !== 'ring'; })");
    // Nothing arrives for 800 ms after the load completes, but both events arrive within the next
    // 5 s, so queued events are held back for a while after the load.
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

// The session in the page's storage ---------------------------------------------------------------

TEST_F(PortalWebTest, TheSessionIsStoredForTheNextLoadAndRemovedOnSignOut) {
    // The session given at creation is in storage by the time the first load is complete.
    open("/app", false, sampleSession());
    const std::string read =
        std::string("JSON.parse(localStorage.getItem('") + kStorageKey + "') || 'null')";
    Json stored = run(read);
    EXPECT_EQ(stored["access_token"], "access-1");
    // The upper-case id from sampleSession is read back in lower case.
    EXPECT_EQ(stored["user"]["id"], "6a0e8a4b-2c51-4f43-9c1b-1c8d8f4e0b7a");

    // A fresher session: stored now and announced, and what a fresh load finds.
    controller_->updateSession(sampleSession("access-2"));
    controller_->updateSession(sampleSession("access-2"));
    webkit_web_view_reload(controller_->webView());
    ASSERT_TRUE(waitForLoads(2));
    EXPECT_EQ(run(read)["access_token"], "access-2");

    // Clearing the session announces a session event with null detail. After the next reload the
    // key is gone.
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

// Navigation in the engine ---------------------------------------------------------------------

TEST_F(PortalWebTest, LinksGoWhereThePolicySends) {
    // Registered only so a request for it would be recorded. The test expects none.
    server_->page(Site::foreign, "/outside", page("<h1>Outside</h1>"));
    server_->page(Site::portal, "/links",
                  page("<p><a id=outside href='" + server_->url(Site::foreign, "/outside") +
                       "'>outside</a></p>"
                       "<p><a id=tel href='tel:+15555550123'>call</a></p>"
                       "<p><a id=portal href='/drivers?id=7'>drivers</a></p>"
                       "<p><a id=popup href='/loads/9' target=_blank>loads</a></p>"
                       "<p><a id=mail href='mailto:dispatch@ostral.test'>mail</a></p>"));
    open("/links");
    const std::string start = webkit_web_view_get_uri(controller_->webView());

    // A real click on an off-origin link goes to the workspace's openURL. The foreign page is
    // never requested, so the navigation is refused before the engine loads it.
    click("#outside");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedURLs.empty(); }));
    EXPECT_EQ(workspace_->openedURLs.back(), server_->url(Site::foreign, "/outside"));
    EXPECT_FALSE(server_->requested(Site::foreign, "/outside")) << "a click is decided at once";

    // The Quo app is not installed here, so the call goes to the default tel handler.
    click("#tel");
    ASSERT_TRUE(waitFor([&] { return workspace_->openedURLs.size() >= 2; }));
    EXPECT_EQ(workspace_->openedURLs.back(), "tel:+15555550123");
    // Once the fake reports QuoApp's desktop id as installed, the tel: link is opened with that
    // app instead of the default handler.
    workspace_->installed.insert(QuoApp::desktopId());
    click("#tel");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedWith.empty(); }));
    EXPECT_EQ(workspace_->openedWith.back(),
              std::make_pair(std::string("tel:+15555550123"), QuoApp::desktopId()));

    click("#mail");
    ASSERT_TRUE(waitFor([&] { return workspace_->openedURLs.size() >= 3; }));
    EXPECT_EQ(workspace_->openedURLs.back(), "mailto:dispatch@ostral.test");

    // A Ctrl-click on a portal link asks for a new window with tab=true instead of navigating.
    click("#portal", true);
    ASSERT_TRUE(waitFor([&] { return !openWindows_.empty(); }));
    EXPECT_EQ(openWindows_.back(), std::make_pair(std::string("/drivers?id=7"), true));

    // The scripted window.open without a click produces nothing. If it had, openWindows_.back()
    // after the size check would be /loads/3 instead of /loads/9.
    run("window.open('/loads/3'); true");
    click("#popup");
    ASSERT_TRUE(waitFor([&] { return openWindows_.size() >= 2; }));
    EXPECT_EQ(openWindows_.back(), std::make_pair(std::string("/loads/9"), false));

    settle();
    // After every click the view is still on the page it started on.
    EXPECT_EQ(webkit_web_view_get_uri(controller_->webView()), start) << "the page moved";
    EXPECT_FALSE(server_->requested(Site::portal, "/drivers"));
}

TEST_F(PortalWebTest, DownloadsAreNumberedAndNeverLeaveTheFolder) {
    // Builds a Content-Disposition header that asks for the given file name.
    const auto attachment = [](const std::string& name) {
        return testing::Headers{{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
    };
    // Served without a disposition header. The link's download attribute is what makes it a
    // download.
    server_->page(Site::portal, "/files/report.pdf", "%PDF-1.4 report", "application/pdf");
    server_->page(Site::portal, "/files/escape", "escape", "text/plain",
                  attachment("../../../tmp/escaped.txt"));
    server_->page(Site::portal, "/files/hidden", "hidden", "text/plain", attachment(".bashrc"));
    server_->page(Site::portal, "/downloads",
                  page("<a id=report href='/files/report.pdf' download>report</a>"
                       "<a id=escape href='/files/escape'>escape</a>"
                       "<a id=hidden href='/files/hidden'>hidden</a>"));
    open("/downloads");
    const auto folder = scratch_ / "downloads";
    const auto has = [&](const char* name) { return std::filesystem::exists(folder / name); };

    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("report.pdf"); }));
    // The same name again is numbered " (2)" instead of overwriting the first.
    run("document.getElementById('report').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("report (2).pdf"); }));
    // One at a time: a navigation that starts before the last one answered replaces it.
    run("document.getElementById('escape').click(); true");
    // The name with ../ parts ends up as its last component, inside the folder.
    ASSERT_TRUE(waitFor([&] { return has("escaped.txt"); })) << listing(folder);
    // The engine itself drops the leading dot of a hidden name.
    run("document.getElementById('hidden').click(); true");
    ASSERT_TRUE(waitFor([&] { return has("bashrc"); })) << listing(folder);
    settle();
    // Every entry sits directly in the downloads folder, not below or beside it.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().parent_path(), folder);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.txt"));
    // Nothing of an ordinary link's download is opened or revealed, and no load failed.
    EXPECT_FALSE(workspace_->touched());
    for (const auto& state : loadStates_) {
        EXPECT_EQ(state, std::nullopt);
    }
}

// downloadDestination takes a folder, a suggested name and an exists query. The number goes before
// the last extension only, so "archive.tar.gz" becomes "archive.tar (2).gz". Empty, dot-led and
// ".." names fall back to "download". A path is cut to its last component, so
// "a/b/../../../etc/passwd" becomes "passwd".
TEST_F(PortalWebTest, DownloadNamesTable) {
    struct Case {
        const char* suggested;
        std::vector<std::string> existing;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"report.pdf", {}, "/d/report.pdf"},
        {"report.pdf", {"/d/report.pdf"}, "/d/report (2).pdf"},
        {"report.pdf", {"/d/report.pdf", "/d/report (2).pdf"}, "/d/report (3).pdf"},
        {"notes", {"/d/notes"}, "/d/notes (2)"},
        {"", {}, "/d/download"},
        {".hidden", {}, "/d/download"},
        {"..", {}, "/d/download"},
        {"a/b/../../../etc/passwd", {}, "/d/passwd"},
        {"archive.tar.gz", {"/d/archive.tar.gz"}, "/d/archive.tar (2).gz"},
    };
    for (const auto& c : cases) {
        // Matches whole path strings, so candidates are checked as "/d/" plus the name, e.g.
        // "/d/report (2).pdf".
        const auto exists = [&](const std::string& path) {
            return std::find(c.existing.begin(), c.existing.end(), path) != c.existing.end();
        };
        EXPECT_EQ(downloadDestination("/d", c.suggested, exists), c.expected) << c.suggested;
    }
}

// Dialogs -------------------------------------------------------------------------------------

TEST_F(PortalWebTest, OnlyThePortalsFramesGetDialogs) {
    // The data: frame has an opaque origin. It reports what its alert, confirm and prompt returned
    // by posting to its parent, and the parent collects the answers in window.answers.
    server_->page(
        Site::portal, "/dialogs",
        page("<iframe src=\"data:text/html,<script>parent.postMessage([String(alert('a')),"
             "String(confirm('b')),String(prompt('c','d'))].join(','),'*')</script>\"></iframe>"
             "<script>window.answers=[];window.addEventListener('message',function(e){"
             "window.answers.push(e.data);});</script>"));
    open("/dialogs");
    ASSERT_TRUE(waitFor([&] { return run("window.answers.length") == 1; }));
    // undefined, false and null are what a dialog-less page gets: nothing was shown and nothing
    // was typed.
    EXPECT_EQ(run("window.answers[0]"), "undefined,false,null");

    // The portal's own confirm is a dialog, answered here with OK.
    const auto dialogs = [] {
        std::vector<GtkWidget*> found;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) &&
                gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                found.push_back(GTK_WIDGET(item->data));
            }
        }
        g_list_free(toplevels);
        return found;
    };
    // The data: frame's three dialogs left nothing on screen.
    EXPECT_TRUE(dialogs().empty());
    // No callback, because confirm blocks until it is answered. run() would wait on a result that
    // cannot come before the response.
    webkit_web_view_evaluate_javascript(controller_->webView(),
                                        "window.confirmed = confirm('Release load 42?')", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialogs().size() == 1; }));
    // OK makes the page's confirm return true.
    gtk_dialog_response(GTK_DIALOG(dialogs().front()), GTK_RESPONSE_OK);
    ASSERT_TRUE(waitFor([&] { return run("window.confirmed") == true; }));
}

// Crashes and failures ------------------------------------------------------------------------

TEST_F(PortalWebTest, ACrashedWebProcessReloadsThePortal) {
    open();
    // Ends the web process. The controller's reload shows up as a second completed load.
    webkit_web_view_terminate_web_process(controller_->webView());
    ASSERT_TRUE(waitForLoads(2)) << "no reload after the web process ended";
    EXPECT_EQ(run("document.querySelector('h1').textContent"), "Portal");
}

TEST_F(PortalWebTest, AFailedLoadIsReported) {
    // A port nobody listens on any more.
    const std::string gone = server_->url(Site::portal, "/app");
    server_.reset();
    PortalWebController::Settings settings;
    settings.portalURL = gone;
    settings.backendHost = kBackendHost;
    settings.sessionStorageKey = kStorageKey;
    // No window and no downloads folder here. The load fails without the widget ever being shown.
    controller_ =
        PortalWebController::create({web_, workspace_, &timers_}, settings, std::nullopt, false);
    controller_->onLoadState = [this](const std::optional<std::string>& message) {
        loadStates_.push_back(message);
    };
    ASSERT_TRUE(waitFor([&] { return !loadStates_.empty(); }));
    settle(300ms);
    ASSERT_TRUE(loadStates_.front().has_value()) << ::testing::PrintToString(loadStates_) << " at "
                                                 << webkit_web_view_get_uri(controller_->webView());
    // A failed load is reported through onLoadState as a message with this prefix.
    EXPECT_THAT(*loadStates_.front(), ::testing::StartsWith("The portal couldn't load: "));
}

TEST_F(PortalWebTest, DownloadsFromNewWindowLinksOpenOrRevealWhenDone) {
    // Both links open data: URLs in a new window. The PDF is opened once downloaded, and the zip
    // is revealed instead of opened.
    server_->page(
        Site::portal, "/new-window",
        page(
            "<p><a id=pdf target=_blank href='data:application/pdf;base64,JVBERi0xLjQK'>pdf</a></p>"
            "<p><a id=zip target=_blank href='data:application/zip;base64,"
            "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=='>zip</a></p>"));
    open("/new-window");
    click("#pdf");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedFiles.empty(); }))
        << listing(scratch_ / "downloads");
    // The opened file is in the downloads folder.
    EXPECT_EQ(std::filesystem::path(workspace_->openedFiles[0]).parent_path(),
              scratch_ / "downloads");
    click("#zip");
    ASSERT_TRUE(waitFor([&] { return !workspace_->reveals.empty(); }))
        << listing(scratch_ / "downloads");
    // One reveal request naming one path, and that file exists.
    ASSERT_EQ(workspace_->reveals[0].size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(workspace_->reveals[0][0]));
    // The zip added no opened file, and neither link produced an onOpenWindow call.
    EXPECT_EQ(workspace_->openedFiles.size(), 1u);
    EXPECT_TRUE(openWindows_.empty());
}

// Signing out ---------------------------------------------------------------------------------

TEST_F(PortalWebTest, RemovingTheWebsiteDataEmptiesEveryView) {
    // A session in storage and a cookie set by the page, both checked as present before removal.
    open("/app", false, sampleSession());
    run("document.cookie = 'portal=1; max-age=3600'; true");
    const std::string read =
        std::string("[localStorage.getItem('") + kStorageKey + "') !== null, document.cookie]";
    ASSERT_EQ(run(read), Json({true, "portal=1"}));

    // The stored session script would put it back on the next load; the session controller
    // clears it first (updateSession with none), then removes the data.
    controller_->updateSession(std::nullopt);
    // Written after the session was cleared, to show that removal also takes data the page stored
    // on its own.
    run("localStorage.setItem('other', 'x'); true");
    // Wraps the context's data store. The removal runs as a task that the main loop drives to
    // completion.
    WebKitWebsiteDataStore store(web_);
    support::TaskHandle removal = support::spawn(store.removeAllData());
    ASSERT_TRUE(waitFor([&] { return removal.isDone(); }));
    // The live page sees empty storage and no cookies even before a reload.
    EXPECT_EQ(run("[localStorage.getItem('other'), document.cookie]"), Json({nullptr, ""}));
    webkit_web_view_reload(controller_->webView());
    ASSERT_TRUE(waitForLoads(2));
    // After the reload the session key is still absent, because updateSession(nullopt) came first.
    EXPECT_EQ(run(read), Json({false, ""}));
}

// portalPath gives a path only for URLs on the portal origin. The bare origin gives "/", the
// fragment is dropped, an empty query is dropped, and a percent-encoded path, another origin or
// port, or an unparseable string gives nullopt.
TEST_F(PortalWebTest, PortalPathsOfURLs) {
    open();
    const std::string portal = server_->portalOrigin();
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

TEST_F(PortalWebTest, ADownloadThatCannotBeWrittenIsReported) {
    server_->page(Site::portal, "/files/report.pdf", "%PDF-1.4 report", "application/pdf");
    server_->page(Site::portal, "/download",
                  page("<a id=report href='/files/report.pdf' download>r</a>"));
    // The controller is created while the folder is still a folder. Only afterwards is it replaced
    // by a plain file.
    open("/download");
    // The downloads folder is a plain file: nothing can be written below it.
    std::filesystem::remove_all(scratch_ / "downloads");
    std::ofstream((scratch_ / "downloads").string()) << "not a folder";
    run("document.getElementById('report').click(); true");
    // The write failure arrives through onLoadState, as a message starting "Download failed: ".
    // Nothing is opened or revealed.
    ASSERT_TRUE(waitFor([&] { return loadStates_.back().has_value(); }));
    EXPECT_THAT(*loadStates_.back(), ::testing::StartsWith("Download failed: "));
    EXPECT_FALSE(workspace_->touched());
}

} // namespace
} // namespace ostral
