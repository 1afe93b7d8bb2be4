/*
 * Mirrors GIO's default network monitor into an observable. The constructor seeds it with the
 * current availability, and the "network-changed" handler replaces it on each signal; observe
 * hands observers only the up flag.
 */
#include <OstralAdmin/Platform/Linux/GioNetworkMonitor.h>

#include <utility>

namespace ostral {

GioNetworkMonitor::GioNetworkMonitor()
    : monitor_(support::retainGObject(g_network_monitor_get_default())) {
    reports_.set(Report{g_network_monitor_get_network_available(monitor_.get()) != FALSE, 1});
    changed_ = support::connectSignal<void(GNetworkMonitor*, gboolean)>(
        monitor_.get(), "network-changed", [this](GNetworkMonitor*, gboolean available) {
            // The serial grows by one each time, so two reports differ even when availability
            // repeats (up, up gives serials 2, 3).
            reports_.set(Report{available != FALSE, reports_.get().serial + 1});
        });
}

support::Subscription GioNetworkMonitor::observe(std::function<void(bool up)> observer) {
    return reports_.observe(
        [observer = std::move(observer)](const Report& report) { observer(report.up); });
}

} // namespace ostral
