// Reading a scanner's frames into a bounded image, on synthetic scanners: every sample layout,
// pages of unknown length, broken and hostile devices, and a 20,000 x 20,000 page whose memory
// is measured.

#include <OstralAdmin/Platform/Linux/ScanFrames.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace ostral {
namespace {

using Format = ScanFrameParameters::Format;

// A scanner that sends one frame whose lines `lineAt` makes, `chunk` bytes a read at most.
class SyntheticScanner final : public ScanFrameSource {
public:
    SyntheticScanner(ScanFrameParameters frame, std::int64_t sentLines,
                     std::function<void(std::int64_t, std::vector<std::uint8_t>&)> lineAt)
        : frame_(frame)
        , sentLines_(sentLines)
        , lineAt_(std::move(lineAt))
        , line_(static_cast<std::size_t>(frame.bytesPerLine)) {}

    std::variant<ScanFrameParameters, ScanProblem> start() override { return frame_; }

    // Each call checks its cases in a fixed order: a device failure first, then the zero-byte
    // reads, then the end of the page, and only then data. A read never crosses a line boundary,
    // because its length is also capped by what is left of the current line. For example, a
    // 12-byte line with `chunk` 3 takes four reads.
    std::variant<std::size_t, End, ScanProblem> read(std::uint8_t* buffer,
                                                     std::size_t capacity) override {
        // Every call is counted, including failing, empty and End ones; the stop test depends on
        // this count.
        ++reads;
        // Once the line index reaches `failAtLine`, every later read fails with the device's own
        // message. The default of -1 turns this off.
        if (failAtLine >= 0 && lineIndex_ >= failAtLine) {
            return ScanProblem{ScanFailure::unreadable, "Error during device I/O"};
        }
        // The post-decrement makes the first `emptyReads` calls return zero bytes; with 3, the
        // calls see 3, 2 and 1. The reader must treat these as "nothing yet" and not as the end of
        // the page.
        if (emptyReads-- > 0) {
            return std::size_t{0};
        }
        // `sentLines_` is separate from the frame's announced `lines`, so a page can be longer or
        // shorter than announced, or of unknown length.
        if (lineIndex_ >= sentLines_) {
            return End{};
        }
        // A line is produced only when its first byte is due, so `lineAt_` runs once per line with
        // that line's index. The stop test relies on this to flip its flag at one exact read.
        if (offset_ == 0) {
            lineAt_(lineIndex_, line_);
        }
        // The copy is the smallest of the caller's room, the simulated transfer size and the rest
        // of the line.
        const std::size_t length = std::min({capacity, chunk, line_.size() - offset_});
        std::memcpy(buffer, line_.data() + offset_, length);
        offset_ += length;
        // A finished line resets the offset and moves on, so the next read starts the next line.
        if (offset_ == line_.size()) {
            offset_ = 0;
            ++lineIndex_;
        }
        return length;
    }

