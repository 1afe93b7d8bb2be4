/*
 * Builds and wires the GTK admin application. The constructor creates the updater, the portal web
 * context, the shell windows and router, the desk with its backend client, the idle lock with its
 * LockHold, the document handling and the shell environment; launched starts the rest once, in a
 * fixed order. Page-bound work such as scan answers and dropped files goes through hold_. Lock,
 * phase and update changes each recompute which menu actions are enabled.
 */
#include <OstralAdmin/App/AppDelegate.h>
#include <OstralAdmin/App/DockDropPlanner.h>
#include <OstralAdmin/Calls/CallPanel.h>
#include <OstralAdmin/Calls/QuoApp.h>
#include <OstralAdmin/Documents/ScanController.h>
#include <OstralAdmin/Platform/Linux/SaneScanners.h>
#include <OstralAdmin/Updates/SupabaseReleasesBackend.h>
#include <OstralAdmin/Views/CallPanelView.h>
#include <OstralAdmin/Views/PdfWindow.h>
#include <OstralAdmin/Views/ScanMenu.h>
#include <OstralAdmin/Web/PortalWebController.h>
#include <OstralAdmin/Workstation/SupabasePresenceBackend.h>
#include <OstralKit/OstralConfig.h>
#include <OstralKit/OstralSupabase.h>
#include <OstralShellKit/ShellScreens.h>

#include <utility>

namespace ostral {

namespace {

// A path in the application's own folder under GLib's per-user data directory; nothing is created
// here.
std::string userDataDirectory(const char* leaf) {
    return std::string(g_get_user_data_dir()) + "/ostral-admin/" + leaf;
}

// The program as the login item starts it.
std::string programPath() {
    // Reads the /proc/self/exe link of the running process. If it cannot be read, the bare program
    // name is returned instead.
    g_autofree gchar* program = g_file_read_link("/proc/self/exe", nullptr);
    return program != nullptr ? program : "ostral-admin";
}

// The tray icons lie in share/ostral-admin/icons beside the program's bin/ folder, where they
// are installed and where the build copies them.
std::string trayIconDirectory(const std::string& program) {
    g_autofree gchar* bin = g_path_get_dirname(program.c_str());
    g_autofree gchar* icons =
        g_build_filename(bin, "..", "share", "ostral-admin", "icons", nullptr);
    // Collapses the "..", so /opt/x/bin/ostral-admin gives /opt/x/share/ostral-admin/icons. The
    // gchar* is copied into the returned string before g_autofree frees it.
    g_autofree gchar* canonical = g_canonicalize_filename(icons, nullptr);
    return canonical;
}

// The desktop's notification settings, where the desktop has a settings program that opens
// them; empty otherwise.
std::function<void()> notificationSettingsOpener() {
    // Tried in this order, and the first program found on PATH wins. A null argument ends argv
    // right after the command, so that program runs with no arguments.
    static constexpr std::pair<const char*, const char*> programs[] = {
        {"gnome-control-center", "notifications"},
        {"systemsettings", "kcm_notifications"},
        {"xfce4-notifyd-config", nullptr},
    };
    for (const auto& entry : programs) {
        g_autofree gchar* path = g_find_program_in_path(entry.first);
        if (path != nullptr) {
            // The path is copied into the lambda because g_autofree frees the found string when
            // the loop body ends.
            return [command = std::string(path), argument = entry.second] {
                const gchar* argv[] = {command.c_str(), argument, nullptr};
                g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                              nullptr, nullptr, nullptr);
            };
        }
    }
    return {};
}

// An action's detailed name and its accelerator string, in the form GTK's accelerator table takes
// them.
struct MenuAction {
    const char* name;
    const char* accelerator;
};

} // namespace

