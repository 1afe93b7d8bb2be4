#pragma once

#include <OstralShellKit/BridgeCommand.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {

// A window's sidebar as the portal page publishes it, and the path the page shows. The window
// keeps it observable; everything else here is derived on each read.
struct ShellNavigation {
    // Items of one sidebar section, in the page's order.
    struct Group {
        // Absent for the items without a group.
        std::optional<std::string> name;
        std::vector<ShellNavItem> items;
        bool operator==(const Group&) const = default;
    };

    std::vector<ShellNavItem> items;
    std::optional<std::string> activePath;

    bool operator==(const ShellNavigation&) const = default;

    // The sections of the sidebar: the items without a group first (when there are any), then
    // each named group in the order its name first appears.
    std::vector<Group> groups() const;

    // The path of the item that holds the active path: the longest item path p for which the
    // active path is p or begins with p followed by "/", the earliest item among equally long
    // ones. /loads holds /loads/7 but not /loadsx.
    std::optional<std::string> selectedPath() const;

    // The selected item's title, or "Ostral Admin".
    std::string title() const;
};

} // namespace ostral
