/*
 * Answers REST requests on the tables and functions of the public schema. handleRest routes
 * `rpc/<name>` to callFunction and any other single path segment to a TableRequest, whose read,
 * insert, update and remove each build one SQL statement. Statement collects the bound values as
 * $1, $2… in the order the builders ask for them. Every statement runs through Db::asRole with the
 * request's role and JSON claims, and its first three columns have one shape (JSON array of rows,
 * row count, first row) that rowsAnswer unpacks for the response. Database errors become JSON
 * error bodies through dbErrorResponse, and an unknown table or function name makes the catalog
 * reload once before a 404.
 */
#include "Endpoints.h"
#include "RestQuery.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace ostral::devstack {
namespace {

// Media type in Accept that asks for one object instead of an array; it is matched as a substring,
// so other types or parameters in the same header don't stop it.
constexpr std::string_view singleObjectType = "application/vnd.pgrst.object+json";
// Marks a failure that is not PostgreSQL's: a single object was requested and the mutation
// touched another number of rows, so its transaction is rolled back.
constexpr std::string_view notSingleState = "PGRST116";

// SQL text plus its positional parameters; placeholders are numbered by position in `params`, so
// the order of bind calls must match the order the SQL is meant to read them.
struct Statement {
    std::string sql;
    DbParams params;

    // Appends the value and returns its placeholder: the first bind gives "$1", the second "$2".
    // Values are never spliced into the SQL text itself.
    std::string bind(DbValue value) {
        params.push_back(std::move(value));
        return "$" + std::to_string(params.size());
    }
};

std::optional<std::string> nullableText(const std::optional<std::string>& text) {
    return text;
}

// Maps a SQLSTATE to an HTTP status: unique or foreign-key violations give 409, insufficient
// privilege gives 401 for anon and 403 otherwise, an undefined function or table gives 404, and a
// write inside a read-only transaction gives 405.
int statusForSqlState(const std::string& state, const std::string& message, bool anonymous) {
    if (state == "23505" || state == "23503") {
        return 409;
    }
    if (state == "42501") {
        return anonymous ? 401 : 403;
    }
    if (state == "42883" || state == "42P01") {
        return 404;
    }
    if (state == "25006") {
        return 405;
    }
    // Setting a role that does not exist is treated as an authentication failure; both phrases
    // must appear in the message.
    if (state == "22023" && message.find("role") != std::string::npos &&
        message.find("does not exist") != std::string::npos) {
        return 401;
    }
    if (state.size() == 5 && state.compare(0, 2, "PT") == 0) {
        // RAISE ... USING ERRCODE = 'PT404' answers with that HTTP status.
        const std::string digits = state.substr(2);
        if (std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            // Only five-character states reach here, so `digits` has three characters, for example
            // "PT404" gives 404. "PT099" yields 99, which is outside 100–599 and falls through to
            // 400.
            const int status = std::stoi(digits);
            if (status >= 100 && status <= 599) {
                return status;
            }
        }
    }
    // Class 08 (connection exceptions) and class 53 (insufficient resources) are server-side
    // trouble, so they answer 503; every other state is treated as a bad request.
    if (state.compare(0, 2, "08") == 0 || state.compare(0, 2, "53") == 0) {
        return 503;
    }
    return 400;
}

// A failed single-object check raised by TableRequest::run carries PGRST116 and its row count in
// `details`; it is answered as 406 before any SQLSTATE mapping.
HttpResponse dbErrorResponse(const DbError& error, const Principal& principal) {
    if (error.sqlState == notSingleState) {
        return restError(406, notSingleState, "Cannot coerce the result to a single JSON object",
                         error.details);
    }
    return restError(statusForSqlState(error.sqlState, error.message, principal.role == "anon"),
                     error.sqlState, error.message, nullableText(error.details),
                     nullableText(error.hint));
}

HttpResponse parseErrorResponse(const RestParseError& error) {
    return restError(400, "PGRST100", error.message, error.details);
}

HttpResponse unknownColumn(const CatalogTable& table, std::string_view column) {
    return restError(400, "42703", fmt::format("column {}.{} does not exist", table.name, column));
}

HttpResponse unknownBodyColumn(const CatalogTable& table, std::string_view column) {
    return restError(400, "PGRST204",
                     fmt::format("Could not find the '{}' column of '{}' in the schema cache",
                                 column, table.name));
}

HttpResponse invalidJson() {
    return restError(400, "PGRST102", "Empty or invalid json");
}

// True when Accept names the single-object media type; such requests get the first row, and
// anything other than exactly one row becomes 406.
bool wantsSingleObject(const HttpRequest& request) {
    const auto accept = request.header("accept");
    return accept && accept->find(singleObjectType) != std::string::npos;
}

// Collects every header with this exact key, keeping repeats, so several Prefer headers are all
// parsed. The match is case-sensitive against the stored key.
std::vector<std::string> headerValues(const HttpRequest& request, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : request.headers) {
        if (key == name) {
            values.push_back(value);
        }
    }
    return values;
}

