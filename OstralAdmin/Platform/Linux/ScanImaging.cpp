#include <OstralAdmin/Platform/Linux/ScanImaging.h>
#include <Support/GObjectPtr.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace ostral::ScanImaging {

namespace {

using support::GObjectPtr;

// Width of the PDF page an image becomes, in points (US Letter's width).
constexpr double kPdfPageWidth = 612.0;
// How much bigger than its point size a PDF page is drawn when the page wants an image.
constexpr double kPdfRenderScale = 2.0;
// Images are fed to the decoder in pieces, so that one whose header announces too many pixels
// is stopped before the decoder reads (and fills) the rest.
constexpr std::size_t kFeedChunk = std::size_t{64} * 1024;
// The most pixels an image may announce. A JPEG is decoded at the fraction of its size that the
// output needs, so a large one costs little; PNG and TIFF are decoded whole, at 4 bytes a pixel.
constexpr std::int64_t kMaxJpegPixels = std::int64_t{20000} * 20000;
constexpr std::int64_t kMaxWholeDecodePixels = std::int64_t{8000} * 8000;

struct CairoSurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

enum class Kind { pdf, jpeg, png, tiff, unknown };

bool startsWith(std::string_view data, std::string_view prefix) {
    return data.substr(0, prefix.size()) == prefix;
}

Kind kindOf(std::string_view data) {
    // PDF readers accept a header anywhere in the first kilobyte, after whatever came before.
    if (data.substr(0, 1024).find("%PDF-") != std::string_view::npos) {
        return Kind::pdf;
    }
    if (startsWith(data, "\xFF\xD8\xFF")) {
        return Kind::jpeg;
    }
    if (startsWith(data, "\x89PNG\r\n\x1A\n")) {
        return Kind::png;
    }
    if (startsWith(data, std::string_view("II*\0", 4)) ||
        startsWith(data, std::string_view("MM\0*", 4))) {
        return Kind::tiff;
    }
    return Kind::unknown;
}

// Whether the image's data runs to its end. The decoders give what they could read of a file
// that was cut off, grey or empty below the cut, without an error; a scan must not arrive so.
bool complete(std::string_view data, Kind kind) {
    if (kind == Kind::png) {
        return data.rfind("IEND") != std::string_view::npos;
    }
    if (kind == Kind::jpeg) {
        // The last scan of the picture must end with the end-of-image marker; neither marker can
        // occur inside compressed data, where every 0xFF byte is followed by 0x00.
        const auto lastScan = data.rfind("\xFF\xDA");
        return lastScan != std::string_view::npos &&
               data.find("\xFF\xD9", lastScan) != std::string_view::npos;
    }
    return true;
}

// Why decoding an image gave no picture.
enum class DecodeFailure { unreadable, tooManyPixels };

struct Decoding {
    bool scalesWhileDecoding = false;
    bool tooManyPixels = false;
};

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* decoding = static_cast<Decoding*>(data);
    const std::int64_t pixels = std::int64_t{width} * height;
    if (pixels > (decoding->scalesWhileDecoding ? kMaxJpegPixels : kMaxWholeDecodePixels)) {
        decoding->tooManyPixels = true;
        // A size of nothing makes every loader give up before it allocates the image.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    if (decoding->scalesWhileDecoding) {
        // Orientation only swaps the sides, which leaves the scaled size the same.
        const auto target = ScanOutput::scaledSize(width, height, ScanOutput::maxPixelDimension);
        if (target.width != width || target.height != height) {
            gdk_pixbuf_loader_set_size(loader, target.width, target.height);
        }
    }
}

// Decodes a JPEG, PNG or TIFF image with only the loader of its own kind (never one the data
// might otherwise reach, such as SVG) and applies its orientation.
std::variant<GObjectPtr<GdkPixbuf>, DecodeFailure> decode(std::string_view data, Kind kind) {
    const char* type = kind == Kind::jpeg ? "jpeg" : kind == Kind::png ? "png" : "tiff";
    support::GErrorPtr error;
    auto loader = support::adoptGObject(gdk_pixbuf_loader_new_with_type(type, error.out()));
    if (!loader) {
        return DecodeFailure::unreadable;
    }
    Decoding decoding;
    decoding.scalesWhileDecoding = kind == Kind::jpeg;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &decoding);
    bool written = true;
    for (std::size_t offset = 0; offset < data.size() && written && !decoding.tooManyPixels;
         offset += kFeedChunk) {
        const auto piece = data.substr(offset, kFeedChunk);
        written =
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(piece.data()),
                                    piece.size(), error.out()) != FALSE;
    }
    const bool closed = gdk_pixbuf_loader_close(loader.get(), error.out()) != FALSE;
    if (decoding.tooManyPixels) {
        return DecodeFailure::tooManyPixels;
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!written || !closed || decoded == nullptr) {
        return DecodeFailure::unreadable;
    }
    auto oriented = support::adoptGObject(gdk_pixbuf_apply_embedded_orientation(decoded));
    if (!oriented) {
        return DecodeFailure::unreadable;
    }
    return oriented;
}

