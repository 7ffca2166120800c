// The MCP tool registry: definitions keyed by bare MCP tool segment saying which built-in
// tool a tool behaves like and how its input lowers to a span edit. Registries are
// immutable and shared; the one in force is the thread's scoped registry, else the
// process-wide one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::toolcall {

// Heterogeneous hashing so lookups by string_view allocate nothing.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Names of input members that hold the target path, the content and the deletion marker.
struct SpanEditMap {
    std::string path;
    std::string content;
    std::optional<std::string> delete_;
    bool operator==(const SpanEditMap&) const = default;
};

// One definition as it stands in the map: the name is the key.
struct ToolDefinitionBody {
    std::string behaves_like;
    std::optional<SpanEditMap> span_edit;
    bool operator==(const ToolDefinitionBody&) const = default;
};

struct ToolRegistryDefinition {
    std::string name;
    std::string behaves_like;
    std::optional<SpanEditMap> span_edit;
    bool operator==(const ToolRegistryDefinition&) const = default;
};

using ToolDefinitions = std::unordered_map<std::string, ToolDefinitionBody, NameHash, std::equal_to<>>;

class ToolRegistry {
public:
    // Computes the canonical text once.
    explicit ToolRegistry(ToolDefinitions definitions);

    const ToolDefinitions& definitions() const noexcept { return definitions_; }
    // The registry's identity: equal definitions give equal texts.
    std::string_view canonical_json() const noexcept { return canonical_json_; }
    const ToolDefinitionBody* find(std::string_view segment) const noexcept;

private:
    ToolDefinitions definitions_;
    std::string canonical_json_;
};

// Null only where an optional registry is meant (no scoped override).
using ToolRegistryHandle = std::shared_ptr<const ToolRegistry>;

// Validates and reads a registry document (a JSON array of at most 256 definitions).
support::Result<ToolDefinitions> read_tool_registry_definitions(const value::Value& document);
// `member` may be null (absent); `label` names the field in the messages.
support::Result<std::string> check_registry_string(const value::Value* member, std::string_view label);
// The span-edit map of one definition: null gives none; an object is read with the strict
// record rules (unknown, repeated, missing and mistyped members fail; no position).
support::Result<std::optional<SpanEditMap>> read_span_edit_map(const value::Value& value);
// Members sorted by key at every level, no whitespace; "{}" for no definitions.
std::string canonical_tool_registry_json(const ToolDefinitions& definitions);
support::Result<ToolRegistryHandle> load_tool_registry(const value::Value& document);

// A registry's generation: the lowercase hexadecimal SHA-256 (64 digits) of the canonical
// text of its definitions. Equal definitions give equal generations.
std::string tool_registry_digest(const ToolDefinitions& definitions);
std::string tool_registry_digest(const ToolRegistry& registry);

// Per-slot and fixed parts of a registry's accounted footprint. Accounting units, not sizeof.
inline constexpr std::uint64_t kRegistryDefinitionSlotBytes = 120;
inline constexpr std::uint64_t kRegistryRecordBytes = 88;

// The registry's accounted bytes as a one-item list (its address, its bytes): its canonical
// text, every entry's texts (the optional ones when present), 120 per slot of its table
// (entries and spare room, by the hash-table capacity rule) and 88 for the record.
std::vector<std::pair<std::uint64_t, std::uint64_t>> hash_table_footprint(const ToolRegistry& registry);

// The registry in force on this thread.
ToolRegistryHandle current_tool_registry();
void register_tool_definition(std::string name, std::string behaves_like, std::optional<SpanEditMap> span_edit);
bool unregister_tool_definition(std::string_view name);

// The thread's override, or null; no fallback to the process-wide registry.
ToolRegistryHandle scoped_tool_registry_override();
// Takes the saved handle out of `saved` (leaving null) and puts it in the thread's slot.
void restore_scoped_tool_registry(ToolRegistryHandle& saved);

// Installs a registry as the thread's override until destroyed; scopes nest.
class ScopedToolRegistry {
public:
    explicit ScopedToolRegistry(ToolRegistryHandle registry);
    ~ScopedToolRegistry();
    ScopedToolRegistry(const ScopedToolRegistry&) = delete;
    ScopedToolRegistry& operator=(const ScopedToolRegistry&) = delete;

private:
    ToolRegistryHandle saved_;
};

// Runs `work` with `registry` in force on this thread; the previous override comes back
// on every exit, exceptions included.
template <class Work>
decltype(auto) with_scoped_tool_registry(ToolRegistryHandle registry, Work&& work) {
    ScopedToolRegistry scope(std::move(registry));
    return std::forward<Work>(work)();
}

}  // namespace rz::core::toolcall
