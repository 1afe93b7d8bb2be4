// The call surfaces as a person meets them: a desk signed in against the local backend, ringing
// on the test audio server, with the real floating panel on a display that a window manager
// runs (stacking, workspaces, a work area smaller than the screen), clicked with xdotool, and
// the tray item read over D-Bus as a desktop's panel reads it.

#include <OstralAdmin/App/Desk.h>
#include <OstralAdmin/Calls/AudioDevices.h>
#include <OstralAdmin/Platform/Linux/X11KeyGrab.h>
#include <OstralAdmin/Platform/Linux/XdgAutostart.h>
#include <OstralAdmin/Platform/WorkstationSettings.h>
#include <OstralAdmin/Updates/UpdateStatus.h>
#include <OstralAdmin/Views/CallPanelView.h>
#include <OstralAdmin/Views/CallsTray.h>
#include <OstralAdmin/Views/RingSettingsWindow.h>
#include <OstralAdmin/Workstation/GlobalHotkey.h>
#include <OstralAdmin/integration/audio/AudioTestSupport.h>
#include <Support/MainContext.h>

#include <DevstackCli.h>
#include <DevstackEnv.h>
#include <PgConnection.h>
#include <ServerProcess.h>
#include <TestDesk.h>
#include <TestServices.h>
#include <fakes/FakeWorkstation.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After gtest: Xlib defines None, a name gtest uses.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// The desk display's screen and the work area its window manager leaves (a 30-pixel top margin).
constexpr int kScreenWidth = 1600;
// With the panel's 12-pixel margin below it, the tests expect the panel's top edge at 30 + 12 =
// 42, and its right edge at 1600 − 16 = 1584.
constexpr int kWorkAreaTop = 30;

// Runs `command` through the shell and returns everything it prints on standard output. If popen
// fails the result is an empty string, so callers such as focusedWindow then see "". The command's
// exit status is dropped by pclose.
std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[512];
    // fgets stops at a newline or after 511 characters. A longer line arrives in several pieces,
    // and appending them keeps the text whole.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    ::pclose(pipe);
    return text;
}

// The mapped widgets under `widget` that `matches` picks, breadth first.
std::vector<GtkWidget*> mappedWidgets(GtkWidget* widget,
                                      const std::function<bool(GtkWidget*)>& matches) {
    // `pending` works as a queue walked by index. Children pushed during the loop are visited
    // after every widget already queued, which gives breadth-first order. An unmapped widget is
    // left out of `found`, but its children are still queued and tested.
    std::vector<GtkWidget*> found;
    std::vector<GtkWidget*> pending{widget};
    for (std::size_t next = 0; next < pending.size(); ++next) {
        // `current` is copied out before any push_back, so growing the vector cannot leave it
        // dangling.
        GtkWidget* current = pending[next];
        if (gtk_widget_get_mapped(current) && matches(current)) {
            found.push_back(current);
        }
        if (GTK_IS_CONTAINER(current)) {
            // The returned list belongs to the caller but does not own the widgets. That is why
            // only the list itself is freed.
            GList* children = gtk_container_get_children(GTK_CONTAINER(current));
            for (GList* child = children; child != nullptr; child = child->next) {
                pending.push_back(GTK_WIDGET(child->data));
            }
            g_list_free(children);
        }
    }
    return found;
}

// The button labelled `label`, the first or a later one.
GtkWidget* findButton(GtkWidget* widget, const std::string& label, std::size_t skip = 0) {
    // Buttons without a text label give a null label and never match. `skip` counts matches in
    // breadth-first order, so skip 1 is the second matching button met. The result is nullptr when
    // there are no more than `skip` matches.
    const auto found = mappedWidgets(widget, [&label](GtkWidget* candidate) {
        const char* text =
            GTK_IS_BUTTON(candidate) ? gtk_button_get_label(GTK_BUTTON(candidate)) : nullptr;
        return text != nullptr && label == text;
    });
    return skip < found.size() ? found[skip] : nullptr;
}

// G_TYPE_CHECK_INSTANCE_TYPE also accepts subclasses, so this returns the first mapped widget of
// `type` or of any type derived from it, or nullptr.
GtkWidget* findWidget(GtkWidget* widget, GType type) {
    const auto found = mappedWidgets(widget, [type](GtkWidget* candidate) {
        return G_TYPE_CHECK_INSTANCE_TYPE(candidate, type) != FALSE;
    });
    return found.empty() ? nullptr : found.front();
}

