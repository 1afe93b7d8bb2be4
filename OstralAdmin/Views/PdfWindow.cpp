/*
 * Shows a PDF in a window of its own and draws its pages lazily. PdfViewers::open builds the
 * storage download URL and keeps each viewer in a list until its closed hook removes it.
 * PdfWindowController::open builds and shows the window and then starts loading; loaded installs a
 * PageRenderer and the page sizes, while fail shows an alert. relayout turns the scroller's width
 * into page tops and a total height. draw paints the frames in view, requests missing renderings
 * and tells the renderer which (page, width) pairs are wanted; surfaces come back to pageDrawn
 * through the main loop. close cancels loading, stops the renderer and defers the closed hook to
 * an idle callback.
 */
#include <OstralAdmin/Views/PdfWindow.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralShellKit/PdfFileName.h>
#include <OstralShellKit/StorageLink.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace ostral::views {
namespace {

// Only the starting size: the window can be resized, and relayout follows the scroller's width.
constexpr int kWindowWidth = 780;
constexpr int kWindowHeight = 960;
// Space around the pages and between them, in pixels.
constexpr int kPageMargin = 12;
// No rendered page is larger than this many pixels; a taller or wider one is drawn scaled up.
constexpr double kMaxRenderPixels = 8.0 * 1024 * 1024;
// Rendered pages kept beyond the ones on screen.
constexpr std::size_t kRenderedPagesKept = 8;

// Primary text of every load failure alert; only the secondary text differs from one failure to
// the next.
constexpr const char* kAlertMessage = "This PDF couldn't be opened.";

// Runs `work` with the viewer on the main loop after the current event, unless it is gone by then.
void later(const std::shared_ptr<PdfWindowController>& viewer,
           std::function<void(PdfWindowController&)> work) {
    // The idle callback holds only a weak pointer, so a viewer released before the main loop gets
    // here is skipped. The destroy notify frees the Later whether or not the work ran.
    struct Later {
        std::weak_ptr<PdfWindowController> viewer;
        std::function<void(PdfWindowController&)> work;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            if (auto self = later->viewer.lock()) {
                later->work(*self);
            }
            return G_SOURCE_REMOVE;
        },
        new Later{viewer, std::move(work)},
        [](gpointer data) { delete static_cast<Later*>(data); });
}

} // namespace

// Draws the pages on a worker of the viewer's own, which alone touches the document: a page
// that takes long to draw never holds up the main loop. Requests for pages that have left the
// screen by the time the worker reaches them are skipped.
class PdfWindowController::PageRenderer {
public:
    // The job keeps the renderer alive while it waits in the pool. width is the layout width the
    // page was laid out for and the key it is stored under; the pixel sizes are what is actually
    // drawn.
    struct Job {
        std::shared_ptr<PageRenderer> renderer;
        int index;
        int width;
        int pixelWidth;
        int pixelHeight;
    };

    // The pool runs at most one thread at a time, so the document is never used by two threads at
    // once. Jobs dropped from the queue are deleted by the pool's free function.
    PageRenderer(support::GObjectPtr<PopplerDocument> document,
                 std::weak_ptr<PdfWindowController> viewer)
        : document_(std::move(document))
        , viewer_(std::move(viewer))
        , pool_(g_thread_pool_new_full(
              &PageRenderer::run, nullptr, [](gpointer job) { delete static_cast<Job*>(job); }, 1,
              FALSE, nullptr)) {}
    PageRenderer(const PageRenderer&) = delete;
    PageRenderer& operator=(const PageRenderer&) = delete;

