/*
 * Tests that ShellCommands sends each bridge command from a portal page to the place it belongs.
 * Navigation commands update this window's observable ShellNavigation. Window placements become
 * PortalWindowRequests, captured by the router's openPortalWindow callback. Dial and external
 * links reach the workspace, PDFs and scans reach a recording DocumentRequests, notifications
 * reach the notification server, and sign-out reaches the SessionController. The fixture builds
 * each collaborator over fakes and virtual time and registers one window and page with the router.
 * The last test adds a LockHold to the targets to check that commands started under the lock are
 * queued and replayed on unlock.
 */
#include "fakes/FakeNotificationServer.h"
#include "fakes/FakeSessionBackend.h"
#include "fakes/FakeSystemMonitors.h"
#include "fakes/FakeWindowSystem.h"
#include "fakes/FakeWorkspace.h"

#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Windows/ShellCommands.h>
#include <OstralAdmin/Windows/WindowRouter.h>
#include <OstralAdmin/Workstation/LockHold.h>
#include <Support/MainContext.h>
#include <Support/VirtualTime.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ostral {
namespace {

// Where the page's PDF and scan requests went.
class RecordingDocuments final : public DocumentRequests {
public:
    // The URL and the optional title are kept as a pair, so a test can check the title on its own
    // as pdfs[i].second.
    void openPdf(const std::string& url, const std::optional<std::string>& title) override {
        pdfs.emplace_back(url, title);
    }
    // The page is kept only as a weak_ptr, so recording a scan does not extend the page's
    // lifetime; a test locks it to see which page the answer is meant for.
    void scan(const BridgeCommands::Scan& request, std::weak_ptr<PortalPage> page) override {
        scans.push_back(request);
        scanPages.push_back(std::move(page));
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> pdfs;
    std::vector<BridgeCommands::Scan> scans;
    // Index-aligned with scans: scanPages[i] is the page that started scans[i].
    std::vector<std::weak_ptr<PortalPage>> scanPages;
};

// Members are built in declaration order, which matters here: commands_ is declared last because
// it dereferences session_, router_ and notifier_ and takes page_.
class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest() {
        // The callback only records the request, so opening a tab or window creates nothing and
        // the test reads opened_ instead.
        router_->openPortalWindow = [this](const PortalWindowRequest& request) {
            opened_.push_back(request);
        };
        // Registering window_ and page_ gives the router a front window, so OpenWindow commands
        // produce a PortalWindowRequest rather than falling back to opening the main window.
        router_->registerWindow(window_, page_, std::nullopt);
    }

    // Flushes the work queued on the main context; session events and sign-out complete only after
    // this runs.
    void settle() { support::runPending(); }