// The desktop's side of the tray, on a bus connection of its own: a StatusNotifierWatcher that
// items register with, and a reader of an item's properties and its menu over dbusmenu, as a
// desktop's panel would.
class DesktopTrayHost {
public:
    // On a failed connection the constructor returns at once. Nothing is registered, and the
    // destructor then has nothing to release.
    DesktopTrayHost() {
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_ == nullptr) {
            return;
        }
        // The introspection data for the watcher. The item finds this object on the bus and calls
        // RegisterStatusNotifierItem on it.
        static const char* xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";
        // Only the first interface of the parsed node is registered. The node is released once
        // registration has taken what it needs.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The lambdas capture nothing, so they convert to the plain function pointers the vtable
        // needs. The host reaches them as the user data. Every method call gets an empty reply.
        // RegisterStatusNotifierHost is accepted but changes nothing, and a later item
        // registration replaces an earlier one.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
                auto* self = static_cast<DesktopTrayHost*>(data);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* item = nullptr;
                    g_variant_get(parameters, "(&s)", &item);
                    // An item names its object path, or its bus name with the default path.
                    self->itemName_ = sender;
                    self->itemPath_ =
                        item != nullptr && item[0] == '/' ? item : "/StatusNotifierItem";
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer data) -> GVariant* {
                auto* self = static_cast<DesktopTrayHost*>(data);
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
                    return g_variant_new_boolean(TRUE);
                }
                if (g_strcmp0(property, "ProtocolVersion") == 0) {
                    return g_variant_new_int32(0);
                }
                const gchar* items[] = {self->itemName_.c_str(), nullptr};
                // With length 0 the array is empty until an item has registered. After that it
                // holds exactly the registered item's bus name.
                return g_variant_new_strv(items, self->itemName_.empty() ? 0 : 1);
            },
            nullptr,
            {}};
        // `this` is the user data for both handlers. The object therefore stays registered only as
        // long as the host lives, and the destructor unregisters it.
        registration_ =
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // No callbacks are given, so it is not known here when the name is acquired. The loop then
        // polls the bus daemon for up to five seconds.
        ownership_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                                  G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                  nullptr, nullptr);
        support::iterateUntil([this] { return ownsName(); }, 5s);
    }

    // The name is released and the object unregistered before the connection is closed and
    // dropped.
    ~DesktopTrayHost() {
        if (connection_ != nullptr) {
            g_bus_unown_name(ownership_);
            g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    DesktopTrayHost(const DesktopTrayHost&) = delete;
    DesktopTrayHost& operator=(const DesktopTrayHost&) = delete;

    // Asks the bus daemon with NameHasOwner. The answer is true when any connection owns the
    // watcher name, not only this one. A failed or unanswered call counts as false.
    bool ownsName() {
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
        if (reply == nullptr) {
            return false;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned != FALSE;
    }

    // Becomes true on the first RegisterStatusNotifierItem and stays true.
    bool hasItem() const { return !itemName_.empty(); }

    // A property of the registered item, as text (strings and object paths).
    std::string itemProperty(const char* name) {
        // Reads the property through org.freedesktop.DBus.Properties.Get on the item's name and
        // path. A failed call, or a value that is neither a string nor an object path, yields "".
        // Callers poll with it until the value they expect appears.
        GVariant* reply =
            call(itemName_.c_str(), itemPath_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (reply == nullptr) {
            return "";
        }
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        std::string text = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(boxed, nullptr)
                               : "";
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return text;
    }

    // One dbusmenu row. `id` is what click sends back. An empty `toggleType` and a `toggleState`
    // of -1 mean the row did not carry those properties.
    struct MenuItem {
        int id = 0;
        std::string label;
        std::string toggleType;
        int toggleState = -1;
        std::vector<MenuItem> children;

        // Searches only the direct children, by exact label, and returns the first match or
        // nullptr. Nested rows need one find per level.
        const MenuItem* find(const std::string& wanted) const {
            for (const MenuItem& child : children) {
                if (child.label == wanted) {
                    return &child;
                }
            }
            return nullptr;
        }
    };

    // The item's whole menu, read with GetLayout.
    MenuItem menu() {
        // GetLayout with parent 0 (the root), depth -1 (every level) and an empty property list
        // (all properties). Each call first reads the item's Menu property for the menu's object
        // path. A failed call returns a root with no children, and the layout revision is ignored.
        GVariant* reply =
            call(itemName_.c_str(), itemProperty("Menu").c_str(), "com.canonical.dbusmenu",
                 "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        MenuItem root;
        if (reply == nullptr) {
            return root;
        }
        guint revision = 0;
        GVariant* layout = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        root = readItem(layout);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return root;
    }

    // A click on a menu item, as the desktop sends it.
    bool click(int id) {
        // Sends a "clicked" event with int32 0 as data and timestamp 0. True only means the call
        // was answered, not that the application acted on it.
        GVariant* reply =
            call(itemName_.c_str(), itemProperty("Menu").c_str(), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U));
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        return reply != nullptr;
    }

private:
    // Reads one (ia{sv}av) row and then each child. Every child in the av array is a variant
    // wrapping another row, read recursively.
    static MenuItem readItem(GVariant* value) {
        MenuItem item;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(value, "(i@a{sv}@av)", &item.id, &properties, &children);
        const gchar* text = nullptr;
        // "&s" borrows the string from `properties`. It is copied into the item before
        // `properties` is released at the end.
        if (g_variant_lookup(properties, "label", "&s", &text)) {
            item.label = text;
        }
        if (g_variant_lookup(properties, "toggle-type", "&s", &text)) {
            item.toggleType = text;
        }
        // Left at -1 when the row has no toggle-state, matching MenuItem's default.
        gint32 state = -1;
        if (g_variant_lookup(properties, "toggle-state", "i", &state)) {
            item.toggleState = state;
        }
        GVariantIter iter;
        g_variant_iter_init(&iter, children);
        GVariant* child = nullptr;
        while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
            GVariant* inner = g_variant_get_variant(child);
            item.children.push_back(readItem(inner));
            g_variant_unref(inner);
            g_variant_unref(child);
        }
        g_variant_unref(properties);
        g_variant_unref(children);
        return item;
    }

    // An asynchronous call answered while the main loop runs, so that the application's side,
    // served by the same loop, can answer it.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        // `pending` lives on this frame and the callback writes into it through the user-data
        // pointer. The call's own timeout is 5000 ms, inside the 10-second wait, so a call with no
        // answer normally finishes with a null reply before the wait ends.
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        g_dbus_connection_call(
            connection_, name, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* state = static_cast<Pending*>(data);
                // Errors are discarded. A failed call leaves `reply` null, which every caller
                // treats as failure.
                state->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                state->done = true;
            },
            &pending);
        support::iterateUntil([&pending] { return pending.done; }, 10s);
        return pending.reply;
    }

    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    guint ownership_ = 0;
    std::string itemName_;
    std::string itemPath_;
};

