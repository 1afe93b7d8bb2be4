/*
 * Exercises ScanController through fake scanners and a fake device menu. Each request goes from
 * begin to listing devices, then to a menu closing with or without a choice, then to a scan of the
 * chosen device. The tests check that the reply callback gets exactly one script per request id.
 * The fixture builds the controller with lambdas that read inWindow_ and append to replies_. The
 * tests drive each stage by answering the fakes by hand, or with fakes that answer inside the
 * call. They also cover a newer request cancelling an older one, and the controller being
 * destroyed mid-request.
 */
#include <OstralAdmin/Documents/ScanController.h>
#include <OstralShellKit/BridgeScript.h>
#include <Support/Log.h>

#include <fakes/FakeScanners.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostral {
namespace {

using testing::ElementsAre;

// Two devices, so menu index 1 picks the second and index 2 lies outside the offered range.
const std::vector<ScannerDevice> kDevices = {{"test:0", "Noname frontend-tester"},
                                             {"airscan:e0:Office", "Brother MFC-L2750DW"}};

// Wraps a failure as a ScanResult, so that table cases can compare any outcome with the same
// scanEvent script.
ScanResult failed(ScanFailure failure) {
    return ScanResults::Failed{failure};
}

const ScanResult kFile =
    ScanResults::File{"Scan 2024-03-05 21.07.02.pdf", "application/pdf", "%PDF"};

class ScanControllerTest : public ::testing::Test {
public:
    void SetUp() override { make(); }

    // Replaces only the menu and the controller; scanners_, replies_ and log_ carry over, so table
    // loops reset what they check. The lambdas capture this, so the fixture must outlive the
    // controller.
    void make() {
        menu_ = std::make_shared<fakes::FakeScanMenu>();
        controller_ = ScanController::create(
            {scanners_, menu_, [this] { return inWindow_; },
             [this](const std::string& script) { replies_.push_back(script); }});
    }

    // Begins `id` and brings it to the open menu of the two devices.
    void toMenu(const std::string& id, ScanAccept accept = ScanAccept::pdf) {
        // The fake holds the list request until answerList replies to it, which is what opens the
        // menu.
        controller_->begin(id, accept);
        scanners_.answerList(kDevices);
    }
    // ... and on to a scan from the second device.
    void toScan(const std::string& id, ScanAccept accept = ScanAccept::pdf) {
        toMenu(id, accept);
        // Index 1 is kDevices[1], the second device, which starts a scan that the fake keeps open.
        menu_->close(1);
    }

