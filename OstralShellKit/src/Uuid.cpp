/*
 * Converts 128-bit identifiers between a 16-byte array and the 36-character hex text form, and
 * makes random ones. parse and format mirror each other: hyphens sit at text positions 8, 13, 18
 * and 23, which are the gaps before bytes 4, 6, 8 and 10. random fills the bytes from
 * std::random_device and then sets the version and variant bits.
 */
#include <Base/Text.h>
#include <OstralShellKit/Uuid.h>

#include <random>

namespace ostral {

namespace {

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string format(const Uuid::Bytes& bytes, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    // Counts hex digits only, so the hyphens do not shift the byte index; 32 digits fill bytes 0
    // to 15.
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int value = text::hexDigitValue(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        auto& byte = bytes[nibble / 2];
        // An even-numbered digit sets the high half and an odd one ORs into it, so "0a" gives 0x00
        // and then 0x0a.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return Uuid(bytes);
}

Uuid Uuid::random() {
    // Every byte comes from the system's random source, so that ids made in different processes
    // at the same moment never collide.
    std::random_device source;
    Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const auto word = source();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    // Keeps the low nibble and puts 4 above it, so 0xa7 becomes 0x47; the next line forces the top
    // two bits of byte 8 to 10, so 0xff becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::lowercased() const {
    return format(bytes_, "0123456789abcdef");
}

std::string Uuid::uppercased() const {
    return format(bytes_, "0123456789ABCDEF");
}

} // namespace ostral