// Each test gets a freshly made staff user and a desk signed in as that user against the local
// backend. The GTK display is shared by all tests in the suite.
class CallSurfacesTest : public ::testing::Test {
protected:
    // DISPLAY is set before gtk_init_check. That way GTK in this process and the xdotool and xprop
    // commands it starts all use the same X display. The display name is the first word of the
    // file the desk display service leaves in the services directory.
    static void SetUpTestSuite() {
        testing::useTestServices();
        std::ifstream displayFile(testing::servicesDir() + "/desk-display/display");
        std::string display;
        ASSERT_TRUE(displayFile >> display) << "the desk display does not run";
        ::setenv("DISPLAY", display.c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << display;
    }

    // Open calls are ended before the user is made and the desk subscribes. No call left open by
    // an earlier test is then still live for this desk. The user's two lines, recruiting and test,
    // are the rows the tray test expects under "Lines".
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

        startDesk(env_->get("OSTRAL_DEVSTACK_URL"));
    }

    // A desk against the backend at `url`, signed in as the test's staff member and receiving.
    void startDesk(const std::string& url) {
        // The old desk and panel are dropped first. A desk started again, as in the not-receiving
        // test, begins with no panel until a call makes one.
        desk_.reset();
        panel_.reset();
        desk_ = std::make_unique<ostral::Desk>(
            *platform_,
            makeDeskClient(url, env_->get("OSTRAL_DEVSTACK_ANON_KEY"),
                           std::make_shared<supabase::MemorySessionStore>()),
            DeskSurfaces{
                .makePanel = [this]() -> std::shared_ptr<CallPanel> {
                    // The desk calls this factory when it needs a panel. Keeping the controller in
                    // panel_ lets the tests reach the very window the desk shows. The empty lambda
                    // is the controller's second argument.
                    panel_ = std::make_shared<views::CallPanelController>(*desk_->calls, [] {});
                    return panel_;
                },
                .tabs = tabs_,
                .websiteData = websiteData_,
            });
        desk_->start();
        support::spawn(desk_->session->signIn(user_.email, user_.password));
        // The desk counts as ready only when it is receiving and its prefs have loaded. Tests that
        // read or change line modes rely on both.
        ASSERT_TRUE(until([this] {
            return desk_->calls->receivingState().get() == ReceivingState::receiving &&
                   desk_->calls->prefs().get().has_value();
        })) << "the desk did not sign in and subscribe";
    }

    void TearDown() override {
        // Calls are ended while the desk still exists. Then the desk, the panel and the typing
        // window are released.
        endOpenCalls();
        desk_.reset();
        panel_.reset();
        if (typing_ != nullptr) {
            gtk_widget_destroy(typing_);
        }
    }

    // Ends every open call in the table, for all users, not only this test's.
    void endOpenCalls() {
        devstack::PgConnection db(*env_);
        db.exec("UPDATE public.live_calls SET ended_at = now() WHERE ended_at IS NULL");
    }

    // Polls while running the main loop instead of sleeping. The desk, the GTK windows and the
    // D-Bus replies are all served by that loop.
    static bool until(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 15s) {
        return support::iterateUntil(condition, timeout);
    }

