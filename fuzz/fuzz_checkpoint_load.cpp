// Fuzz target of the checkpoint store's loader: any bytes found as a checkpoint file must
// load as a record of the key or as nothing (a stale file removed), never reading more than
// the file holds; a loaded record saved back (merged with nothing) leaves a file that loads
// as a record of the key or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/scan/index/store.hpp"

namespace {

using namespace rz::core::scan_index;

// A plain buffer: it outlives the exit handler that removes the directory.
char g_scratch[] = "/tmp/rz-fuzz-checkpoint-XXXXXX";

const CheckpointStore& scratch_store() {
    static const CheckpointStore store = [] {
        if (!::mkdtemp(g_scratch)) std::abort();
        std::atexit([] { std::filesystem::remove_all(g_scratch); });
        return CheckpointStore{std::string(g_scratch) + "/stripes-1", "fuzz"};
    }();
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const CheckpointStore& store = scratch_store();
    const std::string key = "key";
    remove_checkpoint(store, key);
    if (!lock_checkpoint(store, key)) std::abort();  // makes the private directories
    {
        std::ofstream out(store.dir + "/" + key + ".json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CheckpointLoad loaded = load_checkpoint(store, key, ~std::uint64_t{0});
    if (loaded.bytes_read > size) __builtin_trap();
    if (!loaded.checkpoint) return 0;
    if (loaded.checkpoint->record.key != key) __builtin_trap();
    rz::core::scan_checkpoint::SourceRecord record = loaded.checkpoint->record;
    if (record.queries.empty()) return 0;
    record.queries.resize(1);
    remove_checkpoint(store, key);
    auto saved = save_checkpoint(store, record, false, nullptr, ~std::uint64_t{0});
    if (!saved.ok()) __builtin_trap();
    CheckpointLoad back = load_checkpoint(store, key, ~std::uint64_t{0});
    if (back.checkpoint && back.checkpoint->record.key != key) __builtin_trap();
    return 0;
}
