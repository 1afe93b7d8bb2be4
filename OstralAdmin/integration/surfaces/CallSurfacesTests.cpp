// The call surfaces as a person meets them: a desk signed in against the local backend, ringing
// on the test audio server, with the real floating panel on a display that a window manager
// runs (stacking, workspaces, a work area smaller than the screen), clicked with xdotool, and
// the tray item read over D-Bus as a desktop's panel reads it.

#include <OstralAdmin/App/Desk.h>
#include <OstralAdmin/Updates/UpdateStatus.h>
#include <OstralAdmin/Views/CallPanelView.h>
#include <OstralAdmin/Views/CallsTray.h>
#include <Support/MainContext.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <TestDesk.h>
#include <TestServices.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After gtest: Xlib defines None, a name gtest uses.
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// The desk display's screen and the work area its window manager leaves (a 30-pixel top margin).
constexpr int kScreenWidth = 1600;
constexpr int kWorkAreaTop = 30;

std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    ::pclose(pipe);
    return text;
}

GtkWidget* findButton(GtkWidget* widget, const std::string& label, int skip = 0) {
    std::vector<GtkWidget*> found;
    std::vector<GtkWidget*> pending{widget};
    while (!pending.empty()) {
        GtkWidget* current = pending.front();
        pending.erase(pending.begin());
        if (GTK_IS_BUTTON(current) && gtk_widget_get_mapped(current)) {
            const char* text = gtk_button_get_label(GTK_BUTTON(current));
            if (text != nullptr && label == text) {
                found.push_back(current);
            }
        }
        if (GTK_IS_CONTAINER(current)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(current));
            for (GList* child = children; child != nullptr; child = child->next) {
                pending.push_back(GTK_WIDGET(child->data));
            }
            g_list_free(children);
        }
    }
    return skip < static_cast<int>(found.size()) ? found[static_cast<std::size_t>(skip)] : nullptr;
}

class CallSurfacesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::useTestServices();
        std::ifstream displayFile(testing::servicesDir() + "/desk-display/display");
        std::string display;
        ASSERT_TRUE(displayFile >> display) << "the desk display does not run";
        ::setenv("DISPLAY", display.c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << display;
    }

    void SetUp() override {
        env_ = devstack::DevstackEnv::load();
        ASSERT_TRUE(env_) << "OSTRAL_DEVSTACK_ENV does not name a readable env file";
        platform_ = std::make_unique<DeskPlatform>();
        endOpenCalls();
        std::string error;
        devstack::TestUserOptions options;
        options.lines = "recruiting,test";
        auto user = devstack::makeUser(*env_, "surfaces", options, &error);
        ASSERT_TRUE(user) << error;
        user_ = *user;

        desk_ = std::make_unique<ostral::Desk>(
            *platform_,
            makeDeskClient(env_->get("OSTRAL_DEVSTACK_URL"), env_->get("OSTRAL_DEVSTACK_ANON_KEY"),
                           std::make_shared<supabase::MemorySessionStore>()),
            DeskSurfaces{
                .makePanel = [this]() -> std::shared_ptr<CallPanel> {
                    panel_ = std::make_shared<views::CallPanelController>(*desk_->calls, [] {});
                    return panel_;
                },
                .tabs = tabs_,
                .websiteData = websiteData_,
            });
        desk_->start();
        support::spawn(desk_->session->signIn(user_.email, user_.password));
        ASSERT_TRUE(until([this] {
            return desk_->calls->receivingState().get() == ReceivingState::receiving &&
                   desk_->calls->prefs().get().has_value();
        })) << "the desk did not sign in and subscribe";
    }

    void TearDown() override {
        endOpenCalls();
        desk_.reset();
        panel_.reset();
        if (typing_ != nullptr) {
            gtk_widget_destroy(typing_);
        }
    }

    void endOpenCalls() {
        devstack::PgConnection db(*env_);
        db.exec("UPDATE public.live_calls SET ended_at = now() WHERE ended_at IS NULL");
    }

    static bool until(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 15s) {
        return support::iterateUntil(condition, timeout);
    }

    static void settle(std::chrono::milliseconds time) {
        support::iterateUntil([] { return false; }, time);
    }

    Uuid ring(const std::string& caller, const std::optional<std::string>& candidate = {}) {
        std::vector<std::string> args{"ring", "recruiting", "--caller-name", caller};
        if (candidate) {
            args.insert(args.end(), {"--candidate", *candidate});
        }
        const auto result = devstack::runDevstack(*env_, args);
        auto id = Uuid::parse(result.standardOutput.substr(0, 36));
        EXPECT_TRUE(id) << "ring printed " << result.standardOutput;
        return id.value_or(Uuid::random());
    }

    long acknowledgements(const Uuid& call) {
        devstack::PgConnection db(*env_);
        const auto rows = db.exec(
            "SELECT count(*) FROM public.live_call_acks WHERE call_id = $1 AND user_id = $2",
            {call.lowercased(), user_.id});
        return std::stol(rows.value(0, 0).value_or("-1"));
    }

    // A window of another application that the person types in, holding the keyboard focus.
    std::string openTypingWindow() {
        typing_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(typing_), "Typing here");
        gtk_container_add(GTK_CONTAINER(typing_), gtk_entry_new());
        gtk_window_set_default_size(GTK_WINDOW(typing_), 500, 300);
        gtk_widget_show_all(typing_);
        EXPECT_TRUE(until([this] { return gtk_widget_get_mapped(typing_) != FALSE; }));
        const std::string id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(typing_)));
        std::system(("xdotool windowactivate --sync " + id).c_str());
        settle(300ms);
        return id;
    }

    static std::string focusedWindow() {
        std::string text = output("xdotool getwindowfocus");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    bool panelShown() const {
        return panel_ && panel_->window() != nullptr &&
               gtk_widget_get_mapped(GTK_WIDGET(panel_->window())) != FALSE;
    }

    // The panel's frame as the X server has it.
    GdkRectangle panelFrame() const {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(panel_->window())), &frame);
        return frame;
    }

    std::string panelProperty(const std::string& name) const {
        const auto id = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(panel_->window())));
        return output("xprop -id " + std::to_string(id) + " " + name);
    }

    // A person's click in the middle of a widget.
    static void click(GtkWidget* widget) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
        int x = 0;
        int y = 0;
        gtk_widget_translate_coordinates(widget, toplevel,
                                         gtk_widget_get_allocated_width(widget) / 2,
                                         gtk_widget_get_allocated_height(widget) / 2, &x, &y);
        int originX = 0;
        int originY = 0;
        gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
        const std::string command = "xdotool mousemove --sync " + std::to_string(originX + x) +
                                    " " + std::to_string(originY + y) + " click 1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void screenshot(const std::string& name) {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        ASSERT_NE(shot, nullptr);
        const std::filesystem::path folder =
            std::filesystem::path(OSTRAL_BINARY_DIR) / "gui-screenshots";
        std::filesystem::create_directories(folder);
        gdk_pixbuf_save(shot, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }

    std::optional<devstack::DevstackEnv> env_;
    std::unique_ptr<DeskPlatform> platform_;
    devstack::TestUser user_;
    testing::RecordingTabs tabs_;
    testing::UnusedWebsiteData websiteData_;
    std::shared_ptr<views::CallPanelController> panel_;
    std::unique_ptr<ostral::Desk> desk_;
    GtkWidget* typing_ = nullptr;
};