    static void settle(std::chrono::milliseconds time) {
        // The condition is never true, so this runs the main loop for the full `time`.
        support::iterateUntil([] { return false; }, time);
    }

    // Rings on the recruiting line through the devstack command. The first 36 characters it prints
    // must be the call's id in standard UUID text form. If they are not, the test records a
    // failure and carries on with a random id, so later checks on that call fail rather than
    // crash.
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

    // The number of acknowledgement rows for this call by this test's user. It is -1 when the
    // query returns no value.
    long acknowledgements(const Uuid& call) {
        devstack::PgConnection db(*env_);
        const auto rows = db.exec(
            "SELECT count(*) FROM public.live_call_acks WHERE call_id = $1 AND user_id = $2",
            {call.lowercased(), user_.id});
        return std::stol(rows.value(0, 0).value_or("-1"));
    }

    // A window of another application that the person types in, holding the keyboard focus.
    std::string openTypingWindow() {
        // The window belongs to this process but stands in for another application. The window
        // manager activates it through xdotool, and the short settle lets the focus arrive.
        typing_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(typing_), "Typing here");
        gtk_container_add(GTK_CONTAINER(typing_), gtk_entry_new());
        gtk_window_set_default_size(GTK_WINDOW(typing_), 500, 300);
        gtk_widget_show_all(typing_);
        EXPECT_TRUE(until([this] { return gtk_widget_get_mapped(typing_) != FALSE; }));
        // Returned as a decimal X window id, the same form `xdotool getwindowfocus` prints. This
        // lets focusedWindow() be compared with it directly.
        std::string id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(typing_)));
        std::system(("xdotool windowactivate --sync " + id).c_str());
        settle(300ms);
        return id;
    }

    static std::string focusedWindow() {
        std::string text = output("xdotool getwindowfocus");
        // xdotool ends its output with a newline. Trimming lets the id compare equal to the one
        // from openTypingWindow.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    // False until a call has made the panel, and false again once the panel's window is unmapped.
    bool panelShown() const {
        return panel_ && panel_->window() != nullptr &&
               gtk_widget_get_mapped(GTK_WIDGET(panel_->window())) != FALSE;
    }

    // The panel's frame as the X server has it.
    GdkRectangle panelFrame() const {
        GdkRectangle frame{};
        // The frame extents include the window manager's decorations, so positions are compared
        // against the screen edges as a person sees them.
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(panel_->window())), &frame);
        return frame;
    }

    std::string panelProperty(const std::string& name) const {
        const auto id = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(panel_->window())));
        // The raw xprop text, such as "NAME(TYPE) = value". Callers search it for the atom or
        // number they need.
        return output("xprop -id " + std::to_string(id) + " " + name);
    }

    // A person's click in the middle of a widget.
    static void click(GtkWidget* widget) { clickAt(widget, 0.5); }

    // A person's click at a share of a widget's width, half way down.
    static void clickAt(GtkWidget* widget, double share) {
        // The point is moved first into the toplevel's coordinates and then onto the screen by
        // adding the toplevel's origin. For example, a widget 200 pixels wide clicked at share 0.3
        // gets the pointer 60 pixels from its left edge. `--sync` waits until the pointer has
        // arrived before clicking.
        GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
        int x = 0;
        int y = 0;
        gtk_widget_translate_coordinates(
            widget, toplevel, static_cast<int>(gtk_widget_get_allocated_width(widget) * share),
            gtk_widget_get_allocated_height(widget) / 2, &x, &y);
        int originX = 0;
        int originY = 0;
        gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
        const std::string command = "xdotool mousemove --sync " + std::to_string(originX + x) +
                                    " " + std::to_string(originY + y) + " click 1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The ring settings window of this desk with the given services, shown on the display.
    std::shared_ptr<views::RingSettingsWindow>
    openSettings(UpdateStatus& updates, LaunchAtLogin& launchAtLogin, SearchHotkey& hotkey) {
        // The services are held by reference, so `updates`, `launchAtLogin` and `hotkey` must
        // outlive the returned window. The result is nullptr if the window is not mapped within
        // the usual 15 seconds.
        auto settings = std::make_shared<views::RingSettingsWindow>(views::RingSettingsServices{
            .calls = *desk_->calls,
            .audio = platform_->audio,
            .updates = updates,
            .launchAtLogin = launchAtLogin,
            .hotkey = hotkey,
            .openNotificationSettings = {},
        });
        settings->present();
        GtkWidget* window = GTK_WIDGET(settings->window());
        if (!until([&] { return gtk_widget_get_mapped(window) != FALSE; })) {
            return nullptr;
        }
        return settings;
    }

    // `expression` is pasted into the SQL text. Callers pass only fixed column names or JSON
    // lookups. An empty optional is read as "" by the callers.
    std::optional<std::string> prefsColumn(const std::string& expression) {
        devstack::PgConnection db(*env_);
        const auto rows =
            db.exec("SELECT " + expression + " FROM public.staff_shell_prefs WHERE user_id = $1",
                    {user_.id});
        return rows.value(0, 0);
    }

    static void screenshot(const std::string& name) {
        // Saves the whole root window under the build directory's gui-screenshots folder, creating
        // the folder when needed. A failed save is not reported.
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
    // Records the tabs the desk asks to open, which the panel test checks after "Open Card".
    testing::RecordingTabs tabs_;
    testing::UnusedWebsiteData websiteData_;
    std::shared_ptr<views::CallPanelController> panel_;
    std::unique_ptr<ostral::Desk> desk_;
    // Owned by the fixture and destroyed in TearDown, only when a test opened it.
    GtkWidget* typing_ = nullptr;
};

TEST_F(CallSurfacesTest, ThePanelShowsInTheCornerWithoutTakingTheFocusAndItsButtonsAct) {
    // The typing window must hold the focus before any call rings, so the later focus checks mean
    // something.
    const std::string typing = openTypingWindow();
    ASSERT_EQ(focusedWindow(), typing);
    // Puts the pointer far from the top right corner where the panel appears.
    std::system("xdotool mousemove --sync 400 500");

    const std::string candidate = devstack::randomUuid();
    const Uuid first = ring("Dana Reyes", candidate);
    ASSERT_TRUE(until([this] { return panelShown(); })) << "the panel never showed";
    settle(500ms);
    EXPECT_EQ(focusedWindow(), typing) << "the panel took the keyboard focus";

    GdkRectangle frame = panelFrame();
    // With the 1600-pixel screen the right edge must be 1584. Its top must be 42, twelve below the
    // 30-pixel work area margin.
    EXPECT_EQ(frame.x + frame.width, kScreenWidth - 16) << "16 from the work area's right";
    EXPECT_EQ(frame.y, kWorkAreaTop + 12) << "12 below the work area's top";
    EXPECT_NE(panelProperty("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos)
        << panelProperty("_NET_WM_STATE");
    // 4294967295 is 0xFFFFFFFF, the value the window manager standard uses in _NET_WM_DESKTOP for
    // a window on all desktops.
    EXPECT_NE(panelProperty("_NET_WM_DESKTOP").find("4294967295"), std::string::npos)
        << "not on every workspace: " << panelProperty("_NET_WM_DESKTOP");
    // The window being typed in, raised again, stays below the panel.
    std::system(("xdotool windowactivate --sync " + typing).c_str());
    settle(300ms);
    // _NET_CLIENT_LIST_STACKING lists window ids in hex, bottom to top. Both decimal ids are
    // turned into "0x…" form so their positions can be compared. A later position means higher in
    // the stack.
    const std::string panelId =
        std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(panel_->window()))));
    const auto stacking = output("xprop -root -notype _NET_CLIENT_LIST_STACKING");
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(panelId));
    char typingHex[32];
    std::snprintf(typingHex, sizeof typingHex, "0x%lx", std::stoul(typing));
    ASSERT_NE(stacking.find(hex), std::string::npos) << stacking;
    ASSERT_NE(stacking.find(typingHex), std::string::npos) << stacking;
    EXPECT_GT(stacking.find(hex), stacking.find(typingHex))
        << "the panel is not above the active window: " << stacking;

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
    // Index 0 is the first "Dismiss" in breadth-first order, the top card's, which belongs to the
    // second call. Only that call may gain an acknowledgement.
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
    // Exactly one tab, opened at the record named by the first call's candidate id.
    ASSERT_EQ(tabs_.opened.size(), 1u);
    EXPECT_EQ(tabs_.opened[0], "/recruiting?candidate=" + candidate);
    EXPECT_TRUE(until([this] { return !panelShown(); })) << "the panel stayed with no calls";
    EXPECT_EQ(focusedWindow(), typing);
}

