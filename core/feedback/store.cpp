// Feedback store: open, event and verdict queries, candidate inserts, similarity.
#include "core/feedback/store.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "core/sqlite/files.hpp"
#include "core/sqlite/schema_guard.hpp"
#include "core/sqlite/store_open.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::feedback {

namespace sq = core::sqlite;
using sqlite::Connection;
using sqlite::SqlValue;
using sqlite::StoreResult;
using sqlite::StoreRow;
using sqlite::StoreStatus;
using C = sq::SqliteExceptionClass;

// The primary key on path is what record_file's ON CONFLICT(path) clause targets, so the table
// holds at most one row per path and a later mtime replaces the earlier one.
const std::string_view kFileSchema =
    "\nCREATE TABLE files (\n  path TEXT PRIMARY KEY,\n  mtime REAL NOT NULL\n);\n";
// The UNIQUE rule on dedup_key does two jobs: insert_candidates relies on it to skip events
// already stored, and SQLite needs it before the verdict table may reference the column.
// AUTOINCREMENT keeps ids from being reused, so ordering by id follows insertion order.
const std::string_view kFeedbackDdl =
    "\nCREATE TABLE feedback_events (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n  dedup_key TEXT NOT NULL UNIQUE,\n  "
    "source_kind TEXT NOT NULL,\n  session_id TEXT,\n  event_uuid TEXT,\n  occurred_at TEXT NOT NULL,\n  text TEXT "
    "NOT NULL,\n  payload_json TEXT,\n  context_json TEXT NOT NULL,\n  tc_version TEXT,\n  ingested_at TEXT NOT "
    "NULL\n);\nCREATE INDEX idx_feedback_source ON feedback_events(source_kind);\nCREATE INDEX idx_feedback_session "
    "ON feedback_events(session_id);\n";
// Not runnable until {table}, {accepted} and {summary} are replaced. The names put there must
// equal the verdict_table, accepted_column and summary_column of the open store, because the
// queries below splice those in. UNIQUE(dedup_key, role, prompt_version) is the conflict target of
// record_verdict, and SQLite rejects that upsert if no unique constraint matches it.
const std::string_view kVerdictDdlTemplate =
    "\nCREATE TABLE {table} (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n  dedup_key TEXT NOT NULL REFERENCES "
    "feedback_events(dedup_key),\n  role TEXT NOT NULL,\n  prompt_version INTEGER NOT NULL,\n  model TEXT NOT NULL,\n  "
    "category TEXT NOT NULL,\n  {accepted} INTEGER NOT NULL,\n  {summary} TEXT NOT NULL,\n  confidence REAL NOT "
    "NULL,\n  rationale TEXT NOT NULL,\n  canonical_key TEXT,\n  fidelity TEXT NOT NULL CHECK(fidelity IN "
    "('full','summary')),\n  judged_at TEXT NOT NULL,\n  UNIQUE(dedup_key, role, prompt_version)\n);\nCREATE INDEX "
    "idx_{table}_dedup ON {table}(dedup_key);\n";
// The e. prefix obliges a query using this list to alias feedback_events as e. Without it, id and
// dedup_key would be ambiguous in the joins of judged and unjudged, since the verdict table has
// columns of the same names.
const std::string_view kEventColumns =
    "e.id, e.dedup_key, e.source_kind, e.occurred_at, e.text, e.payload_json, e.context_json, e.session_id, "
    "e.event_uuid";

namespace {

// Errors of this class report misuse by the caller, such as a bad configuration or mismatched row
// counts; data_error below is for result rows whose values have an unexpected type or size.
sq::StoreError programming(std::string message) { return sq::store_check_error(std::move(message), C::programming_error); }
sq::StoreError data_error(std::string message) { return sq::store_check_error(std::move(message), C::data_error); }

// Changes ASCII letters alone and leaves other bytes as they are, so the result does not depend on
// the locale and has the same length as the input.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

// Compared with the upper-cased DDL, so entries here must be in upper case or they can never
// match.
constexpr std::string_view kForbiddenDdl[] = {"IF NOT EXISTS", "ALTER TABLE",         "DROP TABLE",
                                              "DROP INDEX",    "DROP TRIGGER",        "DROP VIEW",
                                              "PRAGMA USER_VERSION", "RE_ZIZAVEZOZI_SCHEMA_V1"};

// The filter clause: the store owner's own SQL, spliced as written. A filter meant as one
// condition brings its own parentheses; a top-level OR splits the whole WHERE clause.
std::string filter_suffix(const FeedbackDb& db) {
    // The leading space and AND let this follow an existing WHERE condition directly: a filter of
    // e.id > 5 becomes " AND e.id > 5". With no filter the empty result leaves the statement
    // unchanged.
    return db.event_filter ? " AND " + *db.event_filter : std::string();
}
std::string filter_prefix(const FeedbackDb& db) {
    return db.event_filter ? *db.event_filter + " AND " : std::string();
}

// A missing value is bound as SQL NULL, while an empty string stays an empty string; the two
// remain distinct in the table.
sq::SqlValue optional_text(const std::optional<std::string>& v) {
    return v ? sq::SqlValue(*v) : sq::SqlValue(std::monostate{});
}

}  // namespace

