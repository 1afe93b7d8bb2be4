/*
 * Runs the devstack command-line tool against the live backend. Each test checks both the tool's
 * exit status and messages and the database rows the command writes. Tests call run() for the tool
 * and the base fixture's mustExec and newUser for direct SQL and throwaway accounts. Emails,
 * release channels, config keys and platforms carry random UUID parts, and rung calls are ended
 * again, so tests can share one backend.
 */
#include "BackendFixture.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ostral::devstack {
namespace {

using nlohmann::json;

// Returns the text before the first newline, or all of it when there is none, since npos as a
// length takes the rest.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

class CommandLineTest : public BackendTest {
protected:
    CommandResult run(const std::vector<std::string>& args) { return runDevstack(env, args); }

    // The call row as JSON, as the shell would receive it.
    json callRow(const std::string& id) {
        // value(0, 0) is the first cell of the first row. When no call matches, value_or supplies
        // "null", which parses to a JSON null, so callers can check is_object().
        return json::parse(mustExec("SELECT to_jsonb(c) FROM live_calls c WHERE id = $1", {id})
                               .value(0, 0)
                               .value_or("null"));
    }
};

TEST_F(CommandLineTest, AddUserMakesAnAccountWithProfileAndLines) {
    // The mixed case lets the test check that the account is stored under the lowercased address,
    // and the random part avoids clashing with accounts from earlier runs.
    const std::string email = "Cli.New-" + randomUuid().substr(0, 8) + "@Ostral.Test";
    const CommandResult added = run({"add-user", email, "s3cret-pw", "--name", "Cli New", "--role",
                                     "dispatcher", "--lines", "recruiting,test"});
    ASSERT_TRUE(added.ok()) << added.standardError;
    const std::string id = firstLine(added.standardOutput);
    // 36 characters is the length of a UUID in its dashed text form, so the first output line must
    // be the new account's id.
    ASSERT_EQ(id.size(), 36u) << added.standardOutput;

    std::string lower = email;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // crypt(password, hash) re-hashes with the salt kept inside the stored hash, so the comparison
    // is true only when the stored hash belongs to this password; Postgres prints that boolean as
    // "t".
    const PgResult account = mustExec(
        "SELECT u.email, u.encrypted_password = crypt('s3cret-pw', u.encrypted_password), "
        "p.full_name, p.portal_role, array_to_string(s.lines, ',') FROM auth.users u JOIN "
        "profiles p ON p.id = u.id JOIN staff_shell_prefs s ON s.user_id = u.id WHERE u.id = $1",
        {id});
    ASSERT_EQ(account.rows.size(), 1u);
    EXPECT_EQ(account.rows[0], (PgRow{lower, "t", "Cli New", "dispatcher", "recruiting,test"}));

    // The lowercased address is exactly the stored email, so a second add-user with it must be
    // refused.
    const CommandResult again = run({"add-user", lower, "another-pw"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.standardError.find("exists already"), std::string::npos) << again.standardError;
}

TEST_F(CommandLineTest, AddUserWithoutARoleMakesAnAccountTheShellTurnsAway) {
    // Without a role and without lines, the account must get a profile whose role is null and no
    // shell preferences row at all.
    const TestUser user =
        newUser("cli-norole", {.portalRole = std::nullopt, .lines = std::nullopt});
    const PgResult profile =
        mustExec("SELECT portal_role, (SELECT count(*) FROM staff_shell_prefs WHERE user_id = $1) "
                 "FROM profiles WHERE id = $1",
                 {user.id});
    ASSERT_EQ(profile.rows.size(), 1u);
    EXPECT_EQ(profile.rows[0], (PgRow{std::nullopt, "0"}));
}

TEST_F(CommandLineTest, RingPutsTheMatchedRecordInTheRightColumns) {
    const std::string candidate = randomUuid();
    const std::string card = randomUuid();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // expected is a JSON object whose keys are column names of the call row, compared cell by
        // cell with to_jsonb output.
        json expected; // the columns that must hold these values; the other id/name columns null
    };
    // Each card case puts the name in the column of its line's record kind, and a name with no id
    // on a fleet line still lands in fleet_card_name. The quoted case holds SQL quote and comment
    // characters and must be stored verbatim, which shows the arguments reach the database as
    // data.
    const std::vector<Case> cases{
        {"bare call",
         {"ring", "test", "--phone", "+15555550101"},
         {{"line", "test"}, {"caller_number", "+15555550101"}}},
        {"candidate",
         {"ring", "recruiting", "--candidate", candidate, "--caller-name", "Jordan Ellis"},
         {{"candidate_id", candidate}, {"candidate_name", "Jordan Ellis"}}},
        {"fleet card",
         {"ring", "tamrell_fleet", "--card", card, "--caller-name", "Truck 214"},
         {{"fleet_card_id", card}, {"fleet_card_name", "Truck 214"}}},
        {"maintenance card",
         {"ring", "maintenance", "--card", card, "--caller-name", "Trailer 9"},
         {{"maintenance_card_id", card}, {"maintenance_card_name", "Trailer 9"}}},
        {"name without a match on a fleet line",
         {"ring", "sablon_fleet", "--caller-name", "R. Alvarez"},
         {{"fleet_card_name", "R. Alvarez"}}},
        {"quotes in values stay values",
         {"ring", "test", "--caller-name", "O'Neil'); DROP TABLE live_calls; --"},
         {{"candidate_name", "O'Neil'); DROP TABLE live_calls; --"}}},
    };
    // These are all the columns that can hold a match; any a case does not list must stay null, so
    // a value written to the wrong kind of record fails.
    const std::vector<std::string> matchColumns{"candidate_id",        "candidate_name",
                                                "fleet_card_id",       "fleet_card_name",
                                                "maintenance_card_id", "maintenance_card_name"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult rang = run(c.args);
        ASSERT_TRUE(rang.ok()) << rang.standardError;
        // Only the id goes to standard output, so that scripts can capture it.
        const std::string id = firstLine(rang.standardOutput);
        // Standard output must be exactly the id and one newline, which is what lets a script
        // capture it with command substitution.
        EXPECT_EQ(rang.standardOutput, id + "\n");
        const json row = callRow(id);
        ASSERT_TRUE(row.is_object()) << id;
        // A freshly rung call is open, so ended_at is null until end runs.
        EXPECT_TRUE(row["ended_at"].is_null());
        for (const auto& [column, value] : c.expected.items()) {
            EXPECT_EQ(row[column], value) << column;
        }
        for (const std::string& column : matchColumns) {
            if (!c.expected.contains(column)) {
                EXPECT_TRUE(row[column].is_null()) << column;
            }
        }
        // Each call is ended again so it does not remain an open call for the later cases or for
        // other tests.
        run({"end", id});
    }
}

TEST_F(CommandLineTest, RingTakesAGivenIdAndEndEndsTheCallOnce) {
    const std::string id = randomUuid();
    // With --id, the tool uses the given UUID instead of making one, and echoes it.
    const CommandResult rang = run({"ring", "test", "--id", id});
    ASSERT_TRUE(rang.ok()) << rang.standardError;
    EXPECT_EQ(firstLine(rang.standardOutput), id);

    const CommandResult ended = run({"end", id});
    ASSERT_TRUE(ended.ok()) << ended.standardError;
    EXPECT_TRUE(callRow(id)["ended_at"].is_string());
    // The first end's timestamp is kept so the test can prove a second end leaves it unchanged.
    const std::string endedAt = callRow(id)["ended_at"];

    // Ending twice is not an error: it exits 0 with a notice on standard output and writes
    // nothing.
    const CommandResult again = run({"end", id});
    EXPECT_TRUE(again.ok()) << again.standardError;
    EXPECT_NE(again.standardOutput.find("had ended already"), std::string::npos);
    EXPECT_EQ(callRow(id)["ended_at"], endedAt);

    // Reusing the id of an existing call, even an ended one, must fail.
    const CommandResult duplicate = run({"ring", "test", "--id", id});
    EXPECT_NE(duplicate.exitCode, 0);
}

TEST_F(CommandLineTest, AckRecordsOneAcknowledgementPerUser) {
    const TestUser user = newUser("cli-ack");
    const std::string id = firstLine(run({"ring", "test"}).standardOutput);
    const CommandResult acked = run({"ack", id, user.email});
    ASSERT_TRUE(acked.ok()) << acked.standardError;
    EXPECT_EQ(mustExec("SELECT count(*) FROM live_call_acks WHERE call_id = $1 AND user_id = $2",
                       {id, user.id})
                  .value(0, 0),
              "1");

    // A second acknowledgement by the same user is refused, so the count stays at 1.
    const CommandResult again = run({"ack", id, user.email});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.standardError.find("already"), std::string::npos) << again.standardError;
    run({"end", id});
}