TEST_F(CallSurfacesTest, TheTrayAsTheDesktopSeesIt) {
    // The watcher owns its name before the tray starts, so the item finds a watcher when it
    // registers.
    DesktopTrayHost desktop;
    ASSERT_TRUE(desktop.ownsName()) << "the watcher did not get its name on the bus";
    NoUpdates updates("9.9.9");
    bool showMain = false;
    auto tray = std::make_shared<views::CallsTray>(*desk_->calls, updates,
                                                   views::CallsTrayActions{
                                                       .showMain = [&showMain] { showMain = true; },
                                                       .openSettings = [] {},
                                                       .activate = [] {},
                                                       .quit = [] {},
                                                   },
                                                   OSTRAL_SOURCE_DIR "/OstralAdmin/App/data/icons");
    tray->start();
    ASSERT_TRUE(until([&] { return desktop.hasItem(); })) << "the item never registered";
    // The item's properties may not be readable the moment it registers, so the icon name is
    // polled.
    ASSERT_TRUE(until([&] { return desktop.itemProperty("IconName") == "ostral-calls"; }))
        << desktop.itemProperty("IconName");

    auto menu = desktop.menu();
    ASSERT_FALSE(menu.children.empty()) << "GetLayout gave no rows";
    // The first row shows the desk's receiving state, "Not receiving calls" in the not-receiving
    // test.
    EXPECT_EQ(menu.children[0].label, "Receiving calls");
    const auto* lines = menu.find("Lines");
    ASSERT_NE(lines, nullptr) << "no Lines submenu";
    ASSERT_NE(lines->find("All lines — Ring"), nullptr);
    const auto* recruiting = lines->find("Recruiting — Ring");
    ASSERT_NE(recruiting, nullptr);
    ASSERT_NE(lines->find("Test line — Ring"), nullptr);
    const auto* off = recruiting->find("Off");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->toggleType, "radio");
    // In dbusmenu a radio row's toggle-state is 0 when not chosen and 1 when chosen. A fresh
    // user's recruiting line is set to Ring, not Off.
    EXPECT_EQ(off->toggleState, 0);
    EXPECT_EQ(recruiting->find("Ring")->toggleState, 1);

    // A ringing call turns the icon and is listed; choosing the open row brings the window.
    const Uuid call = ring("Jordan Ellis");
    ASSERT_TRUE(until([&] { return desktop.itemProperty("IconName") == "ostral-calls-ringing"; }))
        << desktop.itemProperty("IconName");
    ASSERT_TRUE(until([&] { return desktop.menu().find("Recruiting — Jordan Ellis") != nullptr; }));
    // The menu is read again so the id belongs to the current layout.
    ASSERT_TRUE(desktop.click(desktop.menu().find("Open Ostral Admin")->id));
    EXPECT_TRUE(until([&] { return showMain; }));

    // The desktop's click on a line's "Off" saves it in the backend, and the menu follows. The
    // menu has been rebuilt since it was read, so its ids are read again.
    const auto current = desktop.menu();
    ASSERT_NE(current.find("Lines"), nullptr);
    ASSERT_NE(current.find("Lines")->find("Recruiting — Ring"), nullptr);
    const auto* offNow = current.find("Lines")->find("Recruiting — Ring")->find("Off");
    ASSERT_NE(offNow, nullptr);
    ASSERT_TRUE(desktop.click(offNow->id));
    ASSERT_TRUE(until([&] {
        devstack::PgConnection db(*env_);
        const auto rows = db.exec(
            "SELECT line_modes->>'recruiting' FROM public.staff_shell_prefs WHERE user_id = $1",
            {user_.id});
        // `->>` gives the JSON field as text, so the backend stores the mode as "off".
        return rows.value(0, 0).value_or("") == "off";
    })) << "the line's Off never reached the backend";
    ASSERT_TRUE(until([&] {
        const auto now = desktop.menu();
        const auto* group = now.find("Lines");
        // "Mixed" shows because the two lines now differ: recruiting is Off while the test line
        // still rings.
        return group != nullptr && group->find("Recruiting — Off") != nullptr &&
               group->find("All lines — Mixed") != nullptr;
    }));
    // An Off line neither rings nor shows: the call left the desk and the icon is idle again.
    EXPECT_TRUE(until([&] { return desktop.itemProperty("IconName") == "ostral-calls"; }));
    (void)call;
}

