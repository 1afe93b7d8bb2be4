/*
 * Checks and unpacks a downloaded update archive. verify maps the whole file, checks its exact
 * length and checks a detached Ed25519 signature with libsodium. unpack reads the file as a
 * gzip-compressed tar with libarchive and writes it under a folder it creates itself. Every entry
 * passes refuse (name, link target, file type) before it is written, and unpackInto counts entries
 * and declared sizes against Limits. Any failure during unpacking removes the whole destination
 * folder; unpack checks no signature itself, so it relies on verify having run first.
 */
#include <OstralAdmin/Platform/Linux/UpdateArchive.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostral::UpdateArchive {

namespace {

// Turns an errno value into its text through the generic category.
std::string systemError(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// The file's bytes mapped for reading; empty when it cannot be.
class Mapping {
public:
    // A failed mmap leaves data null, with errno set for the caller's message; the descriptor may
    // be closed right after, since a mapping stays valid without it.
    Mapping(int fd, std::size_t size)
        : size_(size) {
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        data_ = data == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(data);
    }
    // Only a successful mapping is unmapped.
    ~Mapping() {
        if (data_ != nullptr) {
            ::munmap(const_cast<unsigned char*>(data_), size_);
        }
    }
    // Not copyable, so munmap runs exactly once for each mapping.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const unsigned char* data() const noexcept { return data_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_;
};

// Whether `path` (an entry's name, or a link's target joined to its folder) stays inside the
// folder it is taken from: relative, and never climbing above its start.
bool staysInside(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute() || path.has_root_name()) {
        return false;
    }
    // Depth counts components below the start: "a/../b" goes 1, 0, 1 and stays inside, while
    // "a/../../b" reaches -1 and does not; "." and empty components do not count.
    int depth = 0;
    for (const auto& part : path) {
        const std::string piece = part.string();
        if (piece == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
    }
    return true;
}

// The checks of one entry before anything of it is written; the reason it is refused.
std::optional<std::string> refuse(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    // A null or empty name is refused before any path is built from it.
    if (name == nullptr || *name == '\0') {
        return "an entry without a name";
    }
    const std::filesystem::path path(name);
    // No ".." at all in a name, even one that would come back inside.
    for (const auto& part : path) {
        if (part == "..") {
            return "'" + std::string(name) + "' climbs out of the archive's folder";
        }
    }
    // With ".." already ruled out, this fails only for empty, absolute or rooted names, hence the
    // message.
    if (!staysInside(path)) {
        return "'" + std::string(name) + "' is an absolute path";
    }
    // Hard links are refused whatever they point to.
    if (archive_entry_hardlink(entry) != nullptr) {
        return "'" + std::string(name) + "' is a hard link";
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        return std::nullopt;
    case AE_IFLNK: {
        // Links point forward only: relative, without "..". A ".." would be taken from the
        // folder a link really lands in, which another link may have moved (a link to "."
        // makes "that/.." the folder above), so no name can be judged by its text alone.
        const char* target = archive_entry_symlink(entry);
        // The substring test refuses ".." anywhere in the target, even inside a component such as
        // "a..b".
        if (target == nullptr || !staysInside(target) ||
            std::string_view(target).find("..") != std::string_view::npos) {
            return "the link '" + std::string(name) + "' points outside the archive's folder";
        }
        return std::nullopt;
    }
    default:
        // Everything other than regular files, folders and symbolic links lands here: character
        // and block devices, pipes and sockets.
        return "'" + std::string(name) + "' is a device, pipe or socket";
    }
}

// Deleters for unique_ptr, so the reader and the writer are freed on every return.
struct ReadCloser {
    void operator()(archive* in) const { archive_read_free(in); }
};
struct WriteCloser {
    void operator()(archive* out) const { archive_write_free(out); }
};

// Copies entries one at a time, returning the first reason for refusal. Counts and declared sizes
// are checked before an entry's header is written: with maxBytes 1000, entries of 600 and 500
// bytes make 1100, so the second is refused before any of it is written. Entries without a set
// size add nothing to the total.
std::optional<std::string> unpackInto(archive* in, archive* out,
                                      const std::filesystem::path& destination,
                                      const Limits& limits) {
    std::uint64_t written = 0;
    std::size_t entries = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int header = archive_read_next_header(in, &entry);
        if (header == ARCHIVE_EOF) {
            // An archive with no entries fails as empty.
            return entries == 0 ? std::optional<std::string>("the archive is empty") : std::nullopt;
        }
        if (header != ARCHIVE_OK) {
            return "the archive is damaged: " + std::string(archive_error_string(in) != nullptr
                                                                ? archive_error_string(in)
                                                                : "unreadable header");
        }
        // With maxEntries 3, the fourth header is refused.
        if (++entries > limits.maxEntries) {
            return "the archive has more than " + std::to_string(limits.maxEntries) + " entries";
        }
        if (auto reason = refuse(entry)) {
            return reason;
        }
        const std::string name = archive_entry_pathname(entry);
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
            written += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (written > limits.maxBytes) {
                return "the archive unpacks to more than " + std::to_string(limits.maxBytes) +
                       " bytes";
            }
        }
        // Only the 0777 permission bits are kept, so setuid, setgid and sticky bits from the
        // archive are dropped.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        // The name is rewritten under the destination; link targets stay as they are, relative to
        // their own folder.
        archive_entry_copy_pathname(entry, (destination / name).c_str());
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            return "writing '" + name + "': " + archive_error_string(out);
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            // The block's offset is passed on to the writer, so each block lands at its position
            // in the file.
            const int read = archive_read_data_block(in, &block, &size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK) {
                return "the archive is damaged at '" + name + "': " +
                       (archive_error_string(in) != nullptr ? archive_error_string(in) : "?");
            }
            if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                return "writing '" + name + "': " + archive_error_string(out);
            }
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) {
            return "writing '" + name + "': " + archive_error_string(out);
        }
    }
}

} // namespace

