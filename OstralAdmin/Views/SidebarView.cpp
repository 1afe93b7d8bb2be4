/*
 * Builds a GTK list-box sidebar from an observable ShellNavigation and keeps it in step with it.
 * The constructor subscribes with observeAndCall, so show runs at once and again on every change.
 * show toggles the spinner, rebuilds the rows only when the item list differs from the one last
 * built, then highlights the row of the selected path. rows_ pairs each item row with its path;
 * header rows never enter it, so they can never be chosen. The selecting_ flag is raised while the
 * view changes rows or selection itself, so the row-selected handler reacts only to the user.
 */
#include <OstralAdmin/Views/SidebarView.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralShellKit/ShellScreens.h>

#include <utility>

namespace ostral::views {

namespace {

constexpr int kMinimumWidth = 190;

// Header rows cannot be selected, activated or focused, so clicks and keyboard navigation pass
// over group titles. They are never added to rows_.
GtkWidget* makeHeaderRow(const std::string& name) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_widget_set_can_focus(row, FALSE);
    GtkWidget* label = makeLabel(name.c_str(), "ostral-sidebar-header");
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_top(label, 10);
    gtk_widget_set_margin_bottom(label, 2);
    gtk_container_add(GTK_CONTAINER(row), label);
    return row;
}

// The title expands and ellipsizes at its end, so a long title is cut rather than widening the
// sidebar. An empty badge and a badge of 0 both give no badge label; a badge of 3 gives a label
// "3" packed at the row's right end.
GtkWidget* makeItemRow(const ShellNavItem& item) {
    GtkWidget* row = gtk_list_box_row_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 10);
    gtk_widget_set_margin_top(box, 5);
    gtk_widget_set_margin_bottom(box, 5);
    const std::string icon = ShellScreens::sidebarIconName(item.symbol);
    GtkWidget* image = gtk_image_new_from_icon_name(icon.c_str(), GTK_ICON_SIZE_MENU);
    GtkWidget* title = gtk_label_new(item.title.c_str());
    gtk_label_set_xalign(GTK_LABEL(title), 0.0F);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);
    // The dereference below is reached only when the optional holds a value, because an empty one
    // yields 0 here.
    if (item.badge.value_or(0) != 0) {
        GtkWidget* badge = gtk_label_new(std::to_string(*item.badge).c_str());
        addStyleClass(badge, "ostral-badge");
        gtk_box_pack_end(GTK_BOX(box), badge, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(row), box);
    return row;
}

} // namespace

SidebarView::SidebarView(support::Observable<ShellNavigation>& nav,
                         std::function<void(const std::string&)> onSelect)
    : nav_(nav)
    , onSelect_(std::move(onSelect)) {
    installShellStyle();
    list_ = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_SINGLE);
    addStyleClass(list_, "sidebar");
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scrolled), list_);

    spinner_ = gtk_spinner_new();
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    // Kept out of the show_all call below; only show decides whether the spinner appears.
    gtk_widget_set_no_show_all(spinner_, TRUE);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), scrolled);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), spinner_);
    // Requests kMinimumWidth pixels of width and leaves the height to the layout (-1).
    gtk_widget_set_size_request(overlay, kMinimumWidth, -1);
    root_ = own(overlay);
    gtk_widget_show_all(overlay);

    signals_.push_back(support::connectSignal<void(GtkListBox*, GtkListBoxRow*)>(
        list_, "row-selected", [this](GtkListBox*, GtkListBoxRow* row) {
            // Selection changes made by rebuild or select are ignored, and a null row is what GTK
            // passes when the selection is cleared.
            if (selecting_ || row == nullptr) {
                return;
            }
            for (const auto& [candidate, path] : rows_) {
                if (candidate == row) {
                    // The path is copied and the loop left at once, because if onSelect_ leads to
                    // a rebuild, rows_ is cleared and path would no longer refer to live data.
                    const std::string chosen = path;
                    onSelect_(chosen);
                    break;
                }
            }
            // The highlight follows the page's active path, not the click: put it back until
            // the page reports where it went.
            select(nav_.get().selectedPath());
        }));
    // observeAndCall runs show with the current value before the constructor returns, so the
    // spinner or the rows are in place from the start.
    navObserver_ = nav_.observeAndCall([this](const ShellNavigation& value) { show(value); });
}

void SidebarView::show(const ShellNavigation& nav) {
    if (nav.items.empty()) {
        gtk_widget_show(spinner_);
        gtk_spinner_start(GTK_SPINNER(spinner_));
    } else {
        gtk_spinner_stop(GTK_SPINNER(spinner_));
        gtk_widget_hide(spinner_);
    }
    // Rebuilding destroys every row. When only the selected path changed, the equal item lists
    // skip that step and the existing rows are kept.
    if (nav.items != shownItems_) {
        rebuild(nav.items, nav);
    }
    select(nav.selectedPath());
}

void SidebarView::rebuild(const std::vector<ShellNavItem>& items, const ShellNavigation& nav) {
    // Destroying the selected row can emit row-selected. The flag keeps that emission from
    // reaching onSelect_.
    selecting_ = true;
    GList* children = gtk_container_get_children(GTK_CONTAINER(list_));
    // Header rows are destroyed here as well, so groups are laid out again from scratch.
    for (GList* child = children; child != nullptr; child = child->next) {
        gtk_widget_destroy(GTK_WIDGET(child->data));
    }
    g_list_free(children);
    rows_.clear();
    for (const ShellNavigation::Group& group : nav.groups()) {
        if (group.name) {
            gtk_list_box_insert(GTK_LIST_BOX(list_), makeHeaderRow(*group.name), -1);
        }
        for (const ShellNavItem& item : group.items) {
            GtkWidget* row = makeItemRow(item);
            gtk_list_box_insert(GTK_LIST_BOX(list_), row, -1);
            rows_.emplace_back(GTK_LIST_BOX_ROW(row), item.path);
        }
    }
    gtk_widget_show_all(list_);
    // Recorded for the comparison in show; items and nav.groups() are expected to describe the
    // same list.
    shownItems_ = items;
    selecting_ = false;
}

// An absent path, or one that matches no row, clears the highlight. If two rows share a path, the
// first in list order is chosen.
void SidebarView::select(const std::optional<std::string>& path) {
    selecting_ = true;
    GtkListBoxRow* chosen = nullptr;
    for (const auto& [row, rowPath] : rows_) {
        if (path && rowPath == *path) {
            chosen = row;
            break;
        }
    }
    if (chosen != nullptr) {
        gtk_list_box_select_row(GTK_LIST_BOX(list_), chosen);
    } else {
        gtk_list_box_unselect_all(GTK_LIST_BOX(list_));
    }
    selecting_ = false;
}

} // namespace ostral::views
