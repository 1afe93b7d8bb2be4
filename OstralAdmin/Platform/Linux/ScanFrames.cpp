#include <OstralAdmin/Platform/Linux/ScanFrames.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace ostral {

namespace {

// No side of a scan may be longer than this many pixels (over 80 inches at 1200 dpi): a device
// that sends more is broken or hostile, and reading on would only cost time.
constexpr std::int64_t kMaxSide = 100000;

// Sums the pixels of a scan's lines into the areas of the output line they fall into, and gives
// the average of each area when its output line is complete. Columns are assigned by position
// (the source column x goes to column x * out / in), so every source pixel counts once.
class AreaAverager {
public:
    AreaAverager(int inWidth, int outWidth)
        : columnOf_(static_cast<std::size_t>(inWidth))
        , perColumn_(static_cast<std::size_t>(outWidth))
        , sums_(static_cast<std::size_t>(outWidth) * 3) {
        for (int x = 0; x < inWidth; ++x) {
            const auto column = static_cast<int>(std::int64_t{x} * outWidth / inWidth);
            columnOf_[static_cast<std::size_t>(x)] = column;
            ++perColumn_[static_cast<std::size_t>(column)];
        }
    }

    void add(const std::uint8_t* rgb) {
        for (std::size_t x = 0; x < columnOf_.size(); ++x, rgb += 3) {
            std::uint64_t* sum = &sums_[static_cast<std::size_t>(columnOf_[x]) * 3];
            sum[0] += rgb[0];
            sum[1] += rgb[1];
            sum[2] += rgb[2];
        }
        ++rows_;
    }

    bool empty() const noexcept { return rows_ == 0; }

    void flushTo(std::vector<std::uint8_t>& image) {
        for (std::size_t column = 0; column < perColumn_.size(); ++column) {
            const std::uint64_t count = perColumn_[column] * rows_;
            for (std::size_t channel = 0; channel < 3; ++channel) {
                std::uint64_t& sum = sums_[column * 3 + channel];
                image.push_back(static_cast<std::uint8_t>(count ? (sum + count / 2) / count : 0));
                sum = 0;
            }
        }
        rows_ = 0;
    }

private:
    std::vector<int> columnOf_;
    std::vector<std::uint64_t> perColumn_;
    std::vector<std::uint64_t> sums_;
    std::uint64_t rows_ = 0;
};

bool bitAt(const std::uint8_t* line, std::size_t index) {
    return ((line[index / 8] >> (7 - index % 8)) & 1U) != 0;
}

std::uint8_t sampleAt(const std::uint8_t* line, std::size_t index, int depth) {
    if (depth == 8) {
        return line[index];
    }
    std::uint16_t wide = 0;
    std::memcpy(&wide, line + index * 2, sizeof wide);
    return static_cast<std::uint8_t>(wide >> 8);
}

// One line of the frame as 8-bit RGB.
void toRgb(const std::uint8_t* line, const ScanFrameParameters& frame, std::uint8_t* rgb) {
    const auto width = static_cast<std::size_t>(frame.pixelsPerLine);
    const bool gray = frame.format == ScanFrameParameters::Format::gray;
    for (std::size_t x = 0; x < width; ++x, rgb += 3) {
        if (gray) {
            // In a one-bit gray frame a set bit is black (ink on the page), not light.
            const std::uint8_t value =
                frame.depth == 1 ? (bitAt(line, x) ? 0 : 255) : sampleAt(line, x, frame.depth);
            rgb[0] = rgb[1] = rgb[2] = value;
            continue;
        }
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const std::size_t index = x * 3 + channel;
            rgb[channel] = frame.depth == 1 ? (bitAt(line, index) ? 255 : 0)
                                            : sampleAt(line, index, frame.depth);
        }
    }
}

std::optional<ScanProblem> check(const ScanFrameParameters& frame) {
    using Format = ScanFrameParameters::Format;
    if (frame.format != Format::gray && frame.format != Format::rgb) {
        return ScanProblem{ScanFailure::unreadable,
                           "scanners that send a page in three frames are not supported"};
    }
    if (frame.depth != 1 && frame.depth != 8 && frame.depth != 16) {
        return ScanProblem{ScanFailure::unreadable,
                           "samples of " + std::to_string(frame.depth) + " bits are not supported"};
    }
    if (frame.pixelsPerLine < 1 || frame.lines == 0 || frame.lines < -1) {
        return ScanProblem{ScanFailure::unreadable, "the scanner announced an empty page"};
    }
    if (frame.pixelsPerLine > kMaxSide || frame.lines > kMaxSide) {
        return ScanProblem{ScanFailure::tooBig, "the scanner announced a page of " +
                                                    std::to_string(frame.pixelsPerLine) + " x " +
                                                    std::to_string(frame.lines) + " pixels"};
    }
    const std::int64_t samples =
        std::int64_t{frame.pixelsPerLine} * (frame.format == Format::rgb ? 3 : 1);
    const std::int64_t needed = (samples * frame.depth + 7) / 8;
    if (frame.bytesPerLine < needed || frame.bytesPerLine > needed + 65536) {
        return ScanProblem{ScanFailure::unreadable,
                           "the scanner's line of " + std::to_string(frame.bytesPerLine) +
                               " bytes does not hold " + std::to_string(frame.pixelsPerLine) +
                               " pixels"};
    }
    return std::nullopt;
}