TEST_F(CallSurfacesTest, RingSettingsChooseASinkTryItSaveItAndSetALineMode) {
    NoUpdates updates("9.9.9");
    UnavailableLaunchAtLogin launchAtLogin;
    UnavailableSearchHotkey hotkey;
    const auto settings = openSettings(updates, launchAtLogin, hotkey);
    ASSERT_TRUE(settings);
    GtkWidget* window = GTK_WIDGET(settings->window());
    // The first mapped combo box in the window. Row 0 is the system default. That is why device i
    // in the audio list sits at row i + 1 below.
    GtkWidget* picker = findWidget(window, GTK_TYPE_COMBO_BOX);
    ASSERT_NE(picker, nullptr);
    GtkTreeModel* entries = gtk_combo_box_get_model(GTK_COMBO_BOX(picker));
    const int before = gtk_tree_model_iter_n_children(entries, nullptr);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(picker)), 0)
        << "without a saved device the picker shows the system default";

    // A device plugged in while the window is open joins the picker.
    struct Sink {
        // The destructor unloads the sink when the test leaves this scope, including when an
        // assertion returns early.
        std::optional<std::string> module = testing::loadNullSink("surfaces_sink", "Surfaces-Sink");
        ~Sink() {
            if (module) {
                testing::unloadModule(*module);
            }
        }
    } sink;
    ASSERT_TRUE(sink.module.has_value());
    ASSERT_TRUE(until([&] { return gtk_tree_model_iter_n_children(entries, nullptr) > before; }))
        << "the new sink never reached the picker";
    const auto devices = AudioDevices::outputDevices(platform_->audio);
    int index = 0;
    // For example, if surfaces_sink is the third output device (i = 2), the picker row is 3 and
    // three Down presses reach it.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].uid == "surfaces_sink") {
            index = static_cast<int>(i) + 1;
        }
    }
    ASSERT_GT(index, 0);

    // The person tabs to the picker and walks down to the new sink with the arrow keys.
    const std::string settingsWindow =
        std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window)));
    std::system(("xdotool windowactivate --sync " + settingsWindow).c_str());
    settle(200ms);
    const auto pickerFocused = [&] {
        // The combo box counts as focused when one of its inner children holds the focus while the
        // settings window is active. At most 20 Tab presses are tried.
        return gtk_container_get_focus_child(GTK_CONTAINER(picker)) != nullptr &&
               gtk_window_is_active(settings->window());
    };
    for (int press = 0; press < 20 && !pickerFocused(); ++press) {
        std::system("xdotool key Tab");
        settle(100ms);
    }
    ASSERT_TRUE(pickerFocused()) << "Tab never reached the picker";
    // Eighty milliseconds between presses gives the picker time to act on each Down.
    std::string keys = "xdotool key --delay 80";
    for (int step = 0; step < index; ++step) {
        keys += " Down";
    }
    ASSERT_EQ(std::system(keys.c_str()), 0);
    ASSERT_TRUE(until([&] { return gtk_combo_box_get_active(GTK_COMBO_BOX(picker)) == index; }))
        << "picked " << gtk_combo_box_get_active(GTK_COMBO_BOX(picker)) << ", wanted " << index;

    // A lower volume on the slider, then a test ring: it plays on the chosen sink unsaved.
    GtkWidget* volume = findWidget(window, GTK_TYPE_SCALE);
    ASSERT_NE(volume, nullptr);
    // A click 30% of the way across the slider. The test then only needs the value to drop below
    // 0.5.
    clickAt(volume, 0.3);
    ASSERT_TRUE(until([&] { return gtk_range_get_value(GTK_RANGE(volume)) < 0.5; }));
    const double chosenVolume = gtk_range_get_value(GTK_RANGE(volume));
    testing::MonitorRecorder recorder("surfaces_sink");
    ASSERT_TRUE(recorder.isRecording());
    // Only sound recorded after this sample count counts as the test ring.
    const std::size_t from = recorder.size();
    click(findButton(window, "Test Ring"));
    EXPECT_TRUE(until([&] { return testing::onset(recorder.samples(), from).has_value(); }, 5s))
        << "the test ring was not heard on the chosen sink";
    // The device column stays empty until Save, so trying a ring stores nothing.
    EXPECT_EQ(prefsColumn("ring_device").value_or(""), "") << "a test ring saves nothing";

    click(findButton(window, "Save"));
    ASSERT_TRUE(until([&] { return prefsColumn("ring_device").value_or("") == "surfaces_sink"; }))
        << "Save did not store the device";
    // The stored volume must match the slider's value to within 0.01.
    EXPECT_NEAR(std::stod(prefsColumn("ring_volume").value_or("-1")), chosenVolume, 0.01);

    // A line's own picker: "Silent" for Recruiting (the first "Silent" is All lines').
    click(findButton(window, "Silent", 1));
    ASSERT_TRUE(until([&] {
        return prefsColumn("line_modes->>'recruiting'").value_or("") == "silent";
    })) << "the line mode never reached the backend";
    // The lines now differ, so the All lines picker has no segment pressed.
    ASSERT_TRUE(until([&] {
        // Index 0 of each label belongs to the All lines picker, so both being inactive means no
        // segment is pressed there.
        GtkWidget* ring = findButton(window, "Ring", 0);
        GtkWidget* silent = findButton(window, "Silent", 0);
        return ring != nullptr && silent != nullptr &&
               !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ring)) &&
               !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(silent));
    }));
    settle(500ms);
    screenshot("surfaces-ring-settings");
}

