// Record page decoding: a page of record texts is checked against the page bounds on the
// text lengths alone, then every text is read whole by its strict record reader, then the
// codec tags of native records are checked. Nothing of a page survives its first failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {


inline constexpr std::uint64_t kPageRecordCount = 256;
inline constexpr std::uint64_t kPageByteBound = 16'777'216;

using PageTexts = std::span<const std::string_view>;

// At most 256 records, each at most 1,048,576 bytes, all together at most
// min(remaining, 16,777,216) bytes; kind output_limit.
status::Result<support::Unit> check_record_page_bounds(PageTexts texts, std::uint64_t remaining);

status::Result<std::vector<EventRecord>> read_native_entry_records(PageTexts texts, std::uint64_t remaining);
status::Result<std::vector<ToolUseRecord>> read_tool_use_records(PageTexts texts, std::uint64_t remaining);
status::Result<std::vector<FileRefRecord>> read_file_ref_records(PageTexts texts, std::uint64_t remaining);
status::Result<std::vector<SidechainRecord>> read_sidechain_records(PageTexts texts, std::uint64_t remaining);
status::Result<std::vector<value::Value>> read_event_values(PageTexts texts, std::uint64_t remaining);
status::Result<std::vector<PredicateInputsRecord>> read_predicate_inputs_records(PageTexts texts,
                                                                                   std::uint64_t remaining);
// No page bounds: the caller checks them, or decodes texts it produced under its own limits.
status::Result<std::vector<TurnRecord>> read_turn_records(PageTexts texts);
// Each turn's codec, then its events' codecs, then its tool uses' codecs, turn by turn.
status::Result<std::vector<TurnRecord>> unsupported_native_codec_error(std::vector<TurnRecord> turns);

// A page decoded by its record schema.
using ProjectionPage =
    std::variant<std::vector<EventRecord>, std::vector<TurnRecord>, std::vector<ToolUseRecord>,
                 std::vector<FileRefRecord>, std::vector<SidechainRecord>, std::vector<value::Value>,
                 std::vector<PredicateInputsRecord>>;

// Whether a record schema is one of the seven that pages are decoded by.
bool is_projection_record_schema(std::string_view record_schema) noexcept;

// Any other schema fails with "unsupported snapshot record schema <schema>".
status::Result<ProjectionPage> read_projection_page(std::string_view record_schema, PageTexts texts,
                                                      std::uint64_t remaining);

// A tool registry a caller passes as JSON text for decoding under it: over 1,048,576 bytes
// "registry input byte limit" (source_limit, nothing parsed); the JSON reader's text or
// the registry loader's refusal as invalid_request.
inline constexpr std::uint64_t kRegistryInputBound = 1'048'576;
status::Result<toolcall::ToolRegistryHandle> read_tool_registry_text(std::string_view text);

}  // namespace rz::core::snapshot_records
