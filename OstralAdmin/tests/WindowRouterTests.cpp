/*
 * Tests WindowRouter, which keeps a registry of portal windows and their pages. It picks a front
 * window from key-window history and visibility, and sends requests to it: show the main window at
 * a path, open the palette, deliver dropped files, or open tabs, windows and windows beside.
 * Without a front window it calls openMainWindow and parks the path, palette request or file plan
 * for the main window to take later. New tabs and windows go out through openPortalWindow as
 * PortalWindowRequests and are placed on their host when they register. The Tiled fixture checks
 * how closing a beside window restores its host's frame.
 */
#include "fakes/FakeWindowSystem.h"

#include <OstralAdmin/Calls/PortalTabOpener.h>
#include <OstralAdmin/Windows/WindowRouter.h>
#include <Support/Log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ostral {

// Lets gtest print a frame as (x, y, width, height) in failure messages; it is found by argument
// lookup because it sits in the frame's namespace.
inline void PrintTo(const WindowFrame& frame, std::ostream* out) {
    *out << "(" << frame.x << ", " << frame.y << ", " << frame.width << ", " << frame.height << ")";
}

namespace {

using fakes::FakePortalPage;
using fakes::FakePortalWindow;
using fakes::FakeWindowSystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ends in a slash; consumePendingURL joins a pending /path to it without doubling the slash, as in
// kBase + "recruiting?candidate=7".
const std::string kBase = "https://admin.ostral.test/";

// Each name becomes a 1024-byte PDF entry under a fixed home folder; skipped is passed through as
// given, negative values included.
DockDrop::Plan planOf(const std::vector<std::string>& names, std::int64_t skipped = 0) {
    DockDrop::Plan plan;
    for (const auto& name : names) {
        plan.files.push_back({"/home/dana/" + name, name, "application/pdf", 1024});
    }
    plan.skipped = skipped;
    return plan;
}

// A portal window and its page, both owned by the test as the desktop would own them.
struct Shown {
    std::shared_ptr<FakePortalWindow> window;
    std::shared_ptr<FakePortalPage> page;
};

// A router on its own fake window system, with both window-opening callbacks installed and
// recording what they are asked.
struct RouterUnderTest {
    RouterUnderTest() {
        // Both callbacks capture this, which is why copying is deleted below: a copy's callbacks
        // would still point at the original.
        router->openMainWindow = [this] { ++mainOpens; };
        router->openPortalWindow = [this](const PortalWindowRequest& request) {
            opened.push_back(request);
        };
    }
    RouterUnderTest(const RouterUnderTest&) = delete;
    RouterUnderTest& operator=(const RouterUnderTest&) = delete;

    // A window that exists, shows and is registered (with `request`: an extra window).
    Shown show(const std::string& identifier, bool key,
               const std::optional<PortalWindowRequest>& request = std::nullopt) {
        // Pre-increment, so the first window shown gets number 1 and each later one the next
        // number.
        Shown shown{std::make_shared<FakePortalWindow>(identifier, ++windowNumbers),
                    std::make_shared<FakePortalPage>()};
        shown.window->key = key;
        // With no request the window is registered as a plain window; with one, the router places
        // it as the request's tab or beside window.
        router->registerWindow(shown.window, shown.page, request);
        return shown;
    }

    FakeWindowSystem system;
    std::shared_ptr<WindowRouter> router = std::make_shared<WindowRouter>(system);
    int mainOpens = 0;
    std::vector<PortalWindowRequest> opened;
    long windowNumbers = 0;
};

class WindowRouterTest : public ::testing::Test, protected RouterUnderTest {
protected:
    // The window the router treats as the front one: the one showMain brings forward.
    const PortalWindow* front() {
        // showMain brings the front window forward with makeKeyAndOrderFront, so the front window
        // is the one whose count of that call rose; if none rose, showMain must have opened the
        // main window once instead.
        const std::vector<std::shared_ptr<FakePortalWindow>> all = known;
        std::vector<int> before;
        before.reserve(all.size());
        for (const auto& window : all) {
            before.push_back(window->count("makeKeyAndOrderFront"));
        }
        const int opensBefore = mainOpens;
        // This changes state: the window brought forward becomes key, which affects later front()
        // calls in the same test.
        router->showMain();
        const PortalWindow* brought = nullptr;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]->count("makeKeyAndOrderFront") > before[i]) {
                brought = all[i].get();
            }
        }
        EXPECT_EQ(mainOpens - opensBefore, brought == nullptr ? 1 : 0);
        return brought;
    }

    // A window registered as show() does, which front() then looks at.
    Shown showKnown(const std::string& identifier, bool key) {
        Shown shown = show(identifier, key);
        // Only windows added here are inspected by front().
        known.push_back(shown.window);
        return shown;
    }

    std::vector<std::shared_ptr<FakePortalWindow>> known;
};