// Checks the configuration before touching the store, so a bad setting is reported without opening
// the file. The expected schema is built from the DDL and the extensions first, then handed to
// open_store together with the path and the identity.
StoreResult<FeedbackDb> open_feedback_db(FeedbackStoreConfig config) {
    RZ_TRY(sq::require_store_path(config.path));
    if (config.schema_identity.empty() || config.schema_identity.size() > 256) {
        return programming("feedback schema identity must contain 1..=256 bytes");
    }
    if (support::trim(config.schema_ddl).empty()) return programming("feedback schema DDL is required");
    const std::string upper = ascii_upper(config.schema_ddl);
    // This is a plain substring search, so a forbidden phrase is refused wherever it stands in the
    // DDL, including inside a comment or a quoted string.
    for (std::string_view forbidden : kForbiddenDdl) {
        if (upper.find(forbidden) != std::string::npos) {
            return programming("feedback schema DDL contains forbidden '" + std::string(forbidden) + "'");
        }
    }
    // Column and table names cannot be bound as SQL parameters. insert_candidates splices these
    // into its statement text, so they must pass the identifier check here; the same holds for the
    // three verdict names checked below.
    for (const auto& column : config.event_columns) RZ_TRY(sq::check_sql_identifier(column));
    for (const auto& path : config.extension_paths) {
        if (path.empty()) return programming("feedback schema extension path must not be empty");
    }
    const sq::ExpectedSchema expected = RZ_TRY(sq::build_expected_schema(config.schema_ddl, config.extension_paths));
    RZ_TRY(sq::check_sql_identifier(config.verdict_table));
    RZ_TRY(sq::check_sql_identifier(config.accepted_column));
    RZ_TRY(sq::check_sql_identifier(config.summary_column));
    // The store is given pointers to expected and config.extension_paths, both of which live until
    // this function returns. foreign_keys is switched on so that the REFERENCES rule of the
    // verdict table is enforced.
    Connection c = RZ_TRY(sq::open_store({.path = config.path,
                                          .schema_identity = config.schema_identity,
                                          .expected = &expected,
                                          .readonly = config.readonly,
                                          .busy_timeout_ms = config.busy_timeout_ms,
                                          .foreign_keys = true,
                                          .extension_paths = &config.extension_paths}));
    // The names are moved out of config only now, after the checks and open_store have read it.
    // The closing false means that no transaction has been begun through this handle.
    return FeedbackDb{std::move(c),
                      std::move(config.verdict_table),
                      std::move(config.accepted_column),
                      std::move(config.summary_column),
                      std::move(config.event_columns),
                      std::move(config.event_filter),
                      false};
}

// Newest first, with the higher id first among equal times. occurred_at is TEXT and compares as
// text, so the order is chronological only while the stored times share one sortable format. An
// empty source_kind still filters, for events whose kind is the empty string; only nullopt selects
// them all.
StoreResult<std::vector<StoreRow>> events(const FeedbackDb& db,
                                                        const std::optional<std::string>& source_kind) {
    static constexpr std::string_view kSelect =
        "SELECT id, source_kind, occurred_at, text, payload_json, context_json, event_uuid, session_id FROM "
        "feedback_events";
    if (source_kind) {
        return sq::query_sql(db.connection,
                             std::string(kSelect) + " WHERE source_kind = ? ORDER BY occurred_at DESC, id DESC",
                             {*source_kind});
    }
    return sq::query_sql(db.connection, std::string(kSelect) + " ORDER BY occurred_at DESC, id DESC");
}

