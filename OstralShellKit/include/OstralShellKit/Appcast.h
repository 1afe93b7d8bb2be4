#pragma once

#include <OstralShellKit/ShellVersion.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The update feed: an RSS document with one item per release of the application, each naming
// its archive (the enclosure's address and length) and the archive's Ed25519 signature.
//
//     <rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
//       <channel><item>
//         <sparkle:version>142</sparkle:version>
//         <sparkle:shortVersionString>1.4.2</sparkle:shortVersionString>
//         <sparkle:minimumSystemVersion>12</sparkle:minimumSystemVersion>
//         <enclosure url="https://…/ostral-admin-1.4.2.tar.gz" length="31457280"
//                    type="application/octet-stream" sparkle:edSignature="<base64>"/>
//       </item></channel>
//     </rss>
//
// The versions may also stand as attributes of the enclosure. The document comes from the
// network: it is read with GLib's markup parser (no DTDs, no external entities), within the
// size limits below, and an item that lacks what an update needs is left out with its reason
// rather than spoiling the others.
namespace ostral {

struct AppcastItem {
    // The build version and the version shown to people and compared.
    std::string version;
    ShellVersion shortVersion;
    std::optional<std::string> minimumSystemVersion;
    std::string url;
    std::uint64_t length = 0;
    // The 64 bytes of the Ed25519 signature of the archive.
    std::string signature;

    bool operator==(const AppcastItem&) const = default;
};

struct Appcast {
    // The largest feed read, the most items kept, and the largest archive accepted.
    static constexpr std::size_t kMaxDocumentBytes = 1 << 20;
    static constexpr std::size_t kMaxItems = 500;
    static constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

    std::vector<AppcastItem> items;
    // One line per item left out: its position and why.
    std::vector<std::string> skipped;

    // The feed, or why it cannot be read at all.
    static std::variant<Appcast, std::string> parse(std::string_view document);

    // The item with the highest version above `running`; none when nothing is newer.
    std::optional<AppcastItem> newest(const ShellVersion& running) const;
};

} // namespace ostral