std::string contentRange(std::int64_t offset, std::int64_t count,
                         std::optional<std::int64_t> total) {
    const std::string totalText = total ? std::to_string(*total) : "*";
    if (count <= 0) {
        return "*/" + totalText;
    }
    return fmt::format("{}-{}/{}", offset, offset + count - 1, totalText);
}

// SQL NULL and text that does not parse as a count both become 0.
std::int64_t toCount(const DbValue& value) {
    if (!value) {
        return 0;
    }
    return parseCount(*value).value_or(0);
}

// The column list of a select= (or every column), written over `source`.
Result<std::string, HttpResponse> selectList(const CatalogTable& table,
                                             const std::optional<std::vector<SelectItem>>& select,
                                             std::string_view source) {
    // Each entry is one output column; the entries are joined with commas at the end.
    std::vector<std::string> parts;
    const auto all = [&] {
        for (const auto& column : table.columns) {
            parts.push_back(fmt::format("{}.{}", source, quoteIdentifier(column.name)));
        }
    };
    if (!select) {
        all();
    } else {
        for (const auto& item : *select) {
            // "*" expands to every catalog column under its own name. It may be mixed with named
            // items, so a column can appear twice under different names.
            if (item.column == "*") {
                all();
                continue;
            }
            if (table.column(item.column) == nullptr) {
                return Unexpected{unknownColumn(table, item.column)};
            }
            std::string expression = fmt::format("{}.{}", source, quoteIdentifier(item.column));
            // The column is cast to the quoted type name, then given its alias, or its own name
            // when no alias was given.
            if (item.cast) {
                expression += "::" + quoteIdentifier(*item.cast);
            }
            parts.push_back(expression + " AS " +
                            quoteIdentifier(item.alias.value_or(item.column)));
        }
    }
    // An empty select list, or a table with no catalog columns, still needs one column for the
    // outer query to be valid SQL, so a NULL placeholder is used.
    if (parts.empty()) {
        return std::string("NULL AS \"pgrst$none\"");
    }
    std::string list;
    for (const auto& part : parts) {
        list += (list.empty() ? "" : ", ") + part;
    }
    return list;
}

// The WHERE condition of the filters ("true" without any).
Result<std::string, HttpResponse>
whereClause(const CatalogTable& table, const std::vector<Filter>& filters, Statement& statement) {
    // Filters are joined with AND in the order given; an unknown column stops the build with a 400
    // before any SQL runs.
    std::string where;
    for (const auto& filter : filters) {
        const CatalogColumn* column = table.column(filter.column);
        if (column == nullptr) {
            return Unexpected{unknownColumn(table, filter.column)};
        }
        const std::string ref = quoteIdentifier(table.name) + "." + quoteIdentifier(column->name);
        // URL values arrive as text; binding them and casting to the column's catalog type makes
        // PostgreSQL do the conversion, so "5" compared with an integer column becomes
        // `$1::integer`.
        const auto value = [&](const std::string& text) {
            return statement.bind(text) + "::" + column->type;
        };
        std::string condition;
        switch (filter.op) {
        case FilterOperator::eq:
            condition = ref + " = " + value(filter.values.at(0));
            break;
        case FilterOperator::neq:
            condition = ref + " <> " + value(filter.values.at(0));
            break;
        case FilterOperator::gt:
            condition = ref + " > " + value(filter.values.at(0));
            break;
        case FilterOperator::gte:
            condition = ref + " >= " + value(filter.values.at(0));
            break;
        case FilterOperator::lt:
            condition = ref + " < " + value(filter.values.at(0));
            break;
        case FilterOperator::lte:
            condition = ref + " <= " + value(filter.values.at(0));
            break;
        case FilterOperator::like:
            // Pattern operators compare the column's text form against the bound pattern without a
            // cast to the column type.
            condition = ref + "::text LIKE " + statement.bind(filter.values.at(0));
            break;
        case FilterOperator::ilike:
            condition = ref + "::text ILIKE " + statement.bind(filter.values.at(0));
            break;
        // Only the words null, not_null, true and false are recognized; any other word produces IS
        // UNKNOWN.
        case FilterOperator::is: {
            const std::string& word = filter.values.at(0);
            condition = ref + (word == "null"       ? " IS NULL"
                               : word == "not_null" ? " IS NOT NULL"
                               : word == "true"     ? " IS TRUE"
                               : word == "false"    ? " IS FALSE"
                                                    : " IS UNKNOWN");
            break;
        }
        // An empty list matches no row, so the condition becomes "false" instead of the invalid
        // "IN ()". Each item is bound and cast like eq.
        case FilterOperator::in: {
            if (filter.values.empty()) {
                condition = "false";
                break;
            }
            std::string list;
            for (const auto& item : filter.values) {
                list += list.empty() ? "" : ", ";
                list += value(item);
            }
            condition = ref;
            condition.append(" IN (").append(list).append(")");
            break;
        }
        }
        // Negation wraps the whole condition, so `not.in` gives NOT (col IN (...)).
        if (filter.negated) {
            condition.insert(0, "NOT (").append(")");
        }
        where += where.empty() ? "" : " AND ";
        where += condition;
    }
    // No filters means every row is matched; "true" keeps the WHERE syntax valid.
    return where.empty() ? std::string("true") : where;
}

