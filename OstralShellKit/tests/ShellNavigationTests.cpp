/*
 * Tests how ShellNavigation groups sidebar items, which item path it selects for the active path,
 * and the window title it takes from that selection. The first two tests run a table of cases
 * under SCOPED_TRACE, so a failed expectation names its case. Every item comes from one helper
 * that fills all fields from the path except the optional group and title.
 */
#include <OstralShellKit/ShellNavigation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostral {
namespace {

// A missing group means the item is ungrouped. An empty title falls back to the path. The helper
// is deterministic, so two items built from the same arguments compare equal; the empty-group case
// builds its expected item a second time and relies on this.
ShellNavItem item(const std::string& path, std::optional<std::string> group = std::nullopt,
                  const std::string& title = "") {
    return ShellNavItem{path, title.empty() ? path : title, path, "doc", std::move(group), {}};
}

TEST(ShellNavigation, GroupsItemsUngroupedFirstThenByFirstAppearance) {
    struct Case {
        std::string name;
        std::vector<ShellNavItem> items;
        std::vector<ShellNavigation::Group> groups;
    };
    const ShellNavItem one = item("/1");
    const ShellNavItem two = item("/2", "Loads");
    const ShellNavItem three = item("/3");
    const ShellNavItem four = item("/4", "Fleet");
    const ShellNavItem five = item("/5", "Loads");
    // Expected order: the ungrouped items come first, then named groups in the order their names
    // first appear, with items kept in input order within each group. For example, in the mixed
    // case "Loads" first appears at /2, before "Fleet" at /4, so Loads precedes Fleet. In the
    // third case, four precedes two, so Fleet comes first.
    const std::vector<Case> cases = {
        {"no items, no groups", {}, {}},
        {"mixed groups",
         {one, two, three, four, five},
         {{std::nullopt, {one, three}}, {"Loads", {two, five}}, {"Fleet", {four}}}},
        {"ungrouped items come first even when they appear last",
         {four, two, one},
         {{std::nullopt, {one}}, {"Fleet", {four}}, {"Loads", {two}}}},
        {"only named groups", {two, four}, {{"Loads", {two}}, {"Fleet", {four}}}},
        {"only ungrouped items", {one, three}, {{std::nullopt, {one, three}}}},
        {"an empty group name is a group of its own",
         {item("/a", ""), one},
         {{std::nullopt, {one}}, {"", {item("/a", "")}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((ShellNavigation{c.items, std::nullopt}).groups(), c.groups);
    }
}

TEST(ShellNavigation, SelectsTheLongestItemPathThatHoldsTheActivePath) {
    struct Case {
        std::string name;
        std::vector<std::string> itemPaths;
        std::optional<std::string> activePath;
        std::optional<std::string> selected;
    };
    // The expectations fit this rule: an item holds the active path when it equals it or is a
    // prefix of it followed by a slash, and the longest such item wins. Thus "/" holds only "/",
    // since "/loadsx" does not start with "//". "/loads/" does not hold "/loads/7", since it would
    // need "/loads//". A query after the item path is not a slash, so it does not match.
    const std::vector<Case> cases = {
        {"a page below an item", {"/", "/loads"}, "/loads/7", "/loads"},
        {"the root itself", {"/", "/loads"}, "/", "/"},
        {"a longer name is not below an item", {"/", "/loads"}, "/loadsx", std::nullopt},
        {"the exact path", {"/", "/loads"}, "/loads", "/loads"},
        {"the deepest of nested items",
         {"/loads", "/loads/open", "/"},
         "/loads/open/3",
         "/loads/open"},
        {"the deepest wins whatever the item order",
         {"/loads/open", "/loads"},
         "/loads/open/3",
         "/loads/open"},
        {"no active path", {"/", "/loads"}, std::nullopt, std::nullopt},
        {"no items", {}, "/loads", std::nullopt},
        {"a query is not a subpath", {"/loads"}, "/loads?tab=2", std::nullopt},
        {"an item path with a trailing slash", {"/loads/"}, "/loads/7", std::nullopt},
        {"the same path twice selects it", {"/fleet", "/fleet"}, "/fleet/9", "/fleet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Items and the active path are filled in through public members on a default-constructed
        // navigation.
        ShellNavigation nav;
        for (const auto& path : c.itemPaths) {
            nav.items.push_back(item(path));
        }
        nav.activePath = c.activePath;
        EXPECT_EQ(nav.selectedPath(), c.selected);
    }
}

TEST(ShellNavigation, TitlesTheWindowAfterTheSelectedItem) {
    // The second and third items share a path but differ in title. The expected "Loads" shows that
    // the first matching item supplies the title.
    ShellNavigation nav{{item("/", std::nullopt, "Home"), item("/loads", "Work", "Loads"),
                         item("/loads", "Work", "Loads again")},
                        std::nullopt};
    EXPECT_EQ(nav.title(), "Ostral Admin");
    // No item holds "/settings" under the rule above, so the default title stays.
    nav.activePath = "/settings";
    EXPECT_EQ(nav.title(), "Ostral Admin");
    nav.activePath = "/";
    EXPECT_EQ(nav.title(), "Home");
    nav.activePath = "/loads/12";
    EXPECT_EQ(nav.title(), "Loads");
    // An active path with no items also falls back to the default title.
    EXPECT_EQ((ShellNavigation{{}, "/loads"}).title(), "Ostral Admin");
}

} // namespace
} // namespace ostral
