// The per-user install tree on real files: versions staged beside each other, `current`
// switched only when a new version has started, and a bad archive leaving everything as it was.

#include "ArchiveFixtures.h"

#include <OstralAdmin/Platform/Linux/InstallTree.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ostral::updatetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// A build of `version` whose program prints its version.
void makeBuild(const fs::path& archive, const std::string& version) {
    // The bin folder entry comes first with 0755, and the program is 0755 so it can be run.
    // version.txt is a plain 0644 file holding only the version.
    makeArchive(archive, {{"bin", "", Entry::Kind::folder, "", 0755},
                          {"bin/ostral-admin", "#!/bin/sh\necho " + version + "\n",
                           Entry::Kind::file, "", 0755},
                          {"share/ostral-admin/version.txt", version}});
}

// The build of `version` (makeBuild), staged and made current.
void installAsCurrent(const InstallTree& tree, const Scratch& scratch, const std::string& version) {
    // The archive is named after the version inside the scratch folder, so two calls for one
    // version write the same file.
    makeBuild(scratch / (version + ".tar.gz"), version);
    // stage and promote each return an optional error text, with nullopt meaning success.
    ASSERT_EQ(tree.stage(scratch / (version + ".tar.gz"), version), std::nullopt);
    ASSERT_EQ(tree.promote(version), std::nullopt);
}

// What the program that `current` names prints.
std::string runCurrent(const InstallTree& tree) {
    // Runs the program through the current link, so the output shows which version the link points
    // at, not which versions exist.
    const std::string command = (tree.root() / "current/bin/ostral-admin").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    // 64 bytes is enough for a version and its newline. fgets keeps the newline, which is why the
    // tests compare against "1.4.0\n".
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // Returns empty when the pipe could not be opened or the program printed nothing.
    return read ? std::string(line) : "";
}

TEST(InstallTree, ANewVersionBecomesCurrentOnlyOnceItHasStarted) {
    Scratch scratch;
    const InstallTree tree(scratch / "ostral-admin");
    makeBuild(scratch / "1.4.0.tar.gz", "1.4.0");
    makeBuild(scratch / "1.5.0.tar.gz", "1.5.0");
    // Before any promote there is no current version.
    EXPECT_EQ(tree.current(), std::nullopt);

    ASSERT_EQ(tree.stage(scratch / "1.4.0.tar.gz", "1.4.0"), std::nullopt);
    ASSERT_EQ(tree.promote("1.4.0"), std::nullopt);
    EXPECT_EQ(tree.current(), "1.4.0");
    EXPECT_EQ(runCurrent(tree), "1.4.0\n");

    // Staged, and started from its own folder: until it says it has started, people still start
    // the version that worked, whatever the new one does (here: nothing, as if it crashed).
    ASSERT_EQ(tree.stage(scratch / "1.5.0.tar.gz", "1.5.0"), std::nullopt);
    // Staging alone already gives the new version a runnable executable in its own folder.
    EXPECT_TRUE(fs::exists(tree.executable("1.5.0")));
    EXPECT_EQ(tree.current(), "1.4.0");
    EXPECT_EQ(runCurrent(tree), "1.4.0\n");

    ASSERT_EQ(tree.promote("1.5.0"), std::nullopt);
    EXPECT_EQ(tree.current(), "1.5.0");
    EXPECT_EQ(runCurrent(tree), "1.5.0\n");
    // Promoting removes the version that was current before.
    EXPECT_FALSE(fs::exists(tree.versionFolder("1.4.0"))) << "the old version stayed";
    // Checks the root's whole listing, so any extra entry, including one left over from switching
    // the link, fails the test.
    for (const auto& entry : fs::directory_iterator(tree.root())) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("current", "versions"))
            << "a temporary link was left";
    }
}

