/*
 * Loads pages from both origins of the page server in a real WebKit view and checks plain libsoup
 * requests against the status, body and headers the server promises. WebWindow owns one toplevel
 * window whose view has its own web context. `load` clears the finished flag and failure text, the
 * load signals set them again, and `waitForTitle` iterates the main context until one of them
 * decides. The fixture opens the display once per suite and gives each test a fresh PageServer.
 * `fetch` runs one request to completion on the thread the tests run on.
 */
#include <Support/GObjectPtr.h>
#include <Support/MainContext.h>

#include <PageServer.h>
#include <TestServices.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

// The web test tier itself: a WebKit view on the fixture's X display loads pages from both
// origins of the page server, and the server answers plain HTTP clients as it promises.
namespace ostral::testing {
namespace {

using ::testing::ElementsAre;

// A toplevel window with one web view, which has a web context and ephemeral website data of its
// own, and what the view has reported about its current load.
class WebWindow {
public:
    // Each window gets its own ephemeral website data manager, so cookies and storage do not carry
    // from one window to the next.
    WebWindow() {
        auto data = support::adoptGObject(webkit_website_data_manager_new_ephemeral());
        context_ =
            support::adoptGObject(webkit_web_context_new_with_website_data_manager(data.get()));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_.get()));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // The handlers receive this object's address. The destructor disconnects them before the
        // window is destroyed, so no callback reaches a destroyed WebWindow.
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&WebWindow::onLoadFailed), this);
        gtk_widget_show_all(window_);
    }
    ~WebWindow() {
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
    // Copying is deleted because the connected handlers hold this object's address.
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    void load(const std::string& uri) {
        // Resets the flags first, so a previous load's finish or failure cannot satisfy the next
        // waitForTitle.
        finished_ = false;
        failure_.clear();
        webkit_web_view_load_uri(view_, uri.c_str());
    }

    // Waits until the load has finished and the page has set its title to `expected`, or the
    // load failed. The title may follow load-finished by a few milliseconds.
    bool waitForTitle(const std::string& expected) {
        // False on the 20-second timeout or on a failure; true only when the load finished with
        // the expected title.
        return support::iterateUntil(
                   [&] { return !failure_.empty() || (finished_ && title() == expected); },
                   std::chrono::seconds(20)) &&
               failure_.empty();
    }

    std::string title() const {
        const char* title = webkit_web_view_get_title(view_);
        // The view reports no title before the page sets one; that case becomes an empty string.
        return title ? title : "";
    }
    std::string uri() const {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    // Why the load failed; empty while it has not.
    const std::string& failure() const { return failure_; }

private:
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_FINISHED) {
            static_cast<WebWindow*>(self)->finished_ = true;
        }
    }
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                 gpointer self) {
        static_cast<WebWindow*>(self)->failure_ =
            std::string(uri) + ": " + support::errorMessage(error);
        // Returning FALSE lets other load-failed handlers run as well.
        return FALSE;
    }

    support::GObjectPtr<WebKitWebContext> context_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool finished_ = false;
    std::string failure_;
};

class PageServerWebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        useTestServices();
        // Opened once per suite. The result is kept so each test fails in SetUp with the display
        // name, instead of failing inside GTK.
        displayOpened_ = gtk_init_check(nullptr, nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(displayOpened_) << "GTK cannot open the X display \""
                                    << (g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "")
                                    << "\"; the display fixture (xvfb-display) names it in "
                                    << servicesDir() << "/display/display";
        // Both origins must be known before a test builds URLs from them.
        ASSERT_FALSE(server.portalOrigin().empty());
        ASSERT_FALSE(server.foreignOrigin().empty());
    }

    static inline bool displayOpened_ = false;
    PageServer server;
};

TEST_F(PageServerWebViewTest, ThePortalPageRunsItsScriptOnThePortalOrigin) {
    // The title includes self.origin, so a title matching the portal origin shows the script ran
    // on that origin.
    server.page(Site::portal, "/title.html",
                "<!doctype html><script>document.title = 'ready at ' + self.origin;</script>");
    WebWindow window;
    window.load(server.url(Site::portal, "/title.html"));

    ASSERT_TRUE(window.waitForTitle("ready at " + server.portalOrigin()))
        << "title \"" << window.title() << "\", failure: " << window.failure();
    EXPECT_TRUE(server.requested(Site::portal, "/title.html"));
    EXPECT_THAT(server.requests(Site::foreign), ElementsAre());
}

TEST_F(PageServerWebViewTest, ARedirectTakesTheViewToTheForeignOrigin) {
    const std::string landing = server.url(Site::foreign, "/landing.html?from=portal");
    server.redirect(Site::portal, "/leave", landing);
    server.page(Site::foreign, "/landing.html",
                "<!doctype html><script>document.title = self.origin + location.search;</script>");
    WebWindow window;
    window.load(server.url(Site::portal, "/leave"));

    ASSERT_TRUE(window.waitForTitle(server.foreignOrigin() + "?from=portal"))
        << "title \"" << window.title() << "\", failure: " << window.failure();
    // The view ends on the landing URL with its query intact, so the redirect was followed
    // exactly.
    EXPECT_EQ(window.uri(), landing);
    EXPECT_THAT(server.requests(Site::portal), ElementsAre("/leave"));
    EXPECT_THAT(server.requests(Site::foreign), ElementsAre("/landing.html?from=portal"));
}