// The limit goes to SQLite as given: 0 yields no rows and a negative value means no limit.
StoreResult<std::vector<StoreRow>> recent(const FeedbackDb& db,
                                                      const std::optional<std::string>& source_kind,
                                                      std::int64_t limit) {
    if (source_kind) {
        return sq::query_sql(db.connection,
                             "SELECT source_kind, occurred_at, text FROM feedback_events WHERE source_kind = ? ORDER "
                             "BY occurred_at DESC, id DESC LIMIT ?",
                             {*source_kind, limit});
    }
    return sq::query_sql(db.connection,
                         "SELECT source_kind, occurred_at, text FROM feedback_events ORDER BY occurred_at DESC, id "
                         "DESC LIMIT ?",
                         {limit});
}

StoreResult<std::vector<std::string>> dedup_keys(const FeedbackDb& db) {
    auto rows = RZ_TRY(sq::query_rows(db.connection, "SELECT dedup_key FROM feedback_events"));
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (auto& row : rows) {
        // Alternative 3 of a SQL value is text, as the std::get shows. The index is tested first
        // because std::get throws on a different alternative.
        if (!row.empty() && row[0].second.index() == 3) keys.push_back(std::move(std::get<3>(row[0].second)));
    }
    return keys;
}

// The inner join drops events without a verdict for this role and prompt version. The configured
// column names are returned as accepted and summary, so readers of the rows need not know what the
// store calls them.
StoreResult<std::vector<StoreRow>> judged(const FeedbackDb& db, std::string_view role,
                                                      std::int64_t prompt_version) {
    const std::string sql = "SELECT " + std::string(kEventColumns) + ", t.category, t." + db.accepted_column +
                            " AS accepted, t.confidence, t." + db.summary_column +
                            " AS summary, t.rationale, t.model FROM feedback_events e JOIN " + db.verdict_table +
                            " t ON t.dedup_key = e.dedup_key WHERE t.role = ? AND t.prompt_version = ?" +
                            filter_suffix(db) + " ORDER BY e.id";
    return sq::query_sql(db.connection, sql, {std::string(role), prompt_version});
}

// Finds events lacking a verdict by a left join whose unmatched rows have a NULL t.id. The role
// and version tests must stay in the ON clause: in WHERE they would discard those very rows. With
// refresh_summary, events judged at summary fidelity are returned too, and verdict_id tells the
// two kinds apart.
StoreResult<std::vector<StoreRow>> unjudged(const FeedbackDb& db, std::string_view role,
                                                        std::int64_t prompt_version, bool refresh_summary,
                                                        std::optional<std::int64_t> limit,
                                                        std::optional<std::int64_t> offset) {
    std::string sql;
    if (refresh_summary) {
        // The parentheses around the OR keep the filter applied to both halves. The sort term t.id
        // IS NOT NULL is 0 for events without a verdict and 1 for the others, so new events come
        // before those awaiting a fuller verdict.
        sql = "SELECT " + std::string(kEventColumns) + ", t.id AS verdict_id FROM feedback_events e LEFT JOIN " +
              db.verdict_table + " t ON t.dedup_key = e.dedup_key AND t.role = ? AND t.prompt_version = ? WHERE " +
              filter_prefix(db) + "(t.id IS NULL OR t.fidelity = 'summary') ORDER BY (t.id IS NOT NULL), e.id";
    } else {
        sql = "SELECT " + std::string(kEventColumns) + " FROM feedback_events e LEFT JOIN " + db.verdict_table +
              " t ON t.dedup_key = e.dedup_key AND t.role = ? AND t.prompt_version = ? WHERE t.id IS NULL" +
              filter_suffix(db) + " ORDER BY e.id";
    }
    // Parameters are bound by position: role and prompt_version belong to the join, so they
    // precede the limit and the offset, which are appended in the same order as their SQL text.
    std::vector<SqlValue> params{std::string(role), prompt_version};
    if (limit) {
        sql += " LIMIT ?";
        params.emplace_back(*limit);
    } else if (offset) {
        // SQLite accepts OFFSET only after a LIMIT, and -1 means unlimited. An offset of 20 with
        // no limit thus ends in LIMIT -1 OFFSET ? with 20 as the third parameter.
        sql += " LIMIT -1";
    }
    if (offset) {
        sql += " OFFSET ?";
        params.emplace_back(*offset);
    }
    return sq::query_sql(db.connection, sql, params);
}

