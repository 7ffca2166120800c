// Reading a score spec and applying it: the short-circuit rules first, then the stages
// that correct a raw score.
#include "core/nlp/score.hpp"

#include "core/filter/filter_spec.hpp"
#include "core/nlp/lexicon.hpp"
#include "core/support/unicode.hpp"
#include "core/value/value.hpp"

namespace rz::core::nlp {

namespace {

using support::Error;
using value::Value;

// Gives nullptr for a non-object as well as for an absent key, so a stage that is a number or a
// string fails with the ordinary "missing" messages.
const Value* member(const Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// An absent member and one with no exact 64-bit integer value give the same error.
support::Result<std::int64_t> read_int(const Value& stage, std::string_view key) {
    const Value* v = member(stage, key);
    std::optional<std::int64_t> n = v != nullptr ? v->exact_i64() : std::nullopt;
    if (!n) return Error::value("score stage missing int '" + std::string(key) + "'");
    return *n;
}

// The patterns of a group member: its string elements (a [label, pattern] pair counts by
// its pattern), each wrapped as a group and joined as alternatives.
support::Result<support::Regex> read_groups(const Value& stage, std::string_view key, bool ignore_case) {
    const Value* groups = member(stage, key);
    if (groups == nullptr || !groups->is_array()) {
        return Error::value("score stage missing array '" + std::string(key) + "'");
    }
    // The flag stands before the first group and so covers every alternative. With ignore_case,
    // ["wtf", ["label", "ugh+"]] becomes "(?i)(?:wtf)|(?:ugh+)". The wrapping keeps a "|" inside
    // one pattern from splitting its neighbours.
    std::string pattern = ignore_case ? "(?i)" : "";
    bool first = true;
    for (const Value& element : groups->as_array()) {
        const Value* text = &element;
        if (element.is_array() && element.size() >= 2) text = &element.as_array()[1];
        if (!text->is_string()) continue;
        // Tracks whether a pattern has been added, not the element's position, so a skipped
        // element leaves no stray "|", which would add an empty alternative.
        if (!first) pattern.push_back('|');
        pattern += "(?:";
        pattern += text->as_string();
        pattern += ")";
        first = false;
    }
    auto compiled = support::Regex::compile(pattern);
    if (!compiled) return Error::value("invalid regex " + pattern + ": " + compiled.error().message);
    return std::move(compiled).value();
}

bool is_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

support::Result<bool> matches(const support::Regex& regex, std::string_view text) { return regex.is_match(text); }

}  // namespace

// Sorts the stages by kind into two lists, each in the order of the spec; where a short-circuit
// rule stands relative to the post stages is therefore lost. The first bad stage fails the whole
// spec, so a caller never gets a partial one.
support::Result<ScoreSpec> parse_score_spec(std::string_view spec_json) {
    auto doc = value::parse_json_text_or_reason(spec_json);
    if (!doc.ok()) return Error::value("invalid score spec json: " + doc.error());
    const Value* stages = member(*doc, "stages");
    if (stages == nullptr || !stages->is_array()) return Error::value("score spec missing 'stages' array");
    ScoreSpec spec;
    for (const Value& stage : stages->as_array()) {
        const Value* kind_value = member(stage, "kind");
        if (kind_value == nullptr || !kind_value->is_string()) return Error::value("score stage missing 'kind'");
        const std::string_view kind = kind_value->as_string();
        if (kind == "FrustrationShortCircuit") {
            auto pattern = RZ_TRY(read_groups(stage, "groups", is_true(member(stage, "ignore_case"))));
            std::int64_t score = RZ_TRY(read_int(stage, "score"));
            spec.short_circuits.push_back({std::move(pattern), score});
        } else if (kind == "PositiveClamp") {
            PositiveClamp clamp;
            clamp.from_score = RZ_TRY(read_int(stage, "from_score"));
            clamp.to_score = RZ_TRY(read_int(stage, "to_score"));
            clamp.max_words = RZ_TRY(read_int(stage, "max_words"));
            spec.post_stages.emplace_back(std::move(clamp));
        } else if (kind == "MildIrritationDemote") {
            // One flag governs both the trigger and the hostile patterns.
            const bool ignore_case = is_true(member(stage, "ignore_case"));
            auto trigger = RZ_TRY(read_groups(stage, "trigger_groups", ignore_case));
            auto hostile = RZ_TRY(read_groups(stage, "hostile_groups", ignore_case));
            std::int64_t from = RZ_TRY(read_int(stage, "from_score"));
            std::int64_t to = RZ_TRY(read_int(stage, "to_score"));
            spec.post_stages.emplace_back(MildIrritationDemote{from, to, std::move(trigger), std::move(hostile)});
        } else if (kind == "ResumeClamp") {
            ResumeClamp clamp;
            // Phrases and strip_trailing are optional here, unlike the members of other stages: a
            // wrong type counts as absent and non-string phrases are dropped. The phrases are
            // stored as written, while a text is normalised before the lookup, so a phrase matches
            // only if it is already in normalised form.
            if (const Value* phrases = member(stage, "phrases"); phrases != nullptr && phrases->is_array()) {
                for (const Value& p : phrases->as_array())
                    if (p.is_string()) clamp.phrases.emplace(p.as_string());
            }
            if (const Value* strip = member(stage, "strip_trailing"); strip != nullptr && strip->is_string()) {
                clamp.strip_trailing = std::string(strip->as_string());
            }
            clamp.to_score = RZ_TRY(read_int(stage, "to_score"));
            spec.post_stages.emplace_back(std::move(clamp));
        } else {
            return Error::value("unknown score stage kind: " + std::string(kind));
        }
    }
    return spec;
}

// Rules form the outer loop, so rule order beats text order. With rule A scoring -2 and rule B
// scoring -5, a bucket whose first text matches B and second matches A gives -2. An empty bucket
// or rule list gives no score.
support::Result<std::optional<std::int64_t>> short_circuit_score(const ScoreSpec& spec,
                                                                 std::span<const std::string> bucket) {
    for (const ShortCircuitRule& rule : spec.short_circuits) {
        for (const std::string& text : bucket) {
            if (RZ_TRY(matches(rule.pattern, text))) return std::optional<std::int64_t>(rule.score);
        }
    }
    return std::optional<std::int64_t>();
}

// Each stage sees the score left by the one before, so their order matters: with a raw score of 2,
// a stage from 2 to 1 followed by one from 1 to 0 ends at 0, and the reverse order ends at 1.
// Every stage leaves the score alone when the bucket is empty.
support::Result<std::int64_t> apply_score_stages(const ScoreSpec& spec, std::span<const std::string> bucket,
                                                 std::int64_t raw) {
    std::int64_t score = raw;
    for (const PostStage& stage : spec.post_stages) {
        if (const auto* clamp = std::get_if<PositiveClamp>(&stage)) {
            // Tested first so that the language model is not run for a score the stage would not
            // change.
            if (bucket.empty() || score != clamp->from_score) continue;
            for (const std::string& text : bucket) {
                // The negative test must precede the cast: -1 as an unsigned number is the largest
                // value and would let every text through. With max_words 3, a text of three words
                // still qualifies and one of four does not.
                if (clamp->max_words < 0 || support::count_words(text) > static_cast<std::uint64_t>(clamp->max_words)) continue;
                // A strongly positive text does not earn the clamp, but the search goes on; a
                // single short text without such a word is enough to lower the score.
                if (RZ_TRY(text_has_strong_polarity(text, false))) continue;
                score = clamp->to_score;
                break;
            }
        } else if (const auto* demote = std::get_if<MildIrritationDemote>(&stage)) {
            if (bucket.empty() || score != demote->from_score) continue;
            for (const std::string& text : bucket) {
                // Both tests look at the same text: a hostile match rules out only the text it is
                // in, and another text may still cause the demotion. The patterns run before the
                // language model, which is much the costlier test.
                if (!RZ_TRY(matches(demote->trigger, text)) || RZ_TRY(matches(demote->hostile, text))) continue;
                if (RZ_TRY(text_has_strong_polarity(text, true))) continue;
                score = demote->to_score;
                break;
            }
        } else if (const auto* resume = std::get_if<ResumeClamp>(&stage)) {
            // This stage has no from_score: one matching text replaces whatever score the earlier
            // stages left.
            if (resume->phrases.empty()) continue;
            for (const std::string& text : bucket) {
                if (resume->phrases.contains(filter::normalize_phrase_text(text, resume->strip_trailing))) {
                    score = resume->to_score;
                    break;
                }
            }
        }
    }
    return score;
}

}  // namespace rz::core::nlp
