/*
 * Shows one card per listed call in a borderless utility window that does not accept focus, is
 * kept above other windows and is stuck to every workspace. update receives the call list, builds
 * the window when it is first needed, shows or hides it, and starts or stops a one-second GLib
 * timer that calls refresh. refresh matches cards_ to calls_: it keeps existing widgets, builds
 * new ones and fills each card from CallSurfaces::callCard. place picks a monitor through
 * CallSurfaces and moves the window into that monitor's work area, and the configure-event handler
 * calls place again whenever the window's size changes.
 */
#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Views/CallPanelView.h>
#include <OstralAdmin/Views/Widgets.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace ostral::views {

namespace {

constexpr int kCardSpacing = 8;
constexpr int kCardPadding = 12;
constexpr int kRowSpacing = 6;

// The silenced symbol gets the muted-notifications icon; every other symbol, including an unknown
// one, gets the call icon.
const char* iconForSymbol(const std::string& symbol) {
    return symbol == CallSurfaces::kSilencedSymbol ? "notifications-disabled-symbolic"
                                                   : "call-start-symbolic";
}

// Wall-clock time truncated to whole microseconds. refresh takes it once, so every card of one
// tick is computed at the same instant.
Date now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

} // namespace

// One call's card. Its widgets are made once and their texts updated on every tick, so that a
// button under the pointer stays the same widget while it is clicked.
struct CallPanelController::Card {
    Uuid id;
    GtkWidget* root = nullptr;
    GtkWidget* symbol = nullptr;
    GtkWidget* line = nullptr;
    GtkWidget* remaining = nullptr;
    GtkWidget* caller = nullptr;
    GtkWidget* number = nullptr;
    GtkWidget* contextSlot = nullptr;
    GtkWidget* openCard = nullptr;
    GtkWidget* bar = nullptr;
    // The context last built into contextSlot. apply compares against it, so the slot's widgets
    // are torn down and rebuilt only when the context changes, not on every tick.
    std::optional<CallSurfaces::CardContext> shownContext;
    // Connections to this card's button clicks; refresh and the destructor clear them before the
    // card's widgets go.
    std::vector<support::SignalConnection> signals;

    void apply(const CallSurfaces::CallCard& card) {
        gtk_image_set_from_icon_name(GTK_IMAGE(symbol), iconForSymbol(card.symbol),
                                     GTK_ICON_SIZE_MENU);
        gtk_label_set_text(GTK_LABEL(line), card.lineName.c_str());
        gtk_label_set_text(GTK_LABEL(remaining), card.remainingText.c_str());
        gtk_label_set_text(GTK_LABEL(caller), card.caller.c_str());
        gtk_label_set_text(GTK_LABEL(number), card.number.c_str());
        gtk_widget_set_visible(openCard, card.canOpenCard);
        // barValue is divided by the ring window, which must use the same units; for example, 15
        // of a 30 window gives a fraction of 0.5.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar),
                                      card.barValue / CallRegistry::ringWindow);
        if (shownContext != card.context) {
            showContext(card.context);
        }
    }

    void showContext(const CallSurfaces::CardContext& context) {
        shownContext = context;
        // Every earlier child of the slot is destroyed first, so the slot holds only the new
        // context's widgets; Kind::none leaves it empty.
        gtk_container_foreach(
            GTK_CONTAINER(contextSlot),
            [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
        using Kind = CallSurfaces::CardContext::Kind;
        switch (context.kind) {
        case Kind::loading: {
            GtkWidget* spinner = gtk_spinner_new();
            gtk_spinner_start(GTK_SPINNER(spinner));
            gtk_widget_set_halign(spinner, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(contextSlot), spinner, FALSE, FALSE, 0);
            break;
        }
        case Kind::failed: {
            GtkWidget* label = makeLabel("Details unavailable", "ostral-caption");
            addStyleClass(label, "ostral-secondary");
            gtk_box_pack_start(GTK_BOX(contextSlot), label, FALSE, FALSE, 0);
            break;
        }
        case Kind::none:
            break;
        case Kind::fields: {
            GtkWidget* grid = gtk_grid_new();
            gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
            gtk_grid_set_row_spacing(GTK_GRID(grid), 2);
            int row = 0;
            for (const CallContextField& field : context.fields) {
                GtkWidget* label = makeLabel(field.label.c_str(), "ostral-caption");
                addStyleClass(label, "ostral-secondary");
                gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
                GtkWidget* value = makeLabel(field.value.c_str(), "ostral-caption");
                // Values take at most two lines, are ellipsized at the end and are held to 36
                // characters wide, so one long value does not widen the panel.
                gtk_label_set_lines(GTK_LABEL(value), 2);
                gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_END);
                gtk_label_set_max_width_chars(GTK_LABEL(value), 36);
                gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
                gtk_grid_attach(GTK_GRID(grid), value, 1, row, 1, 1);
                ++row;
            }
            gtk_box_pack_start(GTK_BOX(contextSlot), grid, FALSE, FALSE, 0);
            break;
        }
        }
        // GTK 3 creates the packed children hidden, so the slot is shown together with all of
        // them.
        gtk_widget_show_all(contextSlot);
    }
};

