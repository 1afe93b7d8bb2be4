#include <OstralAdmin/Platform/Linux/GioNetworkMonitor.h>

#include <utility>

namespace ostral {

GioNetworkMonitor::GioNetworkMonitor()
    : monitor_(support::retainGObject(g_network_monitor_get_default())) {
    reports_.set(Report{g_network_monitor_get_network_available(monitor_.get()) != FALSE, 1});
    changedHandler_ = g_signal_connect(monitor_.get(), "network-changed",
                                       G_CALLBACK(&GioNetworkMonitor::onChanged), this);
}

GioNetworkMonitor::~GioNetworkMonitor() {
    g_signal_handler_disconnect(monitor_.get(), changedHandler_);
}

support::Subscription GioNetworkMonitor::observe(std::function<void(bool up)> observer) {
    return reports_.observe(
        [observer = std::move(observer)](const Report& report) { observer(report.up); });
}

void GioNetworkMonitor::onChanged(GNetworkMonitor*, gboolean available, gpointer self) {
    auto& monitor = *static_cast<GioNetworkMonitor*>(self);
    const Report& last = monitor.reports_.get();
    monitor.reports_.set(Report{available != FALSE, last.serial + 1});
}

} // namespace ostral
