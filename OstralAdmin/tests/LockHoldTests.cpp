/*
 * Tests LockHold, which runs a task at once while the observed lock flag is false and otherwise
 * holds it until the flag turns false, then runs the held tasks in the order they came. The
 * fixture gives it the lock flag and a function that returns the current user. Each task records
 * its name in `ran`, so the order of runs can be compared. A held task runs at unlock only when
 * the user then matches the user it was held for.
 */
#include <OstralAdmin/Workstation/LockHold.h>
#include <Support/Log.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

class LockHoldTest : public ::testing::Test {
protected:
    support::Observable<bool> locked{false};
    std::optional<std::string> user = "user-a";
    // The lambda reads `user` on every call, so changing that field between the hold and the
    // unlock changes what LockHold sees.
    LockHold hold{locked, [this] { return user; }};
    std::vector<std::string> ran;

    std::function<void()> record(const std::string& what) {
        return [this, what] { ran.push_back(what); };
    }
};

TEST_F(LockHoldTest, RunsAtOnceUnlockedAndInOrderAfterTheUnlock) {
    hold.run("first", record("first"));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});

    locked.set(true);
    hold.run("second", record("second"));
    hold.run("third", record("third"));
    EXPECT_EQ(ran.size(), 1U);
    EXPECT_EQ(hold.heldCount(), 2U);
    locked.set(false);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(hold.heldCount(), 0U);
}

TEST_F(LockHoldTest, WhatCameForAnotherSessionIsDroppedWithALogLine) {
    struct Case {
        std::string name;
        std::optional<std::string> userAtUnlock;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"the same person", "user-a", true},
        {"signed out meanwhile", std::nullopt, false},
        {"another person signed in", "user-b", false},
    };
    for (const Case& c : cases) {
        support::LogCapture log;
        // The fixture is shared by all cases, so each case first empties the record and has user-a
        // hold the task. A held count of 0 afterwards shows that a dropped task is not kept.
        ran.clear();
        user = "user-a";
        locked.set(true);
        hold.run("notify", record("notify"));
        user = c.userAtUnlock;
        locked.set(false);
        EXPECT_EQ(!ran.empty(), c.runs) << c.name;
        EXPECT_EQ(log.contains("dropped after unlock: notify"), !c.runs) << c.name;
        EXPECT_EQ(hold.heldCount(), 0U) << c.name;
    }
}

TEST_F(LockHoldTest, ALockThatComesBackWhileReleasingKeepsTheRest) {
    locked.set(true);
    // This task sets the lock again while the release is running. The later task therefore stays
    // held (count 1) until the second unlock.
    hold.run("locks again", [this] {
        ran.emplace_back("locks again");
        locked.set(true);
    });
    hold.run("after", record("after"));
    locked.set(false);
    EXPECT_EQ(ran, std::vector<std::string>{"locks again"});
    EXPECT_EQ(hold.heldCount(), 1U);
    locked.set(false);
    EXPECT_EQ(ran, (std::vector<std::string>{"locks again", "after"}));
}

} // namespace
} // namespace ostral