CallPanelController::CallPanelController(CallCenter& center, std::function<void()> focusQuo)
    : center_(center)
    , focusQuo_(std::move(focusQuo)) {}

// The timer is stopped first so that no tick runs refresh during teardown. Observers and signal
// connections are dropped before the window is destroyed, so none of their handlers fires while
// the widgets are being torn down.
CallPanelController::~CallPanelController() {
    stopTicking();
    contextObserver_.unsubscribe();
    configObserver_.unsubscribe();
    signals_.clear();
    for (auto& card : cards_) {
        card->signals.clear();
    }
    if (window_) {
        gtk_widget_destroy(window_.get());
    }
}

// Called only from update, the first time a non-empty call list arrives.
void CallPanelController::makeWindow() {
    installShellStyle();
    window_ = own(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, "Calls");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    // Never the keyboard's: the person keeps typing where they were. Clicks still act, as a
    // window without the input focus receives its pointer events.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // The height of 200 is only a starting value; update resizes the window to its natural size
    // before showing it.
    gtk_window_set_default_size(window, CallSurfaces::kPanelWidth, 200);
    addStyleClass(window_.get(), "ostral-call-panel");

    stack_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, kCardSpacing);
    gtk_container_set_border_width(GTK_CONTAINER(stack_), kCardSpacing);
    // The stack asks for the panel width and leaves the height free, so cards are laid out at that
    // width and the window's height follows the number of cards.
    gtk_widget_set_size_request(stack_, CallSurfaces::kPanelWidth, -1);
    gtk_container_add(GTK_CONTAINER(window), stack_);
    gtk_widget_show(stack_);

    // The panel grows and shrinks with its cards; each new size moves it back into its corner.
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEventConfigure*)>(
        window_.get(), "configure-event",
        [weak = weak_from_this()](GtkWidget*, GdkEventConfigure* event) -> gboolean {
            if (auto self = weak.lock()) {
                self->sizeChanged(event->width, event->height);
            }
            return FALSE;
        }));

    // Context and config changes redraw the cards at once instead of waiting for the next tick.
    contextObserver_ = center_.contexts().observe([this](const auto&) { refresh(); });
    configObserver_ = center_.config().observe([this](const auto&) { refresh(); });
}

// calls_ is replaced first because refresh reads it. An empty list hides the window and then runs
// refresh, which destroys every card; the window itself is kept for the next call.
void CallPanelController::update(const std::vector<ActiveCall>& panel) {
    calls_ = panel;
    if (panel.empty()) {
        stopTicking();
        if (window_ && gtk_widget_get_visible(window_.get())) {
            log_.notice("panel hidden");
        }
        if (window_) {
            gtk_widget_hide(window_.get());
        }
        refresh();
        return;
    }
    if (!window_) {
        makeWindow();
    }
    refresh();
    if (!gtk_widget_get_visible(window_.get())) {
        // Shown at its natural size, so that the first placement already fits the cards.
        GtkRequisition natural{};
        // The recorded sizes match what the window is about to get, so the configure-event that
        // comes from showing it at this size returns early in sizeChanged instead of placing the
        // window twice.
        gtk_widget_get_preferred_size(window_.get(), nullptr, &natural);
        gtk_window_resize(window(), natural.width, natural.height);
        placedWidth_ = natural.width;
        placedHeight_ = natural.height;
        const std::optional<std::string> screen = place();
        log_.notice("panel shown count={} screen={}", panel.size(), screen.value_or("unknown"));
        gtk_widget_show(window_.get());
    }
    // startTicking returns at once when a timer is already running, so repeated updates keep a
    // single timer.
    startTicking();
    // Forward, whichever application is active; raising does not take the focus.
    GdkWindow* surface = gtk_widget_get_window(window_.get());
    if (surface != nullptr) {
        gdk_window_raise(surface);
    }
}

