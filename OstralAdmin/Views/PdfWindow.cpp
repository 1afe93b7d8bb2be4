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

constexpr int kWindowWidth = 780;
constexpr int kWindowHeight = 960;
// Space around the pages and between them, in pixels.
constexpr int kPageMargin = 12;
constexpr gsize kReadChunk = gsize{256} * 1024;
// No rendered page is larger than this many pixels; a taller or wider one is drawn scaled up.
constexpr double kMaxRenderPixels = 8.0 * 1024 * 1024;
// Rendered pages kept beyond the ones on screen.
constexpr std::size_t kRenderedPagesKept = 8;
// A server that sends nothing for this long has failed the download.
constexpr guint kNetworkTimeoutSeconds = 30;

constexpr const char* kAlertMessage = "This PDF couldn't be opened.";
constexpr const char* kAlertExpired =
    "The link may have expired. Close this window and open the PDF again from the portal.";

// Print settings shared by every viewer, so that a printer chosen once is offered again.
GtkPrintSettings* sharedPrintSettings() {
    static GtkPrintSettings* settings = gtk_print_settings_new();
    return settings;
}

// Runs `work` with the viewer on the main loop after the current event, unless it is gone by then.
void later(const std::shared_ptr<PdfWindowController>& viewer,
           std::function<void(PdfWindowController&)> work) {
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

// A print that went ahead leaves its settings for the next one.
void keepPrintSettings(GtkPrintOperation* operation, GtkPrintOperationResult result, gpointer) {
    GtkPrintSettings* used = gtk_print_operation_get_print_settings(operation);
    if (result != GTK_PRINT_OPERATION_RESULT_APPLY || used == nullptr ||
        used == sharedPrintSettings()) {
        return;
    }
    gtk_print_settings_foreach(
        used,
        [](const char* key, const char* value, gpointer) {
            gtk_print_settings_set(sharedPrintSettings(), key, value);
        },
        nullptr);
}

template <typename T>
std::weak_ptr<T>* heapWeak(const std::shared_ptr<T>& owner) {
    return new std::weak_ptr<T>(owner);
}

template <typename T>
std::shared_ptr<T> takeWeak(gpointer data) {
    std::unique_ptr<std::weak_ptr<T>> weak(static_cast<std::weak_ptr<T>*>(data));
    return weak->lock();
}

std::string sizeText(std::int64_t bytes) {
    return fmt::format("{} MB", bytes / (std::int64_t{1024} * 1024));
}

} // namespace

struct PdfWindowController::Parsed {
    support::GObjectPtr<PopplerDocument> document;
    std::vector<PageSize> pages;
    std::string error;
    bool tooManyPages = false;
};

// Draws the pages on a worker of the viewer's own, which alone touches the document: a page
// that takes long to draw never holds up the main loop. Requests for pages that have left the
// screen by the time the worker reaches them are skipped.
class PdfWindowController::PageRenderer {
public:
    struct Job {
        std::shared_ptr<PageRenderer> renderer;
        int index;
        int width;
        int pixelWidth;
        int pixelHeight;
    };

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
    void want(std::set<std::pair<int, int>> pages) {
        const std::lock_guard lock(mutex_);
        wanted_ = std::move(pages);
    }
    // Drops the waiting requests; a page being drawn is finished and thrown away.
    void stop() {
        stopped_ = true;
        g_thread_pool_free(std::exchange(pool_, nullptr), TRUE, FALSE);
    }

private:
    struct Drawn {
        std::weak_ptr<PdfWindowController> viewer;
        int index;
        int width;
        SurfacePtr surface;
    };

    static void run(gpointer data, gpointer) {
        const std::unique_ptr<Job> job(static_cast<Job*>(data));
        PageRenderer& self = *job->renderer;
        if (self.stopped_) {
            return;
        }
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
        cairo_surface_flush(surface.get());
        return surface;
    }

    support::GObjectPtr<PopplerDocument> document_;
    std::weak_ptr<PdfWindowController> viewer_;
    GThreadPool* pool_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::set<std::pair<int, int>> wanted_;
};

