#pragma once

#include <OstralAdmin/Platform/Scanners.h>
#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/ScanOutput.h>
#include <Support/Log.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Serves the page's scan requests for one portal web view: lists the scanners, lets the person
// pick one from the scan menu at the pointer, scans from it and answers the page with the file
// or why there is none. One request at a time; a new one ends the older with "cancelled". Every
// request gets exactly one answer while the controller lives. Main thread only.
class ScanController : public std::enable_shared_from_this<ScanController> {
public:
    struct Parts {
        Scanners& scanners;
        std::shared_ptr<ScanMenu> menu;
        // Whether the page's view is in a window.
        std::function<bool()> inWindow;
        // Runs a script in the page.
        std::function<void(const std::string&)> reply;
    };

    static std::shared_ptr<ScanController> create(Parts parts);
    // A request still under way is stopped without an answer: the page goes with its view.
    ~ScanController();
    ScanController(const ScanController&) = delete;
    ScanController& operator=(const ScanController&) = delete;

    // Serves the page's request `id` for a file of the kind `accept`.
    void begin(const std::string& id, ScanAccept accept);

    // Whether a request waits for its answer.
    bool pending() const noexcept { return pending_.has_value(); }

private:
    explicit ScanController(Parts parts);

    enum class Stage { listing, menu, scanning };
    struct Request {
        // Tells this request's late answers from a newer request's.
        std::uint64_t serial = 0;
        std::string id;
        ScanAccept accept = ScanAccept::any;
        Stage stage = Stage::listing;
        std::vector<ScannerDevice> devices;
        std::optional<Scanners::Ticket> ticket;
    };

    void listed(std::uint64_t serial, std::vector<ScannerDevice> devices);
    void menuClosed(std::uint64_t serial, std::optional<std::size_t> picked);
    void scanned(std::uint64_t serial, ScanResult result);
    bool isCurrent(std::uint64_t serial) const;
    // Stops what the pending request still has under way (the menu, the scan) and forgets it.
    void stopPending();
    // Answers the pending request with `result` and forgets it.
    void finish(const ScanResult& result);

    Parts parts_;
    std::optional<Request> pending_;
    std::uint64_t lastSerial_ = 0;
    const support::Logger log_{support::kAppSubsystem, "scan"};
};

} // namespace ostral
