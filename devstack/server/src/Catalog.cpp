/*
 * Builds an in-memory picture of the public schema from the PostgreSQL system catalogs. load runs
 * three queries in a fixed order. The column query creates one table entry per relation. The key
 * query attaches unique keys only to tables already created. The function query groups overloads
 * by name. reload swaps in a freshly loaded catalog only on success, and lookups by name return
 * nullptr or an empty list when nothing matches.
 */
#include "Catalog.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace ostral::devstack {
namespace {

// relkind covers tables, views, materialized views, partitioned and foreign tables. attnum > 0
// drops system columns, and ordering by attnum keeps table order. Booleans cast to text read
// "true" or "false".
constexpr const char* columnsSql = R"sql(
SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod) AS type, t.typname,
       a.attnotnull::text, a.atthasdef::text
FROM pg_class c
JOIN pg_namespace n ON n.oid = c.relnamespace
JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
JOIN pg_type t ON t.oid = a.atttypid
WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
ORDER BY c.relname, a.attnum
)sql";

// Only unique indexes on plain columns count; those with expressions or a partial predicate are
// skipped. Key columns keep their index order through ORDINALITY, and each table's primary key
// sorts first.
constexpr const char* keysSql = R"sql(
SELECT c.relname, i.indisprimary::text,
       (SELECT json_agg(a.attname ORDER BY k.i)
          FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(n, i)
          JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n)::text
FROM pg_index i
JOIN pg_class c ON c.oid = i.indrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = 'public' AND i.indisunique AND i.indexprs IS NULL AND i.indpred IS NULL
ORDER BY c.relname, i.indisprimary DESC, i.indexrelid
)sql";

// proallargtypes, when present, lists every argument including out ones and is 1-based. Otherwise
// proargtypes, a 0-based vector of inputs only, is read with g.i - 1. A missing mode means input.
constexpr const char* functionsSql = R"sql(
SELECT p.proname, p.proretset::text, t.typname, t.typtype::text,
       format_type(p.prorettype, NULL), p.provolatile::text, p.pronargdefaults::text,
       (SELECT COALESCE(json_agg(json_build_object(
                  'name', COALESCE(p.proargnames[g.i], ''),
                  'type', format_type(COALESCE(p.proallargtypes[g.i], p.proargtypes[g.i - 1]), NULL),
                  'mode', COALESCE(p.proargmodes[g.i], 'i')) ORDER BY g.i), '[]')
          FROM generate_series(1, COALESCE(array_length(p.proallargtypes, 1), p.pronargs)) AS g(i)
       )::text
FROM pg_proc p
JOIN pg_namespace n ON n.oid = p.pronamespace
JOIN pg_type t ON t.oid = p.prorettype
WHERE n.nspname = 'public' AND p.prokind = 'f' AND t.typname NOT IN ('trigger', 'event_trigger')
  -- Functions of extensions installed in public (pgcrypto's crypt, digest, ...) are not part
  -- of the API.
  AND NOT EXISTS (SELECT 1 FROM pg_depend d
                  WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e')
ORDER BY p.proname, p.oid
)sql";

// SQL NULL reads as an empty string, so a NULL "true"/"false" column counts as false.
std::string text(const DbValue& value) {
    return value.value_or(std::string());
}

} // namespace

// Linear search by exact name; returns nullptr when no column matches.
const CatalogColumn* CatalogTable::column(std::string_view columnName) const {
    for (const auto& candidate : columns) {
        if (candidate.name == columnName) {
            return &candidate;
        }
    }
    return nullptr;
}

Result<void, DbError> Catalog::reload(Db& db) {
    // The current catalog is replaced only after a full successful load, so a failed query leaves
    // it untouched.
    auto fresh = load(db);
    if (!fresh) {
        return Unexpected{std::move(fresh).error()};
    }
    *this = std::move(fresh).value();
    return {};
}

