// Registry documents, canonical texts, the process-wide registry behind its read/write
// lock, and the per-thread scoped override.
#include "core/toolcall/registry.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "core/codec/record.hpp"
#include "core/canonical_json/canonical_json.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::toolcall {

using value::Value;
using support::Error;

namespace {

// The error messages spell this limit and the next one out as digits, so a change here must be
// made there as well.
constexpr std::size_t kMaxDefinitions = 256;
constexpr std::size_t kMaxChars = 256;

// The strict record rules (unknown, repeated, missing and mistyped members) of the record
// reader; through the registry only the member names can still fail, its own checks having
// met the rest first.
constexpr auto kSpanEditMapRecord =
    codec::record<SpanEditMap>("SpanEditMap", codec::kStoredModelFamily,
                               codec::field("path", &SpanEditMap::path, codec::TextKind{}),
                               codec::field("content", &SpanEditMap::content, codec::TextKind{}),
                               codec::field("delete", &SpanEditMap::delete_, codec::optional(codec::TextKind{})));

// A definition's span-edit member, handed whole to the span-edit map reader, whose error
// (null included, which gives none) ends the registry read unchanged.
struct SpanEditMemberKind {
    using value_type = std::optional<SpanEditMap>;
    static constexpr bool kOptional = true;
    support::Status<> read(codec::PullReader& r, const codec::Family&, value_type& out) const {
        const Value member = RZ_TRY(r.read_value());
        out = RZ_TRY(read_span_edit_map(member));
        return support::Unit{};
    }
};
constexpr auto kDefinitionRecord = codec::record<ToolRegistryDefinition>(
    "ToolRegistryDefinition", codec::kStoredModelFamily,
    codec::field("name", &ToolRegistryDefinition::name, codec::TextKind{}),
    codec::field("behaves_like", &ToolRegistryDefinition::behaves_like, codec::TextKind{}),
    codec::field("span_edit", &ToolRegistryDefinition::span_edit, SpanEditMemberKind{}));

// The first pass, by key look-up on the raw value, words the registry's own errors before
// any definition is read as a record. A look-up on anything but an object finds nothing.
support::Status<> check_definition(const Value& element, std::unordered_set<std::string>& seen) {
    std::string name = RZ_TRY(check_registry_string(element.find("name"), "name"));
    // On a duplicate `at` points to the name already in the set, which is the one to print, since
    // `name` has been given up to the insert.
    if (auto [at, added] = seen.insert(std::move(name)); !added)
        return Error::value("duplicate tool registry definition: " + *at);
    RZ_TRY(check_registry_string(element.find("behaves_like"), "behaves_like"));
    const Value* span = element.find("span_edit");
    // The key must be there even when the tool has no map: null says so outright, while leaving it
    // out is an error. The same holds for "delete" further down.
    if (!span) return Error::value("tool registry span_edit is required");
    if (span->is_null()) return support::Unit{};
    // If span_edit is, say, a text, this look-up finds nothing and the error is about
    // span_edit.path, not about span_edit itself.
    RZ_TRY(check_registry_string(span->find("path"), "span_edit.path"));
    RZ_TRY(check_registry_string(span->find("content"), "span_edit.content"));
    const Value* del = span->find("delete");
    if (!del) return Error::value("tool registry span_edit.delete is required");
    if (!del->is_null()) RZ_TRY(check_registry_string(del, "span_edit.delete"));
    return support::Unit{};
}

Value opt_string_value(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value::null(); }

// `current` is never empty, as it starts with a registry of no definitions. The registry behind it
// is const: a change puts a new one in its place, so handles given out earlier keep their
// contents. The mutex guards both `current` and `broken`.
struct ProcessRegistry {
    std::shared_mutex mutex;
    ToolRegistryHandle current = std::make_shared<const ToolRegistry>(ToolDefinitions{});
    bool broken = false;
};

ProcessRegistry& process_registry() {
    // Built on first use, which C++ makes thread-safe, so it is ready even for callers that run
    // during static initialisation.
    static ProcessRegistry holder;
    return holder;
}

// Empty means that this thread has no override and uses the process-wide registry.
thread_local ToolRegistryHandle t_scoped_registry;

void fail_lock() { support::invariant_failed("mcp registry lock", __FILE__, __LINE__); }

// Runs one copy-change-swap under the write lock; a failure part-way marks the holder broken.
template <class Change>
auto change_process_registry(Change&& change) {
    auto& holder = process_registry();
    // Held from the copy to the swap. With a lock for the swap alone, two threads could copy the
    // same registry and the later swap would lose the earlier change.
    std::unique_lock lock(holder.mutex);
    if (holder.broken) fail_lock();
    try {
        return change(holder.current);
    } catch (...) {
        // Set while the write lock is still held, so whoever takes the lock next, reader or
        // writer, sees the flag and goes to fail_lock.
        holder.broken = true;
        throw;
    }
}

}  // namespace

