// Upper bound, computed from a parsed transcript line without reading it, of the heap
// bytes the entry reader will hold for the entry it builds from that line. Snapshot
// ingestion admits this bound into its byte ledger before the entry is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "core/model/entry.hpp"
#include "core/support/accounting.hpp"
#include "core/value/helpers.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {
class DomNode;
class TreeNode;
}  // namespace rz::core::value

namespace rz::core::parse {

template <class N>
class LineFields;


// The entry's bytes: its texts, its list slots and the values it keeps whole, every term
// at or above what the reader holds. `fits` is false on 64-bit overflow.
support::ByteEstimate estimate_entry_bytes(const value::Value& record);
// The same bound read from a tokenised line in place; equal to that of the tree built
// from the line.
support::ByteEstimate estimate_entry_bytes(const value::DomNode& record);
// The same over a line whose members are bound already (line_reader.hpp), so that the
// estimate and then the read look the line's members up once.
support::ByteEstimate estimate_entry_bytes(const LineFields<value::TreeNode>& record);
support::ByteEstimate estimate_entry_bytes(const LineFields<value::DomNode>& record);

// The rules the bound is made of, here over a value tree; the estimate reads a line
// through the same rule, by the same name, over its nodes in place.

// A value kept whole (nullptr: absent, 0): its value estimate, the duplicate scan's
// scratch and, when some object repeats a key, the cost of rebuilding it from its text.
support::ByteEstimate estimate_raw_value_bytes(const value::Value* value);

// A list of the string items of array member `name`: their bytes plus 24 per text slot.
support::ByteEstimate estimate_text_list_bytes(const value::Value& object, std::string_view name);

// Largest byte length among the string members called `name` (0 when none): the reader
// may see any one of them once a value's repeated keys are collapsed.
std::uint64_t max_member_text_len(const value::Value& object, std::string_view name) noexcept;

// Whether some member called `name` holds a string.
bool has_text_member(const value::Value& object, std::string_view name) noexcept;

// The question list of a tool input and the option labels of one question; each the
// largest over the repeated members of that name.
support::ByteEstimate estimate_questions_bytes(const value::Value& input);
support::ByteEstimate estimate_options_bytes(const value::Value& question);

// Every member of an object called `name`, in member order, as its value; nothing for a
// value that is not an object. A view over the object, allocating nothing.
class MembersNamed {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = value::Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const value::Value*;
        using reference = const value::Value&;

        iterator() = default;
        reference operator*() const { return pos_->value(); }
        pointer operator->() const { return &pos_->value(); }
        iterator& operator++() {
            ++pos_;
            skip();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const noexcept { return pos_ == other.pos_; }

    private:
        friend class MembersNamed;
        iterator(const value::Member* pos, const value::Member* end, std::string_view name)
            : pos_(pos), end_(end), name_(name) {
            skip();
        }
        void skip() {
            while (pos_ != end_ && pos_->key() != name_) ++pos_;
        }
        const value::Member* pos_ = nullptr;
        const value::Member* end_ = nullptr;
        std::string_view name_;
    };

    MembersNamed(const value::Value& value, std::string_view name) : name_(name) {
        if (value.is_object()) members_ = value.members();
    }
    iterator begin() const { return iterator(members_.data(), end_ptr(), name_); }
    iterator end() const { return iterator(end_ptr(), end_ptr(), name_); }

private:
    const value::Member* end_ptr() const { return members_.data() + members_.size(); }
    std::span<const value::Member> members_;
    std::string_view name_;
};

inline MembersNamed members_named(const value::Value& value, std::string_view name) {
    return MembersNamed(value, name);
}

// The accounted size of one content block: its texts' lengths (and list slots), and apart
// the value estimates of the JSON values it keeps.
struct BlockBytes {
    std::uint64_t bytes = 0;
    std::uint64_t json_bytes = 0;
    bool operator==(const BlockBytes&) const = default;
};
BlockBytes content_block_bytes(const model::ContentBlock& block);

// What a read entry holds, by the rule estimate_entry_bytes bounds: its texts by length
// and its lists by slots times the item charge, and apart its JSON values: those of
// content blocks (content_block_bytes) and a user's MCP metadata by the value estimate,
// every other value kept whole by the owned estimate, and the values its tally rebuilt
// with their texts. The sum is the entry's accounted size. Saturates; never fails.
struct EntryBytes {
    std::uint64_t bytes = 0;
    std::uint64_t json_bytes = 0;
    std::uint64_t total() const noexcept { return support::saturating_add(bytes, json_bytes); }
    bool operator==(const EntryBytes&) const = default;
};
EntryBytes record_accounted_bytes(const model::TranscriptEvent& event, const value::RawValueTally& tally = {});

namespace detail {
// The rebuild of a value whose objects repeat a key, from its text bound n and the
// collapse writer's scratch c: the parse workspace for n bytes, c, and the text buffer.
support::ByteEstimate collapse_rebuild_bytes(std::uint64_t text_bound, std::uint64_t collapse_scratch);
}  // namespace detail

}  // namespace rz::core::parse
