// One parsed transcript event as the command line's JSON object: snake_case keys in the
// entry model's field order after "i" and "kind", every key present, absent values null,
// typed details flattened without naming their variant.
#pragma once

#include <cstdint>

#include "core/model/entry.hpp"
#include "core/render/json_tree.hpp"

namespace rz::core::render {

JsonTree render_event_json(std::uint64_t index, const model::TranscriptEvent& event);
JsonTree render_entry_meta_json(const model::EntryMeta& meta);
JsonTree render_block_json(const model::ContentBlock& block);

}  // namespace rz::core::render
