// Decoding a page of record texts: bounds on their lengths first, then each text by its
// strict reader, then the native codec tags.
#include "core/snapshot/records/pages.hpp"

#include <string>
#include <utility>

#include "core/snapshot/records/encode.hpp"

namespace rz::core::snapshot_records {

using support::Unit;

// Looks only at the number of texts and their lengths, so an oversized page is refused before any
// text is parsed. The count comes first, then each record's own bound, then the bytes of the page.
status::Result<Unit> check_record_page_bounds(PageTexts texts, std::uint64_t remaining) {
    if (texts.size() > kPageRecordCount) {
        return status::Error::output_limit("snapshot page of " + std::to_string(texts.size()) +
                                           " records exceeds the " + std::to_string(kPageRecordCount) +
                                           "-record page bound");
    }
    const std::uint64_t bound = remaining < kPageByteBound ? remaining : kPageByteBound;
    // Counting down from the bound needs no running sum that could overflow. A page that uses the
    // bound to the last byte passes.
    std::uint64_t left = bound;
    for (std::string_view t : texts) {
        if (t.size() > kRecordBound) {
            return status::Error::output_limit("snapshot record needs " + std::to_string(t.size()) +
                                               " bytes, over the " + std::to_string(kRecordBound) +
                                               "-byte record bound");
        }
        // With a bound of 100 and texts of 60, 30 and 20 bytes, 10 are left when the third asks
        // for 20. The sizes are then added up afresh, so the message names the 110 bytes the whole
        // page needs and not just the part seen so far.
        if (t.size() > left) {
            std::uint64_t total = 0;
            for (std::string_view u : texts) total = support::saturating_add(total, u.size());
            return status::Error::output_limit("snapshot page needs " + std::to_string(total) +
                                               " bytes, over the " + std::to_string(bound) + "-byte page bound");
        }
        left -= t.size();
    }
    return Unit{};
}

namespace {

// All or nothing: the first text that cannot be read ends the call, and the records read before it
// are dropped. The reader's message is kept, but its kind becomes parse_error whatever it was.
template <class T, class Read>
status::Result<std::vector<T>> read_all(PageTexts texts, Read&& read) {
    std::vector<T> out;
    out.reserve(texts.size());
    for (std::string_view t : texts) {
        auto r = read(t);
        if (!r.ok()) return status::Error::parse_error(std::move(r).error().message);
        out.push_back(std::move(r).value());
    }
    return out;
}

template <class T, class Read>
status::Result<std::vector<T>> read_bounded(PageTexts texts, std::uint64_t remaining, Read&& read) {
    // The bounds must pass before read_all, which reserves room for every text and parses it.
    RZ_TRY(check_record_page_bounds(texts, remaining));
    return read_all<T>(texts, read);
}

status::Error unsupported_codec(std::string_view codec) {
    return status::Error::invalid_request("unsupported native projection codec " + std::string(codec));
}

template <class T>
status::Result<std::vector<T>> require_codec(std::vector<T> records, std::string_view expected) {
    // The first record with a different tag refuses the whole page, and the error names the tag
    // that was found. An empty page passes.
    for (const T& r : records) {
        if (r.codec != expected) return unsupported_codec(r.codec);
    }
    return records;
}

}  // namespace

status::Result<std::vector<EventRecord>> read_native_entry_records(PageTexts texts, std::uint64_t remaining) {
    // Tags are compared only after every text was read, so a malformed text anywhere on the page
    // is reported ahead of a wrong codec.
    auto records = RZ_TRY(read_bounded<EventRecord>(texts, remaining, [](std::string_view t) { return read_event_record(t); }));
    return require_codec(std::move(records), kNativeEntryCodec);
}

status::Result<std::vector<ToolUseRecord>> read_tool_use_records(PageTexts texts, std::uint64_t remaining) {
    auto records = RZ_TRY(read_bounded<ToolUseRecord>(texts, remaining, [](std::string_view t) { return read_tool_use_record(t); }));
    return require_codec(std::move(records), kNativeToolUseCodec);
}

status::Result<std::vector<FileRefRecord>> read_file_ref_records(PageTexts texts, std::uint64_t remaining) {
    // No codec tag is compared for these records, unlike entries and tool uses; bounds and the
    // strict reader are the only checks here.
    return read_bounded<FileRefRecord>(texts, remaining, [](std::string_view t) { return read_file_ref_record(t); });
}

status::Result<std::vector<SidechainRecord>> read_sidechain_records(PageTexts texts, std::uint64_t remaining) {
    return read_bounded<SidechainRecord>(texts, remaining, read_sidechain_record);
}

status::Result<std::vector<value::Value>> read_event_values(PageTexts texts, std::uint64_t remaining) {
    // Each text is read as a raw document and kept as a generic value, so nothing here checks
    // which members it has.
    return read_bounded<value::Value>(
        texts, remaining, [](std::string_view t) { return codec::read_document_as(t, codec::raw, kFamily); });
}

status::Result<std::vector<PredicateInputsRecord>> read_predicate_inputs_records(PageTexts texts,
                                                                                   std::uint64_t remaining) {
    return read_bounded<PredicateInputsRecord>(texts, remaining, read_predicate_inputs_record);
}

// Applies no bounds of its own and takes no remaining budget; a caller that needs them runs
// check_record_page_bounds first, as read_projection_page does.
status::Result<std::vector<TurnRecord>> read_turn_records(PageTexts texts) {
    return read_all<TurnRecord>(texts, read_turn_record);
}

status::Result<std::vector<TurnRecord>> unsupported_native_codec_error(std::vector<TurnRecord> turns) {
    // Despite the name, this hands the turns back unchanged when every tag fits. Each turn is
    // tested before its events and those before its tool uses, so the error names the first
    // mismatch in that order.
    for (const TurnRecord& t : turns) {
        if (t.codec != kNativeTurnCodec) return unsupported_codec(t.codec);
        for (const EventRecord& e : t.events) {
            if (e.codec != kNativeEntryCodec) return unsupported_codec(e.codec);
        }
        for (const ToolUseRecord& u : t.tool_uses) {
            if (u.codec != kNativeToolUseCodec) return unsupported_codec(u.codec);
        }
    }
    return turns;
}

bool is_projection_record_schema(std::string_view record_schema) noexcept {
    // These seven schemas are the ones read_projection_page dispatches on. A schema added to one
    // must be added to the other, or this answer and the decoder disagree.
    for (std::string_view known : {kEventSchema, kTurnSchema, kToolUseSchema, kFileRefSchema, kSidechainSchema,
                                   kMiningSignalSchema, kPredicateInputsSchema})
        if (record_schema == known) return true;
    return false;
}

status::Result<ProjectionPage> read_projection_page(std::string_view record_schema, PageTexts texts,
                                                      std::uint64_t remaining) {
    if (record_schema == kEventSchema) return ProjectionPage(RZ_TRY(read_native_entry_records(texts, remaining)));
    if (record_schema == kTurnSchema) {
        // The turn reader checks neither sizes nor codecs, so this branch does both itself: bounds
        // before parsing, then the tags of the turns and of the records nested in them.
        RZ_TRY(check_record_page_bounds(texts, remaining));
        auto turns = RZ_TRY(read_turn_records(texts));
        return ProjectionPage(RZ_TRY(unsupported_native_codec_error(std::move(turns))));
    }
    if (record_schema == kToolUseSchema) return ProjectionPage(RZ_TRY(read_tool_use_records(texts, remaining)));
    if (record_schema == kFileRefSchema) return ProjectionPage(RZ_TRY(read_file_ref_records(texts, remaining)));
    if (record_schema == kSidechainSchema) return ProjectionPage(RZ_TRY(read_sidechain_records(texts, remaining)));
    // Mining signals have no record type of their own here; they are carried as generic values.
    if (record_schema == kMiningSignalSchema) return ProjectionPage(RZ_TRY(read_event_values(texts, remaining)));
    if (record_schema == kPredicateInputsSchema) {
        return ProjectionPage(RZ_TRY(read_predicate_inputs_records(texts, remaining)));
    }
    // Reached only when the schema equals none of the seven, and then no text has been measured or
    // read.
    return status::Error::invalid_request("unsupported snapshot record schema " + std::string(record_schema));
}

status::Result<toolcall::ToolRegistryHandle> read_tool_registry_text(std::string_view text) {
    // The length is tested before parsing, so an oversized registry costs no parse; a text of
    // exactly the bound is accepted.
    if (text.size() > kRegistryInputBound)
        return status::Error{"registry input byte limit", status::ErrorKind::source_limit};
    auto document = codec::read_document_as(text, codec::raw, kFamily);
    // Malformed text and a well-formed document that is no valid registry both end as
    // invalid_request, whereas a malformed record on a page is a parse_error.
    if (!document.ok()) return status::Error::invalid_request(std::move(document).error().message);
    auto registry = toolcall::load_tool_registry(document.value());
    if (!registry.ok()) return status::Error::invalid_request(std::move(registry).error().message);
    return std::move(registry).value();
}

}  // namespace rz::core::snapshot_records