Result<std::string, HttpResponse> orderClause(const CatalogTable& table,
                                              const std::vector<OrderTerm>& order) {
    std::string clause;
    for (const auto& term : order) {
        if (table.column(term.column) == nullptr) {
            return Unexpected{unknownColumn(table, term.column)};
        }
        // The first term opens the clause and later terms are comma separated; the result is empty
        // when there are no terms, so it can be appended to the SQL unconditionally.
        clause += clause.empty() ? " ORDER BY " : ", ";
        clause += quoteIdentifier(table.name) + "." + quoteIdentifier(term.column);
        clause += term.descending ? " DESC" : " ASC";
        // NULLS FIRST/LAST appears only when the request named it; otherwise PostgreSQL's default
        // for the chosen direction applies.
        if (term.nullsFirst) {
            clause += *term.nullsFirst ? " NULLS FIRST" : " NULLS LAST";
        }
    }
    return clause;
}

// Runs a statement whose first three columns are the JSON array of rows, their count and the
// first row, as the request's role; `extra` columns follow.
struct RowsAnswer {
    std::string array;
    std::int64_t count = 0;
    std::string first;
    DbRows raw;
};

// Unpacks the shared three-column shape from the first row. Missing rows or fewer than three
// columns give an empty array, count 0 and "null". The raw rows are kept so callers can read a
// fourth column.
RowsAnswer rowsAnswer(DbRows rows) {
    RowsAnswer answer;
    if (!rows.rows.empty() && rows.rows[0].size() >= 3) {
        answer.array = rows.rows[0][0].value_or("[]");
        answer.count = toCount(rows.rows[0][1]);
        answer.first = rows.rows[0][2].value_or("null");
    } else {
        answer.array = "[]";
        answer.first = "null";
    }
    answer.raw = std::move(rows);
    return answer;
}

// Aggregates the derived table `pgrst_source` into the three shared columns. coalesce turns the
// NULL of an empty json_agg into '[]', and `array_agg(...)[1]` gives the first row or NULL when
// there are none.
constexpr const char* rowsProjection =
    "SELECT coalesce(json_agg(pgrst_source), '[]')::text, count(*), "
    "(array_agg(row_to_json(pgrst_source)))[1]::text";

// With `single`, the body is the first row as an object under the single-object media type;
// otherwise it is the whole JSON array.
HttpResponse rowsResponse(int status, const RowsAnswer& answer, bool single) {
    HttpResponse response;
    response.status = status;
    if (single) {
        response.contentType = "application/vnd.pgrst.object+json; charset=utf-8";
        response.body = answer.first;
    } else {
        response.contentType = "application/json; charset=utf-8";
        response.body = answer.array;
    }
    return response;
}

// One request against one catalog table. It keeps references to the context, request, table and
// principal, so it must not outlive them; handleRest builds and uses it within one call.
class TableRequest {
public:
    TableRequest(const RestContext& context, const HttpRequest& request, const CatalogTable& table,
                 const Principal& principal, TableQuery query)
        : context_(context)
        , request_(request)
        , table_(table)
        , principal_(principal)
        , query_(std::move(query))
        , single_(wantsSingleObject(request))
        , preferences_(parsePreferences(headerValues(request, "prefer"))) {}

    HttpResponse read(bool head);
    HttpResponse insert();
    HttpResponse update();
    HttpResponse remove();

private:
    // Runs one statement in the request's role. `readOnly` forbids writes, and `checkSingle`
    // demands exactly one row.
    Result<DbRows, DbError> run(const Statement& statement, bool readOnly, bool checkSingle);
    bool representation() const {
        return preferences_.returning == ReturnPreference::representation;
    }
    std::string target() const { return "public." + quoteIdentifier(table_.name); }
    HttpResponse answerMutation(Statement& statement, const std::string& mutation);
    HttpResponse mutationResponse(int status, Result<DbRows, DbError> rows,
                                  std::int64_t* inserted = nullptr);

    const RestContext& context_;
    const HttpRequest& request_;
    const CatalogTable& table_;
    const Principal& principal_;
    TableQuery query_;
    bool single_;
    Preferences preferences_;
};

Result<DbRows, DbError> TableRequest::run(const Statement& statement, bool readOnly,
                                          bool checkSingle) {
    // Everything inside the callback runs under asRole for the principal's role with its claims
    // serialized as JSON. An error returned from inside is what the caller receives.
    return context_.db.asRole(
        principal_.role, principal_.claims.dump(), [&](Db& db) -> Result<DbRows, DbError> {
            if (readOnly) {
                // SET TRANSACTION must precede the statement's query, so it is the first exec in
                // the callback. A write attempted by the statement then fails with 25006, which
                // maps to 405.
                if (auto set = db.exec("SET TRANSACTION READ ONLY"); !set) {
                    return Unexpected{std::move(set).error()};
                }
            }
            auto rows = db.exec(statement.sql, statement.params);
            // The row count is read from the second column. Any count other than 1 becomes a
            // PGRST116 error inside the callback, so that, as notSingleState says, the transaction
            // does not keep the mutation.
            if (rows && checkSingle) {
                const auto count =
                    !rows->rows.empty() && rows->rows[0].size() > 1 ? toCount(rows->rows[0][1]) : 0;
                if (count != 1) {
                    return Unexpected{DbError{std::string(notSingleState), "",
                                              fmt::format("The result contains {} rows", count),
                                              std::nullopt}};
                }
            }
            return rows;
        });
}