TEST_F(CallSurfacesTest, TheTrayIconTurnsRedWhileTheDeskIsNotReceiving) {
    // A server of the test's own, which it can take away without touching the shared one.
    devstack::ServerProcess server(*env_);
    // The desk is pointed at this private server, so killing it affects only this test's feed.
    ASSERT_TRUE(server.start()) << server.error();
    startDesk(server.url());
    DesktopTrayHost desktop;
    ASSERT_TRUE(desktop.ownsName());
    NoUpdates updates("9.9.9");
    auto tray = std::make_shared<views::CallsTray>(
        *desk_->calls, updates,
        views::CallsTrayActions{
            .showMain = [] {}, .openSettings = [] {}, .activate = [] {}, .quit = [] {}},
        OSTRAL_SOURCE_DIR "/OstralAdmin/App/data/icons");
    tray->start();
    ASSERT_TRUE(until([&] { return desktop.hasItem(); }));
    ASSERT_TRUE(until([&] { return desktop.itemProperty("IconName") == "ostral-calls"; }));

    // The desk counts as not receiving once its feed has been down for the grace period.
    server.kill();
    // The wait is the grace period plus 15 seconds of margin, in whole seconds.
    ASSERT_TRUE(until([&] { return desktop.itemProperty("IconName") == "ostral-calls-off"; },
                      std::chrono::seconds(static_cast<int>(ReceivingHealth::grace) + 15)))
        << "the icon never showed that calls do not arrive";
    const auto menu = desktop.menu();
    ASSERT_FALSE(menu.children.empty());
    // The first menu row follows the receiving state as well as the icon.
    EXPECT_EQ(menu.children[0].label, "Not receiving calls");

    // The same server is started again. The desk must then reconnect on its own within 30 seconds.
    ASSERT_TRUE(server.start()) << server.error();
    EXPECT_TRUE(until([&] { return desktop.itemProperty("IconName") == "ostral-calls"; }, 30s))
        << "the icon stayed red after the feed came back";
}

