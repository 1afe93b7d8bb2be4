/*
 * Manages the application's toplevel windows, each a notebook of ShellPage tabs, and acts as the
 * window system the router drives. ShellWindows owns the toplevels through unique pointers and
 * drops one in forget once its GTK window is destroyed. A toplevel holds its pages through shared
 * pointers, and each page points back at its toplevel; that pointer is cleared when the page is
 * taken out or the toplevel goes. ShellPage answers the router's window questions through its
 * current toplevel and does nothing, or reports defaults, while it has none. Each toplevel
 * installs page actions that reach the current page's shell and follow the owner's page-command
 * switch.
 */
#include <OstralAdmin/Views/ShellWindows.h>
#include <OstralAdmin/Views/Widgets.h>

#include <algorithm>
#include <utility>

namespace ostral::views {

namespace {

// Size request of every notebook, so no window can be sized below this.
constexpr int kMinimumWidth = 720;
constexpr int kMinimumHeight = 640;
// Starting size of each new window, before any setFrame.
constexpr int kDefaultWidth = 1180;
constexpr int kDefaultHeight = 780;

// Source of ShellPage numbers: a process-wide count starting at 1, never reused.
long nextWindowNumber() {
    static long number = 0;
    return ++number;
}

// A null monitor gives nothing; otherwise the monitor's work area becomes a frame.
std::optional<WindowFrame> workAreaOf(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return WindowFrame{area.x, area.y, area.width, area.height};
}

// Runs `work` once from the main loop, at `priority`.
void runOnce(int priority, std::function<void()> work) {
    // The work is moved onto the heap, and the destroy notify deletes it after the single run or
    // if the source is removed first.
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

std::shared_ptr<ShellPage> ShellPage::create(ShellEnvironment& env, std::string identifier,
                                             std::optional<PortalWindowRequest> request) {
    // make_shared comes first because the root view takes weak_from_this, which is empty until a
    // shared_ptr owns the page; that is why construction and root creation are split.
    auto page = std::make_shared<ShellPage>(std::move(identifier), std::move(request));
    page->root_ = std::make_unique<RootView>(env, page->request_, page->weak_from_this());

    // The tab label: a title ellipsized past 24 characters, then a close button.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    GtkWidget* label = gtk_label_new("Ostral Admin");
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 24);
    GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(close, FALSE);
    gtk_widget_set_tooltip_text(close, "Close Tab");
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_widget_show_all(box);
    page->tabLabel_ = own(box);
    // The close button and the title observer hold only a weak pointer, so the tab label's
    // callbacks never keep the page alive.
    const std::weak_ptr<ShellPage> weak = page;
    page->signals_.push_back(
        support::connectSignal<void(GtkButton*)>(close, "clicked", [weak](GtkButton*) {
            if (auto self = weak.lock()) {
                self->close();
            }
        }));
    // Each title the observer reports goes to the tab label and, while the page sits in a
    // toplevel, to updateTitle, which shows it only if this page is current.
    page->titleObserver_ =
        page->root_->title().observeAndCall([weak, label](const std::string& title) {
            gtk_label_set_text(GTK_LABEL(label), title.c_str());
            if (auto self = weak.lock(); self && self->toplevel_ != nullptr) {
                self->toplevel_->updateTitle();
            }
        });
    return page;
}

// Each page takes the next number, so no two pages share one.
ShellPage::ShellPage(std::string identifier, std::optional<PortalWindowRequest> request)
    : identifier_(std::move(identifier))
    , number_(nextWindowNumber())
    , request_(std::move(request)) {}

ShellPage::~ShellPage() {
    // The title observer is dropped before the root view it watches.
    titleObserver_.unsubscribe();
    root_.reset();
}

// False with no toplevel, a hidden window or an iconified one; this describes the window, not
// whether this tab is the one on top.
bool ShellPage::isVisible() const {
    return toplevel_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(toplevel_->window())) &&
           !toplevel_->isIconified();
}

bool ShellPage::isMiniaturized() const {
    return toplevel_ != nullptr && toplevel_->isIconified();
}

bool ShellPage::isKey() const {
    // Key means the window is active and this page is its selected tab, so a background tab of the
    // active window is not key.
    return toplevel_ != nullptr && toplevel_->isActive() && toplevel_->currentPage() == this;
}

bool ShellPage::isFullScreen() const {
    return toplevel_ != nullptr && toplevel_->isFullScreen();
}

WindowFrame ShellPage::frame() const {
    // Without a toplevel, the frame keeps WindowFrame's default values.
    WindowFrame frame;
    if (toplevel_ != nullptr) {
        gtk_window_get_position(toplevel_->window(), &frame.x, &frame.y);
        gtk_window_get_size(toplevel_->window(), &frame.width, &frame.height);
    }
    return frame;
}

void ShellPage::setFrame(const WindowFrame& frame) {
    if (toplevel_ == nullptr) {
        return;
    }
    gtk_window_move(toplevel_->window(), frame.x, frame.y);
    // Width and height are raised to at least 1, so a 0×0 frame resizes to 1×1; gtk_window_resize
    // refuses sizes below 1.
    gtk_window_resize(toplevel_->window(), std::max(frame.width, 1), std::max(frame.height, 1));
}

// Nothing until the window is realized and has a GdkWindow; then the work area of the monitor
// holding the largest part of it.
std::optional<WindowFrame> ShellPage::workArea() const {
    if (toplevel_ == nullptr) {
        return std::nullopt;
    }
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(toplevel_->window()));
    if (window == nullptr) {
        return std::nullopt;
    }
    return workAreaOf(gdk_display_get_monitor_at_window(gdk_window_get_display(window), window));
}

