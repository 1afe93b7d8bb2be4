#include "BusTestSupport.h"

#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Platform/Linux/DBusNotificationServer.h>
#include <Support/Log.h>

#include <gmock/gmock.h>

#include <memory>
#include <optional>

namespace ostral::bustest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

support::Task<void> setUpInto(std::shared_ptr<CallNotifier> notifier, std::optional<bool>& result) {
    result = co_await notifier->setUp();
}

ActiveCall makeCall(std::optional<std::string> candidateName) {
    LiveCall call;
    call.id = Uuid::random();
    call.createdAt = dateFromUnixSeconds(1'714'571'110);
    call.line = "recruiting";
    call.callerNumber = "+15551234567";
    call.candidateName = std::move(candidateName);
    return ActiveCall{call, call.createdAt};
}

std::map<std::string, LinePolicy> lines() {
    LinePolicy recruiting;
    recruiting.label = "Recruiting";
    return {{"recruiting", recruiting}};
}

class NotifierBusTest : public BusTest {
protected:
    std::optional<bool> setUpNotifier() {
        std::optional<bool> result;
        const support::TaskHandle task = support::spawn(setUpInto(notifier, result));
        EXPECT_TRUE(support::iterateUntil([&] { return task.isDone(); }));
        return result;
    }

    // Waits until the server has seen `count` posts since `skip` calls; posts never wait for it.
    bool awaitPosts(std::size_t skip, std::size_t count) {
        return support::iterateUntil(
            [&] { return serverCallsSince(skip, "Notify").size() >= count; });
    }

    // The id the server gave the one notification posted since the test began.
    std::uint32_t postedId(std::size_t skip) {
        EXPECT_TRUE(awaitPosts(skip, 1));
        const auto posts = serverCallsSince(skip, "Notify");
        EXPECT_EQ(posts.size(), 1u);
        return posts.empty() ? 0 : posts.back().value("id", 0u);
    }

    // Gives the server's NotificationClosed, sent right after a click, time to arrive.
    static void awaitClosingSignal() {
        support::iterateUntil([] { return false; }, std::chrono::milliseconds(1000));
    }

    support::LogCapture log;
    std::size_t before = serverCalls().size();
    DBusNotificationServer server;
    std::shared_ptr<CallNotifier> notifier = std::make_shared<CallNotifier>(server);
    std::vector<std::pair<CallNotifier::Action, Uuid>> actions;
    std::vector<std::string> paths;
    support::Subscription actionClicks;
    support::Subscription pathClicks;

    void SetUp() override {
        actionClicks =
            notifier->actions().connect([this](CallNotifier::Action action, const Uuid& id) {
                actions.emplace_back(action, id);
            });
        pathClicks = notifier->openPathRequests().connect(
            [this](const std::string& path) { paths.push_back(path); });
        ASSERT_EQ(setUpNotifier(), true);
    }
};

TEST_F(NotifierBusTest, ACallIsPostedCriticalAndSilentWithItsButtonsAndClosedWhenWithdrawn) {
    EXPECT_TRUE(log.contains("notifications: auth=2 sound=2"));
    const ActiveCall call = makeCall("Dana Reyes");
    notifier->update({call}, lines());

    ASSERT_TRUE(awaitPosts(before, 1));
    const auto posts = serverCallsSince(before, "Notify");
    ASSERT_EQ(posts.size(), 1u);
    const Json& post = posts.front();
    EXPECT_EQ(post["summary"], "Incoming call — Recruiting");
    EXPECT_EQ(post["body"], "Dana Reyes · (555) 123-4567");
    EXPECT_EQ(post["app_name"], "Ostral Admin");
    EXPECT_EQ(post["actions"], Json::parse(R"(["OPEN_CARD", "Open Card", "DISMISS", "Dismiss",
                                               "default", "Open Card"])"));
    EXPECT_EQ(post["hints"]["urgency"], 2);
    EXPECT_EQ(post["hints"]["suppress-sound"], true);
    EXPECT_EQ(post["hints"]["category"], "OSTRAL_CALL");
    EXPECT_EQ(post["hints"]["desktop-entry"], "com.ostral.admin");
    const std::string posted = "notification posted " + call.call.id.lowercased().substr(0, 8);
    ASSERT_TRUE(support::iterateUntil([&] { return log.contains(posted); }));

    notifier->update({call}, lines());
    EXPECT_EQ(serverCallsSince(before, "Notify").size(), 1u);

    notifier->update({}, lines());
    ASSERT_TRUE(support::iterateUntil(
        [&] { return !serverCallsSince(before, "CloseNotification").empty(); }));
    const auto closes = serverCallsSince(before, "CloseNotification");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes.front()["id"], post["id"]);
}

