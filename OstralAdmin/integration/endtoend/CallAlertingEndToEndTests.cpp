// Call alerting end to end: desks put together as the application does (App/Desk.h) against the
// local backend, ringing on the test PulseAudio server and notifying through the fake notification
// server of the test session bus. Calls are rung, ended and acknowledged through the devstack
// command line, as a phone system would insert them.

#include <OstralAdmin/integration/audio/AudioTestSupport.h>
#include <OstralAdmin/integration/bus/BusTestSupport.h>
#include <Support/Log.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <ServerProcess.h>
#include <TestDesk.h>
#include <TestServices.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;
using testing::Desk;
using testing::DeskPlatform;

class CallAlertingEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ostral::testing::useTestServices(); }

    void SetUp() override {
        env_ = devstack::DevstackEnv::load();
        ASSERT_TRUE(env_) << "OSTRAL_DEVSTACK_ENV does not name a readable env file";
        platform_ = std::make_unique<DeskPlatform>();
        ASSERT_TRUE(support::iterateUntil([this] { return platform_->audio.isReady(); }, 10s))
            << "the test PulseAudio server did not answer";
        // Other suites ring calls on the seeded lines and leave them ringing; a desk here would
        // catch them up and keep ringing for them.
        endOpenCalls();
    }

    // Calls of one test must not ring in the next one.
    void TearDown() override { endOpenCalls(); }

    void endOpenCalls() {
        devstack::PgConnection db(*env_);
        db.exec("UPDATE public.live_calls SET ended_at = now() WHERE ended_at IS NULL");
    }

    std::string url() const { return env_->get("OSTRAL_DEVSTACK_URL"); }
    std::string anonKey() const { return env_->get("OSTRAL_DEVSTACK_ANON_KEY"); }

    devstack::TestUser makeUser(const std::string& lines) {
        devstack::TestUserOptions options;
        options.lines = lines;
        std::string error;
        auto user = devstack::makeUser(*env_, "desk", options, &error);
        EXPECT_TRUE(user) << error;
        return user.value_or(devstack::TestUser{});
    }

    devstack::CommandResult devstack(const std::vector<std::string>& args) {
        auto result = devstack::runDevstack(*env_, args);
        EXPECT_TRUE(result.ok()) << args.front() << ": " << result.standardError;
        return result;
    }

    // Rings a call on `line` with a caller name of its own and returns its id.
    Uuid ring(const std::string& line, const std::string& callerName) {
        const auto result =
            devstack({"ring", line, "--caller-name", callerName, "--phone", "+15555550142"});
        auto id = Uuid::parse(trim(result.standardOutput));
        EXPECT_TRUE(id) << "ring printed " << result.standardOutput;
        return id.value_or(Uuid::random());
    }

    using Clock = std::chrono::steady_clock;

    // Inserts a ringing call straight into the table, as the phone system does, begun
    // `createdAt` (an SQL timestamp expression) and named `callerName`; its id.
    Uuid insertCall(const std::string& callerName, const std::string& createdAt = "now()") {
        devstack::PgConnection db(*env_);
        const auto rows = db.exec("INSERT INTO public.live_calls (line, caller_number, "
                                  "candidate_name, created_at) VALUES ('recruiting', "
                                  "'+15555550142', $1, " +
                                      createdAt + ") RETURNING id",
                                  {callerName});
        EXPECT_TRUE(rows.ok()) << rows.error;
        auto id = Uuid::parse(rows.value(0, 0).value_or(""));
        EXPECT_TRUE(id) << "the insert gave no id";
        return id.value_or(Uuid::random());
    }

    // When the ring window of a call the backend reports as ringing ends, on the steady clock.
    Clock::time_point windowEndOf(const Uuid& id) {
        devstack::PgConnection db(*env_);
        const auto rows = db.exec("SELECT extract(epoch FROM created_at + interval '30 seconds' - "
                                  "clock_timestamp()) FROM public.live_calls WHERE id = $1",
                                  {id.lowercased()});
        const double left = std::stod(rows.value(0, 0).value_or("0"));
        return Clock::now() + std::chrono::milliseconds(static_cast<long long>(left * 1000));
    }

    // Waits for `condition` and says after how many seconds it held, or none within `limit`.
    static std::optional<double> secondsUntil(Desk& desk, const std::function<bool()>& condition,
                                              std::chrono::milliseconds limit) {
        const auto from = Clock::now();
        if (!desk.waitUntil(condition, limit)) {
            return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - from).count();
    }

    // The figure a fault test measures, in the test's output and its XML report.
    static void report(const std::string& what, double seconds) {
        std::cout << "[ measured ] " << what << ": " << seconds << " s\n";
        ::testing::Test::RecordProperty(what, std::to_string(seconds));
    }

    std::unique_ptr<Desk> startDesk(const devstack::TestUser& user,
                                    const std::optional<std::string>& atUrl = std::nullopt) {
        auto desk = std::make_unique<Desk>(*platform_, atUrl.value_or(url()), anonKey());
        desk->start();
        EXPECT_TRUE(desk->signIn(user.email, user.password))
            << "the desk did not sign in and subscribe";
        return desk;
    }

    static std::string trim(const std::string& text) {
        const auto first = text.find_first_not_of(" \n\t");
        const auto last = text.find_last_not_of(" \n\t");
        return first == std::string::npos ? "" : text.substr(first, last - first + 1);
    }

    // The fake server's Notify calls since `skip` whose body mentions `callerName`.
    static std::vector<Json> notificationsFor(std::size_t skip, const std::string& callerName) {
        std::vector<Json> found;
        for (const auto& call : bustest::serverCallsSince(skip, "Notify")) {
            if (call.value("body", "").find(callerName) != std::string::npos) {
                found.push_back(call);
            }
        }
        return found;
    }

    static std::string uniqueName(const char* prefix) {
        return std::string(prefix) + " " + Uuid::random().lowercased().substr(0, 8);
    }

    std::optional<devstack::DevstackEnv> env_;
    std::unique_ptr<DeskPlatform> platform_;
};

