/*
 * Reads typed values out of parsed JSON, reporting failures as DecodingError values carrying a
 * kind, a key path and a message. Private readers check one value's type; the public required and
 * optional wrappers look a key up first, required treating a missing key as keyNotFound and null
 * as valueNotFound, optional returning empty for both. parse maps text-parser faults to
 * dataCorrupted, and within prefixes an outer key so nested failures read as a path.
 */
#include <Base/JsonText.h>
#include <OstralShellKit/Decoding.h>

#include <cmath>
#include <limits>

namespace ostral {

std::string_view toString(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound:
        return "keyNotFound";
    case DecodingError::Kind::valueNotFound:
        return "valueNotFound";
    case DecodingError::Kind::typeMismatch:
        return "typeMismatch";
    case DecodingError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    // Reached only for a value outside the four named kinds.
    return "dataCorrupted";
}

// A typeMismatch at key "age" prints as: typeMismatch at "age": Expected a number but found
// string.
std::string DecodingError::description() const {
    std::string text(toString(kind));
    if (!key.empty()) {
        text += " at \"" + key + "\"";
    }
    if (!debugDescription.empty()) {
        text += ": " + debugDescription;
    }
    return text;
}

namespace decode {

namespace {

using Kind = DecodingError::Kind;

DecodingError error(Kind kind, std::string_view key, std::string description) {
    return DecodingError{kind, std::string(key), std::move(description)};
}

std::string typeName(const Json& value) {
    return value.type_name();
}

// Finds `key` in `object`; nullptr when it is missing.
const Json* member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The value under a required key, or the error for a missing or null one.
Result<const Json*> required(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return Unexpected{error(Kind::keyNotFound, key, "No value associated with this key.")};
    }
    // Null is kept apart from absence so callers can tell valueNotFound from keyNotFound.
    if (value->is_null()) {
        return Unexpected{error(Kind::valueNotFound, key, "The value is null.")};
    }
    return value;
}

DecodingError wrongType(std::string_view key, std::string_view expected, const Json& value) {
    return error(Kind::typeMismatch, key,
                 "Expected " + std::string(expected) + " but found " + typeName(value) + ".");
}

template <typename T, typename Read>
Result<std::optional<T>> optional(const Json& object, std::string_view key, Read read) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<T>{};
    }
    auto result = read(*value, key);
    if (!result) {
        return Unexpected{std::move(result).error()};
    }
    return std::optional<T>{std::move(result).value()};
}

template <typename T, typename Read>
Result<T> requiredValue(const Json& object, std::string_view key, Read read) {
    auto value = required(object, key);
    if (!value) {
        return Unexpected{std::move(value).error()};
    }
    return read(**value, key);
}

Result<std::string> readString(const Json& value, std::string_view key) {
    if (!value.is_string()) {
        return Unexpected{wrongType(key, "a string", value)};
    }
    return value.get<std::string>();
}

Result<Uuid> readUuid(const Json& value, std::string_view key) {
    if (!value.is_string()) {
        return Unexpected{wrongType(key, "a UUID string", value)};
    }
    const auto& text = value.get_ref<const std::string&>();
    if (auto uuid = Uuid::parse(text)) {
        return *uuid;
    }
    return Unexpected{error(Kind::dataCorrupted, key,
                            "Attempted to decode UUID from invalid UUID string: " + text)};
}

Result<bool> readBool(const Json& value, std::string_view key) {
    if (!value.is_boolean()) {
        return Unexpected{wrongType(key, "a boolean", value)};
    }
    return value.get<bool>();
}

Result<double> readDouble(const Json& value, std::string_view key) {
    if (!value.is_number()) {
        return Unexpected{wrongType(key, "a number", value)};
    }
    return value.get<double>();
}

// The type check comes first, so a string gives typeMismatch, while a number outside the int64
// range gives dataCorrupted.
Result<std::int64_t> readInt(const Json& value, std::string_view key) {
    if (!value.is_number()) {
        return Unexpected{wrongType(key, "an integer", value)};
    }
    // Unsigned values also count as integers here, so they are excluded and range-checked below
    // against the int64 maximum.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
    } else {
        // Floating numbers pass only when whole and in range: 3.0 gives 3, while 3.5 and 1e19
        // fail.
        const double number = value.get<double>();
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (std::isfinite(number) && std::trunc(number) == number &&
            number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
    }
    return Unexpected{error(Kind::dataCorrupted, key,
                            "Parsed JSON number <" + value.dump() + "> does not fit in Int.")};
}

} // namespace

// Both faults use an empty key; only excessive nesting gets its own message.
Result<Json> parse(std::string_view text) {
    ostral::Result<Json, JsonTextFault> value = parseJsonText(text);
    if (value) {
        return std::move(value).value();
    }
    if (value.error() == JsonTextFault::tooDeep) {
        return Unexpected{error(Kind::dataCorrupted, "", "The given data is nested too deeply.")};
    }
    return Unexpected{error(Kind::dataCorrupted, "", "The given data was not valid JSON.")};
}

// Hands back the address of the same value, so it lives only as long as the value passed in.
Result<const Json*> object(const Json& value) {
    if (!value.is_object()) {
        return Unexpected{wrongType("", "an object", value)};
    }
    return &value;
}

Result<std::string> string(const Json& value) {
    return readString(value, "");
}

Result<std::string> requiredString(const Json& object, std::string_view key) {
    return requiredValue<std::string>(object, key, readString);
}
Result<std::optional<std::string>> optionalString(const Json& object, std::string_view key) {
    return optional<std::string>(object, key, readString);
}
Result<Uuid> requiredUuid(const Json& object, std::string_view key) {
    return requiredValue<Uuid>(object, key, readUuid);
}
Result<std::optional<Uuid>> optionalUuid(const Json& object, std::string_view key) {
    return optional<Uuid>(object, key, readUuid);
}
Result<bool> requiredBool(const Json& object, std::string_view key) {
    return requiredValue<bool>(object, key, readBool);
}
Result<std::optional<bool>> optionalBool(const Json& object, std::string_view key) {
    return optional<bool>(object, key, readBool);
}
Result<double> requiredDouble(const Json& object, std::string_view key) {
    return requiredValue<double>(object, key, readDouble);
}
Result<std::optional<double>> optionalDouble(const Json& object, std::string_view key) {
    return optional<double>(object, key, readDouble);
}
Result<std::int64_t> requiredInt(const Json& object, std::string_view key) {
    return requiredValue<std::int64_t>(object, key, readInt);
}
Result<std::optional<std::int64_t>> optionalInt(const Json& object, std::string_view key) {
    return optional<std::int64_t>(object, key, readInt);
}

// A string is used verbatim as the message; any other value is dumped compactly with invalid UTF-8
// replaced so the dump does not throw.
DecodingError corrupted(std::string_view key, const Json& value) {
    return error(Kind::dataCorrupted, key,
                 value.is_string() ? value.get<std::string>()
                                   : value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// With context "calls", key "[2].age" becomes "calls[2].age", key "age" becomes "calls.age", and
// an empty key becomes "calls".
DecodingError within(std::string_view context, DecodingError failure) {
    if (failure.key.empty()) {
        failure.key = std::string(context);
    } else if (failure.key.front() == '[') {
        failure.key = std::string(context) + failure.key;
    } else {
        failure.key = std::string(context) + "." + failure.key;
    }
    return failure;
}

} // namespace decode
} // namespace ostral
