/*
 * Integration tests that drive PdfViewers against a local page server: a document opening and
 * drawing, the alert for each kind of failed link, which key presses the viewer takes, and sharing
 * a private copy. The fixture builds one PdfViewers per test whose windowShown callback appends
 * each window it is handed to shown_, so tests spot save and app chooser dialogs by that list
 * growing. TearDown drops the viewers and runs the main loop briefly so closing windows can
 * finish. Oversized bodies come from a separate soup server that streams them, and peak resident
 * memory is printed around those cases.
 */
#include "DocumentTestSupport.h"

#include <OstralAdmin/Views/PdfWindow.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <PageServer.h>
#include <TestServices.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace ostral::views {
namespace {

using namespace std::chrono_literals;
using testing::Site;

// The peak of this process's resident memory so far, in megabytes.
long peakMegabytes() {
    // VmHWM is reported in kB, e.g. "VmHWM:   204800 kB": substr(6) drops the label, stol skips
    // the spaces and stops at " kB", and 204800 / 1024 gives 200.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6)) / 1024;
        }
    }
    // -1 when the status file or its VmHWM line cannot be read.
    return -1;
}

// A response of `total` bytes of "%PDF-" followed by filler, sent a megabyte at a time as the
// client reads it, so that the server never holds it whole. With `declared`, the length is
// announced up front; without, the body is chunked and its end comes as a surprise.
struct Stream {
    std::int64_t total;
    bool declared;
    // Bytes written so far for the current request; the handler resets it, so a repeated request
    // starts from zero.
    std::int64_t sent = 0;
};

// The Stream arrives as the handler's user data and is shared by every request to that path.
void streamHandler(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                   gpointer data) {
    auto* stream = static_cast<Stream*>(data);
    // Exactly one MiB: the 9-byte header plus 1024 * 1024 - 9 filler bytes. It is static, so
    // SOUP_MEMORY_STATIC below may point into it without copying, and the captureless lambda can
    // reach it.
    static const std::string chunk = "%PDF-1.4\n" + std::string(1024 * 1024 - 9, '%');
    stream->sent = 0;
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "application/pdf", nullptr);
    if (stream->declared) {
        soup_message_headers_set_content_length(headers, stream->total);
    } else {
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    }
    // Captureless, so unary + turns it into a plain function pointer usable as a GCallback. Each
    // call appends one chunk, or completes the body once everything is sent.
    auto next = [](SoupServerMessage* m, gpointer d) {
        auto* s = static_cast<Stream*>(d);
        SoupMessageBody* body = soup_server_message_get_response_body(m);
        if (s->sent >= s->total) {
            soup_message_body_complete(body);
            return;
        }
        // The last chunk may be shorter. For 200 MiB it never is: 200 full appends, then the 201st
        // call completes the body.
        const auto size = static_cast<gsize>(
            std::min<std::int64_t>(s->total - s->sent, static_cast<std::int64_t>(chunk.size())));
        soup_message_body_append(body, SOUP_MEMORY_STATIC, chunk.data(), size);
        s->sent += static_cast<std::int64_t>(size);
    };
    // Without accumulation each written chunk is dropped, so the server never holds the whole
    // body.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(+next), stream);
    // Each "wrote-chunk" queues the next chunk; this first call starts the chain.
    next(message, stream);
}

class PdfViewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::useTestServices();
        // Runs once for the suite; without a display every test fails here with the message.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    }

    void TearDown() override {
        viewers_.reset();
        // A predicate that never holds just runs the main loop for 50 ms, letting the closed
        // windows' events be handled.
        support::iterateUntil([] { return false; }, 50ms);
    }

    std::shared_ptr<PdfWindowController> open(const std::string& path,
                                              const std::optional<std::string>& title = "Rate 7") {
        return viewers_->open(server_.url(Site::portal, path), title);
    }

    // True once the viewer leaves the loading state, false if it is still loading after 20 s.
    bool settled(const std::shared_ptr<PdfWindowController>& viewer) {
        return support::iterateUntil(
            [&] { return viewer->state() != PdfWindowController::State::loading; }, 20s);
    }

    testing::PageServer server_;
    std::vector<GtkWindow*> shown_;
    // Declared after server_ and shown_; its callback captures this and writes into shown_.
    std::unique_ptr<PdfViewers> viewers_ = std::make_unique<PdfViewers>(PdfViewers::Options{
        // Not the page server's host: its links are fetched as they stand.
        .backendURL = "http://backend.invalid:1",
        .limits = {},
        .windowShown = [this](GtkWindow* window) { shown_.push_back(window); },
    });
    // Captures log lines for contains(); the failure test clears it between cases.
    support::LogCapture logs_;
};

