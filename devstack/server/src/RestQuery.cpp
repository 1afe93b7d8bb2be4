/*
 * Turns the query-string side of a REST table request into structured values. parseQueryString
 * splits and decodes the raw string into name/value pairs. parseTableQuery sends each reserved
 * name (select, order, limit, offset, on_conflict, columns) to its own parser and treats every
 * other name, apart from apikey, as a filter. Shared scanners do the low-level work: splitTopLevel
 * cuts lists on commas outside quotes and parentheses, readName reads plain or double-quoted
 * names, and failure builds the error text with a 1-based column. Each parser stops at its first
 * error and returns only that error. Prefer headers and identifier quoting are handled separately.
 */
#include "RestQuery.h"

#include <Base/Text.h>

#include <cctype>
#include <limits>

namespace ostral::devstack {
namespace {

// Returns a view into the same buffer, so it must not outlive the text. Input that is empty or all
// whitespace yields an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

Unexpected<RestParseError> failure(std::string_view what, std::string_view text, std::size_t column,
                                   std::string details) {
    return Unexpected{RestParseError{"\"failed to parse " + std::string(what) + " (" +
                                         std::string(text) + ")\" (line 1, column " +
                                         std::to_string(column + 1) + ")",
                                     std::move(details)}};
}

// Bytes below 0x20 are named generically instead of being copied into the message. Every other
// byte, including those at or above 0x80 after the unsigned cast, is printed between quotes.
std::string shown(char c) {
    if (static_cast<unsigned char>(c) < 0x20) {
        return "control character";
    }
    return std::string("\"") + c + "\"";
}

// Characters that end a plain name in select, order and column lists.
bool isNameDelimiter(char c) {
    // Besides list punctuation, '-', '>' and '!' also end a plain name, so `a-b` reads only as `a`
    // and the caller then meets the '-'.
    return c == ',' || c == '.' || c == ':' || c == '(' || c == ')' || c == '"' || c == '\0' ||
           std::isspace(static_cast<unsigned char>(c)) || c == '-' || c == '>' || c == '!';
}

// Reads a name at `pos`: either "quoted" (with "" or \" for a quote) or plain characters.
std::optional<std::string> readName(std::string_view text, std::size_t& pos) {
    // Inside quotes a backslash takes the next byte literally and `""` stands for one quote, so
    // `"a""b"` and `"a\"b"` both read as a"b. An empty quoted name or a missing closing quote
    // gives nullopt. `pos` is still advanced in those cases, so callers report the column where
    // reading stopped.
    if (pos < text.size() && text[pos] == '"') {
        std::string name;
        ++pos;
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '\\' && pos + 1 < text.size()) {
                name += text[pos + 1];
                pos += 2;
            } else if (c == '"') {
                if (pos + 1 < text.size() && text[pos + 1] == '"') {
                    name += '"';
                    pos += 2;
                } else {
                    ++pos;
                    if (name.empty()) {
                        return std::nullopt;
                    }
                    return name;
                }
            } else {
                name += c;
                ++pos;
            }
        }
        return std::nullopt;
    }
    const std::size_t start = pos;
    while (pos < text.size() && !isNameDelimiter(text[pos])) {
        ++pos;
    }
    // A plain name needs at least one byte; on failure `pos` stays at `start`.
    if (pos == start) {
        return std::nullopt;
    }
    return std::string(text.substr(start, pos - start));
}

// Separators count only outside double quotes and at parenthesis depth 0, so "a,b(c,d),e" splits
// into a | b(c,d) | e. Each '"' toggles the quoted state. The result always has at least one part:
// empty text gives one empty part, and a trailing separator gives a trailing empty part. The parts
// are views into `text`.
std::vector<std::string_view> splitTopLevel(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            ++depth;
        } else if (!quoted && c == ')') {
            --depth;
        } else if (!quoted && depth == 0 && c == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The match is exact and case-sensitive, so "EQ" is unknown.
std::optional<FilterOperator> operatorNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, FilterOperator> operators[] = {
        {"eq", FilterOperator::eq},     {"neq", FilterOperator::neq},
        {"gt", FilterOperator::gt},     {"gte", FilterOperator::gte},
        {"lt", FilterOperator::lt},     {"lte", FilterOperator::lte},
        {"like", FilterOperator::like}, {"ilike", FilterOperator::ilike},
        {"is", FilterOperator::is},     {"in", FilterOperator::in},
    };
    for (const auto& [text, op] : operators) {
        if (text == name) {
            return op;
        }
    }
    return std::nullopt;
}

