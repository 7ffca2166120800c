// The mining spec: which detectors run, the tool-name sets they use, the confidence stages
// that score a mined text, and the review formats that find code-review comments.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/support/regex.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/names.hpp"
#include "core/value/value.hpp"

namespace rz::core::mining {

using StringSet = std::set<std::string, std::less<>>;

struct Base {
    double band = 0;
    std::string reason;
};
struct BumpIfSubstantive {
    support::Regex groups;
    double delta = 0;
    std::uint64_t min_words = 0;
    std::string reason;
};
struct DemoteIfHedged {
    support::Regex groups;
    double delta = 0;
    std::string reason;
};
struct DemoteIfShort {
    std::uint64_t max_words = 0;
    double delta = 0;
    std::string reason;
};
struct BumpIfProximate {
    std::int64_t within = 0;
    double delta = 0;
    std::string reason;
};
struct NoiseIfStructural {
    support::Regex groups;
    double band = 0;
    std::string reason;
};

using ConfidenceStage =
    std::variant<Base, BumpIfSubstantive, DemoteIfHedged, DemoteIfShort, BumpIfProximate, NoiseIfStructural>;

struct MiningSignal {
    std::vector<std::string> reasons;
    double confidence = 0;
    bool durable = true;
    bool operator==(const MiningSignal&) const = default;
};

// (anchor index, trigger index) for the proximity stage.
struct Proximity {
    std::uint64_t anchor = 0;
    std::optional<std::uint64_t> trigger;
};

struct RegexFormat {
    std::string name;
    support::Regex regex;
    std::optional<std::uint64_t> file_group;
    std::optional<std::uint64_t> line_start_group;
    std::optional<std::uint64_t> line_end_group;
    std::vector<std::uint64_t> comment_groups;
    std::string join = " ";
};

struct StructuredFormat {
    std::string name;
    std::vector<std::string> file_keys;
    std::vector<std::string> line_keys;
    std::vector<std::string> comment_keys;
    std::vector<std::string> fix_keys;
    std::vector<std::string> finding_keys;
};

struct ReviewFormats {
    std::vector<RegexFormat> regex_formats;
    std::vector<StructuredFormat> structured_formats;
    StringSet surfaces;
};

struct MiningSpec {
    std::vector<ConfidenceStage> user_message;
    std::vector<ConfidenceStage> calibrated;
    ReviewFormats review;
    StringSet detectors;
    toolcall::NameSet edit_tools;
    toolcall::NameSet plan_tools;
    toolcall::NameSet denial_excluded_tools;
    toolcall::NameSet subagent_tools;
    std::uint64_t reentry_lookback = 0;
    // Names of the Python-defined review formats, installed by the entry points; the
    // formats themselves stay with the caller (see engine.hpp).
    std::vector<std::string> callable_formats;
};

support::Result<MiningSpec> parse_mining_spec(std::string_view spec_json);
support::Result<std::vector<ConfidenceStage>> read_conf_stages(const value::Value& value);
support::Result<ReviewFormats> read_review_formats(const value::Value& review);
support::Result<RegexFormat> parse_review_regex(const value::Value& entry);
support::Result<StructuredFormat> parse_structured_format(const value::Value& entry);

MiningSignal evaluate_stages(std::span<const ConfidenceStage> stages, std::string_view text, MiningSignal start,
                             std::optional<Proximity> proximity);

// Value readers shared by the spec and review-format readers. A value that is not an
// object reads as one without keys.
StringSet read_spec_string_set(const value::Value& obj, std::string_view key);
std::vector<std::string> read_spec_string_list(const value::Value& obj, std::string_view key);
support::Result<double> read_stage_float(const value::Value& obj, std::string_view key);
support::Result<std::string> read_stage_string(const value::Value& obj, std::string_view key);
support::Result<const value::Value*> read_stage_groups(const value::Value& obj);
std::optional<std::uint64_t> read_optional_unsigned(const value::Value& obj, std::string_view key);
const value::Value* first_non_null_member(const value::Value& obj, std::span<const std::string> keys);
// A string unchanged, True/False, integers in decimal, other numbers in plain shortest
// decimal notation, null and containers as compact JSON.
std::string json_value_text(const value::Value& value);

}  // namespace rz::core::mining