AppSettings AppSettings::fromBuild() {
    AppSettings settings;
    settings.backendURL = OstralConfig::backendURL().text();
    settings.anonKey = OstralConfig::anonKey();
    // The origin with a trailing slash, so the portal URL names the root page.
    settings.portalURL = OstralConfig::portalOrigin().text() + "/";
    settings.webDataDirectory = userDataDirectory("web");
    settings.updateFeedURL = OstralConfig::updateFeedURL();
    settings.version = OSTRAL_VERSION;
    return settings;
}

// Where the page's PDF and scan requests go: a viewer window for each PDF, and the scan import.
class AppDelegate::Documents final : public DocumentRequests {
public:
    // Each PDF viewer window is passed to lockHidden once shown, so the lock's later setLocked
    // calls reach it too.
    Documents(const std::string& backendURL, views::LockHiddenWindows& lockHidden, LockHold& hold)
        : hold_(hold)
        , pdfs_({
              .backendURL = backendURL,
              .limits = {},
              .windowShown = [&lockHidden](GtkWindow* window) { lockHidden.add(window); },
          }) {}

    void openPdf(const std::string& url, const std::optional<std::string>& title) override {
        pdfs_.open(url, title);
    }
    // Each portal page has a scan controller of its own, made on its first scan; a new scan of
    // a page ends that page's earlier one.
    void scan(const BridgeCommands::Scan& request, std::weak_ptr<PortalPage> page) override {
        // Drops entries whose page is gone, which releases their controllers.
        std::erase_if(scans_, [](const PageScans& s) { return s.page.expired(); });
        auto held = page.lock();
        auto* web = dynamic_cast<PortalWebController*>(held.get());
        // Only portal web pages can host a scan. A request from any other page, or from one
        // already closed, is ignored.
        if (web == nullptr) {
            return;
        }
        auto found = std::find_if(scans_.begin(), scans_.end(),
                                  [&](const PageScans& s) { return s.page.lock() == held; });
        if (found == scans_.end()) {
            // The entry keeps only a weak pointer to its page, so it never keeps a page alive.
            scans_.push_back({page, makeScanController(page, web->widget())});
            found = std::prev(scans_.end());
        }
        found->controller->begin(request.id, request.accept);
    }

private:
    struct PageScans {
        std::weak_ptr<PortalPage> page;
        std::shared_ptr<ScanController> controller;
    };

    std::shared_ptr<ScanController> makeScanController(const std::weak_ptr<PortalPage>& page,
                                                       GtkWidget* view) {
        // The scanner backend is made on the first scan of any page and then given to every later
        // controller as well.
        if (!scanners_) {
            scanners_ = std::make_unique<SaneScanners>();
        }
        return ScanController::create({
            .scanners = *scanners_,
            .menu = std::make_shared<views::GtkScanMenu>(view),
            .inWindow =
                [page] {
                    // True only while the page still exists and its widget sits in a visible
                    // toplevel window; a page not yet placed in a window gives false.
                    auto web = std::dynamic_pointer_cast<PortalWebController>(page.lock());
                    GtkWidget* toplevel = web ? gtk_widget_get_toplevel(web->widget()) : nullptr;
                    return toplevel != nullptr && gtk_widget_is_toplevel(toplevel) &&
                           gtk_widget_get_visible(toplevel);
                },
            // A scan's answer reaches the page only while the desk is unlocked.
            .reply =
                [page, &hold = hold_](const std::string& script) {
                    // The page is looked up again when the held work runs, so a page closed in the
                    // meantime gets no script.
                    hold.run("scan answer", [page, script] {
                        if (auto web =
                                std::dynamic_pointer_cast<PortalWebController>(page.lock())) {
                            web->runPageScript(script);
                        }
                    });
                },
        });
    }

    // Refers to the LockHold the delegate owns, which must outlive this object.
    LockHold& hold_;
    views::PdfViewers pdfs_;
    std::unique_ptr<SaneScanners> scanners_;
    std::vector<PageScans> scans_;
};

