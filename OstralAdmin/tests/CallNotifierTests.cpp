/*
 * Tests CallNotifier against FakeNotificationServer, which records each post, close, on-screen
 * identifier and response handler. update() posts one critical, silent notice per newly active
 * call, keyed by the call's upper-case UUID, and closes the notices of calls that have left,
 * keeping shown() in step. notifyPortal() posts normal notices prefixed "portal-" that this
 * bookkeeping never touches. setUp() reports whether a server answers and installs the response
 * handler. The server's responses then become actions() or openPathRequests() signals, chosen by
 * the notice's identifier. The fixture subscribes to both signals when it is built and collects
 * every emission in `clicks`.
 */
#include "fakes/FakeNotificationServer.h"

#include <OstralAdmin/Calls/CallNotifier.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using fakes::FakeNotificationServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The upper-case form of kFirstId is the identifier its notification must carry, and the first
// eight hex digits in lower case appear in the log lines.
const Uuid kFirstId = *Uuid::parse("0b6e3f2a-9c1d-4e5f-8a7b-6c5d4e3f2a1b");
const Uuid kSecondId = *Uuid::parse("1f2a3b4c-5d6e-4f70-8192-a3b4c5d6e7f8");

// The title-and-body cases show the body naming the first non-empty name in this order: candidate,
// then fleet card, then maintenance card, else "Unknown caller".
struct Names {
    std::optional<std::string> candidate;
    std::optional<std::string> fleetCard;
    std::optional<std::string> maintenanceCard;
};