// Runs from update, from the timer and from the context and config observers; before the window
// exists there is nothing to draw into.
void CallPanelController::refresh() {
    if (!window_) {
        return;
    }
    const Date at = now();
    const ShellConfig& config = center_.config().get();
    const auto& contexts = center_.contexts().get();

    // Cards of calls that left the list go; the others stay the same widgets.
    const std::size_t cardsBefore = cards_.size();
    // erase_if keeps the surviving cards in their order. A card whose id no longer appears in
    // calls_ loses its connections, and then its root is destroyed, which also takes it out of
    // stack_.
    std::erase_if(cards_, [this](const std::unique_ptr<Card>& card) {
        const bool listed = std::any_of(calls_.begin(), calls_.end(), [&card](const auto& call) {
            return call.call.id == card->id;
        });
        if (!listed) {
            card->signals.clear();
            gtk_widget_destroy(card->root);
        }
        return !listed;
    });
    if (cards_.size() < cardsBefore) {
        // A window keeps the size it had; asking for less lets it shrink to what the cards need.
        gtk_window_resize(window(), CallSurfaces::kPanelWidth, 1);
    }

    // position follows the order of calls_, so both reused and new cards end up in the order of
    // the call list.
    int position = 0;
    for (const ActiveCall& call : calls_) {
        auto found = std::find_if(cards_.begin(), cards_.end(),
                                  [&call](const auto& card) { return card->id == call.call.id; });
        Card* card = nullptr;
        if (found == cards_.end()) {
            // A new card builds its widgets here once; after that, apply only changes their
            // content.
            cards_.push_back(std::make_unique<Card>());
            card = cards_.back().get();
            card->id = call.call.id;
            card->root = gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
            gtk_container_set_border_width(GTK_CONTAINER(card->root), kCardPadding);
            addStyleClass(card->root, "ostral-call-card");

            GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
            card->symbol = gtk_image_new();
            card->line = makeLabel("", "ostral-caption");
            gtk_label_set_line_wrap(GTK_LABEL(card->line), FALSE);
            gtk_label_set_ellipsize(GTK_LABEL(card->line), PANGO_ELLIPSIZE_END);
            addStyleClass(card->line, "ostral-secondary");
            addStyleClass(card->line, "ostral-semibold");
            card->remaining = makeLabel("", "ostral-caption");
            gtk_label_set_line_wrap(GTK_LABEL(card->remaining), FALSE);
            addStyleClass(card->remaining, "ostral-secondary");
            addStyleClass(card->remaining, "ostral-digits");
            gtk_box_pack_start(GTK_BOX(header), card->symbol, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(header), card->line, TRUE, TRUE, 0);
            gtk_box_pack_end(GTK_BOX(header), card->remaining, FALSE, FALSE, 0);

            card->caller = makeLabel("", "ostral-headline");
            card->number = makeLabel("", "ostral-subheadline");
            addStyleClass(card->number, "ostral-secondary");
            card->contextSlot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

            GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            card->openCard = gtk_button_new_with_label("Open Card");
            addStyleClass(card->openCard, "ostral-prominent");
            GtkWidget* answer = gtk_button_new_with_label("Answer in Quo");
            GtkWidget* dismiss = gtk_button_new_with_label("Dismiss");
            for (GtkWidget* button : {card->openCard, answer, dismiss}) {
                // The buttons take no focus, in keeping with the window; pointer clicks still
                // activate them.
                gtk_widget_set_can_focus(button, FALSE);
                addStyleClass(button, "ostral-small");
            }
            gtk_box_pack_start(GTK_BOX(buttons), card->openCard, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(buttons), answer, FALSE, FALSE, 0);
            gtk_box_pack_end(GTK_BOX(buttons), dismiss, FALSE, FALSE, 0);

            card->bar = gtk_progress_bar_new();

            for (GtkWidget* row :
                 {header, card->caller, card->number, card->contextSlot, buttons, card->bar}) {
                gtk_box_pack_start(GTK_BOX(card->root), row, FALSE, FALSE, 0);
            }
            gtk_box_pack_start(GTK_BOX(stack_), card->root, FALSE, FALSE, 0);
            gtk_widget_show_all(card->root);

            // The click handlers capture the call's id by value rather than the call or the card.
            // The connect helper uses the card pointer only while it stores the connections.
            const Uuid id = call.call.id;
            auto connect = [card](GtkWidget* button, std::function<void()> action) {
                card->signals.push_back(support::connectSignal<void(GtkButton*)>(
                    button, "clicked", [action = std::move(action)](GtkButton*) { action(); }));
            };
            connect(card->openCard, [this, id] { center_.openCard(id, "panel-open"); });
            connect(answer, [this, id] {
                // The call is acknowledged first, and then the focus callback, when one was given,
                // brings the phone app forward.
                center_.acknowledge(id, "quo");
                if (focusQuo_) {
                    focusQuo_();
                }
            });
            connect(dismiss, [this, id] { center_.acknowledge(id, "panel-dismiss"); });
        } else {
            card = found->get();
        }
        gtk_box_reorder_child(GTK_BOX(stack_), card->root, position++);
        // A call with no entry in contexts passes nullopt, and callCard decides how that case is
        // shown.
        const auto context = contexts.find(call.call.id);
        card->apply(CallSurfaces::callCard(
            call, at, config,
            context != contexts.end() ? std::optional(context->second) : std::nullopt));
    }
}