AppDelegate::AppDelegate(GtkApplication* app, AppSettings settings)
    : app_(app)
    , settings_(std::move(settings))
    , updater_(std::make_shared<SelfUpdater>(
          SelfUpdater::Settings{
              .feedURL = settings_.updateFeedURL,
              .publicKey = OstralConfig::updatePublicKey(),
              .tree = InstallTree::forUser(),
              .program = programPath(),
              .running = ShellVersion::parse(settings_.version).value_or(ShellVersion{}),
              // The new version starts once this one has let go of the application's name.
              .launch =
                  [this](const std::filesystem::path& program) {
                      // Records the program for that later start and quits instead of launching it
                      // here.
                      relaunchInto_ = program;
                      g_application_quit(G_APPLICATION(app_));
                      return true;
                  },
          },
          updateTimers_))
    , updates_(*updater_, settings_.version)
    , autostart_(programPath()) {
    PortalWebContext::Options webOptions;
    webOptions.portalOrigin = PortalWebContext::originOf(settings_.portalURL);
    webOptions.dataDirectory = settings_.webDataDirectory;
    webOptions.extensionsDirectory = PortalWebContext::defaultExtensionsDirectory();
    web_ = PortalWebContext::create(webOptions);
    websiteData_ = std::make_unique<WebKitWebsiteDataStore>(web_);
    workspace_ = std::make_shared<GioWorkspace>();
    windows_ = std::make_unique<views::ShellWindows>(app_);
    router_ = std::make_shared<WindowRouter>(*windows_);

    // The shell's session and the page's client both keep the session under the key of the
    // backend they talk to, which a developer's command line may change.
    const std::string storageKey = supabase::defaultStorageKey(settings_.backendURL);
    supabase::ClientOptions clientOptions = OstralSupabase::clientOptions(false);
    clientOptions.auth.storageKey = storageKey;
    desk_ = std::make_unique<Desk>(
        platform_, supabase::Client::create(settings_.backendURL, settings_.anonKey, clientOptions),
        DeskSurfaces{
            .makePanel = [this]() -> std::shared_ptr<CallPanel> {
                return std::make_shared<views::CallPanelController>(
                    *desk_->calls, [this] { QuoApp::focusQuo(*workspace_); });
            },
            .tabs = *router_,
            .websiteData = *websiteData_,
        });

    // The backend's host name, or empty when the URL does not parse or has no host; g_autoptr
    // frees the parsed GUri.
    const std::string backendHost = [this] {
        g_autoptr(GUri) uri = g_uri_parse(settings_.backendURL.c_str(), G_URI_FLAGS_NONE, nullptr);
        return std::string(uri != nullptr && g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri)
                                                                            : "");
    }();
    // wireLock needs desk_ for its timers and calls. It must run before documents_ and the
    // environment, which take the hold and the lock it makes.
    wireLock();
    documents_ = std::make_unique<Documents>(settings_.backendURL, lockHidden_, *hold_);
    environment_ = std::make_unique<views::ShellEnvironment>(views::ShellEnvironment{
        .session = *desk_->session,
        .router = *router_,
        .calls = *desk_->calls,
        .commands =
            ShellCommandTargets{
                .session = *desk_->session,
                .router = *router_,
                .notifier = *desk_->notifier,
                .workspace = *workspace_,
                .documents = *documents_,
                .hold = hold_.get(),
            },
        .portalURL = settings_.portalURL,
        .makeController =
            [this, backendHost, storageKey](const std::string& startURL) {
                // backendHost and storageKey are captured by value because they are locals of the
                // constructor. Each call builds a controller for the given start URL.
                PortalWebController::Settings web;
                web.portalURL = startURL;
                web.backendHost = backendHost;
                web.sessionStorageKey = storageKey;
                web.consoleToStdout = settings_.webConsoleToStdout;
                return PortalWebController::create({web_, workspace_, &desk_->timers, hold_.get()},
                                                   web, desk_->session->session().get(),
                                                   desk_->calls->desktopRings());
            },
        .lock = lock_.get(),
        .updates = &updates_,
    });
    windows_->setEnvironment(*environment_);
    // Every new toplevel window gets drop handling through prepareToplevel.
    windows_->onNewToplevel = [this](views::ShellToplevel& toplevel) { prepareToplevel(toplevel); };
    router_->openMainWindow = [this] { windows_->openMain(); };
    router_->openPortalWindow = [this](const PortalWindowRequest& request) {
        windows_->openPortal(request);
    };
}

