// The raw readers written once over a node type (core/value/node.hpp): instantiated for
// built value trees (TreeNode) and for lines read in place from simdjson's tokens
// (DomNode). Internal to the parse module; raw_readers.hpp holds the value-tree forms
// that other modules call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/model/entry.hpp"
#include "core/value/node.hpp"

namespace rz::core::parse {

template <class T>
using Result = support::Result<T>;

// The members of a line that the entry readers look up, each found in one pass over the
// line instead of a search a member. Names are the raw keys.
#define RZ_LINE_KEYS(X)                                                                                     \
    X(type) X(uuid) X(parentUuid) X(sessionId) X(timestamp) X(cwd) X(gitBranch) X(version) X(isSidechain) \
    X(isMeta) X(entrypoint) X(isCompactSummary) X(isVisibleInTranscriptOnly) X(userType) X(slug)          \
    X(message) X(toolUseResult) X(toolDenialKind) X(promptId) X(promptSource) X(queuePriority)             \
    X(imagePasteIds) X(sourceToolUseID) X(sourceToolAssistantUUID) X(mcpMeta) X(permissionMode)            \
    X(interruptedMessageId) X(requestId) X(forkedFrom) X(attributionPlugin) X(attributionSkill)           \
    X(attributionMcpServer) X(attributionMcpTool) X(isApiErrorMessage) X(error) X(apiErrorStatus)         \
    X(errorDetails) X(subtype) X(content) X(level) X(mode) X(attachment)

enum class LineKey : std::uint8_t {
#define RZ_LINE_KEY_ENUM(k) k,
    RZ_LINE_KEYS(RZ_LINE_KEY_ENUM)
#undef RZ_LINE_KEY_ENUM
};
inline constexpr std::size_t kLineKeyCount = 0
#define RZ_LINE_KEY_COUNT(k) +1
    RZ_LINE_KEYS(RZ_LINE_KEY_COUNT)
#undef RZ_LINE_KEY_COUNT
    ;

// Whether two member keys are equal. Keys are short and compared by the dozen a line: read as
// words, which settle most of them in one or two compares, where a call to memcmp each
// costs more than the compare itself.
inline bool same_key(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    const auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    const auto half = [](const char* at) {
        std::uint32_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word(p + i) != word(q + i)) return false;
        return word(p + n - 8) == word(q + n - 8);
    }
    if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
    return true;
}

namespace detail {

inline constexpr std::string_view kLineKeyNames[] = {
#define RZ_LINE_KEY_NAME(k) #k,
    RZ_LINE_KEYS(RZ_LINE_KEY_NAME)
#undef RZ_LINE_KEY_NAME
};
static_assert(std::size(kLineKeyNames) == kLineKeyCount);

// An open-addressed table of the line keys, built at compile time: a line's members are
// looked up in it once each, where the line's reader is compiled.
inline constexpr std::size_t kSlotTableSize = 256;
inline constexpr std::uint8_t kNoSlot = 0xff;

constexpr std::size_t key_hash(std::string_view key) noexcept {
    if (key.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(key[i])); };
    return (key.size() * 131 + byte(0) * 31 + byte(key.size() - 1) * 7 + byte(key.size() / 2)) % kSlotTableSize;
}

constexpr std::array<std::uint8_t, kSlotTableSize> build_slot_table() {
    std::array<std::uint8_t, kSlotTableSize> table{};
    for (auto& t : table) t = kNoSlot;
    for (std::size_t k = 0; k < kLineKeyCount; ++k) {
        std::size_t h = key_hash(kLineKeyNames[k]);
        while (table[h] != kNoSlot) h = (h + 1) % kSlotTableSize;
        table[h] = static_cast<std::uint8_t>(k);
    }
    return table;
}

inline constexpr std::array<std::uint8_t, kSlotTableSize> kSlotTable = build_slot_table();

}  // namespace detail

// The slot of a raw key among the line keys; -1 for any other key.
inline int line_key_slot(std::string_view key) noexcept {
    using namespace detail;
    for (std::size_t h = key_hash(key);; h = (h + 1) % kSlotTableSize) {
        const std::uint8_t k = kSlotTable[h];
        if (k == kNoSlot) return -1;
        if (same_key(kLineKeyNames[k], key)) return k;
    }
}