// What reaches the person for each request, with the front window in each state it can be in.
enum class FrontState { visible, miniaturized, hidden, none };
enum class Action { showMainAtPath, palette, drop };

struct BringCase {
    std::string name;
    FrontState state;
    Action action;
};

void PrintTo(const BringCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowRouterBringTest : public WindowRouterTest,
                              public ::testing::WithParamInterface<BringCase> {};

TEST_P(WindowRouterBringTest, ActsInTheFrontWindowOrParksTheRequestForTheMainWindow) {
    const BringCase& c = GetParam();
    std::optional<Shown> shown;
    if (c.state != FrontState::none) {
        // Registered as key, so it is the front window whenever it counts as showing.
        shown = show("main", true);
        shown->window->visible = c.state == FrontState::visible;
        shown->window->miniaturized = c.state == FrontState::miniaturized;
        // Cleared so that only the calls made by the request itself are checked.
        shown->window->calls.clear();
    }
    // A miniaturized window still counts as front; a hidden one does not.
    const bool hasFront = c.state == FrontState::visible || c.state == FrontState::miniaturized;

    switch (c.action) {
    case Action::showMainAtPath:
        router->showMain("/loads/7");
        break;
    case Action::palette:
        router->requestPalette();
        break;
    case Action::drop:
        router->deliverFiles(planOf({"bol.pdf"}));
        break;
    }

    // The application is activated once whatever the state.
    EXPECT_EQ(system.activations, 1);
    if (hasFront) {
        const auto& window = *shown->window;
        if (c.state == FrontState::miniaturized) {
            // A miniaturized front window is restored before being brought forward, in that order.
            EXPECT_THAT(window.calls, ElementsAre("deminiaturize", "makeKeyAndOrderFront"));
        } else {
            EXPECT_THAT(window.calls, ElementsAre("makeKeyAndOrderFront"));
        }
        EXPECT_FALSE(window.miniaturized);
        EXPECT_EQ(mainOpens, 0);
        const auto& page = *shown->page;
        EXPECT_EQ(page.navigations, c.action == Action::showMainAtPath
                                        ? std::vector<std::string>{"/loads/7"}
                                        : std::vector<std::string>{});
        EXPECT_EQ(page.paletteOpens, c.action == Action::palette ? 1 : 0);
        EXPECT_EQ(page.deliveredPlans.size(), c.action == Action::drop ? 1u : 0u);
        // Acting in the front window parks nothing: no path, no palette request and no files
        // remain.
        EXPECT_EQ(router->pendingPath().get(), std::nullopt);
        EXPECT_FALSE(router->paletteRequested().get());
        EXPECT_EQ(router->takePendingFiles(), std::nullopt);
        return;
    }
    if (shown) {
        // A hidden window is neither brought forward nor asked to act; the request waits for the
        // main window instead.
        EXPECT_THAT(shown->window->calls, IsEmpty());
        EXPECT_FALSE(shown->page->touched());
    }
    EXPECT_EQ(mainOpens, 1);
    EXPECT_EQ(router->pendingPath().get(), c.action == Action::showMainAtPath
                                               ? std::optional<std::string>("/loads/7")
                                               : std::nullopt);
    EXPECT_EQ(router->paletteRequested().get(), c.action == Action::palette);
    EXPECT_EQ(router->takePendingFiles(),
              c.action == Action::drop ? std::optional(planOf({"bol.pdf"})) : std::nullopt);
}

// Four front-window states times three requests give twelve cases, each named in test output by
// its name field.
INSTANTIATE_TEST_SUITE_P(
    Requests, WindowRouterBringTest,
    ::testing::Values(
        BringCase{"PathInAVisibleWindow", FrontState::visible, Action::showMainAtPath},
        BringCase{"PathInAMiniaturizedWindow", FrontState::miniaturized, Action::showMainAtPath},
        BringCase{"PathWithOnlyAHiddenWindow", FrontState::hidden, Action::showMainAtPath},
        BringCase{"PathWithNoWindow", FrontState::none, Action::showMainAtPath},
        BringCase{"PaletteInAVisibleWindow", FrontState::visible, Action::palette},
        BringCase{"PaletteInAMiniaturizedWindow", FrontState::miniaturized, Action::palette},
        BringCase{"PaletteWithOnlyAHiddenWindow", FrontState::hidden, Action::palette},
        BringCase{"PaletteWithNoWindow", FrontState::none, Action::palette},
        BringCase{"DropInAVisibleWindow", FrontState::visible, Action::drop},
        BringCase{"DropInAMiniaturizedWindow", FrontState::miniaturized, Action::drop},
        BringCase{"DropWithOnlyAHiddenWindow", FrontState::hidden, Action::drop},
        BringCase{"DropWithNoWindow", FrontState::none, Action::drop}),
    [](const auto& param) { return param.param.name; });

// Each drop without a front window opens the main window again, and the later plan replaces the
// earlier one rather than joining it.
TEST_F(WindowRouterTest, OfTwoDropsWhileNoWindowShowsOnlyTheLaterWaits) {
    router->deliverFiles(planOf({"first.pdf"}));
    router->deliverFiles(planOf({"second.pdf", "third.pdf"}, 1));
    EXPECT_EQ(mainOpens, 2);
    EXPECT_EQ(router->takePendingFiles(), planOf({"second.pdf", "third.pdf"}, 1));
    // Taking the plan clears it, so a second take finds nothing.
    EXPECT_EQ(router->takePendingFiles(), std::nullopt);
}

TEST_F(WindowRouterTest, APlanWithNothingInItIsDroppedButSkippedFilesAreStillReported) {
    struct Case {
        std::string name;
        DockDrop::Plan plan;
        bool delivered;
    };
    // A plan is dropped only when it has no files and no positive skipped count; three skipped
    // files alone are still delivered so that they can be reported.
    const std::vector<Case> cases = {
        {"no files, none skipped", planOf({}, 0), false},
        {"no files, a negative skipped count", planOf({}, -1), false},
        {"no files, some skipped", planOf({}, 3), true},
        {"one file", planOf({"rate.pdf"}, 0), true},
    };
    // Each case runs with and without a registered window, and each run gets its own router.
    for (const bool withWindow : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (withWindow ? " with a window" : " without a window"));
            RouterUnderTest t;
            auto window = std::make_shared<FakePortalWindow>("main", 4);
            auto page = std::make_shared<FakePortalPage>();
            if (withWindow) {
                t.router->registerWindow(window, page, std::nullopt);
            }
            support::LogCapture log;
            t.router->deliverFiles(c.plan);

            if (!c.delivered) {
                EXPECT_THAT(log.messages(), IsEmpty());
                EXPECT_EQ(t.system.activations, 0);
                EXPECT_EQ(t.mainOpens, 0);
                EXPECT_FALSE(page->touched());
                EXPECT_EQ(t.router->takePendingFiles(), std::nullopt);
                continue;
            }
            EXPECT_THAT(log.messages(),
                        ElementsAre(withWindow ? "deliverFiles: front=true entries=1"
                                               : "deliverFiles: front=false entries=0"));
            EXPECT_EQ(log.entries().at(0).category, "windows");
            EXPECT_EQ(log.entries().at(0).level, support::LogLevel::info);
            if (withWindow) {
                EXPECT_THAT(page->deliveredPlans, ElementsAre(c.plan));
                EXPECT_EQ(t.mainOpens, 0);
            } else {
                EXPECT_EQ(t.router->takePendingFiles(), c.plan);
                EXPECT_EQ(t.mainOpens, 1);
            }
        }
    }
}

