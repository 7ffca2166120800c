// Predicate inputs checked in shape, priced, and split into record texts of bounded weight
// from their elements' compact JSON.
#include "core/snapshot/records/predicate_inputs.hpp"

#include <utility>

#include "core/snapshot/records/encode.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_records {


namespace {
// Sizes predicate inputs and cuts them into record texts. The footprint comes first, since its
// record count is what the splitter takes to reserve its list. The splitter checks all four
// arrays, then walks them in field order, gathering element texts in a chunk that becomes a record
// whenever the next element would overfill it. These pieces are the fixed text around the four
// lists, in the order of kPredicateInputFields.
constexpr std::array<std::string_view, 5> kPieces = {R"({"calls":[)", R"(],"commands":[)", R"(],"edited_files":[)",
                                                     R"(],"skills":[)", R"(]})"};
}  // namespace

status::Result<PredicateInputsFootprint> predicate_inputs_footprint(const value::Value& inputs) {
    const std::uint64_t n =
        RZ_TRY(measure_predicate_inputs(inputs, RecordBudget{"predicate inputs", support::kU64Max, false}));
    // For n = 100,000 the shift gives 3, so 5 records, and the accounted size is 100,000 + 5 * 80
    // = 100,400.
    const std::uint64_t records = (n >> 15) + 2;
    return PredicateInputsFootprint{records, support::saturating_add(n, support::saturating_mul(80, records))};
}

status::Result<std::vector<std::string>> read_predicate_inputs_value(const value::Value& inputs,
                                                                    std::uint64_t record_count) {
    // The value may come back from the prepared-facts cache on disk, so its shape is
    // checked rather than assumed.
    std::array<const value::Value*, 4> arrays{};
    for (std::size_t f = 0; f < kPredicateInputFields.size(); ++f) {
        // A value that is not an object takes the same error path as a missing array.
        const value::Value* member = inputs.is_object() ? inputs.find(kPredicateInputFields[f]) : nullptr;
        if (member == nullptr || !member->is_array()) return status::Error::parse_error("predicate input field");
        arrays[f] = member;
    }
    std::vector<std::string> texts;
    texts.reserve(record_count);
    PredicateChunk chunk;
    std::uint64_t weight = 0;
    const RecordBudget item_budget = snapshot_record_budget(kRecordBound);
    for (std::size_t f = 0; f < arrays.size(); ++f) {
        for (const value::Value& element : arrays[f]->as_array()) {
            std::string text = RZ_TRY(write_value_record(element, item_budget));
            const std::uint64_t need = RZ_TRY(measure_json_string(text, item_budget)) + 1;
            // An element heavier than the bound gets a record of its own, and the weight test
            // keeps an empty record from being written before it. With weights 200,000 and 70,000
            // the sum passes 262,144, so the second element opens a new record.
            if (weight > 0 && weight + need > kPredicateChunkWeight) {
                texts.push_back(write_predicate_inputs_record(chunk));
                chunk = PredicateChunk{};
                weight = 0;
            }
            chunk.lists[f].push_back(std::move(text));
            weight += need;
        }
    }
    // Written unconditionally, so four empty arrays still give one record.
    texts.push_back(write_predicate_inputs_record(chunk));
    return texts;
}

std::string write_predicate_inputs_record(const PredicateChunk& chunk) {
    std::uint64_t length = 0;
    for (std::string_view p : kPieces) length += p.size();
    for (const auto& list : chunk.lists) {
        for (const std::string& t : list) length += t.size();
        // The guard keeps size() - 1 from wrapping on an empty list. The pieces total 56 bytes, so
        // two commands of 3 and 4 bytes make 56 + 7 + 1 = 64.
        if (!list.empty()) length += list.size() - 1;
    }
    std::string out;
    out.reserve(length);
    for (std::size_t f = 0; f < chunk.lists.size(); ++f) {
        out.append(kPieces[f]);
        bool first = true;
        for (const std::string& t : chunk.lists[f]) {
            if (!first) out.push_back(',');
            first = false;
            out.append(t);
        }
    }
    out.append(kPieces[4]);
    RZ_ASSERT(out.size() == length, "a predicate-inputs record has its computed length");
    return out;
}

}  // namespace rz::core::snapshot_records
