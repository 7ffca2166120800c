// Writing the grep command's lines, each charged before it is printed, in the text or the
// structured form, and its closing status, warnings and exit code.
#include "cli/commands/grep_output.hpp"

#include <algorithm>
#include <cerrno>

#include "core/render/event_json.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/support/accounting.hpp"

namespace rz::cli {

namespace {

using core::support::saturating_add;
using core::support::saturating_mul;
using core::support::Unit;
using scan::Error;
using scan::ErrorKind;
using scan::Result;
namespace render = core::render;

// Set aside from the output budget when structured output opens, so that hits cannot use up the
// room for the closing record.
constexpr std::uint64_t kStatusBytes = 4'096;
// A grep may print megabytes: a pipe's worth a write.
constexpr std::size_t kGrepOutputBufferBytes = 64 * 1024;
// The 64 bytes held back cover the text around the record. The opening with its newline takes 45
// bytes, and "],", the newline and the dropped brace add a net 2, so a record of 4032 bytes makes
// 4079 in all, within the 4096 reserved.
constexpr std::uint64_t kStatusCap = 4'096 - 64;
// Leaves an object and an array open. finish_grep_output closes both, so the pieces must be
// changed together.
constexpr std::string_view kOpening = R"({"schema":"tc-transcript.scan/1","matches":[)";

// Gives the word shown in the "budget" field of the closing record. There is no default case, so a
// compiler that warns about unhandled enumerators can point out a new stop reason.
std::string_view budget_name(scan::ScanStopReason r) {
    switch (r) {
        case scan::ScanStopReason::read_bytes: return "read_bytes";
        case scan::ScanStopReason::source_read_bytes: return "source_read_bytes";
        case scan::ScanStopReason::events: return "events";
        case scan::ScanStopReason::output_bytes: return "output_bytes";
        case scan::ScanStopReason::discovery_entries: return "discovery_entries";
        case scan::ScanStopReason::sources: return "sources";
        case scan::ScanStopReason::deadline: return "deadline";
    }
    return "";
}

// Names the flag to raise and the value that proved too small. The text is appended to the warning
// for an incomplete scan.
std::string raise_hint(const GrepOutput& o, scan::ScanStopReason r) {
    const auto& l = o.limits;
    auto hint = [](std::string_view flag, std::uint64_t v) { return "raise " + std::string(flag) + " above " + std::to_string(v); };
    switch (r) {
        case scan::ScanStopReason::read_bytes: return hint("--max-read-bytes", l.max_read_bytes);
        case scan::ScanStopReason::source_read_bytes:
            // The per-source limit is worth raising only while it is below the total. With 5 and
            // 10 the hint names --max-source-read-bytes; with 10 and 10 a larger source limit
            // would change nothing, so it names the total.
            if (l.max_source_read_bytes < l.max_read_bytes)
                return hint("--max-source-read-bytes", l.max_source_read_bytes);
            return hint("--max-read-bytes", l.max_read_bytes);
        case scan::ScanStopReason::events: return hint("--max-events", l.max_events);
        case scan::ScanStopReason::output_bytes: return hint("--max-output-bytes", l.max_output_bytes);
        case scan::ScanStopReason::discovery_entries: return hint("--max-discovery-entries", l.max_discovery_entries);
        case scan::ScanStopReason::sources: return hint("--max-sources", l.max_sources);
        case scan::ScanStopReason::deadline: return hint("--timeout-ms", o.timeout_ms);
    }
    return "";
}

// The renderer takes its own map type, so the scan's names are carried over once for each hit
// printed as text. The JSON form does not use them.
render::ToolNameMap borrowed_names(const scan::ToolNamesMap& names) {
    render::ToolNameMap out;
    for (const auto& [id, name] : names) out.emplace(id, name);
    return out;
}

}  // namespace

void print_scan_error(const Error& error) {
    print_error(std::string(core::status::error_kind_word(error.kind)) + ": " + error.message);
}

GrepOutput::GrepOutput(const scan::ScanBudget& budget, std::uint64_t timeout, GrepRenderOptions opts)
    : out(1, OutputForm::records, kGrepOutputBufferBytes), limits(budget.limits), timeout_ms(timeout), structured(opts.scan_json), options(opts) {}

// Must agree with what write_grep_line prints. A 10-byte line costs 11 with its newline, and 13 in
// structured output after the first item, where a comma and newline go in front. The addition
// saturates, so a huge length cannot wrap round to a small cost.
std::uint64_t GrepOutput::line_cost(std::uint64_t len) const noexcept {
    return saturating_add(len, structured && !first_item ? 3 : 1);
}

void GrepOutput::HeldLines::add(std::string_view line) {
    // A line always fits whole in one chunk. When the last chunk lacks room a new one is started,
    // sized for the line if that is longer than the usual chunk, so append never has to
    // reallocate.
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < line.size()) {
        chunks.emplace_back();
        chunks.back().reserve(std::max(kHeldChunkBytes, line.size()));
    }
    chunks.back().append(line);
    // The chunks hold no separators, so these lengths are the only record of where one line ends
    // and the next begins.
    lengths.push_back(line.size());
}