    // Declared first so it is in place before any of the controllers below are constructed.
    support::ThreadDefaultContext context_;
    support::VirtualTime time_;
    std::shared_ptr<fakes::FakeSessionBackend> backend_ =
        std::make_shared<fakes::FakeSessionBackend>();
    fakes::FakeWebsiteDataStore websiteData_;
    fakes::FakeSleepMonitor sleep_;
    std::shared_ptr<SessionController> session_ =
        std::make_shared<SessionController>(backend_, websiteData_, sleep_, time_, time_);
    fakes::FakeWindowSystem system_;
    std::shared_ptr<WindowRouter> router_ = std::make_shared<WindowRouter>(system_);
    fakes::FakeNotificationServer server_;
    std::shared_ptr<CallNotifier> notifier_ = std::make_shared<CallNotifier>(server_);
    fakes::FakeWorkspace workspace_;
    RecordingDocuments documents_;
    std::shared_ptr<fakes::FakePortalWindow> window_ =
        std::make_shared<fakes::FakePortalWindow>("main", 1);
    std::shared_ptr<fakes::FakePortalPage> page_ = std::make_shared<fakes::FakePortalPage>();
    std::vector<PortalWindowRequest> opened_;
    // The navigation state of this one window; commands_ writes it and tests read or observe it.
    support::Observable<ShellNavigation> nav_;
    ShellCommands commands_{
        ShellCommandTargets{*session_, *router_, *notifier_, workspace_, documents_}, nav_, page_};
};

TEST_F(ShellCommandsTest, SidebarCommandsChangeOnlyThisWindowsNavigation) {
    const ShellNavItem loads{"loads", "Loads", "/loads", "shippingbox", "Operations", 3};
    const ShellNavItem home{"home", "Dashboard", "/", "house", std::nullopt, std::nullopt};
    int changes = 0;
    // The returned subscription must stay alive for the counter to keep counting.
    const auto observer = nav_.observe([&](const ShellNavigation&) { ++changes; });

    commands_.dispatch(BridgeCommands::SetNavigation{{home, loads}});
    commands_.dispatch(BridgeCommands::SetActivePath{"/loads/7"});
    EXPECT_EQ(nav_.get().items, (std::vector<ShellNavItem>{home, loads}));
    // The active path /loads/7 falls under the Loads item's /loads rather than Dashboard's root,
    // so the title is Loads.
    EXPECT_EQ(nav_.get().title(), "Loads");

    // The same list again changes nothing and tells nobody.
    commands_.dispatch(BridgeCommands::SetNavigation{{home, loads}});
    // Two notifications: one for the first list and one for the active path; the repeated
    // identical list added none.
    EXPECT_EQ(changes, 2);
    // An empty list clears the items but leaves the active path as it was.
    commands_.dispatch(BridgeCommands::SetNavigation{{}});
    EXPECT_TRUE(nav_.get().items.empty());
    EXPECT_EQ(nav_.get().activePath, "/loads/7");
}

TEST_F(ShellCommandsTest, WindowPlacementsReachTheRouter) {
    struct Case {
        WindowPlacement placement;
        bool asTab;
        bool beside;
    };
    // Each placement maps to a pair of flags: tab sets only asTab, beside sets only beside, and
    // window sets neither.
    const std::vector<Case> cases = {
        {WindowPlacement::tab, true, false},
        {WindowPlacement::window, false, false},
        {WindowPlacement::beside, false, true},
    };
    for (const Case& c : cases) {
        // Cleared per case so that index 0 is always this case's request.
        opened_.clear();
        commands_.dispatch(BridgeCommands::OpenWindow{"/fleet/12", c.placement});
        ASSERT_EQ(opened_.size(), 1U);
        EXPECT_EQ(opened_[0].path, "/fleet/12");
        EXPECT_EQ(opened_[0].asTab, c.asTab);
        EXPECT_EQ(opened_[0].beside, c.beside);
    }
}

TEST_F(ShellCommandsTest, WorkspaceAndDocumentCommandsGoWhereTheyBelong) {
    // A Dial becomes a tel: URL and goes through the same workspace call as OpenExternal, so both
    // land in openedURLs in dispatch order.
    commands_.dispatch(BridgeCommands::Dial{"+15555550123"});
    commands_.dispatch(BridgeCommands::OpenExternal{"https://example.com/rates"});
    EXPECT_EQ(workspace_.openedURLs,
              (std::vector<std::string>{"tel:+15555550123", "https://example.com/rates"}));

    commands_.dispatch(BridgeCommands::OpenPdf{"https://ref.supabase.co/x.pdf", "Rate"});
    ASSERT_EQ(documents_.pdfs.size(), 1U);
    EXPECT_EQ(documents_.pdfs[0].second, "Rate");

    commands_.dispatch(BridgeCommands::Scan{"scan-1", ScanAccept::pdf});
    ASSERT_EQ(documents_.scans.size(), 1U);
    // The scan's page must be the fixture's page_, the page these commands were built for.
    EXPECT_EQ(documents_.scanPages[0].lock(), page_) << "the scan must answer this window's page";

    commands_.dispatch(BridgeCommands::Notify{"n1", "Load booked", "Load 42", "/loads/42"});
    ASSERT_EQ(server_.posts.size(), 1U);
    EXPECT_EQ(server_.posts[0].title, "Load booked");
    EXPECT_EQ(server_.posts[0].path, "/loads/42");
}

TEST_F(ShellCommandsTest, SignOutFromThePageSignsTheShellOut) {
    supabase::Session signedIn;
    signedIn.accessToken = "access";
    signedIn.refreshToken = "refresh";
    signedIn.expiresIn = 3600;
    signedIn.expiresAt = 4'000'000'000.0;
    signedIn.user.id = "6f1c1d2e-8a4b-4c3d-9e2f-0a1b2c3d4e5f";
    // The controller must be started before the backend pushes a session; settle then delivers the
    // event so the phase becomes signedIn.
    session_->start();
    backend_->push(supabase::AuthChangeEvent::initialSession, signedIn);
    settle();
    ASSERT_EQ(session_->phase().get(), Phase::signedIn);

    // Sign-out is not immediate; the phase changes only after settle runs the queued work.
    commands_.dispatch(BridgeCommands::SignOut{});
    settle();
    EXPECT_EQ(session_->phase().get(), Phase::signedOut);
}

} // namespace
} // namespace ostral