void AppDelegate::wireLock() {
    lock_ = std::make_shared<IdleLock>(IdleLock::Parts{
        .idle = idleTime_,
        .sleep = platform_.sleep,
        .screen = screenLock_,
        .authenticator = authenticator_,
        .timers = desk_->timers,
        .marks = &lockMark_,
    });
    // Empty when there is no session or its user has no id, so the hold and the lock never see an
    // empty id.
    auto userId = [this]() -> std::optional<std::string> {
        const auto& session = desk_->session->session().get();
        if (!session || session->user.id.empty()) {
            return std::nullopt;
        }
        return session->user.id;
    };
    lock_->config = [this] { return desk_->calls->config().get().idleLock; };
    lock_->isSignedIn = [this] { return desk_->session->phase().get() == Phase::signedIn; };
    lock_->userId = userId;
    // Runs on every lock change: hidden windows and page commands follow the lock, and menu
    // actions are recomputed. The presence beat is skipped while presence_ is still null, before
    // launched starts it.
    lock_->onChange = [this](bool locked) {
        lockHidden_.setLocked(locked);
        windows_->setPageCommandsEnabled(!locked);
        updateActions();
        // Away at once when locking, the desk's real status at once when unlocking.
        if (presence_) {
            presence_->beat(true);
        }
    };
    lock_->afterDrawn = [this](std::function<void()> then) {
        windows_->afterRedraw(std::move(then));
    };
    hold_ = std::make_unique<LockHold>(lock_->locked(), userId);
    // Every change to the shell config is passed on to the lock, which reads its settings through
    // config.
    configObserver_ =
        desk_->calls->config().observe([this](const ShellConfig&) { lock_->configChanged(); });
}

void AppDelegate::quit() {
    // When the lock refuses to quit, the main window is brought forward instead and the
    // application keeps running.
    if (lock_->refuseQuit()) {
        router_->showMain();
        return;
    }
    g_application_quit(G_APPLICATION(app_));
}

AppDelegate::~AppDelegate() {
    // The router is shared, so its callbacks, which capture this, are cleared rather than left
    // pointing at a destroyed delegate.
    updater_->applicationWillQuit();
    phaseObserver_.unsubscribe();
    router_->openMainWindow = nullptr;
    router_->openPortalWindow = nullptr;
}

void AppDelegate::launched() {
    // launched may be called more than once; only the first call starts anything.
    if (launchedOnce_) {
        return;
    }
    launchedOnce_ = true;
    log_.notice("Ostral Admin {} starting", settings_.version);
    // Closing the last window leaves the application running: calls keep ringing.
    g_application_hold(G_APPLICATION(app_));
    installActions();
    installMenus();
    watchPhase();
    startCallSurfaces();

    // The session starts from the main loop, so that every controller below is started and
    // wired before the first authentication event and sees the phase "starting" first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<AppDelegate*>(data)->desk_->session->start();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    desk_->calls->start();
    startUpdates();
    startReleaseWatcher();
    startHotkey();
    startIdleLock();
    startPresence();
    offerLaunchAtLogin();
}

void AppDelegate::startCallSurfaces() {
    // The tray's entries call back into the delegate, and its icons come from the folder beside
    // the installed program.
    tray_ = std::make_shared<views::CallsTray>(*desk_->calls, updates_,
                                               views::CallsTrayActions{
                                                   .showMain = [this] { router_->showMain(); },
                                                   .openSettings = [this] { openRingSettings(); },
                                                   .activate = [this] { activate(); },
                                                   .quit = [this] { quit(); },
                                               },
                                               trayIconDirectory(programPath()));
    tray_->start();
}