TEST_F(CommandLineTest, PrefsChangeModesVolumeAndDevice) {
    const TestUser user = newUser("cli-prefs", {.lines = "recruiting,test"});
    struct Step {
        std::vector<std::string> args;
        json lineModes;
        json ringVolume;
        json ringDevice;
        json lines;
    };
    // The steps run in order on one user, and each expectation is the whole row after all earlier
    // steps. In step two, setting recruiting back to ring removes its entry, leaving only
    // test:off, and --no-device nulls the device. In step three, --lines replaces the list, and
    // line_modes still keeps test:off even though test is no longer listed.
    const std::vector<Step> steps{
        {{"--line", "recruiting", "--mode", "silent", "--line", "test", "--mode", "off", "--volume",
          "0.5", "--device", "alsa_output.usb-headset"},
         {{"recruiting", "silent"}, {"test", "off"}},
         0.5,
         "alsa_output.usb-headset",
         {"recruiting", "test"}},
        // Ring is the absence of an entry.
        {{"--line", "recruiting", "--mode", "ring", "--no-device"},
         {{"test", "off"}},
         0.5,
         nullptr,
         {"recruiting", "test"}},
        {{"--lines", "maintenance", "--no-volume"},
         {{"test", "off"}},
         nullptr,
         nullptr,
         {"maintenance"}},
    };
    for (const Step& step : steps) {
        std::vector<std::string> args{"prefs", user.email};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const CommandResult changed = run(args);
        ASSERT_TRUE(changed.ok()) << changed.standardError;
        const json row = json::parse(
            mustExec("SELECT to_jsonb(s) FROM staff_shell_prefs s WHERE user_id = $1", {user.id})
                .value(0, 0)
                .value_or("null"));
        EXPECT_EQ(row["line_modes"], step.lineModes);
        EXPECT_EQ(row["ring_volume"], step.ringVolume);
        EXPECT_EQ(row["ring_device"], step.ringDevice);
        EXPECT_EQ(row["lines"], step.lines);
    }
}

