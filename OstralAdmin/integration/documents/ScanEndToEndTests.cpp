// A scan from the page to the page: a real portal web view asks through window.ostral.scan, the
// scan menu pops up at the pointer, a real click (xdotool) picks SANE's test scanner, and the
// page's scan event carries the file.

#include "DocumentTestSupport.h"

#include <OstralAdmin/Documents/ScanController.h>
#include <OstralAdmin/Platform/Linux/SaneScanners.h>
#include <OstralAdmin/Views/ScanMenu.h>
#include <OstralAdmin/integration/web/PortalWebFixture.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poppler.h>

namespace ostral {
namespace {

class ScanEndToEndTest : public PortalWebTest {
protected:
    static void SetUpTestSuite() {
        PortalWebTest::SetUpTestSuite();
        // These tests need only the display. Without the test buses running, the web process's
        // sandbox would fail to bind the bus folder they name, so no bus is named then.
        const std::string bus = testing::servicesDir() + "/bus/session.sock";
        if (!std::filesystem::exists(testing::socketPath(bus))) {
            g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
            g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

    // Opens the portal page and serves its scan requests with the real scanners and menu.
    void openWithScanning() {
        open("/app");
        scanners_ = std::make_unique<SaneScanners>();
        menu_ = std::make_shared<views::GtkScanMenu>(controller_->widget());
        std::weak_ptr<PortalWebController> page = controller_;
        scan_ = ScanController::create(
            {*scanners_, menu_,
             [page] {
                 auto view = page.lock();
                 return view && gtk_widget_is_toplevel(gtk_widget_get_toplevel(view->widget()));
             },
             [page](const std::string& script) {
                 if (auto view = page.lock()) {
                     view->runPageScript(script);
                 }
             }});
        scanRequests_ = controller_->commands().connect([this](const BridgeCommand& command) {
            if (const auto* request = std::get_if<BridgeCommands::Scan>(&command)) {
                scan_->begin(request->id, request->accept);
            }
        });
        // The menu comes up where the pointer is: over the page.
        pointAt(450, 350);
    }

    void pointAt(int pageX, int pageY) {
        int originX = 0;
        int originY = 0;
        gdk_window_get_origin(gtk_widget_get_window(controller_->widget()), &originX, &originY);
        // Not --sync: that waits for a motion, and the pointer may already be there.
        const std::string command = "xdotool mousemove " + std::to_string(originX + pageX) + " " +
                                    std::to_string(originY + pageY);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        settle(100ms);
    }

    bool menuShown() {
        return waitFor(
            [&] { return menu_->menu() != nullptr && gtk_widget_get_mapped(menu_->menu()); });
    }

    // A real click on the menu's item `index`.
    void pick(std::size_t index) {
        ASSERT_TRUE(menuShown()) << "no scan menu";
        settle(300ms);
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
        auto* item = static_cast<GtkWidget*>(g_list_nth_data(items, static_cast<guint>(index)));
        g_list_free(items);
        ASSERT_NE(item, nullptr);
        int originX = 0;
        int originY = 0;
        gdk_window_get_origin(gtk_widget_get_window(item), &originX, &originY);
        GtkAllocation box;
        gtk_widget_get_allocation(item, &box);
        const std::string command = "xdotool mousemove --sync " +
                                    std::to_string(originX + box.x + box.width / 2) + " " +
                                    std::to_string(originY + box.y + box.height / 2) + " click 1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The details of the scan events the page has received.
    Json scanEvents() {
        Json events = Json::array();
        for (const auto& event : seen()) {
            if (event.value("name", "") == "scan") {
                events.push_back(event["detail"]);
            }
        }
        return events;
    }

    // Waits for the page's `count`-th scan event and gives its detail.
    Json event(std::size_t count) {
        Json events;
        EXPECT_TRUE(waitFor(
            [&] {
                events = scanEvents();
                return events.size() >= count;
            },
            30s))
            << events.dump();
        return events.size() >= count ? events[count - 1] : Json();
    }

    static std::string bytesOf(const Json& file) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(file["base64"].get<std::string>().c_str(), &length);
        std::string bytes(reinterpret_cast<const char*>(decoded), length);
        g_free(decoded);
        return bytes;
    }

    std::unique_ptr<SaneScanners> scanners_;
    std::shared_ptr<views::GtkScanMenu> menu_;
    std::shared_ptr<ScanController> scan_;
    support::Subscription scanRequests_;
};

TEST_F(ScanEndToEndTest, TheChosenTestScannerAnswersWithThePdfOrImageThePageAccepts) {
    SaneConfig config(std::map<std::string, std::string>{{"test-picture", "\"Color pattern\""}});
    openWithScanning();

    run("window.ostral.scan({id: 'pdf-1', accept: 'pdf'})");
    pick(0);
    const Json pdf = event(1);
    ASSERT_EQ(pdf["id"], "pdf-1") << pdf.dump().substr(0, 300);
    ASSERT_TRUE(pdf.contains("file")) << pdf.dump();
    EXPECT_EQ(pdf["file"]["type"], "application/pdf");
    const std::string document = bytesOf(pdf["file"]);
    const auto read = readPdf(document);
    ASSERT_TRUE(read) << "the page's PDF does not open";
    EXPECT_EQ(read->pages, 1);
    EXPECT_DOUBLE_EQ(read->width, 612);

    run("window.ostral.scan({id: 'image-1', accept: 'image'})");
    pick(1);
    const Json image = event(2);
    ASSERT_EQ(image["id"], "image-1");
    ASSERT_TRUE(image.contains("file")) << image.dump();
    EXPECT_EQ(image["file"]["type"], "image/jpeg");
    EXPECT_THAT(image["file"]["name"].get<std::string>(), ::testing::EndsWith(".jpg"));
    const std::string jpeg = bytesOf(image["file"]);
    auto loader = support::adoptGObject(gdk_pixbuf_loader_new_with_type("jpeg", nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(jpeg.data()),
                                        jpeg.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), nullptr));
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());
    EXPECT_LE(std::max(gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture)), 3000);
    EXPECT_GT(gdk_pixbuf_get_width(picture), 100);
}

TEST_F(ScanEndToEndTest, ASecondScanCancelsTheFirstAndAMenuLeftWithoutAChoiceCancelsToo) {
    SaneConfig config;
    openWithScanning();

    run("window.ostral.scan({id: 'first', accept: 'pdf'})");
    ASSERT_TRUE(menuShown());
    GtkWidget* firstMenu = menu_->menu();
    run("window.ostral.scan({id: 'second', accept: 'image'})");
    const Json first = event(1);
    EXPECT_EQ(first, (Json{{"id", "first"}, {"error", "cancelled"}}));
    ASSERT_TRUE(menuShown());
    EXPECT_NE(menu_->menu(), firstMenu);

    settle(300ms);
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    const Json second = event(2);
    EXPECT_EQ(second, (Json{{"id", "second"}, {"error", "cancelled"}}));
    settle(300ms);
    EXPECT_EQ(scanEvents().size(), 2U) << "a request was answered twice";
}

TEST_F(ScanEndToEndTest, WithoutAScannerThePageHearsCancelledAndNoMenuShows) {
    SaneConfig config({}, "");
    support::LogCapture log;
    openWithScanning();
    run("window.ostral.scan({id: 'none', accept: 'any'})");
    EXPECT_EQ(event(1), (Json{{"id", "none"}, {"error", "cancelled"}}));
    EXPECT_EQ(menu_->menu(), nullptr);
    EXPECT_TRUE(log.contains("scan: AppKit gave no Continuity Camera menu"));
}

} // namespace
} // namespace ostral
