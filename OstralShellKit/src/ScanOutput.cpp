/*
 * Names, sizes and labels what a scan produces: which conversion it needs given the format
 * received and the format the page accepts, and the MIME type and dated file name that follow from
 * that conversion. It also scales a size down to fit a maximum side, and maps ScanFailure reasons
 * to and from fixed text tags. Apart from reading the time zone passed in, each function depends
 * only on its arguments.
 */
#include <OstralShellKit/ScanOutput.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace ostral {

std::optional<ScanFailure> ScanFailure::fromRawValue(std::string_view text) {
    // Matching is exact and case-sensitive: "too-big" gives tooBig, while "tooBig" gives nothing.
    for (const ScanFailure failure : allCases) {
        if (failure.rawValue() == text) {
            return failure;
        }
    }
    return std::nullopt;
}

std::string_view ScanFailure::rawValue() const {
    switch (value_) {
    case cancelled:
        return "cancelled";
    case tooBig:
        return "too-big";
    case busy:
        return "busy";
    case unreadable:
        return "unreadable";
    }
    // Reached only for a value outside the named cases, which is then reported as unreadable.
    return "unreadable";
}

namespace ScanOutput {

// Only a mismatch converts. A PDF where an image is accepted becomes JPEG, and an image where a
// PDF is accepted becomes PDF. With any other accept value a PDF stays as is and an image goes out
// as JPEG.
ScanConversion conversion(ScanReceived received, ScanAccept accept) {
    if (received == ScanReceived::pdf) {
        return accept == ScanAccept::image ? ScanConversion::pdfToJpeg : ScanConversion::pdfAsIs;
    }
    return accept == ScanAccept::pdf ? ScanConversion::imageToPdf : ScanConversion::imageAsJpeg;
}

std::string_view mimeType(ScanConversion conversion) {
    switch (conversion) {
    case ScanConversion::pdfAsIs:
    case ScanConversion::imageToPdf:
        return "application/pdf";
    case ScanConversion::imageAsJpeg:
    case ScanConversion::pdfToJpeg:
        return "image/jpeg";
    }
    return "application/pdf";
}

std::string fileName(ScanConversion conversion, Date date, GTimeZone* timeZone) {
    using namespace std::chrono;
    // 0001-01-01T00:00:00 and 9999-12-31T23:59:59, in seconds since 1970.
    constexpr std::int64_t firstSecond = -62'135'596'800;
    constexpr std::int64_t lastSecond = 253'402'300'799;

    // Whole seconds since 1970, rounded down, so an instant before 1970 with a fraction falls into
    // the earlier second.
    const std::int64_t utc = floor<seconds>(date).time_since_epoch().count();
    std::int64_t offset = 0;
    if (timeZone != nullptr) {
        const gint interval = g_time_zone_find_interval(timeZone, G_TIME_TYPE_UNIVERSAL, utc);
        // A negative index means no interval was found, and the name is then written in UTC.
        if (interval >= 0) {
            offset = g_time_zone_get_offset(timeZone, interval);
        }
    }
    // Clamping keeps the year at four digits. For example, a UTC time of 0 with a +3600 offset and
    // a PDF conversion gives "Scan 1970-01-01 01.00.00.pdf".
    const sys_seconds local{seconds(std::clamp(utc + offset, firstSecond, lastSecond))};
    const sys_days day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss time{local - day};

    const bool jpeg = mimeType(conversion) == "image/jpeg";
    char text[48];
    std::snprintf(text, sizeof text, "Scan %04d-%02u-%02u %02d.%02d.%02d.%s", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()), jpeg ? "jpg" : "pdf");
    return text;
}

PixelSize scaledSize(int width, int height, int maximum) {
    const int longer = std::max(width, height);
    // A non-positive longer side, as in an empty or negative size, comes back as given, which also
    // keeps the division below from dividing by zero.
    if (longer <= maximum || longer <= 0) {
        return {width, height};
    }
    const double scale = static_cast<double>(maximum) / longer;
    // For a sensible maximum no side can exceed it; the upper bound only keeps absurd arguments
    // (a negative maximum with a negative side) from leaving the range of int.
    const double largest = std::max(maximum, 1);
    const auto side = [&](int length) {
        // The lower bound keeps a thin side from vanishing. With 4000×1 and a maximum of 1000 the
        // scale is 0.25, so 0.25 rounds to 0 and is raised to 1, while the long side becomes 1000.
        return static_cast<int>(std::clamp(std::round(length * scale), 1.0, largest));
    };
    return {side(width), side(height)};
}

} // namespace ScanOutput

} // namespace ostral