// `whole` and `offset` are used only for error columns; `offset` is where the '(' sits in `whole`.
// "()" yields an empty list. Whitespace stays inside values. A trailing comma adds an empty item:
// for "(1,)", "1" is pushed, the comma is skipped, and the next pass pushes "" before ending.
Result<std::vector<std::string>, RestParseError>
parseInList(std::string_view whole, std::size_t offset, std::string_view list) {
    if (list.size() < 2 || list.front() != '(' || list.back() != ')') {
        return failure("filter", whole, offset,
                       "unexpected end of input expecting \"(\" and \")\"");
    }
    std::vector<std::string> values;
    const std::string_view inner = list.substr(1, list.size() - 2);
    if (inner.empty()) {
        return values;
    }
    std::size_t pos = 0;
    while (true) {
        std::string value;
        // Quoted items accept backslash escapes but not doubled quotes. The byte after the closing
        // quote must be a comma or the end, so "(\"a,b\",3)" gives a,b and 3.
        if (pos < inner.size() && inner[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < inner.size()) {
                const char c = inner[pos];
                if (c == '\\' && pos + 1 < inner.size()) {
                    value += inner[pos + 1];
                    pos += 2;
                } else if (c == '"') {
                    ++pos;
                    closed = true;
                    break;
                } else {
                    value += c;
                    ++pos;
                }
            }
            if (!closed) {
                // The +1 accounts for the '(' stripped off in `inner`.
                return failure("filter", whole, offset + 1 + pos,
                               "unexpected end of input expecting \"\\\"\"");
            }
            if (pos < inner.size() && inner[pos] != ',') {
                return failure("filter", whole, offset + 1 + pos,
                               "unexpected " + shown(inner[pos]) + " expecting \",\" or \")\"");
            }
        } else {
            // Unquoted items run to the next comma; a parenthesis or quote inside one is an error
            // rather than being taken literally.
            while (pos < inner.size() && inner[pos] != ',') {
                if (inner[pos] == '(' || inner[pos] == ')' || inner[pos] == '"') {
                    return failure("filter", whole, offset + 1 + pos,
                                   "unexpected " + shown(inner[pos]) + " expecting \",\" or \")\"");
                }
                value += inner[pos];
                ++pos;
            }
        }
        values.push_back(std::move(value));
        if (pos >= inner.size()) {
            break;
        }
        ++pos; // the comma
    }
    return values;
}

} // namespace

// The loop runs while `start <= raw.size()`, so the piece after the last '&' is still read. Empty
// pieces from "&&" or a trailing '&' are skipped. The string is split before decoding, so an
// encoded %26 stays inside one value. For example, "a=1&&b&c=x%3Dy" gives (a,1), (b,""),
// (c,"x=y").
QueryParams parseQueryString(std::string_view raw) {
    QueryParams params;
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto end = raw.find('&', start);
        if (end == std::string_view::npos) {
            end = raw.size();
        }
        const auto piece = raw.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first '=' splits the piece, so a value may itself contain '='.
            const auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                params.emplace_back(text::percentDecoded(piece, text::PlusSign::space),
                                    std::string());
            } else {
                params.emplace_back(
                    text::percentDecoded(piece.substr(0, equals), text::PlusSign::space),
                    text::percentDecoded(piece.substr(equals + 1), text::PlusSign::space));
            }
        }
        start = end + 1;
    }
    return params;
}