TEST_F(NotifierBusTest, ClicksOnTheServerReachTheHooksWithTheirCall) {
    const ActiveCall dismissed = makeCall(std::nullopt);
    notifier->update({dismissed}, lines());
    invokeAction(postedId(before), "DISMISS");
    ASSERT_TRUE(support::iterateUntil([&] { return !actions.empty(); }));
    EXPECT_THAT(actions, ElementsAre(std::pair{CallNotifier::Action::dismiss, dismissed.call.id}));

    // The server closed the clicked notification itself, so withdrawing the call asks nothing
    // of it; in particular it never sees a CloseNotification for id 0. Its NotificationClosed
    // follows the ActionInvoked; the bus delivers it a moment later, which on a busy machine
    // can be a good part of a second, and a withdrawal before it would close the id once more.
    awaitClosingSignal();
    const std::size_t afterFirst = serverCalls().size();
    const ActiveCall opened = makeCall("Truck 12");
    notifier->update({opened}, lines());
    invokeAction(postedId(afterFirst), "default");
    ASSERT_TRUE(support::iterateUntil([&] { return actions.size() == 2; }));
    EXPECT_EQ(actions.back(), (std::pair{CallNotifier::Action::openCard, opened.call.id}));

    awaitClosingSignal();
    notifier->update({}, lines());
    support::iterateUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_THAT(serverCallsSince(before, "CloseNotification"), IsEmpty());
    EXPECT_THAT(paths, IsEmpty());
}

TEST_F(NotifierBusTest, ACallWithdrawnBeforeTheServerAnsweredIsClosedOnceItDoes) {
    const ActiveCall call = makeCall("Dana Reyes");
    notifier->update({call}, lines());
    notifier->update({}, lines());
    ASSERT_TRUE(support::iterateUntil(
        [&] { return !serverCallsSince(before, "CloseNotification").empty(); }));
    EXPECT_EQ(serverCallsSince(before, "CloseNotification").front()["id"], postedId(before));
}

TEST_F(NotifierBusTest, APortalNoticeClickOpensItsPath) {
    notifier->notifyPortal(std::nullopt, "Load booked", "Chicago to Denver", "/loads/42");
    ASSERT_TRUE(awaitPosts(before, 1));
    const auto posts = serverCallsSince(before, "Notify");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts.front()["hints"]["category"], "OSTRAL_PORTAL");
    EXPECT_FALSE(posts.front()["hints"].contains("suppress-sound"));

    invokeAction(postedId(before), "default");
    ASSERT_TRUE(support::iterateUntil([&] { return !paths.empty(); }));
    EXPECT_THAT(paths, ElementsAre("/loads/42"));
    EXPECT_THAT(actions, IsEmpty());
}

TEST_F(NotifierBusTest, SetUpAnswersFalseWhereNobodyOwnsTheServerName) {
    // The system bus of the fixture has no notification server; pointing the session address
    // there leaves the fixture's server alone for the other tests.
    const ScopedEnv elsewhere("DBUS_SESSION_BUS_ADDRESS",
                              "unix:path=" + testing::servicesDir() + "/bus/system.sock");
    log.clear();
    DBusNotificationServer lonely;
    const auto lonelyNotifier = std::make_shared<CallNotifier>(lonely);
    std::optional<bool> result;
    const support::TaskHandle task = support::spawn(setUpInto(lonelyNotifier, result));
    ASSERT_TRUE(support::iterateUntil([&] { return task.isDone(); }));
    EXPECT_EQ(result, false);
    EXPECT_TRUE(log.contains("notifications: auth=1 sound=0"));
    EXPECT_TRUE(log.contains("notification server unavailable:"));
}

TEST_F(NotifierBusTest, ClicksAfterTheShellLetItsNotificationsGoAreHarmless) {
    std::vector<std::string> lostPaths;
    // Outlives the notifier, as a listener that forgot to let go would.
    support::Subscription lost;
    {
        DBusNotificationServer gone;
        const auto goneNotifier = std::make_shared<CallNotifier>(gone);
        lost = goneNotifier->openPathRequests().connect(
            [&](const std::string& path) { lostPaths.push_back(path); });
        std::optional<bool> answered;
        const support::TaskHandle task = support::spawn(setUpInto(goneNotifier, answered));
        ASSERT_TRUE(support::iterateUntil([&] { return task.isDone(); }));
        goneNotifier->notifyPortal("late", "Load booked", "Chicago to Denver", "/loads/9");
        ASSERT_TRUE(awaitPosts(before, 1));
        // The server's answer arrives right after it logged the call.
        support::iterateUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    invokeAction(postedId(before), "default");
    // A click that reached the process would come within a few main-loop rounds.
    support::iterateUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_THAT(lostPaths, IsEmpty());
    EXPECT_THAT(paths, IsEmpty());
}

} // namespace
} // namespace ostral::bustest