// Checks in order: the signature and key sizes, the library, the file being regular, its length
// equal to the feed's, a non-zero length, then the signature over every byte of the file. Each
// failure returns its reason; nullopt means the archive matches.
std::optional<std::string> verify(const std::filesystem::path& archive, std::uint64_t length,
                                  std::string_view signature, std::string_view publicKey) {
    if (signature.size() != kSignatureBytes) {
        return "the signature is not " + std::to_string(kSignatureBytes) + " bytes";
    }
    if (publicKey.size() != kPublicKeyBytes) {
        return "the public key is not " + std::to_string(kPublicKeyBytes) + " bytes";
    }
    // sodium_init returns 0 or 1 (already started), both fine; only a negative value is a failure.
    if (sodium_init() < 0) {
        return "the signature library cannot start";
    }
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "the archive cannot be opened: " + systemError(errno);
    }
    struct stat status {};
    // fstat is done on the opened descriptor, so the file checked is the one that is then mapped.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return "the archive is not a file";
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size != length) {
        ::close(fd);
        return "the archive has " + std::to_string(size) + " bytes where the feed says " +
               std::to_string(length);
    }
    // A zero-length file is refused before mapping it.
    if (size == 0) {
        ::close(fd);
        return "the archive is empty";
    }
    const Mapping bytes(fd, static_cast<std::size_t>(size));
    ::close(fd);
    if (bytes.data() == nullptr) {
        return "the archive cannot be read: " + systemError(errno);
    }
    // The signed message is the whole mapped file, `size` bytes long.
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.data()), bytes.data(), size,
            reinterpret_cast<const unsigned char*>(publicKey.data())) != 0) {
        return "the signature does not match the archive";
    }
    return std::nullopt;
}

std::optional<std::string> unpack(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination, Limits limits) {
    std::error_code error;
    // create_directory gives false when the folder already exists, so unpacking never goes into an
    // existing folder; the message then says so.
    if (!std::filesystem::create_directory(destination, error) || error) {
        return "the folder '" + destination.string() + "' cannot be made" +
               (error ? ": " + error.message() : std::string(": it exists"));
    }
    const std::unique_ptr<::archive, ReadCloser> in(archive_read_new());
    // Only the gzip filter and the tar format are enabled, so any other kind of archive fails at
    // open or at its first header.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    const std::unique_ptr<::archive, WriteCloser> out(archive_write_disk_new());
    // Entries are written under the destination's absolute path, which may itself lead through
    // the user's own links; the names and links were checked above, and nothing is replaced.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::optional<std::string> failure;
    if (archive_read_open_filename(in.get(), archive.c_str(), std::size_t{64} * 1024) !=
        ARCHIVE_OK) {
        failure =
            "the archive cannot be opened: " + std::string(archive_error_string(in.get()) != nullptr
                                                               ? archive_error_string(in.get())
                                                               : "?");
    } else {
        failure = unpackInto(in.get(), out.get(), destination, limits);
        // Closing the writer completes its outstanding work, so a failure there counts like any
        // other.
        if (!failure && archive_write_close(out.get()) != ARCHIVE_OK) {
            failure = "finishing the files: " + std::string(archive_error_string(out.get()));
        }
    }
    if (failure) {
        // The destination was created by this call, so removing it on failure takes away only what
        // this unpacking wrote; a removal error is ignored.
        std::filesystem::remove_all(destination, error);
    }
    return failure;
}

} // namespace ostral::UpdateArchive
