#pragma once

#include <OstralAdmin/Platform/Scanners.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ostral::fakes {

// Scanners whose answers the test gives: every list and scan waits until the test answers it.
class FakeScanners final : public Scanners {
public:
    struct Scan {
        ScannerDevice device;
        ScanAccept accept;
        std::function<void(ScanResult)> done;
        Ticket ticket = 0;
        bool cancelled = false;
    };

    void list(std::function<void(std::vector<ScannerDevice>)> done) override {
        lists.push_back(std::move(done));
    }
    Ticket acquire(const ScannerDevice& device, ScanAccept accept,
                   std::function<void(ScanResult)> done) override {
        scans.push_back(Scan{device, accept, std::move(done), ++lastTicket, false});
        return lastTicket;
    }
    void cancel(Ticket ticket) override {
        cancels.push_back(ticket);
        for (auto& scan : scans) {
            scan.cancelled = scan.cancelled || scan.ticket == ticket;
        }
    }

    // Answers the listing `index` (the latest by default).
    void answerList(std::vector<ScannerDevice> devices, std::optional<std::size_t> index = {}) {
        lists.at(index.value_or(lists.size() - 1))(std::move(devices));
    }
    void answerScan(ScanResult result, std::optional<std::size_t> index = {}) {
        scans.at(index.value_or(scans.size() - 1)).done(std::move(result));
    }

    std::vector<std::function<void(std::vector<ScannerDevice>)>> lists;
    std::vector<Scan> scans;
    std::vector<Ticket> cancels;
    Ticket lastTicket = 0;
};

// A scan menu that shows nothing; the test closes it.
class FakeScanMenu final : public ScanMenu {
public:
    void popUp(const std::vector<ScannerDevice>& devices,
               std::function<void(std::optional<std::size_t>)> closed) override {
        shown.push_back(devices);
        if (onPopUp) {
            onPopUp();
        }
        closedCallbacks.push_back(std::move(closed));
    }
    void dismiss() override { ++dismissals; }

    // Closes the menu shown `index` (the latest by default) with `picked`.
    void close(std::optional<std::size_t> picked, std::optional<std::size_t> index = {}) {
        closedCallbacks.at(index.value_or(closedCallbacks.size() - 1))(picked);
    }

    std::vector<std::vector<ScannerDevice>> shown;
    std::vector<std::function<void(std::optional<std::size_t>)>> closedCallbacks;
    int dismissals = 0;
    // Runs as the menu comes up, before popUp returns.
    std::function<void()> onPopUp;
};

} // namespace ostral::fakes
