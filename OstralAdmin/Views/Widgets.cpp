/*
 * Provides shared helpers for the views: wrapped left-aligned labels, pixel-sized symbols, a
 * centred page column, and the one-time installation of the application style sheet. The other
 * views add the style classes defined here, so each class name they use must match a selector in
 * this sheet. The sheet is assembled from the brand colours and attached to the default screen at
 * application priority, which lets it override the theme for every window on that screen.
 */
#include <OstralAdmin/Views/Widgets.h>
#include <OstralKit/OstralBrand.h>

#include <string>

namespace ostral::views {

// A null styleClass adds no class. Labels are left-aligned and wrap, so long text grows downward
// rather than sideways.
GtkWidget* makeLabel(const char* text, const char* styleClass) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    if (styleClass != nullptr) {
        addStyleClass(label, styleClass);
    }
    return label;
}

// The dialog icon size is only nominal: set_pixel_size overrides it, so a call with 44 draws the
// icon at 44 px.
GtkWidget* makeSymbol(const char* iconName, int pixels, const char* styleClass) {
    GtkWidget* symbol = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(symbol), pixels);
    if (styleClass != nullptr) {
        addStyleClass(symbol, styleClass);
    }
    return symbol;
}

// The column is centred with a 40 px border and 14 px spacing, and expands vertically so that it
// sits in the middle of the page's height. Each item's halign is forced to centre, replacing
// whatever was set before. show_all reveals everything except widgets marked no_show_all.
GtkWidget* makeCenteredPage(std::initializer_list<GtkWidget*> items, const char* styleClass) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (styleClass != nullptr) {
        addStyleClass(page, styleClass);
    }
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(column), 40);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(column, TRUE);
    for (GtkWidget* item : items) {
        gtk_widget_set_halign(item, GTK_ALIGN_CENTER);
        gtk_box_pack_start(GTK_BOX(column), item, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(page), column, TRUE, TRUE, 0);
    gtk_widget_show_all(page);
    return page;
}

// Runs once per process. When no default screen exists yet, it returns without setting installed,
// so a later call made once a display is open still installs the sheet.
void installShellStyle() {
    static bool installed = false;
    GdkScreen* screen = gdk_screen_get_default();
    if (installed || screen == nullptr) {
        return;
    }
    installed = true;
    // The brand hex values are copied into strings so they can be joined into the CSS text.
    const std::string navy(OstralBrand::navy.hex);
    const std::string blue(OstralBrand::blue.hex);
    const std::string css =
        ".ostral-brand { background-color: " + navy +
        "; }\n"
        ".ostral-card { background-color: @theme_bg_color; border-radius: 14px; padding: 28px; }\n"
        ".ostral-error-card { background-color: @theme_bg_color; border-radius: 12px;"
        " padding: 24px; box-shadow: 0 2px 8px alpha(black, 0.25); }\n"
        ".ostral-title { font-weight: bold; font-size: 20pt; }\n"
        ".ostral-title3 { font-weight: bold; font-size: 14pt; }\n"
        ".ostral-secondary { color: alpha(@theme_fg_color, 0.65); }\n"
        ".ostral-callout { font-size: 10.5pt; }\n"
        ".ostral-error { color: rgb(215,0,21); }\n"
        "button.ostral-prominent { background-image: none; background-color: " +
        blue + "; border-color: " + blue +
        "; color: white; }\n"
        "button.ostral-prominent label { color: white; }\n"
        "button.ostral-prominent:disabled { opacity: 0.45; }\n"
        "button.ostral-large { min-height: 34px; }\n"
        ".ostral-badge { background-color: alpha(@theme_fg_color, 0.12); border-radius: 9px;"
        " padding: 0 7px; font-size: 9pt; }\n"
        ".ostral-lock { background-color: @theme_bg_color; }\n"
        ".ostral-call-panel { background-color: shade(@theme_bg_color, 0.93); }\n"
        ".ostral-call-card { background-color: @theme_base_color; border-radius: 12px;"
        " border: 1px solid alpha(@theme_fg_color, 0.12); }\n"
        ".ostral-caption { font-size: 9pt; }\n"
        ".ostral-accent { color: " +
        blue +
        "; }\n"
        ".ostral-ready-bar { background-color: shade(@theme_bg_color, 0.96);"
        " border-bottom: 1px solid alpha(@theme_fg_color, 0.15); }\n"
        ".ostral-semibold { font-weight: 600; }\n"
        ".ostral-digits { font-feature-settings: \"tnum\"; }\n"
        ".ostral-headline { font-weight: bold; font-size: 11.5pt; }\n"
        ".ostral-subheadline { font-size: 10pt; }\n"
        "button.ostral-small { min-height: 22px; padding: 2px 8px; font-size: 9.5pt; }\n"
        ".ostral-sidebar-header { font-weight: bold; font-size: 9pt;"
        " color: alpha(@theme_fg_color, 0.55); }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    // The length is passed explicitly, and the null error argument means parse errors are not
    // reported.
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()),
                                    nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so this local reference can be released.
    g_object_unref(provider);
}

} // namespace ostral::views