// Builds a query of the shape `rowsProjection, total FROM (SELECT columns FROM table WHERE … ORDER
// … LIMIT … OFFSET …) pgrst_source`. A select, filter or order error returns early with its own
// 400.
HttpResponse TableRequest::read(bool head) {
    Statement statement;
    // Columns are qualified by the bare quoted table name, matching the qualification that
    // whereClause and orderClause use.
    auto columns = selectList(table_, query_.select, quoteIdentifier(table_.name));
    if (!columns) {
        return std::move(columns).error();
    }
    auto where = whereClause(table_, query_.filters, statement);
    if (!where) {
        return std::move(where).error();
    }
    auto order = orderClause(table_, query_.order);
    if (!order) {
        return std::move(order).error();
    }
    std::string paging;
    // Limit and offset are bound after the filter values, so their placeholders follow the
    // filters' numbers.
    if (query_.limit) {
        paging += " LIMIT " + statement.bind(std::to_string(*query_.limit)) + "::bigint";
    }
    if (query_.offset) {
        paging += " OFFSET " + statement.bind(std::to_string(*query_.offset)) + "::bigint";
    }
    std::string total = "NULL";
    // With Prefer count=exact, a fourth column counts every matching row without paging. It reuses
    // the same WHERE text, so it refers to the same placeholders as the main query.
    if (preferences_.countExact) {
        total = fmt::format("(SELECT count(*) FROM {} WHERE {})", target(), *where);
    }
    // Runs read-only and without the single-row check; the single-object case is checked below,
    // because a read has nothing to roll back.
    statement.sql = fmt::format("{}, {} FROM (SELECT {} FROM {} WHERE {}{}{}) pgrst_source",
                                rowsProjection, total, *columns, target(), *where, *order, paging);
    auto rows = run(statement, true, false);
    if (!rows) {
        return dbErrorResponse(rows.error(), principal_);
    }
    const RowsAnswer answer = rowsAnswer(std::move(rows).value());
    // Single-object reads must match exactly one row after paging, otherwise 406 with the actual
    // count in details.
    if (single_ && answer.count != 1) {
        return restError(406, notSingleState, "Cannot coerce the result to a single JSON object",
                         fmt::format("The result contains {} rows", answer.count));
    }
    std::optional<std::int64_t> totalCount;
    // The exact total exists only when it was requested and the fourth column came back; otherwise
    // Content-Range ends in "*".
    if (preferences_.countExact && !answer.raw.rows.empty() && answer.raw.rows[0].size() > 3) {
        totalCount = toCount(answer.raw.rows[0][3]);
    }
    HttpResponse response = rowsResponse(200, answer, single_);
    // The range starts at the requested offset: offset 20 with 10 rows gives "20-29/…".
    response.withHeader("Content-Range",
                        contentRange(query_.offset.value_or(0), answer.count, totalCount));
    // HEAD keeps the status and headers of GET and only drops the body.
    if (head) {
        response.body.clear();
    }
    return response;
}

// Turns a mutation's result into a response. When `inserted` is given, it receives the fourth
// column, which counts rows actually inserted rather than merged.
HttpResponse TableRequest::mutationResponse(int status, Result<DbRows, DbError> rows,
                                            std::int64_t* inserted) {
    if (!rows) {
        return dbErrorResponse(rows.error(), principal_);
    }
    const RowsAnswer answer = rowsAnswer(std::move(rows).value());
    // Only the representation form of insert adds the fourth column, so other mutations leave
    // `*inserted` unchanged.
    if (inserted != nullptr && !answer.raw.rows.empty() && answer.raw.rows[0].size() > 3) {
        *inserted = toCount(answer.raw.rows[0][3]);
    }
    HttpResponse response =
        representation() ? rowsResponse(status, answer, single_) : HttpResponse::empty(status);
    // PostgREST gives inserts no range, updates and deletes the range of the rows they touched.
    response.withHeader("Content-Range", request_.method == "POST"
                                             ? std::string("*/*")
                                             : contentRange(0, answer.count, std::nullopt));
    return response;
}