// The image at most maxPixelDimension on each side, without alpha (transparent parts on
// white, as on paper). The image itself when it is already so.
GObjectPtr<GdkPixbuf> scaledOpaque(GdkPixbuf* image) {
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const auto target = ScanOutput::scaledSize(width, height, ScanOutput::maxPixelDimension);
    const bool scale = target.width != width || target.height != height;
    if (!scale && !gdk_pixbuf_get_has_alpha(image)) {
        return support::retainGObject(image);
    }
    auto result = support::adoptGObject(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, target.width, target.height));
    if (!result) {
        // Too large to allocate: the image as it is is still a result.
        return support::retainGObject(image);
    }
    gdk_pixbuf_fill(result.get(), 0xFFFFFFFF);
    gdk_pixbuf_composite(image, result.get(), 0, 0, target.width, target.height, 0, 0,
                         static_cast<double>(target.width) / width,
                         static_cast<double>(target.height) / height, GDK_INTERP_HYPER, 255);
    return result;
}

std::optional<std::string> jpeg(GdkPixbuf* image) {
    gchar* buffer = nullptr;
    gsize size = 0;
    support::GErrorPtr error;
    const std::string quality = std::to_string(std::lround(ScanOutput::jpegQuality * 100));
    if (!gdk_pixbuf_save_to_buffer(image, &buffer, &size, "jpeg", error.out(), "quality",
                                   quality.c_str(), nullptr)) {
        return std::nullopt;
    }
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A one-page PDF, 612 points wide and as high as the image's proportions make it, that shows
// `image` through its JPEG `encoded` (embedded as it is, not decoded and compressed again).
std::optional<std::string> pdfPage(GdkPixbuf* image, const std::string& encoded) {
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const double pageHeight = height * kPdfPageWidth / std::max(width, 1);
    CairoSurface picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(picture.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    cairo_surface_flush(picture.get());
    unsigned char* pixels = cairo_image_surface_get_data(picture.get());
    const int stride = cairo_image_surface_get_stride(picture.get());
    const guchar* source = gdk_pixbuf_read_pixels(image);
    const int sourceStride = gdk_pixbuf_get_rowstride(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(pixels + std::ptrdiff_t{y} * stride);
        const guchar* in = source + std::ptrdiff_t{y} * sourceStride;
        for (int x = 0; x < width; ++x, in += channels) {
            row[x] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        }
    }
    cairo_surface_mark_dirty(picture.get());
    auto* jpegCopy = static_cast<unsigned char*>(g_memdup2(encoded.data(), encoded.size()));
    if (cairo_surface_set_mime_data(picture.get(), CAIRO_MIME_TYPE_JPEG, jpegCopy, encoded.size(),
                                    g_free, jpegCopy) != CAIRO_STATUS_SUCCESS) {
        g_free(jpegCopy);
        return std::nullopt;
    }

    std::string document;
    CairoSurface pdf(
        cairo_pdf_surface_create_for_stream(appendToString, &document, kPdfPageWidth, pageHeight));
    Cairo cairo(cairo_create(pdf.get()));
    cairo_scale(cairo.get(), kPdfPageWidth / width, pageHeight / height);
    cairo_set_source_surface(cairo.get(), picture.get(), 0, 0);
    cairo_paint(cairo.get());
    cairo.reset();
    cairo_surface_finish(pdf.get());
    if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    return document;
}

GObjectPtr<PopplerDocument> openPdf(std::string_view data) {
    auto bytes = support::GBytesPtr(g_bytes_new(data.data(), data.size()), support::kAdopt);
    support::GErrorPtr error;
    return support::adoptGObject(
        poppler_document_new_from_bytes(bytes.get(), nullptr, error.out()));
}

// The document's first page drawn at twice its point size (at most maxPixelDimension a side,
// as every image the import writes), on white.
GObjectPtr<GdkPixbuf> firstPage(PopplerDocument* document) {
    if (poppler_document_get_n_pages(document) < 1) {
        return nullptr;
    }
    auto page = support::adoptGObject(poppler_document_get_page(document, 0));
    if (!page) {
        return nullptr;
    }
    double pointsWide = 0;
    double pointsHigh = 0;
    poppler_page_get_size(page.get(), &pointsWide, &pointsHigh);
    const double wide = std::round(pointsWide * kPdfRenderScale);
    const double high = std::round(pointsHigh * kPdfRenderScale);
    // Also refuses NaN.
    if (!(wide >= 1 && high >= 1 && wide < 1e7 && high < 1e7)) {
        return nullptr;
    }
    const auto size = ScanOutput::scaledSize(static_cast<int>(wide), static_cast<int>(high),
                                             ScanOutput::maxPixelDimension);
    CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return nullptr;
    }
    {
        Cairo cairo(cairo_create(surface.get()));
        cairo_set_source_rgb(cairo.get(), 1, 1, 1);
        cairo_paint(cairo.get());
        cairo_scale(cairo.get(), size.width / pointsWide, size.height / pointsHigh);
        poppler_page_render(page.get(), cairo.get());
    }
    cairo_surface_flush(surface.get());
    auto image = support::adoptGObject(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size.width, size.height));
    if (!image) {
        return nullptr;
    }
    const unsigned char* pixels = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    guchar* out = gdk_pixbuf_get_pixels(image.get());
    const int outStride = gdk_pixbuf_get_rowstride(image.get());
    for (int y = 0; y < size.height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(pixels + std::ptrdiff_t{y} * stride);
        guchar* to = out + std::ptrdiff_t{y} * outStride;
        for (int x = 0; x < size.width; ++x, to += 3) {
            to[0] = static_cast<guchar>(row[x] >> 16);
            to[1] = static_cast<guchar>(row[x] >> 8);
            to[2] = static_cast<guchar>(row[x]);
        }
    }
    return image;
}

