// Fuzz target of the scan index readers: any bytes taken as a segment file (its reference
// built from the bytes, so the header and table checks pass and the postings are reached),
// as a postings block or as a run of proj records must end in entries or in damage; no
// number read from them may size or index past the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/scan/index/format.hpp"
#include "core/scan/index/reader.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::scan_index;

struct UnboundedBudget : IndexBudget {
    status::Result<rz::core::support::Unit> charge_read(std::uint64_t) override { return rz::core::support::Unit{}; }
    status::Result<rz::core::support::Unit> reserve_staging(std::uint64_t) override {
        return rz::core::support::Unit{};
    }
    void release_staging(std::uint64_t) noexcept override {}
};

// A plain buffer: it outlives the exit handler that removes the directory.
char g_scratch[] = "/tmp/rz-fuzz-segment-XXXXXX";

const std::string& scratch_dir() {
    static const std::string dir = [] {
        if (!::mkdtemp(g_scratch)) std::abort();
        std::atexit([] { std::filesystem::remove_all(g_scratch); });
        return std::string(g_scratch);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::uint64_t blocks = size > 0 ? (data[0] % 65) : 64;
    if (auto postings = decode_postings_block(bytes, blocks)) {
        for (const Posting& p : *postings) {
            if (p.second & ~full_block_mask(blocks)) __builtin_trap();
        }
    }
    if (auto run = split_record_run(bytes)) {
        std::size_t total = 0;
        for (std::string_view r : *run) total += r.size();
        if (total != size) __builtin_trap();
    }

    const std::string& dir = scratch_dir();
    auto dir_fd = open_index_dir(dir);
    if (!dir_fd.ok()) std::abort();
    const std::string name = "seg";
    ::unlinkat(dir_fd->get(), name.c_str(), 0);
    {
        auto fd = create_private_file(dir_fd->get(), name);
        if (!fd.ok() || !write_index_range(fd->get(), 0, bytes).ok()) std::abort();
    }
    rz::core::scan_checkpoint::SegmentRef ref{name, 0, 0, size, 0};
    if (size >= 16) {
        ref.blocks = get_u32(bytes.substr(4, 4));
        const std::uint64_t table = 16 + 16 * std::uint64_t{get_u32(bytes.substr(12, 4))};
        if (table <= size) ref.head = scan_checkpoint::sip13_digest(bytes.substr(0, table));
    }
    UnboundedBudget budget;
    auto segment = check_index_segment(dir_fd->get(), ref, budget);
    if (!segment.ok()) __builtin_trap();
    if (!segment->ok()) return 0;
    for (std::size_t i = 0; i < segment->value().entries.size(); ++i) {
        auto block = read_postings_block(segment->value(), i, budget);
        if (!block.ok()) __builtin_trap();
    }
    return 0;
}
