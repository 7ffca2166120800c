// The filter applied to a parse, in one place for one file and for a stream of files: a
// compiled spec, shared read-only by every job, becomes the keep test each parsed event
// passes; without a spec every event is kept.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/filter/filter_spec.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"
#include "core/support/result.hpp"

namespace rz::core::filter {

using SharedFilterSpec = std::shared_ptr<const FilterSpec>;

// Empty (keep every event) without a spec.
parse::EventKeep event_keep_of(SharedFilterSpec spec);

// One transcript's bytes parsed, then its events kept by the spec, in file order.
support::Result<parse::ParsedTranscript> parse_transcript_filtered(std::string_view bytes,
                                                                   const SharedFilterSpec& spec);

// A parse stream over the files whose jobs keep the events the spec keeps.
parse::ParseStream start_filtered_stream(std::vector<parse::ParseItem> items, std::size_t prefetch,
                                         SharedFilterSpec spec);

}  // namespace rz::core::filter
