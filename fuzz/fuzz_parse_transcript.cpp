// Fuzz target: any bytes as a whole transcript through the parse driver, plain and split
// into lines at the input's own line feeds. Nothing may crash, leak or hang, and a parse
// either gives rows or one error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/parse/driver.hpp"
#include "core/support/lines.hpp"

using namespace rz::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse::parse_transcript_bytes(bytes);
    (void)parse::is_codex_rollout(bytes);
    if (parsed.ok()) {
        // Each row comes from a line, and a Torvane parse never keeps a rollout.
        std::size_t lines = 0;
        support::for_each_line(bytes, [&](std::string_view) { return ++lines, true; });
        if (parsed->provider == parse::TranscriptProvider::torvane &&
            (parsed->events.size() > lines || parsed->rollout != nullptr))
            __builtin_trap();
    }
    // The same lines one by one: the first stop must agree with the whole-buffer parse.
    if (!parse::is_codex_rollout(bytes)) {
        std::vector<model::TranscriptEvent> events;
        value::CoreError error;
        bool stopped = false;
        support::for_each_line(bytes, [&](std::string_view line) {
            stopped = parse::parse_entry_line(line, events, error) == parse::LineOutcome::stop;
            return !stopped;
        });
        if (stopped == parsed.ok()) __builtin_trap();
        if (!stopped && events.size() != parsed->events.size()) __builtin_trap();
        if (stopped && !(error == parsed.error())) __builtin_trap();
    }
    return 0;
}