TEST_F(PdfViewerTest, ADocumentOpensWithItsPagesAndTheActionsEnabled) {
    server_.page(Site::portal, "/sign/load.pdf", makePdf(612, 792, 3), "application/pdf");
    auto viewer = open("/sign/load.pdf", std::nullopt);
    EXPECT_EQ(viewer->docTitle(), "PDF") << "a viewer without a title";
    EXPECT_STREQ(gtk_window_get_title(viewer->window()), "PDF");
    ASSERT_TRUE(settled(viewer));
    EXPECT_EQ(viewer->state(), PdfWindowController::State::loaded);
    EXPECT_EQ(viewer->pageCount(), 3);
    EXPECT_EQ(viewer->alert(), nullptr);
    EXPECT_TRUE(logs_.contains("pdf opened: 3 pages"));
    EXPECT_EQ(viewers_->viewers().size(), 1U);
    // The worker draws what shows.
    EXPECT_TRUE(support::iterateUntil([&] { return viewer->drawnPages() >= 1; }, 20s))
        << "no page was drawn";

    // A page far taller than wide is drawn too, within the drawing's pixel budget.
    server_.page(Site::portal, "/sign/strip.pdf", makePdf(612, 14000), "application/pdf");
    // Takes the default title; one page of 612 by 14000 points.
    auto strip = open("/sign/strip.pdf");
    ASSERT_TRUE(settled(strip));
    EXPECT_EQ(strip->state(), PdfWindowController::State::loaded);
    EXPECT_TRUE(support::iterateUntil([&] { return strip->drawnPages() == 1; }, 20s))
        << "the tall page was not drawn";
}