TEST_F(WindowRouterTest, ShowMainNavigatesOnlyToPathsThatPassThePathRule) {
    struct Case {
        std::string name;
        std::optional<std::string> path;
        bool navigates;
    };
    // Only paths that start with a single slash, contain no space or backslash and are not too
    // long pass; query and fragment are allowed, and 201 characters is already too long.
    const std::vector<Case> cases = {
        {"a portal path", "/loads?status=open#top", true},
        {"the root", "/", true},
        {"two slashes lead to another host", "//x", false},
        {"a full URL", "https://evil.example/", false},
        {"a relative path", "loads", false},
        {"an empty path", "", false},
        {"a space", "/a b", false},
        {"a backslash", "/a\\b", false},
        {"too long", "/" + std::string(200, 'a'), false},
        {"no path", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RouterUnderTest t;
            auto window = std::make_shared<FakePortalWindow>("main", 1);
            auto page = std::make_shared<FakePortalPage>();
            t.router->registerWindow(window, page, std::nullopt);
            t.router->showMain(c.path);
            EXPECT_EQ(window->count("makeKeyAndOrderFront"), 1);
            EXPECT_EQ(page->navigations,
                      c.navigates ? std::vector<std::string>{*c.path} : std::vector<std::string>{});
        }
        {
            RouterUnderTest t;
            t.router->showMain(c.path);
            EXPECT_EQ(t.mainOpens, 1);
            EXPECT_EQ(t.router->pendingPath().get(),
                      c.navigates ? c.path : std::optional<std::string>());
        }
    }
}