TEST_F(CallSurfacesTest, ThePanelShowsInTheCornerWithoutTakingTheFocusAndItsButtonsAct) {
    const std::string typing = openTypingWindow();
    ASSERT_EQ(focusedWindow(), typing);
    std::system("xdotool mousemove --sync 400 500");

    const std::string candidate = devstack::randomUuid();
    const Uuid first = ring("Dana Reyes", candidate);
    ASSERT_TRUE(until([this] { return panelShown(); })) << "the panel never showed";
    settle(500ms);
    EXPECT_EQ(focusedWindow(), typing) << "the panel took the keyboard focus";

    GdkRectangle frame = panelFrame();
    EXPECT_EQ(frame.x + frame.width, kScreenWidth - 16) << "16 from the work area's right";
    EXPECT_EQ(frame.y, kWorkAreaTop + 12) << "12 below the work area's top";
    EXPECT_NE(panelProperty("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos)
        << panelProperty("_NET_WM_STATE");
    EXPECT_NE(panelProperty("_NET_WM_DESKTOP").find("4294967295"), std::string::npos)
        << "not on every workspace: " << panelProperty("_NET_WM_DESKTOP");

    // A second call grows the panel downwards; its top right corner stays.
    const int oneCard = frame.height;
    const Uuid second = ring("Sam Ortiz");
    ASSERT_TRUE(until([this, oneCard] { return panelFrame().height > oneCard + 40; }))
        << "the panel did not grow for the second card";
    settle(300ms);
    frame = panelFrame();
    EXPECT_EQ(frame.x + frame.width, kScreenWidth - 16);
    EXPECT_EQ(frame.y, kWorkAreaTop + 12);
    EXPECT_EQ(focusedWindow(), typing);
    screenshot("surfaces-panel-two-calls");

    // Newest first: the second call's card is on top and has no record to open.
    GtkWidget* panelWindow = GTK_WIDGET(panel_->window());
    ASSERT_NE(findButton(panelWindow, "Open Card"), nullptr);
    click(findButton(panelWindow, "Dismiss", 0));
    ASSERT_TRUE(until([&] { return acknowledgements(second) == 1; }))
        << "Dismiss did not acknowledge the call in the backend";
    EXPECT_EQ(acknowledgements(first), 0);
    ASSERT_TRUE(until([&] { return panelFrame().height < oneCard + 40; }))
        << "the panel did not shrink back to one card";
    // The smaller panel moves back into its corner.
    ASSERT_TRUE(until([&] {
        const GdkRectangle shrunk = panelFrame();
        return shrunk.x + shrunk.width == kScreenWidth - 16 && shrunk.y == kWorkAreaTop + 12;
    }));
    settle(300ms);

    // "Open Card" acknowledges and opens the caller's record in a tab.
    click(findButton(panelWindow, "Open Card"));
    ASSERT_TRUE(until([&] { return acknowledgements(first) == 1; }));
    ASSERT_EQ(tabs_.opened.size(), 1u);
    EXPECT_EQ(tabs_.opened[0], "/recruiting?candidate=" + candidate);
    EXPECT_TRUE(until([this] { return !panelShown(); })) << "the panel stayed with no calls";
    EXPECT_EQ(focusedWindow(), typing);
}

} // namespace
} // namespace ostral
