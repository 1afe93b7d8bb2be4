// The page's dialogs in the portal web view.

#include "PortalWebFixture.h"

namespace ostral {
namespace {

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
    const auto dialogs = [] {
        std::vector<GtkWidget*> found;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) &&
                gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                found.push_back(GTK_WIDGET(item->data));
            }
        }
        g_list_free(toplevels);
        return found;
    };
    EXPECT_TRUE(dialogs().empty());
    webkit_web_view_evaluate_javascript(controller_->webView(),
                                        "window.confirmed = confirm('Release load 42?')", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialogs().size() == 1; }));
    gtk_dialog_response(GTK_DIALOG(dialogs().front()), GTK_RESPONSE_OK);
    ASSERT_TRUE(waitFor([&] { return run("window.confirmed") == true; }));
}

} // namespace
} // namespace ostral
