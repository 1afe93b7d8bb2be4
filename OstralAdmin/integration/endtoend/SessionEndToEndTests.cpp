/*
 * Runs the session controller end to end against the devstack backend through the Supabase session
 * backend. Each test builds a client with the shell's options and a chosen session store. It wraps
 * that client in a controller together with fake website data and sleep monitors, the system clock
 * and a timer source. The test calls start, drives the controller with signIn or signOut, and
 * polls its phase, session and loginError on the thread's main context. The reconnect test keeps
 * the session in a file store across two clients and gives the second controller virtual time, so
 * the test moves the retry loop forward itself.
 */
#include "fakes/FakeSystemMonitors.h"

#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Session/SupabaseSessionBackend.h>
#include <OstralKit/OstralSupabase.h>
#include <Supabase/Client.h>
#include <Supabase/SessionStore.h>
#include <Support/Clock.h>
#include <Support/MainContext.h>
#include <Support/TimerSource.h>
#include <Support/VirtualTime.h>

#include <DevstackEnv.h>
#include <ServerProcess.h>
#include <TestServices.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// Every sign-in in these tests uses this password.
constexpr const char* kPassword = "ostral-demo";

class SessionEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ostral::testing::useTestServices(); }

    // Fails before any test body runs if the env file cannot be read, or if it lacks the backend
    // URL or the anon key.
    void SetUp() override {
        env_ = devstack::DevstackEnv::load();
        ASSERT_TRUE(env_) << "OSTRAL_DEVSTACK_ENV does not name a readable env file";
        url_ = env_->get("OSTRAL_DEVSTACK_URL");
        anonKey_ = env_->get("OSTRAL_DEVSTACK_ANON_KEY");
        ASSERT_FALSE(url_.empty());
        ASSERT_FALSE(anonKey_.empty());
    }

    // A client with the shell's own options, keeping its session in `store`.
    std::shared_ptr<supabase::Client> makeClient(const std::string& url,
                                                 std::shared_ptr<supabase::SessionStore> store) {
        supabase::ClientOptions options = OstralSupabase::clientOptions(false);
        options.auth.sessionStore = std::move(store);
        return supabase::Client::create(url, anonKey_, options);
    }

    // The timer source is a parameter, so a test can pass virtual time instead of the main-loop
    // timers.
    std::shared_ptr<SessionController> makeController(std::shared_ptr<supabase::Client> client,
                                                      support::TimerSource& timers) {
        return std::make_shared<SessionController>(
            std::make_shared<SupabaseSessionBackend>(std::move(client)), websiteData_,
            sleepMonitor_, clock_, timers);
    }

    static bool waitForPhase(SessionController& controller, Phase phase,
                             std::chrono::milliseconds limit = 15s) {
        // Polls the phase property while pumping the loop; returns false once the limit passes
        // without reaching `phase`.
        return support::iterateUntil([&] { return controller.phase().get() == phase; }, limit);
    }

    static void signIn(const std::shared_ptr<SessionController>& controller,
                       const std::string& email) {
        // The sign-in is spawned and not awaited, so tests observe its outcome through phase,
        // session and loginError.
        support::spawn(controller->weak_from_this(), controller->signIn(email, kPassword));
    }

    support::ThreadDefaultContext context_;
    support::SystemClock clock_;
    support::MainLoopTimerSource timers_;
    fakes::FakeWebsiteDataStore websiteData_;
    fakes::FakeSleepMonitor sleepMonitor_;
    std::optional<devstack::DevstackEnv> env_;
    std::string url_;
    std::string anonKey_;
};

TEST_F(SessionEndToEnd, AStaffMemberSignsIn) {
    auto client = makeClient(url_, std::make_shared<supabase::MemorySessionStore>());
    auto controller = makeController(client, timers_);
    EXPECT_EQ(controller->client(), client);
    controller->start();
    ASSERT_TRUE(waitForPhase(*controller, Phase::signedOut)) << "nothing is stored yet";

    // The email has surrounding whitespace and mixed case, and the session email checked below is
    // trimmed and lowercased.
    signIn(controller, "  Dispatch.Lead@Ostral.test\t");
    ASSERT_TRUE(waitForPhase(*controller, Phase::signedIn));
    ASSERT_TRUE(controller->session().get());
    EXPECT_EQ(controller->session().get()->user.email, "dispatch.lead@ostral.test");
    EXPECT_EQ(controller->loginError().get(), std::nullopt);
    EXPECT_FALSE(controller->isWorking().get());

    support::spawn(controller->weak_from_this(), controller->signOut());
    ASSERT_TRUE(waitForPhase(*controller, Phase::signedOut));
    EXPECT_EQ(client->auth().currentSession(), std::nullopt);
    // Signing out removed the website data exactly once.
    EXPECT_EQ(websiteData_.removals, 1);
}

