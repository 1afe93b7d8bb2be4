/*
 * Small ASCII helpers: hex digit values, percent-decoding built on them, and lower-casing that
 * touches ASCII letters only.
 */
#include <Base/Text.h>

namespace ostral::text {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percentDecoded(std::string_view text, PlusSign plus) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        // '+' is handled before '%', so in "%+1" the '%' finds no hex digits and stays, and the
        // '+' still becomes a space.
        if (c == '+' && plus == PlusSign::space) {
            result.push_back(' ');
            continue;
        }
        // An escape needs two characters after the '%'. Decoded bytes are appended and skipped,
        // never rescanned, so "%252F" gives "%2F", and "%2B" gives "+" even when a bare plus means
        // a space.
        if (c == '%' && index + 2 < text.size()) {
            const int high = hexDigitValue(text[index + 1]);
            const int low = hexDigitValue(text[index + 2]);
            if (high >= 0 && low >= 0) {
                result.push_back(static_cast<char>(high * 16 + low));
                index += 2;
                continue;
            }
        }
        result.push_back(c);
    }
    return result;
}

char asciiLowercased(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = asciiLowercased(c);
    }
    return result;
}

} // namespace ostral::text
