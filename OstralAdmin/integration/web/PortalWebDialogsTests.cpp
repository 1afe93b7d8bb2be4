// The page's dialogs in the portal web view.

#include "PortalWebFixture.h"

namespace ostral {
namespace {

// Visible toplevels of a kind, for the dialogs the engine or the shell opens.
std::vector<GtkWidget*> visibleToplevels(GType type) {
    std::vector<GtkWidget*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (type != G_TYPE_INVALID && G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found.push_back(GTK_WIDGET(item->data));
        }
    }
    g_list_free(toplevels);
    return found;
}

TEST_F(PortalWebTest, OnlyThePortalsFramesGetDialogs) {
    server_->page(
        Site::portal, "/dialogs",
        page("<iframe src=\"data:text/html,<script>parent.postMessage([String(alert('a')),"
             "String(confirm('b')),String(prompt('c','d'))].join(','),'*')</script>\"></iframe>"
             "<script>window.answers=[];window.addEventListener('message',function(e){"
             "window.answers.push(e.data);});</script>"));
    open("/dialogs");
    ASSERT_TRUE(waitFor([&] { return run("window.answers.length") == 1; }));
    EXPECT_EQ(run("window.answers[0]"), "undefined,false,null");

    // The portal's own confirm is a dialog, answered here with OK.
    const auto dialogs = [] { return visibleToplevels(GTK_TYPE_MESSAGE_DIALOG); };
    EXPECT_TRUE(dialogs().empty());
    webkit_web_view_evaluate_javascript(controller_->webView(),
                                        "window.confirmed = confirm('Release load 42?')", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialogs().size() == 1; }));
    gtk_dialog_response(GTK_DIALOG(dialogs().front()), GTK_RESPONSE_OK);
    ASSERT_TRUE(waitFor([&] { return run("window.confirmed") == true; }));
}

// A file input filling a frame, plain or inside an open or closed shadow root, so that a click in
// the frame's middle lands on it.
std::string fileInputDocument(const char* shadow) {
    std::string body = "<style>html,body{margin:0;height:100%}</style><div id=host "
                       "style='width:100%;height:100%'></div><script>var host="
                       "document.getElementById('host');";
    if (std::string(shadow) == "none") {
        body += "host.innerHTML=\"<input type=file style='width:100%;height:100%'>\";";
    } else {
        body += "var root=host.attachShadow({mode:'" + std::string(shadow) +
                "'});root.innerHTML=\"<input type=file style='width:100%;height:100%'>\";";
    }
    body += "</script>";
    return body;
}

// A file chooser opens for the portal's own frames and never for a frame of another origin,
// wherever in that frame's document the input hides; the decision is the frame's, not the
// element's.
// Under the sanitizers this test runs without the leak check (OstralAdmin/CMakeLists.txt says
// why).
TEST_F(PortalWebTest, OnlyAClickInAPortalFrameOpensTheFileChooser) {
    struct Case {
        const char* name;
        std::string frame;
        bool opens;
    };
    const std::string closed = fileInputDocument("closed");
    server_->page(Site::portal, "/input-open", fileInputDocument("open"));
    server_->page(Site::portal, "/input-plain", fileInputDocument("none"));
    const std::vector<Case> cases = {
        {"the portal's own frame", "<iframe id=f src='/input-plain'></iframe>", true},
        {"an open shadow root in the portal's frame", "<iframe id=f src='/input-open'></iframe>",
         true},
        {"a closed shadow root in a data: frame",
         "<iframe id=f src='" + dataURL(closed) + "'></iframe>", false},
        {"a sandboxed portal document",
         "<iframe id=f sandbox='allow-scripts' src='/input-plain'>"
         "</iframe>",
         false},
        {"a portal frame inside a data: frame",
         "<iframe id=f src=\"data:text/html,<style>html,body{margin:0;height:100%}</style><iframe "
         "style='border:0;width:100%;height:100%' src='" +
             server_->url(Site::portal, "/input-plain") + "'></iframe>\"></iframe>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->page(Site::portal, "/chooser",
                      page("<style>iframe{width:400px;height:300px;border:0}</style>" + c.frame));
        support::LogCapture log;
        open("/chooser");
        settle(500ms);
        click("#f");
        if (c.opens) {
            ASSERT_TRUE(waitFor([] {
                return !visibleToplevels(GTK_TYPE_FILE_CHOOSER_DIALOG).empty();
            })) << ::testing::PrintToString(log.messages());
            gtk_dialog_response(GTK_DIALOG(visibleToplevels(GTK_TYPE_FILE_CHOOSER_DIALOG).front()),
                                GTK_RESPONSE_CANCEL);
            ASSERT_TRUE(
                waitFor([] { return visibleToplevels(GTK_TYPE_FILE_CHOOSER_DIALOG).empty(); }));
        } else {
            settle(1000ms);
            EXPECT_TRUE(visibleToplevels(GTK_TYPE_FILE_CHOOSER_DIALOG).empty());
            // The refusal is the shell's (the engine asked), or the extension's before it.
            for (GtkWidget* dialog : visibleToplevels(GTK_TYPE_FILE_CHOOSER_DIALOG)) {
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            }
        }
        closeView();
    }
}

// Only the portal's main document prints, through the usual dialog; any other frame's print(),
// called as often as it likes, shows nothing. Under the sanitizers this test runs without the
// leak check, as the file chooser's does.
TEST_F(PortalWebTest, OnlyThePortalsMainDocumentPrints) {
    server_->page(Site::portal, "/printing",
                  page("<iframe src=\"data:text/html,<script>print();print();print();"
                       "try{document.execCommand('print')}catch(e){}</script>\"></iframe>"
                       "<iframe sandbox='allow-scripts allow-modals' srcdoc=\"<script>print()"
                       "</script>\"></iframe>"
                       "<iframe id=same srcdoc='<p>same origin</p>'></iframe>"));
    support::LogCapture log;
    open("/printing");
    // A print dialog runs its own loop inside the engine's request; this closes any that shows.
    struct Seen {
        int dialogs = 0;
    } seen;
    const guint closer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            // The engine makes the dialog, so its type exists once one was made.
            for (GtkWidget* dialog : visibleToplevels(g_type_from_name("GtkPrintUnixDialog"))) {
                ++static_cast<Seen*>(data)->dialogs;
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            }
            return G_SOURCE_CONTINUE;
        },
        &seen);
    settle(1500ms);
    EXPECT_EQ(seen.dialogs, 0) << ::testing::PrintToString(log.messages());

    // A portal frame that is not the main document does not print either.
    webkit_web_view_evaluate_javascript(controller_->webView(),
                                        "document.getElementById('same').contentWindow.print()", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    settle(1000ms);
    EXPECT_EQ(seen.dialogs, 0);

    webkit_web_view_evaluate_javascript(controller_->webView(), "print()", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    EXPECT_TRUE(waitFor([&] { return seen.dialogs == 1; }))
        << ::testing::PrintToString(log.messages());
    g_source_remove(closer);
}

} // namespace
} // namespace ostral
