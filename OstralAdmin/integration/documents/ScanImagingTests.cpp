// The scan import's imaging on the real libraries: gdk-pixbuf decodes, scales and writes JPEG,
// cairo makes the PDF page, poppler reads PDFs back.

#include "DocumentTestSupport.h"

#include <OstralAdmin/Platform/Linux/ScanImaging.h>
#include <Support/GObjectPtr.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using support::GObjectPtr;

// 5 March 2024, 21:07:02 UTC.
const Date kNow = dateFromUnixSeconds(1709672822);

// A picture with something in it (JPEG of a flat colour is too kind a test).
GObjectPtr<GdkPixbuf> picture(int width, int height, bool alpha = false, guint8 opacity = 255) {
    // The red channel ramps across the image, green ramps down it and blue follows `x ^ y`, so
    // JPEG has detail to encode. Rows are addressed through the rowstride, which may exceed width
    // × channels, and the offsets are computed in `ptrdiff_t`. The alpha channel, when present, is
    // set to `opacity` throughout.
    auto image = support::adoptGObject(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
    guchar* pixels = gdk_pixbuf_get_pixels(image.get());
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + std::ptrdiff_t{y} * stride + std::ptrdiff_t{x} * channels;
            // `max(width - 1, 1)` keeps a one-pixel-wide image from dividing by zero. Otherwise
            // red runs from 0 at the left to 255 at the right.
            p[0] = static_cast<guchar>(x * 255 / std::max(width - 1, 1));
            p[1] = static_cast<guchar>(y * 255 / std::max(height - 1, 1));
            p[2] = static_cast<guchar>((x ^ y) & 0xFF);
            if (alpha) {
                p[3] = opacity;
            }
        }
    }
    return image;
}

// This encodes through gdk-pixbuf in the named format and records a test failure if saving fails.
// The bytes are copied out before the library buffer is freed with `g_free`.
std::string encoded(GdkPixbuf* image, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &buffer, &size, type, nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

struct Decoded {
    std::string format;
    int width = 0;
    int height = 0;
    GObjectPtr<GdkPixbuf> image;
};

// All bytes go in with one write. A failed write or close yields `nullopt`. The format name is the
// one the loader detected from the bytes, so callers check what the data really is, not its
// declared type.
std::optional<Decoded> decodeImage(const std::string& bytes) {
    auto loader = support::adoptGObject(gdk_pixbuf_loader_new());
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                 bytes.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return std::nullopt;
    }
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
    support::GCharPtr name(gdk_pixbuf_format_get_name(format));
    // The pixbuf belongs to the loader, which is released on return, so it is kept with
    // `retainGObject` rather than adopted.
    return Decoded{std::string(name.view()), gdk_pixbuf_get_width(image),
                   gdk_pixbuf_get_height(image), support::retainGObject(image)};
}

// If the result is a failure, this records a test failure with the failure's raw value and returns
// a static empty File. Later checks then run on empty data instead of crashing.
const ScanResults::File& file(const ScanResult& result) {
    static const ScanResults::File none;
    const auto* found = std::get_if<ScanResults::File>(&result);
    EXPECT_NE(found, nullptr) << "failed: "
                              << (found ? ""
                                        : std::get<ScanResults::Failed>(result).failure.rawValue());
    return found ? *found : none;
}

std::optional<ScanFailure> failure(const ScanResult& result) {
    const auto* failed = std::get_if<ScanResults::Failed>(&result);
    // This is `nullopt` whenever the result is a file.
    return failed ? std::optional<ScanFailure>(failed->failure) : std::nullopt;
}

