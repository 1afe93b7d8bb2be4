/*
 * Derives what the sidebar shows from its item list and the active path. It gathers the items into
 * named groups, finds the item that holds the current page, and takes the window title from that
 * item.
 */
#include <OstralShellKit/ShellNavigation.h>

#include <algorithm>

namespace ostral {

std::vector<ShellNavigation::Group> ShellNavigation::groups() const {
    std::vector<Group> result;
    for (const ShellNavItem& item : items) {
        auto group = std::find_if(result.begin(), result.end(),
                                  [&](const Group& g) { return g.name == item.group; });
        if (group == result.end()) {
            result.push_back(Group{item.group, {}});
            group = std::prev(result.end());
        }
        group->items.push_back(item);
    }
    // Groups keep the order in which their names first appear. The group without a name, of which
    // there can be only one, moves to the front without reordering the rest.
    std::stable_partition(result.begin(), result.end(),
                          [](const Group& group) { return !group.name.has_value(); });
    return result;
}

std::optional<std::string> ShellNavigation::selectedPath() const {
    if (!activePath) {
        return std::nullopt;
    }
    const std::string& active = *activePath;
    const ShellNavItem* best = nullptr;
    for (const ShellNavItem& item : items) {
        const std::string& path = item.path;
        // A path holds the active one only up to a segment boundary. For "/calls/42", "/calls"
        // holds, but "/c" does not, because the next character is 'a'.
        const bool holds = active.starts_with(path) &&
                           (active.size() == path.size() || active[path.size()] == '/');
        // Item paths and the active path are ASCII (the bridge's path rule), so their length in
        // bytes is their length in characters.
        if (holds && (best == nullptr || path.size() > best->path.size())) {
            // The strict > keeps the first of equally long matches, so the longest holding path
            // wins.
            best = &item;
        }
    }
    return best ? std::optional<std::string>(best->path) : std::nullopt;
}

std::string ShellNavigation::title() const {
    const auto selected = selectedPath();
    if (selected) {
        for (const ShellNavItem& item : items) {
            if (item.path == *selected) {
                return item.title;
            }
        }
    }
    // With no active path, or none that any item holds, the fixed app title is used.
    return "Ostral Admin";
}

} // namespace ostral