    // Main thread.
    void request(Job job) { g_thread_pool_push(pool_, new Job(std::move(job)), nullptr); }
    // Replaces the wanted set under the mutex. The worker checks it just before drawing, so a page
    // scrolled away after its request is skipped.
    void want(std::set<std::pair<int, int>> pages) {
        const std::lock_guard lock(mutex_);
        wanted_ = std::move(pages);
    }
    // Drops the waiting requests; a page being drawn is finished and thrown away.
    void stop() {
        // stopped_ is set first so that any job the worker picks up afterwards returns without
        // drawing. With immediate TRUE and wait FALSE, the pool drops its queued jobs and returns
        // without waiting for the running one.
        stopped_ = true;
        g_thread_pool_free(std::exchange(pool_, nullptr), TRUE, FALSE);
    }

private:
    // Result handed back to the main thread; a null surface means the page was skipped or could
    // not be drawn.
    struct Drawn {
        std::weak_ptr<PdfWindowController> viewer;
        int index;
        int width;
        SurfacePtr surface;
    };

    // Runs on the worker thread; the unique_ptr frees the job on every return path.
    static void run(gpointer data, gpointer) {
        const std::unique_ptr<Job> job(static_cast<Job*>(data));
        PageRenderer& self = *job->renderer;
        if (self.stopped_) {
            return;
        }
        // The lock is held only for the lookup, so a long drawing never blocks want on the main
        // thread.
        bool wanted = false;
        {
            const std::lock_guard lock(self.mutex_);
            wanted = self.wanted_.contains({job->index, job->width});
        }
        SurfacePtr surface;
        if (wanted) {
            surface = self.render(*job);
        }
        // Answered even when skipped, so that the page is asked for again if it comes back.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                const auto* drawn = static_cast<const Drawn*>(d);
                if (auto viewer = drawn->viewer.lock()) {
                    viewer->pageDrawn(drawn->index, drawn->width, drawn->surface);
                }
                return G_SOURCE_REMOVE;
            },
            new Drawn{self.viewer_, job->index, job->width, std::move(surface)},
            [](gpointer d) { delete static_cast<Drawn*>(d); });
    }

    // Paints white, then scales the page's size in points to fill the job's pixels exactly. For
    // example, a 612×792 page drawn at 756×978 pixels is scaled by about 1.235 in both directions.
    // Returns an empty surface if the page, the surface or the page size cannot be used.
    SurfacePtr render(const Job& job) {
        support::GObjectPtr<PopplerPage> page =
            support::adoptGObject(poppler_document_get_page(document_.get(), job.index));
        if (!page) {
            return {};
        }
        double width = 0;
        double height = 0;
        poppler_page_get_size(page.get(), &width, &height);
        SurfacePtr surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, job.pixelWidth, job.pixelHeight),
            support::kAdopt);
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS || width <= 0 ||
            height <= 0) {
            return {};
        }
        cairo_t* cr = cairo_create(surface.get());
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, job.pixelWidth / width, job.pixelHeight / height);
        poppler_page_render(page.get(), cr);
        cairo_destroy(cr);
        // Flushed so that the pixels are complete before the main thread paints from this surface.
        cairo_surface_flush(surface.get());
        return surface;
    }

    support::GObjectPtr<PopplerDocument> document_;
    std::weak_ptr<PdfWindowController> viewer_;
    GThreadPool* pool_;
    // Atomic because stop sets it on the main thread while run reads it on the worker.
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    // The (page index, layout width) pairs on screen at the last draw, guarded by mutex_.
    std::set<std::pair<int, int>> wanted_;
};

std::shared_ptr<PdfWindowController>
PdfWindowController::open(const std::string& url, const std::optional<std::string>& title,
                          PdfLimits limits, Hooks hooks) {
    // The window is built and shown before loading starts, so loading works against a window
    // already on screen, and fail can attach its alert to it.
    std::shared_ptr<PdfWindowController> viewer(
        new PdfWindowController(url, title.value_or("PDF"), limits, std::move(hooks)));
    viewer->build();
    viewer->showWindow(viewer->window_.get());
    viewer->load();
    return viewer;
}

