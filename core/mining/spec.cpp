// Reading a mining spec from its JSON text (detector switches, tool-name sets, confidence
// stages, review formats) and scoring a mined text through its confidence stages.
#include "core/mining/spec.hpp"

#include <cmath>

#include "core/filter/filter_spec.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::mining {

namespace {

using support::Error;
using value::Kind;
using value::Value;

// Looks a key up on a value of any kind: a non-object gives nullptr just as a missing key does, so
// callers need no object check. A key holding JSON null still gives a non-null pointer.
const Value* member(const Value& obj, std::string_view key) { return obj.is_object() ? obj.find(key) : nullptr; }

// Accepts just the literal JSON true. A missing key, the string "true" or the number 1 reads as
// false and raises no error.
bool is_json_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> plain_unsigned(const Value* v) {
    // Rejects by spelling, not by value: 3 is accepted, while 3.0 and 3e0 give no result.
    if (v == nullptr || v->has_fraction_or_exponent()) return std::nullopt;
    if (v->kind() == Kind::u64) return v->as_u64();
    // The sign test comes before the cast, so -1 gives no result instead of wrapping to a huge
    // unsigned number.
    if (v->kind() == Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return std::nullopt;
}

// One message serves each way an integer can fail to read, so a negative or fractional value is
// reported as missing too.
Error missing_int(std::string_view key) { return Error::value("conf stage missing int '" + std::string(key) + "'"); }

// Makes an integer mandatory: the nullopt that plain_unsigned gives for absent, negative or
// fractional values becomes an error naming the key.
support::Result<std::uint64_t> read_stage_unsigned(const Value& obj, std::string_view key) {
    auto n = plain_unsigned(member(obj, key));
    if (!n) return missing_int(key);
    return *n;
}

// Goes through exact_i64 rather than plain_unsigned because its result is signed, so a negative
// number is not refused for its sign.
support::Result<std::int64_t> read_stage_signed(const Value& obj, std::string_view key) {
    const Value* v = member(obj, key);
    auto n = v != nullptr ? v->exact_i64() : std::nullopt;
    if (!n) return missing_int(key);
    return *n;
}

// Folds all of a stage's phrase groups into one compiled regex, so scoring needs a single search
// per stage. A missing array and a pattern that fails to compile both end the stage read with an
// error.
support::Result<support::Regex> read_groups_pattern(const Value& obj, bool ignore_case) {
    const Value* groups = RZ_TRY(read_stage_groups(obj));
    return filter::compile_phrase_groups(*groups, ignore_case);
}

// Builds one stage from its JSON object, choosing the alternative by the exact, case-sensitive
// "kind". Fields are read one at a time and the first failure returns at once, so a stage with
// several bad fields reports just the one read first.
support::Result<ConfidenceStage> read_stage(const Value& obj) {
    // Affects only the kinds that compile groups; for the others the flag is read and has no
    // effect.
    const bool ignore_case = is_json_true(member(obj, "ignore_case"));
    const Value* kind_value = member(obj, "kind");
    if (kind_value == nullptr || !kind_value->is_string()) return Error::value("conf stage missing 'kind'");
    const std::string_view kind = kind_value->as_string();
    if (kind == "Base") {
        Base s;
        s.band = RZ_TRY(read_stage_float(obj, "band"));
        s.reason = RZ_TRY(read_stage_string(obj, "reason"));
        return ConfidenceStage{std::move(s)};
    }
    if (kind == "BumpIfSubstantive") {
        auto groups = RZ_TRY(read_groups_pattern(obj, ignore_case));
        double delta = RZ_TRY(read_stage_float(obj, "delta"));
        std::uint64_t min_words = RZ_TRY(read_stage_unsigned(obj, "min_words"));
        std::string reason = RZ_TRY(read_stage_string(obj, "reason"));
        // Positional initialisation: the arguments must follow the member order in spec.hpp.
        // Swapping members there without changing this line could put a number in the wrong field.
        return ConfidenceStage{BumpIfSubstantive{std::move(groups), delta, min_words, std::move(reason)}};
    }
    if (kind == "DemoteIfHedged") {
        auto groups = RZ_TRY(read_groups_pattern(obj, ignore_case));
        double delta = RZ_TRY(read_stage_float(obj, "delta"));
        std::string reason = RZ_TRY(read_stage_string(obj, "reason"));
        return ConfidenceStage{DemoteIfHedged{std::move(groups), delta, std::move(reason)}};
    }
    if (kind == "DemoteIfShort") {
        std::uint64_t max_words = RZ_TRY(read_stage_unsigned(obj, "max_words"));
        double delta = RZ_TRY(read_stage_float(obj, "delta"));
        std::string reason = RZ_TRY(read_stage_string(obj, "reason"));
        return ConfidenceStage{DemoteIfShort{max_words, delta, std::move(reason)}};
    }
    if (kind == "BumpIfProximate") {
        std::int64_t within = RZ_TRY(read_stage_signed(obj, "within"));
        double delta = RZ_TRY(read_stage_float(obj, "delta"));
        std::string reason = RZ_TRY(read_stage_string(obj, "reason"));
        return ConfidenceStage{BumpIfProximate{within, delta, std::move(reason)}};
    }
    if (kind == "NoiseIfStructural") {
        auto groups = RZ_TRY(read_groups_pattern(obj, ignore_case));
        double band = RZ_TRY(read_stage_float(obj, "band"));
        std::string reason = RZ_TRY(read_stage_string(obj, "reason"));
        return ConfidenceStage{NoiseIfStructural{std::move(groups), band, std::move(reason)}};
    }
    // An unrecognised kind fails the whole spec instead of being skipped, so a misspelt stage
    // cannot silently change the scores.
    return Error::value("unknown conf stage kind: " + std::string(kind));
}

// A search that fails inside the regex engine counts as no match. For DemoteIfHedged and
// NoiseIfStructural the stage then does nothing, while BumpIfSubstantive, which needs the absence
// of a match, may still apply.
bool search(const support::Regex& regex, std::string_view text) {
    auto found = regex.is_match(text);
    return found.ok() && found.value();
}

// Adds the delta and clamps to 0..1 after each stage, not once at the end, so stage order matters.
// From 0.9, +0.25 then -0.25 gives 1 and then 0.75; the reverse order gives 0.65 and then 0.9. The
// reason is recorded even when clamping leaves the confidence unchanged.
void apply_delta(MiningSignal& signal, double delta, const std::string& reason) {
    double x = signal.confidence + delta;
    if (x < 0) x = 0;
    signal.confidence = x > 1 ? 1 : x;
    signal.reasons.push_back(reason);
}

}  // namespace

// A missing key or a non-array gives an empty set, and elements that are not strings are skipped.
// Duplicates collapse, so the size may be smaller than the array's.
StringSet read_spec_string_set(const Value& obj, std::string_view key) {
    StringSet out;
    const Value* v = member(obj, key);
    if (v == nullptr || !v->is_array()) return out;
    for (const Value& e : v->as_array())
        if (e.is_string()) out.emplace(e.as_string());
    return out;
}

// Same leniency as read_spec_string_set, but order and duplicates are kept. Order matters for key
// lists, since first_non_null_member tries keys from the front.
std::vector<std::string> read_spec_string_list(const Value& obj, std::string_view key) {
    std::vector<std::string> out;
    const Value* v = member(obj, key);
    if (v == nullptr || !v->is_array()) return out;
    for (const Value& e : v->as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// Any JSON number will do, so a band written as 1 is read as 1.0. A value of another type is
// reported as missing.
support::Result<double> read_stage_float(const Value& obj, std::string_view key) {
    const Value* v = member(obj, key);
    if (v == nullptr || !v->is_number()) return Error::value("conf stage missing float '" + std::string(key) + "'");
    return v->number_as_double();
}

support::Result<std::string> read_stage_string(const Value& obj, std::string_view key) {
    const Value* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return Error::value("conf stage missing string '" + std::string(key) + "'");
    return std::string(v->as_string());
}

// Hands back a pointer into the JSON tree, not a copy, so the document must outlive its use. Only
// the array itself is checked here; its elements are left to the caller.
support::Result<const Value*> read_stage_groups(const Value& obj) {
    const Value* v = member(obj, "groups");
    if (v == nullptr || !v->is_array()) return Error::value("conf stage missing array 'groups'");
    return v;
}

std::optional<std::uint64_t> read_optional_unsigned(const Value& obj, std::string_view key) {
    return plain_unsigned(member(obj, key));
}

// The first key with a usable value wins, and JSON null counts as absent. With keys a, b and the
// object {"a": null, "b": 3} the result is 3; an empty string, false or 0 under a would have won
// instead.
const Value* first_non_null_member(const Value& obj, std::span<const std::string> keys) {
    for (const std::string& key : keys) {
        const Value* v = member(obj, key);
        if (v != nullptr && !v->is_null()) return v;
    }
    return nullptr;
}

std::string json_value_text(const Value& v) {
    switch (v.kind()) {
        case Kind::string: return std::string(v.as_string());
        // Booleans take Python's capitalised spelling, not JSON's.
        case Kind::boolean: return v.as_bool() ? "True" : "False";
        case Kind::i64:
            // Plain integers are printed from the integer itself, since a double cannot hold every
            // integer above 2^53. Numbers with a fraction or exponent break out to the double path
            // below.
            if (!v.has_fraction_or_exponent()) return std::to_string(v.as_i64());
            break;
        case Kind::u64:
            if (!v.has_fraction_or_exponent()) return std::to_string(v.as_u64());
            break;
        case Kind::f64: break;
        default: {
            std::string out;
            value::append_compact_json(v, out);
            return out;
        }
    }
    const double d = v.number_as_double();
    // This sign prefix serves infinity and NaN only, giving "-inf" for negative infinity. For
    // finite numbers it is cleared again and d is passed on with its own sign.
    std::string out = std::signbit(d) ? "-" : "";
    if (!std::isfinite(d)) return out + (std::isnan(d) ? "NaN" : "inf");
    out.clear();
    support::append_plain_decimal(d, out);
    return out;
}

// Keeps the array order, which evaluate_stages depends on. An empty array is valid and gives no
// stages; one bad stage discards the whole list.
support::Result<std::vector<ConfidenceStage>> read_conf_stages(const Value& value) {
    const Value* stages = member(value, "stages");
    if (stages == nullptr || !stages->is_array()) return Error::value("confidence spec missing 'stages' array");
    std::vector<ConfidenceStage> out;
    for (const Value& e : stages->as_array()) out.push_back(RZ_TRY(read_stage(e)));
    return out;
}

// Joins the second element of each group pair into one alternation: [["a","x+"],["b","y"]] becomes
// (?:x+)|(?:y). The wrappers capture nothing, so the group numbers read below count capturing
// groups from left to right across the entire joined pattern, not within one alternative.
support::Result<RegexFormat> parse_review_regex(const Value& entry) {
    std::string name = RZ_TRY(read_stage_string(entry, "name"));
    const Value* groups = RZ_TRY(read_stage_groups(entry));
    std::string body;
    for (const Value& g : groups->as_array()) {
        // Entries without a string in second place are passed over without an error.
        if (!g.is_array() || g.size() < 2 || !g.as_array()[1].is_string()) continue;
        // Tests the body rather than a loop index, so skipped leading entries leave no stray '|',
        // which would add an alternative that matches empty text.
        if (!body.empty()) body.push_back('|');
        body += "(?:";
        body += g.as_array()[1].as_string();
        body += ")";
    }
    const bool multiline = is_json_true(member(entry, "multiline"));
    const bool ignore_case = is_json_true(member(entry, "ignore_case"));
    // The flags stand before the body so that they cover all alternatives; with both set the
    // pattern starts (?m)(?i).
    const std::string pattern = std::string(multiline ? "(?m)" : "") + (ignore_case ? "(?i)" : "") + body;
    auto compiled = support::Regex::compile(pattern);
    if (!compiled) return Error::value("invalid review regex " + pattern + ": " + compiled.error().message);
    RegexFormat f{std::move(name), std::move(compiled).value(), std::nullopt, std::nullopt, std::nullopt, {}, " "};
    // An absent or unusable group number stays unset rather than failing the format.
    f.file_group = read_optional_unsigned(entry, "file_group");
    f.line_start_group = read_optional_unsigned(entry, "line_start_group");
    f.line_end_group = read_optional_unsigned(entry, "line_end_group");
    if (const Value* list = member(entry, "comment_groups"); list != nullptr && list->is_array()) {
        // Order is kept and unusable numbers are dropped: [2, -1, 4] gives groups 2 and 4.
        for (const Value& n : list->as_array())
            if (auto u = plain_unsigned(&n)) f.comment_groups.push_back(*u);
    }
    if (const Value* join = member(entry, "join"); join != nullptr && join->is_string()) {
        f.join = std::string(join->as_string());
    }
    return f;
}

// Only the name is required. A missing key list reads as an empty one, so the two cannot be told
// apart afterwards.
support::Result<StructuredFormat> parse_structured_format(const Value& entry) {
    StructuredFormat f;
    f.name = RZ_TRY(read_stage_string(entry, "name"));
    f.file_keys = read_spec_string_list(entry, "file_keys");
    f.line_keys = read_spec_string_list(entry, "line_keys");
    f.comment_keys = read_spec_string_list(entry, "comment_keys");
    f.fix_keys = read_spec_string_list(entry, "fix_keys");
    f.finding_keys = read_spec_string_list(entry, "finding_keys");
    return f;
}

// Each part is optional and defaults to empty, but a listed format that fails to parse fails the
// whole read.
support::Result<ReviewFormats> read_review_formats(const Value& review) {
    ReviewFormats formats;
    if (const Value* list = member(review, "regex_formats"); list != nullptr && list->is_array()) {
        for (const Value& e : list->as_array()) formats.regex_formats.push_back(RZ_TRY(parse_review_regex(e)));
    }
    if (const Value* list = member(review, "structured_formats"); list != nullptr && list->is_array()) {
        for (const Value& e : list->as_array())
            formats.structured_formats.push_back(RZ_TRY(parse_structured_format(e)));
    }
    formats.surfaces = read_spec_string_set(review, "surfaces");
    return formats;
}

// Reads the sections in a fixed order and stops at the first error. Detector and tool-name sets
// may be absent and are then empty, while reentry_lookback, provenance, user_message, calibrated
// and review must be present. callable_formats is left empty for the entry points to fill.
support::Result<MiningSpec> parse_mining_spec(std::string_view spec_json) {
    auto doc = value::parse_json_text_or_reason(spec_json, {.keep_number_text = true});
    if (!doc.ok()) return Error::value("invalid mining spec json: " + doc.error());
    MiningSpec spec;
    spec.detectors = read_spec_string_set(*doc, "detectors");
    auto lookback = plain_unsigned(member(*doc, "reentry_lookback"));
    if (!lookback) return Error::value("mining spec missing 'reentry_lookback'");
    spec.reentry_lookback = *lookback;
    auto tool_set = [&](const Value& obj, std::string_view key) {
        StringSet names = read_spec_string_set(obj, key);
        return toolcall::NameSet(names.begin(), names.end());
    };
    spec.edit_tools = tool_set(*doc, "edit_tools");
    spec.plan_tools = tool_set(*doc, "plan_tools");
    spec.denial_excluded_tools = tool_set(*doc, "denial_excluded_tools");
    const Value* provenance = member(*doc, "provenance");
    // Only presence is tested: a provenance value that is not an object passes and gives an empty
    // subagent_tools.
    if (provenance == nullptr) return Error::value("mining spec missing 'provenance'");
    spec.subagent_tools = tool_set(*provenance, "subagent_tools");
    const Value* user_message = member(*doc, "user_message");
    if (user_message == nullptr) return Error::value("mining spec missing 'user_message'");
    spec.user_message = RZ_TRY(read_conf_stages(*user_message));
    const Value* calibrated = member(*doc, "calibrated");
    if (calibrated == nullptr) return Error::value("mining spec missing 'calibrated'");
    spec.calibrated = RZ_TRY(read_conf_stages(*calibrated));
    const Value* review = member(*doc, "review");
    if (review == nullptr) return Error::value("mining spec missing 'review'");
    spec.review = RZ_TRY(read_review_formats(*review));
    return spec;
}

// Scores a text in two passes: structural noise first, then the other stages in list order. With
// Base 0.5 and DemoteIfShort (max_words 3, delta -0.2), a two-word text goes to 0.5 and then to
// 0.3, with both reasons recorded after those of the start signal.
MiningSignal evaluate_stages(std::span<const ConfidenceStage> stages, std::string_view text, MiningSignal start,
                             std::optional<Proximity> proximity) {
    // Noise overrides everything, wherever it stands in the list, so it needs its own pass. The
    // first matching noise stage decides.
    for (const ConfidenceStage& stage : stages) {
        if (const auto* noise = std::get_if<NoiseIfStructural>(&stage); noise && search(noise->groups, text)) {
            // The start signal's reasons and confidence are dropped here; only its durable flag
            // survives.
            return MiningSignal{{noise->reason}, noise->band, start.durable};
        }
    }
    // The start signal is moved from here on and must not be read below.
    MiningSignal signal = std::move(start);
    const std::size_t words = support::count_words(text);
    for (const ConfidenceStage& stage : stages) {
        if (const auto* s = std::get_if<Base>(&stage)) {
            // Base replaces the confidence instead of adding to it, so deltas applied before it
            // are lost although their reasons stay. The band is not clamped.
            signal.confidence = s->band;
            signal.reasons.push_back(s->reason);
        } else if (const auto* s = std::get_if<BumpIfSubstantive>(&stage)) {
            // The word limit is exclusive here but inclusive in DemoteIfShort: with both limits at
            // 3, a three-word text is demoted as short and not bumped.
            if (words > s->min_words && !search(s->groups, text)) apply_delta(signal, s->delta, s->reason);
        } else if (const auto* s = std::get_if<DemoteIfHedged>(&stage)) {
            if (search(s->groups, text)) apply_delta(signal, s->delta, s->reason);
        } else if (const auto* s = std::get_if<DemoteIfShort>(&stage)) {
            if (words <= s->max_words) apply_delta(signal, s->delta, s->reason);
        } else if (const auto* s = std::get_if<BumpIfProximate>(&stage)) {
            // Without a trigger the stage does nothing. Anchor 12 and trigger 9 give a distance of
            // 3, which passes for within 3. The subtraction is unsigned and the cast restores the
            // sign, so a trigger two places after the anchor gives -2 and also passes.
            if (proximity && proximity->trigger &&
                static_cast<std::int64_t>(proximity->anchor - *proximity->trigger) <= s->within) {
                apply_delta(signal, s->delta, s->reason);
            }
        }
    }
    return signal;
}

}  // namespace rz::core::mining
