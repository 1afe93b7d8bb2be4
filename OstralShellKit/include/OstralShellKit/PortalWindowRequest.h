#pragma once

#include <OstralShellKit/Decoding.h>
#include <OstralShellKit/Uuid.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostral {

// What opens an extra portal window or tab: the path to show and where the window goes. The
// window system keeps it as the value of the window it opened and may store it as JSON
// {"id", "path", "asTab", "beside"}. The main window has none.
struct PortalWindowRequest {
    // A fresh id per request; it ties the request to the window that asked for it.
    Uuid id;
    // A portal path that passes the bridge's path rule, or "/".
    std::string path = "/";
    // Open as a tab of the requesting window.
    bool asTab = false;
    // Open as a window tiled beside the requesting window.
    bool beside = false;

    bool operator==(const PortalWindowRequest&) const = default;

    // The request of a portal window opened without one: a new id, "/", neither tab nor beside.
    static PortalWindowRequest makeDefault();

    Json encode() const;
    // The JSON text of encode(); never throws, even for a path that is not UTF-8.
    std::string encodedText() const;

    // All four keys are required; "id" must be a canonical UUID. A stored value comes back from
    // outside the shell, so a path that fails the path rule is refused (`dataCorrupted` at
    // "path"): resolved against the portal, "//host/x" would lead to another site.
    static decode::Result<PortalWindowRequest> decode(const Json& value);
    static decode::Result<PortalWindowRequest> decode(std::string_view jsonText);
};

// The absolute URL of the portal path `path` resolved against `base` (an absolute URL), as a
// link on a page of `base` would resolve. Absent when no URL can be formed: `base` is not an
// absolute URL, or `path` fails the path rule, which keeps the result on the portal's origin.
std::optional<std::string> resolvePortalURL(std::string_view base, std::string_view path);

} // namespace ostral

template <>
struct std::hash<ostral::PortalWindowRequest> {
    std::size_t operator()(const ostral::PortalWindowRequest& request) const noexcept {
        std::size_t h = std::hash<ostral::Uuid>{}(request.id);
        const auto mix = [&h](std::size_t value) {
            h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        };
        mix(std::hash<std::string>{}(request.path));
        mix(std::hash<bool>{}(request.asTab));
        mix(std::hash<bool>{}(request.beside));
        return h;
    }
};
