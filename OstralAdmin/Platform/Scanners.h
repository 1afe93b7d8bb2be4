#pragma once

#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/ScanOutput.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// A scanner the system can reach.
struct ScannerDevice {
    // The name the scanner system opens it by ("test:0", "airscan:e0:Office").
    std::string name;
    // What a person sees in the menu: the maker and the model.
    std::string label;

    bool operator==(const ScannerDevice&) const = default;
};

// The system's scanners. Listing and scanning run off the main loop; every answer comes back on
// the main loop of the thread that made the implementation. Main thread only.
class Scanners {
public:
    using Ticket = std::uint64_t;

    virtual ~Scanners() = default;

    // Lists the scanners; `done` gets them (empty when there are none or the system cannot say).
    virtual void list(std::function<void(std::vector<ScannerDevice>)> done) = 0;
    // Scans one page from `device` and converts it to what `accept` asks for; `done` gets the
    // file or why there is none. Scans run one after another: a scan waits while an earlier one
    // is still stopping.
    virtual Ticket acquire(const ScannerDevice& device, ScanAccept accept,
                           std::function<void(ScanResult)> done) = 0;
    // Stops the scan of `ticket`: its `done` is never called after this, and the scanner stops
    // reading soon after. A ticket that has finished or is unknown is ignored.
    virtual void cancel(Ticket ticket) = 0;
};

// The menu that lets a person pick a scanner, shown at the mouse pointer. Main thread only.
class ScanMenu {
public:
    virtual ~ScanMenu() = default;

    // Shows one item per device (a menu that is up is dismissed first). `closed` runs once on the
    // main loop when the menu closes, with the index of the chosen device or nothing; it may run
    // before popUp returns when the menu cannot be shown.
    virtual void popUp(const std::vector<ScannerDevice>& devices,
                       std::function<void(std::optional<std::size_t> picked)> closed) = 0;
    // Closes the menu that is up, if any, without calling its `closed`: whoever dismisses it has
    // already decided what the request gets.
    virtual void dismiss() = 0;
};

} // namespace ostral