PdfWindowController::PdfWindowController(std::string url, std::string title, PdfLimits limits,
                                         Hooks hooks)
    : url_(std::move(url))
    , docTitle_(std::move(title))
    , limits_(limits)
    , hooks_(std::move(hooks))
    , cancellable_(support::adoptGObject(g_cancellable_new())) {}

// Pending I/O is cancelled and the worker stopped before the widgets are touched. The signal
// connections are cleared before the widgets are destroyed, so no handler reaches this object
// during teardown.
PdfWindowController::~PdfWindowController() {
    g_cancellable_cancel(cancellable_.get());
    if (renderer_) {
        renderer_->stop();
    }
    signals_.clear();
    if (alert_) {
        gtk_widget_destroy(alert_.get());
    }
    if (window_) {
        gtk_widget_destroy(window_.get());
    }
}

// Builds the window, header bar, scroller, pages area and spinner overlay, and connects the window
// and drawing signals; the tool buttons start disabled until data arrives.
void PdfWindowController::build() {
    installShellStyle();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = own(window);
    gtk_window_set_title(GTK_WINDOW(window), docTitle_.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_role(GTK_WINDOW(window), "pdf");

    // The toolbar is the window's title bar: the title, then Save, Share and Print at its end.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), docTitle_.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    items_ = {
        toolButton("document-save-symbolic", "Save", "Save a copy (Ctrl+S)",
                   &PdfWindowController::savePdf),
        toolButton("document-send-symbolic", "Share", "Share", &PdfWindowController::sharePdf),
        toolButton("document-print-symbolic", "Print", "Print (Ctrl+P)",
                   &PdfWindowController::printPdf),
    };
    // gtk_header_bar_pack_end places each new item further from the end, so packing in reverse
    // order leaves Save, Share and Print reading left to right.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), *it);
    }
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);

    GtkWidget* overlay = gtk_overlay_new();
    scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
    // There is no horizontal scrolling: pages are always scaled to the scroller's width.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    pagesArea_ = gtk_drawing_area_new();
    gtk_widget_set_can_focus(pagesArea_, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller_), pagesArea_);
    gtk_container_add(GTK_CONTAINER(overlay), scroller_);
    spinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(spinner_, 32, 32);
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), spinner_);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    updateItems();

    // Returning TRUE keeps GTK from destroying the window on close; close only hides it, and the
    // destructor destroys it.
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEvent*)>(
        window, "delete-event", [this](GtkWidget*, GdkEvent*) {
            close();
            return TRUE;
        }));
    // Offered first to the viewer, whichever widget has the keyboard.
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEventKey*)>(
        window, "key-press-event",
        [this](GtkWidget*, GdkEventKey* event) { return onKey(event) ? TRUE : FALSE; }));
    // Each new scroller width recomputes the layout; relayout ignores a repeat of the same width.
    signals_.push_back(support::connectSignal<void(GtkWidget*, GdkRectangle*)>(
        scroller_, "size-allocate",
        [this](GtkWidget*, GdkRectangle* allocation) { relayout(allocation->width); }));
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, cairo_t*)>(
        pagesArea_, "draw", [this](GtkWidget*, cairo_t* cr) { return draw(cr) ? TRUE : FALSE; }));
}

GtkWidget* PdfWindowController::toolButton(const char* iconName, const char* label,
                                           const char* tooltip,
                                           void (PdfWindowController::*action)()) {
    GtkWidget* button = gtk_button_new_from_icon_name(iconName, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_widget_set_name(button, label);
    // The label becomes the widget's name and accessible name, because the button itself shows
    // only an icon.
    atk_object_set_name(gtk_widget_get_accessible(button), label);
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        button, "clicked", [this, action](GtkButton*) { (this->*action)(); }));
    return button;
}

// Every window the viewer shows, both the viewer window and its alert, goes through here so that
// the windowShown hook sees each of them.
void PdfWindowController::showWindow(GtkWidget* window) {
    gtk_widget_show_all(window);
    if (hooks_.windowShown) {
        hooks_.windowShown(GTK_WINDOW(window));
    }
}

