#pragma once

#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/BridgeCommand.h>

#include <memory>
#include <optional>
#include <string>

namespace ostral {

// Where a window's PDF and scan requests go: the PDF viewer windows and the scan import.
// Main thread only.
class DocumentRequests {
public:
    virtual ~DocumentRequests() = default;

    // Opens a viewer window for the backend storage link `url`.
    virtual void openPdf(const std::string& url, const std::optional<std::string>& title) = 0;
    // Begins a scan that answers `page` with the request's id.
    virtual void scan(const BridgeCommands::Scan& request, std::weak_ptr<PortalPage> page) = 0;
};

} // namespace ostral