// Accepts one object or an array of objects. The JSON is bound as a single parameter and expanded
// in SQL by json_populate_recordset against the table's row type.
HttpResponse TableRequest::insert() {
    const auto body = nlohmann::json::parse(request_.body, nullptr, false);
    if (body.is_discarded() || (!body.is_object() && !body.is_array())) {
        return invalidJson();
    }
    // A single object is wrapped, so the rest of the code handles only arrays.
    nlohmann::json rows = body.is_array() ? body : nlohmann::json::array({body});
    std::vector<std::string> columns;
    // A `columns=` list decides the inserted columns and skips the key comparison; otherwise the
    // first object's keys decide them.
    if (query_.columns) {
        columns = *query_.columns;
    } else if (!rows.empty()) {
        if (!rows[0].is_object()) {
            return invalidJson();
        }
        for (const auto& item : rows[0].items()) {
            columns.push_back(item.key());
        }
        // Every row must carry exactly the first row's key set: [{"a":1},{"a":2,"b":3}] is refused
        // with PGRST102.
        const std::set<std::string> keys(columns.begin(), columns.end());
        for (const auto& row : rows) {
            if (!row.is_object()) {
                return invalidJson();
            }
            std::set<std::string> rowKeys;
            for (const auto& item : row.items()) {
                rowKeys.insert(item.key());
            }
            if (rowKeys != keys) {
                return restError(400, "PGRST102", "All object keys must match");
            }
        }
    }
    // Each chosen column must exist in the catalog; an unknown one is PGRST204, naming the body
    // column.
    for (const auto& column : columns) {
        if (table_.column(column) == nullptr) {
            return unknownBodyColumn(table_, column);
        }
    }
    std::string columnList;
    std::string valueList;
    for (const auto& column : columns) {
        columnList += (columnList.empty() ? "" : ", ") + quoteIdentifier(column);
        valueList += (valueList.empty() ? "" : ", ") + ("pgrst_body." + quoteIdentifier(column));
    }

    Statement statement;
    // error_handler_t::replace substitutes invalid UTF-8 instead of throwing. This payload is
    // always $1, since it is the first bind of the statement.
    const std::string payload =
        statement.bind(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string conflict;
    if (preferences_.resolution != ResolutionPreference::none) {
        // Conflict columns come from on_conflict, else the primary key; each must be a catalog
        // column. A table without a primary key and no on_conflict yields 42P10.
        const std::vector<std::string> keys = query_.onConflict.value_or(table_.primaryKey);
        std::string keyList;
        for (const auto& key : keys) {
            if (table_.column(key) == nullptr) {
                return unknownColumn(table_, key);
            }
            keyList += (keyList.empty() ? "" : ", ") + quoteIdentifier(key);
        }
        if (keyList.empty()) {
            return restError(400, "42P10",
                             "there is no unique or exclusion constraint matching the ON "
                             "CONFLICT columns");
        }
        std::string updates;
        // Merging overwrites each body column with the proposed value (EXCLUDED). Any other
        // resolution, or a merge with no columns, gives DO NOTHING.
        if (preferences_.resolution == ResolutionPreference::mergeDuplicates) {
            for (const auto& column : columns) {
                updates += (updates.empty() ? "" : ", ") + quoteIdentifier(column) +
                           " = EXCLUDED." + quoteIdentifier(column);
            }
        }
        conflict = " ON CONFLICT (" + keyList + ") " +
                   (updates.empty() ? std::string("DO NOTHING") : "DO UPDATE SET " + updates);
    }
    // With no columns (an empty array, or objects without keys), the SELECT yields rows with no
    // columns, so every column takes its default.
    const std::string insert =
        columns.empty()
            ? fmt::format("INSERT INTO {} SELECT FROM json_populate_recordset(NULL::{}, {}::json) "
                          "pgrst_body{}",
                          target(), target(), payload, conflict)
            : fmt::format("INSERT INTO {} ({}) SELECT {} FROM json_populate_recordset(NULL::{}, "
                          "{}::json) pgrst_body{}",
                          target(), columnList, valueList, target(), payload, conflict);

    if (!representation()) {
        // RETURNING 1 reads no column, so rows the role may not select can still be written.
        statement.sql = fmt::format("WITH pgrst_mutation AS ({} RETURNING 1) SELECT '[]', "
                                    "count(*), NULL FROM pgrst_mutation",
                                    insert);
        return mutationResponse(201, run(statement, false, false));
    }
    // Returned columns are read from the CTE `pgrst_mutation`. selectList lists only catalog
    // columns, so the helper flag never reaches the client.
    auto selected = selectList(table_, query_.select, "pgrst_mutation");
    if (!selected) {
        return std::move(selected).error();
    }
    // A freshly inserted row has xmax 0, while a row updated by ON CONFLICT DO UPDATE has not. The
    // flag therefore counts real inserts in a fourth column.
    statement.sql = fmt::format(
        "WITH pgrst_mutation AS ({} RETURNING {}.*, (xmax::text = '0') AS \"pgrst$inserted\") "
        "{}, (SELECT count(*) FROM pgrst_mutation WHERE \"pgrst$inserted\") "
        "FROM (SELECT {} FROM pgrst_mutation) pgrst_source",
        insert, target(), rowsProjection, *selected);
    std::int64_t inserted = 0;
    auto outcome = run(statement, false, single_);
    // The success flag and row count are taken before `outcome` is moved into mutationResponse.
    const bool succeeded = outcome.hasValue();
    std::int64_t count = 0;
    if (succeeded && !outcome->rows.empty() && outcome->rows[0].size() > 1) {
        count = toCount(outcome->rows[0][1]);
    }
    HttpResponse response = mutationResponse(201, std::move(outcome), &inserted);
    // Every row merged into an existing one and none inserted: 200, as PostgREST answers.
    if (succeeded && preferences_.resolution != ResolutionPreference::none && count > 0 &&
        inserted == 0) {
        response.status = 200;
    }
    return response;
}

HttpResponse TableRequest::update() {
    // Paging has no meaning for these updates, so it is refused before the body is even parsed.
    if (query_.limit || query_.offset) {
        return restError(400, "PGRST100", "limit and offset are not supported on updates");
    }
    const auto body = nlohmann::json::parse(request_.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return invalidJson();
    }
    Statement statement;
    std::string assignments;
    // Each body key becomes `col = pgrst_body.col`; a key that is not a catalog column stops the
    // request with PGRST204.
    for (const auto& item : body.items()) {
        if (table_.column(item.key()) == nullptr) {
            return unknownBodyColumn(table_, item.key());
        }
        assignments += (assignments.empty() ? "" : ", ") + quoteIdentifier(item.key()) +
                       " = pgrst_body." + quoteIdentifier(item.key());
    }
    // The body is bound first ($1), so the filter placeholders start at $2.
    const std::string payload =
        statement.bind(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Filters are built before the empty-body shortcut, so an unknown filter column is still
    // reported for `{}`.
    auto where = whereClause(table_, query_.filters, statement);
    if (!where) {
        return std::move(where).error();
    }
    // An empty object runs no SQL at all: 200 with [] when a representation was asked for, else
    // 204.
    if (assignments.empty()) {
        // Nothing to change: PostgREST answers without touching any row.
        HttpResponse response = representation() ? HttpResponse::json(200, nlohmann::json::array())
                                                 : HttpResponse::empty(204);
        return response;
    }
    // json_populate_record yields one row named pgrst_body; UPDATE … FROM pairs it with every row
    // the WHERE admits.
    const std::string update = fmt::format(
        "UPDATE {} SET {} FROM (SELECT * FROM json_populate_record(NULL::{}, {}::json)) "
        "pgrst_body WHERE {}",
        target(), assignments, target(), payload, *where);
    return answerMutation(statement, update);
}

// Deletes the rows the filters match. Without filters the condition is "true", so every row is
// deleted as far as the role's rights allow.
HttpResponse TableRequest::remove() {
    if (query_.limit || query_.offset) {
        return restError(400, "PGRST100", "limit and offset are not supported on deletes");
    }
    Statement statement;
    auto where = whereClause(table_, query_.filters, statement);
    if (!where) {
        return std::move(where).error();
    }
    const std::string remove = fmt::format("DELETE FROM {} WHERE {}", target(), *where);
    return answerMutation(statement, remove);
}

// Runs an UPDATE or DELETE (its parameters already bound in `statement`): 204 with the row count
// only, or 200 with the selected columns of the changed rows when the client asked for them.
HttpResponse TableRequest::answerMutation(Statement& statement, const std::string& mutation) {
    // Without a representation, RETURNING 1 is enough to count the rows, and the client gets 204
    // with that count in Content-Range.
    if (!representation()) {
        statement.sql = fmt::format("WITH pgrst_mutation AS ({} RETURNING 1) SELECT '[]', "
                                    "count(*), NULL FROM pgrst_mutation",
                                    mutation);
        return mutationResponse(204, run(statement, false, false));
    }
    // The representation form returns the full changed rows and applies select= to them; single_
    // demands exactly one changed row and otherwise undoes the change with PGRST116.
    auto selected = selectList(table_, query_.select, "pgrst_mutation");
    if (!selected) {
        return std::move(selected).error();
    }
    statement.sql = fmt::format("WITH pgrst_mutation AS ({} RETURNING {}.*) {} FROM (SELECT {} "
                                "FROM pgrst_mutation) pgrst_source",
                                mutation, target(), rowsProjection, *selected);
    return mutationResponse(200, run(statement, false, single_));
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// Sorting the argument names makes the message independent of the order the client sent them in.
HttpResponse unknownFunction(std::string_view name, std::vector<std::string> arguments) {
    std::sort(arguments.begin(), arguments.end());
    if (arguments.empty()) {
        return restError(
            404, "PGRST202",
            fmt::format("Could not find the function public.{} without parameters in the schema "
                        "cache",
                        name),
            fmt::format("Searched for the function public.{} without parameters or with a single "
                        "unnamed json/jsonb parameter, but no matches were found in the schema "
                        "cache.",
                        name));
    }
    const std::string list = joinNames(arguments);
    return restError(
        404, "PGRST202",
        fmt::format("Could not find the function public.{}({}) in the schema cache", name, list),
        fmt::format("Searched for the function public.{} with parameters {} or with a single "
                    "unnamed json/jsonb parameter, but no matches were found in the schema cache.",
                    name, list));
}

// Returns the first overload where every given name is a parameter and every parameter not given
// has a default. For f(a, b default), {a} fits; {a, c} and {} do not.
const CatalogFunction* chooseOverload(const std::vector<CatalogFunction>& overloads,
                                      const std::vector<std::string>& given) {
    for (const auto& function : overloads) {
        bool fits = true;
        for (const auto& name : given) {
            const bool known =
                std::any_of(function.arguments.begin(), function.arguments.end(),
                            [&](const CatalogArgument& argument) { return argument.name == name; });
            fits = fits && known;
        }
        for (const auto& argument : function.arguments) {
            const bool present =
                std::find(given.begin(), given.end(), argument.name) != given.end();
            fits = fits && (present || argument.hasDefault);
        }
        if (fits) {
            return &function;
        }
    }
    return nullptr;
}

// Calls a function in the public schema with named arguments and shapes its result like a table
// read; no overload that fits gives PGRST202.
HttpResponse callFunction(const RestContext& context, const HttpRequest& request,
                          std::string_view name, const Principal& principal) {
    nlohmann::json arguments = nlohmann::json::object();
    // GET and HEAD take arguments from the query string and run read-only, so a function that
    // writes fails there with 405.
    const bool readOnly = request.method == "GET" || request.method == "HEAD";
    if (readOnly) {
        // Query keys used by table requests are not passed as function arguments.
        static const std::set<std::string> reserved = {"select", "order",   "limit",      "offset",
                                                       "apikey", "columns", "on_conflict"};
        for (const auto& [key, value] : parseQueryString(request.rawQuery)) {
            // A NUL byte in a key or value is refused before anything reaches the database.
            if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
                return restError(400, "PGRST100", "\"failed to parse query parameter\"",
                                 std::string("unexpected null character"));
            }
            if (reserved.count(key) == 0) {
                arguments[key] = value;
            }
        }
    } else if (request.method == "POST") {
        // An empty POST body means no arguments; a non-empty one must be a JSON object.
        if (!request.body.empty()) {
            arguments = nlohmann::json::parse(request.body, nullptr, false);
            if (arguments.is_discarded() || !arguments.is_object()) {
                return invalidJson();
            }
        }
    } else {
        return restError(405, "PGRST117", "Unsupported HTTP method: " + request.method);
    }
    std::vector<std::string> given;
    for (const auto& item : arguments.items()) {
        given.push_back(item.key());
    }
    // An unknown name triggers one catalog reload whose result is ignored; a name still missing
    // after it falls through to unknownFunction.
    if (context.catalog.functions(name).empty()) {
        (void)context.catalog.reload(context.db);
    }
    const CatalogFunction* function = chooseOverload(context.catalog.functions(name), given);
    if (function == nullptr) {
        return unknownFunction(name, given);
    }

    Statement statement;
    std::string source;
    std::string call = "public." + quoteIdentifier(function->name) + "(";
    std::string definitions;
    bool first = true;
    // Only parameters the client supplied are passed, in named notation `name := pgrst_args.name`,
    // so the others keep their defaults. Their catalog types define the record that json_to_record
    // converts the arguments into.
    for (const auto& argument : function->arguments) {
        if (!arguments.contains(argument.name)) {
            continue;
        }
        call += (first ? "" : ", ") + quoteIdentifier(argument.name) + " := pgrst_args." +
                quoteIdentifier(argument.name);
        definitions += (first ? "" : ", ") + quoteIdentifier(argument.name) + " " + argument.type;
        first = false;
    }
    call += ")";
    // With {"x":5} and parameter x integer, the source is `json_to_record($1::json) AS
    // pgrst_args("x" integer)`; without arguments there is no source at all.
    if (!definitions.empty()) {
        source = fmt::format("json_to_record({}::json) AS pgrst_args({})",
                             statement.bind(arguments.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace)),
                             definitions);
    }
    const std::string from = source.empty() ? "" : " FROM " + source;
    // Set-returning and composite calls sit in FROM; with arguments they follow the argument
    // record as a LATERAL item so they can read its columns.
    const std::string lateral = source.empty() ? " FROM " : " FROM " + source + ", LATERAL ";
    // Each result kind yields the shared three columns: array or value, count and first row.
    switch (function->result) {
    case FunctionResult::none:
        // A function returning nothing still runs inside a subquery; its result is discarded and
        // the response is 204.
        statement.sql = "SELECT NULL, 0, NULL FROM (SELECT " + call + from + ") pgrst_call";
        break;
    case FunctionResult::scalar:
        // A scalar result is one JSON value with count 1.
        statement.sql = "SELECT to_json(" + call + ")::text, 1, NULL" + from;
        break;
    case FunctionResult::composite:
        // A composite result is one row turned into a JSON object.
        statement.sql =
            "SELECT to_json(pgrst_source)::text, 1, NULL" + lateral + call + " AS pgrst_source";
        break;
    case FunctionResult::setOfComposite:
        statement.sql = std::string(rowsProjection) + lateral + call + " AS pgrst_source";
        break;
    case FunctionResult::setOfScalar:
        statement.sql = "SELECT coalesce(json_agg(pgrst_value), '[]')::text, count(*), "
                        "(array_agg(to_json(pgrst_value)))[1]::text" +
                        lateral + call + " AS pgrst_source(pgrst_value)";
        break;
    }
    auto rows = context.db.asRole(
        principal.role, principal.claims.dump(), [&](Db& db) -> Result<DbRows, DbError> {
            if (readOnly) {
                if (auto set = db.exec("SET TRANSACTION READ ONLY"); !set) {
                    return Unexpected{std::move(set).error()};
                }
            }
            return db.exec(statement.sql, statement.params);
        });
    if (!rows) {
        return dbErrorResponse(rows.error(), principal);
    }
    // Nothing to send back; the 204 is returned before rowsAnswer is consulted.
    if (function->result == FunctionResult::none) {
        return HttpResponse::empty(204);
    }
    const RowsAnswer answer = rowsAnswer(std::move(rows).value());
    const bool set = function->result == FunctionResult::setOfComposite ||
                     function->result == FunctionResult::setOfScalar;
    // Only set-returning functions honour the single-object Accept type, and then only with
    // exactly one row.
    const bool single = set && wantsSingleObject(request);
    if (single && answer.count != 1) {
        return restError(406, notSingleState, "Cannot coerce the result to a single JSON object",
                         fmt::format("The result contains {} rows", answer.count));
    }
    HttpResponse response;
    response.status = 200;
    response.contentType = single ? "application/vnd.pgrst.object+json; charset=utf-8"
                                  : "application/json; charset=utf-8";
    // For a single object the first row is sent; otherwise the aggregated array or value.
    response.body = single ? answer.first : answer.array.empty() ? "null" : answer.array;
    // A SQL NULL in the first column, such as a scalar function returning NULL, is sent as "null"
    // instead of the "[]" that rowsAnswer substitutes.
    if (!answer.raw.rows.empty() && !answer.raw.rows[0].empty() && !answer.raw.rows[0][0]) {
        response.body = "null";
    }
    // HEAD runs the call like GET and then drops the body.
    if (request.method == "HEAD") {
        response.body.clear();
    }
    return response;
}

} // namespace