void ShellPage::deminiaturize() {
    if (toplevel_ != nullptr) {
        gtk_window_deiconify(toplevel_->window());
    }
}

void ShellPage::makeKeyAndOrderFront() {
    if (toplevel_ != nullptr) {
        // Selects this tab first, then raises its window.
        toplevel_->setCurrentPage(*this);
        toplevel_->present();
    }
}

void ShellPage::close() {
    // The router may drop its last interest in this page while it hears the signal.
    const auto keep = shared_from_this();
    // willClose goes out while the page is still in its toplevel; takePage then removes it and
    // destroys the window when it was the last tab.
    willClose_.emit();
    if (toplevel_ != nullptr) {
        toplevel_->takePage(*this);
    }
}

void ShellPage::addAsTabOf(PortalWindow& host) {
    // Moves this page into host's toplevel, just after host's tab. Nothing happens when host is
    // not a ShellPage, is this page, has no toplevel, or already shares this page's toplevel.
    auto* hostPage = dynamic_cast<ShellPage*>(&host);
    if (hostPage == nullptr || hostPage == this || hostPage->toplevel_ == nullptr ||
        hostPage->toplevel_ == toplevel_) {
        return;
    }
    // takePage keeps the page alive across the move, even when it destroys the old toplevel
    // because this was its only tab; a page without a toplevel is kept by shared_from_this
    // instead.
    const std::shared_ptr<ShellPage> keep =
        toplevel_ != nullptr ? toplevel_->takePage(*this) : shared_from_this();
    hostPage->toplevel_->addPage(keep, hostPage);
}

ShellWindows::ShellWindows(GtkApplication* app)
    : app_(app) {}

ShellWindows::~ShellWindows() {
    // destroy ends in the destroy handler, which calls forget and erases the toplevel, so the
    // vector shrinks every round.
    while (!toplevels_.empty()) {
        toplevels_.back()->destroy();
    }
}

void ShellWindows::openMain() {
    // Any page named main, in any toplevel, is deiconified, selected and presented; a new toplevel
    // is made only when none exists.
    for (const auto& toplevel : toplevels_) {
        for (const auto& page : toplevel->pages()) {
            if (page->identifier() == "main") {
                gtk_window_deiconify(toplevel->window());
                toplevel->setCurrentPage(*page);
                toplevel->present();
                return;
            }
        }
    }
    ShellToplevel& toplevel = newToplevel();
    // env_ must already be set through setEnvironment.
    toplevel.addPage(ShellPage::create(*env_, "main", std::nullopt));
    toplevel.present();
}

