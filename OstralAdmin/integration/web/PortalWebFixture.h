#pragma once

// The fixture of the portal web controller's tests: a real WebKit view on the fixture's X display
// against pages on the page server's two loopback origins, with what the controller announces
// recorded.

#include <OstralAdmin/Web/PortalWebController.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/Signal.h>
#include <Support/TimerSource.h>

#include <PageServer.h>
#include <TestServices.h>
#include <fakes/FakeWorkspace.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostral {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::PageServer;
using testing::Site;

inline constexpr const char* kStorageKey = "sb-test-auth-token";
inline constexpr const char* kBackendHost = "backend.ostral.test";

// Records every event the shell dispatches, and says when the page has run its script.
inline constexpr const char* kRecorder = R"HTML(<script>
window.seen = [];
['navigate','ring','palette','session','scan','files'].forEach(function(n){
  window.addEventListener('ostral:' + n, function(e){ window.seen.push({name: n, detail: e.detail}); });
});
</script>)HTML";

inline std::string page(const std::string& body) {
    return std::string("<!doctype html><html><head><meta charset=utf-8>") + kRecorder +
           "</head><body>" + body + "</body></html>";
}

inline supabase::Session sampleSession(const std::string& access = "access-1") {
    supabase::Session session;
    session.accessToken = access;
    session.refreshToken = "refresh-1";
    session.expiresIn = 3600;
    session.expiresAt = 2000000000;
    session.user.id = "6A0E8A4B-2C51-4F43-9C1B-1C8D8F4E0B7A";
    session.user.email = "recruiter@ostral.test";
    return session;
}

inline std::string listing(const std::filesystem::path& folder) {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names += "[" + entry.path().filename().string() + "] ";
    }
    return names;
}

template <typename T, std::size_t I = 0>
constexpr std::size_t variantIndex() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, BridgeCommand>, T>) {
        return I;
    } else {
        return variantIndex<T, I + 1>();
    }
}

class PortalWebTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ostral::testing::useTestServices();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the X display";
    }

    void SetUp() override {
        server_ = std::make_unique<PageServer>();
        char folder[] = "/tmp/ostral-web-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        scratch_ = folder;
        std::filesystem::create_directories(scratch_ / "downloads");
        workspace_ = std::make_shared<fakes::FakeWorkspace>();
        PortalWebContext::Options options;
        options.portalOrigin = server_->portalOrigin();
        options.dataDirectory = (scratch_ / "web").string();
        options.extensionsDirectory = PortalWebContext::defaultExtensionsDirectory();
        web_ = PortalWebContext::create(options);
        server_->page(Site::portal, "/app", page("<h1>Portal</h1>"));
    }

    void TearDown() override {
        closeView();
        support::iterateUntil([] { return false; }, 50ms);
        // The engine's network process may still be removing its storage files while the
        // folder goes; a file that vanished meanwhile is not a failure, so try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::error_code error;
            std::filesystem::remove_all(scratch_, error);
            if (!error) {
                break;
            }
            support::iterateUntil([] { return false; }, 50ms);
        }
    }

    // A controller in a window, loading `path` on the portal origin, with its callbacks recorded.
    void open(const std::string& path = "/app", bool ringActive = false,
              const std::optional<supabase::Session>& session = std::nullopt) {
        PortalWebController::Settings settings;
        settings.portalURL = server_->url(Site::portal, path);
        settings.backendHost = kBackendHost;
        settings.sessionStorageKey = kStorageKey;
        settings.downloadsFolder = (scratch_ / "downloads").string();
        settings.crashRetryDelay = 100ms;
        controller_ = PortalWebController::create({web_, workspace_, &timers_}, settings, session,
                                                  ringActive);
        commandsHeard_ = controller_->commands().connect(
            [this](const BridgeCommand& command) { commands_.push_back(command); });
        recordLoadStates();
        openWindowsHeard_ = controller_->openWindowRequests().connect(
            [this](const std::string& openPath, bool tab) {
                openWindows_.emplace_back(openPath, tab);
            });
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
        gtk_container_add(GTK_CONTAINER(window_), controller_->widget());
        gtk_widget_show_all(window_);
        ASSERT_TRUE(waitForLoads(1)) << "the portal page did not load";
    }

    // Closes the view and its window, so that the test can open another.
    void closeView() {
        controller_.reset();
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
            window_ = nullptr;
        }
        loadStates_.clear();
    }

    void recordLoadStates() {
        loadStatesHeard_ = controller_->loadStates().connect(
            [this](const std::optional<std::string>& message) { loadStates_.push_back(message); });
    }

    // Waits until `count` loads have completed in all.
    bool waitForLoads(std::size_t count) {
        return support::iterateUntil(
            [&] {
                std::size_t loads = 0;
                for (const auto& state : loadStates_) {
                    loads += state ? 0 : 1;
                }
                return loads >= count;
            },
            20s);
    }

    // Runs `script` in the main frame and returns its value as JSON (null for undefined).
    Json run(const std::string& script) {
        std::optional<Json> result;
        webkit_web_view_evaluate_javascript(
            controller_->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                support::GErrorPtr error;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             async, error.out());
                auto* out = static_cast<std::optional<Json>*>(data);
                if (value == nullptr) {
                    *out = Json{{"error", error ? error->message : "?"}};
                    return;
                }
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                *out = json != nullptr ? Json::parse(json, nullptr, false) : Json();
                g_free(json);
                g_object_unref(value);
            },
            &result);
        EXPECT_TRUE(support::iterateUntil([&] { return result.has_value(); }, 10s)) << script;
        return result.value_or(Json());
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        return support::iterateUntil(condition, limit);
    }

    // Lets the page and the engine run for a while, for checks that something does not happen.
    void settle(std::chrono::milliseconds span = 700ms) {
        support::iterateUntil([] { return false; }, span);
    }

    Json seen() { return run("window.seen"); }

    // A real click (through the X server) on the element `selector` finds, with Ctrl held when
    // asked. Scripted clicks are not a person's, and the engine tells them apart.
    void click(const std::string& selector, bool ctrl = false) {
        const Json rect = run("(function(){var r=document.querySelector('" + selector +
                              "').getBoundingClientRect();return [r.left+r.width/2,"
                              "r.top+r.height/2];})()");
        ASSERT_TRUE(rect.is_array()) << selector << ": " << rect.dump();
        clickAt(rect[0].get<double>(), rect[1].get<double>(), ctrl);
    }

    // A real click at a point of the view, in the page's coordinates.
    void clickAt(double pageX, double pageY, bool ctrl = false) {
        GdkWindow* gdkWindow = gtk_widget_get_window(controller_->widget());
        int originX = 0;
        int originY = 0;
        gdk_window_get_origin(gdkWindow, &originX, &originY);
        const int x = originX + static_cast<int>(pageX);
        const int y = originY + static_cast<int>(pageY);
        std::string command = "xdotool mousemove --sync " + std::to_string(x) + " " +
                              std::to_string(y) + (ctrl ? " keydown ctrl" : "") + " click 1" +
                              (ctrl ? " keyup ctrl" : "");
        gtk_window_present(GTK_WINDOW(window_));
        settle(200ms);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // A data: URL of an HTML document, escaped so that it can stand in an attribute.
    static std::string dataURL(const std::string& html) {
        const support::GCharPtr escaped(g_uri_escape_string(html.c_str(), nullptr, FALSE));
        return "data:text/html," + std::string(escaped.get());
    }

    std::size_t rejections(const support::LogCapture& log, const std::string& description) const {
        std::size_t count = 0;
        for (const auto& message : log.messages()) {
            count += message == "bridge message rejected: " + description ? 1 : 0;
        }
        return count;
    }

    support::MainLoopTimerSource timers_;
    std::unique_ptr<PageServer> server_;
    std::filesystem::path scratch_;
    std::shared_ptr<fakes::FakeWorkspace> workspace_;
    std::shared_ptr<PortalWebContext> web_;
    std::shared_ptr<PortalWebController> controller_;
    GtkWidget* window_ = nullptr;
    std::vector<BridgeCommand> commands_;
    std::vector<std::optional<std::string>> loadStates_;
    std::vector<std::pair<std::string, bool>> openWindows_;
    support::Subscription commandsHeard_;
    support::Subscription loadStatesHeard_;
    support::Subscription openWindowsHeard_;
};

} // namespace ostral