    // Records list, scan and cancel calls so tests can check what the controller asked of the
    // scanners.
    fakes::FakeScanners scanners_;
    std::shared_ptr<fakes::FakeScanMenu> menu_;
    std::shared_ptr<ScanController> controller_;
    // Read by the controller through the lambda at begin; false makes a request fail before
    // anything starts.
    bool inWindow_ = true;
    std::vector<std::string> replies_;
    // Captures log messages so cases can compare the exact sequence the controller logged.
    support::LogCapture log_;
};

TEST_F(ScanControllerTest, AViewOutsideAWindowIsAnsweredAtOnceAndNothingWaits) {
    inWindow_ = false;
    controller_->begin("r1", ScanAccept::pdf);
    EXPECT_THAT(replies_,
                ElementsAre(BridgeScript::scanEvent("r1", failed(ScanFailure::unreadable))));
    EXPECT_TRUE(scanners_.lists.empty());
    EXPECT_FALSE(controller_->pending());

    // A request already waiting is not touched by one that cannot start.
    inWindow_ = true;
    toMenu("r2");
    inWindow_ = false;
    controller_->begin("r3", ScanAccept::pdf);
    // r3 fails at once, and r2's open menu is neither dismissed nor answered, so r2 stays pending.
    EXPECT_EQ(menu_->dismissals, 0);
    EXPECT_TRUE(controller_->pending());
}

TEST_F(ScanControllerTest, EachWayARequestEndsGivesItOneAnswer) {
    struct Case {
        const char* name;
        std::function<void(ScanControllerTest&)> drive;
        ScanResult answer;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"no scanner",
         [](ScanControllerTest& t) { t.scanners_.answerList({}); },
         failed(ScanFailure::cancelled),
         {"scan: AppKit gave no Continuity Camera menu"}},
        {"menu closed without a choice",
         [](ScanControllerTest& t) {
             t.scanners_.answerList(kDevices);
             // Closing with no index means the user picked nothing, which counts as cancelled.
             t.menu_->close(std::nullopt);
         },
         failed(ScanFailure::cancelled),
         {"scan menu closed picked=false items=2"}},
        {"a choice the menu never offered",
         [](ScanControllerTest& t) {
             t.scanners_.answerList(kDevices);
             // Index 2 with two items is out of range, so it is treated like no choice and logs
             // picked=false.
             t.menu_->close(2);
         },
         failed(ScanFailure::cancelled),
         {"scan menu closed picked=false items=2"}},
        {"scanned",
         [](ScanControllerTest& t) {
             t.scanners_.answerList(kDevices);
             t.menu_->close(1);
             t.scanners_.answerScan(kFile);
         },
         kFile,
         {"scan menu closed picked=true items=2"}},
        {"scanner busy",
         [](ScanControllerTest& t) {
             t.scanners_.answerList(kDevices);
             t.menu_->close(0);
             t.scanners_.answerScan(failed(ScanFailure::busy));
         },
         failed(ScanFailure::busy),
         {"scan menu closed picked=true items=2", "scan failed: busy"}},
        {"scan too big",
         [](ScanControllerTest& t) {
             t.scanners_.answerList(kDevices);
             t.menu_->close(0);
             t.scanners_.answerScan(failed(ScanFailure::tooBig));
         },
         failed(ScanFailure::tooBig),
         {"scan menu closed picked=true items=2", "scan failed: too-big"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh controller and menu per case; replies and log are cleared by hand because make()
        // leaves them.
        make();
        replies_.clear();
        log_.clear();
        controller_->begin("r1", ScanAccept::image);
        c.drive(*this);
        EXPECT_THAT(replies_, ElementsAre(BridgeScript::scanEvent("r1", c.answer)));
        EXPECT_FALSE(controller_->pending());
        // Every case starts with the begin line, which echoes accept=image from the call below.
        std::vector<std::string> expected = {"scan begin accept=image firstResponder=true"};
        expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        EXPECT_EQ(log_.messages(), expected);
    }
}

TEST_F(ScanControllerTest, TheChosenScannerScansForWhatThePageAccepts) {
    toScan("r1", ScanAccept::image);
    ASSERT_EQ(scanners_.scans.size(), 1U);
    EXPECT_EQ(scanners_.scans[0].device, kDevices[1]);
    EXPECT_EQ(scanners_.scans[0].accept, ScanAccept::image);
    // The menu is shown once, with both devices in order.
    EXPECT_THAT(menu_->shown, ElementsAre(kDevices));
    EXPECT_TRUE(replies_.empty()) << "nothing is answered while the scanner reads";
}

TEST_F(ScanControllerTest, ANewRequestCancelsTheOlderAtEveryStageAndItsLateAnswersAreIgnored) {
    struct Case {
        const char* name;
        std::function<void(ScanControllerTest&)> bringFirst;
        // Answers what the first request had under way, after the second began.
        std::function<void(ScanControllerTest&)> answerLate;
        // Expected dismiss calls on the menu: only the case where the first request's menu was
        // open expects one.
        int dismissals;
        // Expected cancelled tickets: only the scanning case has a scan to stop, and it expects
        // ticket 1.
        std::vector<Scanners::Ticket> cancels;
    };
    const std::vector<Case> cases = {
        {"listing",
         [](ScanControllerTest& t) { t.controller_->begin("first", ScanAccept::pdf); },
         [](ScanControllerTest& t) { t.scanners_.answerList(kDevices, 0); },
         0,
         {}},
        {"in its menu",
         [](ScanControllerTest& t) { t.toMenu("first"); },
         [](ScanControllerTest& t) { t.menu_->close(0, 0); },
         1,
         {}},
        {"scanning",
         [](ScanControllerTest& t) { t.toScan("first"); },
         [](ScanControllerTest& t) { t.scanners_.answerScan(kFile, 0); },
         0,
         {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scanners are reset here because make() keeps them, and the scan and cancel counts must
        // start from zero.
        scanners_ = fakes::FakeScanners{};
        make();
        replies_.clear();
        c.bringFirst(*this);
        const std::size_t menusBefore = menu_->shown.size();

        std::vector<std::string> repliesAtSecondMenu;
        // Snapshots the replies at the moment the second menu pops up, to prove the order of the
        // two events.
        menu_->onPopUp = [&] { repliesAtSecondMenu = replies_; };
        controller_->begin("second", ScanAccept::image);
        EXPECT_THAT(replies_,
                    ElementsAre(BridgeScript::scanEvent("first", failed(ScanFailure::cancelled))));
        EXPECT_EQ(menu_->dismissals, c.dismissals);
        EXPECT_EQ(scanners_.cancels, c.cancels);

        c.answerLate(*this);
        EXPECT_EQ(menu_->shown.size(), menusBefore) << "a late answer of the first showed a menu";
        // Only the scanning case scanned, before the second began; a late answer must add no scan.
        EXPECT_EQ(scanners_.scans.size(), c.cancels.size()) << "a late choice of the first scanned";
        EXPECT_EQ(replies_.size(), 1U);

        scanners_.answerList(kDevices);
        EXPECT_THAT(repliesAtSecondMenu,
                    ElementsAre(BridgeScript::scanEvent("first", failed(ScanFailure::cancelled))))
            << "the first must hear 'cancelled' before the second menu opens";
        menu_->close(0);
        scanners_.answerScan(kFile);
        EXPECT_THAT(replies_,
                    ElementsAre(BridgeScript::scanEvent("first", failed(ScanFailure::cancelled)),
                                BridgeScript::scanEvent("second", kFile)));
        // The lambda refers to repliesAtSecondMenu by reference, which ends with this iteration.
        menu_->onPopUp = nullptr;
    }
}

// Every answer arrives before the controller's call returns, so the controller must accept results
// delivered re-entrantly.
TEST(ScanController, AnswersThatComeBeforeTheCallReturnsAreServed) {
    // Scanners and a menu that answer within the call: a list already known, a menu that closes
    // as it opens, a scanner that fails at once.
    class InstantScanners final : public Scanners {
    public:
        void list(std::function<void(std::vector<ScannerDevice>)> done) override { done(kDevices); }
        Ticket acquire(const ScannerDevice&, ScanAccept,
                       std::function<void(ScanResult)> done) override {
            done(result);
            // Returned after done has already run; the test checks this ticket is never cancelled.
            return 7;
        }
        void cancel(Ticket ticket) override { cancels.push_back(ticket); }
        ScanResult result = kFile;
        std::vector<Ticket> cancels;
    } instant;
    class InstantMenu final : public ScanMenu {
    public:
        void popUp(const std::vector<ScannerDevice>&,
                   std::function<void(std::optional<std::size_t>)> closed) override {
            closed(picked);
        }
        void dismiss() override { ++dismissals; }
        std::optional<std::size_t> picked;
        int dismissals = 0;
    };
    auto menu = std::make_shared<InstantMenu>();
    std::vector<std::string> replies;
    auto controller = ScanController::create(
        {instant, menu, [] { return true; },
         [&replies](const std::string& script) { replies.push_back(script); }});

    // picked is still empty, so the menu closes with no choice and r1 is cancelled; r2 then picks
    // 0 and gets kFile, and r3 gets busy.
    controller->begin("r1", ScanAccept::any);
    menu->picked = 0;
    controller->begin("r2", ScanAccept::any);
    instant.result = failed(ScanFailure::busy);
    controller->begin("r3", ScanAccept::any);
    EXPECT_THAT(replies, ElementsAre(BridgeScript::scanEvent("r1", failed(ScanFailure::cancelled)),
                                     BridgeScript::scanEvent("r2", kFile),
                                     BridgeScript::scanEvent("r3", failed(ScanFailure::busy))));
    EXPECT_FALSE(controller->pending());
    EXPECT_TRUE(instant.cancels.empty()) << "a finished scan's ticket was cancelled";
    EXPECT_EQ(menu->dismissals, 0) << "a closed menu was dismissed";
}

TEST_F(ScanControllerTest, AControllerThatGoesStopsItsScanAndAnswersNothing) {
    toScan("r1");
    // A copy of the scan's callback, kept so it can be called after the controller is gone.
    auto late = scanners_.scans[0].done;
    controller_.reset();
    // Destroying the controller cancels the running scan's ticket, and a later answer to that scan
    // produces no reply.
    EXPECT_THAT(scanners_.cancels, ElementsAre(1U));
    late(kFile);
    EXPECT_TRUE(replies_.empty());

    make();
    toMenu("r2");
    controller_.reset();
    // The second half shows the same for a request waiting in its menu: the menu is dismissed, and
    // its close is ignored.
    EXPECT_EQ(menu_->dismissals, 1);
    menu_->close(0);
    EXPECT_TRUE(replies_.empty());
}

} // namespace
} // namespace ostral
