// The scanners on SANE's "test" backend under a private SANE configuration that each test writes.

#include "DocumentTestSupport.h"

#include <OstralAdmin/Platform/Linux/SaneScanners.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poppler.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace ostral {
namespace {

using namespace std::chrono_literals;

// These are the name and label of the test backend's first device. Its second device, `test:1`,
// has the same label.
const ScannerDevice kTest0{"test:0", "Noname frontend-tester"};

// `list` answers asynchronously. The main context is run until the answer arrives or 20 s pass. On
// timeout the test records a failure and gets an empty list.
std::vector<ScannerDevice> listed(SaneScanners& scanners) {
    std::optional<std::vector<ScannerDevice>> devices;
    scanners.list([&](std::vector<ScannerDevice> found) { devices = std::move(found); });
    EXPECT_TRUE(support::iterateUntil([&] { return devices.has_value(); }, 20s));
    return devices.value_or(std::vector<ScannerDevice>{});
}

// This waits in the same way for `acquire`, up to 60 s. The result is `nullopt` if no answer came.
std::optional<ScanResult> scanned(SaneScanners& scanners, ScanAccept accept,
                                  const ScannerDevice& device = kTest0) {
    std::optional<ScanResult> result;
    scanners.acquire(device, accept, [&](ScanResult answer) { result = std::move(answer); });
    EXPECT_TRUE(support::iterateUntil([&] { return result.has_value(); }, 60s));
    return result;
}

// There is no failure when there is no result or when the result is a file.
std::optional<ScanFailure> failure(const std::optional<ScanResult>& result) {
    const auto* failed = result ? std::get_if<ScanResults::Failed>(&*result) : nullptr;
    return failed ? std::optional<ScanFailure>(failed->failure) : std::nullopt;
}

struct Image {
    int width = 0;
    int height = 0;
    support::GObjectPtr<GdkPixbuf> pixels;
};

// The data is decoded with the JPEG loader specifically. The result of the write is ignored,
// because closing the loader reports any error in the data. Results that are not JPEG files give
// `nullopt`.
std::optional<Image> jpegOf(const ScanResult& result) {
    const auto* file = std::get_if<ScanResults::File>(&result);
    if (file == nullptr || file->mimeType != "image/jpeg") {
        return std::nullopt;
    }
    auto loader = support::adoptGObject(gdk_pixbuf_loader_new_with_type("jpeg", nullptr));
    gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(file->data.data()),
                            file->data.size(), nullptr);
    if (!gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return std::nullopt;
    }
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return Image{gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image),
                 support::retainGObject(image)};
}

// Each test gets its own thread context and log capture. The failure test clears and searches
// `log_` for the device's messages.
class ScanSaneTest : public ::testing::Test {
protected:
    support::ThreadDefaultContext context_;
    support::LogCapture log_;
};

TEST_F(ScanSaneTest, TheTestBackendsScannersAreListed) {
    // `config` is declared before `scanners`, so the scanners are destroyed first, while the
    // private SANE configuration still exists.
    SaneConfig config;
    SaneScanners scanners;
    const auto started = std::chrono::steady_clock::now();
    const auto devices = listed(scanners);
    std::cout << "[ figures  ] listing took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    EXPECT_THAT(devices, ::testing::ElementsAre(kTest0, ScannerDevice{"test:1", kTest0.label}));
}

