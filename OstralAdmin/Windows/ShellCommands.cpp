#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/QuoApp.h>
#include <OstralAdmin/Platform/Workspace.h>
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Windows/ShellCommands.h>
#include <OstralAdmin/Windows/WindowRouter.h>
#include <Support/Task.h>

#include <type_traits>
#include <utility>

namespace ostral {

ShellCommands::ShellCommands(ShellCommandTargets targets, support::Observable<ShellNavigation>& nav,
                             std::weak_ptr<PortalPage> page)
    : targets_(targets)
    , nav_(nav)
    , page_(std::move(page)) {}

void ShellCommands::dispatch(const BridgeCommand& command) {
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            namespace Cmd = BridgeCommands;
            if constexpr (std::is_same_v<C, Cmd::SetNavigation>) {
                ShellNavigation nav = nav_.get();
                nav.items = c.items;
                nav_.set(std::move(nav));
            } else if constexpr (std::is_same_v<C, Cmd::SetActivePath>) {
                ShellNavigation nav = nav_.get();
                nav.activePath = c.path;
                nav_.set(std::move(nav));
            } else if constexpr (std::is_same_v<C, Cmd::Dial>) {
                QuoApp::openInQuo(targets_.workspace, "tel:" + c.e164);
            } else if constexpr (std::is_same_v<C, Cmd::OpenExternal>) {
                if (!targets_.workspace.openURL(c.url)) {
                    log_.error("openExternal: no application opened {}", c.url);
                }
            } else if constexpr (std::is_same_v<C, Cmd::AdoptSession>) {
                auto& session = targets_.session;
                support::spawn(session.weak_from_this(),
                               session.adoptSession(c.accessToken, c.refreshToken));
            } else if constexpr (std::is_same_v<C, Cmd::OpenPdf>) {
                targets_.documents.openPdf(c.url, c.title);
            } else if constexpr (std::is_same_v<C, Cmd::Scan>) {
                targets_.documents.scan(c, page_);
            } else if constexpr (std::is_same_v<C, Cmd::OpenWindow>) {
                switch (c.placement) {
                case WindowPlacement::tab:
                    targets_.router.openTab(c.path);
                    break;
                case WindowPlacement::window:
                    targets_.router.openWindow(c.path);
                    break;
                case WindowPlacement::beside:
                    targets_.router.openBeside(c.path);
                    break;
                }
            } else if constexpr (std::is_same_v<C, Cmd::Notify>) {
                targets_.notifier.notifyPortal(c.id, c.title, c.body, c.path);
            } else if constexpr (std::is_same_v<C, Cmd::SignOut>) {
                auto& session = targets_.session;
                support::spawn(session.weak_from_this(), session.signOut());
            } else if constexpr (std::is_same_v<C, Cmd::FocusQuo>) {
                QuoApp::focusQuo(targets_.workspace);
            }
        },
        command);
}

} // namespace ostral
