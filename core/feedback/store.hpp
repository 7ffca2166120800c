// The feedback store database: its configuration, the guarded open, and the fixed reads
// and writes over candidate events, verdicts and evidence embeddings. The caller owns the
// schema; the store splices only checked identifiers and the configured event filter
// (kept inside its own parentheses) into its SQL, and binds every value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/statement.hpp"

namespace rz::core::feedback {

// The standard definitions a caller's schema is normally made of.
extern const std::string_view kFileSchema;
extern const std::string_view kFeedbackDdl;
extern const std::string_view kVerdictDdlTemplate;
extern const std::string_view kEventColumns;

// Five seconds, in milliseconds like the config field it seeds.
inline constexpr std::uint64_t kDefaultBusyTimeoutMs = 5000;

// Passed by value to open_feedback_db, so the caller can move it in. The verdict table name, the
// two column names, the event columns and the event filter have matching fields in FeedbackDb; the
// path, schema, extensions, read-only flag and timeout do not.
struct FeedbackStoreConfig {
    std::string path;
    std::string schema_identity;
    std::string schema_ddl;
    std::vector<std::string> event_columns;
    std::vector<std::string> extension_paths;
    std::string verdict_table;
    std::string accepted_column;
    std::string summary_column;
    // This is SQL text, not a value to bind. Its own parentheses keep it one unit: with a filter
    // of a OR b, a further AND condition applies to both sides instead of to b alone.
    std::optional<std::string> event_filter;
    bool readonly = false;
    std::uint64_t busy_timeout_ms = kDefaultBusyTimeoutMs;
};

// The open handle that every read and write below takes. It carries the connection together with
// the names and the filter that the SQL is built from, so calls need no config.
struct FeedbackDb {
    sqlite::Connection connection;
    std::string verdict_table;
    std::string accepted_column;
    std::string summary_column;
    std::vector<std::string> event_columns;
    std::optional<std::string> event_filter;
    // The transaction functions take the handle by non-const reference because they update this
    // flag; the reads and writes take it const and so cannot change it.
    bool in_transaction = false;
};

sqlite::StoreResult<FeedbackDb> open_feedback_db(FeedbackStoreConfig config);

sqlite::StoreResult<std::vector<sqlite::StoreRow>> events(const FeedbackDb& db, const std::optional<std::string>& source_kind);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> recent(const FeedbackDb& db, const std::optional<std::string>& source_kind,
                                                      std::int64_t limit);
sqlite::StoreResult<std::vector<std::string>> dedup_keys(const FeedbackDb& db);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> judged(const FeedbackDb& db, std::string_view role,
                                                      std::int64_t prompt_version);
// Unlike recent, which requires a limit, this call lets limit and offset each be left out.
sqlite::StoreResult<std::vector<sqlite::StoreRow>> unjudged(const FeedbackDb& db, std::string_view role,
                                                        std::int64_t prompt_version, bool refresh_summary,
                                                        std::optional<std::int64_t> limit,
                                                        std::optional<std::int64_t> offset);

// The scalar fields have defaults, so a partly filled row never holds indeterminate values:
// version 0, not accepted, confidence 0.0. Only canonical_key is optional, which keeps "no key"
// distinct from an empty key.
struct VerdictRow {
    std::string dedup_key;
    std::string role;
    std::int64_t prompt_version = 0;
    std::string model;
    std::string category;
    bool accepted = false;
    std::string summary;
    double confidence = 0.0;
    std::string rationale;
    std::optional<std::string> canonical_key;
    std::string fidelity;
    std::string judged_at;
};
// Failure and a false answer are separate outcomes here: check the result for an error before
// reading the bool.
sqlite::StoreResult<bool> record_verdict(const FeedbackDb& db, const VerdictRow& verdict);

using ValueRows = std::vector<std::vector<sqlite::SqlValue>>;
// The outer vector holds rows and the inner one a row's values. The extras are optional as a
// whole, so nullopt and an empty list are different inputs.
sqlite::StoreResult<std::vector<std::string>> insert_candidates(const FeedbackDb& db, const ValueRows& rows,
                                                              const std::optional<ValueRows>& extras);

struct NearDuplicatePair {
    std::string first;
    std::string second;
    double similarity = 0.0;
};
sqlite::StoreResult<std::vector<NearDuplicatePair>> near_duplicate_keys(const FeedbackDb& db, std::int64_t prompt_version,
                                                                     double threshold);

struct CanonicalKeySuggestion {
    std::string canonical_key;
    double score = 0.0;
    std::vector<std::string> evidence;
};
sqlite::StoreResult<std::vector<CanonicalKeySuggestion>> suggest_canonical_keys(const FeedbackDb& db,
                                                                               const std::string& query,
                                                                               std::int64_t prompt_version,
                                                                               std::uint64_t k);

// Files and statistics.
sqlite::StoreStatus record_file(const FeedbackDb& db, std::string_view path, double mtime);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> list_file_mtimes(const FeedbackDb& db);
struct StoreStats {
    std::int64_t events = 0;
    std::int64_t files = 0;
    std::vector<sqlite::StoreRow> per_source_kind;
};
sqlite::StoreResult<StoreStats> store_stats(const FeedbackDb& db);

// The explicit transaction of the store; the flag follows only successful statements.
sqlite::StoreStatus begin_immediate(FeedbackDb& db);
sqlite::StoreStatus commit(FeedbackDb& db);
sqlite::StoreStatus rollback(FeedbackDb& db);
// The handle is const here, so running a script leaves in_transaction as it was.
sqlite::StoreStatus execute_script_outside_transaction(const FeedbackDb& db, std::string_view script);

}  // namespace rz::core::feedback