TEST_F(ScanSaneTest, APageArrivesAsTheFileThePageAccepts) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        ScanAccept accept;
    };
    // String options of the test backend are written with their quotes, as in `"Color pattern"`.
    const std::vector<Case> cases = {
        {"colour pattern as a PDF", {{"test-picture", "\"Color pattern\""}}, ScanAccept::pdf},
        {"colour pattern as an image", {{"test-picture", "\"Color pattern\""}}, ScanAccept::image},
        {"16-bit samples", {{"depth", "16"}, {"test-picture", "\"Grid\""}}, ScanAccept::any},
        {"a hand scanner, whose length is unknown", {{"hand-scanner", "true"}}, ScanAccept::image},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaneConfig config(c.options);
        SaneScanners scanners;
        const auto started = std::chrono::steady_clock::now();
        const auto result = scanned(scanners, c.accept);
        ASSERT_TRUE(result.has_value());
        std::cout << "[ figures  ] " << c.name << ": scanned and converted in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms\n";
        const auto* file = std::get_if<ScanResults::File>(&*result);
        // A missing file means the result is a failure, so `failure(result)` has a value to print.
        ASSERT_NE(file, nullptr) << "failed: " << failure(result)->rawValue();
        if (c.accept == ScanAccept::pdf) {
            EXPECT_EQ(file->mimeType, "application/pdf");
            EXPECT_THAT(
                file->name,
                ::testing::MatchesRegex(
                    "Scan [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.pdf"));
            const auto pdf = readPdf(file->data);
            ASSERT_TRUE(pdf);
            EXPECT_EQ(pdf->pages, 1);
            // The page is 612 points wide. The test page's 80 × 100 mm gives 612 × 100 / 80 = 765
            // points high.
            EXPECT_DOUBLE_EQ(pdf->width, 612);
            // The test scanner's page is 80 x 100 mm.
            EXPECT_NEAR(pdf->height, 765, 2);
            // PDF results skip the JPEG checks below.
            continue;
        }
        const auto image = jpegOf(*result);
        ASSERT_TRUE(image.has_value());
        EXPECT_LE(std::max(image->width, image->height), 3000);
        // The hand scanner's length is unknown, so only its width bound is checked when it is
        // scanned as an image. For the others, 80 mm at 300 dpi is 80 / 25.4 × 300 ≈ 945 pixels,
        // and 100 mm is about 1181.
        if (c.accept != ScanAccept::image || c.options.count("hand-scanner") == 0) {
            // 80 x 100 mm at the 300 dpi asked for.
            EXPECT_NEAR(image->width, 945, 2);
            EXPECT_NEAR(image->height, 1181, 2);
        }
    }
}

// The test backend's reader, a thread of this process, resets SIGTERM as if it were a process of
// its own; the shell's handler (its clean quit) is there again after the scan.
TEST_F(ScanSaneTest, TheProcesssSignalHandlersOutlastAScan) {
    SaneConfig config;
    struct sigaction ours {};
    // The unary `+` turns the captureless lambda into a plain function pointer. It can then go in
    // `sa_handler` and be compared after the scan.
    ours.sa_handler = +[](int) {};
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGTERM, &ours, &before), 0);
    SaneScanners scanners;
    const auto result = scanned(scanners, ScanAccept::image);
    ASSERT_TRUE(result.has_value());
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, ours.sa_handler) << "the scan left SIGTERM to its default";
    // The handler found before the test is put back, so later tests run with the process's
    // original handler.
    sigaction(SIGTERM, &before, nullptr);
}

// The failing reads come after a short delay: the test backend ends its reader thread with an
// asynchronous cancel, which deadlocks the C library's allocator when it lands while the reader
// is still allocating at its start. Once the reader waits on its full pipe, the cancel is safe.
TEST_F(ScanSaneTest, ADevicesFailuresAreAnsweredWithTheirKind) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        ScanFailure expected;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"busy",
         {{"read-status-code", "\"SANE_STATUS_DEVICE_BUSY\""},
          {"read-delay", "true"},
          {"read-delay-duration", "20000"}},
         ScanFailure::busy,
         "scan device test:0: Device busy"},
        {"jammed",
         {{"read-status-code", "\"SANE_STATUS_JAMMED\""},
          {"read-delay", "true"},
          {"read-delay-duration", "20000"}},
         ScanFailure::unreadable,
         "scan device test:0: Document feeder jammed"},
        {"three frames",
         {{"three-pass", "true"}},
         ScanFailure::unreadable,
         "scan device test:0: scanners that send a page in three frames are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared for each case, so each case only finds its own message.
        log_.clear();
        SaneConfig config(c.options);
        SaneScanners scanners;
        EXPECT_EQ(failure(scanned(scanners, ScanAccept::pdf)), c.expected);
        EXPECT_TRUE(log_.contains(c.logged)) << ::testing::PrintToString(log_.messages());
    }
    // A device the backend does not have, `test:9`, is answered as unreadable.
    SaneConfig config;
    SaneScanners scanners;
    EXPECT_EQ(failure(scanned(scanners, ScanAccept::pdf, {"test:9", "gone"})),
              ScanFailure::unreadable);
}

// A test scanner that sends its page 64 bytes a read, and 64 KiB each 200 ms: a page takes ten
// seconds.
const std::map<std::string, std::string> kSlow = {{"read-limit", "true"},
                                                  {"read-limit-size", "64"},
                                                  {"read-delay", "true"},
                                                  {"read-delay-duration", "200000"}};