// Returns true when a verdict was inserted or upgraded. A stored summary verdict is replaced by a
// full one; summary over summary, and anything over full, changes no row and returns false. The
// event must already exist, or the foreign key makes the insert fail.
StoreResult<bool> record_verdict(const FeedbackDb& db, const VerdictRow& v) {
    const std::string& a = db.accepted_column;
    const std::string& s = db.summary_column;
    // In the closing WHERE, the bare fidelity is the stored row's value and excluded.fidelity is
    // the incoming one.
    const std::string sql =
        "INSERT INTO " + db.verdict_table + " (dedup_key, role, prompt_version, model, category, " + a + ", " + s +
        ", confidence, rationale, canonical_key, fidelity, judged_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
        "CONFLICT(dedup_key, role, prompt_version) DO UPDATE SET model = excluded.model, category = "
        "excluded.category, " +
        a + " = excluded." + a + ", " + s + " = excluded." + s +
        ", confidence = excluded.confidence, rationale = excluded.rationale, canonical_key = excluded.canonical_key, "
        "fidelity = excluded.fidelity, judged_at = excluded.judged_at WHERE fidelity = 'summary' AND "
        "excluded.fidelity = 'full'";
    // These values follow the column list above, with accepted before summary; accepted is stored
    // as 1 or 0.
    const std::int64_t changed = RZ_TRY(sq::execute_sql(db.connection, sql,
                           {v.dedup_key, v.role, v.prompt_version, v.model, v.category,
                            std::int64_t{v.accepted ? 1 : 0}, v.summary, v.confidence, v.rationale,
                            optional_text(v.canonical_key), v.fidelity, v.judged_at}));
    return changed != 0;
}

// Returns the keys of the rows actually inserted, in input order. The shape of extras is checked
// before any insert, so a mismatch writes nothing. A failure at a later row returns at once
// without undoing earlier ones; a caller wanting all or nothing must hold a transaction and roll
// it back.
StoreResult<std::vector<std::string>> insert_candidates(const FeedbackDb& db, const ValueRows& rows,
                                                              const std::optional<ValueRows>& extras) {
    if (extras) {
        if (extras->size() != rows.size()) {
            return programming("insert_candidates: " + std::to_string(extras->size()) + " extras rows for " +
                               std::to_string(rows.size()) + " candidate rows");
        }
        for (const auto& extra : *extras) {
            if (extra.size() != db.event_columns.size()) {
                return programming("insert_candidates: an extras row has " + std::to_string(extra.size()) +
                                   " values for " + std::to_string(db.event_columns.size()) + " event columns");
            }
        }
    }
    std::vector<std::string> inserted;
    if (rows.empty()) return inserted;
    // Each candidate row must hold its values in this order. Two event columns bring the ten marks
    // to twelve, filled by ten values from the row and two from its extras. Without extras a row
    // is bound as it stands, so it must carry the event column values itself.
    std::string columns =
        "dedup_key, source_kind, session_id, event_uuid, occurred_at, text, payload_json, context_json, tc_version, "
        "ingested_at";
    std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
    for (const auto& column : db.event_columns) {
        columns += ", " + column;
        marks += ", ?";
    }
    const std::string sql =
        "INSERT OR IGNORE INTO feedback_events (" + columns + ") VALUES (" + marks + ") RETURNING dedup_key";
    // Prepared once for the whole call: each row runs as its own statement would.
    auto statement = RZ_TRY(sq::PreparedStatement::prepare(db.connection, sql));
    std::vector<SqlValue> params;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<SqlValue>* row = &rows[i];
        if (extras) {
            params = rows[i];
            params.insert(params.end(), (*extras)[i].begin(), (*extras)[i].end());
            row = &params;
        }
        auto returned = RZ_TRY(statement.query(*row));
        // An ignored insert returns no row from RETURNING, which is how duplicates stay out of the
        // result. A key repeated within the same call is reported once, because its first row is
        // already in the table when the second runs.
        if (!returned.empty() && !returned[0].empty() && returned[0].back().second.index() == 3) {
            inserted.push_back(std::move(std::get<3>(returned[0].back().second)));
        }
    }
    return inserted;
}