Result<Unit> GrepOutput::write_grep_line(std::string_view line) {
    // A held output never reaches standard output here. The separators are left out too, since
    // they are added when the lines are released.
    if (held_lines != nullptr) {
        held_lines->add(line);
        first_item = false;
        return Unit{};
    }
    bool ok = true;
    // The separator goes before an item, not after it, because only then is it known that another
    // item follows. The last match is thus left without a trailing comma.
    if (structured && !first_item) ok = out.write(",\n");
    ok = ok && out.write(line) && out.write("\n");
    first_item = false;
    // Remembered for finish_grep_output, which must then skip the closing record. The returned
    // error is what makes the search stop.
    if (!ok) {
        write_failed = true;
        // A broken pipe means the reader went away, as with head, and is not treated as a failure.
        // Other write errors are.
        failure_not_broken_pipe = out.error() != EPIPE;
        return Error::output_limit("stdout write failed");
    }
    return Unit{};
}

Result<Unit> GrepOutput::charge_output_line(std::string_view line, scan::ScanBudget& budget) {
    // Worked out before the write, because write_grep_line clears first_item and the cost depends
    // on it.
    const std::uint64_t cost = line_cost(line.size());
    // A line that does not fit is not printed in part. With 10 bytes left, a 10-byte line costs at
    // least 11 and stops the scan, while a 9-byte first line just fits.
    if (scan::remaining_scan_budget(budget).remaining.max_output_bytes < cost)
        return scan::scan_stop_error(budget, scan::ScanStopReason::output_bytes);
    budget.counts.output_bytes += cost;
    return write_grep_line(line);
}

// A null result means the error has already been printed, so callers only return a failure status.
// This happens solely in the structured form, when the budget cannot cover the closing record.
std::unique_ptr<GrepOutput> open_grep_output(bool structured, std::uint64_t timeout_ms, scan::ScanBudget& budget,
                                             GrepRenderOptions options) {
    options.scan_json = structured;
    auto owned = std::make_unique<GrepOutput>(budget, timeout_ms, options);
    GrepOutput& o = *owned;
    if (structured) {
        if (scan::remaining_scan_budget(budget).remaining.max_output_bytes < kStatusBytes) {
            print_error("structured scan output requires 4096 status bytes");
            return nullptr;
        }
        // Charged in advance and not again at the end, which is why finish_grep_output checks its
        // record against a fixed cap.
        budget.counts.output_bytes += kStatusBytes;
        o.out.write(kOpening);
        o.out.write("\n");
    }
    return owned;
}

HeldSourceHits::HeldSourceHits(GrepOutput& output, const scan::ScanBudget& budget, const std::string& path,
                               std::string generation)
    : run_(output), held_(budget, output.timeout_ms, output.options), sink_(held_, path, std::move(generation)) {
    held_.structured = output.structured;
    // Makes the held copy price its lines as later items, at 3 extra bytes in structured form.
    // That is the most the real output can ask for on release, where the first line may turn out
    // cheaper.
    held_.first_item = false;
    // Sends the lines of this private output to memory instead of standard output.
    held_.held_lines = &lines_;
}

Result<Unit> HeldSourceHits::release(scan::ScanBudget& budget) {
    // The private output counted its own source, so the number is added to the run's total, which
    // the summary prints.
    run_.sources_with_hits += held_.sources_with_hits;
    // The lines are charged again, this time to the given budget and at the real output's cost,
    // since only now is it known what was printed before them.
    return lines_.each([&](std::string_view line) { return run_.charge_output_line(line, budget); });
}

// Replaces the generation given at construction with the identity of the source actually opened,
// so that records describe what was read.
void GrepSourceSink::source_opened(const scan::SourceIdentity& id) { generation_ = scan::stream_identity(id); }