std::shared_ptr<PdfWindowController>
PdfWindowController::open(const std::string& url, const std::optional<std::string>& title,
                          PdfLimits limits, Hooks hooks) {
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
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), *it);
    }
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);

    GtkWidget* overlay = gtk_overlay_new();
    scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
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

    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEvent*)>(
        window, "delete-event", [this](GtkWidget*, GdkEvent*) {
            close();
            return TRUE;
        }));
    // Offered first to the viewer, whichever widget has the keyboard.
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEventKey*)>(
        window, "key-press-event",
        [this](GtkWidget*, GdkEventKey* event) { return onKey(event) ? TRUE : FALSE; }));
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
    atk_object_set_name(gtk_widget_get_accessible(button), label);
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        button, "clicked", [this, action](GtkButton*) { (this->*action)(); }));
    return button;
}

void PdfWindowController::showWindow(GtkWidget* window) {
    gtk_widget_show_all(window);
    if (hooks_.windowShown) {
        hooks_.windowShown(GTK_WINDOW(window));
    }
}

// Keys with Ctrl alone, and nothing else held (Caps Lock included), are the viewer's: S saves
// and P prints. Every other key goes on to the window's own handling.
bool PdfWindowController::onKey(GdkEventKey* event) {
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

void PdfWindowController::updateItems() {
    for (GtkWidget* item : items_) {
        gtk_widget_set_sensitive(item, data_ ? TRUE : FALSE);
    }
}

// Loading.

void PdfWindowController::load() {
    gtk_spinner_start(GTK_SPINNER(spinner_));
    session_ = support::adoptGObject(soup_session_new_with_options(
        "timeout", kNetworkTimeoutSeconds, "idle-timeout", kNetworkTimeoutSeconds, nullptr));
    SoupMessage* message = soup_message_new("GET", url_.c_str());
    if (message == nullptr) {
        fail("the link is not a valid URL", kAlertExpired);
        return;
    }
    message_ = support::adoptGObject(message);
    soup_session_send_async(session_.get(), message, G_PRIORITY_DEFAULT, cancellable_.get(),
                            &PdfWindowController::onSent, heapWeak(shared_from_this()));
}

void PdfWindowController::onSent(GObject* source, GAsyncResult* result, gpointer data) {
    support::GErrorPtr error;
    auto stream =
        support::adoptGObject(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
    auto self = takeWeak<PdfWindowController>(data);
    if (self == nullptr || self->closing_) {
        return;
    }
    if (!stream) {
        self->fail(support::errorMessage(error), kAlertExpired);
        return;
    }
    self->stream_ = std::move(stream);
    const unsigned status = soup_message_get_status(self->message_.get());
    if (status != SOUP_STATUS_OK) {
        const char* reason = soup_message_get_reason_phrase(self->message_.get());
        self->fail(fmt::format("the server answered {} {}", status, reason ? reason : ""),
                   kAlertExpired);
        return;
    }
    const goffset length = soup_message_headers_get_content_length(
        soup_message_get_response_headers(self->message_.get()));
    if (length > self->limits_.maxBytes) {
        self->fail(fmt::format("the PDF is larger than {}", sizeText(self->limits_.maxBytes)),
                   nullptr);
        return;
    }
    self->readMore();
}

void PdfWindowController::readMore() {
    g_input_stream_read_bytes_async(stream_.get(), kReadChunk, G_PRIORITY_DEFAULT,
                                    cancellable_.get(), &PdfWindowController::onRead,
                                    heapWeak(shared_from_this()));
}

void PdfWindowController::onRead(GObject* source, GAsyncResult* result, gpointer data) {
    support::GErrorPtr error;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
    support::GBytesPtr owned(chunk, support::kAdopt);
    auto self = takeWeak<PdfWindowController>(data);
    if (self == nullptr || self->closing_) {
        return;
    }
    if (chunk == nullptr) {
        self->fail(support::errorMessage(error), kAlertExpired);
        return;
    }
    const auto size = static_cast<std::int64_t>(g_bytes_get_size(chunk));
    if (size == 0) {
        self->stream_.reset();
        self->parse();
        return;
    }
    self->receivedBytes_ += size;
    if (self->receivedBytes_ > self->limits_.maxBytes) {
        self->fail(fmt::format("the PDF is larger than {}", sizeText(self->limits_.maxBytes)),
                   nullptr);
        return;
    }
    self->received_.push_back(std::move(owned));
    self->readMore();
}

// The document is opened on a worker: poppler reads the whole cross-reference of a damaged or
// hostile file there, never on the main loop.
void PdfWindowController::parse() {
    // The chunks are joined into one block, each let go as soon as it is copied, so that the
    // download is held about once, not twice.
    auto* joined = static_cast<guint8*>(g_malloc(static_cast<gsize>(receivedBytes_)));
    gsize offset = 0;
    for (support::GBytesPtr& chunk : received_) {
        gsize size = 0;
        const void* bytes = g_bytes_get_data(chunk.get(), &size);
        std::memcpy(joined + offset, bytes, size);
        offset += size;
        chunk.reset();
    }
    received_.clear();
    data_ = support::GBytesPtr(g_bytes_new_take(joined, offset), support::kAdopt);
    GTask* task = g_task_new(nullptr, cancellable_.get(), &PdfWindowController::onParsed,
                             heapWeak(shared_from_this()));
    struct Input {
        support::GBytesPtr bytes;
        int maxPages;
    };
    g_task_set_task_data(task, new Input{data_, limits_.maxPages},
                         [](gpointer input) { delete static_cast<Input*>(input); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer taskData, GCancellable*) {
        const auto* input = static_cast<const Input*>(taskData);
        auto* parsed = new Parsed;
        support::GErrorPtr error;
        PopplerDocument* document =
            poppler_document_new_from_bytes(input->bytes.get(), nullptr, error.out());
        if (document == nullptr) {
            parsed->error = "the document is not a PDF: " + support::errorMessage(error);
        } else {
            parsed->document = support::adoptGObject(document);
            const int count = poppler_document_get_n_pages(document);
            if (count > input->maxPages) {
                parsed->tooManyPages = true;
                parsed->error =
                    fmt::format("the PDF has {} pages, more than {}", count, input->maxPages);
            } else if (count <= 0) {
                parsed->error = "the PDF has no pages";
            }
            for (int i = 0; parsed->error.empty() && i < count; ++i) {
                PopplerPage* page = poppler_document_get_page(document, i);
                PageSize size{612, 792};
                if (page != nullptr) {
                    poppler_page_get_size(page, &size.width, &size.height);
                    g_object_unref(page);
                }
                // A page without a usable size is shown as a letter page.
                if (!(size.width >= 1 && size.height >= 1 && size.width < 1e6 &&
                      size.height < 1e6)) {
                    size = {612, 792};
                }
                parsed->pages.push_back(size);
            }
        }
        g_task_return_pointer(t, parsed, [](gpointer p) { delete static_cast<Parsed*>(p); });
    });
    g_object_unref(task);
}

void PdfWindowController::onParsed(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Parsed> parsed(
        static_cast<Parsed*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    auto self = takeWeak<PdfWindowController>(data);
    if (self == nullptr || self->closing_ || parsed == nullptr) {
        return;
    }
    if (!parsed->error.empty()) {
        self->data_.reset();
        self->fail(parsed->error, parsed->tooManyPages ? nullptr : kAlertExpired);
        return;
    }
    self->loaded(std::move(*parsed));
}

void PdfWindowController::loaded(Parsed parsed) {
    renderer_ = std::make_shared<PageRenderer>(std::move(parsed.document), weak_from_this());
    pages_ = std::move(parsed.pages);
    log_.info("pdf opened: {} pages, {} bytes", pages_.size(), g_bytes_get_size(data_.get()));
    state_ = State::loaded;
    stopSpinner();
    updateItems();
    layoutWidth_ = 0;
    GtkAllocation allocation;
    gtk_widget_get_allocation(scroller_, &allocation);
    relayout(allocation.width);
    gtk_widget_grab_focus(pagesArea_);
}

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
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(alert), docTitle_.c_str());
    alert_ = own(alert);
    signals_.push_back(
        support::connectSignal<void(GtkDialog*, int)>(alert, "response", [this](GtkDialog*, int) {
            // Closing may let go of this viewer: do it once the dialog's signal is done.
            later(shared_from_this(), [](PdfWindowController& self) { self.close(); });
        }));
    showWindow(alert);
}

void PdfWindowController::stopSpinner() {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(spinner_);
}

// Drawing.

void PdfWindowController::relayout(int width) {
    if (width <= 0 || width == layoutWidth_ || pages_.empty()) {
        return;
    }
    layoutWidth_ = width;
    const double pageWidth = std::max(1, width - 2 * kPageMargin);
    pageTops_.clear();
    double top = kPageMargin;
    for (const PageSize& page : pages_) {
        pageTops_.push_back(top);
        top += page.height * pageWidth / page.width + kPageMargin;
    }
    rendered_.clear();
    const int height = static_cast<int>(std::min(top, 1e9));
    // The new height is asked for after this allocation is done.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            auto* request = static_cast<std::pair<std::weak_ptr<PdfWindowController>, int>*>(data);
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
    std::size_t index =
        first == pageTops_.begin() ? 0 : static_cast<std::size_t>(first - pageTops_.begin()) - 1;
    std::set<std::pair<int, int>> shown;
    for (; index < pages_.size() && pageTops_[index] < y1; ++index) {
        const double top = pageTops_[index];
        const double height = pages_[index].height * pageWidth / pages_[index].width;
        if (top + height < y0) {
            continue;
        }
        const int page = static_cast<int>(index);
        shown.insert({page, width});
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.62);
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
            cairo_scale(cr, pageWidth / cairo_image_surface_get_width(surface),
                        height / cairo_image_surface_get_height(surface));
            cairo_set_source_surface(cr, surface, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
    }
    renderer_->want(shown);
    // Keep the pages on screen and a few more; let go of the rest.
    for (auto it = rendered_.begin();
         rendered_.size() > shown.size() + kRenderedPagesKept && it != rendered_.end();) {
        if (!shown.contains({it->first, width})) {
            it = rendered_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

void PdfWindowController::requestPage(int index, int width, double pageWidth, double height) {
    if (requested_.contains({index, width})) {
        return;
    }
    double pixelWidth = pageWidth;
    double pixelHeight = height;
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

void PdfWindowController::pageDrawn(int index, int width, const SurfacePtr& surface) {
    requested_.erase({index, width});
    if (surface && width == layoutWidth_ && !closing_) {
        rendered_[index] = CachedPage{width, surface};
        gtk_widget_queue_draw(pagesArea_);
    }
}

// Actions.

// Runs `handle` with the viewer, if it is still there, when `dialog` answers; the dialog is
// destroyed afterwards.
void PdfWindowController::onResponse(GtkWidget* dialog, ResponseHandler handle) {
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&PdfWindowController::responded),
        new DialogResponse{weak_from_this(), handle},
        [](gpointer data, GClosure*) { delete static_cast<DialogResponse*>(data); },
        GConnectFlags(0));
}

void PdfWindowController::responded(GtkDialog* dialog, int response, gpointer data) {
    const auto* answer = static_cast<const DialogResponse*>(data);
    if (auto self = answer->viewer.lock(); self && !self->closing_) {
        answer->handle(*self, dialog, response);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Written beside the target and moved over it, so that a failure never leaves half a file.
void PdfWindowController::writeCopy(GFile* file) {
    if (!data_ || !window_) {
        return;
    }
    support::GErrorPtr error;
    gsize size = 0;
    const void* bytes = g_bytes_get_data(data_.get(), &size);
    if (g_file_replace_contents(file, static_cast<const char*>(bytes), size, nullptr, FALSE,
                                G_FILE_CREATE_REPLACE_DESTINATION, nullptr, nullptr, error.out())) {
        return;
    }
    log_.error("pdf save failed: {}", support::errorMessage(error));
    GtkWidget* alert =
        gtk_message_dialog_new(GTK_WINDOW(window_.get()), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", "The document couldn't be saved.");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                             support::errorMessage(error).c_str());
    onResponse(alert, [](PdfWindowController&, GtkDialog*, int) {});
    showWindow(alert);
}

void PdfWindowController::savePdf() {
    if (!data_ || !window_ || closing_) {
        return;
    }
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "Save", GTK_WINDOW(window_.get()), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), pdfFileName(docTitle_).c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "PDF");
    gtk_file_filter_add_mime_type(filter, "application/pdf");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    onResponse(chooser, [](PdfWindowController& self, GtkDialog* dialog, int response) {
        g_autoptr(GFile) file = response == GTK_RESPONSE_ACCEPT
                                    ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))
                                    : nullptr;
        if (file != nullptr) {
            self.writeCopy(file);
        }
    });
    showWindow(chooser);
}

void PdfWindowController::sharePdf() {
    if (!data_ || !window_ || closing_) {
        return;
    }
    if (!shareCopy_) {
        g_autofree char* uuid = g_uuid_string_random();
        const std::filesystem::path folder = std::filesystem::path(g_get_tmp_dir()) / uuid;
        const std::filesystem::path copy = folder / pdfFileName(docTitle_);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        gsize size = 0;
        const void* bytes = g_bytes_get_data(data_.get(), &size);
        support::GErrorPtr error;
        if (ec || !g_file_set_contents_full(copy.c_str(), static_cast<const char*>(bytes),
                                            static_cast<gssize>(size),
                                            G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out())) {
            log_.error("pdf share copy failed: {}",
                       ec ? ec.message() : support::errorMessage(error));
            std::filesystem::remove_all(folder, ec);
            return;
        }
        shareCopy_ = copy;
    }
    g_autoptr(GFile) file = g_file_new_for_path(shareCopy_->c_str());
    GtkWidget* chooser =
        gtk_app_chooser_dialog_new(GTK_WINDOW(window_.get()), GTK_DIALOG_MODAL, file);
    onResponse(chooser, [](PdfWindowController& self, GtkDialog* dialog, int response) {
        g_autoptr(GAppInfo) app = response == GTK_RESPONSE_OK
                                      ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))
                                      : nullptr;
        if (app == nullptr || !self.shareCopy_) {
            return;
        }
        g_autoptr(GFile) shared = g_file_new_for_path(self.shareCopy_->c_str());
        GList files{};
        files.data = shared;
        support::GErrorPtr error;
        if (!g_app_info_launch(app, &files, nullptr, error.out())) {
            self.log_.error("pdf share failed: {}", support::errorMessage(error));
        }
    });
    showWindow(chooser);
}

