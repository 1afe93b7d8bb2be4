/*
 * Parses Realtime row filters of the form column=op.value against a table's columns and checks
 * them against JSON records. Parsing looks up the column and its type, picks one of seven
 * operators, splits an `in` list, and validates values of uuid, integer and bool columns. Matching
 * turns the record's value into text and compares it by the column type: numeric types as numbers,
 * uuid without regard to case, everything else as raw text.
 */
#include "RealtimeFilter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace ostral::devstack {
namespace {

// Names must match exactly, so "EQ" is rejected.
constexpr std::array<std::pair<std::string_view, RealtimeFilterOp>, 7> operators{{
    {"eq", RealtimeFilterOp::eq},
    {"neq", RealtimeFilterOp::neq},
    {"lt", RealtimeFilterOp::lt},
    {"lte", RealtimeFilterOp::lte},
    {"gt", RealtimeFilterOp::gt},
    {"gte", RealtimeFilterOp::gte},
    {"in", RealtimeFilterOp::in},
}};

bool isIntegerType(std::string_view type) {
    return type == "int2" || type == "int4" || type == "int8";
}

bool isNumericType(std::string_view type) {
    return isIntegerType(type) || type == "float4" || type == "float8" || type == "numeric";
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 8-4-4-4-12 layout: dashes at positions 8, 13, 18 and 23, and hex digits of either case
// everywhere else.
bool isUuidText(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> integerText(std::string_view text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    // from_chars takes no leading '+' or whitespace and reports out-of-range values. Parsing must
    // reach the end, so "12x" fails.
    const auto [next, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || next != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> numberText(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    // strtod needs a NUL-terminated string, hence the copy, which the 64-byte cap keeps small.
    // Values that overflow to infinity, and "inf" or "nan", are rejected.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

// Only uuid, integer and bool values are checked here. A bad float or numeric value passes parsing
// but never compares, so such a filter never matches. Bool accepts only lowercase "true" and
// "false".
std::optional<std::string> valueProblem(std::string_view value, std::string_view type) {
    if (type == "uuid" && !isUuidText(value)) {
        return "invalid input syntax for type uuid: \"" + std::string(value) + "\"";
    }
    if (isIntegerType(type) && !integerText(value)) {
        return "invalid input syntax for type " + std::string(type) + ": \"" + std::string(value) +
               "\"";
    }
    if (type == "bool" && value != "true" && value != "false") {
        return "invalid input syntax for type boolean: \"" + std::string(value) + "\"";
    }
    return std::nullopt;
}

// `(a,b,"c,d")` → {a, b, c,d}. Quoted items may hold commas and parentheses; a backslash takes
// the next character literally.
Result<std::vector<std::string>, std::string> listItems(std::string_view text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
        return Unexpected{std::string("`in` takes a list in parentheses: in.(a,b)")};
    }
    const std::string_view inner = text.substr(1, text.size() - 2);
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    bool wasQuoted = false;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (quoted) {
            if (c == '\\' && i + 1 < inner.size()) {
                item += inner[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                item += c;
            }
        } else if (c == '"' && item.empty() && !wasQuoted) {
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            items.push_back(std::move(item));
            item.clear();
            wasQuoted = false;
        } else if (wasQuoted) {
            // After a closing quote only a comma may follow; `("a"b)` is an error.
            return Unexpected{std::string("text after a quoted list item")};
        } else {
            item += c;
        }
    }
    if (quoted) {
        return Unexpected{std::string("unterminated quote in the list")};
    }
    // The last item is pushed after the loop, so `()` gives one empty item and `(a,)` gives a and
    // "".
    items.push_back(std::move(item));
    return items;
}

// The record value as the text the filter compares with; nullopt for a missing or null value.
std::optional<std::string> recordText(const nlohmann::json& record, const std::string& column) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto found = record.find(column);
    if (found == record.end() || found->is_null()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    // Non-string values are dumped, so 5 becomes "5" and true becomes "true". This lets them meet
    // filter values as text.
    return found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Three-way comparison of a record value with a filter value; nullopt when they cannot be
// compared (a numeric column holding something that is not a number).
std::optional<int> compare(const std::string& value, const std::string& wanted,
                           std::string_view type) {
    // Integers are tried first so that int64 values beyond double precision still compare exactly;
    // "1.5" falls through to doubles. If either side is not a number, nothing compares.
    if (isNumericType(type)) {
        const auto a = integerText(value);
        const auto b = integerText(wanted);
        if (a && b) {
            return *a < *b ? -1 : (*a > *b ? 1 : 0);
        }
        const auto x = numberText(value);
        const auto y = numberText(wanted);
        if (!x || !y) {
            return std::nullopt;
        }
        return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    // For other types the comparison is bytewise, so "10" sorts before "9" in a text column.
    const int order =
        type == "uuid" ? lowerAscii(value).compare(lowerAscii(wanted)) : value.compare(wanted);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

Result<RealtimeFilter, std::string> parseRealtimeFilter(std::string_view text,
                                                        const RealtimeTable& table) {
    // The column runs to the first '=', so an empty column (equals at 0) is rejected and column
    // names cannot contain '='.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return Unexpected{"invalid filter \"" + std::string(text) + "\": expected column=op.value"};
    }
    RealtimeFilter filter;
    filter.column = std::string(text.substr(0, equals));
    const RealtimeColumn* column = table.column(filter.column);
    if (column == nullptr) {
        return Unexpected{"invalid filter \"" + std::string(text) + "\": column " + filter.column +
                          " does not exist in " + table.schema + "." + table.name};
    }
    filter.columnType = column->type;
    const std::string_view rest = text.substr(equals + 1);
    // Only the first '.' separates operator from value, so "price=gt.1.5" gives gt with value
    // "1.5". Without a dot, the rest is taken as the operator name but still fails.
    const auto dot = rest.find('.');
    const std::string_view opName = rest.substr(0, dot);
    const auto op = std::find_if(operators.begin(), operators.end(),
                                 [opName](const auto& entry) { return entry.first == opName; });
    if (dot == std::string_view::npos || op == operators.end()) {
        return Unexpected{"invalid filter \"" + std::string(text) +
                          "\": the operator must be one of eq, neq, lt, lte, gt, gte, in"};
    }
    filter.op = op->second;
    const std::string_view value = rest.substr(dot + 1);
    if (filter.op == RealtimeFilterOp::in) {
        auto items = listItems(value);
        if (!items) {
            return Unexpected{"invalid filter \"" + std::string(text) + "\": " + items.error()};
        }
        filter.values = std::move(items).value();
    } else {
        filter.values.emplace_back(value);
    }
    // Every item is validated, so one bad item rejects a whole `in` list.
    for (const auto& item : filter.values) {
        if (auto problem = valueProblem(item, filter.columnType)) {
            return Unexpected{"invalid filter \"" + std::string(text) + "\": " + *problem};
        }
    }
    return filter;
}

bool realtimeFilterMatches(const RealtimeFilter& filter, const nlohmann::json& record) {
    const auto value = recordText(record, filter.column);
    // A missing or null record value never matches, not even for neq.
    if (!value || filter.values.empty()) {
        return false;
    }
    if (filter.op == RealtimeFilterOp::in) {
        // An `in` item that cannot be compared simply does not match; the other items are still
        // tried.
        return std::any_of(filter.values.begin(), filter.values.end(), [&](const auto& item) {
            return compare(*value, item, filter.columnType) == 0;
        });
    }
    const auto order = compare(*value, filter.values.front(), filter.columnType);
    // A value that cannot be compared fails every operator, neq included.
    if (!order) {
        return false;
    }
    switch (filter.op) {
    case RealtimeFilterOp::eq:
        return *order == 0;
    case RealtimeFilterOp::neq:
        return *order != 0;
    case RealtimeFilterOp::lt:
        return *order < 0;
    case RealtimeFilterOp::lte:
        return *order <= 0;
    case RealtimeFilterOp::gt:
        return *order > 0;
    case RealtimeFilterOp::gte:
        return *order >= 0;
    case RealtimeFilterOp::in:
        break;
    }
    return false;
}

} // namespace ostral::devstack