TEST_F(WindowRouterTest, NewTabsAndWindowsOpenAtTheRootForPathsThatFailThePathRule) {
    struct Path {
        std::optional<std::string> given;
        std::string opened;
    };
    // A path that fails the rule, or no path, opens at the root instead of being refused.
    const std::vector<Path> paths = {
        {"/recruiting?candidate=7", "/recruiting?candidate=7"},
        {"//x", "/"},
        {"https://evil.example/", "/"},
        {"", "/"},
        {std::nullopt, "/"},
    };
    struct Operation {
        std::string name;
        void (WindowRouter::*open)(const std::optional<std::string>&);
        bool asTab;
        bool beside;
    };
    const std::vector<Operation> operations = {
        {"openTab", &WindowRouter::openTab, true, false},
        {"openWindow", &WindowRouter::openWindow, false, false},
        {"openBeside", &WindowRouter::openBeside, false, true},
    };
    const Shown main = show("main", true);
    for (const auto& operation : operations) {
        for (const auto& path : paths) {
            SCOPED_TRACE(operation.name + " " + path.given.value_or("(none)"));
            opened.clear();
            // Reset per path so that each open is seen to activate the application exactly once.
            system.activations = 0;
            ((*router).*operation.open)(path.given);
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].path, path.opened);
            EXPECT_EQ(opened[0].asTab, operation.asTab);
            EXPECT_EQ(opened[0].beside, operation.beside);
            EXPECT_EQ(system.activations, 1);
        }
    }
    // Each request carries a new id; the nil UUID would not identify the window that registers for
    // it.
    EXPECT_NE(opened[0].id, Uuid());
    // Opening a tab or window leaves the host's page untouched and does not open the main window.
    EXPECT_FALSE(main.page->touched());
    EXPECT_EQ(mainOpens, 0);
}

TEST_F(WindowRouterTest, WithoutAFrontWindowNewTabsAndWindowsFallBackToShowingTheMainWindow) {
    // With no front window, each call falls back to showing the main window; opened stays empty.
    router->openTab("/loads");
    router->openWindow("//x");
    router->openBeside("/fleet");
    EXPECT_THAT(opened, IsEmpty());
    EXPECT_EQ(mainOpens, 3);
    // Each fallback replaces the parked path; /fleet is the last one, so it is the one left.
    EXPECT_EQ(router->pendingPath().get(), "/fleet");
}

TEST_F(WindowRouterTest, WithoutTheWindowCallbackANewWindowShowsTheMainOneInstead) {
    const Shown main = show("main", true);
    // Without the callback, openWindow navigates the front window's page instead, and openTab
    // falls back the same way.
    router->openPortalWindow = nullptr;
    router->openWindow("/fleet");
    EXPECT_THAT(main.page->navigations, ElementsAre("/fleet"));
    router->openTab("/loads");
    EXPECT_EQ(system.activations, 2);
    EXPECT_EQ(mainOpens, 0);
}

TEST_F(WindowRouterTest, TheCallCenterOpensCardTabsThroughTheRouter) {
    const Shown main = show("main", true);
    // The router also serves as the call center's PortalTabOpener; calling through the interface
    // must produce the same tab request.
    PortalTabOpener& opener = *router;
    opener.openTab("/recruiting?candidate=7");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].path, "/recruiting?candidate=7");
    EXPECT_TRUE(opened[0].asTab);
}

TEST_F(WindowRouterTest, ANewTabJoinsItsHostWhileTheHostStillShows) {
    const Shown host = show("main", true);
    router->openTab("/loads");
    ASSERT_EQ(opened.size(), 1u);
    // The new window registers with the request it was opened for, so the router attaches it as a
    // tab of the host window and then brings it forward.
    const Shown tab = show("portal-" + opened[0].id.lowercased(), false, opened[0]);
    EXPECT_THAT(tab.window->calls, ElementsAre("addAsTabOf", "makeKeyAndOrderFront"));
    EXPECT_THAT(tab.window->tabHosts, ElementsAre(host.window.get()));
    known = {host.window, tab.window};
    // Brought forward on registration, the tab is now key and counts as the front window.
    EXPECT_EQ(front(), tab.window.get());

    // The host is used once: the same request registering again stands alone.
    tab.window->calls.clear();
    // The host is used once; registering again with the same request places nothing.
    router->registerWindow(tab.window, tab.page, opened[0]);
    EXPECT_THAT(tab.window->calls, IsEmpty());
}

