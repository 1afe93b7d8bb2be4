#pragma once

#include <OstralAdmin/Calls/CallPanel.h>
#include <OstralAdmin/Calls/PortalTabOpener.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral::fakes {

// Records the panel lists it is given; it shows the last one.
class FakeCallPanel final : public CallPanel {
public:
    void update(const std::vector<ActiveCall>& panel) override { updates.push_back(panel); }

    bool visible() const { return !updates.empty() && !updates.back().empty(); }
    std::vector<ActiveCall> cards() const {
        return updates.empty() ? std::vector<ActiveCall>{} : updates.back();
    }

    std::vector<std::vector<ActiveCall>> updates;
};

// Records the portal paths it is asked to open.
class FakePortalTabOpener final : public PortalTabOpener {
public:
    void openTab(const std::optional<std::string>& path) override { opened.push_back(path); }

    std::vector<std::optional<std::string>> opened;
};

} // namespace ostral::fakes
