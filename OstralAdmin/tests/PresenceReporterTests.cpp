/*
 * Tests PresenceReporter on virtual time. It reads the session, the idle time and the
 * PresenceInputs callbacks, derives a PresenceStatus, and upserts a PresenceRow through
 * PresenceBackend. It writes once at start. After that, at evaluations 15 s apart, it writes only
 * when the row changed or a minute has passed since the last write. The fake backend records every
 * row and can be made to fail. The fixture's fields are read live through lambdas, so tests change
 * them between evaluations.
 */
#include <OstralAdmin/Workstation/PresenceReporter.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/VirtualTime.h>

#include <fakes/FakeSessionSource.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// Writes that complete when the test says so, or fail when it says so.
class FakePresenceBackend final : public PresenceBackend {
public:
    // The row is recorded before the failure check, so failed attempts also count in `rows`. The
    // retry test's counts depend on this.
    support::Task<supabase::Result<void>> upsertPresence(PresenceRow row) override {
        rows.push_back(row);
        if (failing) {
            supabase::Error error;
            error.message = "connection refused";
            co_return error;
        }
        co_return supabase::Result<void>();
    }

    std::vector<PresenceRow> rows;
    bool failing = false;
};

class FixedIdleTime final : public IdleTime {
public:
    std::optional<double> secondsSinceInput() const override { return seconds; }
    std::optional<double> seconds = 0.0;
};

class PresenceReporterTest : public ::testing::Test {
protected:
    // Built in the body so every field the Parts refer to already exists. `reporter` is declared
    // last, so it is destroyed first, before the fakes it was given.
    PresenceReporterTest() {
        reporter = std::make_shared<PresenceReporter>(PresenceReporter::Parts{
            .session = session,
            .backend = backend,
            .idle = idle,
            .inputs = PresenceInputs{
                .receiving = [this] { return receiving; },
                .ringingLines = [this] { return lines; },
                .idleLockMinutes = [this] { return minutes; },
                .locked = [this] { return locked; },
            },
            .clock = time,
            .timers = time,
            .appVersion = "1.4.0",
        });
    }

    // Each step is one evaluation: 15 s of virtual time, then the work it scheduled is run. Four
    // steps make the 60 s after which an unchanged row is written again.
    void evaluations(int count) {
        for (int i = 0; i < count; ++i) {
            time.advance(15s);
            support::runPending();
        }
    }

    fakes::FakeSessionSource session;
    std::shared_ptr<FakePresenceBackend> backend = std::make_shared<FakePresenceBackend>();
    FixedIdleTime idle;
    support::VirtualTime time;
    bool receiving = true;
    std::vector<std::string> lines{"Recruiting", "Fleet"};
    int minutes = 15;
    bool locked = false;
    std::shared_ptr<PresenceReporter> reporter;
};

TEST_F(PresenceReporterTest, WritesAtOnceThenOnlyOnAChangeOrAMinuteLater) {
    session.signIn("6A0E8A4B-2C51-4F43-9C1B-1C8D8F4E0B7A");
    reporter->start();
    support::runPending();
    ASSERT_EQ(backend->rows.size(), 1u);
    // The expected row carries the signed-in id in lower case, the "mac" tag, the receiving
    // status, the ringing lines in order and the app version.
    EXPECT_EQ(backend->rows[0], (PresenceRow{"6a0e8a4b-2c51-4f43-9c1b-1c8d8f4e0b7a", "mac",
                                             PresenceStatus::receiving, lines, "1.4.0"}));

    evaluations(3);
    EXPECT_EQ(backend->rows.size(), 1u) << "an unchanged beat waits for the minute";
    evaluations(1);
    EXPECT_EQ(backend->rows.size(), 2u) << "the fourth evaluation is 60 s after the write";

    lines = {"Fleet", "Recruiting"};
    evaluations(1);
    EXPECT_EQ(backend->rows.size(), 3u) << "a change of order is a change";

    // Every line silenced: online, not receiving.
    lines.clear();
    evaluations(1);
    EXPECT_EQ(backend->rows.back().status, PresenceStatus::online);
}

TEST_F(PresenceReporterTest, AwayWhenLockedOrIdleForTheLockMinutes) {
    struct Case {
        bool locked;
        double idle;
        PresenceStatus status;
    };
    // 15 lock minutes are 900 s. So 899.9 s idle stays receiving, 900.0 s is away, and a locked
    // session is away whatever its idle time.
    const std::vector<Case> cases = {
        {false, 899.9, PresenceStatus::receiving},
        {false, 900.0, PresenceStatus::away},
        {true, 0.0, PresenceStatus::away},
    };
    session.signIn("u");
    for (const auto& c : cases) {
        locked = c.locked;
        idle.seconds = c.idle;
        // Calls beat directly, without start, and drains the pending work. The case then reads the
        // status of the last row written.
        reporter->beat(true);
        support::runPending();
        ASSERT_FALSE(backend->rows.empty());
        EXPECT_EQ(backend->rows.back().status, c.status) << c.idle << " locked=" << c.locked;
    }
}

TEST_F(PresenceReporterTest, AFailedWriteIsRetriedAndSigningOutForgetsTheLastBeat) {
    support::LogCapture log;
    session.signIn("u");
    backend->failing = true;
    reporter->start();
    support::runPending();
    EXPECT_TRUE(log.contains("presence write failed: connection refused"));
    backend->failing = false;
    // After the failed write, the next evaluation writes the same beat again (2 rows). The one
    // after writes nothing, because only 15 s have passed since that write.
    evaluations(1);
    EXPECT_EQ(backend->rows.size(), 2u) << "the same beat is written at the next evaluation";
    evaluations(1);
    EXPECT_EQ(backend->rows.size(), 2u);

    // Signed out nothing is written; back in, the first evaluation writes the same beat again.
    session.signOut();
    // Two evaluations while signed out add no row, and the count stays at 2.
    evaluations(2);
    EXPECT_EQ(backend->rows.size(), 2u);
    session.signIn("u");
    evaluations(1);
    EXPECT_EQ(backend->rows.size(), 3u);
}

} // namespace
} // namespace ostral
