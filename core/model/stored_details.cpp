// Named entry points over the detail tables: readers at a position or over a whole text,
// the variant and key lookups, and the plain-buffer writers.
#include "core/model/stored_details.hpp"

namespace rz::core::model::stored {

using support::Error;
using support::Result;
using support::WriteStatus;

namespace {

// Fills a default-constructed detail in place and hands it out only when the whole variant was
// read; an error returns before that.
template <class Spec>
Result<typename Spec::value_type> read_tagged(codec::PullReader& r, const Spec& spec) {
    typename Spec::value_type out;
    RZ_TRY(codec::read_variant_into(r, spec, codec::kStoredModelFamily, out));
    return out;
}

// The result is the position in `names`, so it means something only together with the table that
// the array came from. The scan compares whole names and stops at the first match.
Result<std::size_t> index_of(std::string_view name, const std::string_view* names, std::size_t count,
                             std::string_view what) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    // For the name Foo and "unknown variant" the message starts: unknown variant `Foo`, expected,
    // followed by the list of accepted names.
    return Error::value(std::string(what)
                            .append(" `")
                            .append(name)
                            .append("`, expected ")
                            .append(codec::expected_list(names, count)));
}

}  // namespace

// A nested detail reads under its own module's rules, as a detail read alone does.
support::Status<> read_system_detail_into(codec::PullReader& r, const codec::Family&, SystemDetail& out) {
    // `out` is assigned only after a successful read, so an error leaves the caller's value as it
    // was.
    out = RZ_TRY(read_system_detail(r));
    return support::Unit{};
}
// The three writers differ only in the sink type and go through the same table, so a change to the
// stored form belongs in `kSystemDetail`, not here.
WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::RecordBuffer>& w, const SystemDetail& d) {
    return codec::write_variant(w, kSystemDetail, d);
}
WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::AnyBuffer>& w, const SystemDetail& d) {
    return codec::write_variant(w, kSystemDetail, d);
}
WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::AnyCounter>& w, const SystemDetail& d) {
    return codec::write_variant(w, kSystemDetail, d);
}
// Ignores the family it is given and reads through `read_attachment_detail`, which uses the
// stored-model family.
support::Status<> read_attachment_detail_into(codec::PullReader& r, const codec::Family&, AttachmentDetail& out) {
    out = RZ_TRY(read_attachment_detail(r));
    return support::Unit{};
}
WriteStatus write_attachment_detail_any(support::LimitedJsonWriter<support::RecordBuffer>& w,
                                        const AttachmentDetail& d) {
    return codec::write_variant(w, kAttachmentDetail, d);
}
WriteStatus write_attachment_detail_any(support::LimitedJsonWriter<support::AnyBuffer>& w, const AttachmentDetail& d) {
    return codec::write_variant(w, kAttachmentDetail, d);
}
WriteStatus write_attachment_detail_any(support::LimitedJsonWriter<support::AnyCounter>& w,
                                        const AttachmentDetail& d) {
    return codec::write_variant(w, kAttachmentDetail, d);
}

Result<SystemDetail> read_system_detail(codec::PullReader& r) { return read_tagged(r, kSystemDetail); }
Result<AttachmentDetail> read_attachment_detail(codec::PullReader& r) { return read_tagged(r, kAttachmentDetail); }

// Takes a whole document instead of a reader position, with the same table and family as the
// reader overload.
Result<SystemDetail> read_system_detail(std::string_view text) {
    return codec::read_document_as(text, codec::tagged(kSystemDetail), codec::kStoredModelFamily);
}
Result<AttachmentDetail> read_attachment_detail(std::string_view text) {
    return codec::read_document_as(text, codec::tagged(kAttachmentDetail), codec::kStoredModelFamily);
}

// The lookup is a template argument, so the name is turned into an index while the reader is still
// at it.
Result<std::size_t> read_system_detail_tag(codec::PullReader& r) {
    return codec::read_variant_tag_with<&system_detail_variant_index>(r);
}
Result<std::size_t> read_attachment_detail_tag(codec::PullReader& r) {
    return codec::read_variant_tag_with<&attachment_detail_variant_index>(r);
}

// Names and count come from the table itself, so a case added to `kSystemDetail` is found here
// without a second list to keep in step.
Result<std::size_t> system_detail_variant_index(std::string_view name) {
    return index_of(name, kSystemDetail.names.data(), kSystemDetail.kCaseCount, "unknown variant");
}
Result<std::size_t> attachment_detail_variant_index(std::string_view name) {
    return index_of(name, kAttachmentDetail.names.data(), kAttachmentDetail.kCaseCount, "unknown variant");
}
// The table holds a pointer to this function and this function reads the table's keys. That works
// because the header declares the function before the table, and the body stands after both.
Result<std::size_t> turn_duration_field_index(std::string_view key) {
    return index_of(key, kTurnDuration.keys.data(), kTurnDuration.kFieldCount, "unknown field");
}

Result<std::optional<PreservedSegment>> read_preserved_segment(codec::PullReader& r) {
    std::optional<PreservedSegment> out;
    // Must read by `kOptPreservedSegmentKind`: the similarly named `kOptPreservedSegment` calls
    // this function, so using it here would recurse without end.
    RZ_TRY(kOptPreservedSegmentKind.read(r, codec::kStoredModelFamily, out));
    return out;
}
Result<std::optional<PreservedMessages>> read_preserved_messages(codec::PullReader& r) {
    std::optional<PreservedMessages> out;
    RZ_TRY(kOptPreservedMessagesKind.read(r, codec::kStoredModelFamily, out));
    return out;
}
// Reads by the record table directly, since `kHookInfos` calls this function for its elements.
Result<HookInfo> read_hook_info(codec::PullReader& r) { return codec::read_record(r, kHookInfo); }

}  // namespace rz::core::model::stored
