#pragma once

#include <OstralAdmin/Calls/CallPanel.h>
#include <OstralShellKit/CallSurfaces.h>
#include <OstralShellKit/Uuid.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

class CallCenter;

namespace views {

// The floating call panel: a small window of one card per ringing call in the top right corner
// of the monitor under the pointer, above other windows and on every workspace. It never takes
// the keyboard focus from the application the person types in, and a click on its buttons acts
// at once. The cards follow the call center's state and tick every second; their buttons call
// the call center. Main thread only; the call center owns it.
class CallPanelController final : public CallPanel,
                                  public std::enable_shared_from_this<CallPanelController> {
public:
    // `focusQuo` brings the Quo phone app forward, for "Answer in Quo".
    CallPanelController(CallCenter& center, std::function<void()> focusQuo);
    ~CallPanelController() override;
    CallPanelController(const CallPanelController&) = delete;
    CallPanelController& operator=(const CallPanelController&) = delete;

    void update(const std::vector<ActiveCall>& panel) override;

    // Moves the panel to its corner of the monitor under the pointer; the monitor's name, or
    // none when no monitor was found (the panel then stays where it was).
    std::optional<std::string> place();

    // The panel's window; null until the first call showed.
    GtkWindow* window() const noexcept { return GTK_WINDOW(window_.get()); }

private:
    struct Card;

    void makeWindow();
    void refresh();
    void sizeChanged(int width, int height);
    void startTicking();
    void stopTicking();

    CallCenter& center_;
    std::function<void()> focusQuo_;
    support::GObjectPtr<GtkWidget> window_;
    GtkWidget* stack_ = nullptr;
    std::vector<std::unique_ptr<Card>> cards_;
    std::vector<ActiveCall> calls_;
    guint ticker_ = 0;
    int placedWidth_ = 0;
    int placedHeight_ = 0;
    std::vector<support::SignalConnection> signals_;
    support::Subscription contextObserver_;
    support::Subscription configObserver_;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace views
} // namespace ostral
