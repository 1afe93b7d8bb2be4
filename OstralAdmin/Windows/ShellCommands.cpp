/*
 * Sends each bridge command from one window's web controller to where it belongs. dispatch handles
 * sidebar items and the active path itself by rewriting the window's navigation value. It sends
 * every other command through perform to the shell's controllers: session, router, notifier,
 * workspace and documents. HeldName sorts commands into those that may wait on the lock hold,
 * which it names for the log, and those that run at once. A command that waits is captured by
 * value with its targets and the weak page, so it can run after this object is gone.
 */
#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/QuoApp.h>
#include <OstralAdmin/Platform/Workspace.h>
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Windows/ShellCommands.h>
#include <OstralAdmin/Windows/WindowRouter.h>
#include <OstralAdmin/Workstation/LockHold.h>
#include <Support/Task.h>

#include <type_traits>
#include <utility>

namespace ostral {

// nav_ is held by reference and must outlive this object; the page is held weakly so a scan's
// answer can find out whether its window still exists.
ShellCommands::ShellCommands(ShellCommandTargets targets, support::Observable<ShellNavigation>& nav,
                             std::weak_ptr<PortalPage> page)
    : targets_(targets)
    , nav_(nav)
    , page_(std::move(page)) {}

namespace {

namespace Cmd = BridgeCommands;

// The name of a command that may wait, for the log.
struct HeldName {
    // A non-null name marks a command that goes through the lock hold when one is set; the name is
    // what the hold receives.
    const char* operator()(const Cmd::Dial&) const { return "dial"; }
    const char* operator()(const Cmd::OpenExternal&) const { return "openExternal"; }
    const char* operator()(const Cmd::OpenPdf&) const { return "openPdf"; }
    const char* operator()(const Cmd::Scan&) const { return "scan"; }
    const char* operator()(const Cmd::OpenWindow&) const { return "openWindow"; }
    const char* operator()(const Cmd::Notify&) const { return "notify"; }
    const char* operator()(const Cmd::FocusQuo&) const { return "focusQuo"; }
    // These change only what the lock hides (the sidebar) or keep the session itself, and never
    // wait.
    const char* operator()(const Cmd::SetNavigation&) const { return nullptr; }
    const char* operator()(const Cmd::SetActivePath&) const { return nullptr; }
    const char* operator()(const Cmd::AdoptSession&) const { return nullptr; }
    const char* operator()(const Cmd::SignOut&) const { return nullptr; }
};

// Carries out a command that reaches the shell's controllers; the targets outlive every window.
void perform(const ShellCommandTargets& targets, const std::weak_ptr<PortalPage>& page,
             const BridgeCommand& command) {
    // SetNavigation and SetActivePath have no branch here because dispatch handles them first and
    // never passes them on.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Cmd::Dial>) {
                // The E.164 number is turned into a tel: link, for example "+15551234567" becomes
                // "tel:+15551234567", and handed to the Quo app.
                QuoApp::openInQuo(targets.workspace, "tel:" + c.e164);
            } else if constexpr (std::is_same_v<C, Cmd::OpenExternal>) {
                if (!targets.workspace.openURL(c.url)) {
                    support::Logger(support::kAppSubsystem, "bridge")
                        .error("openExternal: no application opened {}", c.url);
                }
            } else if constexpr (std::is_same_v<C, Cmd::AdoptSession>) {
                auto& session = targets.session;
                // The session's asynchronous work is spawned against a weak reference to the
                // session rather than being awaited here.
                support::spawn(session.weak_from_this(),
                               session.adoptSession(c.accessToken, c.refreshToken));
            } else if constexpr (std::is_same_v<C, Cmd::OpenPdf>) {
                targets.documents.openPdf(c.url, c.title);
            } else if constexpr (std::is_same_v<C, Cmd::Scan>) {
                // The weak page lets the scan answer the window that asked, if it is still open.
                targets.documents.scan(c, page);
            } else if constexpr (std::is_same_v<C, Cmd::OpenWindow>) {
                // Every placement has its own case, so a new placement needs its own router call
                // here.
                switch (c.placement) {
                case WindowPlacement::tab:
                    targets.router.openTab(c.path);
                    break;
                case WindowPlacement::window:
                    targets.router.openWindow(c.path);
                    break;
                case WindowPlacement::beside:
                    targets.router.openBeside(c.path);
                    break;
                }
            } else if constexpr (std::is_same_v<C, Cmd::Notify>) {
                targets.notifier.notifyPortal(c.id, c.title, c.body, c.path);
            } else if constexpr (std::is_same_v<C, Cmd::SignOut>) {
                auto& session = targets.session;
                support::spawn(session.weak_from_this(), session.signOut());
            } else if constexpr (std::is_same_v<C, Cmd::FocusQuo>) {
                QuoApp::focusQuo(targets.workspace);
            }
        },
        command);
}

} // namespace

void ShellCommands::dispatch(const BridgeCommand& command) {
    if (const auto* set = std::get_if<Cmd::SetNavigation>(&command)) {
        // Copy, change one field and set again, so observers get a whole new value and the other
        // field keeps its current state.
        ShellNavigation nav = nav_.get();
        nav.items = set->items;
        nav_.set(std::move(nav));
        return;
    }
    if (const auto* set = std::get_if<Cmd::SetActivePath>(&command)) {
        ShellNavigation nav = nav_.get();
        nav.activePath = set->path;
        nav_.set(std::move(nav));
        return;
    }
    const char* held = std::visit(HeldName{}, command);
    // Without a hold, even commands that could wait run at once.
    if (held == nullptr || targets_.hold == nullptr) {
        perform(targets_, page_, command);
        return;
    }
    targets_.hold->run(
        held, [targets = targets_, page = page_, command] { perform(targets, page, command); });
}

} // namespace ostral
