// The corrections ledger database: one table of code corrections behind the schema guard,
// its opening, its queries and the insertion of one correction. Both the Python ledger
// class and the command line's corrections subcommands run these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/files.hpp"
#include "core/sqlite/statement.hpp"

namespace rz::core::corrections {

extern const std::string_view kLedgerDdl;
inline constexpr std::string_view kLedgerIdentity = "tc-transcript-corrections";

struct CorrectionRecord {
    std::int64_t ts_ms = 0;
    std::string session_id;
    std::string source;
    std::string anchor_uuid;
    std::optional<std::string> incorrect_digest;
    std::string incorrect_file;
    std::string incorrect_old;
    std::string incorrect_new;
    std::optional<std::string> correction_origin;
    std::optional<std::string> correction_file;
    std::optional<std::string> correction_old;
    std::optional<std::string> correction_new;
    std::optional<std::string> correction_commit;
    std::optional<std::string> correction_text;
    double overlap = 0.0;
    std::string detail_json = "{}";
};

// The ledger at `path`: a caller's path opens as given; the command line's ledger at its
// fixed location (default_ledger_path) is never opened through a link.
sqlite::StoreResult<sqlite::Connection> open_corrections_db(std::string_view path,
                                                            sqlite::StorePlace place = sqlite::StorePlace::caller_given);

// The selections of the ledger's queries, each "SELECT * ... ORDER BY ts_ms, id".
sqlite::StoreResult<std::vector<sqlite::StoreRow>> corrections_since_query(const sqlite::Connection& c, std::int64_t since_ms,
                                                           const std::optional<std::string>& source);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> corrections_for_session(const sqlite::Connection& c, std::string_view session_id);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> corrections_for_anchor(const sqlite::Connection& c, std::string_view session_id,
                                                          std::string_view anchor_uuid);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> corrections_by_digest(const sqlite::Connection& c, std::string_view session_id,
                                                         std::string_view incorrect_digest);
sqlite::StoreResult<std::vector<sqlite::StoreRow>> corrections_for_repo(const sqlite::Connection& c, std::string_view repo);

// Whether a detail text, JSON as Python's json.dumps writes it, holds NaN, Infinity or
// -Infinity. Those words are not JSON: SQLite's JSON functions refuse the stored text, and
// with it every query of the ledger by repository.
bool detail_has_non_finite_number(std::string_view detail_json) noexcept;
inline constexpr std::string_view kNonFiniteDetailMessage =
    "correction detail holds NaN or Infinity, which JSON cannot store";

// Inserts one correction; a record whose (session, anchor, digest) is stored already is
// no error. A NaN or infinite overlap, a detail holding a non-finite number, or an origin
// outside session, git and review is refused with an error rather than skipped in silence
// or stored in a form the ledger's own queries cannot read back.
sqlite::StoreStatus insert_correction(const sqlite::Connection& c, const CorrectionRecord& record);

}  // namespace rz::core::corrections