    // These public knobs are set by a test after construction and before `readScan` starts
    // reading.
    std::size_t chunk = 65536;
    int emptyReads = 0;
    std::int64_t failAtLine = -1;
    std::int64_t reads = 0;

private:
    ScanFrameParameters frame_;
    std::int64_t sentLines_;
    std::function<void(std::int64_t, std::vector<std::uint8_t>&)> lineAt_;
    // The line's length, and so the bytes sent per line, is whatever `lineAt_` leaves in it. The
    // constructor only sizes it to `bytesPerLine`.
    std::vector<std::uint8_t> line_;
    std::size_t offset_ = 0;
    std::int64_t lineIndex_ = 0;
};

// `bytesPerLine` is the samples' bits rounded up to whole bytes. For example, RGB at 16 bits and 4
// pixels is 12 samples × 16 = 192 bits, or 24 bytes. One-bit grey of 4 pixels is (4 + 7) / 8 = 1
// byte. The second field is passed as true everywhere in these tests.
ScanFrameParameters frameOf(Format format, int depth, int width, int lines) {
    const int samples = width * (format == Format::rgb ? 3 : 1);
    return ScanFrameParameters{format, true, (samples * depth + 7) / 8, width, lines, depth};
}

// This turns a read into a short text for assertion messages: the failure's reason, or the image's
// size.
std::string describe(const std::variant<ScanPixels, ScanProblem>& read) {
    if (const auto* problem = std::get_if<ScanProblem>(&read)) {
        return "problem: " + problem->reason;
    }
    const auto& pixels = std::get<ScanPixels>(read);
    return std::to_string(pixels.width) + "x" + std::to_string(pixels.height);
}

// Every layout must give the same 8-bit RGB. The 16-bit values 0x40FF and 0xC000 are expected as
// 64 and 192, their high bytes. Rounding 0x40FF would give 65 instead, so the test pins down that
// the top eight bits are kept.
TEST(ScanFrames, EverySampleLayoutBecomesTheSameRgb) {
    // Four pixels a line: black, dark grey (64), light grey (192), white; two lines.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 64, 64, 64, 192, 192, 192, 255, 255, 255,
                                                0, 0, 0, 64, 64, 64, 192, 192, 192, 255, 255, 255};
    struct Case {
        const char* name;
        ScanFrameParameters frame;
        std::vector<std::uint8_t> line;
        std::vector<std::uint8_t> expected;
    };
    // Two bytes a sample: 4 grey samples take 8 bytes, and 4 RGB pixels of three channels take 24.
    // `memcpy` stores each `uint16_t` in the host's byte order.
    std::vector<std::uint8_t> gray16(8);
    std::vector<std::uint8_t> rgb16(24);
    for (std::size_t x = 0; x < 4; ++x) {
        const std::uint16_t value = std::array<std::uint16_t, 4>{0, 0x40FF, 0xC000, 0xFFFF}[x];
        std::memcpy(gray16.data() + x * 2, &value, 2);
        for (std::size_t channel = 0; channel < 3; ++channel) {
            std::memcpy(rgb16.data() + (x * 3 + channel) * 2, &value, 2);
        }
    }
    // In the padded case `bytesPerLine` is 8 for 4 one-byte pixels, so the trailing 9s must be
    // skipped. In the last case the frame announces -1 lines, yet two arrive.
    const std::vector<Case> cases = {
        {"gray, 8 bits", frameOf(Format::gray, 8, 4, 2), {0, 64, 192, 255}, expected},
        {"gray, 16 bits in the machine's order", frameOf(Format::gray, 16, 4, 2), gray16, expected},
        {"RGB, 8 bits",
         frameOf(Format::rgb, 8, 4, 2),
         {0, 0, 0, 64, 64, 64, 192, 192, 192, 255, 255, 255},
         expected},
        {"RGB, 16 bits", frameOf(Format::rgb, 16, 4, 2), rgb16, expected},
        // One bit a pixel, a set bit is ink: black, white, white, black.
        {"line art", frameOf(Format::gray, 1, 4, 2), {0b1001'0000}, {0,   0,   0,   255, 255, 255,
                                                                     255, 255, 255, 0,   0,   0,
                                                                     0,   0,   0,   255, 255, 255,
                                                                     255, 255, 255, 0,   0,   0}},
        // Lines padded beyond their pixels (some scanners align them).
        {"padded lines",
         ScanFrameParameters{Format::gray, true, 8, 4, 2, 8},
         {0, 64, 192, 255, 9, 9, 9, 9},
         expected},
        {"length unknown", frameOf(Format::gray, 8, 4, -1), {0, 64, 192, 255}, expected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Transfer sizes of 1 and 3 bytes split 16-bit samples, RGB pixels and lines across reads.
        // 65536 delivers each line whole. A new scanner is built for each size because the scanner
        // keeps its position.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
            // The lambda ignores the index, so both lines are identical; hence `expected` holds
            // the same row twice.
            SyntheticScanner scanner(c.frame, 2, [&](std::int64_t, auto& line) { line = c.line; });
            scanner.chunk = chunk;
            scanner.emptyReads = 3;
            // The flag is never set, so only the page itself ends the reading.
            const std::atomic<bool> stop{false};
            const auto read = readScan(scanner, stop);
            ASSERT_TRUE(std::holds_alternative<ScanPixels>(read)) << describe(read);
            EXPECT_EQ(std::get<ScanPixels>(read).rgb, c.expected) << "chunk " << chunk;
        }
    }
}

