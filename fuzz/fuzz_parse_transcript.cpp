// Fuzz target: any bytes as a whole transcript through the parse driver, plain and split
// into lines at the input's own line feeds. Nothing may crash, leak or hang, and a parse
// either gives rows or one error. Each line read in place from its tokens gives what the
// read of its built value tree gives: the same skip, row or error. The same bytes read
// from a file a small window at a time give the same parse.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"
#include "core/value/value.hpp"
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
    if (const int fd = ::memfd_create("transcript", MFD_CLOEXEC); fd >= 0) {
        if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
            const std::size_t window = 1 + (size > 0 ? data[0] % 97 : 0);
            parse::FileParse file = parse::parse_file_in_windows("/proc/self/fd/" + std::to_string(fd), window);
            if (file.read_error != 0 || !file.parsed || file.parsed->ok() != parsed.ok()) __builtin_trap();
            if (parsed.ok() ? !((*file.parsed)->events == parsed->events) : !(file.parsed->error() == parsed.error()))
                __builtin_trap();
        }
        ::close(fd);
    }
    // The same lines one by one: the first stop must agree with the whole-buffer parse.
    if (!parse::is_codex_rollout(bytes)) {
        std::vector<model::TranscriptEvent> events;
        support::Error error;
        bool stopped = false;
        support::for_each_line(bytes, [&](std::string_view line) {
            const std::size_t before = events.size();
            stopped = parse::parse_entry_line(line, events, error) == parse::LineOutcome::stop;
            const std::optional<value::Value> tree = value::parse_json_value(line);
            if (!tree) {
                if (stopped || events.size() != before) __builtin_trap();
                return true;
            }
            value::RawValueTally tally;
            auto expected = parse::read_entry_value(*tree, tally);
            if (expected.ok() == stopped) __builtin_trap();
            if (stopped) {
                if (!(error == expected.error())) __builtin_trap();
                return false;
            }
            if (events.size() != before + (expected->has_value() ? 1 : 0)) __builtin_trap();
            if (expected->has_value() && !(events.back() == **expected)) __builtin_trap();
            return true;
        });
        if (stopped == parsed.ok()) __builtin_trap();
        if (!stopped && events.size() != parsed->events.size()) __builtin_trap();
        if (stopped && !(error == parsed.error())) __builtin_trap();
    }
    return 0;
}
