#pragma once

#include <string>
#include <string_view>

namespace ostral {

// The file name under which a PDF viewer saves or shares its document: the title with each of
// / \ : ? % * | " < > (and NUL) replaced by "-", spaces and tabs trimmed from both ends, "Document"
// when nothing is left, and ".pdf" appended. No name it gives contains a path separator.
std::string pdfFileName(std::string_view title);

} // namespace ostral