void PdfWindowController::printPdf() {
    if (!data_ || !renderer_ || !window_ || closing_) {
        return;
    }
    // Printing reads a document of its own: the one on screen belongs to the drawing worker.
    if (!printDocument_) {
        support::GErrorPtr openError;
        printDocument_ = support::adoptGObject(
            poppler_document_new_from_bytes(data_.get(), nullptr, openError.out()));
    }
    if (!printDocument_) {
        return;
    }
    g_autoptr(GtkPrintOperation) operation = gtk_print_operation_new();
    gtk_print_operation_set_print_settings(operation, sharedPrintSettings());
    gtk_print_operation_set_n_pages(operation, pageCount());
    gtk_print_operation_set_job_name(operation, docTitle_.c_str());
    gtk_print_operation_set_allow_async(operation, TRUE);
    gtk_print_operation_set_embed_page_setup(operation, TRUE);
    g_signal_connect_data(
        operation, "draw-page", G_CALLBACK(&PdfWindowController::drawPrintPage),
        new std::weak_ptr<PdfWindowController>(weak_from_this()),
        [](gpointer data, GClosure*) {
            delete static_cast<std::weak_ptr<PdfWindowController>*>(data);
        },
        GConnectFlags(0));
    g_signal_connect(operation, "done", G_CALLBACK(&keepPrintSettings), nullptr);
    support::GErrorPtr error;
    const GtkPrintOperationResult result = gtk_print_operation_run(
        operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, GTK_WINDOW(window_.get()), error.out());
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        log_.error("pdf print failed: {}", support::errorMessage(error));
    }
}