TEST_F(CallAlertingEndToEnd, ARingingCallRingsNotifiesOnceAndIsDismissedFromTheNotification) {
    const auto user = makeUser("recruiting");
    devstack({"prefs", user.email, "--volume", "0.6", "--device", "test_sink"});
    auto desk = startDesk(user);
    const std::size_t before = bustest::serverCalls().size();

    const std::string caller = uniqueName("Dana Ringwald");
    const Uuid id = ring("recruiting", caller);

    ASSERT_TRUE(desk->waitUntil([&] { return desk->panel->shows(id); }, 10s))
        << "the call never reached the panel";
    ASSERT_TRUE(desk->waitUntil([&] { return desk->ring->playing().has_value(); }, 5s));
    const RingEngine::Playing playing = *desk->ring->playing();
    EXPECT_EQ(playing.tone, RingTone::recruiting);
    EXPECT_DOUBLE_EQ(playing.volume, 0.6);
    EXPECT_EQ(playing.deviceUID, std::optional<std::string>("test_sink"));
    EXPECT_TRUE(desk->notifier->shown().contains(id));

    // Later outputs (the context card loading, the tick) must not post it again.
    support::iterateUntil([] { return false; }, 1500ms);
    const auto posted = notificationsFor(before, caller);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].value("summary", ""), "Incoming call — Recruiting");

    bustest::invokeAction(posted[0]["id"].get<std::uint32_t>(), "DISMISS");
    ASSERT_TRUE(desk->waitUntil([&] { return !desk->ring->playing().has_value(); }, 5s))
        << "the tone did not stop";
    EXPECT_FALSE(desk->panel->shows(id));

    devstack::PgConnection db(*env_);
    ASSERT_TRUE(desk->waitUntil(
        [&] {
            const auto rows =
                db.exec("SELECT count(*) FROM public.live_call_acks WHERE call_id = $1 AND "
                        "user_id = $2",
                        {id.lowercased(), user.id});
            return rows.value(0, 0) == std::optional<std::string>("1");
        },
        5s))
        << "no acknowledgement was recorded";
}