// Prints one event, as a hit or as context around one: first a header or separator in text form,
// then the line. Staging is reserved before rendering, at 4096 bytes plus four times the event's
// footprint, so a footprint of 1000 reserves 8096.
Result<Unit> GrepSourceSink::render_grep_hit(const scan::HitRender& hit, scan::ScanBudget& budget,
                                                    const scan::CancellationToken& cancel) {
    GrepOutput& o = *output_;
    const bool json = o.options.json || o.options.scan_json;
    if (hit.first_in_source) {
        // Counted in both forms, although only the text form prints a header.
        o.sources_with_hits += 1;
        if (!json) {
            // Adds no work to the counts. It is called for its error, which ends the rendering
            // before anything more is written, and is repeated ahead of each costly step or write.
            RZ_TRY(scan::charge_scan_work(budget, 0, 0, cancel));
            RZ_TRY(o.charge_output_line("== " + terminal_name(render::shorten_home_path(path_)), budget));
        }
    } else if (!json && o.options.context > 0 && hit.opens_window) {
        // Marks a gap between windows of context. A source's first window needs none, since the
        // header already sets it apart.
        RZ_TRY(scan::charge_scan_work(budget, 0, 0, cancel));
        RZ_TRY(o.charge_output_line("--", budget));
    }
    RZ_TRY(scan::charge_scan_work(budget, 0, 0, cancel));
    // The rendering is held as staging while it is built and written.
    auto hold =
        RZ_TRY(scan::reserve_staging_bytes(budget, saturating_add(4'096, saturating_mul(4, hit.footprint)), cancel));
    const auto& event = *hit.event;
    // Null for any other kind of event, so results are attached to assistant entries only.
    const auto* assistant = std::get_if<core::model::AssistantEntry>(&event);
    std::string line;
    if (json) {
        // About the event's size: the line is built without regrowing as it goes.
        line.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hit.footprint, 1 << 20)) + 512);
        render::JsonTree object = render::render_event_json(hit.ordinal, event);
        auto& members = object.as_object();
        // Inserted at the front so that the path comes first, ahead of the members
        // render_event_json produced.
        members.insert(members.begin(), render::JsonMember("path", render::JsonTree::string(path_)));
        // Without pattern ids the event matched nothing itself and is shown only as context. An id
        // list, by contrast, marks a hit.
        if (!*hit.pattern_ids) members.emplace_back("context", render::JsonTree::boolean(true));
        if (o.options.with_result && assistant != nullptr) {
            render::JsonTree::Object results;
            for (const auto& b : assistant->blocks) {
                const auto* u = std::get_if<core::model::ToolUseBlock>(&b);
                if (u == nullptr) continue;
                const auto it = hit.results->find(u->id);
                // A call with no known result is left out instead of being shown as successful.
                if (it == hit.results->end()) continue;
                results.emplace_back(u->id, render::JsonTree::object({
                                                {"is_error", render::JsonTree::boolean(it->second.is_error)},
                                                {"denied", render::JsonTree::boolean(it->second.user_rejected)},
                                                {"duration_ms", render::JsonTree::opt_i64(it->second.duration_ms)},
                                            }));
            }
            // The member is omitted when no call had a result, so readers must not expect it on
            // each assistant event.
            if (!results.empty()) members.emplace_back("results", render::JsonTree::object(std::move(results)));
        }
        if (o.options.scan_json) {
            members.emplace_back("generation", render::JsonTree::string(generation_));
            render::JsonTree::Array ids;
            // A context event keeps an empty array here, so in the scan form pattern_ids is always
            // present.
            if (*hit.pattern_ids)
                for (auto id : **hit.pattern_ids) ids.push_back(render::JsonTree::u64(id));
            members.emplace_back("pattern_ids", render::JsonTree::array(std::move(ids)));
        }
        render::write_json_tree(object, line);
    } else {
        const auto names = borrowed_names(*hit.names);
        line = render::render_event_line(hit.ordinal, event, names, o.options.width, false, o.options.uuids,
                                         core::support::ControlForm::visible);
        if (o.options.with_result && assistant != nullptr) {
            std::string marks;
            for (const auto& b : assistant->blocks) {
                const auto* u = std::get_if<core::model::ToolUseBlock>(&b);
                if (u == nullptr) continue;
                const auto it = hit.results->find(u->id);
                if (it == hit.results->end()) continue;
                // A denial wins over an error when both are set. A failed call of 12 ms gives
                // "[err] (12ms)", and a successful one without a duration gives no mark.
                std::string mark = it->second.user_rejected ? "[denied]" : it->second.is_error ? "[err]" : "";
                if (it->second.duration_ms) {
                    if (!mark.empty()) mark += ' ';
                    mark += "(" + std::to_string(*it->second.duration_ms) + "ms)";
                }
                if (mark.empty()) continue;
                if (!marks.empty()) marks += ' ';
                marks += mark;
            }
            // Marks follow the order of the calls in the event, but carry no ids: calls without a
            // mark are skipped, so position alone does not identify a call.
            if (!marks.empty()) line += " " + marks;
        }
    }
    RZ_TRY(scan::charge_scan_work(budget, 0, 0, cancel));
    return o.charge_output_line(line, budget);
}