void AppDelegate::openRingSettings() {
    // Made on first use and kept, so later calls only present the same window again.
    if (!ringSettings_) {
        ringSettings_ = std::make_shared<views::RingSettingsWindow>(views::RingSettingsServices{
            .calls = *desk_->calls,
            .audio = platform_.audio,
            .updates = updates_,
            .launchAtLogin = launchAtLogin_,
            .hotkey = hotkey_,
            .openNotificationSettings = notificationSettingsOpener(),
        });
    }
    ringSettings_->present();
}

void AppDelegate::startUpdates() {
    checkWindow_ = std::make_unique<views::UpdateCheckWindow>(*updater_, updates_);
    updates_.start();
    // The updates flag changes which menu actions are allowed; the direct call sets them for the
    // current value.
    updatesObserver_ = updates_.enabled().observe([this](bool) { updateActions(); });
    updateActions();
}
void AppDelegate::startReleaseWatcher() {
    releases_ = std::make_shared<ReleaseWatcher>(ReleaseWatcher::Parts{
        .session = *desk_->session,
        .updates = updates_,
        .backend = std::make_shared<SupabaseReleasesBackend>(desk_->client),
        .sleep = platform_.sleep,
    });
    releases_->start();
}
void AppDelegate::startHotkey() {
    // Signed in and unlocked, the key opens the portal's search in the front window; otherwise
    // it brings the main window forward with whatever it shows (sign-in or lock screen).
    hotkey_.onFire = [this] {
        if (desk_->session->phase().get() == Phase::signedIn && !lock_->locked().get()) {
            router_->requestPalette();
        } else {
            router_->showMain();
        }
    };
    hotkey_.apply();
}
void AppDelegate::startIdleLock() {
    lock_->start();
}
void AppDelegate::startPresence() {
    CallCenter& calls = *desk_->calls;
    // Each input is a function read when presence is reported, so it sees the current receiving
    // state, ringing lines, lock minutes and lock state. calls refers to the CallCenter owned by
    // desk_.
    presence_ = std::make_shared<PresenceReporter>(PresenceReporter::Parts{
        .session = *desk_->session,
        .backend = std::make_shared<SupabasePresenceBackend>(desk_->client),
        .idle = idleTime_,
        .inputs = PresenceInputs{
            .receiving =
                [&calls] { return calls.receivingState().get() == ReceivingState::receiving; },
            .ringingLines = [&calls] { return calls.ringingLines(); },
            .idleLockMinutes = [&calls] { return calls.config().get().idleLock.minutes; },
            .locked = [this] { return lock_->locked().get(); },
        },
        .clock = desk_->clock,
        .timers = desk_->timers,
        .appVersion = settings_.version,
    });
    presence_->start();
}
void AppDelegate::offerLaunchAtLogin() {
    launchAtLogin_.offerOnce(defaults_);
}

void AppDelegate::activate() {
    // The first activation opens the main window; later ones only bring it forward.
    if (!activated_) {
        activated_ = true;
        windows_->openMain();
        return;
    }
    router_->showMain();
}

void AppDelegate::open(const std::vector<std::filesystem::path>& files) {
    // The phase is read once, before activating, and that value decides the rest.
    const bool signedIn = desk_->session->phase().get() == Phase::signedIn;
    dropLog_.info("dock drop: {} item(s), signedIn={}", files.size(), signedIn);
    // Dropped files also activate the application the first time, so a window exists to show them.
    if (!activated_) {
        activate();
    }
    // Without a session, the files are dropped and the main window comes forward to its sign-in
    // screen.
    if (!signedIn) {
        router_->showMain();
        return;
    }
    // Files reach the page only while the desk is unlocked, and only the person's who was
    // signed in when they came.
    hold_->run("files", [this, urls = std::vector<DockDrop::Url>(files.begin(), files.end())] {
        // urls is a copy made when the files came, so the closure owns its own list. The delivery
        // task is spawned against a weak pointer to the router.
        support::spawn(std::weak_ptr<WindowRouter>(router_), deliverDropped(urls));
    });
}