// Uses a fixed creation time and passes that same time as ActiveCall's second value, so calls
// differ only in id, line, number and names.
ActiveCall makeCall(const Uuid& id, std::string line = "recruiting",
                    std::string number = "+15551234567", Names names = {}) {
    LiveCall call;
    call.id = id;
    call.createdAt = dateFromUnixSeconds(1'714'571'110);
    call.line = std::move(line);
    call.callerNumber = std::move(number);
    call.candidateName = std::move(names.candidate);
    call.fleetCardName = std::move(names.fleetCard);
    call.maintenanceCardName = std::move(names.maintenanceCard);
    return ActiveCall{call, call.createdAt};
}

// A LinePolicy with only its label set. lines() knows just "recruiting" and "fleet", so any other
// line key shows up raw in the title.
LinePolicy labelled(std::string label) {
    LinePolicy policy;
    policy.label = std::move(label);
    return policy;
}

std::map<std::string, LinePolicy> lines() {
    return {{"recruiting", labelled("Recruiting")}, {"fleet", labelled("Fleet Desk")}};
}

// setUp() is a coroutine, so this wrapper writes its awaited result into a caller-owned optional
// that can be read once the task has run.
support::Task<void> setUpInto(std::shared_ptr<CallNotifier> notifier, std::optional<bool>& result) {
    result = co_await notifier->setUp();
}

struct Clicks {
    std::vector<std::pair<CallNotifier::Action, Uuid>> actions;
    std::vector<std::string> paths;
};

// Members are built in declaration order: the context and log capture come before the server, and
// the notifier holds the server, which is declared above it. The subscriptions come last, so they
// are the first to be destroyed.
class CallNotifierTest : public ::testing::Test {
protected:
    CallNotifierTest() {
        actions = notifier->actions().connect([this](CallNotifier::Action action, const Uuid& id) {
            clicks.actions.emplace_back(action, id);
        });
        paths = notifier->openPathRequests().connect(
            [this](const std::string& path) { clicks.paths.push_back(path); });
    }

    // The task is spawned and then pending work is run once. The isDone check shows that setUp
    // completes without any timer advancing; otherwise the result would stay empty.
    std::optional<bool> setUp() {
        std::optional<bool> result;
        const support::TaskHandle task = support::spawn(setUpInto(notifier, result));
        support::runPending();
        EXPECT_TRUE(task.isDone());
        return result;
    }

    support::ThreadDefaultContext context;
    support::LogCapture log;
    FakeNotificationServer server;
    // Kept as a shared_ptr so that one test can destroy the notifier while the server lives on.
    std::shared_ptr<CallNotifier> notifier = std::make_shared<CallNotifier>(server);
    Clicks clicks;
    support::Subscription actions;
    support::Subscription paths;
};

// The answering server yields true and installs a response handler. After `answering` is cleared,
// a second setUp yields false and logs different settings numbers.
TEST_F(CallNotifierTest, SetUpReportsWhetherAServerAnswersInTheSettingsNumbers) {
    EXPECT_EQ(setUp(), true);
    EXPECT_TRUE(log.contains("notifications: auth=2 sound=2"));
    EXPECT_TRUE(server.hasResponseHandler());

    log.clear();
    server.answering = false;
    EXPECT_EQ(setUp(), false);
    EXPECT_TRUE(log.contains("notifications: auth=1 sound=0"));
}

// Call notices carry no path. Three buttons are offered, and the "default" key, used for a plain
// click, shares the "Open Card" label.
TEST_F(CallNotifierTest, ACallNotificationIsCriticalSilentAndOffersTheCallButtons) {
    notifier->update({makeCall(kFirstId)}, lines());

    ASSERT_EQ(server.posts.size(), 1u);
    const NotificationRequest& post = server.posts.front();
    EXPECT_EQ(post.identifier, "0B6E3F2A-9C1D-4E5F-8A7B-6C5D4E3F2A1B");
    EXPECT_EQ(post.category, "OSTRAL_CALL");
    EXPECT_EQ(post.urgency, NotificationUrgency::critical);
    EXPECT_TRUE(post.suppressSound);
    EXPECT_EQ(post.path, std::nullopt);
    EXPECT_THAT(post.actions, ElementsAre(NotificationAction{"OPEN_CARD", "Open Card"},
                                          NotificationAction{"DISMISS", "Dismiss"},
                                          NotificationAction{"default", "Open Card"}));
    EXPECT_TRUE(log.contains("notification posted 0b6e3f2a"));
}

// The title is "Incoming call — " plus the policy label or the raw line key. The body is the name,
// " · ", and the number; +1 numbers become "(555) 123-4567", others stay as given, and an empty
// one stays empty. Each case uses its own server and notifier, so each posts exactly once.
TEST_F(CallNotifierTest, TitleNamesTheLineAndBodyTheCallerAndNumber) {
    struct Case {
        const char* name;
        std::string line;
        std::string number;
        Names names;
        std::string title;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"line with a policy shows its label", "fleet", "+15551234567", Names{"Dana Reyes", {}, {}},
         "Incoming call — Fleet Desk", "Dana Reyes · (555) 123-4567"},
        {"line without a policy shows its raw key", "after-hours", "+15551234567",
         Names{"Dana Reyes", {}, {}}, "Incoming call — after-hours", "Dana Reyes · (555) 123-4567"},
        {"empty candidate name falls through to the fleet card", "recruiting", "+15551234567",
         Names{"", "Truck 12", {}}, "Incoming call — Recruiting", "Truck 12 · (555) 123-4567"},
        {"maintenance card name comes last", "recruiting", "+15551234567",
         Names{{}, {}, "Trailer 7"}, "Incoming call — Recruiting", "Trailer 7 · (555) 123-4567"},
        {"no name at all", "recruiting", "+15551234567", Names{}, "Incoming call — Recruiting",
         "Unknown caller · (555) 123-4567"},
        {"a number that is not North American stays as it is", "recruiting", "+445551234567",
         Names{}, "Incoming call — Recruiting", "Unknown caller · +445551234567"},
        {"an empty number", "recruiting", "", Names{}, "Incoming call — Recruiting",
         "Unknown caller · "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotificationServer fresh;
        const auto caseNotifier = std::make_shared<CallNotifier>(fresh);
        caseNotifier->update({makeCall(kFirstId, c.line, c.number, c.names)}, lines());
        ASSERT_EQ(fresh.posts.size(), 1u);
        EXPECT_EQ(fresh.posts.front().title, c.title);
        EXPECT_EQ(fresh.posts.front().body, c.body);
    }
}

// Posting again for a call already shown does nothing, and duplicates within one update post once.
// A call missing from the next update is closed by its upper-case identifier. Posts stay at two
// because closing never re-posts.
TEST_F(CallNotifierTest, UpdatesPostEachCallOnceAndWithdrawThoseThatLeave) {
    const ActiveCall first = makeCall(kFirstId);
    const ActiveCall second = makeCall(kSecondId, "fleet");

    notifier->update({first}, lines());
    notifier->update({first}, lines());
    EXPECT_EQ(server.postsOf(first.call.id.uppercased()).size(), 1u);
    EXPECT_THAT(server.closes, IsEmpty());

    notifier->update({second, first, second}, lines());
    EXPECT_EQ(server.postsOf(second.call.id.uppercased()).size(), 1u);
    EXPECT_EQ(server.posts.size(), 2u);
    EXPECT_EQ(notifier->shown(), (std::set<Uuid>{kFirstId, kSecondId}));

    notifier->update({second}, lines());
    EXPECT_THAT(server.closes, ElementsAre(first.call.id.uppercased()));
    EXPECT_EQ(notifier->shown(), std::set<Uuid>{kSecondId});

    notifier->update({}, lines());
    EXPECT_THAT(server.closes,
                ElementsAre(first.call.id.uppercased(), second.call.id.uppercased()));
    EXPECT_THAT(notifier->shown(), IsEmpty());
    EXPECT_THAT(server.onScreen, IsEmpty());
    EXPECT_EQ(server.posts.size(), 2u);
}

// The failed post still enters shown(), so the second update does not retry it. Only the one
// attempt is in posts, and no "posted" line is logged.
TEST_F(CallNotifierTest, AFailedPostIsLoggedAndStillCountsAsShown) {
    server.postFailure = "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no server";
    notifier->update({makeCall(kFirstId)}, lines());
    notifier->update({makeCall(kFirstId)}, lines());

    EXPECT_EQ(server.posts.size(), 1u);
    EXPECT_EQ(notifier->shown(), std::set<Uuid>{kFirstId});
    EXPECT_TRUE(log.contains("notification post failed 0b6e3f2a: GDBus.Error:org.freedesktop."
                             "DBus.Error.ServiceUnknown: no server"));
    EXPECT_FALSE(log.contains("notification posted"));
}

// A portal notice given an id is keyed "portal-" plus that id. Without one, each notice gets a
// fresh UUID, so two identical reminders are separate notices. Emptying the calls closes only the
// call notice, leaving the portal one on screen.
TEST_F(CallNotifierTest, PortalNoticesAreIdentifiedByPrefixAndLiveOutsideTheCallBookkeeping) {
    notifier->update({makeCall(kFirstId)}, lines());
    notifier->notifyPortal("load-42", "Load booked", "Chicago to Denver", "/loads/42");
    notifier->notifyPortal(std::nullopt, "Reminder", "Check the board", std::nullopt);
    notifier->notifyPortal(std::nullopt, "Reminder", "Check the board", std::nullopt);

    ASSERT_EQ(server.posts.size(), 4u);
    const NotificationRequest& withId = server.posts[1];
    EXPECT_EQ(withId.identifier, "portal-load-42");
    EXPECT_EQ(withId.title, "Load booked");
    EXPECT_EQ(withId.body, "Chicago to Denver");
    EXPECT_EQ(withId.category, "OSTRAL_PORTAL");
    EXPECT_EQ(withId.urgency, NotificationUrgency::normal);
    EXPECT_FALSE(withId.suppressSound);
    EXPECT_EQ(withId.path, "/loads/42");
    EXPECT_THAT(withId.actions, ElementsAre(NotificationAction{"default", "Open"}));

    // substr(7) skips the seven characters of "portal-" and leaves text that must parse as a UUID.
    for (const NotificationRequest* fresh : {&server.posts[2], &server.posts[3]}) {
        ASSERT_TRUE(fresh->identifier.starts_with("portal-"));
        EXPECT_TRUE(Uuid::parse(fresh->identifier.substr(7)).has_value()) << fresh->identifier;
        EXPECT_EQ(fresh->path, std::nullopt);
    }
    EXPECT_NE(server.posts[2].identifier, server.posts[3].identifier);

    notifier->update({}, lines());
    EXPECT_THAT(server.closes, ElementsAre(kFirstId.uppercased()));
    EXPECT_EQ(notifier->shown(), std::set<Uuid>{});
    EXPECT_EQ(server.onScreen.count("portal-load-42"), 1u);

    server.postFailure = "Timeout was reached";
    notifier->notifyPortal("x", "t", "b", std::nullopt);
    EXPECT_TRUE(log.contains("portal notification failed: Timeout was reached"));
}

// Call identifiers match as UUIDs in either case, but action keys must match exactly ("dismiss"
// emits nothing). The "portal-" prefix wins even over a UUID. A portal notice emits its path only
// for a "default" click that carries one.
TEST_F(CallNotifierTest, ResponsesBecomeSignalsByTheirIdentifierAndAction) {
    using Action = CallNotifier::Action;
    struct Case {
        const char* name;
        NotificationResponse response;
        std::vector<std::pair<Action, Uuid>> actions;
        std::vector<std::string> paths;
    };
    const std::string callId = kFirstId.uppercased();
    const std::vector<Case> cases = {
        {"click on a call notification opens its card",
         {callId, "default", {}},
         {{Action::openCard, kFirstId}},
         {}},
        {"Open Card button", {callId, "OPEN_CARD", {}}, {{Action::openCard, kFirstId}}, {}},
        {"Dismiss button", {callId, "DISMISS", {}}, {{Action::dismiss, kFirstId}}, {}},
        {"lower-case call id is still a call id",
         {kFirstId.lowercased(), "DISMISS", {}},
         {{Action::dismiss, kFirstId}},
         {}},
        {"unknown action of a call", {callId, "SNOOZE", {}}, {}, {}},
        {"action key in the wrong case", {callId, "dismiss", {}}, {}, {}},
        {"identifier that is neither portal nor call", {"call-42", "default", {}}, {}, {}},
        {"click on a portal notice with a path",
         {"portal-7", "default", "/loads/7"},
         {},
         {"/loads/7"}},
        {"click on a portal notice without a path", {"portal-7", "default", std::nullopt}, {}, {}},
        {"a portal notice reports a button", {"portal-7", "OPEN_CARD", "/loads/7"}, {}, {}},
        {"a portal notice named like a call is still a portal notice",
         {"portal-" + callId, "default", std::nullopt},
         {},
         {}},
    };
    // setUp must run first; it is what gives the server a response handler to call.
    ASSERT_EQ(setUp(), true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so each case's expectations see only its own emissions.
        clicks = {};
        server.respond(c.response);
        EXPECT_EQ(clicks.actions, c.actions);
        EXPECT_EQ(clicks.paths, c.paths);
    }
}

// A second pair of subscriptions is added beside the fixture's own, and both must record the same
// single dismiss and single path.
TEST_F(CallNotifierTest, EveryListenerHearsEachClick) {
    Clicks second;
    const support::Subscription secondActions =
        notifier->actions().connect([&](CallNotifier::Action action, const Uuid& id) {
            second.actions.emplace_back(action, id);
        });
    const support::Subscription secondPaths = notifier->openPathRequests().connect(
        [&](const std::string& path) { second.paths.push_back(path); });
    ASSERT_EQ(setUp(), true);
    server.respond(kFirstId.uppercased(), "DISMISS");
    server.respond({"portal-7", "default", "/loads/7"});
    for (const Clicks* heard : {&clicks, &second}) {
        EXPECT_THAT(heard->actions,
                    ElementsAre(std::pair(CallNotifier::Action::dismiss, kFirstId)));
        EXPECT_THAT(heard->paths, ElementsAre("/loads/7"));
    }
}

// The portal notice with id "7" makes "portal-7" a real identifier. With both subscriptions gone,
// responses emit to nobody. After the notifier is destroyed, the server still holds the handler
// from setUp, and responses through it must reach neither list.
TEST_F(CallNotifierTest, ClicksWithoutListenersOrAfterTheNotifierIsGoneAreDropped) {
    ASSERT_EQ(setUp(), true);
    notifier->notifyPortal("7", "Load", "Booked", "/loads/7");
    actions.unsubscribe();
    paths.unsubscribe();
    server.respond(kFirstId.uppercased(), "DISMISS");
    server.respond("portal-7", "default");

    notifier.reset();
    server.respond("portal-7", "default");
    server.respond(kFirstId.uppercased(), "DISMISS");
    EXPECT_THAT(clicks.actions, IsEmpty());
    EXPECT_THAT(clicks.paths, IsEmpty());
}

} // namespace
} // namespace ostral