// Closes the output, then picks the exit status: whether anything matched for a finished or capped
// scan, and 3 for one that stopped early. Call it once, after the last line has been charged,
// since it ends the JSON and flushes.
std::int32_t finish_grep_output(GrepOutput& o, const ScanOutcome& outcome, const std::vector<std::uint64_t>& counts) {
    // After a failed write the stream is already broken, so neither a closing record nor a scan
    // warning is added.
    if (o.write_failed) {
        o.out.flush();
        return o.failure_not_broken_pipe ? kExitFailure : kExitOk;
    }
    if (o.structured) {
        // Built as a complete object of its own, so that its size can be checked before any of it
        // is written.
        std::string s = "{\"outcome\":{\"complete\":";
        s += outcome.complete ? "true" : "false";
        s += ",\"reason\":";
        if (outcome.reason) core::support::write_json_string_plain(s, *outcome.reason, true);
        else s += "null";
        s += ",\"budget\":";
        if (outcome.stop) s += "\"" + std::string(budget_name(*outcome.stop)) + "\"";
        else s += "null";
        s += ",\"selected_sources\":" + std::to_string(outcome.selected_sources);
        s += ",\"available_sources\":" + std::to_string(outcome.available_sources);
        s += ",\"progress\":{";
        bool first = true;
        scan::for_each_scan_count(outcome.progress, [&](std::string_view name, std::uint64_t v) {
            if (!first) s += ',';
            first = false;
            s += "\"" + std::string(name) + "\":" + std::to_string(v);
        });
        // Closes both progress and outcome. The counts sit beside the outcome, one per pattern in
        // pattern order.
        s += "}},\"counts\":[";
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (i) s += ',';
            s += std::to_string(counts[i]);
        }
        s += "]}";
        // The record grows with the reason and the number of patterns. One over the cap is refused
        // with an error, since only the reserved bytes were charged for it.
        if (s.size() > kStatusCap) {
            print_scan_error(Error::output_limit("snapshot record needs " + std::to_string(s.size()) +
                                                         " bytes, over the " + std::to_string(kStatusCap) +
                                                         "-byte remaining output budget"));
            return kExitFailure;
        }
        o.out.write("],");
        // The first brace is dropped because the members continue the object that kOpening began.
        // Thus {"outcome":... is written as ],"outcome":... after the last match.
        o.out.write(std::string_view(s).substr(1));
        o.out.write("\n");
    }
    // Flushed before the warnings, so buffered matches go out ahead of them and a late write
    // failure still decides the exit status.
    if (!o.out.flush()) return o.out.error() == EPIPE ? kExitOk : kExitFailure;
    bool any = false;
    for (auto c : counts) any = any || c > 0;
    // Follows the custom of grep: finding nothing gives a failure status even though the scan went
    // well.
    const std::int32_t found = any ? kExitOk : kExitFailure;
    if (!outcome.reason) return found;
    const std::string& reason = *outcome.reason;
    // Tested before the stop reason, because reaching --max-matches is a limit the user chose. It
    // earns a warning but keeps the ordinary match status.
    if (outcome.result_limit) {
        write_stderr_line("warning: stopped at --max-matches " + std::to_string(counts.empty() ? 0 : counts[0]) +
                          "; more matches may exist — raise it, or pass --max-matches 0 for no cap");
        if (const auto& through = outcome.result_limit->names_resolved_through)
            write_stderr_line("warning: partial view: tool names resolved through byte " + std::to_string(*through));
        return found;
    }
    // Without a stop reason no limit was hit, so there is no flag to suggest.
    if (!outcome.stop) {
        write_stderr_line("warning: scan incomplete: " + reason);
    } else {
        write_stderr_line("warning: scan incomplete: " + reason + "; " + raise_hint(o, *outcome.stop));
    }
    // Kept apart from the match statuses, and returned even when matches were found, so that
    // scripts can tell a partial answer from a whole one.
    return 3;
}

}  // namespace rz::cli
