#include <OstralShellKit/PdfFileName.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostral {
namespace {

TEST(PdfFileName, ReplacesSeparatorsTrimsAndFallsBackToDocument) {
    struct Case {
        std::string name;
        std::string title;
        std::string fileName;
    };
    // The last title is built with an explicit length of 3 so that the NUL byte stays inside it; a
    // plain literal would end the string after "a".
    const std::vector<Case> cases = {
        {"each listed character becomes a hyphen and inner spaces stay", "Load 12/34: BOL?",
         "Load 12-34- BOL-.pdf"},
        {"every character of the set", "a/b\\c:d?e%f*g|h\"i<j>k", "a-b-c-d-e-f-g-h-i-j-k.pdf"},
        {"neighbouring separators each become a hyphen", "a<>b", "a--b.pdf"},
        {"the viewer's title when none was given", "PDF", "PDF.pdf"},
        {"only spaces", "   ", "Document.pdf"},
        {"empty", "", "Document.pdf"},
        {"spaces, tabs and wide spaces at the ends", "\t\u00A0 Invoice 7 \u3000\t",
         "Invoice 7.pdf"},
        {"line breaks are not trimmed", "\nInvoice\n", "\nInvoice\n.pdf"},
        {"hyphens from separators are not trimmed", " /Invoice/ ", "-Invoice-.pdf"},
        {"a title that already ends in .pdf", "report.pdf", "report.pdf.pdf"},
        {"a path that tries to leave the folder", "../../etc/passwd", "..-..-etc-passwd.pdf"},
        {"non-ASCII text is kept", "Frachtbrief Größe 5", "Frachtbrief Größe 5.pdf"},
        {"a NUL byte cannot cut the name short", std::string("a\0b", 3), "a-b.pdf"},
    };
    for (const auto& c : cases) {
        // Every case goes through the same EXPECT line, so the trace name is what tells a failing
        // case apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pdfFileName(c.title), c.fileName);
    }
}

} // namespace
} // namespace ostral
