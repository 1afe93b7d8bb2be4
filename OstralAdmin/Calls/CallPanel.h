#pragma once

#include <OstralShellKit/CallRegistry.h>

#include <functional>
#include <memory>
#include <vector>

namespace ostral {

// The floating call panel's controller as the call center drives it. Main thread only.
class CallPanel {
public:
    virtual ~CallPanel() = default;

    // Shows a card for each call, refreshes the cards already shown, and hides the panel when
    // the list is empty.
    virtual void update(const std::vector<ActiveCall>& panel) = 0;
};

// Makes the panel controller; the call center calls it once, the first time it has a panel
// list to give.
using CallPanelFactory = std::function<std::shared_ptr<CallPanel>()>;

} // namespace ostral
