// Named entry points over the detail tables: readers at a position or over a whole text,
// the variant and key lookups, and the plain-buffer writers.
#include "core/model/stored_details.hpp"

namespace rz::core::model::stored {

using support::Error;
using support::Result;
using support::WriteStatus;

namespace {

template <class Spec>
Result<typename Spec::value_type> read_tagged(codec::PullReader& r, const Spec& spec) {
    typename Spec::value_type out;
    RZ_TRY(codec::read_variant_into(r, spec, codec::kStoredModelFamily, out));
    return out;
}

template <class Spec>
Result<std::size_t> read_tag(codec::PullReader& r, const Spec& spec) {
    if (r.peek_nonblank() != '"') return r.invalid_type("variant identifier");
    return codec::read_variant_name(r, spec.names.data(), Spec::kCaseCount);
}

Result<std::size_t> index_of(std::string_view name, const std::string_view* names, std::size_t count,
                             std::string_view what) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    return Error::value(std::string(what)
                            .append(" `")
                            .append(name)
                            .append("`, expected ")
                            .append(codec::expected_list(names, count)));
}

}  // namespace

support::Status<> read_system_detail_into(codec::PullReader& r, const codec::Family& f, SystemDetail& out) {
    return codec::read_variant_into(r, kSystemDetail, f, out);
}
WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::RecordBuffer>& w, const SystemDetail& d) {
    return codec::write_variant(w, kSystemDetail, d);
}
WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::AnyBuffer>& w, const SystemDetail& d) {
    return codec::write_variant(w, kSystemDetail, d);
}
WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::AnyCounter>& w, const SystemDetail& d) {
    return codec::write_variant(w, kSystemDetail, d);
}
support::Status<> read_attachment_detail_into(codec::PullReader& r, const codec::Family& f, AttachmentDetail& out) {
    return codec::read_variant_into(r, kAttachmentDetail, f, out);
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

Result<SystemDetail> read_system_detail(std::string_view text) {
    return codec::read_document_as(text, codec::tagged(kSystemDetail), codec::kStoredModelFamily);
}
Result<AttachmentDetail> read_attachment_detail(std::string_view text) {
    return codec::read_document_as(text, codec::tagged(kAttachmentDetail), codec::kStoredModelFamily);
}

Result<std::size_t> read_system_detail_tag(codec::PullReader& r) { return read_tag(r, kSystemDetail); }
Result<std::size_t> read_attachment_detail_tag(codec::PullReader& r) { return read_tag(r, kAttachmentDetail); }

Result<std::size_t> system_detail_variant_index(std::string_view name) {
    return index_of(name, kSystemDetail.names.data(), kSystemDetail.kCaseCount, "unknown variant");
}
Result<std::size_t> attachment_detail_variant_index(std::string_view name) {
    return index_of(name, kAttachmentDetail.names.data(), kAttachmentDetail.kCaseCount, "unknown variant");
}
Result<std::size_t> turn_duration_field_index(std::string_view key) {
    return index_of(key, kTurnDuration.keys.data(), kTurnDuration.kFieldCount, "unknown field");
}

Result<std::optional<PreservedSegment>> read_preserved_segment(codec::PullReader& r) {
    std::optional<PreservedSegment> out;
    RZ_TRY(kOptPreservedSegment.read(r, codec::kStoredModelFamily, out));
    return out;
}
Result<std::optional<PreservedMessages>> read_preserved_messages(codec::PullReader& r) {
    std::optional<PreservedMessages> out;
    RZ_TRY(kOptPreservedMessages.read(r, codec::kStoredModelFamily, out));
    return out;
}
Result<HookInfo> read_hook_info(codec::PullReader& r) { return codec::read_record(r, kHookInfo); }

WriteStatus write_system_detail_vec(const SystemDetail& d, std::string& out) {
    support::PlainJsonWriter w(out);
    return write_system_detail(w, d);
}
WriteStatus write_attachment_detail_vec(const AttachmentDetail& d, std::string& out) {
    support::PlainJsonWriter w(out);
    return write_attachment_detail(w, d);
}
WriteStatus write_other_detail_vec(std::string& out, const value::Value& v) {
    support::PlainJsonWriter w(out);
    return write_other_detail(w, v);
}
WriteStatus write_hook_infos_vec(const std::vector<HookInfo>& infos, std::string& out) {
    support::PlainJsonWriter w(out);
    return write_hook_infos(w, infos);
}
WriteStatus write_preserved_segment_vec(const std::optional<PreservedSegment>& v, std::string& out) {
    support::PlainJsonWriter w(out);
    return write_preserved_segment(w, v);
}
WriteStatus write_preserved_messages_vec(const std::optional<PreservedMessages>& v, std::string& out) {
    support::PlainJsonWriter w(out);
    return write_preserved_messages(w, v);
}
WriteStatus write_preserved_segment_field_vec(codec::ObjectWriter<support::PlainJsonWriter>& ow,
                                              const std::optional<PreservedSegment>& v) {
    return write_preserved_segment_field(ow, v);
}
WriteStatus write_preserved_messages_field_vec(codec::ObjectWriter<support::PlainJsonWriter>& ow,
                                               const std::optional<PreservedMessages>& v) {
    return write_preserved_messages_field(ow, v);
}

}  // namespace rz::core::model::stored
