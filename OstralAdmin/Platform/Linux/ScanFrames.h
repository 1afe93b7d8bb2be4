#pragma once

#include <OstralAdmin/Platform/Linux/ScanImaging.h>
#include <OstralShellKit/ScanOutput.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ostral {

// Why reading a scan stopped without a picture, with the words for the log.
struct ScanProblem {
    ScanFailure failure = ScanFailure::unreadable;
    std::string reason;
};

// What a scanner says about the frame it is about to send (SANE's frame parameters).
struct ScanFrameParameters {
    enum class Format { gray, rgb, red, green, blue };
    Format format = Format::gray;
    bool lastFrame = true;
    int bytesPerLine = 0;
    int pixelsPerLine = 0;
    // -1 when the scanner does not know in advance (a hand scanner, a sheet feeder).
    int lines = -1;
    // Bits per sample: 1, 8 or 16 (16-bit samples in the machine's byte order).
    int depth = 8;
};

// A scanner's stream of frames, one after another: what the reader below needs of a device.
class ScanFrameSource {
public:
    virtual ~ScanFrameSource() = default;

    // Starts the next frame and says what it will be.
    virtual std::variant<ScanFrameParameters, ScanProblem> start() = 0;
    // Reads at most `capacity` bytes of the frame into `buffer`: how many it read (it may be 0
    // and the frame still go on), or nothing at the end of the frame.
    struct End {};
    virtual std::variant<std::size_t, End, ScanProblem> read(std::uint8_t* buffer,
                                                             std::size_t capacity) = 0;
};

// Reads one page from `source` into an image at most `maxDimension` pixels a side, averaging
// the pixels of each area as the lines arrive, so that memory stays near the size of the result
// however large the scan (for a page of unknown length, at most twice that). `stop` is checked
// before every read; once it is set, the reader gives "cancelled". Scanners that send a page in
// three frames (red, green, blue) are refused.
std::variant<ScanPixels, ScanProblem> readScan(ScanFrameSource& source,
                                               const std::atomic<bool>& stop,
                                               int maxDimension = ScanOutput::maxPixelDimension);

} // namespace ostral
