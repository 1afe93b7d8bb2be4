/*
 * Maps scan-accept values to and from their text names.
 */
#include <OstralShellKit/BridgeCommand.h>

namespace ostral {

std::optional<ScanAccept> ScanAccept::fromRawValue(std::string_view text) {
    for (const ScanAccept accept : allCases) {
        // Matching is exact and case-sensitive, so "PDF" gives none.
        if (accept.rawValue() == text) {
            return accept;
        }
    }
    return std::nullopt;
}

std::string_view ScanAccept::rawValue() const {
    switch (value_) {
    case pdf:
        return "pdf";
    case image:
        return "image";
    case any:
        return "any";
    }
    return "any";
}

} // namespace ostral