// Collects every monitor's geometry, the primary monitor's index (index 0 when GDK reports no
// primary) and the pointer position, then lets CallSurfaces::panelMonitor choose. With no monitors
// there is no primary, and when nothing is chosen the window is not moved.
std::optional<std::string> CallPanelController::place() {
    if (!window_) {
        return std::nullopt;
    }
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    std::vector<CallSurfaces::Rect> frames;
    std::optional<std::size_t> primary;
    GdkMonitor* primaryMonitor = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        GdkRectangle frame{};
        gdk_monitor_get_geometry(monitor, &frame);
        frames.push_back({frame.x, frame.y, frame.width, frame.height});
        if (monitor == primaryMonitor) {
            primary = static_cast<std::size_t>(index);
        }
    }
    if (!primary && count > 0) {
        primary = 0;
    }
    std::optional<CallSurfaces::Point> pointer;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (device != nullptr) {
        int x = 0;
        int y = 0;
        // The position is in screen coordinates, the same space as the monitor geometries above.
        gdk_device_get_position(device, nullptr, &x, &y);
        pointer = CallSurfaces::Point{x, y};
    }
    const auto chosen = CallSurfaces::panelMonitor(frames, pointer, primary);
    if (!chosen) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_monitor(display, static_cast<int>(*chosen));
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // update sets placedWidth_ before the first show, and sizeChanged sets it afterwards; if it is
    // still 0, the window's current width is used.
    int width = placedWidth_;
    if (width <= 0) {
        gtk_window_get_size(window(), &width, nullptr);
    }
    const CallSurfaces::Point origin =
        CallSurfaces::panelOrigin({area.x, area.y, area.width, area.height}, width);
    gtk_window_move(window(), origin.x, origin.y);
    const char* model = gdk_monitor_get_model(monitor);
    // The name goes to the log: the monitor's model, or "monitor 1" for chosen index 1 when the
    // model is null or empty.
    return std::string(model != nullptr && *model != '\0' ? model
                                                          : "monitor " + std::to_string(*chosen));
}

void CallPanelController::sizeChanged(int width, int height) {
    // Configure events also arrive for moves, including the move place makes itself; an unchanged
    // size returns here, so placing does not repeat.
    if (width == placedWidth_ && height == placedHeight_) {
        return;
    }
    placedWidth_ = width;
    placedHeight_ = height;
    place();
}

void CallPanelController::startTicking() {
    if (ticker_ != 0) {
        return;
    }
    // Fires every 1000 ms and keeps going through G_SOURCE_CONTINUE until stopTicking removes it.
    // GLib source ids are never 0, so a ticker_ of 0 means no timer is running.
    ticker_ = g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
            static_cast<CallPanelController*>(data)->refresh();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void CallPanelController::stopTicking() {
    if (ticker_ != 0) {
        g_source_remove(ticker_);
        ticker_ = 0;
    }
}

} // namespace ostral::views
