/*
 * Gives the updater tests their inputs on disk. Scratch owns a new folder under /tmp and deletes
 * it, with everything in it, when it goes out of scope. readFile and writeFile move whole files as
 * raw bytes, and makeArchive writes a gzip-compressed pax tar of an Entry list through libarchive.
 * KeyPair makes an Ed25519 key pair with libsodium and signs bytes with it. Tests build archives
 * inside a Scratch, sign their bytes with a KeyPair and hand both to the code under test.
 * makeArchive reports failure through gtest assertions, so it must be called from a test or a
 * function returning void.
 */
#pragma once

// What the updater's tests build on disk: scratch folders, tar.gz archives of chosen entries
// (hostile ones included) and Ed25519 key pairs.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ostral::updatetest {

namespace fs = std::filesystem;

class Scratch {
public:
    Scratch() {
        // mkdtemp replaces the six X's in place and creates the folder with owner-only access, so
        // the pattern must be a writable array and not a string literal.
        char pattern[] = "/tmp/ostral-update-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // remove_all deletes recursively, so anything staged or unpacked below the folder goes with
    // it. Copying is deleted so that two objects never remove the same folder.
    ~Scratch() { fs::remove_all(path_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Only joins a name onto the folder; nothing is created on disk.
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads to the end of the stream, so a file that cannot be opened yields an empty string
    // rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement. Binary mode keeps
    // bytes such as a cut gzip stream unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
}

// One archive member. Only file entries carry content, link and hardLink use target, and mode
// becomes the permission bits: the default is 0644, so runnable scripts need 0755.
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

// Entries are written in the order given and their names are not checked, so names such as
// ../../evil reach the archive as they are.
inline void makeArchive(const fs::path& path, const std::vector<Entry>& entries) {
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
            // The size in the header must equal the number of content bytes written after it.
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
            // A hard link is written as a regular-file header with a link name; its size stays
            // zero and no data follows.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.c_str());
            break;
        case Entry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
        // Only files with content get data. Empty files and every other kind are header only.
        if (e.kind == Entry::Kind::file && !e.content.empty()) {
            archive_write_data(out, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

struct KeyPair {
    // Both strings are sized up front so that libsodium can write into their buffers. publicKey
    // holds the raw 32-byte key.
    std::string publicKey = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
    std::string secretKey = std::string(crypto_sign_SECRETKEYBYTES, '\0');

    KeyPair() {
        // sodium_init returns 1 when the library is already initialised, so a second KeyPair in
        // one process still passes this check.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }

    std::string sign(const std::string& bytes) const {
        std::string signature(crypto_sign_BYTES, '\0');
        // The signature is detached: crypto_sign_BYTES bytes over the message alone. The length
        // pointer may be null because that size is fixed.
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<const unsigned char*>(secretKey.data()));
        return signature;
    }
};

} // namespace ostral::updatetest