// prefs must insert the preferences row when the user has none, rather than update zero rows.
TEST_F(CommandLineTest, PrefsMakeARowForAUserWithoutOne) {
    const TestUser user = newUser("cli-prefs-new", {.lines = std::nullopt});
    ASSERT_TRUE(run({"prefs", user.email, "--lines", "test"}).ok());
    EXPECT_EQ(mustExec("SELECT array_to_string(lines, ',') FROM staff_shell_prefs WHERE "
                       "user_id = $1",
                       {user.id})
                  .value(0, 0),
              "test");
}

TEST_F(CommandLineTest, ReleaseConfigAndFloorWriteTheirTables) {
    // Channels, keys and platforms of this test only, so that no other test sees them.
    const std::string channel = "test-" + randomUuid().substr(0, 8);
    // --mandatory turns into true, and the notes keep their single quotes verbatim.
    const CommandResult released = run({"release", "2.4.1", "--mandatory", "--notes",
                                        "Fixes 'ring' on wake", "--channel", channel});
    ASSERT_TRUE(released.ok()) << released.standardError;
    const PgResult release = mustExec(
        "SELECT version, mandatory::text, notes FROM app_releases WHERE channel = $1", {channel});
    ASSERT_EQ(release.rows.size(), 1u);
    EXPECT_EQ(release.rows[0], (PgRow{"2.4.1", "true", "Fixes 'ring' on wake"}));
    // Publishing a version twice on one channel is refused.
    const CommandResult duplicate = run({"release", "2.4.1", "--channel", channel});
    EXPECT_NE(duplicate.exitCode, 0);
    EXPECT_NE(duplicate.standardError.find("published already"), std::string::npos);
    // Without --mandatory a release is stored as not mandatory.
    ASSERT_TRUE(run({"release", "2.5", "--channel", channel}).ok());
    EXPECT_EQ(mustExec("SELECT mandatory::text FROM app_releases WHERE channel = $1 AND version "
                       "= '2.5'",
                       {channel})
                  .value(0, 0),
              "false");

    const std::string key = "test-" + randomUuid().substr(0, 8);
    // A second config for the same key replaces the value rather than adding a row. jsonb prints
    // it back in the normalized form that matches the input here.
    ASSERT_TRUE(run({"config", key, R"({"minutes": 5})"}).ok());
    ASSERT_TRUE(run({"config", key, R"({"minutes": 7})"}).ok());
    EXPECT_EQ(mustExec("SELECT value::text FROM shell_config WHERE key = $1", {key}).value(0, 0),
              R"({"minutes": 7})");
    // The key is deleted afterwards so shell_config holds no leftover test keys.
    mustExec("DELETE FROM shell_config WHERE key = $1", {key});

    const std::string platform = "test-" + randomUuid().substr(0, 8);
    ASSERT_TRUE(run({"floor", "1.2", "--platform", platform}).ok());
    // A new floor for a platform overwrites the old one, and the version text is stored as given.
    ASSERT_TRUE(run({"floor", "1.3.0", "--platform", platform}).ok());
    EXPECT_EQ(mustExec("SELECT min_version FROM app_versions WHERE platform = $1", {platform})
                  .value(0, 0),
              "1.3.0");
}

