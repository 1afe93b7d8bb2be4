// The updater's archive checks on real files: Ed25519 signatures made with libsodium, and tar.gz
// archives made with libarchive, hostile ones included.

#include "ArchiveFixtures.h"

#include <OstralAdmin/Platform/Linux/UpdateArchive.h>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ostral::updatetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// A folder, a set-user-id executable (04755), a file whose parent folders have no entries of their
// own, so unpack must create them, and a link whose target stays inside the tree.
const std::vector<Entry> kBuild = {
    {"bin", "", Entry::Kind::folder, "", 0755},
    {"bin/ostral-admin", "#!/bin/sh\necho 1.5.0\n", Entry::Kind::file, "", 04755},
    {"share/ostral-admin/icons/ring.svg", "<svg/>"},
    {"lib", "", Entry::Kind::link, "bin"},
};

TEST(UpdateArchive, OnlyTheSignedBytesOfTheAnnouncedLengthPass) {
    Scratch scratch;
    const fs::path archive = scratch / "update.tar.gz";
    makeArchive(archive, kBuild);
    const std::string bytes = readFile(archive);
    const KeyPair key;
    const std::string signature = key.sign(bytes);
    // verify answers std::nullopt when everything matches and a reason string otherwise, which the
    // cases below match by substring.
    EXPECT_EQ(UpdateArchive::verify(archive, bytes.size(), signature, key.publicKey), std::nullopt);

    const KeyPair other;
    std::string changed = bytes;
    // Flips the lowest bit of the middle byte, so the file keeps its length and only the signature
    // check can catch it.
    changed[changed.size() / 2] ^= 0x01;
    writeFile(scratch / "changed.tar.gz", changed);
    std::string wrongSignature = signature;
    // Flips one bit of byte 10, so the signature keeps its required 64-byte length and fails only
    // on content.
    wrongSignature[10] ^= 0x40;
    struct Case {
        const char* name;
        fs::path file;
        std::uint64_t length;
        std::string signature;
        std::string key;
        const char* reason;
    };
    const Case cases[] = {
        {"one byte changed", scratch / "changed.tar.gz", bytes.size(), signature, key.publicKey,
         "does not match"},
        {"a wrong signature", archive, bytes.size(), wrongSignature, key.publicKey,
         "does not match"},
        {"another key's signature", archive, bytes.size(), other.sign(bytes), key.publicKey,
         "does not match"},
        {"a signature for another key", archive, bytes.size(), signature, other.publicKey,
         "does not match"},
        {"no signature", archive, bytes.size(), "", key.publicKey, "not 64 bytes"},
        {"a feed naming more bytes than came", archive, bytes.size() + 1, signature, key.publicKey,
         "bytes where the feed says"},
        {"a missing file", scratch / "gone.tar.gz", 10, signature, key.publicKey,
         "cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(UpdateArchive::verify(c.file, c.length, c.signature, c.key),
                    Optional(HasSubstr(c.reason)));
    }
}

TEST(UpdateArchive, TheLocalBackendsSignaturesPassWithTheBuildsKey) {
    // The local backend signs with OpenSSL (devstack publish); the build's default key is the
    // public half of the same test key.
    Scratch scratch;
    makeArchive(scratch / "update.tar.gz", kBuild);
    // OSTRAL_SOURCE_DIR is a string literal pasted into the first literal. pkeyutl with -rawin
    // signs the file's bytes themselves, which is what an Ed25519 signature covers.
    const std::string command = "openssl pkeyutl -sign -inkey " OSTRAL_SOURCE_DIR
                                "/devstack/keys/update-signing.pem -rawin -in " +
                                (scratch / "update.tar.gz").string() + " -out " +
                                (scratch / "signature").string();
    // std::system returns 0 only when openssl exited successfully, so a missing tool or key stops
    // the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    gsize size = 0;
    // The build's key is base64 text. The decoded bytes are copied into a string and the GLib
    // buffer is freed right after.
    guchar* key = g_base64_decode(OSTRAL_UPDATE_PUBLIC_KEY, &size);
    const std::string publicKey(reinterpret_cast<const char*>(key), size);
    g_free(key);
    EXPECT_EQ(UpdateArchive::verify(scratch / "update.tar.gz",
                                    readFile(scratch / "update.tar.gz").size(),
                                    readFile(scratch / "signature"), publicKey),
              std::nullopt);
}

TEST(UpdateArchive, UnpacksFilesFoldersAndInsideLinksWithoutSetIdBits) {
    Scratch scratch;
    makeArchive(scratch / "update.tar.gz", kBuild);
    const fs::path tree = scratch / "1.5.0";
    ASSERT_EQ(UpdateArchive::unpack(scratch / "update.tar.gz", tree), std::nullopt);
    EXPECT_EQ(readFile(tree / "bin/ostral-admin"), "#!/bin/sh\necho 1.5.0\n");
    EXPECT_EQ(readFile(tree / "share/ostral-admin/icons/ring.svg"), "<svg/>");
    EXPECT_TRUE(fs::is_symlink(tree / "lib"));
    struct stat status {};
    ASSERT_EQ(::stat((tree / "bin/ostral-admin").c_str(), &status), 0);
    // Mask 07777 keeps only the permission and special bits: the archive said 04755, and the
    // unpacked file must be 0755.
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "the set-user-id bit was kept";

    // The tree from the first unpack is still there, so the second unpack must refuse rather than
    // write into it.
    EXPECT_THAT(UpdateArchive::unpack(scratch / "update.tar.gz", tree),
                Optional(HasSubstr("cannot be made")))
        << "an existing folder is not reused";
    // The refused second unpack left the first tree's content untouched.
    EXPECT_EQ(readFile(tree / "bin/ostral-admin"), "#!/bin/sh\necho 1.5.0\n");
}