// `offset` follows how much of `value` has been consumed, so error columns point into the original
// value. Only one leading "not." is taken as negation.
Result<Filter, RestParseError> parseFilter(std::string_view column, std::string_view value) {
    Filter filter;
    filter.column = std::string(column);
    std::string_view rest = value;
    std::size_t offset = 0;
    if (rest.substr(0, 4) == "not.") {
        filter.negated = true;
        rest.remove_prefix(4);
        offset = 4;
    }
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) {
        // With no dot, the leading letters are counted to point at the first byte that cannot
        // continue an operator. For "eq5" that gives letters = 2, which is reported as column 3:
        // unexpected "5" expecting ".".
        std::size_t letters = 0;
        while (letters < rest.size() && std::isalpha(static_cast<unsigned char>(rest[letters]))) {
            ++letters;
        }
        return failure(
            "filter", value, offset + letters,
            letters < rest.size()
                ? "unexpected " + shown(rest[letters]) + " expecting \".\""
                : std::string("unexpected end of input expecting operator (eq, gt, ...)"));
    }
    // The operator is the text before the first dot; everything after that dot is the operand,
    // including any further dots.
    const auto op = operatorNamed(rest.substr(0, dot));
    if (!op) {
        return failure("filter", value, offset,
                       "unknown operator \"" + std::string(rest.substr(0, dot)) + "\"");
    }
    filter.op = *op;
    const std::string_view operand = rest.substr(dot + 1);
    const std::size_t operandOffset = offset + dot + 1;
    switch (filter.op) {
    case FilterOperator::in: {
        auto values = parseInList(value, operandOffset, operand);
        if (!values) {
            return Unexpected{std::move(values).error()};
        }
        filter.values = std::move(values).value();
        break;
    }
    case FilterOperator::is: {
        // The word is matched case-insensitively and stored lowercased, so "is.NULL" is stored as
        // "null".
        const std::string word = text::asciiLowercased(operand);
        if (word != "null" && word != "not_null" && word != "true" && word != "false" &&
            word != "unknown") {
            return failure("filter", value, operandOffset,
                           "unexpected \"" + std::string(operand.substr(0, 1)) +
                               "\" expecting null or trilean value (unknown, true, false)");
        }
        filter.values.push_back(word);
        break;
    }
    case FilterOperator::like:
    case FilterOperator::ilike: {
        // Each '*' becomes '%', so "like.*abc*" stores "%abc%".
        std::string pattern(operand);
        for (auto& c : pattern) {
            if (c == '*') {
                c = '%';
            }
        }
        filter.values.push_back(std::move(pattern));
        break;
    }
    default:
        // Other operators keep the operand verbatim; "eq." stores an empty string.
        filter.values.emplace_back(operand);
        break;
    }
    return filter;
}

