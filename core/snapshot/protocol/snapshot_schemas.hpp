// The JSON schemas of the snapshot protocol, embedded as JSON texts, and the process-wide
// set of validators compiled from them on first use.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/jsonschema/validator.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_protocol {

// The five embedded documents.
enum class EmbeddedSchema : std::uint8_t { request, reply, call_context, store_config, tool_registry };
std::string_view embedded_schema_text(EmbeddedSchema which);

// The members of the validator set, in the order they are built.
enum class SnapshotSchema : std::uint8_t {
    request,
    tool_registry,
    call_context,
    store_config,
    handle,
    classifier,
    anchors,
    hydration_budget,
    projection_request,
    usage,
    work_counts,
    scope_limits,
};
inline constexpr std::size_t kSnapshotSchemaCount = 12;
std::string_view snapshot_schema_name(SnapshotSchema which);

// The self-contained document each member is compiled from. Parsing an embedded text that
// is not JSON breaks an invariant named after the text ("request schema JSON" ...).
struct SnapshotSchemaDocuments {
    std::array<value::Value, kSnapshotSchemaCount> documents;
    const value::Value& operator[](SnapshotSchema which) const {
        return documents[static_cast<std::size_t>(which)];
    }
};
SnapshotSchemaDocuments build_snapshot_schema_documents();

// A definition of a parsed root document as a document of its own: the root's "$schema"
// (null without one), a copy of its whole "$defs" and a "$ref" to the definition.
value::Value definition_document(const value::Value& root, std::string_view title);

class SnapshotValidators {
public:
    const jsonschema::Validator& operator[](SnapshotSchema which) const { return members_[static_cast<std::size_t>(which)]; }

private:
    friend SnapshotValidators build_snapshot_validators();
    explicit SnapshotValidators(std::array<jsonschema::Validator, kSnapshotSchemaCount> members) : members_(std::move(members)) {}
    std::array<jsonschema::Validator, kSnapshotSchemaCount> members_;
};

// Compiles the twelve members; a member that does not compile breaks the invariant
// "embedded snapshot schema is valid".
SnapshotValidators build_snapshot_validators();

// The one set of the process, built by the first caller (others wait for it).
const SnapshotValidators& snapshot_validators();

}  // namespace rz::core::snapshot_protocol