// Averages the embeddings recorded under each canonical key, scales each average to length 1, and
// compares every pair of keys by dot product, which for unit vectors is the cosine similarity. The
// work grows with the square of the number of keys.
StoreResult<std::vector<NearDuplicatePair>> near_duplicate_keys(const FeedbackDb& db, std::int64_t prompt_version,
                                                                     double threshold) {
    auto rows = RZ_TRY(sq::query_sql(db.connection,
                                     "SELECT e.canonical_key AS ck, v.embedding AS emb FROM verdict_vectors v JOIN "
                                     "verdict_evidence e ON e.vector_id = v.vector_id WHERE e.prompt_version = ?",
                                     {prompt_version}));
    struct Accumulator {
        std::vector<double> sum;
        std::size_t count = 0;
    };
    // Ordered by bytes, which std::string's comparison is.
    std::map<std::string, Accumulator> keys;
    std::optional<std::size_t> dimension;
    for (const auto& row : rows) {
        auto ck = sq::row_value_by_name(row, "ck");
        if (!ck || ck->index() != 3) return data_error("near-duplicate row missing canonical_key");
        auto emb = sq::row_value_by_name(row, "emb");
        if (!emb || emb->index() != 4) return data_error("near-duplicate row missing embedding");
        const std::string& bytes = std::get<4>(*emb).bytes;
        if (bytes.size() % 4 != 0) {
            return data_error("verdict embedding blob length " + std::to_string(bytes.size()) +
                              " is not a multiple of 4");
        }
        const std::size_t dim = bytes.size() / 4;
        // The first row fixes the dimension for the whole call. A row that disagrees ends it with
        // an error, as the sums and dot products below index vectors in step.
        if (!dimension) dimension = dim;
        if (dim != *dimension) {
            return data_error("verdict embedding dimension " + std::to_string(dim) +
                              " disagrees with sibling dimension " + std::to_string(*dimension));
        }
        Accumulator& acc = keys[std::get<3>(*ck)];
        if (acc.sum.empty()) acc.sum.assign(dim, 0.0);
        for (std::size_t i = 0; i < dim; ++i) {
            std::uint32_t word = 0;
            // Builds the 32-bit word from little-endian bytes whatever the host's byte order: 00
            // 00 80 3F gives 0x3F800000, which is 1.0f. The cast to unsigned char stops bytes of
            // 0x80 and above from being sign-extended over the rest of the word.
            for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
            acc.sum[i] += static_cast<double>(std::bit_cast<float>(word));
        }
        ++acc.count;
    }
    // The pointers refer to keys inside the map, whose nodes do not move; keys must stay alive and
    // unerased for as long as units is used.
    std::vector<std::pair<const std::string*, std::vector<double>>> units;
    units.reserve(keys.size());
    for (auto& [key, acc] : keys) {
        std::vector<double> mean(acc.sum.size());
        double length2 = 0.0;
        for (std::size_t i = 0; i < mean.size(); ++i) {
            mean[i] = acc.sum[i] / static_cast<double>(acc.count);
            length2 += mean[i] * mean[i];
        }
        const double length = std::sqrt(length2);
        // For example, embeddings (1, 0) and (0, 1) under one key average to (0.5, 0.5), with
        // length about 0.707, and become (0.707, 0.707). Against a key at (1, 0) the dot product
        // is about 0.707, which passes a threshold of 0.7 but not one of 0.75.
        for (double& x : mean) x /= length;
        units.emplace_back(&key, std::move(mean));
    }
    std::vector<NearDuplicatePair> pairs;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Starting at i + 1 skips self-comparison and yields each pair once, with the key that
        // sorts first by bytes in first place.
        for (std::size_t j = i + 1; j < units.size(); ++j) {
            double dot = 0.0;
            for (std::size_t d = 0; d < units[i].second.size(); ++d) dot += units[i].second[d] * units[j].second[d];
            if (dot > threshold) pairs.push_back({*units[i].first, *units[j].first, dot});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const NearDuplicatePair& a, const NearDuplicatePair& b) { return a.similarity > b.similarity; });
    return pairs;
}

