// The updater's archive checks on real files: Ed25519 signatures made with libsodium, and tar.gz
// archives made with libarchive, hostile ones included.

#include <OstralAdmin/Platform/Linux/UpdateArchive.h>

#include <archive.h>
#include <archive_entry.h>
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

namespace ostral {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Optional;

class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/ostral-update-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Scratch() { fs::remove_all(path_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Entry {
    // A folder, a symbolic link to `target`, a hard link to `target`, or a FIFO.
    enum class Kind { file, folder, link, hardLink, fifo };

    Entry(std::string entryName, std::string bytes = "", Kind entryKind = Kind::file,
          std::string linkTarget = "", int permissions = 0644)
        : name(std::move(entryName))
        , content(std::move(bytes))
        , kind(entryKind)
        , target(std::move(linkTarget))
        , mode(permissions) {}

    std::string name;
    std::string content;
    Kind kind;
    std::string target;
    int mode;
};

void makeArchive(const fs::path& path, const std::vector<Entry>& entries) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
        case Entry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case Entry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::Kind::link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.target.c_str());
            break;
        case Entry::Kind::hardLink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.c_str());
            break;
        case Entry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
        if (e.kind == Entry::Kind::file && !e.content.empty()) {
            archive_write_data(out, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

struct KeyPair {
    std::string publicKey = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
    std::string secretKey = std::string(crypto_sign_SECRETKEYBYTES, '\0');

    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }

    std::string sign(const std::string& bytes) const {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<const unsigned char*>(secretKey.data()));
        return signature;
    }
};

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
    EXPECT_EQ(UpdateArchive::verify(archive, bytes.size(), signature, key.publicKey), std::nullopt);

    const KeyPair other;
    std::string changed = bytes;
    changed[changed.size() / 2] ^= 0x01;
    writeFile(scratch / "changed.tar.gz", changed);
    std::string wrongSignature = signature;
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
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "the set-user-id bit was kept";

    EXPECT_THAT(UpdateArchive::unpack(scratch / "update.tar.gz", tree),
                Optional(HasSubstr("cannot be made")))
        << "an existing folder is not reused";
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
        Scratch scratch;
        std::vector<Entry> entries = kBuild;
        entries.push_back(c.entry);
        entries.push_back({"share/after.txt", "after"});
        makeArchive(scratch / "update.tar.gz", entries);
        const fs::path tree = scratch / "1.5.0";
        EXPECT_THAT(UpdateArchive::unpack(scratch / "update.tar.gz", tree),
                    Optional(HasSubstr(c.reason)));
        EXPECT_FALSE(fs::exists(tree)) << "what was unpacked before it stayed";
        EXPECT_FALSE(fs::exists("/tmp/ostral-evil.sh"));
        EXPECT_FALSE(fs::exists(scratch / "evil.sh"));
    }
}

TEST(UpdateArchive, ACutDownloadAFullDiskAndABombAreRefused) {
    Scratch scratch;
    std::string big(2 << 20, 'a');
    for (std::size_t i = 0; i < big.size(); i += 97) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    makeArchive(scratch / "update.tar.gz", {{"bin/ostral-admin", big}});
    const std::string bytes = readFile(scratch / "update.tar.gz");

    writeFile(scratch / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    EXPECT_THAT(UpdateArchive::unpack(scratch / "cut.tar.gz", scratch / "cut"),
                Optional(HasSubstr("damaged")));
    EXPECT_FALSE(fs::exists(scratch / "cut"));

    writeFile(scratch / "noise.tar.gz", std::string(4096, '\x7f'));
    EXPECT_TRUE(UpdateArchive::unpack(scratch / "noise.tar.gz", scratch / "noise").has_value());
    EXPECT_FALSE(fs::exists(scratch / "noise"));

    UpdateArchive::Limits small;
    small.maxBytes = 1 << 20;
    EXPECT_THAT(UpdateArchive::unpack(scratch / "update.tar.gz", scratch / "bomb", small),
                Optional(HasSubstr("more than 1048576 bytes")));
    small = {};
    small.maxEntries = 1;
    makeArchive(scratch / "many.tar.gz", {{"a", "1"}, {"b", "2"}});
    EXPECT_THAT(UpdateArchive::unpack(scratch / "many.tar.gz", scratch / "many", small),
                Optional(HasSubstr("more than 1 entries")));

    // The disk fills up: a file size limit makes the writes fail as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto full = UpdateArchive::unpack(scratch / "update.tar.gz", scratch / "full");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_THAT(full, Optional(HasSubstr("writing 'bin/ostral-admin'")));
    EXPECT_FALSE(fs::exists(scratch / "full"));
}

} // namespace
} // namespace ostral