// Traced with a limit of 4: 8 × 4 halves to 4 × 2, each pixel averaging a 2 × 2 area. With 1000
// lines of unknown length the scale becomes 4/1000, so the width rounds to 1 and the height is 4.
// Three columns of 17 lines scale by 4/17, which also gives 1 × 4.
TEST(ScanFrames, LargePagesAreAveragedIntoTheScaledSize) {
    struct Case {
        const char* name;
        int width;
        int announced;
        std::int64_t sent;
        int maxDimension;
        int expectedWidth;
        int expectedHeight;
    };
    const std::vector<Case> cases = {
        {"wider than the limit", 8, 4, 4, 4, 4, 2},
        {"within the limit, unchanged", 4, 3, 3, 4, 4, 3},
        {"longer than announced: the extra lines are dropped", 8, 4, 9, 4, 4, 2},
        {"shorter than announced: what arrived, in proportion", 8, 8, 4, 4, 4, 2},
        {"length unknown", 8, -1, 4, 4, 4, 2},
        {"length unknown and very long: halved as it grows", 8, -1, 1000, 4, 1, 4},
        {"length unknown and tall", 3, -1, 17, 4, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Columns alternate 0 and 200, so every area of two columns averages to 100.
        SyntheticScanner scanner(frameOf(Format::gray, 8, c.width, c.announced), c.sent,
                                 [](std::int64_t, auto& line) {
                                     for (std::size_t x = 0; x < line.size(); ++x) {
                                         // Even bytes are 0 and odd bytes are 200, so any run of
                                         // whole column pairs averages to exactly 100.
                                         line[x] = x % 2 ? 200 : 0;
                                     }
                                 });
        const std::atomic<bool> stop{false};
        const auto read = readScan(scanner, stop, c.maxDimension);
        ASSERT_TRUE(std::holds_alternative<ScanPixels>(read)) << describe(read);
        const auto& pixels = std::get<ScanPixels>(read);
        EXPECT_EQ(pixels.width, c.expectedWidth);
        EXPECT_EQ(pixels.height, c.expectedHeight);
        // The buffer holds three bytes per pixel, with no padding between rows.
        EXPECT_EQ(pixels.rgb.size(), std::size_t(pixels.width) * pixels.height * 3);
        // The all-100 check runs only when columns were merged in whole pairs. An odd width, such
        // as 3, leaves a partial pair. Unscaled pages keep their raw 0 and 200 values.
        if (c.width % 2 == 0 && c.width > c.maxDimension) {
            EXPECT_THAT(pixels.rgb, testing::Each(100));
        }
    }
}

// A line that is too short (5 bytes for 4 RGB pixels, which need 12) and a two-gigabyte line are
// both refused with the same message. A width of a million pixels is refused as too big from the
// announcement alone. A page of unknown length is cut off as too big after 100000 lines.
TEST(ScanFrames, BrokenAndHostileScannersAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        ScanFrameParameters frame;
        std::int64_t sent;
        std::int64_t failAtLine;
        ScanFailure failure;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"three frames", frameOf(Format::red, 8, 4, 4), 4, -1, ScanFailure::unreadable,
         "scanners that send a page in three frames are not supported"},
        {"4-bit samples", frameOf(Format::gray, 4, 4, 4), 4, -1, ScanFailure::unreadable,
         "samples of 4 bits are not supported"},
        {"no pixels", frameOf(Format::gray, 8, 0, 4), 4, -1, ScanFailure::unreadable,
         "the scanner announced an empty page"},
        {"no lines", frameOf(Format::gray, 8, 4, 0), 4, -1, ScanFailure::unreadable,
         "the scanner announced an empty page"},
        {"lines too short for their pixels", ScanFrameParameters{Format::rgb, true, 5, 4, 4, 8}, 4,
         -1, ScanFailure::unreadable, "the scanner's line of 5 bytes does not hold 4 pixels"},
        {"a line of two gigabytes", ScanFrameParameters{Format::gray, true, 2'000'000'000, 4, 4, 8},
         4, -1, ScanFailure::unreadable,
         "the scanner's line of 2000000000 bytes does not hold 4 pixels"},
        {"a million pixels wide", frameOf(Format::gray, 1, 1'000'000, 4), 4, -1,
         ScanFailure::tooBig, "the scanner announced a page of 1000000 x 4 pixels"},
        {"a page that never ends", frameOf(Format::gray, 8, 2, -1), 200'000, -1,
         ScanFailure::tooBig, "the scanner sent more than 100000 lines"},
        {"nothing sent", frameOf(Format::gray, 8, 4, -1), 0, -1, ScanFailure::unreadable,
         "the scanner sent no lines"},
        {"a device error half way", frameOf(Format::gray, 8, 4, 10), 10, 5, ScanFailure::unreadable,
         "Error during device I/O"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pixel content does not matter here, so every byte is 7.
        SyntheticScanner scanner(c.frame, c.sent, [](std::int64_t, auto& line) {
            std::fill(line.begin(), line.end(), 7);
        });
        scanner.failAtLine = c.failAtLine;
        const std::atomic<bool> stop{false};
        const auto read = readScan(scanner, stop);
        ASSERT_TRUE(std::holds_alternative<ScanProblem>(read)) << describe(read);
        EXPECT_EQ(std::get<ScanProblem>(read).failure, c.failure);
        EXPECT_EQ(std::get<ScanProblem>(read).reason, c.reason);
    }
}

TEST(ScanFrames, AStopEndsTheReadingBeforeTheNextRead) {
    std::atomic<bool> stop{false};
    SyntheticScanner scanner(frameOf(Format::gray, 8, 100, 100), 100,
                             [&](std::int64_t line, auto&) { stop = stop || line == 10; });
    scanner.chunk = 10;
    const auto read = readScan(scanner, stop);
    ASSERT_TRUE(std::holds_alternative<ScanProblem>(read)) << describe(read);
    EXPECT_EQ(std::get<ScanProblem>(read).failure, ScanFailure::cancelled);
    EXPECT_EQ(scanner.reads, 101) << "it read on after the stop";
}

// The peak resident memory of this process since `resetPeak`, in MiB.
void resetPeak() {
    // Writing 5 to `clear_refs` resets the process's peak resident size, so `VmHWM` measures from
    // this point.
    std::ofstream("/proc/self/clear_refs") << "5";
}
// `VmHWM` is reported in kB. `substr(6)` leaves text like " 123456 kB", which `stod` reads up to
// the unit. The result is -1 if the line is missing.
double peakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

// No limit is passed, so the result is expected at 3000 × 3000. The grey page announces its
// length; the RGB page announces -1 and still sends 20000 lines. The peak may grow by less than
// 120 MiB over the baseline taken right after the reset.
TEST(ScanFrames, APageOf20000By20000PixelsStaysWithinBoundedMemory) {
    struct Case {
        const char* name;
        Format format;
        int depth;
        int lines;
    };
    const std::vector<Case> cases = {{"gray, length known", Format::gray, 8, 20000},
                                     {"RGB, length unknown", Format::rgb, 8, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPeak();
        const double before = peakMiB();
        const auto started = std::chrono::steady_clock::now();
        SyntheticScanner scanner(frameOf(c.format, c.depth, 20000, c.lines), 20000,
                                 [](std::int64_t y, auto& line) {
                                     for (std::size_t x = 0; x < line.size(); ++x) {
                                         // `x + y` wraps at 256 and varies across the page, so
                                         // averaging works on real differences rather than a flat
                                         // colour.
                                         line[x] = static_cast<std::uint8_t>(x + y);
                                     }
                                 });
        const std::atomic<bool> stop{false};
        const auto read = readScan(scanner, stop);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(std::holds_alternative<ScanPixels>(read)) << describe(read);
        EXPECT_EQ(std::get<ScanPixels>(read).width, 3000);
        EXPECT_EQ(std::get<ScanPixels>(read).height, 3000);
        const double peak = peakMiB();
        std::cout << "[ figures  ] 20000x20000 " << c.name << ": peak resident " << peak << " MiB ("
                  << before << " MiB before), read in " << took.count() << " ms\n";
        // The result alone is 27 MB (3000 x 3000 x 3); the page itself would be 1.2 GB in RGB.
        EXPECT_LT(peak - before, 120.0);
    }
}

} // namespace
} // namespace ostral