// The rows of `image` (`width` pixels wide) averaged into `target`.
ScanPixels resample(const std::vector<std::uint8_t>& image, int width,
                    ScanOutput::PixelSize target) {
    const auto rowBytes = static_cast<std::size_t>(width) * 3;
    const auto rows = static_cast<std::int64_t>(image.size() / rowBytes);
    ScanPixels out{target.width, target.height, {}};
    out.rgb.reserve(static_cast<std::size_t>(target.width) * target.height * 3);
    AreaAverager averager(width, target.width);
    std::int64_t current = 0;
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::int64_t to = row * target.height / rows;
        if (to != current && !averager.empty()) {
            averager.flushTo(out.rgb);
        }
        current = to;
        averager.add(image.data() + static_cast<std::size_t>(row) * rowBytes);
    }
    averager.flushTo(out.rgb);
    return out;
}

} // namespace

std::variant<ScanPixels, ScanProblem> readScan(ScanFrameSource& source,
                                               const std::atomic<bool>& stop, int maxDimension) {
    if (stop.load()) {
        return ScanProblem{ScanFailure::cancelled, "cancelled"};
    }
    auto started = source.start();
    if (auto* problem = std::get_if<ScanProblem>(&started)) {
        return std::move(*problem);
    }
    const auto frame = std::get<ScanFrameParameters>(started);
    if (auto problem = check(frame)) {
        return std::move(*problem);
    }

    const int inWidth = frame.pixelsPerLine;
    const bool knownLength = frame.lines > 0;
    // With the length known, every line goes straight to its place in the result. Without it,
    // lines are scaled like the columns until the page holds twice the most lines a result
    // has; then each pair of lines is averaged into one and later lines go in at half the rate.
    const ScanOutput::PixelSize target =
        knownLength ? ScanOutput::scaledSize(inWidth, frame.lines, maxDimension)
                    : ScanOutput::PixelSize{std::min(inWidth, maxDimension), 0};
    const int outWidth = target.width;
    const auto outRowBytes = static_cast<std::size_t>(outWidth) * 3;
    const std::int64_t compactAt = std::int64_t{maxDimension} * 2;
    std::int64_t linesPerRowDivisor = 1;
    auto rowOf = [&](std::int64_t line) {
        return knownLength ? line * target.height / frame.lines
                           : (line * outWidth / inWidth) / linesPerRowDivisor;
    };

    AreaAverager averager(inWidth, outWidth);
    std::vector<std::uint8_t> image;
    if (knownLength) {
        image.reserve(outRowBytes * static_cast<std::size_t>(target.height));
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(frame.bytesPerLine));
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(inWidth) * 3);
    std::size_t filled = 0;
    std::int64_t lines = 0;
    std::int64_t currentRow = 0;

    auto compact = [&] {
        const std::size_t rows = image.size() / outRowBytes;
        for (std::size_t pair = 0; pair < rows / 2; ++pair) {
            const std::uint8_t* first = image.data() + pair * 2 * outRowBytes;
            const std::uint8_t* second = first + outRowBytes;
            std::uint8_t* to = image.data() + pair * outRowBytes;
            for (std::size_t byte = 0; byte < outRowBytes; ++byte) {
                to[byte] = static_cast<std::uint8_t>((first[byte] + second[byte] + 1) / 2);
            }
        }
        image.resize(rows / 2 * outRowBytes);
        linesPerRowDivisor *= 2;
    };

    while (true) {
        if (stop.load()) {
            return ScanProblem{ScanFailure::cancelled, "cancelled"};
        }
        auto read = source.read(line.data() + filled, line.size() - filled);
        if (auto* problem = std::get_if<ScanProblem>(&read)) {
            return std::move(*problem);
        }
        if (std::holds_alternative<ScanFrameSource::End>(read)) {
            break;
        }
        filled += std::min(std::get<std::size_t>(read), line.size() - filled);
        if (filled < line.size()) {
            continue;
        }
        filled = 0;
        // Lines past the announced length have no place in the result.
        if (knownLength && lines >= frame.lines) {
            continue;
        }
        const std::int64_t row = rowOf(lines);
        if (row != currentRow && !averager.empty()) {
            averager.flushTo(image);
            if (!knownLength &&
                static_cast<std::int64_t>(image.size() / outRowBytes) >= compactAt) {
                compact();
            }
        }
        currentRow = rowOf(lines);
        toRgb(line.data(), frame, rgb.data());
        averager.add(rgb.data());
        if (++lines > kMaxSide) {
            return ScanProblem{ScanFailure::tooBig,
                               "the scanner sent more than " + std::to_string(kMaxSide) + " lines"};
        }
    }
    if (!averager.empty()) {
        averager.flushTo(image);
    }
    if (image.empty()) {
        return ScanProblem{ScanFailure::unreadable, "the scanner sent no lines"};
    }

    const auto rows = static_cast<int>(image.size() / outRowBytes);
    // A page of unknown length, or one that ended before its announced length, has the
    // proportions of what arrived.
    ScanOutput::PixelSize result =
        ScanOutput::scaledSize(inWidth, static_cast<int>(lines), maxDimension);
    result.height = std::min(result.height, rows);
    if (result.width == outWidth && result.height == rows) {
        return ScanPixels{outWidth, rows, std::move(image)};
    }
    return resample(image, outWidth, result);
}

} // namespace ostral
