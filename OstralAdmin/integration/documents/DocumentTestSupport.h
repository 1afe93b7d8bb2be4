#pragma once

// What the document tests share: PDFs made with cairo and read back with poppler, and a private
// SANE configuration.

#include <Support/GObjectPtr.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace ostral {

// A PDF of `pages` pages of `width` by `height` points, each with its number written on it.
inline std::string makePdf(double width, double height, int pages = 1) {
    std::string bytes;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes, width, height);
    cairo_t* cairo = cairo_create(surface);
    for (int page = 1; page <= pages; ++page) {
        cairo_move_to(cairo, 20, 40);
        cairo_set_font_size(cairo, 24);
        cairo_show_text(cairo, ("Page " + std::to_string(page)).c_str());
        cairo_show_page(cairo);
    }
    cairo_destroy(cairo);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return bytes;
}

// What poppler reads of a PDF: its page count and its first page's size in points.
struct PdfFacts {
    int pages = 0;
    double width = 0;
    double height = 0;
};

// The facts of `bytes`, or nothing when poppler cannot open them.
inline std::optional<PdfFacts> readPdf(const std::string& bytes) {
    auto data = support::GBytesPtr(g_bytes_new(bytes.data(), bytes.size()), support::kAdopt);
    auto document =
        support::adoptGObject(poppler_document_new_from_bytes(data.get(), nullptr, nullptr));
    if (!document) {
        return std::nullopt;
    }
    PdfFacts facts;
    facts.pages = poppler_document_get_n_pages(document.get());
    if (facts.pages > 0) {
        auto page = support::adoptGObject(poppler_document_get_page(document.get(), 0));
        poppler_page_get_size(page.get(), &facts.width, &facts.height);
    }
    return facts;
}

// A SANE configuration with only the test backend, whose options `overrides` changes. SANE
// keeps the configuration folder it found first for the life of the process, so every
// configuration of a test process is written into one folder; each new SaneScanners reads it.
class SaneConfig {
public:
    // `backends` lists the backends SANE loads (none: no scanner at all).
    explicit SaneConfig(const std::map<std::string, std::string>& overrides = {},
                        const std::string& backends = "test\n") {
        static const std::filesystem::path dir = [] {
            char folder[] = "/tmp/ostral-sane-XXXXXX";
            EXPECT_NE(::mkdtemp(folder), nullptr);
            ::setenv("SANE_CONFIG_DIR", folder, 1);
            return std::filesystem::path(folder);
        }();
        std::ofstream(dir / "dll.conf") << backends;
        std::ifstream stock("/etc/sane.d/test.conf");
        std::ofstream conf(dir / "test.conf");
        std::string line;
        while (std::getline(stock, line)) {
            const std::string key = line.substr(0, line.find(' '));
            const auto found = overrides.find(key);
            conf << (found == overrides.end() ? line : key + " " + found->second) << "\n";
        }
    }
};

} // namespace ostral