// The text is made from `definitions_`, not from the moved-out parameter. That relies on
// `definitions_` being declared before `canonical_json_` in the class, because members are
// initialised in declaration order.
ToolRegistry::ToolRegistry(ToolDefinitions definitions)
    : definitions_(std::move(definitions)), canonical_json_(canonical_tool_registry_json(definitions_)) {}

std::string tool_registry_digest(const ToolDefinitions& definitions) {
    return support::sha256_hex(canonical_tool_registry_json(definitions));
}

// Hashes the text kept in the registry instead of writing it again; the result equals the digest
// of its definitions.
std::string tool_registry_digest(const ToolRegistry& registry) { return support::sha256_hex(registry.canonical_json()); }

// Gives one pair, the registry's address as a number and an estimate of its bytes. The sums
// saturate, so an overflow ends at the maximum instead of wrapping to a small figure.
std::vector<std::pair<std::uint64_t, std::uint64_t>> hash_table_footprint(const ToolRegistry& registry) {
    using support::saturating_add;
    std::uint64_t bytes = support::text_bytes(registry.canonical_json());
    for (const auto& [name, body] : registry.definitions()) {
        bytes = saturating_add(bytes, support::text_bytes(name));
        bytes = saturating_add(bytes, support::text_bytes(body.behaves_like));
        if (body.span_edit) {
            bytes = saturating_add(bytes, support::text_bytes(body.span_edit->path));
            bytes = saturating_add(bytes, support::text_bytes(body.span_edit->content));
            if (body.span_edit->delete_) bytes = saturating_add(bytes, support::text_bytes(*body.span_edit->delete_));
        }
    }
    // Slots are counted by the table's predicted capacity and not by its number of entries, since
    // the empty ones take memory too.
    const std::uint64_t slots = support::predicted_capacity(registry.definitions().size());
    bytes = saturating_add(bytes, support::saturating_mul(slots, kRegistryDefinitionSlotBytes));
    bytes = saturating_add(bytes, kRegistryRecordBytes);
    return {{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&registry)), bytes}};
}

// The pointer goes into this registry's table, so the caller must keep a handle to the registry
// for as long as it uses the result.
const ToolDefinitionBody* ToolRegistry::find(std::string_view segment) const noexcept {
    auto it = definitions_.find(segment);
    return it == definitions_.end() ? nullptr : &it->second;
}

support::Result<std::string> check_registry_string(const Value* member, std::string_view label) {
    if (!member || !member->is_string())
        return Error::value("tool registry " + std::string(label) + " must be a string");
    std::string_view s = member->as_string();
    // The limit counts characters, not bytes: 256 two-byte letters take 512 bytes and still pass.
    const std::size_t n = support::char_count(s);
    if (n == 0 || n > kMaxChars)
        return Error::value("tool registry " + std::string(label) + " must contain 1..256 characters");
    return std::string(s);
}

support::Result<std::optional<SpanEditMap>> read_span_edit_map(const Value& value) {
    // Null is a success with no map, which is different from an error.
    if (value.is_null()) return std::optional<SpanEditMap>{};
    return std::optional<SpanEditMap>{RZ_TRY(codec::read_record_from_value(value, kSpanEditMapRecord))};
}

support::Result<ToolDefinitions> read_tool_registry_definitions(const Value& document) {
    if (!document.is_array()) return Error::value("tool registry definitions must be a list");
    auto elements = document.as_array();
    if (elements.size() > kMaxDefinitions)
        return Error::value("tool registry cannot contain more than 256 definitions");

    std::unordered_set<std::string> seen;
    // This pass covers the whole list before any record is read, so its errors win over those of
    // the second pass. With an unknown member in the first element and a repeated name in the
    // second, the repeated name is reported.
    for (const Value& element : elements) RZ_TRY(check_definition(element, seen));
    std::vector<ToolRegistryDefinition> read;
    read.reserve(elements.size());
    for (const Value& element : elements)
        read.push_back(RZ_TRY(codec::read_record_from_value(element, kDefinitionRecord)));

    ToolDefinitions out;
    out.reserve(read.size());
    for (auto& def : read)
        out.emplace(std::move(def.name), ToolDefinitionBody{std::move(def.behaves_like), std::move(def.span_edit)});
    return out;
}

