// The accounted-size helpers of texts and lists, and the byte sums of session ids and of
// items shared along a chain, each counted once.
#include "core/snapshot/budget/measures.hpp"

#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_budget {

AccountedSize& AccountedSize::json(const value::Value& v) { return add(value::estimate_value_bytes(v)); }

// The slot count comes from the caller and not from texts.size(), so spare capacity is charged
// too: 2 texts in 8 slots of 32 bytes add 256 plus the bytes of both texts.
AccountedSize& AccountedSize::text_list(std::span<const std::string> texts, std::uint64_t slots,
                                        std::uint64_t slot_bytes) {
    list_slots(slots, slot_bytes);
    for (const std::string& t : texts) text(t);
    return *this;
}

namespace {

// The last normal component: empty and "." components are skipped; none left, or "..",
// is no name.
std::optional<std::string_view> last_normal_name(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        // Without a further slash, substr(0, npos) takes the whole rest, and the break below ends
        // the walk before slash + 1 could wrap to 0.
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    // Only the final component is tested for "..", so "../a" yields "a" and "a/." also yields "a",
    // while "a/.." yields none.
    if (!last || *last == "..") return std::nullopt;
    return last;
}

std::string_view file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot is not an extension: ".cfg" stays whole, while "a.tar.gz" becomes "a.tar".
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::uint64_t sum_session_id_bytes(std::span<const std::string> paths) {
    std::uint64_t total = 0;
    for (const std::string& path : paths) {
        const std::optional<std::string_view> name = last_normal_name(path);
        if (!name) continue;
        const std::string_view stem = file_stem(*name);
        if (!support::is_valid_utf8(stem)) continue;
        std::uint64_t n = stem.size();
        // The prefix guarantees at least 6 bytes, so the subtraction cannot wrap: "x/agent-12.log"
        // has the 8-byte stem "agent-12" and adds 2.
        if (stem.starts_with("agent-")) n -= 6;
        total = support::saturating_add(total, n);
    }
    return total;
}

std::uint64_t sum_distinct_item_bytes(std::span<const std::span<const ItemBytes>> chain,
                                      const std::unordered_set<std::uint64_t>& excluded) {
    RZ_ASSERT(chain.size() <= 4, "an item chain joins at most four sequences");
    std::unordered_set<std::uint64_t> seen;
    std::uint64_t total = 0;
    for (std::span<const ItemBytes> items : chain) {
        for (const ItemBytes& item : items) {
            if (excluded.contains(item.id)) continue;
            // insert reports true only for a new id, so the first entry's bytes count even if a
            // later one with that id differs: (1,10), (2,5), (1,30) add up to 15.
            if (seen.insert(item.id).second) total = support::saturating_add(total, item.bytes);
        }
    }
    return total;
}

}  // namespace rz::core::snapshot_budget