// A JPEG whose EXIF block says the camera was turned (orientation 6: the picture must be turned
// a quarter clockwise to stand up).
std::string withOrientation(const std::string& jpeg, std::uint8_t orientation) {
    // APP1 "Exif", a little-endian TIFF header, one IFD with the Orientation tag (0x0112).
    const std::array<unsigned char, 36> exif = {
        0xFF, 0xE1, 0x00, 0x22, 'E',         'x',  'i',  'f',  0x00, 0x00, 'I',  'I',
        0x2A, 0x00, 0x08, 0x00, 0x00,        0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
        0x01, 0x00, 0x00, 0x00, orientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The EXIF segment goes in right after the JPEG's first two bytes, ahead of all its other
    // segments.
    return jpeg.substr(0, 2) +
           std::string(reinterpret_cast<const char*>(exif.data()), exif.size()) + jpeg.substr(2);
}

// The longest side is capped at 3000: 4032 × 3024 scales by 3000/4032 to 3000 × 2250, and 900 ×
// 4500 becomes 600 × 3000. PDF pages are 612 points wide with the image's proportions, so 3000 ×
// 2250 gives 612 × 2250 / 3000 = 459. A turned 4000 × 2000 picture stands up as 2000 × 4000,
// scales to 1500 × 3000, and gives a page 1224 points high.
TEST(ScanImaging, ImagesBecomeTheFileThePageAccepts) {
    struct Case {
        const char* name;
        std::string input;
        ScanAccept accept;
        // A JPEG of this size, or (with pdf) a one-page PDF 612 points wide of this height.
        int width;
        int height;
        double pageHeight;
    };
    // The photo is encoded once and shared by three cases.
    const std::string photo = encoded(picture(4032, 3024).get(), "jpeg");
    const std::string small = encoded(picture(400, 200).get(), "png");
    const std::vector<Case> cases = {
        {"a 4032 x 3024 photo for an image", photo, ScanAccept::image, 3000, 2250, 0},
        {"a 4032 x 3024 photo for anything", photo, ScanAccept::any, 3000, 2250, 0},
        {"a 4032 x 3024 photo for a PDF", photo, ScanAccept::pdf, 3000, 2250, 459},
        {"a small PNG keeps its size", small, ScanAccept::image, 400, 200, 0},
        {"a small PNG on a PDF page", small, ScanAccept::pdf, 400, 200, 306},
        {"a tall TIFF", encoded(picture(900, 4500).get(), "tiff"), ScanAccept::any, 600, 3000, 0},
        {"a turned JPEG stands up", withOrientation(encoded(picture(400, 200).get(), "jpeg"), 6),
         ScanAccept::image, 200, 400, 0},
        {"a turned large JPEG stands up and is scaled",
         withOrientation(encoded(picture(4000, 2000).get(), "jpeg"), 6), ScanAccept::pdf, 1500,
         3000, 1224},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no time zone given, the name carries the time of `kNow` as UTC.
        const auto result = ScanImaging::fromFile(c.input, c.accept, kNow, nullptr);
        const auto& out = file(result);
        if (c.accept == ScanAccept::pdf) {
            EXPECT_EQ(out.name, "Scan 2024-03-05 21.07.02.pdf");
            EXPECT_EQ(out.mimeType, "application/pdf");
            const auto pdf = readPdf(out.data);
            ASSERT_TRUE(pdf.has_value()) << "poppler cannot read the PDF";
            EXPECT_EQ(pdf->pages, 1);
            EXPECT_DOUBLE_EQ(pdf->width, 612);
            EXPECT_NEAR(pdf->height, c.pageHeight, 0.01);
            // The page carries the JPEG itself, not pixels compressed again.
            EXPECT_NE(out.data.find("/DCTDecode"), std::string::npos);
            // These look for the size in the raw PDF bytes. This checks the embedded picture's
            // pixels, not only the page size poppler reports.
            EXPECT_NE(out.data.find("/Width " + std::to_string(c.width)), std::string::npos);
            EXPECT_NE(out.data.find("/Height " + std::to_string(c.height)), std::string::npos);
        } else {
            EXPECT_EQ(out.name, "Scan 2024-03-05 21.07.02.jpg");
            EXPECT_EQ(out.mimeType, "image/jpeg");
            const auto image = decodeImage(out.data);
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(image->format, "jpeg");
            EXPECT_EQ(image->width, c.width);
            EXPECT_EQ(image->height, c.height);
        }
    }
}

// The PNG is fully transparent. Its first pixel must come out near white; the threshold of 245
// rather than 255 allows for JPEG's loss.
TEST(ScanImaging, TransparencyBecomesWhitePaper) {
    const auto clear = encoded(picture(64, 64, true, 0).get(), "png");
    const auto image =
        decodeImage(file(ScanImaging::fromFile(clear, ScanAccept::image, kNow, nullptr)).data);
    ASSERT_TRUE(image.has_value());
    const guchar* pixel = gdk_pixbuf_read_pixels(image->image.get());
    EXPECT_GT(pixel[0], 245);
    EXPECT_GT(pixel[1], 245);
    EXPECT_GT(pixel[2], 245);
}

// For `any` and `pdf` the PDF is returned byte for byte. For `image`, its first page is rendered
// at two pixels per point. A letter page gives 1224 × 1584. 144.2 × 72.3 doubles to 288.4 × 144.6,
// which rounds to 288 × 145. 14400 × 7200 is capped to 3000 × 1500.
TEST(ScanImaging, APdfPassesAsItIsOrBecomesItsFirstPageAtTwiceItsSize) {
    const std::string letter = makePdf(612, 792, 3);
    for (const auto accept : {ScanAccept::any, ScanAccept::pdf}) {
        const auto result = ScanImaging::fromFile(letter, accept, kNow, nullptr);
        EXPECT_EQ(file(result).data, letter) << "not byte for byte";
        EXPECT_EQ(file(result).mimeType, "application/pdf");
        EXPECT_EQ(file(result).name, "Scan 2024-03-05 21.07.02.pdf");
    }
    struct Case {
        const char* name;
        double width;
        double height;
        int pixelsWide;
        int pixelsHigh;
    };
    const std::vector<Case> cases = {
        {"a letter page", 612, 792, 1224, 1584},
        {"a small label", 144.2, 72.3, 288, 145},
        // Twice its size would be 28,800 pixels a side; no image of the import exceeds 3000.
        {"a huge page", 14400, 7200, 3000, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            ScanImaging::fromFile(makePdf(c.width, c.height), ScanAccept::image, kNow, nullptr);
        EXPECT_EQ(file(result).name, "Scan 2024-03-05 21.07.02.jpg");
        EXPECT_EQ(file(result).mimeType, "image/jpeg");
        const auto image = decodeImage(file(result).data);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, c.pixelsWide);
        EXPECT_EQ(image->height, c.pixelsHigh);
    }
}

// A PNG whose header announces `width` by `height` pixels, cut off where its picture begins.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    // This computes a chunk's CRC a bit at a time. Callers pass the chunk type with its data,
    // since the CRC covers both.
    auto crc32 = [](const std::string& bytes) {
        std::uint32_t crc = 0xFFFFFFFFU;
        for (const unsigned char byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) {
                // `0U - (crc & 1U)` is all ones when the low bit is set and zero otherwise, so the
                // constant is XORed in only then, without a branch.
                crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
            }
        }
        return ~crc;
    };
    // This writes a value as four bytes, most significant first, as PNG stores lengths and sizes.
    auto big = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    // The IHDR data is 13 bytes: width, height and five single-byte fields.
    const std::string ihdr = "IHDR" + big(width) + big(height) + std::string("\x08\x02\0\0\0", 5);
    // The IDAT chunk announces 65536 bytes, but only about 520 follow, so the file ends inside its
    // picture data. Only the header's size is complete and valid.
    return std::string("\x89PNG\r\n\x1A\n", 8) + big(13) + ihdr + big(crc32(ihdr)) + big(65536) +
           "IDAT" + std::string(512, '\0') + big(0) + "IEND" + big(0xAE426082U);
}

