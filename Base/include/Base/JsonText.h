#pragma once

#include <Base/Result.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace ostral {

// Why JSON text could not be read.
enum class JsonTextFault {
    invalid, // not JSON at all
    tooDeep, // nested deeper than kMaxJsonDepth
};

// Writing a value out again is recursive, so nesting that comes from outside is held to a depth
// that no record of ours comes near.
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON text without throwing.
Result<nlohmann::json, JsonTextFault> parseJsonText(std::string_view text);

} // namespace ostral