ScanResult fromImage(GdkPixbuf* decoded, ScanAccept accept, Date now, GTimeZone* timeZone) {
    const ScanConversion conversion = ScanOutput::conversion(ScanReceived::image, accept);
    const auto image = scaledOpaque(decoded);
    auto encoded = jpeg(image.get());
    if (encoded && conversion == ScanConversion::imageToPdf) {
        encoded = pdfPage(image.get(), *encoded);
    }
    return deliver(conversion, std::move(encoded), now, timeZone);
}

ScanResult fromPdf(std::string_view data, ScanAccept accept, Date now, GTimeZone* timeZone) {
    const ScanConversion conversion = ScanOutput::conversion(ScanReceived::pdf, accept);
    const auto document = openPdf(data);
    if (!document) {
        return ScanResults::Failed{ScanFailure::unreadable};
    }
    if (conversion == ScanConversion::pdfAsIs) {
        return deliver(conversion, std::string(data), now, timeZone);
    }
    const auto page = firstPage(document.get());
    if (!page) {
        return ScanResults::Failed{ScanFailure::unreadable};
    }
    return deliver(conversion, jpeg(page.get()), now, timeZone);
}

} // namespace

ScanResult fromFile(std::string_view data, ScanAccept accept, Date now, GTimeZone* timeZone) {
    const Kind kind = kindOf(data);
    if (kind == Kind::pdf) {
        return fromPdf(data, accept, now, timeZone);
    }
    if (kind == Kind::unknown || !complete(data, kind)) {
        return ScanResults::Failed{ScanFailure::unreadable};
    }
    auto decoded = decode(data, kind);
    if (const auto* failure = std::get_if<DecodeFailure>(&decoded)) {
        return ScanResults::Failed{*failure == DecodeFailure::tooManyPixels
                                       ? ScanFailure::tooBig
                                       : ScanFailure::unreadable};
    }
    return fromImage(std::get<GObjectPtr<GdkPixbuf>>(decoded).get(), accept, now, timeZone);
}

ScanResult fromPixels(const ScanPixels& pixels, ScanAccept accept, Date now, GTimeZone* timeZone) {
    const std::size_t needed =
        std::size_t(std::max(pixels.width, 0)) * std::size_t(std::max(pixels.height, 0)) * 3;
    if (pixels.width < 1 || pixels.height < 1 || pixels.rgb.size() < needed) {
        return ScanResults::Failed{ScanFailure::unreadable};
    }
    // The pixbuf only borrows the pixels, which outlive it.
    auto image = support::adoptGObject(gdk_pixbuf_new_from_data(
        const_cast<guchar*>(pixels.rgb.data()), GDK_COLORSPACE_RGB, FALSE, 8, pixels.width,
        pixels.height, pixels.width * 3, nullptr, nullptr));
    if (!image) {
        return ScanResults::Failed{ScanFailure::unreadable};
    }
    return fromImage(image.get(), accept, now, timeZone);
}

ScanResult deliver(ScanConversion conversion, std::optional<std::string> data, Date now,
                   GTimeZone* timeZone, std::int64_t maxSize) {
    if (!data || data->empty()) {
        return ScanResults::Failed{ScanFailure::unreadable};
    }
    if (static_cast<std::int64_t>(data->size()) > maxSize) {
        return ScanResults::Failed{ScanFailure::tooBig};
    }
    return ScanResults::File{ScanOutput::fileName(conversion, now, timeZone),
                             std::string(ScanOutput::mimeType(conversion)), std::move(*data)};
}

} // namespace ostral::ScanImaging
