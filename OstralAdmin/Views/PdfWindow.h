#pragma once

#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <poppler.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostral::views {

// What a viewer refuses to show: a download past `maxBytes` is stopped there, and a document of
// more than `maxPages` pages is not opened. Both keep a hostile link from filling the memory.
struct PdfLimits {
    std::int64_t maxBytes = std::int64_t{100} * 1024 * 1024;
    int maxPages = 2000;
};

// One PDF viewer window: it downloads its link itself (a session that keeps no cookies and no
// cache), shows the pages fitted to the window's width, and offers Save (Ctrl+S), Share (the
// desktop's "open with" chooser on a temporary copy) and Print (Ctrl+P). A link that cannot be
// downloaded or is no PDF shows an alert, after which the window closes. Main thread only.
class PdfWindowController : public std::enable_shared_from_this<PdfWindowController> {
public:
    enum class State { loading, loaded, failed };

    struct Hooks {
        // Every window the viewer shows (its own, its alert and its dialogs), so that the idle
        // lock can hide them.
        std::function<void(GtkWindow*)> windowShown;
        // The window has closed; the viewer can be let go.
        std::function<void(PdfWindowController&)> closed;
    };

    // Shows the window, centred, and starts downloading `url`.
    static std::shared_ptr<PdfWindowController> open(const std::string& url,
                                                     const std::optional<std::string>& title,
                                                     PdfLimits limits, Hooks hooks);
    ~PdfWindowController();
    PdfWindowController(const PdfWindowController&) = delete;
    PdfWindowController& operator=(const PdfWindowController&) = delete;

    void savePdf();
    void sharePdf();
    void printPdf();
    // Closes the window, as its close button does.
    void close();

    GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
    State state() const { return state_; }
    const std::string& docTitle() const { return docTitle_; }
    int pageCount() const { return static_cast<int>(pages_.size()); }
    // The pages drawn and kept for the window's width.
    std::size_t drawnPages() const { return rendered_.size(); }
    // The alert on screen, while there is one.
    GtkWindow* alert() const { return alert_ ? GTK_WINDOW(alert_.get()) : nullptr; }
    const std::optional<std::filesystem::path>& shareCopy() const { return shareCopy_; }

private:
    struct PageSize {
        double width;
        double height;
    };
    // A document opened on the worker, or why it could not be.
    struct Parsed {
        support::GObjectPtr<PopplerDocument> document;
        std::vector<PageSize> pages;
        std::string error;
        bool tooManyPages = false;
    };
    using SurfacePtr = support::RefPtr<
        cairo_surface_t,
        support::GLibRefTraits<cairo_surface_t, cairo_surface_reference, cairo_surface_destroy>>;
    struct CachedPage {
        int width = 0;
        SurfacePtr surface;
    };
    class PageRenderer;

    PdfWindowController(std::string url, std::string title, PdfLimits limits, Hooks hooks);
    void build();
    GtkWidget* toolButton(const char* iconName, const char* label, const char* tooltip,
                          void (PdfWindowController::*action)());
    void load();
    static void onSent(GObject* source, GAsyncResult* result, gpointer data);
    void readMore();
    static void onRead(GObject* source, GAsyncResult* result, gpointer data);
    void parse();
    static void onParsed(GObject* source, GAsyncResult* result, gpointer data);
    void loaded(Parsed parsed);
    void fail(const std::string& description, const char* informative);
    void stopSpinner();
    void updateItems();
    bool onKey(GdkEventKey* event);
    void showWindow(GtkWidget* window);

    using ResponseHandler = void (*)(PdfWindowController& viewer, GtkDialog* dialog, int response);
    struct DialogResponse {
        std::weak_ptr<PdfWindowController> viewer;
        ResponseHandler handle;
    };
    void onResponse(GtkWidget* dialog, ResponseHandler handle);
    static void responded(GtkDialog* dialog, int response, gpointer data);
    void writeCopy(GFile* file);

    void relayout(int width);
    bool draw(cairo_t* cr);
    void requestPage(int index, int width, double pageWidth, double height);
    void pageDrawn(int index, int width, const SurfacePtr& surface);
    static void drawPrintPage(GtkPrintOperation* operation, GtkPrintContext* context,
                              int pageNumber, gpointer data);

    std::string url_;
    std::string docTitle_;
    PdfLimits limits_;
    Hooks hooks_;
    State state_ = State::loading;
    bool closing_ = false;

    support::GObjectPtr<GtkWidget> window_;
    GtkWidget* spinner_ = nullptr;
    GtkWidget* scroller_ = nullptr;
    GtkWidget* pagesArea_ = nullptr;
    std::vector<GtkWidget*> items_;
    support::GObjectPtr<GtkWidget> alert_;
    std::vector<support::SignalConnection> signals_;

    support::GObjectPtr<GCancellable> cancellable_;
    support::GObjectPtr<SoupSession> session_;
    support::GObjectPtr<SoupMessage> message_;
    support::GObjectPtr<GInputStream> stream_;
    // The download so far, as it arrived.
    std::vector<support::GBytesPtr> received_;
    std::int64_t receivedBytes_ = 0;

    // The downloaded PDF, once it has opened.
    support::GBytesPtr data_;
    std::shared_ptr<PageRenderer> renderer_;
    support::GObjectPtr<PopplerDocument> printDocument_;
    std::vector<PageSize> pages_;
    std::optional<std::filesystem::path> shareCopy_;

    // The pages' layout at the width they were laid out for: the top of each page, in pixels.
    int layoutWidth_ = 0;
    std::vector<double> pageTops_;
    std::map<int, CachedPage> rendered_;
    // Pages asked of the renderer and not answered yet, with the width they were asked for.
    std::set<std::pair<int, int>> requested_;

    support::Logger log_{support::kAppSubsystem, "pdf"};
};

// The open viewers: each request opens a window of its own, which stays alive until it closes.
// Links are downloaded from the backend the shell is configured with. Main thread only.
class PdfViewers {
public:
    struct Options {
        std::string backendURL;
        PdfLimits limits;
        std::function<void(GtkWindow*)> windowShown;
    };

    explicit PdfViewers(Options options);
    ~PdfViewers();
    PdfViewers(const PdfViewers&) = delete;
    PdfViewers& operator=(const PdfViewers&) = delete;

    std::shared_ptr<PdfWindowController> open(const std::string& link,
                                              const std::optional<std::string>& title);
    const std::vector<std::shared_ptr<PdfWindowController>>& viewers() const { return viewers_; }

private:
    Options options_;
    std::vector<std::shared_ptr<PdfWindowController>> viewers_;
};

} // namespace ostral::views