TEST_F(WindowRouterTest, AHostThatWentBeforeItsWindowRegisteredLeavesTheWindowStandingAlone) {
    enum class Host { destroyed, hidden, pageDestroyedOnly };
    struct Case {
        std::string name;
        Host host;
        bool asTab;
        bool placed;
    };
    // A hidden or destroyed host leaves the new window unplaced; a host whose window remains but
    // whose page is gone still takes the tab.
    const std::vector<Case> cases = {
        {"tab, host destroyed", Host::destroyed, true, false},
        {"tab, host hidden", Host::hidden, true, false},
        {"beside, host destroyed", Host::destroyed, false, false},
        {"beside, host hidden", Host::hidden, false, false},
        // The window is all a host needs to be; its page does not matter.
        {"tab, only the host's page gone", Host::pageDestroyedOnly, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterUnderTest t;
        // A main work area is set so that a beside window could be tiled if its host were usable.
        t.system.mainArea = WindowFrame{0, 0, 1440, 900};
        auto host = std::make_shared<FakePortalWindow>("main", 1);
        auto hostPage = std::make_shared<FakePortalPage>();
        t.router->registerWindow(host, hostPage, std::nullopt);
        if (c.asTab) {
            t.router->openTab("/loads");
        } else {
            t.router->openBeside("/loads");
        }
        ASSERT_EQ(t.opened.size(), 1u);
        switch (c.host) {
        case Host::destroyed:
            host.reset();
            hostPage.reset();
            break;
        case Host::hidden:
            host->close();
            break;
        case Host::pageDestroyedOnly:
            hostPage.reset();
            break;
        }

        auto window = std::make_shared<FakePortalWindow>("portal-1", 2);
        auto page = std::make_shared<FakePortalPage>();
        t.router->registerWindow(window, page, t.opened[0]);
        // Placement shows as either addAsTabOf or setFrame on the new window.
        EXPECT_EQ(window->count("addAsTabOf") + window->count("setFrame") > 0, c.placed);
        if (host) {
            // A host that remains but is unusable must not be reframed either.
            EXPECT_THAT(host->framesSet, IsEmpty());
        }
    }
}

TEST_F(WindowRouterTest, AWindowBesideItsHostTakesTheRightHalfOfTheHostsWorkArea) {
    struct Case {
        std::string name;
        std::optional<WindowFrame> hostArea;
        std::optional<WindowFrame> mainArea;
        bool fullScreen;
        std::optional<WindowFrame> hostFrame; // none: not tiled
        std::optional<WindowFrame> besideFrame;
    };
    // The work area is split in two, with the extra pixel of an odd width going to the new window:
    // 1441 gives the host 720 at x 0 and the new window 721 at x 720.
    const std::vector<Case> cases = {
        {"an odd width gives the extra pixel to the new window", WindowFrame{0, 0, 1441, 900},
         std::nullopt, false, WindowFrame{0, 0, 720, 900}, WindowFrame{720, 0, 721, 900}},
        {"the host's monitor counts, not the primary one", WindowFrame{1920, 32, 1280, 992},
         WindowFrame{0, 0, 1920, 1080}, false, WindowFrame{1920, 32, 640, 992},
         WindowFrame{2560, 32, 640, 992}},
        {"a host on no monitor uses the primary one", std::nullopt, WindowFrame{0, 27, 1441, 873},
         false, WindowFrame{0, 27, 720, 873}, WindowFrame{720, 27, 721, 873}},
        {"no monitor at all: no tiling", std::nullopt, std::nullopt, false, std::nullopt,
         std::nullopt},
        {"an empty work area: no tiling", WindowFrame{0, 0, 0, 0}, std::nullopt, false,
         std::nullopt, std::nullopt},
        {"a full-screen host: no tiling", WindowFrame{0, 0, 1441, 900}, std::nullopt, true,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterUnderTest t;
        t.system.mainArea = c.mainArea;
        auto host = std::make_shared<FakePortalWindow>("main", 1);
        host->area = c.hostArea;
        host->fullScreen = c.fullScreen;
        const WindowFrame hostBefore = host->currentFrame;
        auto hostPage = std::make_shared<FakePortalPage>();
        t.router->registerWindow(host, hostPage, std::nullopt);
        t.router->openBeside("/fleet");
        ASSERT_EQ(t.opened.size(), 1u);
        EXPECT_EQ(t.opened[0].path, "/fleet");

        auto beside = std::make_shared<FakePortalWindow>("portal-1", 2);
        const WindowFrame besideBefore = beside->currentFrame;
        auto page = std::make_shared<FakePortalPage>();
        t.router->registerWindow(beside, page, t.opened[0]);
        // Without tiling both frames stay as they were before registration.
        EXPECT_EQ(host->currentFrame, c.hostFrame.value_or(hostBefore));
        EXPECT_EQ(beside->currentFrame, c.besideFrame.value_or(besideBefore));
        // The beside window is brought forward only when tiling happened.
        EXPECT_EQ(beside->count("makeKeyAndOrderFront"), c.hostFrame ? 1 : 0);
        // A beside window is never attached as a tab.
        EXPECT_EQ(beside->count("addAsTabOf"), 0);
    }
}

// A host tiled beside a new window on a 1441 px work area, ready for the new window to close.
struct Tiled : RouterUnderTest {
    std::shared_ptr<FakePortalWindow> host = std::make_shared<FakePortalWindow>("main", 1);
    std::shared_ptr<FakePortalPage> hostPage = std::make_shared<FakePortalPage>();
    std::shared_ptr<FakePortalWindow> beside = std::make_shared<FakePortalWindow>("portal-1", 2);
    std::shared_ptr<FakePortalPage> besidePage = std::make_shared<FakePortalPage>();
    // The host's frame before tiling, which a restore must bring back.
    const WindowFrame before{200, 150, 900, 700};
    // The left half of the 1441-pixel area: width 720, with the extra pixel on the new window's
    // side.
    const WindowFrame tiled{0, 0, 720, 900};

    Tiled() {
        host->currentFrame = before;
        host->area = WindowFrame{0, 0, 1441, 900};
        router->registerWindow(host, hostPage, std::nullopt);
        router->openBeside("/fleet");
        router->registerWindow(beside, besidePage, opened.at(0));
        EXPECT_EQ(host->currentFrame, tiled);
    }
};

TEST(WindowRouterBeside, ClosingTheBesideWindowRestoresAHostThatStayedWhereItWasTiled) {
    struct Case {
        std::string name;
        WindowFrame moveBy; // added to the tiled frame's x, y, width and height
        bool restored;
    };
    // The host counts as still tiled while each of x, y, width and height is within 1 of the tiled
    // frame: off by 1 restores, off by 2 keeps the moved frame.
    const std::vector<Case> cases = {
        {"not moved", {0, 0, 0, 0}, true},         {"moved right by 1", {1, 0, 0, 0}, true},
        {"moved up by 1", {0, -1, 0, 0}, true},    {"1 wider and 1 shorter", {0, 0, 1, -1}, true},
        {"moved right by 2", {2, 0, 0, 0}, false}, {"moved left by 2", {-2, 0, 0, 0}, false},
        {"moved down by 2", {0, 2, 0, 0}, false},  {"2 narrower", {0, 0, -2, 0}, false},
        {"2 taller", {0, 0, 0, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tiled t;
        const WindowFrame moved{t.tiled.x + c.moveBy.x, t.tiled.y + c.moveBy.y,
                                t.tiled.width + c.moveBy.width, t.tiled.height + c.moveBy.height};
        t.host->currentFrame = moved;
        // Closing alone restores nothing; only after the window and page are destroyed and
        // deferred work runs is the host restored.
        t.beside->close();
        // Nothing happens until the window has really gone.
        EXPECT_EQ(t.host->currentFrame, moved);
        t.beside.reset();
        t.besidePage.reset();
        t.system.runDeferred();
        EXPECT_EQ(t.host->currentFrame, c.restored ? t.before : moved);
    }
}

TEST(WindowRouterBeside, TheHostKeepsItsTiledFrameWhenTheBesideWindowDidNotReallyGo) {
    enum class Twist { besideStillShows, hostHidden, hostFullScreen, hostDestroyed, routerGone };
    struct Case {
        std::string name;
        Twist twist;
    };
    // Each case emits only willClose and then lets deferred work run; none of them may set a frame
    // on the host.
    const std::vector<Case> cases = {
        {"the beside window still shows", Twist::besideStillShows},
        {"the host is hidden", Twist::hostHidden},
        {"the host went full screen", Twist::hostFullScreen},
        {"the host is gone", Twist::hostDestroyed},
        {"the router is gone", Twist::routerGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tiled t;
        // Cleared so that only frames set after the close signal count.
        t.host->framesSet.clear();
        t.beside->willCloseSignal.emit();
        switch (c.twist) {
        case Twist::besideStillShows:
            break;
        case Twist::hostHidden:
            t.beside->visible = false;
            t.host->visible = false;
            break;
        case Twist::hostFullScreen:
            t.beside->visible = false;
            t.host->fullScreen = true;
            break;
        case Twist::hostDestroyed: {
            t.beside->visible = false;
            const std::weak_ptr<FakePortalWindow> weakHost = t.host;
            t.host.reset();
            EXPECT_TRUE(weakHost.expired());
            break;
        }
        case Twist::routerGone:
            t.beside->visible = false;
            // With the router gone, the deferred work must not act on the host.
            t.router.reset();
            break;
        }
        t.system.runDeferred();
        if (t.host) {
            EXPECT_THAT(t.host->framesSet, IsEmpty());
        }
    }
}

TEST(WindowRouterBeside, ABesideWindowThatStayedOpenStillRestoresItsHostWhenItReallyCloses) {
    Tiled t;
    // willClose while the beside window still shows leaves the host tiled and keeps the pairing
    // for a later real close.
    t.beside->willCloseSignal.emit();
    t.system.runDeferred();
    EXPECT_EQ(t.host->currentFrame, t.tiled);

    t.beside->close();
    t.system.runDeferred();
    EXPECT_EQ(t.host->currentFrame, t.before);

    // Restored once: the registration went with the close.
    t.host->currentFrame = t.tiled;
    t.beside->willCloseSignal.emit();
    t.system.runDeferred();
    EXPECT_EQ(t.host->currentFrame, t.tiled);
    EXPECT_EQ(t.beside->willCloseSignal.listenerCount(), 0u);
}

TEST_F(WindowRouterTest, TheFirstWindowIsFrontEvenWhenNotKeyAndLaterOnesMoveUpByBecomingKey) {
    // Neither window is key, yet the first registered is front; becoming key moves a window ahead
    // of the others.
    const Shown first = showKnown("main", false);
    const Shown second = showKnown("portal-2", false);
    EXPECT_EQ(front(), first.window.get());

    second.window->becomeKey();
    EXPECT_EQ(front(), second.window.get());

    first.window->becomeKey();
    EXPECT_EQ(front(), first.window.get());

    // A later registration that is key comes first at once.
    const Shown third = showKnown("portal-3", true);
    EXPECT_EQ(front(), third.window.get());
}

TEST_F(WindowRouterTest, WithNoRecentlyKeyWindowShowingTheFirstVisibleRegisteredOneIsFront) {
    // The first is key at registration but hidden below; a hidden window is never front.
    const Shown first = showKnown("main", true);
    const Shown second = showKnown("portal-2", false);
    const Shown third = showKnown("portal-3", false);
    const Shown fourth = showKnown("portal-4", false);
    // Hidden windows are passed over in registration order until a visible one is found.
    first.window->visible = false;
    // A miniaturized window counts only once it has been key.
    second.window->visible = false;
    // The second is miniaturized but was never key, so it is passed over too.
    second.window->miniaturized = true;
    EXPECT_EQ(front(), third.window.get());

    // Brought forward, the third became key; hidden now, it gives way to the next visible one.
    third.window->visible = false;
    EXPECT_EQ(front(), fourth.window.get());

    fourth.window->visible = false;
    EXPECT_EQ(front(), nullptr);
}

TEST_F(WindowRouterTest, AWindowOrPageThatIsDestroyedLeavesTheRegistry) {
    enum class Gone { window, page };
    // Losing either the window or the page removes the entry; the loop checks both.
    for (const Gone gone : {Gone::window, Gone::page}) {
        SCOPED_TRACE(gone == Gone::window ? "window destroyed" : "page destroyed");
        RouterUnderTest t;
        auto first = std::make_shared<FakePortalWindow>("main", 1);
        auto firstPage = std::make_shared<FakePortalPage>();
        auto second = std::make_shared<FakePortalWindow>("portal-2", 2);
        auto secondPage = std::make_shared<FakePortalPage>();
        first->key = true;
        t.router->registerWindow(first, firstPage, std::nullopt);
        t.router->registerWindow(second, secondPage, std::nullopt);

        const std::weak_ptr<FakePortalWindow> weakFirst = first;
        if (gone == Gone::window) {
            first.reset();
        } else {
            firstPage.reset();
        }
        // The router kept neither alive.
        EXPECT_EQ(weakFirst.expired(), gone == Gone::window);

        support::LogCapture log;
        t.router->showMain("/loads");
        EXPECT_THAT(secondPage->navigations, ElementsAre("/loads"));
        if (first) {
            EXPECT_EQ(first->count("makeKeyAndOrderFront"), 0);
            // With only the page gone, the router also stopped listening to the window's key
            // changes.
            EXPECT_EQ(first->becameKeySignal.listenerCount(), 0u);
        }
        t.router->deliverFiles(planOf({"a.pdf"}));
        // entries=1 shows that the destroyed entry left the registry and only the second remains.
        EXPECT_TRUE(log.contains("deliverFiles: front=true entries=1"));

        // With the last window gone there is no front window, so showMain opens the main window
        // and parks the path.
        second.reset();
        t.router->showMain("/fleet");
        EXPECT_EQ(t.mainOpens, 1);
        EXPECT_EQ(t.router->pendingPath().get(), "/fleet");
    }
}

TEST_F(WindowRouterTest, RegisteringAWindowAgainReplacesItsEntry) {
    const Shown main = show("main", true);
    auto newPage = std::make_shared<FakePortalPage>();
    // Registering the same window again replaces its entry: one key listener remains, and requests
    // go to the new page only.
    router->registerWindow(main.window, newPage, std::nullopt);
    EXPECT_EQ(main.window->becameKeySignal.listenerCount(), 1u);
    router->requestPalette();
    EXPECT_EQ(newPage->paletteOpens, 1);
    EXPECT_EQ(main.page->paletteOpens, 0);
}

TEST_F(WindowRouterTest, RegisteringLogsTheWindowNumberWhetherItIsExtraAndWhetherItIsKey) {
    support::LogCapture log;
    const Shown main = show("main", true);
    // A window registered with a request is logged as extra=true; one without as extra=false.
    const Shown extra = show("portal-1", false, PortalWindowRequest::makeDefault());
    EXPECT_THAT(
        log.messages(),
        ElementsAre(
            "register window " + std::to_string(main.window->number()) + " extra=false key=true",
            "register window " + std::to_string(extra.window->number()) + " extra=true key=false"));
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.category, "windows");
        EXPECT_EQ(entry.subsystem, support::kAppSubsystem);
    }
}

TEST_F(WindowRouterTest, RegisteringWithoutAWindowOrPageIsRefusedAndLogged) {
    support::LogCapture log;
    // Without a window or a page, nothing is registered; each refusal is logged.
    router->registerWindow(nullptr, std::make_shared<FakePortalPage>(), std::nullopt);
    router->registerWindow(std::make_shared<FakePortalWindow>(), nullptr, std::nullopt);
    EXPECT_TRUE(log.contains("register refused: no window"));
    EXPECT_TRUE(log.contains("register refused: no page"));
    // The registry is still empty, so showMain opens the main window.
    router->showMain();
    EXPECT_EQ(mainOpens, 1);
}

TEST_F(WindowRouterTest, ClosingExtraWindowsKeepsTheMainWindow) {
    const Shown main = show("main", true);
    const Shown tab = show("portal-0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6", false);
    const Shown other = show("portal-2", false);
    // A destroyed window left in the registry must be skipped without error.
    Shown gone = show("portal-3", false);
    gone.window.reset();
    gone.page.reset();
    // The main window stays open and visible, while each other live registered window gets exactly
    // one close call.
    router->closeExtraWindows();
    EXPECT_EQ(main.window->count("close"), 0);
    EXPECT_EQ(tab.window->count("close"), 1);
    EXPECT_EQ(other.window->count("close"), 1);
    EXPECT_TRUE(main.window->visible);
}

TEST_F(WindowRouterTest, TheStartURLTakesThePendingPathOnce) {
    // With nothing pending, the base comes back unchanged.
    EXPECT_EQ(router->consumePendingURL(kBase), kBase);

    router->showMain("/recruiting?candidate=7");
    std::vector<std::optional<std::string>> seen;
    auto subscription = router->pendingPath().observe(
        [&seen](const std::optional<std::string>& path) { seen.push_back(path); });
    // The pending path is joined to the base and cleared, and observers are told of the cleared
    // value.
    EXPECT_EQ(router->consumePendingURL(kBase), kBase + "recruiting?candidate=7");
    EXPECT_THAT(seen, ElementsAre(std::nullopt));
    // The path is taken once: a second call returns the base alone.
    EXPECT_EQ(router->consumePendingURL(kBase), kBase);

    // A base that forms no URL is used as it is, and the path is still taken.
    router->showMain("/fleet");
    // A base that does not form a URL comes back as given, and the pending path is cleared all the
    // same.
    EXPECT_EQ(router->consumePendingURL("not a url"), "not a url");
    EXPECT_EQ(router->pendingPath().get(), std::nullopt);
}

} // namespace
} // namespace ostral