// Builds the JSON error body with code, message, details and hint; details and hint become JSON
// null when absent.
HttpResponse restError(int status, std::string_view code, std::string_view message,
                       const std::optional<std::string>& details,
                       const std::optional<std::string>& hint) {
    nlohmann::json body = {{"code", code},
                           {"message", message},
                           {"details", details ? nlohmann::json(*details) : nlohmann::json()},
                           {"hint", hint ? nlohmann::json(*hint) : nlohmann::json()}};
    return HttpResponse::json(status, body);
}

// Expired and not-yet-valid tokens are answered with PGRST303, every other token failure with
// PGRST301. Both are 401 and carry the message in WWW-Authenticate as well.
HttpResponse restJwtError(const JwtError& error) {
    const bool claims =
        error.kind == JwtErrorKind::expired || error.kind == JwtErrorKind::notYetValid;
    HttpResponse response = restError(401, claims ? "PGRST303" : "PGRST301", error.message);
    response.withHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" +
                                                error.message + "\"");
    return response;
}

HttpResponse handleRest(const RestContext& context, const HttpRequest& request,
                        std::string_view subpath, const Principal& principal) {
    // The root path answers a minimal Swagger 2.0 document with no paths.
    if (subpath.empty() || subpath == "/") {
        return HttpResponse::json(200, {{"swagger", "2.0"},
                                        {"info", {{"title", "ostral devstack"}}},
                                        {"paths", nlohmann::json::object()}});
    }
    std::string_view name = subpath.substr(1);
    // "rpc/<name>" calls a function; an empty name or a further slash is an invalid path.
    if (name.substr(0, 4) == "rpc/") {
        name.remove_prefix(4);
        if (name.empty() || name.find('/') != std::string_view::npos) {
            return restError(404, "PGRST125", "Invalid path specified in request URL");
        }
        return callFunction(context, request, name, principal);
    }
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return restError(404, "PGRST125", "Invalid path specified in request URL");
    }
    // The query string is parsed before the table lookup, so a malformed query is a 400 even for
    // an unknown table.
    auto query = parseTableQuery(parseQueryString(request.rawQuery));
    if (!query) {
        return parseErrorResponse(query.error());
    }
    // An unknown table triggers one catalog reload before answering 404, so tables created since
    // the last load are found.
    if (context.catalog.table(name) == nullptr) {
        (void)context.catalog.reload(context.db);
    }
    const CatalogTable* table = context.catalog.table(name);
    if (table == nullptr) {
        return restError(
            404, "PGRST205",
            fmt::format("Could not find the table 'public.{}' in the schema cache", name));
    }
    TableRequest tableRequest(context, request, *table, principal, std::move(query).value());
    // The method selects the operation: GET and HEAD read, POST inserts, PATCH updates, DELETE
    // removes; any other method gives 405.
    if (request.method == "GET" || request.method == "HEAD") {
        return tableRequest.read(request.method == "HEAD");
    }
    if (request.method == "POST") {
        return tableRequest.insert();
    }
    if (request.method == "PATCH") {
        return tableRequest.update();
    }
    if (request.method == "DELETE") {
        return tableRequest.remove();
    }
    return restError(405, "PGRST117", "Unsupported HTTP method: " + request.method);
}

} // namespace ostral::devstack