std::string canonical_tool_registry_json(const ToolDefinitions& definitions) {
    std::vector<value::Member> members;
    members.reserve(definitions.size());
    // Members are added in the table's own order and the fields in the order written here, so a
    // stable text and digest depend on the canonical writer putting keys in order.
    for (const auto& [name, body] : definitions) {
        // A tool without a map is written with an explicit null, the same form the reader asks
        // for.
        Value span = Value::null();
        if (const auto& map = body.span_edit) {
            std::vector<value::Member> fields;
            fields.emplace_back("path", Value::string(map->path));
            fields.emplace_back("content", Value::string(map->content));
            fields.emplace_back("delete", opt_string_value(map->delete_));
            span = Value::object(std::move(fields));
        }
        std::vector<value::Member> fields;
        fields.emplace_back("behaves_like", Value::string(body.behaves_like));
        fields.emplace_back("span_edit", std::move(span));
        members.emplace_back(name, Value::object(std::move(fields)));
    }
    // Texts, nulls and objects only, so the canonical writer has no number to refuse.
    std::string out;
    auto written = canonical_json::write_canonical_json(Value::object(std::move(members)), out);
    RZ_ASSERT(written.ok(), "tool registry canonicalization");
    return out;
}

// Builds a registry without putting it in force; a ScopedToolRegistry can do that for the current
// thread.
support::Result<ToolRegistryHandle> load_tool_registry(const Value& document) {
    auto defs = RZ_TRY(read_tool_registry_definitions(document));
    return ToolRegistryHandle(std::make_shared<const ToolRegistry>(std::move(defs)));
}

ToolRegistryHandle current_tool_registry() {
    // The override belongs to this thread alone, so it needs no lock, and it hides the
    // process-wide registry completely instead of adding to it.
    if (t_scoped_registry) return t_scoped_registry;
    auto& holder = process_registry();
    std::shared_lock lock(holder.mutex);
    if (holder.broken) fail_lock();
    // Returns a copy of the handle, so the caller keeps one unchanging registry however many swaps
    // follow. Two calls in a row may give different registries, so work that must be consistent
    // should fetch it once.
    return holder.current;
}

// Replaces an earlier definition of the same name. Only the process-wide registry changes, so a
// thread with an override does not see the new definition until its scope ends.
void register_tool_definition(std::string name, std::string behaves_like, std::optional<SpanEditMap> span_edit) {
    change_process_registry([&](ToolRegistryHandle& current) {
        ToolDefinitions copy = current->definitions();
        copy.insert_or_assign(std::move(name), ToolDefinitionBody{std::move(behaves_like), std::move(span_edit)});
        current = std::make_shared<const ToolRegistry>(std::move(copy));
    });
}

bool unregister_tool_definition(std::string_view name) {
    return change_process_registry([&](ToolRegistryHandle& current) {
        // An unknown name leaves the current registry in place, without a copy or a swap.
        if (!current->find(name)) return false;
        ToolDefinitions copy = current->definitions();
        // The name is known to be in the copy, since it was found under the same lock, so the
        // iterator is valid to erase.
        copy.erase(copy.find(name));
        current = std::make_shared<const ToolRegistry>(std::move(copy));
        return true;
    });
}

ToolRegistryHandle scoped_tool_registry_override() { return t_scoped_registry; }

void restore_scoped_tool_registry(ToolRegistryHandle& saved) {
    // The old handle is parked in a local so that it is released only on return, when the thread's
    // slot already holds the restored one. Destroying the old registry thus never happens with the
    // slot half changed.
    ToolRegistryHandle replaced = std::exchange(t_scoped_registry, std::move(saved));
    saved.reset();
}

// Keeps the previous override, so scopes nest: the inner one hides the outer one and its end
// brings it back. This needs scopes to end in reverse order on the thread that began them. An
// empty handle puts the process-wide registry in force for the scope.
ScopedToolRegistry::ScopedToolRegistry(ToolRegistryHandle registry)
    : saved_(std::exchange(t_scoped_registry, std::move(registry))) {}

ScopedToolRegistry::~ScopedToolRegistry() { restore_scoped_tool_registry(saved_); }

}  // namespace rz::core::toolcall
