/*
 * Tests the values that describe a scan handed to the page. ScanFailure must read and write exact
 * raw strings, and ScanResult must compare by case and then by field. ScanOutput picks a
 * conversion from what was received and what the page accepts, and the MIME type and file
 * extension follow from that conversion. The file name carries the local time in a GLib time zone,
 * and scaledSize shrinks pixel sizes to a maximum side. Time zones are held in a unique_ptr with a
 * custom deleter so that each one is unreferenced when its case ends. Dates are built as UTC from
 * calendar fields.
 */
#include <OstralShellKit/ScanOutput.h>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace ostral {

namespace {

// unique_ptr calls this deleter only for a non-null pointer, so g_time_zone_unref never receives
// null.
struct TimeZoneDeleter {
    void operator()(GTimeZone* zone) const { g_time_zone_unref(zone); }
};
using TimeZone = std::unique_ptr<GTimeZone, TimeZoneDeleter>;

// g_time_zone_new_identifier returns null for an identifier it cannot read. The test asserts on
// that before using the zone.
TimeZone zone(const char* identifier) {
    return TimeZone(g_time_zone_new_identifier(identifier));
}

// This converts calendar fields through chrono's sys_days, which counts in UTC. For example,
// utc(2024, 3, 6, 3, 7, 2) is 03:07:02 UTC on 6 March 2024.
Date utc(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const sys_days days{std::chrono::year(year) / month / day};
    return Date(days + hours(hour) + minutes(minute) + seconds(second));
}

// The raw strings are lower case and use a hyphen for tooBig. fromRawValue must refuse near misses
// such as camel case, an underscore, a capital letter, a trailing space and empty text.
TEST(ScanFailure, ReadsAndWritesTheRawValuesThePageReceives) {
    const std::vector<std::pair<ScanFailure, std::string>> cases = {
        {ScanFailure::cancelled, "cancelled"},
        {ScanFailure::tooBig, "too-big"},
        {ScanFailure::busy, "busy"},
        {ScanFailure::unreadable, "unreadable"},
    };
    for (const auto& [failure, raw] : cases) {
        EXPECT_EQ(failure.rawValue(), raw);
        EXPECT_EQ(ScanFailure::fromRawValue(raw), failure);
    }
    for (const char* text : {"", "tooBig", "too_big", "Cancelled", "busy "}) {
        EXPECT_EQ(ScanFailure::fromRawValue(text), std::nullopt) << text;
    }
}

// Two Files are equal only when all three fields match, so "%PDF" and "%PDF-" differ. A File never
// equals a Failed, and two Failed values differ when their failures differ.
TEST(ScanResult, ComparesCaseByCaseAndFieldByField) {
    const ScanResult file = ScanResults::File{"Scan.pdf", "application/pdf", "%PDF"};
    EXPECT_EQ(file, (ScanResult{ScanResults::File{"Scan.pdf", "application/pdf", "%PDF"}}));
    EXPECT_NE(file, (ScanResult{ScanResults::File{"Scan.pdf", "application/pdf", "%PDF-"}}));
    EXPECT_NE(file, (ScanResult{ScanResults::Failed{ScanFailure::unreadable}}));
    EXPECT_NE((ScanResult{ScanResults::Failed{ScanFailure::busy}}),
              (ScanResult{ScanResults::Failed{ScanFailure::tooBig}}));
}

// A PDF stays as it is unless the page accepts only images, in which case it becomes JPEG. An
// image becomes JPEG unless the page accepts only PDF. The date and the null zone are fixed here,
// because only the file name's ending is checked.
TEST(ScanOutput, ChoosesTheConversionAndItsTypeAndExtensionTogether) {
    struct Case {
        ScanReceived received;
        ScanAccept accept;
        ScanConversion conversion;
        std::string mimeType;
        std::string extension;
    };
    const std::vector<Case> cases = {
        {ScanReceived::pdf, ScanAccept::pdf, ScanConversion::pdfAsIs, "application/pdf", ".pdf"},
        {ScanReceived::pdf, ScanAccept::image, ScanConversion::pdfToJpeg, "image/jpeg", ".jpg"},
        {ScanReceived::pdf, ScanAccept::any, ScanConversion::pdfAsIs, "application/pdf", ".pdf"},
        {ScanReceived::image, ScanAccept::pdf, ScanConversion::imageToPdf, "application/pdf",
         ".pdf"},
        {ScanReceived::image, ScanAccept::image, ScanConversion::imageAsJpeg, "image/jpeg", ".jpg"},
        {ScanReceived::image, ScanAccept::any, ScanConversion::imageAsJpeg, "image/jpeg", ".jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.received == ScanReceived::pdf ? "pdf" : "image") + " for " +
                     std::string(c.accept.rawValue()));
        const ScanConversion conversion = ScanOutput::conversion(c.received, c.accept);
        EXPECT_EQ(conversion, c.conversion);
        EXPECT_EQ(ScanOutput::mimeType(conversion), c.mimeType);
        EXPECT_TRUE(ScanOutput::fileName(conversion, utc(2024, 1, 1, 0, 0, 0), nullptr)
                        .ends_with(c.extension));
    }
}

// The name is "Scan YYYY-MM-DD HH.MM.SS" in the given zone, and a null zone means UTC. For
// example, 03:07:02 UTC on 6 March at -06:00 is 21:07:02 on 5 March. Berlin is +2 hours in July
// and +1 hour in January. Seconds are floored, not truncated toward zero: 23:59:59.5 on 31
// December 1969 lies half a second before the epoch, yet it must not become 1970-01-01 00.00.00.
// Dates outside years 1 to 9999 are clamped to the first or last second, even with an offset
// applied.
TEST(ScanOutput, NamesTheFileByTheLocalTimeOnTheTwentyFourHourClock) {
    struct Case {
        std::string name;
        ScanConversion conversion;
        Date date;
        const char* zone; // nullptr: no zone given
        std::string fileName;
    };
    const std::vector<Case> cases = {
        {"evening in a zone west of UTC, on the next day in UTC", ScanConversion::pdfToJpeg,
         utc(2024, 3, 6, 3, 7, 2), "-06:00", "Scan 2024-03-05 21.07.02.jpg"},
        {"a zone east of UTC", ScanConversion::imageToPdf, utc(2024, 3, 5, 20, 7, 2), "+01:00",
         "Scan 2024-03-05 21.07.02.pdf"},
        {"the morning keeps its leading zeros", ScanConversion::pdfAsIs, utc(2024, 12, 31, 9, 5, 1),
         "UTC", "Scan 2024-12-31 09.05.01.pdf"},
        {"summer time in a named zone", ScanConversion::imageAsJpeg, utc(2024, 7, 1, 12, 0, 0),
         "Europe/Berlin", "Scan 2024-07-01 14.00.00.jpg"},
        {"winter time in the same zone", ScanConversion::imageAsJpeg, utc(2024, 1, 1, 12, 0, 0),
         "Europe/Berlin", "Scan 2024-01-01 13.00.00.jpg"},
        {"no zone means UTC", ScanConversion::pdfAsIs, utc(2024, 3, 5, 23, 59, 59), nullptr,
         "Scan 2024-03-05 23.59.59.pdf"},
        {"fractions of a second are dropped", ScanConversion::pdfAsIs,
         utc(2024, 3, 5, 23, 59, 59) + std::chrono::microseconds(999'999), nullptr,
         "Scan 2024-03-05 23.59.59.pdf"},
        {"a moment before 1970", ScanConversion::pdfAsIs,
         utc(1969, 12, 31, 23, 59, 59) + std::chrono::microseconds(500'000), nullptr,
         "Scan 1969-12-31 23.59.59.pdf"},
        {"a date past year 9999 is held to its last second", ScanConversion::pdfAsIs,
         Date(Date::duration::max()), nullptr, "Scan 9999-12-31 23.59.59.pdf"},
        {"a date before year 1 is held to its first second", ScanConversion::pdfAsIs,
         Date(Date::duration::min()), "+05:00", "Scan 0001-01-01 00.00.00.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no identifier the TimeZone stays empty, so fileName receives nullptr.
        const TimeZone timeZone = c.zone ? zone(c.zone) : nullptr;
        // This stops the case if GLib could not build the zone, so that a missing zone is not
        // silently run as UTC.
        ASSERT_TRUE(c.zone == nullptr || timeZone != nullptr);
        EXPECT_EQ(ScanOutput::fileName(c.conversion, c.date, timeZone.get()), c.fileName);
    }
}

// scaledSize keeps the aspect ratio with the longer side at most maximum, rounding halves away
// from zero. For example, 4032x3024 becomes 3000 and 3024*3000/4032 = 2250. 4001/2 = 2000.5 rounds
// to 2001, 3001/3 = 1000.33 rounds to 1000, and 3002/3 = 1000.67 rounds to 1001. A side never
// drops below 1. Empty and negative sizes come back unchanged. INT_MAX sides must scale without
// overflow. A zero or negative maximum yields 1x1.
TEST(ScanOutput, ScalesImagesDownToTheMaximumSide) {
    struct Case {
        std::string name;
        int width;
        int height;
        int maximum;
        ScanOutput::PixelSize scaled;
    };
    const std::vector<Case> cases = {
        {"a landscape photo", 4032, 3024, 3000, {3000, 2250}},
        {"a portrait photo", 3024, 4032, 3000, {2250, 3000}},
        {"a side exactly at the maximum", 3000, 100, 3000, {3000, 100}},
        {"a small image", 640, 480, 3000, {640, 480}},
        {"the short side never drops to 0", 10000, 1, 3000, {3000, 1}},
        {"an empty size", 0, 0, 3000, {0, 0}},
        {"a negative size", -5000, -10, 3000, {-5000, -10}},
        {"halves round away from zero", 6000, 4001, 3000, {3000, 2001}},
        {"a third rounds down", 9000, 3001, 3000, {3000, 1000}},
        {"two thirds round up", 9000, 3002, 3000, {3000, 1001}},
        {"the largest sides", INT_MAX, INT_MAX, 3000, {3000, 3000}},
        {"a zero maximum", 10, 5, 0, {1, 1}},
        {"a negative maximum with a negative side", 10, INT_MIN, INT_MIN, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScanOutput::scaledSize(c.width, c.height, c.maximum), c.scaled);
    }
}

} // namespace
} // namespace ostral