// Ranks canonical keys by their closest recorded evidence. The query holds the raw bytes of an
// embedding, not search text, and is bound as a blob. vec_distance_cosine is not built into
// SQLite, so the connection needs the extension that provides it.
StoreResult<std::vector<CanonicalKeySuggestion>> suggest_canonical_keys(const FeedbackDb& db,
                                                                               const std::string& query,
                                                                               std::int64_t prompt_version,
                                                                               std::uint64_t k) {
    auto rows = RZ_TRY(sq::query_sql(db.connection,
                                     "SELECT e.canonical_key AS ck, e.evidence_text AS ev, "
                                     "vec_distance_cosine(v.embedding, ?) AS dist FROM verdict_vectors v JOIN "
                                     "verdict_evidence e ON e.vector_id = v.vector_id WHERE e.prompt_version = ? "
                                     "ORDER BY dist",
                                     {sq::Blob{query}, prompt_version}));
    std::vector<CanonicalKeySuggestion> out;
    std::map<std::string, std::size_t> seen;
    for (auto& row : rows) {
        auto ck = sq::row_value_by_name(row, "ck");
        if (!ck || ck->index() != 3) return data_error("suggest row missing canonical_key");
        auto ev = sq::row_value_by_name(row, "ev");
        if (!ev || ev->index() != 3) return data_error("suggest row missing evidence_text");
        auto dist = sq::row_value_by_name(row, "dist");
        if (!dist || dist->index() != 2) return data_error("suggest row missing distance");
        std::string key = std::get<3>(*ck);
        // seen maps a key to its index in out rather than to a reference, since out may reallocate
        // as it grows. try_emplace copies the key, which leaves the local string free to be moved
        // below.
        auto [it, fresh] = seen.try_emplace(key, out.size());
        if (fresh) {
            // Rows arrive nearest first, so the first row of a key carries its smallest distance
            // and sets its score: a distance of 0.25 scores 0.75. Later rows of that key add
            // evidence alone, up to three texts in total.
            out.push_back({std::move(key), 1.0 - std::get<2>(*dist), {std::get<3>(*ev)}});
        } else if (out[it->second].evidence.size() < 3) {
            out[it->second].evidence.push_back(std::get<3>(*ev));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CanonicalKeySuggestion& a, const CanonicalKeySuggestion& b) { return a.score > b.score; });
    // The cut comes after grouping, so k counts distinct keys. A LIMIT in the query would count
    // evidence rows and could return fewer keys than asked for.
    if (k < out.size()) out.resize(static_cast<std::size_t>(k));
    return out;
}

StoreStatus record_file(const FeedbackDb& db, std::string_view path, double mtime) {
    RZ_TRY(sq::query_rows(db.connection,
                          "INSERT INTO files(path, mtime) VALUES(?, ?) ON CONFLICT(path) DO UPDATE SET mtime = "
                          "excluded.mtime",
                          {std::string(path), mtime}));
    return support::Unit{};
}

// The query has no ORDER BY, so callers must not rely on the order of the rows.
StoreResult<std::vector<StoreRow>> list_file_mtimes(const FeedbackDb& db) {
    return sq::query_rows(db.connection, "SELECT path, mtime FROM files");
}

// The three counts are separate statements. Unless the caller holds a transaction, a write from
// another connection may fall between them and leave the per-kind counts not adding up to events.
StoreResult<StoreStats> store_stats(const FeedbackDb& db) {
    StoreStats stats;
    stats.events = RZ_TRY(sq::query_scalar_integer(db.connection, "SELECT COUNT(*) FROM feedback_events"));
    stats.files = RZ_TRY(sq::query_scalar_integer(db.connection, "SELECT COUNT(*) FROM files"));
    stats.per_source_kind = RZ_TRY(sq::query_rows(
        db.connection, "SELECT source_kind, COUNT(*) AS n FROM feedback_events GROUP BY source_kind ORDER BY source_kind"));
    return stats;
}

// IMMEDIATE takes the write lock at the start instead of at the first write, so contention shows
// up here. The flag is set only after the statement succeeds, so a failed begin does not mark a
// transaction as open.
StoreStatus begin_immediate(FeedbackDb& db) {
    RZ_TRY(sq::execute_batch(db.connection, "BEGIN IMMEDIATE"));
    db.in_transaction = true;
    return support::Unit{};
}

// If COMMIT fails, the early return leaves in_transaction set, so
// execute_script_outside_transaction keeps refusing until a later commit or rollback succeeds.
StoreStatus commit(FeedbackDb& db) {
    RZ_TRY(sq::execute_batch(db.connection, "COMMIT"));
    db.in_transaction = false;
    return support::Unit{};
}

StoreStatus rollback(FeedbackDb& db) {
    RZ_TRY(sq::execute_batch(db.connection, "ROLLBACK"));
    db.in_transaction = false;
    return support::Unit{};
}

// The check reads the flag kept by begin_immediate, commit and rollback. A transaction opened by
// raw SQL on the connection does not set it, so transactions should go through those functions.
StoreStatus execute_script_outside_transaction(const FeedbackDb& db, std::string_view script) {
    if (db.in_transaction) return programming("cannot executescript() while a transaction is open");
    return sq::execute_script(db.connection, script);
}

}  // namespace rz::core::feedback
