// The PDF viewer's download and parse: the link is fetched without cookies, kept as the chunks
// that arrive, and opened by poppler on a worker, never on the main loop.
#include <OstralAdmin/Views/PdfWindow.h>
#include <OstralShellKit/StorageLink.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace ostral::views {
namespace {

// The largest read asked for at once. A read may return less, and an empty chunk marks the end of
// the body.
constexpr gsize kReadChunk = gsize{256} * 1024;
// A server that sends nothing for this long has failed the download.
constexpr guint kNetworkTimeoutSeconds = 30;
// This is the informative text for failures of the link or the download; the size and page-count
// limits pass none.
constexpr const char* kAlertExpired =
    "The link may have expired. Close this window and open the PDF again from the portal.";

template <typename T>
std::weak_ptr<T>* heapWeak(const std::shared_ptr<T>& owner) {
    // The weak pointer becomes a GLib callback's user data and its ownership goes with it;
    // takeWeak is what deletes it.
    return new std::weak_ptr<T>(owner);
}

template <typename T>
std::shared_ptr<T> takeWeak(gpointer data) {
    // This reclaims and deletes the pointer made by heapWeak, so each callback must call it
    // exactly once, on every path.
    std::unique_ptr<std::weak_ptr<T>> weak(static_cast<std::weak_ptr<T>*>(data));
    return weak->lock();
}

std::string sizeText(std::int64_t bytes) {
    // Whole mebibytes, rounded down: the default 104857600 bytes gives "100 MB".
    return fmt::format("{} MB", bytes / (std::int64_t{1024} * 1024));
}

} // namespace

void PdfWindowController::load() {
    gtk_spinner_start(GTK_SPINNER(spinner_));
    // Each viewer gets a session of its own, and both timeouts end a request whose server stops
    // sending.
    session_ = support::adoptGObject(soup_session_new_with_options(
        "timeout", kNetworkTimeoutSeconds, "idle-timeout", kNetworkTimeoutSeconds, nullptr));
    SoupMessage* message = soup_message_new("GET", url_.c_str());
    // soup_message_new returns null for a link it cannot parse as a URL.
    if (message == nullptr) {
        fail("the link is not a valid URL", kAlertExpired);
        return;
    }
    // The message is kept so that onSent can read the status and headers of the response.
    message_ = support::adoptGObject(message);
    soup_session_send_async(session_.get(), message, G_PRIORITY_DEFAULT, cancellable_.get(),
                            &PdfWindowController::onSent, heapWeak(shared_from_this()));
}

void PdfWindowController::onSent(GObject* source, GAsyncResult* result, gpointer data) {
    support::GErrorPtr error;
    // The send is finished before the viewer is looked up, so the stream is released even when the
    // viewer has gone.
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
    // Only 200 is accepted; the body of any other answer is never read.
    if (status != SOUP_STATUS_OK) {
        const char* reason = soup_message_get_reason_phrase(self->message_.get());
        self->fail(fmt::format("the server answered {} {}", status, reason ? reason : ""),
                   kAlertExpired);
        return;
    }
    const goffset length = soup_message_headers_get_content_length(
        soup_message_get_response_headers(self->message_.get()));
    // A declared length past the limit fails before any body is read. A missing or smaller length
    // passes here, and onRead still counts the bytes as they come.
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
    // The chunk is adopted at once, so every early return below releases it.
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
    // An empty chunk is the end of the body: the stream is dropped and the chunks are parsed.
    if (size == 0) {
        self->stream_.reset();
        self->parse();
        return;
    }
    self->receivedBytes_ += size;
    // The limit is checked on the running total before the chunk is kept. With 100 MB and 256 KiB
    // reads, 400 full chunks reach exactly 104857600 bytes and pass, and any further byte fails.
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
    // data_ owns the joined block from here on; offset equals receivedBytes_, since every chunk
    // that was kept was counted.
    data_ = support::GBytesPtr(g_bytes_new_take(joined, offset), support::kAdopt);
    GTask* task = g_task_new(nullptr, cancellable_.get(), &PdfWindowController::onParsed,
                             heapWeak(shared_from_this()));
    struct Input {
        support::GBytesPtr bytes;
        int maxPages;
    };
    // The worker gets its own reference to the bytes and a copy of the page limit, so it touches
    // no member of the controller.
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
            // Too many pages and no pages are both errors, and either one keeps the size loop
            // below from running.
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
    // g_task_run_in_thread keeps the task alive until onParsed has run, so the local reference is
    // dropped here.
    g_object_unref(task);
}

void PdfWindowController::onParsed(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Parsed> parsed(
        static_cast<Parsed*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    auto self = takeWeak<PdfWindowController>(data);
    // parsed is null when the task ended in an error, such as cancellable_ having been cancelled.
    // The unique_ptr frees it, document included, on every early return.
    if (self == nullptr || self->closing_ || parsed == nullptr) {
        return;
    }
    if (!parsed->error.empty()) {
        // A failed parse lets the downloaded bytes go at once.
        self->data_.reset();
        // Too many pages is a property of the file itself, so no expired-link advice goes with
        // that error.
        self->fail(parsed->error, parsed->tooManyPages ? nullptr : kAlertExpired);
        return;
    }
    self->loaded(std::move(*parsed));
}

} // namespace ostral::views
