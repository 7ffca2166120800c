// Filter specs over parses: the keep test built once per spec and handed to the parse.
#include "core/filter/apply.hpp"

#include <algorithm>
#include <utility>

namespace rz::core::filter {

parse::EventKeep event_keep_of(SharedFilterSpec spec) {
    // The result is an empty test, not one that returns true, so it must not be called directly.
    if (!spec) return {};
    // The closure owns a share of the spec, so the spec lives as long as the test does, even after
    // the caller drops its own pointer.
    return [spec = std::move(spec)](const model::TranscriptEvent& event) { return spec_keeps_event(*spec, event); };
}

support::Result<parse::ParsedTranscript> parse_transcript_filtered(std::string_view bytes,
                                                                   const SharedFilterSpec& spec) {
    auto parsed = parse::parse_transcript_bytes(bytes);
    // A parse error passes through untouched. Returning here without a spec also ensures the test
    // called below is never empty.
    if (!parsed.ok() || !spec) return parsed;
    const parse::EventKeep keep = event_keep_of(spec);
    std::erase_if(parsed.value().events, [&](const model::TranscriptEvent& event) { return !keep(event); });
    return parsed;
}

parse::ParseStream start_filtered_stream(std::vector<parse::ParseItem> items, std::size_t prefetch,
                                         SharedFilterSpec spec) {
    return parse::ParseStream::start(std::move(items), prefetch, event_keep_of(std::move(spec)));
}

}  // namespace rz::core::filter