Result<std::vector<SelectItem>, RestParseError> parseSelect(std::string_view text) {
    std::vector<SelectItem> items;
    // An empty or all-whitespace select means every column, returned as a single "*" item.
    if (trim(text).empty()) {
        items.push_back(SelectItem{"*", std::nullopt, std::nullopt});
        return items;
    }
    // `base` is the offset of the current part within `text`, advanced by the part length plus one
    // for its comma. For "a,b::text" the second part starts at base 2.
    std::size_t base = 0;
    for (const auto part : splitTopLevel(text, ',')) {
        const std::string_view item = part;
        std::size_t pos = 0;
        while (pos < item.size() && std::isspace(static_cast<unsigned char>(item[pos]))) {
            ++pos;
        }
        SelectItem selected;
        // A '*' item takes no alias or cast; anything after it other than whitespace fails below.
        if (pos < item.size() && item[pos] == '*') {
            selected.column = "*";
            ++pos;
        } else {
            auto first = readName(item, pos);
            if (!first) {
                return failure(
                    "select parameter", text, base + pos,
                    pos < item.size()
                        ? "unexpected " + shown(item[pos]) +
                              " expecting field name (* or [a..z0..9_$])"
                        : std::string(
                              "unexpected end of input expecting field name (* or [a..z0..9_$])"));
            }
            // `alias:column`, but not the `::` of a cast.
            if (pos < item.size() && item[pos] == ':' &&
                (pos + 1 >= item.size() || item[pos + 1] != ':')) {
                ++pos;
                selected.alias = std::move(first);
                first = readName(item, pos);
                if (!first) {
                    return failure(
                        "select parameter", text, base + pos,
                        "unexpected end of input expecting field name (* or [a..z0..9_$])");
                }
            }
            selected.column = std::move(*first);
            // Cast type names are limited to ASCII letters, digits and '_', so "a::" with nothing
            // after it fails.
            if (item.substr(pos, 2) == "::") {
                pos += 2;
                const std::size_t start = pos;
                while (pos < item.size() &&
                       (std::isalnum(static_cast<unsigned char>(item[pos])) || item[pos] == '_')) {
                    ++pos;
                }
                if (pos == start) {
                    return failure("select parameter", text, base + pos,
                                   "unexpected end of input expecting cast type");
                }
                selected.cast = std::string(item.substr(start, pos - start));
            }
        }
        while (pos < item.size() && std::isspace(static_cast<unsigned char>(item[pos]))) {
            ++pos;
        }
        // Any byte left after the item is an error; '(' gets its own message.
        if (pos < item.size()) {
            const char c = item[pos];
            return failure("select parameter", text, base + pos,
                           c == '('
                               ? std::string("embedded resources are not supported")
                               : "unexpected " + shown(c) + " expecting \",\" or end of input");
        }
        items.push_back(std::move(selected));
        base += part.size() + 1;
    }
    return items;
}

// Parts are not trimmed, so a leading space fails in readName. Empty text also fails, because
// splitTopLevel hands back one empty part. Modifiers apply left to right and later ones win.
// `nullsFirst` stays unset unless named. "a.desc.nullslast,b" gives {a, descending,
// nullsFirst=false} and {b, ascending, unset}.
Result<std::vector<OrderTerm>, RestParseError> parseOrder(std::string_view text) {
    std::vector<OrderTerm> terms;
    std::size_t base = 0;
    for (const auto part : splitTopLevel(text, ',')) {
        std::size_t pos = 0;
        auto name = readName(part, pos);
        if (!name) {
            return failure("order", text, base + pos,
                           "unexpected end of input expecting field name");
        }
        OrderTerm term;
        term.column = std::move(*name);
        while (pos < part.size()) {
            if (part[pos] != '.') {
                return failure("order", text, base + pos,
                               "unexpected " + shown(part[pos]) + " expecting \".\" or \",\"");
            }
            ++pos;
            const std::size_t start = pos;
            while (pos < part.size() && part[pos] != '.') {
                ++pos;
            }
            // An empty modifier such as the one in "a..desc" reaches the error branch as
            // "unexpected \"\"".
            const std::string_view word = part.substr(start, pos - start);
            if (word == "asc") {
                term.descending = false;
            } else if (word == "desc") {
                term.descending = true;
            } else if (word == "nullsfirst") {
                term.nullsFirst = true;
            } else if (word == "nullslast") {
                term.nullsFirst = false;
            } else {
                return failure(
                    "order", text, base + start,
                    "unexpected \"" + std::string(word) +
                        "\" expecting \"asc\", \"desc\", \"nullsfirst\" or \"nullslast\"");
            }
        }
        terms.push_back(std::move(term));
        base += part.size() + 1;
    }
    return terms;
}

// Each part is trimmed, and its name must fill the whole trimmed part. Empty text fails because
// the single empty part holds no name.
Result<std::vector<std::string>, RestParseError> parseColumnList(std::string_view text) {
    std::vector<std::string> names;
    std::size_t base = 0;
    for (const auto part : splitTopLevel(text, ',')) {
        const std::string_view item = trim(part);
        std::size_t pos = 0;
        auto name = readName(item, pos);
        if (!name || pos != item.size()) {
            return failure("columns", text, base + pos,
                           pos < item.size()
                               ? "unexpected " + shown(item[pos]) + " expecting \",\""
                               : std::string("unexpected end of input expecting column name"));
        }
        names.push_back(std::move(*name));
        base += part.size() + 1;
    }
    return names;
}