// What a plain HTTP client gets back: the status, the body and the response headers.
struct Fetched {
    // Stays 0 when fetch fails, so a failed request also fails the status expectation.
    unsigned status = 0;
    std::string body;
    support::GObjectPtr<SoupMessage> message;

    std::string header(const char* name) const {
        const char* value =
            soup_message_headers_get_one(soup_message_get_response_headers(message.get()), name);
        // An absent header reads as "(none)", so it never compares equal to an expected empty
        // value.
        return value ? value : "(none)";
    }
};

// Sends one request without following redirects, iterating the main context that the server
// answers on meanwhile.
Fetched fetch(const char* method, const std::string& url) {
    auto session = support::adoptGObject(soup_session_new());
    Fetched fetched;
    fetched.message = support::adoptGObject(soup_message_new(method, url.c_str()));
    // Redirects are not followed, so a 302 and its Location header reach the caller.
    soup_message_add_flags(fetched.message.get(), SOUP_MESSAGE_NO_REDIRECT);
    struct Outcome {
        bool done = false;
        support::GBytesPtr body;
        support::GErrorPtr error;
    } outcome;
    soup_session_send_and_read_async(
        session.get(), fetched.message.get(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& answer = *static_cast<Outcome*>(data);
            answer.body.reset(
                soup_session_send_and_read_finish(SOUP_SESSION(source), result, answer.error.out()),
                support::kAdopt);
            answer.done = true;
        },
        &outcome);
    if (!support::iterateUntil([&] { return outcome.done; })) {
        ADD_FAILURE() << method << " " << url << " got no answer";
        return fetched;
    }
    if (!outcome.body) {
        ADD_FAILURE() << method << " " << url
                      << " failed: " << support::errorMessage(outcome.error);
        return fetched;
    }
    fetched.status = soup_message_get_status(fetched.message.get());
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(outcome.body.get(), &size));
    // An empty body may have no data pointer; it then becomes an empty string of size 0.
    fetched.body.assign(data ? data : "", size);
    return fetched;
}

TEST(PageServerHttpTest, AnswersEachOriginWithWhatWasRegisteredForIt) {
    PageServer server;
    server.page(Site::portal, "/doc.html", "<p>portal</p>");
    server.page(Site::foreign, "/report.csv", "a,b\n", "text/csv",
                {{"Content-Disposition", "attachment; filename=\"report.csv\""}});
    server.redirect(Site::portal, "/go", server.url(Site::foreign, "/report.csv"));

    struct Case {
        const char* name;
        const char* method;
        Site site;
        std::string path;
        unsigned status;
        std::string body;
        Headers headers;
    };
    // The first case has a query that the lookup ignores. The HEAD case expects Content-Length 13,
    // the length of "<p>portal</p>".
    const Case cases[] = {
        {"a page, looked up without its query",
         "GET",
         Site::portal,
         "/doc.html?x=1",
         200,
         "<p>portal</p>",
         {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}},
        {"a page registered on the other origin only",
         "GET",
         Site::foreign,
         "/doc.html",
         404,
         "",
         {{"Cache-Control", "no-store"}}},
        {"an unknown path", "GET", Site::portal, "/missing", 404, "", {}},
        {"a download with its extra header",
         "GET",
         Site::foreign,
         "/report.csv",
         200,
         "a,b\n",
         {{"Content-Type", "text/csv"},
          {"Content-Disposition", "attachment; filename=\"report.csv\""}}},
        {"a redirect, not followed",
         "GET",
         Site::portal,
         "/go",
         302,
         "",
         {{"Location", server.url(Site::foreign, "/report.csv")}, {"Cache-Control", "no-store"}}},
        {"the head of a page",
         "HEAD",
         Site::portal,
         "/doc.html",
         200,
         "",
         {{"Content-Length", "13"}}},
        {"a method it does not serve",
         "POST",
         Site::portal,
         "/doc.html",
         405,
         "",
         {{"Allow", "GET, HEAD"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetched fetched = fetch(c.method, server.url(c.site, c.path));
        EXPECT_EQ(fetched.status, c.status);
        // The body of a 404 is not checked.
        if (c.status != 404) {
            EXPECT_EQ(fetched.body, c.body);
        }
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(fetched.header(name.c_str()), value) << name;
        }
    }
    // Requests are recorded in order and with their queries. The HEAD and POST account for the
    // last two "/doc.html".
    EXPECT_THAT(server.requests(Site::portal),
                ElementsAre("/doc.html?x=1", "/missing", "/go", "/doc.html", "/doc.html"));
    // The redirect was not followed, so the foreign origin saw /report.csv only once, from the
    // direct download.
    EXPECT_THAT(server.requests(Site::foreign), ElementsAre("/doc.html", "/report.csv"));
}

TEST(PageServerHttpTest, ARegisteredPageCanBeReplaced) {
    PageServer server;
    server.page(Site::portal, "/page.html", "first");
    EXPECT_EQ(fetch("GET", server.url(Site::portal, "/page.html")).body, "first");
    // Registering the same path again replaces the first body.
    server.page(Site::portal, "/page.html", "second");
    EXPECT_EQ(fetch("GET", server.url(Site::portal, "/page.html")).body, "second");
}

} // namespace
} // namespace ostral::testing
