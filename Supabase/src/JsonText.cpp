/*
 * Reads JSON text and single members of JSON objects without throwing. parse hands text to the
 * shared parser and keeps only the value, while string, number and integer each look up one key
 * through member and return nullopt when the value is not an object, the key is absent or the
 * member has the wrong type or range. Callers can therefore probe any json value without type
 * exceptions from nlohmann.
 */
#include "JsonText.h"

#include <Base/JsonText.h>

#include <cmath>
#include <limits>
#include <utility>

namespace ostral::supabase::json {

namespace {

// Any json may be passed: arrays, null and scalars simply have no members, so every reader below
// returns nullopt for them.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
    ostral::Result<nlohmann::json, JsonTextFault> value = parseJsonText(text);
    // The fault's detail is dropped; callers only learn that the text did not parse.
    if (!value) {
        return std::nullopt;
    }
    return std::move(value).value();
}

std::optional<std::string> string(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<double> number(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    const double number = value->get<double>();
    // A json value built in code can hold NaN or infinity even though parsed text cannot; those
    // are refused along with non-numbers.
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    // An unsigned value above the int64 maximum, such as 2^63 itself, is refused rather than
    // wrapped to a negative number.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    // A floating value counts only when it is whole and in range: 3600.0 gives 3600, while 3600.5
    // or 1e19 give nullopt.
    const double number = value->get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

} // namespace ostral::supabase::json