TEST_F(CallSurfacesTest, TheSettingsWindowSwitchesTheSearchKeyAndLaunchAtLogin) {
    // Another application holds Control+Alt+Space before the shell asks for it.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask | Mod1Mask,
             DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XSync makes sure the server has the grab before the hotkey tries to take the key.
    XSync(other, False);

    fakes::FakeUserDefaults defaults;
    X11KeyGrab grab;
    GlobalHotkey hotkey(defaults, grab);
    hotkey.apply();
    ASSERT_TRUE(hotkey.inUseElsewhere().get());
    // mkdtemp fills in the X's in place. The autostart folder under it does not exist until the
    // entry is written.
    char scratch[] = "/tmp/ostral-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    const std::string entry = std::string(scratch) + "/autostart/com.ostral.admin.desktop";
    XdgAutostart autostart("/usr/bin/ostral-admin", entry);
    LaunchAtLoginItem launchAtLogin(autostart);
    NoUpdates updates("9.9.9");

    const auto settings = openSettings(updates, launchAtLogin, hotkey);
    ASSERT_TRUE(settings);
    GtkWidget* window = GTK_WIDGET(settings->window());
    // The warning label is matched by its exact text.
    const std::string warning = CallSurfaces::hotkeyInUseText();
    const auto warningShown = [&] {
        return !mappedWidgets(window, [&warning](GtkWidget* candidate) {
                    return GTK_IS_LABEL(candidate) &&
                           warning == gtk_label_get_text(GTK_LABEL(candidate));
                }).empty();
    };
    EXPECT_TRUE(warningShown()) << "no warning that another application holds the key";
    settle(300ms);
    screenshot("surfaces-settings-key-held-elsewhere");

    // The other application lets go; switching the key off and on again takes it.
    XCloseDisplay(other);
    // at(0) throws when no such check button is mapped, which fails the test.
    GtkWidget* keyToggle =
        mappedWidgets(window, [](GtkWidget* candidate) {
            const char* label = GTK_IS_CHECK_BUTTON(candidate)
                                    ? gtk_button_get_label(GTK_BUTTON(candidate))
                                    : nullptr;
            return label != nullptr && std::string(label).starts_with("Open search with");
        }).at(0);
    click(keyToggle);
    ASSERT_TRUE(until([&] { return !hotkey.enabled().get(); }));
    // Switching the key off is also stored in the defaults as false.
    EXPECT_EQ(defaults.boolValue(GlobalHotkey::defaultsKey), false);
    click(keyToggle);
    ASSERT_TRUE(until([&] { return hotkey.enabled().get(); }));
    // After the other application has let go, switching the key on must take it without the
    // warning.
    EXPECT_FALSE(hotkey.inUseElsewhere().get());
    EXPECT_TRUE(until([&] { return !warningShown(); }));

    // Launch at login: on writes the autostart entry, off removes it.
    GtkWidget* loginToggle = findButton(window, "Open Ostral Admin when you log in");
    ASSERT_NE(loginToggle, nullptr);
    click(loginToggle);
    // The entry file appears when launch at login is switched on and disappears when it is
    // switched off.
    ASSERT_TRUE(until([&] { return std::filesystem::exists(entry); }));
    click(loginToggle);
    ASSERT_TRUE(until([&] { return !std::filesystem::exists(entry); }));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(loginToggle)));
    // Removes the scratch folder with anything written under it.
    std::filesystem::remove_all(scratch);
}

} // namespace
} // namespace ostral