TEST_F(CommandLineTest, PublishSignsTheTreesArchiveAndAddsItToTheFeedBeforeTheRelease) {
    const std::string channel = "test-" + randomUuid().substr(0, 8);
    // mkdtemp fills the X's in place and returns the pattern, so the array must be writable and
    // stay alive while tree is built from it.
    char pattern[] = "/tmp/ostral-publish-XXXXXX";
    const std::string tree = ::mkdtemp(pattern);
    g_mkdir_with_parents((tree + "/bin").c_str(), 0755);
    // The tree needs an executable bin/ostral-admin; publish refuses a tree without it, as the
    // last check shows.
    std::ofstream(tree + "/bin/ostral-admin") << "#!/bin/sh\necho 0.0.1\n";
    ::chmod((tree + "/bin/ostral-admin").c_str(), 0755);

    // Below every real version, so that no desk of another test takes it for an update.
    const CommandResult published =
        run({"publish", "0.0.1", "--tree", tree, "--mandatory", "--channel", channel});
    ASSERT_TRUE(published.ok()) << published.standardError;
    EXPECT_EQ(mustExec("SELECT version || ' ' || mandatory::text FROM app_releases WHERE "
                       "channel = $1",
                       {channel})
                  .value(0, 0),
              "0.0.1 true");

    // The storage directory's updates folder holds both the feed and the archive that publish
    // writes.
    const std::string updates = env.get("OSTRAL_DEVSTACK_STORAGE") + "/updates";
    std::ifstream feedFile(updates + "/appcast.xml");
    const std::string feed((std::istreambuf_iterator<char>(feedFile)), {});
    const std::string archive = updates + "/ostral-admin-0.0.1.tar.gz";
    EXPECT_NE(feed.find(env.get("OSTRAL_DEVSTACK_URL") +
                        "/storage/v1/object/public/updates/ostral-admin-0.0.1.tar.gz"),
              std::string::npos)
        << feed;
    // The search for the signature attribute starts at the archive name, so a signature belonging
    // to an earlier entry of the feed is skipped.
    const auto signatureAt = feed.find("sparkle:edSignature=\"", feed.find("0.0.1.tar.gz"));
    ASSERT_NE(signatureAt, std::string::npos) << feed;
    const auto start = signatureAt + std::string("sparkle:edSignature=\"").size();
    // The signature is the text between the attribute's opening quote and the next quote.
    const std::string signature = feed.substr(start, feed.find('"', start) - start);

    // The signature is the test key's over the archive's bytes.
    const std::string signatureFile = tree + "/signature";
    gsize size = 0;
    // The base64 signature decodes to the raw signature bytes, which must be 64 of them.
    guchar* bytes = g_base64_decode(signature.c_str(), &size);
    std::ofstream(signatureFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    g_free(bytes);
    EXPECT_EQ(size, 64u);
    // openssl pkey derives the public key from the PEM, and pkeyutl -rawin checks the signature
    // over the archive bytes themselves. The process substitution needs bash, hence the bash -c
    // wrapper. Because of its single quotes, none of the paths may contain a single quote.
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey <(openssl pkey -in " +
                               std::string(OSTRAL_SOURCE_DIR) +
                               "/devstack/keys/update-signing.pem -pubout) -rawin -in " + archive +
                               " -sigfile " + signatureFile + " >/dev/null";
    EXPECT_EQ(std::system(("bash -c '" + verify + "'").c_str()), 0) << "the signature is wrong";

    // unpublish must remove the release row, the archive file and the feed entry together.
    ASSERT_TRUE(run({"unpublish", "0.0.1", "--channel", channel}).ok());
    EXPECT_TRUE(mustExec("SELECT 1 FROM app_releases WHERE channel = $1", {channel}).rows.empty());
    EXPECT_FALSE(std::filesystem::exists(archive));
    std::ifstream after(updates + "/appcast.xml");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}).find("0.0.1.tar.gz"),
              std::string::npos);

    // /tmp serves as a tree that has no bin/ostral-admin, so publishing it must fail with that
    // message.
    const CommandResult empty = run({"publish", "0.0.2", "--tree", "/tmp"});
    EXPECT_FALSE(empty.ok());
    EXPECT_NE(empty.standardError.find("has no program bin/ostral-admin"), std::string::npos);
    std::filesystem::remove_all(tree);
}