namespace ostral {
namespace {

// While the desk is locked, what the page starts waits and runs in order once it is unlocked;
// the sidebar and the session's commands do not wait.
TEST_F(ShellCommandsTest, WhatThePageStartsWhileLockedWaitsForTheUnlock) {
    // The desk starts locked, so every command dispatched below goes through the hold.
    support::Observable<bool> locked{true};
    std::optional<std::string> user = "6f1c1d2e-8a4b-4c3d-9e2f-0a1b2c3d4e5f";
    // The hold reads the current user through this function; resetting user later simulates a
    // session that ended.
    LockHold hold(locked, [&user] { return user; });
    // A second ShellCommands built with the hold as the sixth target; commands_ from the fixture
    // has no hold.
    ShellCommands held{
        ShellCommandTargets{*session_, *router_, *notifier_, workspace_, documents_, &hold}, nav_,
        page_};

    held.dispatch(BridgeCommands::Notify{"n1", "Load booked", "Load 42", "/loads/42"});
    held.dispatch(BridgeCommands::Dial{"+15555550123"});
    held.dispatch(BridgeCommands::OpenExternal{"https://example.com/rates"});
    held.dispatch(BridgeCommands::FocusQuo{});
    held.dispatch(BridgeCommands::OpenPdf{"https://ref.supabase.co/x.pdf", "Rate"});
    held.dispatch(BridgeCommands::Scan{"scan-1", ScanAccept::pdf});
    held.dispatch(BridgeCommands::OpenWindow{"/fleet/12", WindowPlacement::tab});
    held.dispatch(BridgeCommands::SetActivePath{"/loads/7"});
    EXPECT_TRUE(server_.posts.empty());
    EXPECT_FALSE(workspace_.touched());
    EXPECT_TRUE(documents_.pdfs.empty());
    EXPECT_TRUE(documents_.scans.empty());
    EXPECT_TRUE(opened_.empty());
    // SetActivePath is not queued, so the sidebar state is already updated while every other
    // command waits.
    EXPECT_EQ(nav_.get().activePath, "/loads/7") << "the sidebar follows under the lock";

    // Unlocking replays the queue synchronously, with no settle needed, and the checks below see
    // each command once in dispatch order.
    locked.set(false);
    EXPECT_EQ(server_.posts.size(), 1U);
    EXPECT_EQ(workspace_.openedURLs,
              (std::vector<std::string>{"tel:+15555550123", "https://example.com/rates"}));
    EXPECT_EQ(documents_.pdfs.size(), 1U);
    EXPECT_EQ(documents_.scans.size(), 1U);
    EXPECT_EQ(opened_.size(), 1U);
    EXPECT_EQ(hold.heldCount(), 0U);

    // Once unlocked, commands run at once; held ones of a session that ended are dropped.
    held.dispatch(BridgeCommands::Dial{"+15555550199"});
    // A third URL right after dispatch shows that nothing is queued once unlocked.
    EXPECT_EQ(workspace_.openedURLs.size(), 3U);
    locked.set(true);
    held.dispatch(BridgeCommands::Notify{"n2", "Held", "", "/"});
    // The user is cleared while the Notify is held, so on unlock the hold drops it and the post
    // count stays at one.
    user.reset();
    locked.set(false);
    EXPECT_EQ(server_.posts.size(), 1U);
}

} // namespace
} // namespace ostral