TEST_F(SessionEndToEnd, AnAccountWithoutAPortalRoleIsTurnedAway) {
    auto client = makeClient(url_, std::make_shared<supabase::MemorySessionStore>());
    auto controller = makeController(client, timers_);
    controller->start();
    ASSERT_TRUE(waitForPhase(*controller, Phase::signedOut));

    // This account signs in successfully but lacks a portal role, so the controller refuses it
    // with notStaffMessage.
    signIn(controller, "driver.kim@ostral.test");
    ASSERT_TRUE(support::iterateUntil([&] { return controller->loginError().get().has_value(); }));
    EXPECT_EQ(controller->loginError().get(),
              std::optional<std::string>(SessionController::notStaffMessage));
    EXPECT_EQ(controller->phase().get(), Phase::signedOut);
    EXPECT_EQ(controller->session().get(), std::nullopt);
    EXPECT_EQ(client->auth().currentSession(), std::nullopt);
    // Even a refused sign-in clears the website data once and leaves no current session on the
    // client.
    EXPECT_EQ(websiteData_.removals, 1);
}

TEST_F(SessionEndToEnd, ALaunchWhileTheServerIsDownReconnectsOnceItIsBack) {
    devstack::ServerProcess server(*env_);
    ASSERT_TRUE(server.start()) << server.error();
    // Creates a fresh temporary folder; its path is copied into a std::string before the GLib
    // buffer is freed.
    gchar* made = g_dir_make_tmp("ostral-session-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::string directory(made);
    g_free(made);

    std::string userId;
    {
        // Scoped so this client and controller are destroyed before the server stops, leaving the
        // file store as the only carrier of the session.
        auto client =
            makeClient(server.url(), std::make_shared<supabase::FileSessionStore>(directory));
        auto controller = makeController(client, timers_);
        controller->start();
        ASSERT_TRUE(waitForPhase(*controller, Phase::signedOut));
        signIn(controller, "dispatch.lead@ostral.test");
        ASSERT_TRUE(waitForPhase(*controller, Phase::signedIn));
        userId = controller->session().get()->user.id;
    }
    ASSERT_TRUE(server.stop());

    // The next launch: a new client over the same stored session, with the reconnect loop on
    // timers that the test moves.
    support::VirtualTime loopTime(clock_.now());
    auto client = makeClient(server.url(), std::make_shared<supabase::FileSessionStore>(directory));
    auto controller = makeController(client, loopTime);
    controller->start();
    ASSERT_TRUE(waitForPhase(*controller, Phase::reconnecting));
    EXPECT_TRUE(client->auth().currentSession()) << "the stored tokens stay in place";
    // 300 ms of real loop time without advancing virtual time must leave the phase unchanged.
    support::iterateUntil([] { return false; }, 300ms);
    EXPECT_EQ(controller->phase().get(), Phase::reconnecting);

    ASSERT_TRUE(server.start()) << server.error();
    // The loop's attempts come every 15 s of its own time. On a loaded machine the first
    // attempt after the server came back has been seen to send no request at all until the
    // HTTP timeout (30 s) ended it, so the loop's clock keeps moving while the test waits for
    // the phase; the loop must still get there by itself.
    bool signedIn = false;
    // At most 8 rounds, each with 15 s of loop time and up to 5 s of real waiting: 120 s of loop
    // time and about 40 s of real time at most.
    for (int round = 0; round < 8 && !signedIn; ++round) {
        loopTime.advance(15s);
        signedIn = waitForPhase(*controller, Phase::signedIn, 5s);
    }
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(controller->session().get()->user.id, userId);
    EXPECT_EQ(controller->loginError().get(), std::nullopt);

    // The controller and client are released before the folder is removed, since the file store
    // keeps the session in that folder.
    controller.reset();
    client.reset();
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace ostral
