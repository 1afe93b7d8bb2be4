#pragma once

#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/Date.h>
#include <OstralShellKit/ScanOutput.h>

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {

// An image as a scanner delivers it, decoded: 8-bit RGB, rows packed without padding
// (width * 3 bytes each).
struct ScanPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Turns what a scanner delivered into the file the page accepts: decoding with the image's
// orientation applied (gdk-pixbuf), scaling to at most ScanOutput::maxPixelDimension, JPEG at
// the kit's quality, a one-page PDF 612 points wide around the JPEG (cairo), a PDF's first page
// as a JPEG (poppler), and the size limit. Any thread; each call uses only its own objects.
namespace ScanImaging {

// A file's bytes: a PDF, or a JPEG, PNG or TIFF image (told apart by their first bytes; anything
// else is unreadable). The file's name is made from `now` in `timeZone` (null: UTC).
ScanResult fromFile(std::string_view data, ScanAccept accept, Date now, GTimeZone* timeZone);

// An image already decoded, as a scanner delivers it.
ScanResult fromPixels(const ScanPixels& pixels, ScanAccept accept, Date now, GTimeZone* timeZone);

// The last step of both: no data is unreadable, more than `maxSize` bytes is too big (exactly
// `maxSize` passes), anything else the named file of `conversion`.
ScanResult deliver(ScanConversion conversion, std::optional<std::string> data, Date now,
                   GTimeZone* timeZone, std::int64_t maxSize = ScanOutput::maxOutputSize);

} // namespace ScanImaging

} // namespace ostral