TEST_F(CallAlertingEndToEnd, AnAcknowledgementAtAnotherDeskOfTheSameStaffMemberStopsThisOne) {
    const auto user = makeUser("recruiting");
    auto first = startDesk(user);
    auto second = startDesk(user);

    const Uuid id = ring("recruiting", uniqueName("Ola Twodesk"));
    ASSERT_TRUE(first->waitUntil(
        [&] { return first->ring->playing().has_value() && second->ring->playing().has_value(); },
        10s))
        << "both desks should ring";

    second->calls->acknowledge(id, "panel-dismiss");
    EXPECT_FALSE(second->ring->playing().has_value()) << "the acknowledging desk stops at once";
    EXPECT_TRUE(first->waitUntil(
        [&] { return !first->ring->playing().has_value() && !first->panel->shows(id); }, 10s))
        << "the other desk kept ringing";
}

TEST_F(CallAlertingEndToEnd, ACallOnALineSwitchedOffNeverRings) {
    const auto user = makeUser("recruiting,test");
    devstack({"prefs", user.email, "--line", "test", "--mode", "off"});
    auto desk = startDesk(user);

    std::set<Uuid> everAlerted;
    auto watch = desk->calls->output().observe([&](const CallOutput& output) {
        for (const auto& call : output.panel) {
            everAlerted.insert(call.call.id);
        }
        for (const auto& call : output.notify) {
            everAlerted.insert(call.call.id);
        }
    });

    const Uuid off = ring("test", uniqueName("Quiet Caller"));
    // A call on a ringing line afterwards shows that the feed was live all along.
    const Uuid on = ring("recruiting", uniqueName("Loud Caller"));
    ASSERT_TRUE(desk->waitUntil([&] { return desk->panel->shows(on); }, 10s));
    support::iterateUntil([] { return false; }, 500ms);

    EXPECT_FALSE(everAlerted.contains(off));
    EXPECT_FALSE(desk->notifier->shown().contains(off));
    // The call is still known to the desk: its context card was loaded all the same.
    EXPECT_TRUE(desk->calls->contexts().get().contains(off));
}

TEST_F(CallAlertingEndToEnd, ARestartedServerRecoversTheFeedAndKeepsTheRingingCallsCountdown) {
    devstack::ServerProcess server(*env_);
    ASSERT_TRUE(server.start()) << server.error();
    const auto user = makeUser("recruiting");
    auto desk = startDesk(user, server.url());

    const Uuid id = ring("recruiting", uniqueName("Rhea Restart"));
    ASSERT_TRUE(desk->waitUntil([&] { return desk->panel->shows(id); }, 10s));
    const auto rangAt = std::chrono::steady_clock::now();

    ASSERT_TRUE(server.restart()) << server.error();
    ASSERT_TRUE(desk->waitUntil(
        [&] { return desk->calls->receivingState().get() != ReceivingState::receiving; }, 20s))
        << "the desk did not notice the lost feed";
    ASSERT_TRUE(desk->waitUntil(
        [&] { return desk->calls->receivingState().get() == ReceivingState::receiving; }, 25s))
        << "the feed did not come back";

    // Still ringing with what is left of its 30 seconds, counted from when it began.
    ASSERT_TRUE(desk->waitUntil([&] { return desk->panel->shows(id); }, 5s));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - rangAt).count();
    if (elapsed < 28.0) {
        for (const auto& call : desk->panel->shown) {
            if (call.call.id == id) {
                const int remaining = call.remaining(desk->clock.now());
                EXPECT_NEAR(remaining, 30.0 - elapsed, 2.5);
            }
        }
        EXPECT_TRUE(desk->ring->playing().has_value());
    }
}

