// Score specs: rules that give a bucket of texts a fixed score when it matches frustration
// patterns, and post-processing stages that correct a raw score with patterns, word counts,
// phrases and the sentiment lexicon.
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

namespace rz::core::nlp {

struct ShortCircuitRule {
    support::Regex pattern;
    std::int64_t score = 0;
};

struct PositiveClamp {
    std::int64_t from_score = 0;
    std::int64_t to_score = 0;
    std::int64_t max_words = 0;
};

struct MildIrritationDemote {
    std::int64_t from_score = 0;
    std::int64_t to_score = 0;
    support::Regex trigger;
    support::Regex hostile;
};

struct ResumeClamp {
    std::int64_t to_score = 0;
    std::set<std::string, std::less<>> phrases;
    std::string strip_trailing;
};

using PostStage = std::variant<PositiveClamp, MildIrritationDemote, ResumeClamp>;

struct ScoreSpec {
    std::vector<ShortCircuitRule> short_circuits;
    std::vector<PostStage> post_stages;
};

// The errors: "invalid score spec json: {}", "score spec missing 'stages' array",
// "score stage missing 'kind'", "unknown score stage kind: {}", "score stage missing int
// '{}'", "score stage missing array '{}'" and "invalid regex {}: {}".
support::Result<ScoreSpec> parse_score_spec(std::string_view spec_json);

// The score of the first rule one of whose texts matches, or none.
support::Result<std::optional<std::int64_t>> short_circuit_score(const ScoreSpec& spec,
                                                                 std::span<const std::string> bucket);

// The raw score after every post stage in order; the error is the language model's.
support::Result<std::int64_t> apply_score_stages(const ScoreSpec& spec, std::span<const std::string> bucket,
                                                 std::int64_t raw);

}  // namespace rz::core::nlp