// Keys with Ctrl alone, and nothing else held (Caps Lock included), are the viewer's: S saves
// and P prints. Every other key goes on to the window's own handling.
bool PdfWindowController::onKey(GdkEventKey* event) {
    // The mask keeps the default modifiers plus Lock and drops the rest, such as pointer button
    // masks. Ctrl+S leaves exactly GDK_CONTROL_MASK and matches; Ctrl+Shift+S, or Ctrl+S with Caps
    // Lock on, does not.
    const guint modifiers = event->state & (gtk_accelerator_get_default_mod_mask() | GDK_LOCK_MASK);
    if (modifiers != GDK_CONTROL_MASK) {
        return false;
    }
    switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_s:
        savePdf();
        return true;
    case GDK_KEY_p:
        printPdf();
        return true;
    default:
        return false;
    }
}

// Save, Share and Print stay disabled until data_ holds the document's bytes.
void PdfWindowController::updateItems() {
    for (GtkWidget* item : items_) {
        gtk_widget_set_sensitive(item, data_ ? TRUE : FALSE);
    }
}

void PdfWindowController::loaded(Parsed parsed) {
    // The renderer holds only a weak pointer back to the viewer, so it never keeps a closed viewer
    // alive.
    renderer_ = std::make_shared<PageRenderer>(std::move(parsed.document), weak_from_this());
    pages_ = std::move(parsed.pages);
    log_.info("pdf opened: {} pages, {} bytes", pages_.size(), g_bytes_get_size(data_.get()));
    state_ = State::loaded;
    stopSpinner();
    updateItems();
    // Reset so that relayout runs for the current width even if it equals the last one it saw.
    layoutWidth_ = 0;
    GtkAllocation allocation;
    gtk_widget_get_allocation(scroller_, &allocation);
    relayout(allocation.width);
    // The pages area takes the keyboard, so scrolling keys work right away.
    gtk_widget_grab_focus(pagesArea_);
}

// Moves to failed, cancels outstanding I/O and drops any partly received data. Unless the window
// is gone or closing, it then shows a modal alert whose response closes the viewer.
void PdfWindowController::fail(const std::string& description, const char* informative) {
    log_.error("pdf load failed: {}", description);
    state_ = State::failed;
    g_cancellable_cancel(cancellable_.get());
    stream_.reset();
    received_.clear();
    receivedBytes_ = 0;
    stopSpinner();
    if (!window_ || closing_) {
        return;
    }
    GtkWidget* alert =
        gtk_message_dialog_new(GTK_WINDOW(window_.get()), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_OK, "%s", kAlertMessage);
    // A document the viewer refuses for its size says so; every other failure is most often a
    // link that has expired.
    const std::string secondary =
        informative != nullptr
            ? std::string(informative)
            : fmt::format("{}{}. Open it from the portal in a browser instead.",
                          static_cast<char>(g_ascii_toupper(description.front())),
                          description.substr(1));
    // The description is capitalized to start the sentence: "link expired" becomes "Link expired.
    // Open it from the portal in a browser instead."
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(alert), docTitle_.c_str());
    alert_ = own(alert);
    signals_.push_back(
        support::connectSignal<void(GtkDialog*, int)>(alert, "response", [this](GtkDialog*, int) {
            // Closing may let go of this viewer: do it once the dialog's signal is done.
            later(shared_from_this(), [](PdfWindowController& self) { self.close(); });
        }));
    // Shown through showWindow so the windowShown hook sees the alert as well.
    showWindow(alert);
}

void PdfWindowController::stopSpinner() {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(spinner_);
}

// Drawing.