// Truncated or foreign data is refused as unreadable. A BMP is also refused even though gdk-pixbuf
// could encode it. The 60000 × 60000 PNG is 3.6 billion pixels and must be refused as too big from
// its header, before any pixel is decoded.
TEST(ScanImaging, DataThatIsNoPictureIsUnreadableAndPicturesTooLargeToDecodeAreTooBig) {
    const std::string jpeg = encoded(picture(300, 200).get(), "jpeg");
    const std::string png = encoded(picture(300, 200).get(), "png");
    const std::string pdf = makePdf(612, 792);
    struct Case {
        const char* name;
        std::string input;
        ScanAccept accept;
        ScanFailure expected;
    };
    const std::vector<Case> cases = {
        {"nothing", "", ScanAccept::any, ScanFailure::unreadable},
        {"text", "Dear dispatcher,", ScanAccept::image, ScanFailure::unreadable},
        {"a BMP is not a scan", encoded(picture(20, 20).get(), "bmp"), ScanAccept::image,
         ScanFailure::unreadable},
        {"a JPEG's first bytes", jpeg.substr(0, 40), ScanAccept::image, ScanFailure::unreadable},
        {"a JPEG cut short", jpeg.substr(0, jpeg.size() * 2 / 3), ScanAccept::image,
         ScanFailure::unreadable},
        {"a PNG cut short", png.substr(0, png.size() / 2), ScanAccept::pdf,
         ScanFailure::unreadable},
        {"a PDF header and rubbish", "%PDF-1.7\n" + std::string(500, 'x'), ScanAccept::any,
         ScanFailure::unreadable},
        {"a PDF cut short, as it is", pdf.substr(0, pdf.size() / 3), ScanAccept::any,
         ScanFailure::unreadable},
        {"a PDF cut short, as an image", pdf.substr(0, pdf.size() / 3), ScanAccept::image,
         ScanFailure::unreadable},
        {"a PNG of 60,000 x 60,000", pngHeaderOnly(60000, 60000), ScanAccept::image,
         ScanFailure::tooBig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(ScanImaging::fromFile(c.input, c.accept, kNow, nullptr)), c.expected);
    }
}