support::Task<void> AppDelegate::deliverDropped(std::vector<DockDrop::Url> urls) {
    // Planning is awaited first; the plan's file count and skipped count are logged before the
    // router gets the plan.
    DockDrop::Plan plan = co_await planDroppedFiles(std::move(urls));
    dropLog_.info("dock drop plan: {} file(s), skipped {}", plan.files.size(), plan.skipped);
    router_->deliverFiles(std::move(plan));
}

void AppDelegate::watchPhase() {
    phaseObserver_ = desk_->session->phase().observeAndCall([this](const Phase& phase) {
        // observeAndCall calls at once with the current phase. lastPhase_ is empty then, so
        // changed is false and a first signedOut closes no windows.
        const bool changed = lastPhase_.has_value() && *lastPhase_ != phase;
        lastPhase_ = phase;
        log_.notice("phase {}", phaseName(phase));
        // Before any window shows the portal: a restored session may come back locked.
        lock_->phaseChanged(phase);
        updateActions();
        // Signing out leaves only the main window, which shows the sign-in screen.
        if (changed && phase == Phase::signedOut) {
            router_->closeExtraWindows();
        }
    });
}

void AppDelegate::installActions() {
    struct Entry {
        const char* name;
        // Captureless lambdas convert to plain function pointers, which lets the table be static
        // constexpr.
        void (*run)(AppDelegate&);
    };
    static constexpr Entry entries[] = {
        {"new-tab", [](AppDelegate& self) { self.router_->openTab(std::nullopt); }},
        {"new-window", [](AppDelegate& self) { self.router_->openWindow(std::nullopt); }},
        {"check-for-updates", [](AppDelegate& self) { self.updates_.checkNow(); }},
        {"lock-now", [](AppDelegate& self) { self.lock_->lock("menu"); }},
        {"sign-out",
         [](AppDelegate& self) {
             auto& session = *self.desk_->session;
             // signOut runs as a task spawned against the session's own weak pointer.
             support::spawn(session.weak_from_this(), session.signOut());
         }},
        {"quit", [](AppDelegate& self) { self.quit(); }},
        {"ring-settings", [](AppDelegate& self) { self.openRingSettings(); }},
    };
    for (const Entry& entry : entries) {
        GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
        // The signal connection is kept in actionSignals_; the lambda calls the entry's function
        // on this delegate.
        actionSignals_.push_back(support::connectSignal<void(GSimpleAction*, GVariant*)>(
            action, "activate",
            [this, run = entry.run](GSimpleAction*, GVariant*) { run(*this); }));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        // The action map holds its own reference, so the one from g_simple_action_new is dropped
        // here.
        g_object_unref(action);
    }
    // The win. actions are not added in this method; only their keys are bound here.
    static constexpr MenuAction accelerators[] = {
        {"app.new-tab", "<Control>t"},
        {"app.new-window", "<Control>n"},
        {"app.quit", "<Control>q"},
        {"win.close-tab", "<Control>w"},
        {"app.ring-settings", "<Control>comma"},
        {"win.back", "<Control>bracketleft"},
        {"win.forward", "<Control>bracketright"},
        {"win.reload", "<Control>r"},
    };
    for (const MenuAction& accelerator : accelerators) {
        const char* accels[] = {accelerator.accelerator, nullptr};
        gtk_application_set_accels_for_action(app_, accelerator.name, accels);
    }
    // Control and a digit 1 to 9 go to win.item with that number as its parameter, so Control+3
    // goes to win.item(3).
    for (int number = 1; number <= 9; ++number) {
        const std::string action = "win.item(" + std::to_string(number) + ")";
        const std::string key = "<Control>" + std::to_string(number);
        const char* accels[] = {key.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, action.c_str(), accels);
    }
}