void ShellWindows::openPortal(const PortalWindowRequest& request) {
    // Every request first gets its own toplevel; the page's identifier is "portal-" followed by
    // the lowercased request id.
    ShellToplevel& toplevel = newToplevel();
    auto page = ShellPage::create(*env_, "portal-" + request.id.lowercased(), request);
    toplevel.addPage(page);
    if (!request.asTab) {
        toplevel.present();
        return;
    }
    // A tab moves into its host's window when it registers, which the main loop does first;
    // its own window shows only when it stayed alone (the host went away meanwhile).
    defer([this, weak = std::weak_ptr<ShellPage>(page), top = &toplevel] {
        // top is a raw pointer, so it is checked against toplevels_ before use, because the tab's
        // move may have destroyed that window; it is presented only while the page is still its
        // current tab.
        auto self = weak.lock();
        const auto& all = toplevels_;
        const bool alive = std::any_of(all.begin(), all.end(),
                                       [top](const auto& each) { return each.get() == top; });
        if (self && alive && top->currentPage() == self.get()) {
            top->present();
        }
    });
}

ShellToplevel* ShellWindows::frontToplevel() const {
    // The first active toplevel wins; with none active, the last one made; with none at all,
    // nullptr.
    for (const auto& toplevel : toplevels_) {
        if (toplevel->isActive()) {
            return toplevel.get();
        }
    }
    return toplevels_.empty() ? nullptr : toplevels_.back().get();
}

std::vector<ShellToplevel*> ShellWindows::toplevels() const {
    // Non-owning pointers, valid until forget removes that toplevel.
    std::vector<ShellToplevel*> result;
    result.reserve(toplevels_.size());
    for (const auto& toplevel : toplevels_) {
        result.push_back(toplevel.get());
    }
    return result;
}

void ShellWindows::forget(ShellToplevel* toplevel) {
    // Unknown pointers are ignored, which also covers a second call. Moving the unique_ptr out
    // before erasing means the toplevel is deleted only after it has left the vector.
    const auto found =
        std::find_if(toplevels_.begin(), toplevels_.end(),
                     [toplevel](const auto& each) { return each.get() == toplevel; });
    if (found == toplevels_.end()) {
        return;
    }
    const std::unique_ptr<ShellToplevel> gone = std::move(*found);
    toplevels_.erase(found);
}

// Presenting the window that the router brings forward raises the application too, so there
// is nothing more to do here.
void ShellWindows::activateApplication() {}

std::optional<WindowFrame> ShellWindows::mainWorkArea() const {
    // The primary monitor, else the first one; nothing when there is no display or no monitor.
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    return workAreaOf(monitor);
}

void ShellWindows::defer(std::function<void()> work) {
    // Default priority, so this runs before low-priority afterRedraw work queued at the same time.
    runOnce(G_PRIORITY_DEFAULT, std::move(work));
}

void ShellWindows::afterRedraw(std::function<void()> work) {
    // Below GTK's redraw priority: the windows have drawn what changed before it runs.
    runOnce(G_PRIORITY_LOW, std::move(work));
}

ShellToplevel& ShellWindows::newToplevel() {
    toplevels_.push_back(std::make_unique<ShellToplevel>(*this, app_));
    ShellToplevel& toplevel = *toplevels_.back();
    // The hook runs after the toplevel is already in toplevels_.
    if (onNewToplevel) {
        onNewToplevel(toplevel);
    }
    return toplevel;
}