// At most 18 decimal digits are accepted, so the largest value (eighteen 9s) stays below 2^63 and
// `value * 10` cannot overflow. Signs and spaces are rejected, and leading zeros pass: "007" gives
// 7.
std::optional<std::int64_t> parseCount(std::string_view text) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Parameters are handled in order. A repeated select, order, limit, offset, on_conflict or columns
// replaces the earlier value, while filters accumulate. Any unrecognised name, including a
// misspelt reserved one, is parsed as a filter on a column of that name.
Result<TableQuery, RestParseError> parseTableQuery(const QueryParams& params) {
    TableQuery query;
    for (const auto& [name, value] : params) {
        // A NUL byte anywhere in a name or value rejects the whole query before any other parsing.
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            return Unexpected{RestParseError{"\"failed to parse query parameter\"",
                                             std::string("unexpected null character")}};
        }
        if (name == "select") {
            auto select = parseSelect(value);
            if (!select) {
                return Unexpected{std::move(select).error()};
            }
            query.select = std::move(select).value();
        } else if (name == "order") {
            auto order = parseOrder(value);
            if (!order) {
                return Unexpected{std::move(order).error()};
            }
            query.order = std::move(order).value();
        } else if (name == "limit" || name == "offset") {
            const auto count = parseCount(value);
            if (!count) {
                // Limit and offset errors always report column 1 rather than the position of the
                // bad byte.
                std::string message = "\"failed to parse " + name;
                message += " parameter (" + value + ")\" (line 1, column 1)";
                return Unexpected{RestParseError{std::move(message),
                                                 std::string("expecting a non-negative integer")}};
            }
            (name == "limit" ? query.limit : query.offset) = *count;
        } else if (name == "on_conflict" || name == "columns") {
            auto columns = parseColumnList(value);
            if (!columns) {
                return Unexpected{std::move(columns).error()};
            }
            (name == "on_conflict" ? query.onConflict : query.columns) = std::move(columns).value();
        } else if (name == "apikey") {
            continue;
        } else {
            auto filter = parseFilter(name, value);
            if (!filter) {
                return Unexpected{std::move(filter).error()};
            }
            query.filters.push_back(std::move(filter).value());
        }
    }
    return query;
}

// Every header value is split on commas and read in order, so a later setting overrides an earlier
// one. Items without '=' are ignored. An unknown return or resolution value leaves the previous
// setting. Any count or missing value other than "exact" or "default" resets that flag to false.
Preferences parsePreferences(const std::vector<std::string>& headerValues) {
    Preferences preferences;
    for (const auto& header : headerValues) {
        for (const auto part : splitTopLevel(header, ',')) {
            const std::string_view item = trim(part);
            const auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                continue;
            }
            const std::string_view key = trim(item.substr(0, equals));
            const std::string_view value = trim(item.substr(equals + 1));
            if (key == "return") {
                if (value == "minimal") {
                    preferences.returning = ReturnPreference::minimal;
                } else if (value == "representation") {
                    preferences.returning = ReturnPreference::representation;
                } else if (value == "headers-only") {
                    preferences.returning = ReturnPreference::headersOnly;
                }
            } else if (key == "resolution") {
                if (value == "merge-duplicates") {
                    preferences.resolution = ResolutionPreference::mergeDuplicates;
                } else if (value == "ignore-duplicates") {
                    preferences.resolution = ResolutionPreference::ignoreDuplicates;
                }
            } else if (key == "count") {
                preferences.countExact = value == "exact";
            } else if (key == "missing") {
                preferences.missingDefault = value == "default";
            }
        }
    }
    return preferences;
}

// Each inner quote is doubled, so a"b becomes "a""b".
std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

} // namespace ostral::devstack