// The line keys of one line object, each bound to its first occurrence (a later repeat
// of a key is passed over, as a lookup by key finds the first). A line binds about a dozen
// of the keys: which are bound is a mask, and the slots of the others are never written,
// where clearing them all would cost a line more than binding its members.
template <class N>
class LineFields {
    static_assert(std::is_trivially_copyable_v<N> && std::is_trivially_destructible_v<N>);
    static_assert(kLineKeyCount <= 64, "the bound keys are bits of one word");

public:
    explicit LineFields(N line) : line_(line) {
        if (!line.is_object()) return;
        line.for_each_member([this](std::string_view key, N v) {
            const int slot = line_key_slot(key);
            if (slot < 0) return;
            const std::uint64_t bit = std::uint64_t{1} << slot;
            if ((bound_ & bit) != 0) return;
            bound_ |= bit;
            std::memcpy(static_cast<void*>(slots_ + static_cast<std::size_t>(slot) * sizeof(N)), &v, sizeof(N));
        });
    }
    // Read a dozen times a line, by every reader: inlined where it is read.
    [[gnu::always_inline]] N operator[](LineKey key) const noexcept {
        const auto k = static_cast<std::size_t>(key);
        if ((bound_ >> k & 1) == 0) return N();
        N v;
        std::memcpy(static_cast<void*>(&v), slots_ + k * sizeof(N), sizeof(N));
        return v;
    }
    N line() const noexcept { return line_; }

private:
    N line_;
    std::uint64_t bound_ = 0;
    alignas(N) unsigned char slots_[sizeof(N) * kLineKeyCount];
};

// The members of an object that a reader reads, each bound to its first occurrence as a
// lookup by key finds it, in one pass over the object rather than a pass a lookup. Absent
// for an object without them, and for anything that is not an object.
template <class N, std::size_t M>
class ObjectMembers {
public:
    ObjectMembers(N object, const std::array<std::string_view, M>& names) {
        if (!object || !object.is_object()) return;
        object.for_each_member([&](std::string_view key, N v) {
            for (std::size_t i = 0; i < M; ++i)
                if (same_key(key, names[i])) {
                    if (!at_[i]) at_[i] = v;
                    return;
                }
        });
    }
    N operator[](std::size_t i) const noexcept { return at_[i]; }

private:
    std::array<N, M> at_{};
};

// The members of an assistant content block that its reader reads, and of a message that
// the user and assistant readers read, each bound in one pass by ObjectMembers.
inline constexpr std::array<std::string_view, 6> kAssistantBlockKeys{"type", "text", "thinking", "id", "name", "input"};
inline constexpr std::array<std::string_view, 4> kMessageKeys{"model", "content", "stop_reason", "usage"};
template <class N>
using MessageMembers = ObjectMembers<N, kMessageKeys.size()>;

// The kind of row a line whose `type` is this text makes: both mode types make a mode
// entry, a text not modelled an other entry.
model::EventKind entry_kind_for(std::string_view type) noexcept;

// The readers of whole records fill a record in place: rows are large, and moving one
// costs about as much as reading its envelope.
template <class N>
support::Status<> read_line_envelope(const LineFields<N>& line, model::EntryMeta& meta);
template <class N>
Result<model::Usage> read_usage_node(N usage);
// The `usage` member of a message into `out` (absent, or none by its truth value: no
// usage); on an error `out` holds a part of it.
template <class N>
support::Status<> read_usage_member(N usage, std::optional<model::Usage>& out);
template <class N>
std::optional<model::Attribution> read_attribution(const LineFields<N>& line);
template <class N>
std::optional<model::ApiError> read_api_error(const LineFields<N>& line);

template <class N>
Result<model::UserContent> read_user_content(N content, N tool_use_result, std::optional<std::string_view> denial_kind,
                                             value::RawValueTally& tally);
template <class N>
Result<std::vector<model::ContentBlock>> read_assistant_blocks(N content, value::RawValueTally& tally);
template <class N>
Result<model::ContentBlock> read_line_content_block(N element, value::RawValueTally& tally);

template <class N>
model::SystemDetail read_raw_system_detail(N line, value::RawValueTally& tally);

// The members of a user or assistant entry that follow its content: the envelope, then the
// rest in the reader's order (the walk reads them for the entries whose content it measures).
template <class N>
support::Status<> read_user_fields(const LineFields<N>& line, model::UserEntry& e, value::RawValueTally& tally);
template <class N>
support::Status<> read_assistant_fields(const LineFields<N>& line, model::AssistantEntry& e);

// Reads the line into `out`, whose variant it sets; on an error `out` holds a part of the row.
template <class N>
support::Status<> read_entry_into(const LineFields<N>& line, model::TranscriptEvent& out, value::RawValueTally& tally);
// The same read into a row made for the line: `out` holds the default record of
// entry_kind_for(`type`), `type` being the line's `type` text.
template <class N>
support::Status<> read_entry_made(const LineFields<N>& line, std::string_view type, model::TranscriptEvent& out,
                                  value::RawValueTally& tally);
template <class N>
Result<model::TranscriptEvent> read_entry(const LineFields<N>& line, value::RawValueTally& tally);

}  // namespace rz::core::parse