ShellToplevel::ShellToplevel(ShellWindows& owner, GtkApplication* app)
    : owner_(owner) {
    window_ = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window_), "Ostral Admin");
    gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "com.ostral.admin");
    notebook_ = gtk_notebook_new();
    gtk_notebook_set_show_border(GTK_NOTEBOOK(notebook_), FALSE);
    gtk_notebook_set_scrollable(GTK_NOTEBOOK(notebook_), TRUE);
    // The minimum size sits on the notebook, so the window cannot shrink below it.
    gtk_widget_set_size_request(notebook_, kMinimumWidth, kMinimumHeight);
    gtk_container_add(GTK_CONTAINER(window_), notebook_);
    gtk_widget_show(notebook_);
    installActions();

    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEvent*)>(
        window_, "delete-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
            // On a close request every page hears willClose. The loop walks a copy because
            // listeners may take pages out, and returning FALSE lets the window close.
            const auto closing = pages_;
            for (const auto& page : closing) {
                page->willClose().emit();
            }
            return FALSE;
        }));
    signals_.push_back(
        support::connectSignal<void(GtkWidget*)>(window_, "destroy", [this](GtkWidget*) {
            // destroying_ keeps the destructor from destroying the window again; forget then
            // deletes this object, so nothing of it may be touched afterwards.
            destroying_ = true;
            owner_.forget(this);
        }));
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEventWindowState*)>(
        window_, "window-state-event", [this](GtkWidget*, GdkEventWindowState* event) -> gboolean {
            // Both flags follow the latest window-state event; isIconified and isFullScreen read
            // them.
            iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
            fullScreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            return FALSE;
        }));
    signals_.push_back(support::connectSignal<void(GObject*, GParamSpec*)>(
        window_, "notify::is-active", [this](GObject*, GParamSpec*) {
            // When the window turns active, its current page becomes key; keep holds the page
            // through listeners that might close it.
            if (ShellPage* page = currentPage(); page != nullptr && isActive()) {
                const auto keep = page->shared_from_this();
                page->becameKey().emit();
            }
        }));
    signals_.push_back(support::connectSignal<void(GtkNotebook*, GtkWidget*, guint)>(
        notebook_, "switch-page",
        [this](GtkNotebook*, GtkWidget*, guint) {
            updateTitle();
            if (ShellPage* page = currentPage(); page != nullptr) {
                page->root().focus();
                if (isActive()) {
                    const auto keep = page->shared_from_this();
                    page->becameKey().emit();
                }
            }
        },
        G_CONNECT_AFTER));
}

ShellToplevel::~ShellToplevel() {
    signals_.clear();
    // destroying_ set by destroy or by the destroy handler means the window is already gone; only
    // otherwise is it destroyed here. Every remaining page then loses its back pointer.
    if (!destroying_) {
        destroying_ = true;
        gtk_widget_destroy(window_);
    }
    for (const auto& page : pages_) {
        page->toplevel_ = nullptr;
    }
}

void ShellToplevel::addPage(const std::shared_ptr<ShellPage>& page, const ShellPage* after) {
    // after decides the position: just after its tab, or the end (-1) when after is null or not in
    // this notebook. For example, after at index 2 gives position 3. The new page becomes current,
    // and tabs show once there are two pages.
    int position = -1;
    if (after != nullptr) {
        const int index = gtk_notebook_page_num(GTK_NOTEBOOK(notebook_), after->widget());
        position = index < 0 ? -1 : index + 1;
    }
    page->toplevel_ = this;
    pages_.push_back(page);
    const int index = gtk_notebook_insert_page(GTK_NOTEBOOK(notebook_), page->widget(),
                                               page->tabLabel(), position);
    gtk_notebook_set_tab_reorderable(GTK_NOTEBOOK(notebook_), page->widget(), TRUE);
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook_), pages_.size() > 1);
    gtk_widget_show(page->widget());
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), index);
    updateTitle();
}

std::shared_ptr<ShellPage> ShellToplevel::takePage(ShellPage& page) {
    // Returns null when the page is not here. The shared pointer is copied before the erase, so
    // the page survives its removal and the caller holds it.
    const auto found = std::find_if(pages_.begin(), pages_.end(),
                                    [&page](const auto& each) { return each.get() == &page; });
    if (found == pages_.end()) {
        return nullptr;
    }
    std::shared_ptr<ShellPage> keep = *found;
    pages_.erase(found);
    const int index = gtk_notebook_page_num(GTK_NOTEBOOK(notebook_), page.widget());
    if (index >= 0) {
        gtk_notebook_remove_page(GTK_NOTEBOOK(notebook_), index);
    }
    page.toplevel_ = nullptr;
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook_), pages_.size() > 1);
    if (pages_.empty() && !destroying_) {
        // Destroying the window ends this object; nothing of it is touched afterwards.
        destroy();
        return keep;
    }
    updateTitle();
    return keep;
}