void AppDelegate::updateActions() {
    // ShellScreens decides which commands the phase, the lock state and the updates flag allow.
    const ShellScreens::MenuCommands commands = ShellScreens::menuCommands(
        desk_->session->phase().get(), lock_->locked().get(), updates_.enabled().get());
    // Quit and ring settings are not in this list, so this method never disables them.
    const std::pair<const char*, bool> states[] = {
        {"new-tab", commands.newTab},
        {"new-window", commands.newWindow},
        {"check-for-updates", commands.checkForUpdates},
        {"lock-now", commands.lockNow},
        {"sign-out", commands.signOut},
    };
    for (const auto& [name, enabled] : states) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), name);
        // A name missing from the map gives null and is skipped rather than cast.
        if (action != nullptr) {
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
        }
    }
}

void AppDelegate::installMenus() {
    // Each g_autoptr drops its local reference when the method ends; the models appended as
    // sections and submenus stay referenced by the menu bar.
    g_autoptr(GMenu) bar = g_menu_new();

    g_autoptr(GMenu) app = g_menu_new();
    g_autoptr(GMenu) updates = g_menu_new();
    g_menu_append(updates, "Check for Updates…", "app.check-for-updates");
    g_menu_append(updates, "Ring Settings…", "app.ring-settings");
    g_autoptr(GMenu) session = g_menu_new();
    g_menu_append(session, "Lock Now", "app.lock-now");
    g_menu_append(session, "Sign Out", "app.sign-out");
    g_autoptr(GMenu) quit = g_menu_new();
    g_menu_append(quit, "Quit Ostral Admin", "app.quit");
    // The sections of the Ostral Admin menu are shown apart, in this order: updates and settings,
    // lock and sign-out, then quit.
    g_menu_append_section(app, nullptr, G_MENU_MODEL(updates));
    g_menu_append_section(app, nullptr, G_MENU_MODEL(session));
    g_menu_append_section(app, nullptr, G_MENU_MODEL(quit));
    g_menu_append_submenu(bar, "Ostral Admin", G_MENU_MODEL(app));

    g_autoptr(GMenu) file = g_menu_new();
    g_menu_append(file, "New Tab", "app.new-tab");
    g_menu_append(file, "New Window", "app.new-window");
    g_autoptr(GMenu) close = g_menu_new();
    g_menu_append(close, "Close Tab", "win.close-tab");
    g_menu_append_section(file, nullptr, G_MENU_MODEL(close));
    g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));

    g_autoptr(GMenu) go = g_menu_new();
    g_menu_append(go, "Back", "win.back");
    g_menu_append(go, "Forward", "win.forward");
    g_menu_append(go, "Reload", "win.reload");
    g_menu_append_submenu(bar, "Go", G_MENU_MODEL(go));

    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
}

void AppDelegate::prepareToplevel(views::ShellToplevel& toplevel) {
    // Files dropped on the window outside the page (the page takes its own drops) are handed to
    // the application like files opened with it.
    GtkWidget* window = GTK_WIDGET(toplevel.window());
    // GTK_DEST_DEFAULT_ALL with no targets, followed by the URI targets, makes the window accept
    // URI lists as a copy.
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(window);
    // The unary + turns the captureless lambda into a function pointer for G_CALLBACK, and this is
    // passed as the user data.
    g_signal_connect(window, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                    guint, guint, gpointer self) {
                         g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
                         std::vector<std::filesystem::path> files;
                         // A null list, from a drop without URIs, ends the loop at once.
                         for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
                             // Only URIs that name local files convert to paths; the others give
                             // null and are left out.
                             g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
                             if (path != nullptr) {
                                 files.emplace_back(path);
                             }
                         }
                         // A drop with no local files is ignored rather than activating the
                         // application.
                         if (!files.empty()) {
                             static_cast<AppDelegate*>(self)->open(files);
                         }
                     }),
                     this);
}

} // namespace ostral
