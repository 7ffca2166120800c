// The grep command's output: every line it prints charged to the scan's output budget
// before it is written (what is written is what is charged, separators included), the
// per-source header and window separator of the text form, hits as event lines or JSON
// records, the structured scan document with its closing status, and the warnings and
// exit status that keep an incomplete scan apart from a scan without matches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/search.hpp"
#include "core/scan/engine/stream.hpp"

namespace rz::cli {

namespace scan = core::scan;

struct GrepRenderOptions {
    std::uint64_t context = 0;
    std::uint64_t width = 100;
    bool uuids = false;
    bool with_result = false;
    bool json = false;
    bool scan_json = false;
};

using ScanOutcome = scan::ScanOutcome;

class GrepOutput {
public:
    GrepOutput(const scan::ScanBudget& budget, std::uint64_t timeout_ms, GrepRenderOptions options);

    // Charges the line and its separators, then writes them.
    scan::Result<core::support::Unit> charge_output_line(std::string_view line, scan::ScanBudget& budget);
    // Writes a line already charged.
    scan::Result<core::support::Unit> write_grep_line(std::string_view line);
    // The bytes a line costs when written now.
    std::uint64_t line_cost(std::uint64_t len) const noexcept;

    CommandOutput out;
    bool write_failed = false;
    bool failure_not_broken_pipe = false;
    rz::core::status::Limits limits;
    std::uint64_t timeout_ms = 0;
    bool structured = false;
    bool first_item = true;
    GrepRenderOptions options;
    std::uint64_t sources_with_hits = 0;
    // Lines kept instead of written (the output of a source scanned ahead of its turn).
    // Lines follow one another in chunks of at least kHeldChunkBytes, a line never split,
    // so that a source's hits cost a few allocations and no copy as they grow.
    struct HeldLines {
        static constexpr std::size_t kHeldChunkBytes = 64 * 1024;
        std::vector<std::string> chunks;
        std::vector<std::size_t> lengths;
        void add(std::string_view line);
        // Each line in order, until `f` returns an error.
        template <class F>
        scan::Result<core::support::Unit> each(F&& f) const {
            std::size_t chunk = 0, at = 0;
            for (const std::size_t len : lengths) {
                // The chunk a line ends is full: the next line lies in the next chunk.
                if (len != 0 && at + len > chunks[chunk].size()) ++chunk, at = 0;
                RZ_TRY(f(std::string_view(chunks[chunk]).substr(at, len)));
                at += len;
            }
            return core::support::Unit{};
        }
    };
    HeldLines* held_lines = nullptr;
};

// With `structured`, reserves the closing status's 4,096 bytes and opens the document;
// none after printing the error.
std::unique_ptr<GrepOutput> open_grep_output(bool structured, std::uint64_t timeout_ms, scan::ScanBudget& budget,
                                           GrepRenderOptions options);
std::int32_t finish_grep_output(GrepOutput& output, const ScanOutcome& outcome,
                                const std::vector<std::uint64_t>& counts);

// Renders the hits of one source.
class GrepSourceSink final : public scan::HitSink {
public:
    GrepSourceSink(GrepOutput& output, std::string path, std::string generation)
        : output_(&output), path_(path_text(path)), generation_(std::move(generation)) {}
    scan::Result<core::support::Unit> render_grep_hit(const scan::HitRender& hit, scan::ScanBudget& budget,
                                                             const scan::CancellationToken& cancel) override;
    void source_opened(const scan::SourceIdentity& id) override;

private:
    GrepOutput* output_;
    std::string path_;  // as shown, made once for all the source's hits
    std::string generation_;
};

// The hits of a source scanned ahead of its turn, rendered as the run's own output renders
// them into lines kept until its turn. Each line is charged as one that follows another, so
// that what it was charged is never below what the run's output charges for it.
class HeldSourceHits final : public scan::HeldHits {
public:
    HeldSourceHits(GrepOutput& output, const scan::ScanBudget& budget, const std::string& path, std::string generation);
    scan::Result<core::support::Unit> render_grep_hit(const scan::HitRender& hit, scan::ScanBudget& budget,
                                                      const scan::CancellationToken& cancel) override {
        return sink_.render_grep_hit(hit, budget, cancel);
    }
    void source_opened(const scan::SourceIdentity& id) override { sink_.source_opened(id); }
    scan::Result<core::support::Unit> release(scan::ScanBudget& budget) override;

private:
    GrepOutput& run_;
    GrepOutput::HeldLines lines_;
    GrepOutput held_;
    GrepSourceSink sink_;
};

// "Error: {}: {}" with the kind's word and the message.
void print_scan_error(const scan::Error& error);

}  // namespace rz::cli