TEST(ScanImaging, DecodedPixelsScaleAndBadOnesAreRefused) {
    // A 4000-pixel width is capped at 3000, so the height of 100 scales by the same 3/4 to 75.
    ScanPixels wide{4000, 100, std::vector<std::uint8_t>(std::size_t{4000} * 100 * 3, 0x80)};
    const auto image =
        decodeImage(file(ScanImaging::fromPixels(wide, ScanAccept::image, kNow, nullptr)).data);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 3000);
    EXPECT_EQ(image->height, 75);

    // Each of these is refused: a zero width, 299 bytes where 10 × 10 × 3 = 300 are needed, and
    // negative sizes.
    for (const auto& bad :
         {ScanPixels{0, 10, {}}, ScanPixels{10, 10, std::vector<std::uint8_t>(299)},
          ScanPixels{-5, -5, {}}}) {
        EXPECT_EQ(failure(ScanImaging::fromPixels(bad, ScanAccept::pdf, kNow, nullptr)),
                  ScanFailure::unreadable);
    }
}

TEST(ScanImaging, TheSizeLimitLetsExactlyItsSizeThrough) {
    const std::int64_t limit = ScanOutput::maxOutputSize;
    // 20,971,520 is 20 × 1024 × 1024 bytes. A payload of exactly that size passes and one more
    // byte is too big. `deliver` does not inspect the bytes, so plain 'j' bytes pass as a JPEG.
    EXPECT_EQ(limit, 20'971'520);
    const std::string exact(static_cast<std::size_t>(limit), 'j');
    const auto passed = ScanImaging::deliver(ScanConversion::imageAsJpeg, exact, kNow, nullptr);
    EXPECT_EQ(file(passed).data.size(), exact.size());
    EXPECT_EQ(
        failure(ScanImaging::deliver(ScanConversion::imageAsJpeg, exact + "j", kNow, nullptr)),
        ScanFailure::tooBig);
    // A conversion with no data at all is answered as unreadable.
    EXPECT_EQ(failure(ScanImaging::deliver(ScanConversion::pdfAsIs, std::nullopt, kNow, nullptr)),
              ScanFailure::unreadable);

    // A real conversion over a smaller limit is refused the same way.
    const std::string photo = encoded(picture(800, 600).get(), "png");
    const auto jpeg = file(ScanImaging::fromFile(photo, ScanAccept::image, kNow, nullptr)).data;
    const auto at = static_cast<std::int64_t>(jpeg.size());
    // The optional last argument overrides the limit. A limit equal to the JPEG's size lets it
    // through, and one byte less refuses it.
    EXPECT_FALSE(
        failure(ScanImaging::deliver(ScanConversion::imageAsJpeg, jpeg, kNow, nullptr, at)));
    EXPECT_EQ(
        failure(ScanImaging::deliver(ScanConversion::imageAsJpeg, jpeg, kNow, nullptr, at - 1)),
        ScanFailure::tooBig);
}

TEST(ScanImaging, TheFileIsNamedInTheGivenTimeZone) {
    // The zone is only needed for the `fromFile` call, so it is released right after. The expected
    // hour is 15 rather than the 21 that UTC gives, which reflects the zone's offset at `kNow`.
    GTimeZone* zone = g_time_zone_new_identifier("America/Chicago");
    ASSERT_NE(zone, nullptr);
    const auto result = ScanImaging::fromFile(makePdf(100, 100), ScanAccept::image, kNow, zone);
    g_time_zone_unref(zone);
    EXPECT_EQ(file(result).name, "Scan 2024-03-05 15.07.02.jpg");
}

} // namespace
} // namespace ostral
