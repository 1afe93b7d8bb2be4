/*
 * Wraps one libpq connection that it owns and frees on destruction. connect opens it and fixes the
 * session's time zone and date style. exec runs a text-parameter statement through execOnce and
 * retries once if the server dropped the connection outside a transaction. execOnce reconnects a
 * broken connection, restores the session settings, and turns results into DbRows of optional
 * strings and failures into DbError with a SQLSTATE. beginAsRole opens a transaction under a role
 * and JWT claims, and the caller must then end it.
 */
#include "Db.h"

#include <cstdlib>

namespace ostral::devstack {
namespace {

DbError connectionError(PGconn* connection) {
    // A null connection means PQconnectdb could not allocate one. libpq messages end in a newline,
    // which is trimmed. 08006 is the standard SQLSTATE for a connection failure.
    std::string message = connection != nullptr ? PQerrorMessage(connection) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return DbError{"08006", message, std::nullopt, std::nullopt};
}

std::optional<std::string> field(const PGresult* result, int code) {
    const char* text = PQresultErrorField(result, code);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

} // namespace

// Returns the first column with that name, so a duplicated name always resolves to the leftmost
// column.
std::optional<std::size_t> DbRows::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

DbValue DbRows::value(std::size_t row, std::string_view name) const {
    const auto index = column(name);
    // An unknown column or an out-of-range row also yields nullopt, which looks the same as SQL
    // NULL.
    if (!index || row >= rows.size()) {
        return std::nullopt;
    }
    return rows[row][*index];
}

Db::Db(PGconn* connection, std::string conninfo)
    : connection_(connection)
    , conninfo_(std::move(conninfo)) {}

Db::~Db() {
    PQfinish(connection_);
}

Result<std::unique_ptr<Db>, DbError> Db::connect(const std::string& conninfo) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
        DbError error = connectionError(connection);
        // The connection object is freed even when the connection failed to open.
        PQfinish(connection);
        return Unexpected{std::move(error)};
    }
    // Values are read back in the forms the REST answers promise (UTC offsets, ISO dates).
    PGresult* setup = PQexec(connection, "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, MDY'");
    PQclear(setup);
    return std::unique_ptr<Db>(new Db(connection, conninfo));
}

Result<DbRows, DbError> Db::exec(const std::string& sql, const DbParams& params) {
    // A connection the server dropped (a restart, pg_terminate_backend) still looks fine until
    // the next statement fails on it. Outside a transaction nothing is lost with it, so that
    // statement runs once more on a fresh connection; inside one the caller must start over.
    const auto transaction = PQtransactionStatus(connection_);
    // libpq reports PQTRANS_UNKNOWN for a broken connection, so that state counts as outside a
    // transaction.
    const bool outsideTransaction = transaction == PQTRANS_IDLE || transaction == PQTRANS_UNKNOWN;
    auto result = execOnce(sql, params);
    if (!result && outsideTransaction && PQstatus(connection_) == CONNECTION_BAD) {
        return execOnce(sql, params);
    }
    return result;
}

Result<DbRows, DbError> Db::execOnce(const std::string& sql, const DbParams& params) {
    if (PQstatus(connection_) != CONNECTION_OK) {
        // PQreset reconnects with the same parameters. A new session forgets the earlier SET
        // commands, so they are run again.
        PQreset(connection_);
        if (PQstatus(connection_) != CONNECTION_OK) {
            return Unexpected{connectionError(connection_)};
        }
        PGresult* setup = PQexec(connection_, "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, MDY'");
        PQclear(setup);
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        // A nullopt parameter is sent as SQL NULL.
        values.push_back(param ? param->c_str() : nullptr);
    }
    // No type oids and no formats are given, so parameters and results travel as text and the
    // server infers the parameter types.
    PGresult* result = PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    if (result == nullptr) {
        return Unexpected{connectionError(connection_)};
    }
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // When the result lacks a SQLSTATE it falls back to 08006, and a missing primary message
        // falls back to the full error text.
        DbError error{field(result, PG_DIAG_SQLSTATE).value_or("08006"),
                      field(result, PG_DIAG_MESSAGE_PRIMARY).value_or(PQresultErrorMessage(result)),
                      field(result, PG_DIAG_MESSAGE_DETAIL), field(result, PG_DIAG_MESSAGE_HINT)};
        PQclear(result);
        return Unexpected{std::move(error)};
    }
    DbRows rows;
    const int columnCount = PQnfields(result);
    const int rowCount = PQntuples(result);
    for (int c = 0; c < columnCount; ++c) {
        rows.columns.emplace_back(PQfname(result, c));
    }
    rows.rows.reserve(static_cast<std::size_t>(rowCount));
    for (int r = 0; r < rowCount; ++r) {
        std::vector<DbValue> row;
        row.reserve(static_cast<std::size_t>(columnCount));
        for (int c = 0; c < columnCount; ++c) {
            if (PQgetisnull(result, r, c)) {
                row.emplace_back(std::nullopt);
            } else {
                // The length is given explicitly, so values are copied whole rather than up to the
                // first NUL.
                row.emplace_back(std::string(PQgetvalue(result, r, c),
                                             static_cast<std::size_t>(PQgetlength(result, r, c))));
            }
        }
        rows.rows.push_back(std::move(row));
    }
    // Statements without a row count, such as SET or BEGIN, give an empty string, and affected
    // keeps its default.
    const std::string affected = PQcmdTuples(result);
    if (!affected.empty()) {
        rows.affected = std::strtol(affected.c_str(), nullptr, 10);
    }
    PQclear(result);
    return rows;
}

Result<void, DbError> Db::beginAsRole(const std::string& role, const std::string& claimsJson) {
    if (auto begun = exec("BEGIN"); !begun) {
        return Unexpected{std::move(begun).error()};
    }
    // SET ROLE takes no parameters; the role name is quoted as an identifier instead.
    char* quoted = PQescapeIdentifier(connection_, role.c_str(), role.size());
    if (quoted == nullptr) {
        rollback();
        return Unexpected{DbError{"22023", "invalid role name", std::nullopt, std::nullopt}};
    }
    const std::string setRole = std::string("SET LOCAL ROLE ") + quoted;
    PQfreemem(quoted);
    if (auto set = exec(setRole); !set) {
        rollback();
        return Unexpected{std::move(set).error()};
    }
    // The third argument true makes both settings local to the transaction, so they vanish at its
    // end together with SET LOCAL ROLE.
    if (auto claims = exec("SELECT set_config('request.jwt.claims', $1, true), "
                           "set_config('request.jwt.claim.role', $2, true)",
                           {claimsJson, role});
        !claims) {
        rollback();
        return Unexpected{std::move(claims).error()};
    }
    return {};
}

void Db::rollback() {
    // The result is discarded: a failed ROLLBACK is not reported to callers.
    PGresult* result = PQexec(connection_, "ROLLBACK");
    PQclear(result);
}

} // namespace ostral::devstack