// The backend's change feed lost while a desk receives, with a call inserted in the gap: the
// channel is told, the desk resubscribes, catches the call up and rings it within its window.
TEST_F(CallAlertingEndToEnd, ACallInsertedWhileTheBackendsChangeFeedIsDownStillRings) {
    struct Fault {
        const char* name;
        std::function<void()> make; // returns when the fault is over
    };
    const std::vector<Fault> faults{
        {"the listening connection terminated",
         [&] {
             // Waits until the backends are gone, so that the insert below is surely unheard.
             devstack::PgConnection db(*env_);
             const auto cut = db.exec("SELECT pg_terminate_backend(pid, 5000) FROM "
                                      "pg_stat_activity WHERE application_name LIKE "
                                      "'ostral-realtime-listen-%'");
             ASSERT_TRUE(cut.ok()) << cut.error;
             ASSERT_FALSE(cut.rows.empty());
         }},
        {"the database restarted", [&] { devstack({"restart-database"}); }},
    };
    const auto user = makeUser("recruiting");
    auto desk = startDesk(user);
    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    std::optional<std::chrono::steady_clock::time_point> receivingAgain;
    auto watch = desk->calls->receivingState().observe([&](const ReceivingState& state) {
        if (state == ReceivingState::receiving) {
            receivingAgain = std::chrono::steady_clock::now();
        }
    });
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        ASSERT_EQ(desk->calls->receivingState().get(), ReceivingState::receiving);
        receivingAgain.reset();
        // The desk's main loop does not run from here until the call is in, so it cannot
        // subscribe again before the call is inserted.
        fault.make();
        const auto faultEnded = std::chrono::steady_clock::now();
        devstack::PgConnection db(*env_);
        const auto inserted =
            db.exec("INSERT INTO public.live_calls (line, caller_number, candidate_name) VALUES "
                    "('recruiting', '+15555550142', $1) RETURNING id::text",
                    {uniqueName("Gap Caller")});
        ASSERT_TRUE(inserted.ok()) << inserted.error;
        const auto id = Uuid::parse(inserted.value(0, 0).value_or(""));
        ASSERT_TRUE(id);

        // The channel joins again of its own accord a second or so after the server reported
        // the lost feed, and the server confirms it once its feed listens again.
        ASSERT_TRUE(desk->waitUntil([&] { return receivingAgain.has_value(); }, 10s))
            << "the desk was not receiving again within 10 s";
        std::printf(
            "[ measured ] %s: receiving again %.0f ms after the fault ended\n", fault.name,
            std::chrono::duration<double, std::milli>(*receivingAgain - faultEnded).count());
        ASSERT_TRUE(desk->waitUntil([&] { return desk->panel->shows(*id); }, 10s))
            << "the call from the gap was never caught up";
        const std::size_t heardFrom = recorder.size();
        EXPECT_TRUE(desk->waitUntil([&] { return desk->ring->playing().has_value(); }, 5s))
            << "the call from the gap does not ring";
        EXPECT_TRUE(desk->waitUntil(
            [&] { return testing::onset(recorder.samples(), heardFrom).has_value(); }, 4s))
            << "the call from the gap is not heard at the sink";
        endOpenCalls();
        ASSERT_TRUE(desk->waitUntil([&] { return !desk->ring->playing().has_value(); }, 10s));
    }
}

