// Resolution of view handles to the stored rows, blocks and usage records they name.
#include "py/views/store.hpp"

#include "core/support/assert.hpp"

namespace rz::py::views {

// Turns view handles into references to the stored data they name. A handle pairs a shared owner
// with an index; the resolvers branch on the kind of owner, check the index and return a reference
// or span into storage that the handle keeps alive, so a result must not outlive its handle. In
// the typed accessors a row of the wrong kind, or an absent optional record, ends in one of these
// two throwing helpers.
void unreachable(std::string_view phrase) {
    throw core::support::InvariantViolation("internal error: entered unreachable code: " +
                                            std::string(phrase));
}

void broken(std::string_view phrase) {
    throw core::support::InvariantViolation(std::string(phrase));
}

// The check reads `rows` before it is moved into the handle; index 3 of a three-row parse fails
// it.
EntryRef make_entry_ref(SharedRows rows, std::size_t index) {
    RZ_ASSERT(rows && index < rows->events.size(), "an entry handle names a row of its parse");
    return EntryRef{std::move(rows), index, core::toolcall::scoped_tool_registry_override()};
}

const model::UserEntry& user_entry(const EntryRef& ref) {
    return ref.entry<model::UserEntry>("user view over a non-user entry");
}

const model::AssistantEntry& assistant_entry(const EntryRef& ref) {
    return ref.entry<model::AssistantEntry>("assistant view over a non-assistant entry");
}

const model::SystemEntry& system_entry(const EntryRef& ref) {
    return ref.entry<model::SystemEntry>("system view over a non-system entry");
}

const model::AttachmentEntry& attachment_entry(const EntryRef& ref) {
    return ref.entry<model::AttachmentEntry>("attachment view over a non-attachment entry");
}

const model::EntryMeta& entry_meta(const EntryRef& ref) {
    const model::EntryMeta* meta = model::meta_of(ref.row());
    if (!meta) broken("meta view over an enveloped entry");
    return *meta;
}

namespace {

// Content that is not a block list yields an empty span, not an error.
std::span<const model::ContentBlock> user_blocks(const model::UserContent& content) {
    if (const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&content)) return *blocks;
    return {};
}

}  // namespace

// Rows other than user and assistant entries have an empty list. The span borrows from the owner
// and copies nothing.
std::span<const model::ContentBlock> block_list_of(const BlockOwner& owner) {
    if (const auto* entry = std::get_if<EntryRef>(&owner)) {
        const auto& row = entry->row();
        if (const auto* user = std::get_if<model::UserEntry>(&row)) return user_blocks(user->content);
        if (const auto* assistant = std::get_if<model::AssistantEntry>(&row)) return assistant->blocks;
        return {};
    }
    if (const auto* item = std::get_if<PrintItemRef>(&owner)) {
        RZ_ASSERT(item->index < item->print->messages.size(),
                  "a print-message handle names a message of its result");
        return user_blocks(item->print->messages[item->index].content);
    }
    return *std::get<SharedBlocks>(owner);
}

// An empty list fails the check for any index, so a block handle over a system row is caught here.
const model::ContentBlock& resolve_block(const BlockRef& ref) {
    auto blocks = block_list_of(ref.owner);
    RZ_ASSERT(ref.index < blocks.size(), "a block handle names a block of its owner");
    return blocks[ref.index];
}

const model::Usage& resolve_usage(const UsageRef& ref) {
    if (const auto* entry = std::get_if<EntryRef>(&ref)) {
        const auto& assistant = assistant_entry(*entry);
        if (!assistant.usage) broken("usage view over an assistant entry with usage");
        return *assistant.usage;
    }
    // The run's usage is a plain member, so it needs no presence check, unlike the other two
    // owners.
    if (const auto* run = std::get_if<PrintRunRef>(&ref)) return run->print->usage;
    const auto& item = std::get<PrintItemRef>(ref);
    RZ_ASSERT(item.index < item.print->messages.size(),
              "a print-message handle names a message of its result");
    const auto& message = item.print->messages[item.index];
    if (!message.usage) broken("usage view over a print message with usage");
    return *message.usage;
}


}  // namespace rz::py::views
