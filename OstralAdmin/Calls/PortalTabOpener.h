#pragma once

#include <optional>
#include <string>

namespace ostral {

// Brings the portal up in a new tab, at `path` when one is given (a portal path such as
// "/recruiting?candidate=..."), else at the portal's start page. The window router implements
// it. Main thread only.
class PortalTabOpener {
public:
    virtual ~PortalTabOpener() = default;

    virtual void openTab(const std::optional<std::string>& path) = 0;
};

} // namespace ostral