TEST_F(CallAlertingEndToEnd, ACallInsertedWhileTheChannelJoinsIsNeverLost) {
    // The server holds back the confirmation of the change feed for 1.5 s, so the call below is
    // inserted while the desk's channel is joining.
    devstack::ServerProcess server(*env_, {"--confirm-delay-ms", "1500"});
    ASSERT_TRUE(server.start()) << server.error();
    const auto user = makeUser("recruiting");
    auto desk = std::make_unique<Desk>(*platform_, server.url(), anonKey());
    desk->start();
    support::spawn(desk->session->signIn(user.email, user.password));
    ASSERT_TRUE(desk->waitUntil([&] { return desk->calls->userId().get().has_value(); }, 10s));
    ASSERT_NE(desk->calls->receivingState().get(), ReceivingState::receiving)
        << "the channel was confirmed before the call could be inserted";

    const Uuid id = ring("recruiting", uniqueName("Jo Joining"));
    EXPECT_TRUE(desk->waitUntil([&] { return desk->panel->shows(id); }, 15s))
        << "the call was neither delivered nor caught up";
    EXPECT_TRUE(desk->ring->playing().has_value());
}

// When each call began and stopped ringing on a desk, from the desk's own output: a call rings
// while it is on the panel and a tone plays.
class RingTimes {
public:
    explicit RingTimes(Desk& desk)
        : watch_(desk.calls->output().observe([this](const CallOutput& output) { seen(output); })) {
    }

    std::optional<std::chrono::steady_clock::time_point> rang(const Uuid& id) const {
        return find(rang_, id);
    }
    std::optional<std::chrono::steady_clock::time_point> stopped(const Uuid& id) const {
        return find(stopped_, id);
    }

private:
    using Times = std::map<Uuid, std::chrono::steady_clock::time_point>;

    void seen(const CallOutput& output) {
        const auto now = std::chrono::steady_clock::now();
        std::set<Uuid> shown;
        for (const auto& call : output.panel) {
            shown.insert(call.call.id);
            if (output.tone && !rang_.contains(call.call.id)) {
                rang_[call.call.id] = now;
            }
        }
        for (const auto& [id, at] : rang_) {
            if (!shown.contains(id) && !stopped_.contains(id)) {
                stopped_[id] = now;
            }
        }
    }

    static std::optional<std::chrono::steady_clock::time_point> find(const Times& times,
                                                                     const Uuid& id) {
        const auto found = times.find(id);
        return found == times.end() ? std::nullopt : std::optional(found->second);
    }

    Times rang_;
    Times stopped_;
    support::Subscription watch_;
};

