// What the scan keeps of a line that no pattern can match, in place of its event: its kind
// and its content blocks as staging and deciding take them (each block's charge, a tool
// use's id and name, a tool result's id), packed in room of its own that a line's few ids
// and names fit in, so that keeping them allocates nothing for almost every line.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rz::core::scan {

class WalkedEntry {
public:
    enum class Tag : std::uint8_t { block, tool_use, tool_result };
    struct Block {
        Tag tag = Tag::block;
        std::string_view id;    // a tool use's or the tool result's tool_use_id
        std::string_view name;  // a tool use's
        std::uint64_t denial_len = 0;
    };

    WalkedEntry() = default;
    // A walk moves with the bytes it holds, not its whole room: most hold a few bytes.
    WalkedEntry(WalkedEntry&& o) noexcept
        : kind(o.kind), spill_(std::move(o.spill_)), size_(o.size_), spilled_(o.spilled_) {
        if (!spilled_) std::memcpy(room_.data(), o.room_.data(), size_);
    }
    WalkedEntry& operator=(WalkedEntry&& o) noexcept {
        if (this != &o) {
            kind = o.kind;
            spill_ = std::move(o.spill_);
            size_ = o.size_;
            spilled_ = o.spilled_;
            if (!spilled_) std::memcpy(room_.data(), o.room_.data(), size_);
        }
        return *this;
    }
    WalkedEntry(const WalkedEntry& o) : kind(o.kind), spill_(o.spill_), size_(o.size_), spilled_(o.spilled_) {
        if (!spilled_) std::memcpy(room_.data(), o.room_.data(), size_);
    }
    WalkedEntry& operator=(const WalkedEntry& o) {
        if (this != &o) *this = WalkedEntry(o);
        return *this;
    }

    // TranscriptEvent's variant index: parse::kWalkedUser or kWalkedAssistant.
    std::uint8_t kind = 0;

    void add_block() { put_tag(Tag::block); }
    void add_tool_use(std::string_view id, std::string_view name) {
        put_tag(Tag::tool_use);
        put_text(id);
        put_text(name);
    }
    void add_tool_result(std::string_view id, std::uint64_t denial_len) {
        put_tag(Tag::tool_result);
        put_text(id);
        put(&denial_len, sizeof denial_len);
    }

    // The blocks in order: `at` from 0 while it is below end(), each read moving it on.
    std::size_t end() const noexcept { return size_; }
    Block read(std::size_t& at) const noexcept {
        Block b;
        b.tag = static_cast<Tag>(data()[at++]);
        if (b.tag == Tag::block) return b;
        b.id = text(at);
        if (b.tag == Tag::tool_use) {
            b.name = text(at);
        } else {
            std::memcpy(&b.denial_len, data() + at, sizeof b.denial_len);
            at += sizeof b.denial_len;
        }
        return b;
    }

private:
    // Room for a line with a tool use or two; a longer run spills to the heap.
    static constexpr std::size_t kRoom = 120;

    const char* data() const noexcept { return spilled_ ? spill_.data() : room_.data(); }
    void put(const void* bytes, std::size_t n) {
        if (!spilled_ && size_ + n <= kRoom) {
            std::memcpy(room_.data() + size_, bytes, n);
        } else {
            if (!spilled_) {
                spill_.assign(room_.data(), size_);
                spilled_ = true;
            }
            spill_.append(static_cast<const char*>(bytes), n);
        }
        size_ += n;
    }
    void put_tag(Tag t) {
        const auto byte = static_cast<std::uint8_t>(t);
        put(&byte, 1);
    }
    void put_text(std::string_view t) {
        const std::uint64_t n = t.size();
        put(&n, sizeof n);
        put(t.data(), t.size());
    }
    std::string_view text(std::size_t& at) const noexcept {
        std::uint64_t n = 0;
        std::memcpy(&n, data() + at, sizeof n);
        at += sizeof n;
        const std::string_view out(data() + at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return out;
    }

    // Only its first size_ bytes are ever read or copied, so it is left unset past them.
    std::array<char, kRoom> room_;
    std::string spill_;
    std::size_t size_ = 0;
    bool spilled_ = false;
};

}  // namespace rz::core::scan
