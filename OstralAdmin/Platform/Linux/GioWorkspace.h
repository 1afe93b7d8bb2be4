#pragma once

#include <OstralAdmin/Platform/Workspace.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/Task.h>

#include <functional>
#include <string>
#include <vector>

namespace ostral {

// The workspace through GIO: the applications are the .desktop entries of the XDG data
// directories, the defaults those of mimeapps.list (GAppInfo, GDesktopAppInfo), and files are
// shown by whatever file manager owns org.freedesktop.FileManager1 on the session bus. Main
// thread only.
//
// GIO reads the XDG directories and the application list once per process, on first use; an
// application installed later is found once GIO has noticed the change on the main loop.
class GioWorkspace final : public Workspace {
public:
    // Makes the context each launch runs in. The user interface passes one that carries the
    // display and the time of the user's action, so that the window manager lets the launched
    // application come to the front; by default launches carry no such context.
    using LaunchContextFactory = std::function<support::GObjectPtr<GAppLaunchContext>()>;

    explicit GioWorkspace(LaunchContextFactory launchContext = {});
    // Drops the reveals still waiting for the file manager.
    ~GioWorkspace() override;
    GioWorkspace(const GioWorkspace&) = delete;
    GioWorkspace& operator=(const GioWorkspace&) = delete;

    bool openURL(const std::string& url) override;
    bool isInstalled(const std::string& desktopId) override;
    bool openURLWith(const std::string& url, const std::string& desktopId) override;
    bool launch(const std::string& desktopId) override;
    bool openFile(const std::string& path) override;
    void reveal(const std::vector<std::string>& paths) override;

private:
    support::GObjectPtr<GAppLaunchContext> makeLaunchContext() const;
    support::Task<void> revealItems(std::vector<std::string> uris,
                                    std::vector<std::string> folders);

    LaunchContextFactory launchContext_;
    const support::Logger log_{support::kAppSubsystem, "app"};
    // Last, so that the reveals stop before anything they use goes.
    std::vector<support::ScopedTask> reveals_;
};

} // namespace ostral