Result<Catalog, DbError> Catalog::load(Db& db) {
    Catalog catalog;
    auto columns = db.exec(columnsSql);
    if (!columns) {
        return Unexpected{std::move(columns).error()};
    }
    for (const auto& row : columns->rows) {
        // operator[] creates the table entry on its first column. The column query is what defines
        // which tables exist.
        auto& table = catalog.tables_[text(row[0])];
        table.name = text(row[0]);
        table.columns.push_back(CatalogColumn{text(row[1]), text(row[2]), text(row[3]),
                                              text(row[4]) == "true", text(row[5]) == "true"});
    }

    auto keys = db.exec(keysSql);
    if (!keys) {
        return Unexpected{std::move(keys).error()};
    }
    for (const auto& row : keys->rows) {
        const auto found = catalog.tables_.find(text(row[0]));
        const auto names = nlohmann::json::parse(text(row[2]), nullptr, false);
        // Keys of relations the column query did not return, or with an unparsable column list,
        // are dropped.
        if (found == catalog.tables_.end() || !names.is_array()) {
            continue;
        }
        std::vector<std::string> key;
        for (const auto& name : names) {
            if (name.is_string()) {
                key.push_back(name.get<std::string>());
            }
        }
        // The primary key is stored twice: copied into primaryKey and also moved into uniqueKeys.
        if (text(row[1]) == "true") {
            found->second.primaryKey = key;
        }
        found->second.uniqueKeys.push_back(std::move(key));
    }

    auto functions = db.exec(functionsSql);
    if (!functions) {
        return Unexpected{std::move(functions).error()};
    }
    for (const auto& row : functions->rows) {
        CatalogFunction function;
        function.name = text(row[0]);
        const bool returnsSet = text(row[1]) == "true";
        const std::string typeName = text(row[2]);
        // typtype 'c' marks a composite type; the record pseudo-type is treated as composite too.
        const bool composite = text(row[3]) == "c" || typeName == "record";
        // void is tested first, so a function returning setof void also counts as none.
        if (typeName == "void") {
            function.result = FunctionResult::none;
        } else if (returnsSet) {
            function.result =
                composite ? FunctionResult::setOfComposite : FunctionResult::setOfScalar;
        } else {
            function.result = composite ? FunctionResult::composite : FunctionResult::scalar;
        }
        function.resultType = text(row[4]);
        // Only 'v' is volatile; stable ('s') and immutable ('i') functions read as false.
        function.isVolatile = text(row[5]) == "v";
        const long defaults = std::strtol(text(row[6]).c_str(), nullptr, 10);
        const auto arguments = nlohmann::json::parse(text(row[7]), nullptr, false);
        if (arguments.is_array()) {
            for (const auto& argument : arguments) {
                const std::string mode = argument.value("mode", "i");
                // Only in ('i') and inout ('b') arguments are kept, so out, table and variadic
                // arguments are left out of the input list.
                if (mode == "i" || mode == "b") {
                    function.arguments.push_back(CatalogArgument{
                        argument.value("name", ""), argument.value("type", ""), false});
                }
            }
        }
        // The last `defaults` input arguments have defaults.
        for (std::size_t i = function.arguments.size(),
                         left = static_cast<std::size_t>(defaults > 0 ? defaults : 0);
             i > 0 && left > 0; --i, --left) {
            function.arguments[i - 1].hasDefault = true;
        }
        // Overloads are appended in the SQL order of name, then oid.
        catalog.functions_[function.name].push_back(std::move(function));
    }
    return catalog;
}

const CatalogTable* Catalog::table(std::string_view name) const {
    const auto found = tables_.find(name);
    return found == tables_.end() ? nullptr : &found->second;
}

const std::vector<CatalogFunction>& Catalog::functions(std::string_view name) const {
    // The static empty vector gives unknown names a reference that stays valid after the call
    // returns.
    static const std::vector<CatalogFunction> none;
    const auto found = functions_.find(name);
    return found == functions_.end() ? none : found->second;
}

} // namespace ostral::devstack
