#pragma once

#include <OstralAdmin/Views/RootView.h>
#include <OstralAdmin/Views/ShellEnvironment.h>
#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/PortalWindowRequest.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Signal.h>

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral::views {

class ShellToplevel;

// One portal window as the router knows it: a page of a toplevel's notebook showing a root
// view. Tabs are pages of the same toplevel; a page can move into another toplevel as a tab.
class ShellPage final : public PortalWindow, public std::enable_shared_from_this<ShellPage> {
public:
    static std::shared_ptr<ShellPage> create(ShellEnvironment& env, std::string identifier,
                                             std::optional<PortalWindowRequest> request);
    ShellPage(std::string identifier, std::optional<PortalWindowRequest> request);
    ~ShellPage() override;
    ShellPage(const ShellPage&) = delete;
    ShellPage& operator=(const ShellPage&) = delete;

    std::string identifier() const override { return identifier_; }
    long number() const override { return number_; }
    bool isVisible() const override;
    bool isMiniaturized() const override;
    bool isKey() const override;
    bool isFullScreen() const override;
    WindowFrame frame() const override;
    void setFrame(const WindowFrame& frame) override;
    std::optional<WindowFrame> workArea() const override;
    void deminiaturize() override;
    void makeKeyAndOrderFront() override;
    void close() override;
    void addAsTabOf(PortalWindow& host) override;
    support::Signal<>& becameKey() override { return becameKey_; }
    support::Signal<>& willClose() override { return willClose_; }

    RootView& root() { return *root_; }
    GtkWidget* widget() const { return root_->widget(); }
    GtkWidget* tabLabel() const { return tabLabel_.get(); }

private:
    friend class ShellToplevel;

    std::string identifier_;
    long number_;
    std::optional<PortalWindowRequest> request_;
    std::unique_ptr<RootView> root_;
    ShellToplevel* toplevel_ = nullptr;
    support::GObjectPtr<GtkWidget> tabLabel_;
    support::Signal<> becameKey_;
    support::Signal<> willClose_;
    std::vector<support::SignalConnection> signals_;
    support::Subscription titleObserver_;
};

// The application's windows: toplevels, each a notebook of pages, and the window system as the
// router uses it. Main thread only; lives as long as the application.
class ShellWindows final : public WindowSystem {
public:
    explicit ShellWindows(GtkApplication* app);
    ~ShellWindows() override;
    ShellWindows(const ShellWindows&) = delete;
    ShellWindows& operator=(const ShellWindows&) = delete;

    // What the windows work with; set once, before the first window opens.
    void setEnvironment(ShellEnvironment& env) { env_ = &env; }

    // Brings up the main window, making it when it does not exist.
    void openMain();
    // A new toplevel for an extra portal window.
    void openPortal(const PortalWindowRequest& request);

    // The toplevel the person works in: the active one, else the last shown.
    ShellToplevel* frontToplevel() const;
    std::vector<ShellToplevel*> toplevels() const;
    // Tells the owner that a toplevel's window was destroyed.
    void forget(ShellToplevel* toplevel);
    // Called with each new toplevel (the application adds its menus and drop target).
    std::function<void(ShellToplevel&)> onNewToplevel;

    void activateApplication() override;
    std::optional<WindowFrame> mainWorkArea() const override;
    void defer(std::function<void()> work) override;
    // Runs `work` once the windows have drawn what has changed so far.
    void afterRedraw(std::function<void()> work);

    GtkApplication* application() const noexcept { return app_; }

    // Whether the windows' page commands (back, forward, reload, the sidebar shortcuts, closing
    // a tab) are enabled: not while the desk is locked.
    void setPageCommandsEnabled(bool enabled);
    bool pageCommandsEnabled() const noexcept { return pageCommandsEnabled_; }

private:
    ShellToplevel& newToplevel();

    GtkApplication* app_;
    ShellEnvironment* env_ = nullptr;
    std::vector<std::unique_ptr<ShellToplevel>> toplevels_;
    bool pageCommandsEnabled_ = true;
};

// A toplevel window: a notebook whose tabs show only when it holds more than one page, the
// title of its current page, and the window's actions (back, forward, reload, the sidebar
// shortcuts, closing a tab).
class ShellToplevel {
public:
    ShellToplevel(ShellWindows& owner, GtkApplication* app);
    ~ShellToplevel();
    ShellToplevel(const ShellToplevel&) = delete;
    ShellToplevel& operator=(const ShellToplevel&) = delete;

    GtkWindow* window() const noexcept { return GTK_WINDOW(window_); }
    void addPage(const std::shared_ptr<ShellPage>& page, const ShellPage* after = nullptr);
    // Takes a page out, keeping it alive for the caller; a toplevel left empty is destroyed.
    std::shared_ptr<ShellPage> takePage(ShellPage& page);
    ShellPage* currentPage() const;
    void setCurrentPage(const ShellPage& page);
    const std::vector<std::shared_ptr<ShellPage>>& pages() const noexcept { return pages_; }

    bool isActive() const;
    bool isIconified() const noexcept { return iconified_; }
    bool isFullScreen() const noexcept { return fullScreen_; }
    void present();
    // Closes the window and every page in it.
    void destroy();
    // The window's title follows its current page.
    void updateTitle();
    // Enables or disables the window's page commands.
    void enablePageCommands(bool enabled);

private:
    void installActions();
    // Runs `action` on the current page's portal workspace, when it shows one.
    void withShell(const std::function<void(ShellWindow&)>& action);
    void closeCurrentPage();

    ShellWindows& owner_;
    GtkWidget* window_ = nullptr;
    GtkWidget* notebook_ = nullptr;
    std::vector<std::shared_ptr<ShellPage>> pages_;
    bool iconified_ = false;
    bool fullScreen_ = false;
    bool destroying_ = false;
    std::vector<support::SignalConnection> signals_;
};

} // namespace ostral::views