// Every way a link can fail ends in the alert; its answer closes the window and lets the viewer
// go. Sizes past the limit are refused without holding the whole body.
TEST_F(PdfViewerTest, EveryFailedLinkAlertsAndClosesTheWindow) {
    // Only its first 120 bytes are served, as a PDF cut short.
    const std::string valid = makePdf(612, 792, 2);
    // 200 MiB, past the 100 MB limit the expected messages name.
    Stream declared{std::int64_t{200} * 1024 * 1024, true};
    Stream undeclared{std::int64_t{200} * 1024 * 1024, false};
    server_.respond(Site::portal, "/sign/expired.pdf",
                    {400,
                     R"({"statusCode":"400","error":"InvalidJWT","message":"jwt expired"})",
                     "application/json",
                     {}});
    server_.page(Site::portal, "/sign/page.pdf", "<html><body>Sign in</body></html>");
    server_.page(Site::portal, "/sign/cut.pdf", valid.substr(0, 120), "application/pdf");
    server_.page(Site::portal, "/sign/empty.pdf", "", "application/pdf");
    // 5000 pages, past the 2000-page limit named in the expected log line.
    server_.page(Site::portal, "/sign/many.pdf", makePdf(612, 792, 5000), "application/pdf");

    struct Case {
        std::string name;
        std::string url;
        std::string logged;
        std::string informative;
    };
    const std::string expired =
        "The link may have expired. Close this window and open the PDF again from the portal.";
    // `logged` need only appear within a log line. For "no server" nothing is expected to listen
    // on port 1, so only the common prefix is checked.
    std::vector<Case> cases = {
        {"an expired link", server_.url(Site::portal, "/sign/expired.pdf"),
         "pdf load failed: the server answered 400 Bad Request", expired},
        {"a page that is no PDF", server_.url(Site::portal, "/sign/page.pdf"),
         "pdf load failed: the document is not a PDF", expired},
        {"a PDF cut short", server_.url(Site::portal, "/sign/cut.pdf"),
         "pdf load failed: the document is not a PDF", expired},
        {"an empty body", server_.url(Site::portal, "/sign/empty.pdf"),
         "pdf load failed: the document is not a PDF", expired},
        {"no server", "http://127.0.0.1:1/sign/gone.pdf", "pdf load failed: ", expired},
        {"5,000 pages", server_.url(Site::portal, "/sign/many.pdf"),
         "pdf load failed: the PDF has 5000 pages, more than 2000",
         "The PDF has 5000 pages, more than 2000. Open it from the portal in a browser instead."},
    };

    // The two 200 MB bodies come from a server of their own that streams them.
    support::GObjectPtr<SoupServer> streaming =
        support::adoptGObject(soup_server_new(nullptr, nullptr));
    // Each path has its own Stream, so the declared and chunked bodies keep separate progress.
    soup_server_add_handler(streaming.get(), "/declared.pdf", &streamHandler, &declared, nullptr);
    soup_server_add_handler(streaming.get(), "/chunked.pdf", &streamHandler, &undeclared, nullptr);
    support::GErrorPtr error;
    // Port 0 lets the system choose a free port.
    ASSERT_TRUE(
        soup_server_listen_local(streaming.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out()))
        << support::errorMessage(error);
    GSList* uris = soup_server_get_uris(streaming.get());
    g_autofree char* base = g_uri_to_string(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    const std::string root = std::string(base).substr(0, std::string(base).size() - 1);
    const std::string tooLarge =
        "The PDF is larger than 100 MB. Open it from the portal in a browser instead.";
    cases.push_back({"200 MB announced", root + "/declared.pdf",
                     "pdf load failed: the PDF is larger than 100 MB", tooLarge});
    cases.push_back({"200 MB without a length", root + "/chunked.pdf",
                     "pdf load failed: the PDF is larger than 100 MB", tooLarge});

    // The high-water mark only rises, so the per-case figures show which cases raised it.
    const long before = peakMegabytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened directly because each case carries a full URL, including ones on other servers.
        auto viewer = viewers_->open(c.url, "Rate 7");
        ASSERT_TRUE(settled(viewer));
        EXPECT_EQ(viewer->state(), PdfWindowController::State::failed);
        EXPECT_TRUE(logs_.contains(c.logged)) << "not logged: " << c.logged;
        GtkWindow* alert = viewer->alert();
        ASSERT_NE(alert, nullptr) << "no alert";
        GtkMessageDialog* dialog = GTK_MESSAGE_DIALOG(alert);
        g_autofree char* primary = nullptr;
        g_autofree char* secondary = nullptr;
        g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
        EXPECT_STREQ(primary, "This PDF couldn't be opened.");
        EXPECT_EQ(std::string(secondary ? secondary : ""), c.informative);
        // The viewer window stays visible while its alert is up.
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(viewer->window())));

        // After the answer the test drops its own reference; the weak pointer expiring proves
        // nothing else keeps the controller once the window closes.
        gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
        const std::weak_ptr<PdfWindowController> weak = viewer;
        viewer.reset();
        EXPECT_TRUE(support::iterateUntil([&] { return weak.expired(); }, 20s))
            << "the window did not close after the alert";
        EXPECT_TRUE(viewers_->viewers().empty());
        // Without this, the "no server" case's bare prefix would match an earlier case's line.
        logs_.clear();
        std::cout << c.name << ": peak memory " << peakMegabytes() << " MB\n";
    }
    std::cout << "peak memory: " << before << " MB before, " << peakMegabytes()
              << " MB after the failed links\n";
}

