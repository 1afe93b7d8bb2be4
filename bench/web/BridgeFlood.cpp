// How steady the main loop stays while pages throw bridge messages at a portal web view: a 5 ms
// GLib ticker runs on the main loop, and for each hostile stream (64 MB bodies, floods of 50,000
// messages, from the portal's own main frame and from a sandboxed frame the portal shows) the
// benchmark reports the ticker's worst and 99th-percentile gap, how long the stream took to
// drain (for the portal's streams, with a 0.3 s pause before the end marker) and how many
// messages the shell accepted: the web process drops what a page posts beyond its allowance.
// The ring plays from this loop, so a long gap is a late ring.
//
// Usage: bridge_flood_bench [REPEATS]   (needs an X display; scripts/bench starts one)

#include <OstralAdmin/Web/PortalWebController.h>
#include <Support/MainContext.h>
#include <Support/TimerSource.h>

#include <PageServer.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ostral::testing::PageServer;
using ostral::testing::Site;

// The frame floods when its parent asks, then tells the parent it is done; the parent answers
// with one message the shell accepts, which arrives after every message the frame sent.
constexpr const char* kFrame = R"HTML(<!doctype html><script>
addEventListener('message', function (e) {
  var post = function (body) { window.webkit.messageHandlers.ostral.postMessage(body); };
  var big = e.data.bytes ? 'x'.repeat(e.data.bytes) : '';
  for (var i = 0; i < e.data.count; i++) post({type: 'setActivePath', args: {path: '/f'}, junk: big});
  parent.postMessage('done', '*');
});
</script>)HTML";

constexpr const char* kPortal = R"HTML(<!doctype html><html><body>
<iframe sandbox="allow-scripts" src="/frame"></iframe>
<script>
function flood(count, bytes) {
  var big = bytes ? 'x'.repeat(bytes) : '';
  for (var i = 0; i < count; i++)
    window.webkit.messageHandlers.ostral.postMessage({type: 'setActivePath', args: {path: '/p'}, junk: big});
  // The end marker waits for the page's allowance to refill: a flood beyond it is dropped in
  // the web process, and so would be a marker sent straight after it.
  setTimeout(function () { window.ostral.setActivePath('/done'); }, 300);
}
addEventListener('message', function (e) { if (e.data === 'done') window.ostral.setActivePath('/done'); });
function floodFrame(count, bytes) { frames[0].postMessage({count: count, bytes: bytes}, '*'); }
</script></body></html>)HTML";

struct Gaps {
    gint64 last = 0;
    std::vector<double> milliseconds;

    void start() {
        last = g_get_monotonic_time();
        milliseconds.clear();
    }
    void tick() {
        const gint64 now = g_get_monotonic_time();
        milliseconds.push_back(static_cast<double>(now - last) / 1000.0);
        last = now;
    }
};

gboolean onTick(gpointer data) {
    static_cast<Gaps*>(data)->tick();
    return G_SOURCE_CONTINUE;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "bridge_flood_bench: no X display\n");
        return 1;
    }
    char folder[] = "/tmp/ostral-flood-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    PageServer server;
    server.page(Site::portal, "/app", kPortal);
    server.page(Site::portal, "/frame", kFrame);

    ostral::PortalWebContext::Options options;
    options.portalOrigin = server.portalOrigin();
    options.extensionsDirectory = ostral::PortalWebContext::defaultExtensionsDirectory();
    auto web = ostral::PortalWebContext::create(options);
    ostral::support::MainLoopTimerSource timers;
    ostral::PortalWebController::Settings settings;
    settings.portalURL = server.url(Site::portal, "/app");
    settings.backendHost = "backend.ostral.test";
    settings.sessionStorageKey = "sb-bench-auth-token";
    settings.downloadsFolder = std::string(folder);
    auto controller =
        ostral::PortalWebController::create({web, nullptr, &timers}, settings, std::nullopt, false);
    int loads = 0;
    auto loaded = controller->loadStates().connect(
        [&](const std::optional<std::string>& message) { loads += message ? 0 : 1; });
    long accepted = 0;
    bool done = false;
    auto commands = controller->commands().connect([&](const ostral::BridgeCommand& command) {
        ++accepted;
        const auto* path = std::get_if<ostral::BridgeCommands::SetActivePath>(&command);
        done = done || (path != nullptr && path->path == "/done");
    });
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
    gtk_container_add(GTK_CONTAINER(window), controller->widget());
    gtk_widget_show_all(window);
    if (!ostral::support::iterateUntil([&] { return loads > 0; }, 20s)) {
        std::fprintf(stderr, "bridge_flood_bench: the portal page did not load\n");
        return 1;
    }
    ostral::support::iterateUntil([] { return false; }, 500ms);

    struct Stream {
        const char* name;
        const char* script;
    };
    const std::vector<Stream> streams = {
        {"portal: one 64 MB body", "flood(1, 64 * 1024 * 1024)"},
        {"portal: eight 64 MB bodies", "flood(8, 64 * 1024 * 1024)"},
        {"sandboxed frame: eight 64 MB bodies", "floodFrame(8, 64 * 1024 * 1024)"},
        {"portal: 50,000 small messages", "flood(50000, 0)"},
        {"sandboxed frame: 50,000 small messages", "floodFrame(50000, 0)"},
        {"portal: 2,000 messages of 60 kB", "flood(2000, 60 * 1024)"},
    };
    Gaps gaps;
    std::printf("%-42s %10s %10s %10s %12s\n", "stream", "worst ms", "p99 ms", "drain s",
                "accepted");
    for (int round = 0; round < repeats; ++round) {
        for (const Stream& stream : streams) {
            done = false;
            accepted = 0;
            // A tick source of its own per stream, so that the gaps are this stream's only.
            gaps.start();
            const guint ticker = g_timeout_add(5, &onTick, &gaps);
            const gint64 started = g_get_monotonic_time();
            webkit_web_view_evaluate_javascript(controller->webView(), stream.script, -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            const bool drained = ostral::support::iterateUntil([&] { return done; }, 300s);
            const double seconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
            g_source_remove(ticker);
            std::printf("%-42s %10.1f %10.1f %10.2f %12ld%s\n", stream.name,
                        percentile(gaps.milliseconds, 1.0), percentile(gaps.milliseconds, 0.99),
                        seconds, accepted, drained ? "" : "  (did not drain)");
            std::fflush(stdout);
            ostral::support::iterateUntil([] { return false; }, 300ms);
        }
    }
    gtk_widget_destroy(window);
    controller.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return 0;
}
