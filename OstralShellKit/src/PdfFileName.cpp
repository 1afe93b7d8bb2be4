#include <OstralShellKit/PdfFileName.h>
#include <OstralShellKit/Text.h>

namespace ostral {

std::string pdfFileName(std::string_view title) {
    constexpr std::string_view separators = "/\\:?%*|\"<>";
    std::string joined(title);
    for (char& c : joined) {
        // A NUL byte cannot be part of a file name: the platform would cut the name short there
        // and drop the extension, so it is replaced like the separators.
        if (separators.find(c) != std::string_view::npos || c == '\0') {
            c = '-';
        }
    }
    std::string name(text::trimSpacesAndTabs(joined));
    if (name.empty()) {
        name = "Document";
    }
    return name + ".pdf";
}

} // namespace ostral