void PdfWindowController::relayout(int width) {
    // A width of 0 comes from an allocation before layout; an unchanged width keeps the current
    // layout and cached pages.
    if (width <= 0 || width == layoutWidth_ || pages_.empty()) {
        return;
    }
    layoutWidth_ = width;
    // Each page is scaled to the width less both margins. For an allocation of 780, pageWidth is
    // 756 and a 612×792 page is about 978.4 pixels tall, so the second page's top is 12 + 978.4 +
    // 12 ≈ 1002.4.
    const double pageWidth = std::max(1, width - 2 * kPageMargin);
    pageTops_.clear();
    double top = kPageMargin;
    for (const PageSize& page : pages_) {
        pageTops_.push_back(top);
        top += page.height * pageWidth / page.width + kPageMargin;
    }
    rendered_.clear();
    // Capped at 1e9 so that a very long document still fits the int size request.
    const int height = static_cast<int>(std::min(top, 1e9));
    // The new height is asked for after this allocation is done.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            auto* request = static_cast<std::pair<std::weak_ptr<PdfWindowController>, int>*>(data);
            // The viewer may be gone by the time this runs, and the pages area is checked as well.
            if (auto self = request->first.lock(); self && self->pagesArea_ != nullptr) {
                gtk_widget_set_size_request(self->pagesArea_, -1, request->second);
                gtk_widget_queue_draw(self->pagesArea_);
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<std::weak_ptr<PdfWindowController>, int>(weak_from_this(), height),
        [](gpointer data) {
            delete static_cast<std::pair<std::weak_ptr<PdfWindowController>, int>*>(data);
        });
}

