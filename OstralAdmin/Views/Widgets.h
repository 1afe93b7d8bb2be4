#pragma once

#include <Support/GObjectPtr.h>

#include <gtk/gtk.h>

#include <initializer_list>

namespace ostral::views {

// Takes ownership of a newly made widget: sinks its floating reference, so the view that holds
// the pointer keeps the widget alive whether or not a container holds it too.
template <typename T>
support::GObjectPtr<T> own(T* widget) {
    g_object_ref_sink(widget);
    return support::adoptGObject(widget);
}

inline void addStyleClass(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

// A label with the given style classes, left-aligned and wrapping.
GtkWidget* makeLabel(const char* text, const char* styleClass = nullptr);

// A symbol of the icon theme at `pixels`, with a style class when one is given.
GtkWidget* makeSymbol(const char* iconName, int pixels, const char* styleClass = nullptr);

// A page that shows `items` one under another, each centred, 14 pixels apart with 40 around
// them, in the middle of the page (the screens that stand in for the portal); shown.
GtkWidget* makeCenteredPage(std::initializer_list<GtkWidget*> items,
                            const char* styleClass = nullptr);

// Loads the shell's style sheet (brand colours, cards) for the default screen, once.
void installShellStyle();

} // namespace ostral::views