ShellPage* ShellToplevel::currentPage() const {
    // Maps the notebook's current child back to its page; null when nothing is selected or the
    // child is not one of pages_.
    const int index = gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook_));
    GtkWidget* child =
        index < 0 ? nullptr : gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook_), index);
    for (const auto& page : pages_) {
        if (page->widget() == child) {
            return page.get();
        }
    }
    return nullptr;
}

void ShellToplevel::setCurrentPage(const ShellPage& page) {
    const int index = gtk_notebook_page_num(GTK_NOTEBOOK(notebook_), page.widget());
    if (index >= 0) {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), index);
    }
}

bool ShellToplevel::isActive() const {
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

void ShellToplevel::present() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void ShellToplevel::destroy() {
    // Marks the window as going before destroying it, so the destructor, reached through forget in
    // the destroy handler, does not destroy it a second time.
    destroying_ = true;
    gtk_widget_destroy(window_);
}

void ShellToplevel::updateTitle() {
    ShellPage* page = currentPage();
    // Falls back to the application name when no page is current.
    const std::string title = page != nullptr ? page->root().title().get() : "Ostral Admin";
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void ShellToplevel::withShell(const std::function<void(ShellWindow&)>& action) {
    // Skipped when no page is current or its root view shows no shell.
    if (ShellPage* page = currentPage(); page != nullptr && page->root().shell() != nullptr) {
        action(*page->root().shell());
    }
}

void ShellToplevel::closeCurrentPage() {
    if (ShellPage* page = currentPage()) {
        page->close();
    }
}

void ShellWindows::setPageCommandsEnabled(bool enabled) {
    // The flag is stored so toplevels made later start in the same state, which installActions
    // reads.
    pageCommandsEnabled_ = enabled;
    for (const auto& toplevel : toplevels_) {
        toplevel->enablePageCommands(enabled);
    }
}

void ShellToplevel::enablePageCommands(bool enabled) {
    for (const char* name : {"back", "forward", "reload", "item", "close-tab"}) {
        // Actions that are not found are skipped.
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window_), name);
        if (action != nullptr) {
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
        }
    }
}

void ShellToplevel::installActions() {
    // Each entry's lambda captures nothing, so it converts to a plain function pointer in a static
    // table; only "item" takes a parameter, an int32.
    struct Entry {
        const char* name;
        void (*run)(ShellToplevel&, GVariant*);
        const char* parameterType;
    };
    static constexpr Entry entries[] = {
        {"back", [](ShellToplevel& self, GVariant*) { self.withShell(&ShellWindow::goBack); },
         nullptr},
        {"forward", [](ShellToplevel& self, GVariant*) { self.withShell(&ShellWindow::goForward); },
         nullptr},
        {"reload", [](ShellToplevel& self, GVariant*) { self.withShell(&ShellWindow::reload); },
         nullptr},
        {"item",
         [](ShellToplevel& self, GVariant* parameter) {
             // The number is 1-based: 3 selects index 2, and 0 or a negative number does nothing.
             const gint32 number = g_variant_get_int32(parameter);
             if (number >= 1) {
                 self.withShell([number](ShellWindow& shell) {
                     shell.selectItem(static_cast<std::size_t>(number - 1));
                 });
             }
         },
         "i"},
        {"close-tab", [](ShellToplevel& self, GVariant*) { self.closeCurrentPage(); }, nullptr},
    };
    for (const Entry& entry : entries) {
        const GVariantType* type =
            entry.parameterType != nullptr ? G_VARIANT_TYPE(entry.parameterType) : nullptr;
        GSimpleAction* action = g_simple_action_new(entry.name, type);
        signals_.push_back(support::connectSignal<void(GSimpleAction*, GVariant*)>(
            action, "activate", [this, run = entry.run](GSimpleAction*, GVariant* parameter) {
                run(*this, parameter);
            }));
        g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action));
        // The action map takes its own reference when the action is added, so this one is
        // released.
        g_object_unref(action);
    }
    // New windows start in the owner's current page-command state, for example disabled when made
    // while the desk is locked.
    enablePageCommands(owner_.pageCommandsEnabled());
}

} // namespace ostral::views
