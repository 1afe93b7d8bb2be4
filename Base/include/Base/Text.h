#pragma once

#include <string>
#include <string_view>

namespace ostral::text {

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// What a "+" stands for in percent-encoded text: itself in paths and fragments, a space in the
// query strings of HTML forms.
enum class PlusSign { kept, space };

// Every %XX escape decoded; a "%" not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text, PlusSign plus = PlusSign::kept);

// ASCII letters in lower case; every other byte, UTF-8 included, as it is.
char asciiLowercased(char c);
std::string asciiLowercased(std::string_view text);

} // namespace ostral::text
