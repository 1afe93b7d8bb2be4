#pragma once

#include <OstralAdmin/Platform/NetworkMonitor.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Observable.h>

namespace ostral {

// The network path from GIO's default network monitor: up while the system has a network that
// can reach the internet. Main thread only; the default monitor must first be asked for on the
// main thread, since it reports changes on the main context of that moment.
class GioNetworkMonitor final : public NetworkMonitor {
public:
    GioNetworkMonitor();
    GioNetworkMonitor(const GioNetworkMonitor&) = delete;
    GioNetworkMonitor& operator=(const GioNetworkMonitor&) = delete;

    bool isNetworkUp() const override { return reports_.get().up; }
    support::Subscription observe(std::function<void(bool up)> observer) override;

private:
    // Each report is new, so that observers hear repeated states too.
    struct Report {
        bool up = true;
        unsigned long serial = 0;
        bool operator==(const Report&) const = default;
    };

    support::GObjectPtr<GNetworkMonitor> monitor_;
    support::Observable<Report> reports_{Report{}};
    // Last, so that the handler is gone before what it touches.
    support::SignalConnection changed_;
};

} // namespace ostral