// Each page fitted to the printable area, turned when its orientation differs from the paper's.
void PdfWindowController::drawPrintPage(GtkPrintOperation*, GtkPrintContext* context,
                                        int pageNumber, gpointer data) {
    auto self = static_cast<std::weak_ptr<PdfWindowController>*>(data)->lock();
    if (self == nullptr || !self->printDocument_) {
        return;
    }
    support::GObjectPtr<PopplerPage> page =
        support::adoptGObject(poppler_document_get_page(self->printDocument_.get(), pageNumber));
    if (!page) {
        return;
    }
    double pageWidth = 0;
    double pageHeight = 0;
    poppler_page_get_size(page.get(), &pageWidth, &pageHeight);
    if (pageWidth <= 0 || pageHeight <= 0) {
        return;
    }
    const double paperWidth = gtk_print_context_get_width(context);
    const double paperHeight = gtk_print_context_get_height(context);
    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    const bool turn = (pageWidth > pageHeight) != (paperWidth > paperHeight);
    const double shownWidth = turn ? pageHeight : pageWidth;
    const double shownHeight = turn ? pageWidth : pageHeight;
    const double scale = std::min(paperWidth / shownWidth, paperHeight / shownHeight);
    cairo_save(cr);
    cairo_translate(cr, (paperWidth - shownWidth * scale) / 2,
                    (paperHeight - shownHeight * scale) / 2);
    cairo_scale(cr, scale, scale);
    if (turn) {
        cairo_translate(cr, shownWidth, 0);
        cairo_rotate(cr, G_PI / 2);
    }
    poppler_page_render_for_printing(page.get(), cr);
    cairo_restore(cr);
}

void PdfWindowController::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    g_cancellable_cancel(cancellable_.get());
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