bool PdfWindowController::draw(cairo_t* cr) {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    // The clip extents give the vertical range being repainted, from y0 to y1, which decides the
    // pages to draw.
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.86);
    cairo_paint(cr);
    if (pages_.empty() || pageTops_.size() != pages_.size() || !renderer_) {
        return true;
    }
    const int width = layoutWidth_;
    const double pageWidth = std::max(1, width - 2 * kPageMargin);
    // The first page that ends below the top of what is drawn.
    auto first = std::upper_bound(pageTops_.begin(), pageTops_.end(), y0);
    // With page tops of 12, 1002.4 and 1992.8 and y0 = 1500, upper_bound finds the third page and
    // the index steps back to the second, the one containing y0.
    std::size_t index =
        first == pageTops_.begin() ? 0 : static_cast<std::size_t>(first - pageTops_.begin()) - 1;
    std::set<std::pair<int, int>> shown;
    for (; index < pages_.size() && pageTops_[index] < y1; ++index) {
        const double top = pageTops_[index];
        const double height = pages_[index].height * pageWidth / pages_[index].width;
        // Skips a page lying wholly above the clip. With the tops above, the first page ends near
        // 990.4, so for y0 = 995 the loop starts at it and moves on.
        if (top + height < y0) {
            continue;
        }
        const int page = static_cast<int>(index);
        shown.insert({page, width});
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.62);
        // A one-pixel grey frame is filled first, and the white page area is painted over it.
        cairo_rectangle(cr, kPageMargin - 1, top - 1, pageWidth + 2, height + 2);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, kPageMargin, top, pageWidth, height);
        cairo_fill(cr);
        // A page drawn for another width stands in, stretched, until it is drawn again.
        auto found = rendered_.find(page);
        if (found == rendered_.end() || found->second.width != width) {
            requestPage(page, width, pageWidth, height);
        }
        if (found != rendered_.end()) {
            cairo_surface_t* surface = found->second.surface.get();
            cairo_save(cr);
            cairo_rectangle(cr, kPageMargin, top, pageWidth, height);
            cairo_clip(cr);
            cairo_translate(cr, kPageMargin, top);
            // The surface's own pixel size is mapped onto the page rectangle, so a surface shrunk
            // by requestPage is stretched back up to the page.
            cairo_scale(cr, pageWidth / cairo_image_surface_get_width(surface),
                        height / cairo_image_surface_get_height(surface));
            cairo_set_source_surface(cr, surface, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
    }
    // Sent after the loop so that the worker skips any queued page no longer in view.
    renderer_->want(shown);
    // Keep the pages on screen and a few more; let go of the rest.
    for (auto it = rendered_.begin();
         rendered_.size() > shown.size() + kRenderedPagesKept && it != rendered_.end();) {
        // Only pages not shown at the current width are erased, and erasing stops as soon as the
        // cache is back within the shown pages plus kRenderedPagesKept.
        if (!shown.contains({it->first, width})) {
            it = rendered_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// requested_ allows one outstanding job per (page, width). pageDrawn removes the pair whatever the
// result, so a skipped page can be asked for again.
void PdfWindowController::requestPage(int index, int width, double pageWidth, double height) {
    if (requested_.contains({index, width})) {
        return;
    }
    double pixelWidth = pageWidth;
    double pixelHeight = height;
    // A 756×978 page is about 739,000 pixels and is drawn at full size. A 3000×4000 page (12
    // million pixels) is shrunk by sqrt(8388608 / 12000000) ≈ 0.836, to about 2508×3344.
    if (pixelWidth * pixelHeight > kMaxRenderPixels) {
        const double shrink = std::sqrt(kMaxRenderPixels / (pixelWidth * pixelHeight));
        pixelWidth *= shrink;
        pixelHeight *= shrink;
    }
    requested_.insert({index, width});
    renderer_->request({
        .renderer = renderer_,
        .index = index,
        .width = width,
        .pixelWidth = std::max(1, static_cast<int>(std::lround(pixelWidth))),
        .pixelHeight = std::max(1, static_cast<int>(std::lround(pixelHeight))),
    });
}

// A surface for a width that is no longer current, or one arriving after close has begun, is
// discarded; a null surface stores nothing.
void PdfWindowController::pageDrawn(int index, int width, const SurfacePtr& surface) {
    requested_.erase({index, width});
    if (surface && width == layoutWidth_ && !closing_) {
        rendered_[index] = CachedPage{width, surface};
        gtk_widget_queue_draw(pagesArea_);
    }
}

// Runs once, guarded by closing_. It cancels loading, removes the share copy and the alert, drops
// the cache and stops the renderer, then hides the window.
void PdfWindowController::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    g_cancellable_cancel(cancellable_.get());
    // The share copy's whole parent directory is removed; failures are ignored through the
    // error_code overload.
    if (shareCopy_) {
        std::error_code ec;
        std::filesystem::remove_all(shareCopy_->parent_path(), ec);
        shareCopy_.reset();
    }
    if (alert_) {
        gtk_widget_destroy(alert_.get());
        alert_.reset();
    }
    rendered_.clear();
    if (renderer_) {
        renderer_->stop();
        renderer_.reset();
    }
    // The window is only hidden here; the destructor destroys it.
    gtk_widget_hide(window_.get());
    // The viewer is let go after this event, not while its window's signal runs.
    later(shared_from_this(), [](PdfWindowController& self) {
        if (self.hooks_.closed) {
            self.hooks_.closed(self);
        }
    });
}

PdfViewers::PdfViewers(Options options)
    : options_(std::move(options)) {}

PdfViewers::~PdfViewers() = default;

// Each viewer stays in viewers_ until its closed hook, run after close, erases it. The hook
// captures this, so PdfViewers must outlive the viewers it opens.
std::shared_ptr<PdfWindowController> PdfViewers::open(const std::string& link,
                                                      const std::optional<std::string>& title) {
    auto viewer = PdfWindowController::open(
        storageDownloadURL(link, options_.backendURL), title, options_.limits,
        PdfWindowController::Hooks{
            .windowShown = options_.windowShown,
            .closed =
                [this](PdfWindowController& closed) {
                    std::erase_if(viewers_,
                                  [&closed](const auto& v) { return v.get() == &closed; });
                },
        });
    viewers_.push_back(viewer);
    return viewer;
}

} // namespace ostral::views
