#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A downloaded update archive: its size and Ed25519 signature checked against the feed, then
// unpacked into a folder of its own. Both refuse rather than guess; the reason they give is
// for the log. Any thread.
namespace ostral::UpdateArchive {

inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;

// Why `archive` is refused, or none when it has exactly `length` bytes and `signature` is the
// Ed25519 signature of those bytes under `publicKey`.
std::optional<std::string> verify(const std::filesystem::path& archive, std::uint64_t length,
                                  std::string_view signature, std::string_view publicKey);

struct Limits {
    // Together, the unpacked files may hold this much, in this many entries.
    std::uint64_t maxBytes = std::uint64_t{4} << 30;
    std::size_t maxEntries = 100'000;
};

// Unpacks a gzip-compressed tar archive into `destination`, which it makes and which must not
// exist. Only files, folders and forward links are taken: an entry that names an absolute path
// or a "..", a link that is absolute or holds a "..", a hard link, a device, more than the
// limits, or anything the system refuses to write (a full disk) fails the whole archive, and
// what was unpacked is removed. File modes keep their permission bits but never set-id bits.
std::optional<std::string> unpack(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination, Limits limits = {});

} // namespace ostral::UpdateArchive