TEST(InstallTree, APendingVersionGetsTwoTrialStartsThenTheCurrentOneStays) {
    Scratch scratch;
    const InstallTree tree(scratch / "ostral-admin");
    makeBuild(scratch / "1.4.0.tar.gz", "1.4.0");
    makeBuild(scratch / "1.5.0.tar.gz", "1.5.0");
    ASSERT_EQ(tree.stage(scratch / "1.4.0.tar.gz", "1.4.0"), std::nullopt);
    ASSERT_EQ(tree.promote("1.4.0"), std::nullopt);
    // Right after a promote there is no pending marker, so takePendingStart has nothing to return.
    EXPECT_EQ(tree.takePendingStart("1.4.0"), std::nullopt) << "nothing is pending";
    ASSERT_EQ(tree.stage(scratch / "1.5.0.tar.gz", "1.5.0"), std::nullopt);
    // markPending refuses a version that has no staged folder.
    EXPECT_THAT(tree.markPending("1.6.0"), Optional(HasSubstr("not installed")));
    ASSERT_EQ(tree.markPending("1.5.0"), std::nullopt);

    // The new version never makes itself current (it crashes at each start).
    for (int start = 0; start < InstallTree::kTrialStarts; ++start) {
        EXPECT_EQ(tree.takePendingStart("1.4.0"), tree.executable("1.5.0")) << start;
    }
    EXPECT_EQ(tree.takePendingStart("1.4.0"), std::nullopt) << "it is given up";
    // Giving up removes both the staged folder and the pending marker, while current stays on the
    // version that worked.
    EXPECT_FALSE(fs::exists(tree.versionFolder("1.5.0")));
    EXPECT_FALSE(fs::exists(tree.root() / "pending"));
    EXPECT_EQ(runCurrent(tree), "1.4.0\n");

    // One that starts: once running it is no longer pending, and it makes itself current.
    ASSERT_EQ(tree.stage(scratch / "1.5.0.tar.gz", "1.5.0"), std::nullopt);
    ASSERT_EQ(tree.markPending("1.5.0"), std::nullopt);
    EXPECT_EQ(tree.takePendingStart("1.4.0"), tree.executable("1.5.0"));
    // Called with the pending version itself as the running one, takePendingStart clears the
    // marker and returns nothing to start.
    EXPECT_EQ(tree.takePendingStart("1.5.0"), std::nullopt) << "it started itself again";
    // The version is marked again so the test can check that promote clears the marker.
    ASSERT_EQ(tree.markPending("1.5.0"), std::nullopt);
    ASSERT_EQ(tree.promote("1.5.0"), std::nullopt);
    EXPECT_FALSE(fs::exists(tree.root() / "pending"));
    EXPECT_EQ(tree.takePendingStart("1.5.0"), std::nullopt);
}

TEST(InstallTree, TheRunningProgramsVersionIsKnownOnlyInsideTheTree) {
    Scratch scratch;
    const InstallTree tree(scratch / "ostral-admin");
    installAsCurrent(tree, scratch, "1.4.0");
    // versionOf recognises the executable both through its versions folder and through the current
    // link.
    EXPECT_EQ(tree.versionOf(tree.executable("1.4.0")), "1.4.0");
    EXPECT_EQ(tree.versionOf(tree.root() / "current/bin/ostral-admin"), "1.4.0");
    // Paths outside the tree's root give nullopt, whether they point to a system install or to a
    // build folder.
    EXPECT_EQ(tree.versionOf("/usr/bin/ostral-admin"), std::nullopt) << "a system package";
    EXPECT_EQ(tree.versionOf(scratch / "build/OstralAdmin/ostral-admin"), std::nullopt);
}

TEST(InstallTree, ABadArchiveOrVersionLeavesTheTreeAsItWas) {
    Scratch scratch;
    const InstallTree tree(scratch / "ostral-admin");
    installAsCurrent(tree, scratch, "1.4.0");

    // Three broken archives: one with no bin/ostral-admin, one whose second entry climbs two
    // folders up, and the first 40 bytes of a real archive, which end partway through the gzip
    // stream.
    makeArchive(scratch / "empty-build.tar.gz", {{"share/readme.txt", "no program"}});
    makeArchive(scratch / "escaping.tar.gz",
                {{"bin/ostral-admin", "x", Entry::Kind::file, "", 0755}, {"../../evil", "x"}});
    writeFile(scratch / "cut.tar.gz", readFile(scratch / "1.4.0.tar.gz").substr(0, 40));
    struct Case {
        const char* archive;
        const char* version;
        const char* reason;
    };
    // reason is a fragment of the expected error text. The last two cases reuse a valid archive,
    // so only the version is wrong.
    const Case cases[] = {
        {"empty-build.tar.gz", "1.5.0", "holds no program"},
        {"escaping.tar.gz", "1.5.0", "climbs out"},
        {"cut.tar.gz", "1.5.0", "truncated gzip"},
        {"1.4.0.tar.gz", "../1.5.0", "is not a version"},
        {"1.4.0.tar.gz", "1.4.0", "the current one already"},
    };
    // After each refusal the tree must still run 1.4.0 and hold exactly one version folder, so a
    // partial unpack or a leftover staging folder fails the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_THAT(tree.stage(scratch / c.archive, c.version), Optional(HasSubstr(c.reason)));
        EXPECT_EQ(tree.current(), "1.4.0");
        EXPECT_EQ(runCurrent(tree), "1.4.0\n");
        std::size_t versions = 0;
        for (const auto& entry : fs::directory_iterator(tree.root() / "versions")) {
            EXPECT_EQ(entry.path().filename(), "1.4.0") << "something was left behind";
            ++versions;
        }
        EXPECT_EQ(versions, 1u);
    }
    // Promoting a version that was never staged is refused and leaves current unchanged.
    EXPECT_THAT(tree.promote("9.9.9"), Optional(HasSubstr("not installed")));
    EXPECT_EQ(tree.current(), "1.4.0");
}

} // namespace
} // namespace ostral::updatetest
