#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostral {

// The one origin the bridge trusts: the portal's. Scheme and host are kept in lower case (ASCII
// only, so that no other script's letters can fold into a trusted host name); a port of 0 means
// the URL named none.
struct BridgeOrigin {
    std::string scheme;
    std::string host;
    int port = 0;

    // Scheme and host are lower-cased; the port is taken as given.
    BridgeOrigin(std::string_view scheme, std::string_view host, int port);

    // The origin of an absolute URL: its scheme and host (empty when it has none) and its
    // explicit port, or 0. Text that does not parse as an absolute URL has no origin.
    static std::optional<BridgeOrigin> fromUrl(std::string_view url);

    bool operator==(const BridgeOrigin&) const = default;
};

// What the web engine reports about the frame that posted a bridge message. Scheme and host are
// as the engine reported them; the engine reports port 0 for the scheme's default port.
struct BridgeMessageSource {
    bool isMainFrame = false;
    std::string scheme;
    std::string host;
    int port = 0;

    bool operator==(const BridgeMessageSource&) const = default;
};

} // namespace ostral