TEST(UpdateArchive, AnEntryThatEscapesOrIsNoPlainFileRefusesTheWholeArchive) {
    struct Case {
        const char* name;
        Entry entry;
        const char* reason;
    };
    const Case cases[] = {
        {"a climb out", {"../evil.sh", "x"}, "climbs out"},
        {"a climb out deeper down", {"bin/../../evil.sh", "x"}, "climbs out"},
        {"an absolute path", {"/tmp/ostral-evil.sh", "x"}, "absolute path"},
        {"a link to an absolute path", {"evil", "", Entry::Kind::link, "/etc"}, "points outside"},
        {"a link climbing out", {"bin/evil", "", Entry::Kind::link, "../../.."}, "points outside"},
        // Even a ".." that reads as coming back inside: where it lands depends on the links
        // before it (one to "." would make it the folder above).
        {"a link climbing through another",
         {"up", "", Entry::Kind::link, "lib/.."},
         "points outside"},
        {"a hard link", {"evil", "", Entry::Kind::hardLink, "/etc/passwd"}, "hard link"},
        {"a pipe", {"evil", "", Entry::Kind::fifo}, "device, pipe or socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scratch folder, so what one case leaves behind cannot affect the
        // next.
        Scratch scratch;
        std::vector<Entry> entries = kBuild;
        entries.push_back(c.entry);
        // An entry after the hostile one shows that a refusal stops the whole archive, not just
        // that entry.
        entries.push_back({"share/after.txt", "after"});
        makeArchive(scratch / "update.tar.gz", entries);
        const fs::path tree = scratch / "1.5.0";
        EXPECT_THAT(UpdateArchive::unpack(scratch / "update.tar.gz", tree),
                    Optional(HasSubstr(c.reason)));
        // The tree must be gone entirely, including the kBuild entries unpacked before the hostile
        // entry.
        EXPECT_FALSE(fs::exists(tree)) << "what was unpacked before it stayed";
        EXPECT_FALSE(fs::exists("/tmp/ostral-evil.sh"));
        // The tree is scratch/1.5.0, so "../evil.sh" and "bin/../../evil.sh" would both land at
        // scratch/evil.sh.
        EXPECT_FALSE(fs::exists(scratch / "evil.sh"));
    }
}

TEST(UpdateArchive, ACutDownloadAFullDiskAndABombAreRefused) {
    Scratch scratch;
    // 2 << 20 is 2,097,152 bytes: twice the 1,048,576-byte limits used below for the byte cap and
    // the file size limit.
    std::string big(2 << 20, 'a');
    for (std::size_t i = 0; i < big.size(); i += 97) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    makeArchive(scratch / "update.tar.gz", {{"bin/ostral-admin", big}});
    const std::string bytes = readFile(scratch / "update.tar.gz");

    // Keeps the first half of the gzip stream, so the archive ends partway through the file's
    // data.
    writeFile(scratch / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    EXPECT_THAT(UpdateArchive::unpack(scratch / "cut.tar.gz", scratch / "cut"),
                Optional(HasSubstr("damaged")));
    EXPECT_FALSE(fs::exists(scratch / "cut"));

    // 4096 bytes that are not a gzip stream at all. Only a refusal is required, not a particular
    // reason.
    writeFile(scratch / "noise.tar.gz", std::string(4096, '\x7f'));
    EXPECT_TRUE(UpdateArchive::unpack(scratch / "noise.tar.gz", scratch / "noise").has_value());
    EXPECT_FALSE(fs::exists(scratch / "noise"));

    UpdateArchive::Limits small;
    small.maxBytes = 1 << 20;
    EXPECT_THAT(UpdateArchive::unpack(scratch / "update.tar.gz", scratch / "bomb", small),
                Optional(HasSubstr("more than 1048576 bytes")));
    // Resets both limits to their defaults, so the byte cap from the previous check does not also
    // apply here.
    small = {};
    small.maxEntries = 1;
    // Two entries against a maximum of one.
    makeArchive(scratch / "many.tar.gz", {{"a", "1"}, {"b", "2"}});
    EXPECT_THAT(UpdateArchive::unpack(scratch / "many.tar.gz", scratch / "many", small),
                Optional(HasSubstr("more than 1 entries")));

    // The disk fills up: a file size limit makes the writes fail as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    // The current limits are saved so they can be restored right after the unpack, before any
    // expectation can end the test.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // 1,048,576 bytes, below the 2,097,152-byte file, so the write fails partway through. SIGXFSZ
    // was ignored just above, so the write returns an error instead of the signal ending the
    // process.
    limit.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto full = UpdateArchive::unpack(scratch / "update.tar.gz", scratch / "full");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_THAT(full, Optional(HasSubstr("writing 'bin/ostral-admin'")));
    EXPECT_FALSE(fs::exists(scratch / "full"));
}

} // namespace
} // namespace ostral::updatetest
