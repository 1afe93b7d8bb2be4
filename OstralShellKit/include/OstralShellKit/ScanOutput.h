#pragma once

#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/Date.h>

#include <glib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostral {

// What a scanning device delivered.
enum class ScanReceived { pdf, image };

// How a delivered scan becomes the file the page asked for.
enum class ScanConversion { pdfAsIs, imageAsJpeg, imageToPdf, pdfToJpeg };

// Why a scan request ended without a file; the raw values reach the page.
class ScanFailure {
public:
    enum Value : std::uint8_t { cancelled, tooBig, busy, unreadable };

    static const std::array<ScanFailure, 4> allCases;

    constexpr ScanFailure(Value value)
        : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::optional<ScanFailure> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

private:
    Value value_;
};

inline constexpr std::array<ScanFailure, 4> ScanFailure::allCases{
    ScanFailure::cancelled, ScanFailure::tooBig, ScanFailure::busy, ScanFailure::unreadable};

// The cases of ScanResult.
namespace ScanResults {

struct File {
    std::string name;
    std::string mimeType;
    // The file's bytes.
    std::string data;
    bool operator==(const File&) const = default;
};

struct Failed {
    ScanFailure failure;
    bool operator==(const Failed&) const = default;
};

} // namespace ScanResults

// The answer to one scan request: the file for the page, or why there is none.
using ScanResult = std::variant<ScanResults::File, ScanResults::Failed>;

// The decisions of a scan import that do not depend on the platform's imaging.
namespace ScanOutput {

// Larger results fail with tooBig; a result of exactly this size passes.
inline constexpr std::int64_t maxOutputSize = 20'971'520;
// Images are scaled down so that neither side exceeds this many pixels.
inline constexpr int maxPixelDimension = 3000;
// The compression factor of every JPEG a scan import writes.
inline constexpr double jpegQuality = 0.8;

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

ScanConversion conversion(ScanReceived received, ScanAccept accept);

// "application/pdf" or "image/jpeg", as the conversion produces.
std::string_view mimeType(ScanConversion conversion);

// "Scan 2024-03-05 21.07.02.jpg": the date in `timeZone` on the 24-hour clock, whatever the
// user's settings, and the extension of the conversion's output. Dates before year 1 or after
// 9999 are held to those years. A null `timeZone` means UTC.
std::string fileName(ScanConversion conversion, Date date, GTimeZone* timeZone);

// The size an image of `width` by `height` pixels is scaled down to so that neither side exceeds
// `maximum`, keeping its proportions (sides rounded half away from zero, never below 1). A size
// whose longer side is within `maximum`, or not positive, is returned unchanged.
PixelSize scaledSize(int width, int height, int maximum);

} // namespace ScanOutput

} // namespace ostral