TEST_F(CommandLineTest, UsersListsAccounts) {
    const TestUser user = newUser("cli-list", {.lines = "recruiting"});
    const CommandResult listed = run({"users"});
    ASSERT_TRUE(listed.ok()) << listed.standardError;
    // The list must hold both the fresh account and a seeded one.
    EXPECT_NE(listed.standardOutput.find(user.email), std::string::npos);
    EXPECT_NE(listed.standardOutput.find("dispatch.lead@ostral.test"), std::string::npos);
}

TEST_F(CommandLineTest, StatusNamesTheServerAndThePortal) {
    const auto result = run({"status"});
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_NE(result.standardOutput.find("server:   running at " + env.get("OSTRAL_DEVSTACK_URL")),
              std::string::npos)
        << result.standardOutput;
    // The backend must run with a portal here, or the next check would search for an empty URL.
    ASSERT_FALSE(env.portalUrl().empty());
    EXPECT_NE(result.standardOutput.find("portal:   running at " + env.portalUrl() + "\n"),
              std::string::npos)
        << result.standardOutput;
}

TEST_F(CommandLineTest, BadArgumentsAreRefusedWithAMessage) {
    const std::string missingUser = "nobody-" + randomUuid().substr(0, 8) + "@ostral.test";
    const TestUser user = newUser("cli-bad");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases{
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"ring"}, "ring: expected LINE"},
        {{"ring", "recruiting", "test"}, "ring: expected LINE"},
        {{"ring", "recruiting", "--candidate", "C-42"}, "'C-42' is not a UUID"},
        {{"ring", "recruiting", "--card"}, "--card needs a value"},
        {{"ring", "recruiting", "--phone", "call me"}, "is not a phone number"},
        {{"ring", "recruiting", "--colour", "red"}, "unknown option '--colour'"},
        {{"ring", "bad line"}, "is not a line key"},
        {{"end"}, "end: expected CALL_ID"},
        {{"end", "12345"}, "'12345' is not a UUID"},
        {{"end", randomUuid()}, "end: no call"},
        {{"ack", randomUuid()}, "ack: expected CALL_ID EMAIL"},
        {{"ack", randomUuid(), user.email}, "ack: no call"},
        {{"ack", randomUuid(), missingUser}, "ack: no user"},
        {{"add-user", "not-an-email", "password1"}, "is not an email address"},
        {{"add-user", "short@ostral.test", "12345"}, "at least 6 characters"},
        {{"add-user", "x@ostral.test"}, "add-user: expected EMAIL PASSWORD"},
        {{"prefs", user.email, "--mode", "off"}, "--mode must follow --line"},
        {{"prefs", user.email, "--line", "test"}, "--line test needs a --mode"},
        {{"prefs", user.email, "--line", "test", "--mode", "loud"}, "'loud' is not one of ring"},
        {{"prefs", user.email, "--volume", "loud"}, "--volume must be a number"},
        {{"prefs", missingUser, "--volume", "0.5"}, "no user"},
        {{"config", "flags"}, "config: expected KEY VALUE"},
        {{"config", "flags", "{ring: false"}, "VALUE must be JSON"},
        {{"release", "v1.2"}, "'v1.2' is not a version"},
        {{"release", "1.2.3.4"}, "is not a version"},
        {{"floor", "1"}, "'1' is not a version"},
        {{"start", "--port", "70000"}, "--port must be a number"},
        {{"start", "--portal-port", "70000"}, "--portal-port must be a number"},
        {{"start", "--portal-port", "-1"}, "--portal-port must be a number"},
        {{"start", "--portal-port", "0", "--no-portal"}, "exclude each other"},
    };
    for (const Case& c : cases) {
        // The trace names the command and its first argument, enough to tell the cases apart in a
        // failure.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        const CommandResult result = run(c.args);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
        // A refused command must print nothing on standard output, so a script capturing it gets
        // no stray id.
        EXPECT_EQ(result.standardOutput, "");
    }
}

} // namespace
} // namespace ostral::devstack