// A bad day in one desk's life, walked in order so that one desk and one server serve all of
// it: a corrupt ringing row (a date in the year 10000) that every catch-up returns, the server
// killed and back after 20 seconds, a call row too large for the change feed, and the server
// hung and resumed just as the desk gives up on it. After each fault the desk must be receiving
// again within 10 seconds, and a call still inside its ring window must ring and stop at the
// window's end, never cut short by a restart.
TEST_F(CallAlertingEndToEnd, RingsThroughAKilledServerAHungServerALargeRowAndACorruptRow) {
    support::LogCapture log;
    devstack::ServerProcess server(*env_);
    ASSERT_TRUE(server.start()) << server.error();
    const Uuid corrupt = insertCall(uniqueName("Year Tenthousand"), "'10000-01-01 00:00:00+00'");
    const auto user = makeUser("recruiting");
    auto desk = startDesk(user, server.url());
    ASSERT_EQ(desk->calls->receivingState().get(), ReceivingState::receiving);
    RingTimes rings(*desk);
    // What a person at the desk hears: the test server's sink, recorded throughout.
    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    auto expectHeard = [&](const char* what) {
        const std::size_t from = recorder.size();
        EXPECT_TRUE(desk->waitUntil(
            [&] { return testing::onset(recorder.samples(), from).has_value(); }, 4s))
            << what << " rang without a sound at the sink";
    };
    auto receiving = [&] {
        return desk->calls->receivingState().get() == ReceivingState::receiving;
    };
    // Rings from the first output that lists it until its window ends, give or take the tick.
    auto expectRingsUntil = [&](const Uuid& id, Clock::time_point windowEnd, const char* what) {
        ASSERT_TRUE(desk->waitUntil(
            [&] { return rings.rang(id).has_value(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(windowEnd - Clock::now())))
            << what << " never rang inside its window";
        EXPECT_TRUE(desk->ring->playing().has_value()) << what;
        expectHeard(what);
        ASSERT_TRUE(desk->waitUntil(
            [&] { return rings.stopped(id).has_value(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(windowEnd - Clock::now() + 3s)))
            << what << " rang past its window";
        const double early = std::chrono::duration<double>(windowEnd - *rings.stopped(id)).count();
        EXPECT_LT(early, 2.0) << what << " stopped " << early << " s before its window ended";
        EXPECT_LT(-early, 2.5) << what << " stopped " << -early << " s after its window ended";
    };

    // Killed, and back 20 seconds later: the desk has given up on the feed meanwhile, and a
    // call that began during the outage has 15 seconds left.
    server.kill();
    const auto killedAt = Clock::now();
    support::iterateUntil([] { return false; }, 5s);
    const Uuid duringKill = insertCall(uniqueName("Kit Killed"));
    const auto killCallEnds = windowEndOf(duringKill);
    support::iterateUntil(
        [] { return false; },
        std::chrono::duration_cast<std::chrono::milliseconds>(killedAt + 20s - Clock::now()));
    ASSERT_NE(desk->calls->receivingState().get(), ReceivingState::receiving);
    ASSERT_TRUE(server.start()) << server.error();
    const auto afterKill = secondsUntil(*desk, receiving, 10s);
    ASSERT_TRUE(afterKill) << "not receiving 10 s after the killed server came back";
    report("killed 20 s: back to receiving", *afterKill);
    expectRingsUntil(duringKill, killCallEnds, "the call from the outage");

    // A caller name of 8 kB: the feed sends the row's key alone.
    const Uuid large = insertCall(std::string(8000, 'L'));
    const auto largeRang = secondsUntil(
        *desk, [&] { return rings.rang(large).has_value(); }, 5s);
    ASSERT_TRUE(largeRang) << "the 8 kB row never rang";
    expectHeard("the 8 kB call");
    report("8 kB row: insert to ringing", *largeRang);
    const auto largeEnds = *rings.rang(large) + 30s;

    // Hung: the desk finds out at its second heartbeat without an answer, at most 50 seconds
    // on, and the server is resumed at that very moment, when the desk has just dropped the
    // connection. The 8 kB call's window ends meanwhile, with the server hung.
    server.pause();
    const auto pausedAt = Clock::now();
    ASSERT_TRUE(desk->waitUntil(
        [&] { return rings.stopped(large).has_value(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(largeEnds - Clock::now() + 3s)))
        << "the 8 kB call rang past its window";
    const double largeOff =
        std::chrono::duration<double>(*rings.stopped(large) - largeEnds).count();
    EXPECT_GT(largeOff, -2.0) << "the 8 kB call was cut short";
    const bool noticed = desk->waitUntil([&] { return !receiving(); }, 55s);
    const Uuid duringHang = insertCall(uniqueName("Hal Hung"), "now() - interval '18 seconds'");
    const auto hangCallEnds = windowEndOf(duringHang);
    const auto hungFor = std::chrono::duration<double>(Clock::now() - pausedAt).count();
    server.resume();
    ASSERT_TRUE(noticed) << "the desk never noticed the hung server";
    const auto afterHang = secondsUntil(*desk, receiving, 10s);
    ASSERT_TRUE(afterHang) << "not receiving 10 s after the hung server was resumed";
    report("hung " + std::to_string(static_cast<int>(hungFor)) + " s: back to receiving",
           *afterHang);
    expectRingsUntil(duringHang, hangCallEnds, "the call from the hang");

    EXPECT_FALSE(rings.rang(corrupt).has_value());
    const std::vector<std::string> lines = log.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("catch-up row dropped: ") &&
               line.find(".created_at") != std::string::npos;
    })) << "the corrupt row was not logged";
    EXPECT_TRUE(log.contains("live call " + large.lowercased() + " came without its columns"));
    EXPECT_FALSE(desk->ring->playing().has_value());
}

} // namespace
} // namespace ostral