// The dialog of this process that GTK shows on its own (the print dialog), if one is open.
GtkWindow* openDialogOfType(GType type) {
    // The list is freed with g_list_free without unreferencing the windows. If several visible
    // windows match, the last one in the list is returned.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found = GTK_WINDOW(item->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

// Only Ctrl with S or P belongs to the viewer, whichever widget has the keyboard; the same
// letters with Shift, Alt or Caps Lock go on to the window.
TEST_F(PdfViewerTest, CtrlSAndCtrlPAloneAreTheViewers) {
    server_.page(Site::portal, "/sign/load.pdf", makePdf(612, 792, 1), "application/pdf");
    auto viewer = open("/sign/load.pdf");
    // Sends a synthetic key press straight to the viewer window and reports whether it was
    // handled. The window is referenced because gdk_event_free releases the event's window.
    auto press = [&](guint keyval, guint state) {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        event->key.window =
            GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(viewer->window()))));
        event->key.keyval = keyval;
        event->key.state = state;
        event->key.send_event = TRUE;
        const gboolean handled = gtk_widget_event(GTK_WIDGET(viewer->window()), event);
        gdk_event_free(event);
        return handled == TRUE;
    };
    // Windows shown so far; from here each save dialog adds one.
    const std::size_t viewerWindows = shown_.size();
    // Before loading, Ctrl+S is still handled but shows nothing.
    EXPECT_TRUE(press(GDK_KEY_s, GDK_CONTROL_MASK));
    EXPECT_EQ(shown_.size(), viewerWindows) << "a save dialog before the document loaded";
    ASSERT_TRUE(settled(viewer));

    // Ctrl+S shows the save dialog with the file name from the title.
    EXPECT_TRUE(press(GDK_KEY_s, GDK_CONTROL_MASK));
    ASSERT_EQ(shown_.size(), viewerWindows + 1);
    GtkWindow* save = shown_.back();
    g_autofree char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(save));
    // The title "Rate 7" with ".pdf" appended.
    EXPECT_STREQ(name, "Rate 7.pdf");
    gtk_dialog_response(GTK_DIALOG(save), GTK_RESPONSE_CANCEL);

    // Ctrl+P shows the print dialog.
    EXPECT_TRUE(press(GDK_KEY_p, GDK_CONTROL_MASK));
    GtkWindow* print = nullptr;
    // The print dialog is not passed to windowShown, so it is found among the toplevels by its
    // type name.
    ASSERT_TRUE(support::iterateUntil(
        [&] {
            print = openDialogOfType(g_type_from_name("GtkPrintUnixDialog"));
            return print != nullptr;
        },
        20s))
        << "Ctrl+P showed no print dialog";
    gtk_dialog_response(GTK_DIALOG(print), GTK_RESPONSE_CANCEL);
    // Waits for the dialog to go so the cases below start with none; a timeout here is not
    // checked.
    support::iterateUntil(
        [&] { return openDialogOfType(g_type_from_name("GtkPrintUnixDialog")) == nullptr; }, 20s);

    struct Case {
        std::string name;
        guint keyval;
        guint state;
    };
    // Shift and Caps Lock come with the upper-case keyval; Ctrl+Alt uses Mod1 with the lower-case
    // one.
    const std::vector<Case> others = {
        {"Ctrl+Shift+S", GDK_KEY_S, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"Ctrl+Alt+P", GDK_KEY_p, GDK_CONTROL_MASK | GDK_MOD1_MASK},
        {"Ctrl+S with Caps Lock", GDK_KEY_S, GDK_CONTROL_MASK | GDK_LOCK_MASK},
        {"S alone", GDK_KEY_s, 0},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        const std::size_t before = shown_.size();
        // Whether the window handled the key is not checked; only that no dialog appears within 50
        // ms.
        press(c.keyval, c.state);
        support::iterateUntil([] { return false; }, 50ms);
        EXPECT_EQ(shown_.size(), before) << "the viewer took the key";
        EXPECT_EQ(openDialogOfType(g_type_from_name("GtkPrintUnixDialog")), nullptr);
    }
}

// Sharing writes one private copy named after the title, offers it to the desktop's
// applications, reuses it for a second share, and removes it when the window closes.
TEST_F(PdfViewerTest, SharingReusesOneCopyThatClosingRemoves) {
    const std::string pdf = makePdf(612, 792, 1);
    server_.page(Site::portal, "/sign/load.pdf", pdf, "application/pdf");
    // Its '/', ':' and '?' must each become '-' in the copy's name.
    auto viewer = open("/sign/load.pdf", "Load 12/34: BOL?");
    viewer->sharePdf();
    // A share before the document loads writes no copy.
    EXPECT_FALSE(viewer->shareCopy()) << "shared before the document loaded";
    ASSERT_TRUE(settled(viewer));

    viewer->sharePdf();
    ASSERT_TRUE(viewer->shareCopy());
    const std::filesystem::path copy = *viewer->shareCopy();
    EXPECT_EQ(copy.filename(), "Load 12-34- BOL-.pdf");
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pdf);
    // Masking with perms::all keeps only the permission bits, which must be exactly owner read and
    // write.
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    GtkWindow* chooser = shown_.back();
    EXPECT_TRUE(GTK_IS_APP_CHOOSER_DIALOG(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);

    // The second share shows a new chooser, cancelled below, but must reuse the same path.
    viewer->sharePdf();
    EXPECT_EQ(viewer->shareCopy(), copy) << "a second share made a second copy";
    gtk_dialog_response(GTK_DIALOG(shown_.back()), GTK_RESPONSE_CANCEL);

    viewer->close();
    // The copy's parent folder is checked, so closing removes the folder holding the copy, not
    // only the file.
    EXPECT_FALSE(std::filesystem::exists(copy.parent_path())) << "the copy outlived the window";
    const std::weak_ptr<PdfWindowController> weak = viewer;
    viewer.reset();
    EXPECT_TRUE(support::iterateUntil([&] { return weak.expired(); }, 20s));
}

} // namespace
} // namespace ostral::views