// The never-true predicate just runs the main context for 500 ms, so the slow scan is well under
// way. The listing queued after the cancel can only answer once the worker has stopped the scan,
// so its arrival time measures how fast the scan stopped.
TEST_F(ScanSaneTest, ACancelledScanStopsPromptlyAndIsNeverAnswered) {
    SaneConfig config(kSlow);
    SaneScanners scanners;
    bool answered = false;
    const auto ticket =
        scanners.acquire(kTest0, ScanAccept::pdf, [&](const ScanResult&) { answered = true; });
    support::iterateUntil([] { return false; }, 500ms);
    const auto cancelled = std::chrono::steady_clock::now();
    scanners.cancel(ticket);
    // The worker takes the next job only once the scan has stopped.
    const auto devices = listed(scanners);
    const auto stopped = std::chrono::steady_clock::now() - cancelled;
    std::cout << "[ figures  ] a scan under way stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()
              << " ms after it was cancelled\n";
    EXPECT_EQ(devices.size(), 2U);
    EXPECT_LT(stopped, 1s);
    // A further 200 ms of the main context gives any late answer from the cancelled scan a chance
    // to show up.
    support::iterateUntil([] { return false; }, 200ms);
    EXPECT_FALSE(answered);

    // A scan waiting behind another is dropped; one cancelled twice or unknown is ignored.
    std::vector<std::string> answers;
    // The second scan waits behind the first. Cancelling it twice and cancelling the unknown
    // ticket 9999 must change nothing. Once the first is also cancelled, the listing still answers
    // and neither scan does.
    const auto first = scanners.acquire(kTest0, ScanAccept::pdf,
                                        [&](const ScanResult&) { answers.push_back("first"); });
    const auto second = scanners.acquire(kTest0, ScanAccept::pdf,
                                         [&](const ScanResult&) { answers.push_back("second"); });
    scanners.cancel(second);
    scanners.cancel(second);
    scanners.cancel(9999);
    scanners.cancel(first);
    EXPECT_EQ(listed(scanners).size(), 2U);
    EXPECT_TRUE(answers.empty());
}

TEST_F(ScanSaneTest, ScannersThatGoWhileScanningStopAtOnceAndAnswerNothing) {
    SaneConfig config(kSlow);
    bool answered = false;
    std::chrono::steady_clock::duration took{};
    auto scanners = std::make_unique<SaneScanners>();
    scanners->acquire(kTest0, ScanAccept::image, [&](const ScanResult&) { answered = true; });
    scanners->list([&](const std::vector<ScannerDevice>&) { answered = true; });
    support::iterateUntil([] { return false; }, 300ms);
    const auto started = std::chrono::steady_clock::now();
    // Destroying the scanners mid-scan must return within a second. Neither the scan nor the
    // queued listing may answer afterwards. The count of running workers must drop to zero within
    // 5 s.
    scanners.reset();
    took = std::chrono::steady_clock::now() - started;
    support::iterateUntil([] { return false; }, 200ms);
    EXPECT_FALSE(answered);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(support::iterateUntil([] { return SaneScanners::runningWorkers() == 0; }, 5s));
}

// Quitting waits for a scanner that does not answer only so long: past that, its worker is left
// to finish the call it is in on its own, and does so without the scanners that have gone.
TEST_F(ScanSaneTest, QuittingDoesNotWaitLongForAScannerThatDoesNotAnswer) {
    SaneConfig config(kSlow);
    bool answered = false;
    // The constructor argument of 10 ms bounds how long destruction waits for the worker.
    auto scanners = std::make_unique<SaneScanners>(10ms);
    scanners->acquire(kTest0, ScanAccept::image, [&](const ScanResult&) { answered = true; });
    support::iterateUntil([] { return false; }, 300ms);
    const auto started = std::chrono::steady_clock::now();
    scanners.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    // The printed line shows which way quitting went: either the log reports the worker left
    // behind, or the scan stopped within the 10 ms.
    EXPECT_LT(took, 150ms) << "quitting waited for the scanner";
    std::cout << "[ figures  ] quitting took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; the "
              << (log_.contains("did not stop within 10 ms") ? "worker was left to finish"
                                                             : "scan stopped in time")
              << "\n";
    // The worker left behind ends its call, closes SANE and goes; nothing answers.
    EXPECT_TRUE(support::iterateUntil([] { return SaneScanners::runningWorkers() == 0; }, 5s));
    EXPECT_FALSE(answered);
}

} // namespace
} // namespace ostral
