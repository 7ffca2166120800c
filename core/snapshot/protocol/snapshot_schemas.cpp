// The protocol's schemas as embedded JSON texts, the member documents cut from them, and
// the validators compiled once for the process.
#include "core/snapshot/protocol/snapshot_schemas.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/assert.hpp"

namespace rz::core::snapshot_protocol {

using value::Member;
using value::Value;
using namespace std::string_view_literals;

namespace {

// The documents' content is fixed; their layout is free.

// ---- request ----
constexpr std::string_view k_request_text =
    R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SnapshotRequest",
  "oneOf": [
    {"$ref": "#/$defs/Tail"},
    {"$ref": "#/$defs/Acquire"},
    {"$ref": "#/$defs/Resolve"},
    {"$ref": "#/$defs/Locate"},
    {"$ref": "#/$defs/Discover"},
    {"$ref": "#/$defs/Resume"},
    {"$ref": "#/$defs/Release"},
    {"$ref": "#/$defs/Retain"},
    {"$ref": "#/$defs/Renew"},
    {"$ref": "#/$defs/Describe"},
    {"$ref": "#/$defs/Mine"},
    {"$ref": "#/$defs/Capture"},
    {"$ref": "#/$defs/Hydrate"},
    {"$ref": "#/$defs/QueryRequest"},
    {"$ref": "#/$defs/PrepareGraph"},
    {"$ref": "#/$defs/QueryGraph"},
    {"$ref": "#/$defs/WarmRegistered"},
    {"$ref": "#/$defs/WarmRoot"},
    {"$ref": "#/$defs/ActivityProbe"},
    {"$ref": "#/$defs/Stats"}
  ],
  "discriminator": {
    "propertyName": "operation",
    "mapping": {
      "tail": "#/$defs/Tail",
      "acquire": "#/$defs/Acquire",
      "resolve": "#/$defs/Resolve",
      "locate": "#/$defs/Locate",
      "discover": "#/$defs/Discover",
      "resume": "#/$defs/Resume",
      "release": "#/$defs/Release",
      "retain": "#/$defs/Retain",
      "renew": "#/$defs/Renew",
      "describe": "#/$defs/Describe",
      "mine": "#/$defs/Mine",
      "capture": "#/$defs/Capture",
      "hydrate": "#/$defs/Hydrate",
      "query": "#/$defs/QueryRequest",
      "prepare_graph": "#/$defs/PrepareGraph",
      "query_graph": "#/$defs/QueryGraph",
      "warm_registered": "#/$defs/WarmRegistered",
      "warm_root": "#/$defs/WarmRoot",
      "activity_probe": "#/$defs/ActivityProbe",
      "stats": "#/$defs/Stats"
    }
  },
  "$defs": {
    "Tail": {
      "title": "Tail",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "path", "count"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "tail"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
        "count": {"type": "integer", "minimum": 1, "maximum": 256}
      }
    },
    "Acquire": {
      "title": "Acquire",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "path", "classifier"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "acquire"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
        "classifier": {"$ref": "#/$defs/Classifier"},
        "tail_bytes": {
          "anyOf": [{"type": "integer", "minimum": 1, "maximum": 9007199254740991}, {"type": "null"}],
          "default": null
        }
      }
    },
    "Resolve": {
      "title": "Resolve",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "id",
        "operation",
        "deadline_unix_ms",
        "limits",
        "session_ids",
        "roots",
        "classifier"
      ],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "resolve"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "session_ids": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "minItems": 1,
          "maxItems": 256
        },
        "roots": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "minItems": 1,
          "maxItems": 64
        },
        "classifier": {"$ref": "#/$defs/Classifier"}
      }
    },
    "Locate": {
      "title": "Locate",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "session_ids", "roots"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "locate"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "session_ids": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "minItems": 1,
          "maxItems": 1024
        },
        "roots": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "minItems": 1,
          "maxItems": 64
        }
      }
    },
    "Discover": {
      "title": "Discover",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "roots", "checkpoint"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "discover"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "roots": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "minItems": 1,
          "maxItems": 64
        },
        "checkpoint": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]}
      }
    },
    "Resume": {
      "title": "Resume",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "cursor"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "resume"},
        "cursor": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "Release": {
      "title": "Release",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "kind", "token"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "release"},
        "kind": {"enum": ["lease", "reservation", "cursor", "graph"]},
        "token": {"type": "string", "minLength": 1, "maxLength": 256},
        "owner_epoch": {
          "anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}],
          "default": null
        }
      },
      "if": {"required": ["kind"], "properties": {"kind": {"enum": ["lease", "reservation", "graph"]}}},
      "then": {"required": ["owner_epoch"], "properties": {"owner_epoch": {"type": "string"}}}
    },
    "Retain": {
      "title": "Retain",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "handle"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "retain"},
        "handle": {"$ref": "#/$defs/Handle"}
      }
    },
    "Renew": {
      "title": "Renew",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "handle"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "renew"},
        "handle": {"$ref": "#/$defs/Handle"}
      }
    },
    "Describe": {
      "title": "Describe",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "handle"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "describe"},
        "handle": {"$ref": "#/$defs/Handle"}
      }
    },
    "Mine": {
      "title": "Mine",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "view", "policy"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "mine"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "view": {"$ref": "#/$defs/View"},
        "policy": {"$ref": "#/$defs/Classifier"}
      }
    },
    "Capture": {
      "title": "Capture",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "id",
        "operation",
        "deadline_unix_ms",
        "limits",
        "view",
        "anchors",
        "before",
        "after",
        "preview_chars"
      ],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "capture"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "view": {"$ref": "#/$defs/View"},
        "anchors": {"type": "array", "items": {"$ref": "#/$defs/EventRef"}, "maxItems": 256},
        "before": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "after": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "preview_chars": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "Hydrate": {
      "title": "Hydrate",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "id",
        "operation",
        "deadline_unix_ms",
        "limits",
        "handles",
        "windows_json",
        "render"
      ],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "hydrate"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "handles": {"type": "array", "items": {"$ref": "#/$defs/SessionHandle"}, "maxItems": 256},
        "windows_json": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256},
        "render": {"$ref": "#/$defs/HydrationBudget"}
      }
    },
    "QueryRequest": {
      "title": "QueryRequest",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "view", "query"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "query"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "view": {"$ref": "#/$defs/PreparedView"},
        "query": {
          "oneOf": [
            {"$ref": "#/$defs/ToolPredicate"},
            {"$ref": "#/$defs/ListPredicate"},
            {"$ref": "#/$defs/OverridePredicate"},
            {"$ref": "#/$defs/PendingNamedTask"},
            {"$ref": "#/$defs/ErrorPredicate"},
            {"$ref": "#/$defs/WorkflowText"},
            {"$ref": "#/$defs/ToolCount"},
            {"$ref": "#/$defs/MessageCount"},
            {"$ref": "#/$defs/NamedCount"},
            {"$ref": "#/$defs/Scalar"},
            {"$ref": "#/$defs/Page"},
            {"$ref": "#/$defs/ToolCalls"},
            {"$ref": "#/$defs/DirectSidechains"},
            {"$ref": "#/$defs/Prompts"},
            {"$ref": "#/$defs/AssistantText"},
            {"$ref": "#/$defs/SignalTexts"},
            {"$ref": "#/$defs/Render"}
          ],
          "discriminator": {
            "propertyName": "kind",
            "mapping": {
              "has_tool": "#/$defs/ToolPredicate",
              "has_read": "#/$defs/ToolPredicate",
              "has_command_regex": "#/$defs/ToolPredicate",
              "has_command": "#/$defs/ListPredicate",
              "has_edit_to": "#/$defs/ListPredicate",
              "has_skill": "#/$defs/ListPredicate",
              "has_skill_suffix": "#/$defs/ListPredicate",
              "has_pending_tool": "#/$defs/ListPredicate",
              "has_read_glob": "#/$defs/ListPredicate",
              "has_override": "#/$defs/OverridePredicate",
              "pending_named_task": "#/$defs/PendingNamedTask",
              "has_error": "#/$defs/ErrorPredicate",
              "has_edit": "#/$defs/ErrorPredicate",
              "workflow_text": "#/$defs/WorkflowText",
              "tool_count": "#/$defs/ToolCount",
              "message_count": "#/$defs/MessageCount",
              "unresolved_tools": "#/$defs/NamedCount",
              "user_text": "#/$defs/Scalar",
              "first_prompt": "#/$defs/Scalar",
              "event_count": "#/$defs/Scalar",
              "turn_count": "#/$defs/Scalar",
              "failures": "#/$defs/Scalar",
              "turns": "#/$defs/Page",
              "events": "#/$defs/Page",
              "files_touched": "#/$defs/Page",
              "edited_files": "#/$defs/Page",
              "predicate_inputs": "#/$defs/Page",
              "deep_predicate_inputs": "#/$defs/Page",
              "sidechain_membership": "#/$defs/Page",
              "tool_calls": "#/$defs/ToolCalls",
              "direct_sidechains": "#/$defs/DirectSidechains",
              "prompts": "#/$defs/Prompts",
              "assistant_text": "#/$defs/AssistantText",
              "signal_texts": "#/$defs/SignalTexts",
              "render": "#/$defs/Render"
            }
          }
        }
      }
    },
    "PrepareGraph": {
      "title": "PrepareGraph",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "id",
        "operation",
        "deadline_unix_ms",
        "limits",
        "view",
        "thread_ids",
        "roots",
        "direct_paths"
      ],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "prepare_graph"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "view": {"$ref": "#/$defs/PreparedView"},
        "thread_ids": {"type": "array", "items": {"type": "string", "minLength": 1, "maxLength": 256}},
        "roots": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "maxItems": 64
        },
        "direct_paths": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"}
        },
        "active_since_unix_ms": {
          "anyOf": [{"type": "integer", "minimum": 1, "maximum": 9007199254740991}, {"type": "null"}],
          "default": null
        }
      }
    },
    "QueryGraph": {
      "title": "QueryGraph",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "handle", "selectors", "query"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "query_graph"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "handle": {"$ref": "#/$defs/GraphHandle"},
        "selectors": {
          "type": "array",
          "items": {
            "oneOf": [
              {"$ref": "#/$defs/CurrentTurn"},
              {"$ref": "#/$defs/Prior"},
              {"$ref": "#/$defs/Recent"},
              {"$ref": "#/$defs/ToolBoundary"},
              {"$ref": "#/$defs/EventRange"}
            ],
            "discriminator": {
              "propertyName": "kind",
              "mapping": {
                "current_turn": "#/$defs/CurrentTurn",
                "prior": "#/$defs/Prior",
                "recent_events": "#/$defs/Recent",
                "recent_messages": "#/$defs/Recent",
                "after_last_tool": "#/$defs/ToolBoundary",
                "before_last_tool": "#/$defs/ToolBoundary",
                "event_range": "#/$defs/EventRange"
              }
            }
          },
          "maxItems": 64
        },
        "query": {
          "oneOf": [
            {"$ref": "#/$defs/PreparedInputs"},
            {"$ref": "#/$defs/PreparedToolPredicate"},
            {"$ref": "#/$defs/PreparedRegexPredicate"},
            {"$ref": "#/$defs/PreparedListPredicate"},
            {"$ref": "#/$defs/PreparedGlobPredicate"},
            {"$ref": "#/$defs/PreparedOverridePredicate"},
            {"$ref": "#/$defs/PreparedErrorPredicate"}
          ],
          "discriminator": {
            "propertyName": "kind",
            "mapping": {
              "deep_predicate_inputs": "#/$defs/PreparedInputs",
              "has_tool": "#/$defs/PreparedToolPredicate",
              "has_read": "#/$defs/PreparedToolPredicate",
              "has_command_regex": "#/$defs/PreparedRegexPredicate",
              "has_command": "#/$defs/PreparedListPredicate",
              "has_skill": "#/$defs/PreparedListPredicate",
              "has_skill_suffix": "#/$defs/PreparedListPredicate",
              "has_edit_to": "#/$defs/PreparedGlobPredicate",
              "has_read_glob": "#/$defs/PreparedGlobPredicate",
              "has_override": "#/$defs/PreparedOverridePredicate",
              "has_error": "#/$defs/PreparedErrorPredicate",
              "has_edit": "#/$defs/PreparedErrorPredicate"
            }
          }
        },
        "observers": {
          "anyOf": [
            {
              "type": "array",
              "items": {
                "oneOf": [
                  {"$ref": "#/$defs/PreparedToolPredicate"},
                  {"$ref": "#/$defs/PreparedListPredicate"},
                  {"$ref": "#/$defs/PreparedOverridePredicate"},
                  {"$ref": "#/$defs/PreparedErrorPredicate"}
                ],
                "discriminator": {
                  "propertyName": "kind",
                  "mapping": {
                    "has_tool": "#/$defs/PreparedToolPredicate",
                    "has_read": "#/$defs/PreparedToolPredicate",
                    "has_command": "#/$defs/PreparedListPredicate",
                    "has_skill": "#/$defs/PreparedListPredicate",
                    "has_skill_suffix": "#/$defs/PreparedListPredicate",
                    "has_override": "#/$defs/PreparedOverridePredicate",
                    "has_error": "#/$defs/PreparedErrorPredicate",
                    "has_edit": "#/$defs/PreparedErrorPredicate"
                  }
                }
              },
              "minItems": 1,
              "maxItems": 32
            },
            {"type": "null"}
          ],
          "default": null
        }
      }
    },
    "WarmRegistered": {
      "title": "WarmRegistered",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "id",
        "operation",
        "deadline_unix_ms",
        "limits",
        "classifier",
        "thread_ids",
        "roots",
        "direct_paths",
        "start_index",
        "membership_revision"
      ],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "warm_registered"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "classifier": {"$ref": "#/$defs/Classifier"},
        "thread_ids": {"type": "array", "items": {"type": "string", "minLength": 1, "maxLength": 256}},
        "roots": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "maxItems": 64
        },
        "direct_paths": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"}
        },
        "start_index": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "membership_revision": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]},
        "active_since_unix_ms": {
          "anyOf": [{"type": "integer", "minimum": 1, "maximum": 9007199254740991}, {"type": "null"}],
          "default": null
        }
      }
    },
    "WarmRoot": {
      "title": "WarmRoot",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation", "deadline_unix_ms", "limits", "path", "classifier"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "warm_root"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
        "classifier": {"$ref": "#/$defs/Classifier"},
        "tail_bytes": {
          "anyOf": [{"type": "integer", "minimum": 1, "maximum": 9007199254740991}, {"type": "null"}],
          "default": null
        }
      }
    },
    "ActivityProbe": {
      "title": "ActivityProbe",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "schema",
        "id",
        "operation",
        "deadline_unix_ms",
        "limits",
        "view",
        "waiting_tools",
        "human_facing_tools",
        "tool_registry_generation",
        "policy_version"
      ],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "activity_probe"},
        "deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "limits": {"$ref": "#/$defs/Limits"},
        "view": {"$ref": "#/$defs/View"},
        "waiting_tools": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "maxItems": 256
        },
        "human_facing_tools": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "maxItems": 256
        },
        "tool_registry_generation": {"type": "string", "minLength": 1, "maxLength": 256},
        "policy_version": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "Stats": {
      "title": "Stats",
      "type": "object",
      "additionalProperties": false,
      "required": ["schema", "id", "operation"],
      "properties": {
        "schema": {"const": "tc-transcript.snapshot/1"},
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "operation": {"const": "stats"}
      }
    },
    "Limits": {
      "title": "Limits",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "max_read_bytes",
        "max_source_read_bytes",
        "max_events",
        "max_items",
        "max_output_bytes",
        "max_discovery_entries",
        "max_sources"
      ],
      "properties": {
        "max_read_bytes": {"type": "integer", "minimum": 1, "maximum": 536870912},
        "max_source_read_bytes": {"type": "integer", "minimum": 1, "maximum": 536870912},
        "max_events": {"type": "integer", "minimum": 1, "maximum": 1000000},
        "max_items": {"type": "integer", "minimum": 1, "maximum": 65536},
        "max_output_bytes": {"type": "integer", "minimum": 1, "maximum": 16777216},
        "max_discovery_entries": {"type": "integer", "minimum": 1, "maximum": 1000000},
        "max_sources": {"type": "integer", "minimum": 1, "maximum": 65536}
      }
    },
    "Handle": {
      "title": "Handle",
      "type": "object",
      "additionalProperties": false,
      "required": ["owner_epoch", "snapshot_id", "generation", "lease_id"],
      "properties": {
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "snapshot_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "generation": {"type": "string", "minLength": 1, "maxLength": 256},
        "lease_id": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "Classifier": {
      "title": "Classifier",
      "type": "object",
      "additionalProperties": false,
      "required": ["id", "version"],
      "properties": {
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "version": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "GraphHandle": {
      "title": "GraphHandle",
      "type": "object",
      "additionalProperties": false,
      "required": ["graph_id", "owner_epoch", "revision", "complete"],
      "properties": {
        "graph_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "revision": {"type": "string", "minLength": 1, "maxLength": 256},
        "complete": {"const": true}
      }
    },
    "View": {
      "title": "View",
      "type": "object",
      "additionalProperties": false,
      "required": ["handle", "classifier", "selectors", "attachments"],
      "properties": {
        "handle": {"$ref": "#/$defs/Handle"},
        "classifier": {"$ref": "#/$defs/Classifier"},
        "selectors": {
          "type": "array",
          "items": {
            "oneOf": [
              {"$ref": "#/$defs/CurrentTurn"},
              {"$ref": "#/$defs/Prior"},
              {"$ref": "#/$defs/Recent"},
              {"$ref": "#/$defs/ToolBoundary"},
              {"$ref": "#/$defs/EventRange"}
            ],
            "discriminator": {
              "propertyName": "kind",
              "mapping": {
                "current_turn": "#/$defs/CurrentTurn",
                "prior": "#/$defs/Prior",
                "recent_events": "#/$defs/Recent",
                "recent_messages": "#/$defs/Recent",
                "after_last_tool": "#/$defs/ToolBoundary",
                "before_last_tool": "#/$defs/ToolBoundary",
                "event_range": "#/$defs/EventRange"
              }
            }
          },
          "maxItems": 64
        },
        "attachments": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "maxItems": 1024
        }
      }
    },
    "PreparedView": {
      "title": "PreparedView",
      "type": "object",
      "additionalProperties": false,
      "required": ["handle", "classifier", "selectors", "attachments"],
      "properties": {
        "handle": {"$ref": "#/$defs/Handle"},
        "classifier": {"$ref": "#/$defs/Classifier"},
        "selectors": {
          "type": "array",
          "items": {
            "oneOf": [
              {"$ref": "#/$defs/CurrentTurn"},
              {"$ref": "#/$defs/Prior"},
              {"$ref": "#/$defs/Recent"},
              {"$ref": "#/$defs/ToolBoundary"},
              {"$ref": "#/$defs/EventRange"}
            ],
            "discriminator": {
              "propertyName": "kind",
              "mapping": {
                "current_turn": "#/$defs/CurrentTurn",
                "prior": "#/$defs/Prior",
                "recent_events": "#/$defs/Recent",
                "recent_messages": "#/$defs/Recent",
                "after_last_tool": "#/$defs/ToolBoundary",
                "before_last_tool": "#/$defs/ToolBoundary",
                "event_range": "#/$defs/EventRange"
              }
            }
          },
          "maxItems": 64
        },
        "attachments": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "maxItems": 0
        }
      }
    },
    "SessionHandle": {
      "title": "SessionHandle",
      "type": "object",
      "additionalProperties": false,
      "required": ["session_id", "handle"],
      "properties": {
        "session_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "handle": {"$ref": "#/$defs/Handle"}
      }
    },
    "EventRef": {
      "title": "EventRef",
      "type": "object",
      "additionalProperties": false,
      "required": ["session_id", "event_uuid", "tool_use_id"],
      "properties": {
        "session_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "event_uuid": {"type": "string", "minLength": 1, "maxLength": 256},
        "tool_use_id": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]}
      }
    },
    "HydrationBudget": {
      "title": "HydrationBudget",
      "type": "object",
      "additionalProperties": false,
      "required": ["before", "trigger", "after"],
      "properties": {
        "before": {"$ref": "#/$defs/RenderBudget"},
        "trigger": {"$ref": "#/$defs/RenderBudget"},
        "after": {"$ref": "#/$defs/RenderBudget"}
      }
    },
    "RenderBudget": {
      "title": "RenderBudget",
      "type": "object",
      "additionalProperties": false,
      "required": ["turn_chars", "tool_chars"],
      "properties": {
        "turn_chars": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "tool_chars": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "InputRegex": {
      "title": "InputRegex",
      "type": "object",
      "additionalProperties": false,
      "required": ["field", "pattern", "flags"],
      "properties": {
        "field": {"type": "string", "minLength": 1, "maxLength": 256},
        "pattern": {"type": "string", "maxLength": 1048576},
        "flags": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "CurrentTurn": {
      "title": "CurrentTurn",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind"],
      "properties": {"kind": {"const": "current_turn"}}
    },
    "Prior": {
      "title": "Prior",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind"],
      "properties": {"kind": {"const": "prior"}}
    },
    "Recent": {
      "title": "Recent",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "count"],
      "properties": {
        "kind": {"enum": ["recent_events", "recent_messages"]},
        "count": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "ToolBoundary": {
      "title": "ToolBoundary",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "name", "file"],
      "properties": {
        "kind": {"enum": ["after_last_tool", "before_last_tool"]},
        "name": {"type": "string", "minLength": 1, "maxLength": 256},
        "file": {"anyOf": [{"type": "string", "maxLength": 1048576}, {"type": "null"}]}
      }
    },
    "EventRange": {
      "title": "EventRange",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "start", "stop"],
      "properties": {
        "kind": {"const": "event_range"},
        "start": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "stop": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "ToolPredicate": {
      "title": "ToolPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "pattern", "subagents"],
      "properties": {
        "kind": {"enum": ["has_tool", "has_read", "has_command_regex"]},
        "pattern": {"type": "string", "maxLength": 1048576},
        "subagents": {"type": "boolean"}
      }
    },
    "ListPredicate": {
      "title": "ListPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "values", "subagents"],
      "properties": {
        "kind": {
          "enum": [
            "has_command",
            "has_edit_to",
            "has_skill",
            "has_skill_suffix",
            "has_pending_tool",
            "has_read_glob"
          ]
        },
        "values": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256},
        "subagents": {"type": "boolean"}
      }
    },
    "OverridePredicate": {
      "title": "OverridePredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "token", "invalidated_by", "subagents"],
      "properties": {
        "kind": {"const": "has_override"},
        "token": {"type": "string", "maxLength": 1048576},
        "invalidated_by": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "maxItems": 256
        },
        "subagents": {"type": "boolean"}
      }
    },
    "PendingNamedTask": {
      "title": "PendingNamedTask",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind"],
      "properties": {"kind": {"const": "pending_named_task"}}
    },
    "ErrorPredicate": {
      "title": "ErrorPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "subagents"],
      "properties": {"kind": {"enum": ["has_error", "has_edit"]}, "subagents": {"type": "boolean"}}
    },
    "WorkflowText": {
      "title": "WorkflowText",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "mode", "pattern"],
      "properties": {
        "kind": {"const": "workflow_text"},
        "mode": {"enum": ["contains", "regex"]},
        "pattern": {"type": "string", "maxLength": 1048576}
      }
    },
    "ToolCount": {
      "title": "ToolCount",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "name", "input_regex", "errors"],
      "properties": {
        "kind": {"const": "tool_count"},
        "name": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]},
        "input_regex": {"anyOf": [{"$ref": "#/$defs/InputRegex"}, {"type": "null"}]},
        "errors": {"enum": ["exclude", "include", "only"]}
      }
    },
    "MessageCount": {
      "title": "MessageCount",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "role"],
      "properties": {"kind": {"const": "message_count"}, "role": {"enum": ["user", "assistant", "any"]}}
    },
    "NamedCount": {
      "title": "NamedCount",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "names"],
      "properties": {
        "kind": {"const": "unresolved_tools"},
        "names": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "maxItems": 256
        }
      }
    },
    "Scalar": {
      "title": "Scalar",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind"],
      "properties": {"kind": {"enum": ["user_text", "first_prompt", "event_count", "turn_count", "failures"]}}
    },
    "Page": {
      "title": "Page",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "order"],
      "properties": {
        "kind": {
          "enum": [
            "turns",
            "events",
            "files_touched",
            "edited_files",
            "predicate_inputs",
            "deep_predicate_inputs",
            "sidechain_membership"
          ]
        },
        "order": {"enum": ["forward", "reverse"]}
      }
    },
    "ToolCalls": {
      "title": "ToolCalls",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "order"],
      "properties": {
        "kind": {"const": "tool_calls"},
        "order": {"enum": ["forward", "reverse"]},
        "name": {
          "anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}],
          "default": null
        }
      }
    },
    "DirectSidechains": {
      "title": "DirectSidechains",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "order", "dispatch_ids"],
      "properties": {
        "kind": {"const": "direct_sidechains"},
        "order": {"const": "forward"},
        "dispatch_ids": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "maxItems": 256
        }
      }
    },
    "Prompts": {
      "title": "Prompts",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "selection", "count"],
      "properties": {
        "kind": {"const": "prompts"},
        "selection": {"enum": ["first", "last", "current"]},
        "count": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "AssistantText": {
      "title": "AssistantText",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "count", "max_per_message"],
      "properties": {
        "kind": {"const": "assistant_text"},
        "count": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_per_message": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "SignalTexts": {
      "title": "SignalTexts",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "window", "origin", "thinking"],
      "properties": {
        "kind": {"const": "signal_texts"},
        "window": {
          "anyOf": [
            {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
            {"const": "current_turn"}
          ]
        },
        "origin": {"enum": ["assistant", "any"]},
        "thinking": {"type": "boolean"}
      }
    },
    "Render": {
      "title": "Render",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "budget", "tool_results"],
      "properties": {
        "kind": {"const": "render"},
        "budget": {"$ref": "#/$defs/RenderBudget"},
        "tool_results": {"type": "boolean"}
      }
    },
    "PreparedInputs": {
      "title": "PreparedInputs",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "order"],
      "properties": {"kind": {"const": "deep_predicate_inputs"}, "order": {"const": "forward"}}
    },
    "PreparedToolPredicate": {
      "title": "PreparedToolPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "pattern", "subagents"],
      "properties": {
        "kind": {"enum": ["has_tool", "has_read"]},
        "pattern": {"type": "string", "maxLength": 1048576},
        "subagents": {"const": true}
      }
    },
    "PreparedRegexPredicate": {
      "title": "PreparedRegexPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "pattern", "subagents"],
      "properties": {
        "kind": {"const": "has_command_regex"},
        "pattern": {"type": "string", "maxLength": 1048576},
        "subagents": {"const": true}
      }
    },
    "PreparedListPredicate": {
      "title": "PreparedListPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "values", "subagents"],
      "properties": {
        "kind": {"enum": ["has_command", "has_skill", "has_skill_suffix"]},
        "values": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256},
        "subagents": {"const": true}
      }
    },
    "PreparedGlobPredicate": {
      "title": "PreparedGlobPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "values", "subagents"],
      "properties": {
        "kind": {"enum": ["has_edit_to", "has_read_glob"]},
        "values": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256},
        "subagents": {"const": true}
      }
    },
    "PreparedOverridePredicate": {
      "title": "PreparedOverridePredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "token", "invalidated_by", "subagents"],
      "properties": {
        "kind": {"const": "has_override"},
        "token": {"type": "string", "maxLength": 1048576},
        "invalidated_by": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 256},
          "maxItems": 256
        },
        "subagents": {"const": true}
      }
    },
    "PreparedErrorPredicate": {
      "title": "PreparedErrorPredicate",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "subagents"],
      "properties": {"kind": {"enum": ["has_error", "has_edit"]}, "subagents": {"const": true}}
    }
  }
})json"sv;

// ---- reply ----
constexpr std::string_view k_reply_text =
    R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SnapshotResponse",
  "type": "object",
  "additionalProperties": false,
  "required": ["schema", "id", "status", "complete", "data", "cursor", "reason", "usage"],
  "properties": {
    "schema": {"const": "tc-transcript.snapshot/1"},
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "status": {"type": "string"},
    "complete": {"type": "boolean"},
    "data": {"type": ["object", "null"]},
    "cursor": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]},
    "reason": {"anyOf": [{"type": "string", "maxLength": 1048576}, {"type": "null"}]},
    "usage": {"$ref": "#/$defs/Usage"}
  },
  "oneOf": [
    {"$ref": "#/$defs/CompleteResponse"},
    {"$ref": "#/$defs/IncompleteResponse"},
    {"$ref": "#/$defs/FailedResponse"}
  ],
  "discriminator": {
    "propertyName": "status",
    "mapping": {
      "ok": "#/$defs/CompleteResponse",
      "incomplete": "#/$defs/IncompleteResponse",
      "missing": "#/$defs/FailedResponse",
      "changed": "#/$defs/FailedResponse",
      "source_limit": "#/$defs/FailedResponse",
      "entry_limit": "#/$defs/FailedResponse",
      "retained_limit": "#/$defs/FailedResponse",
      "lease_limit": "#/$defs/FailedResponse",
      "output_limit": "#/$defs/FailedResponse",
      "deadline": "#/$defs/FailedResponse",
      "cancelled": "#/$defs/FailedResponse",
      "missing_ref": "#/$defs/FailedResponse",
      "parse_error": "#/$defs/FailedResponse",
      "permission_denied": "#/$defs/FailedResponse",
      "stale_handle": "#/$defs/FailedResponse",
      "stale_cursor": "#/$defs/FailedResponse",
      "invalid_request": "#/$defs/FailedResponse"
    }
  },
  "$defs": {
    "CompleteResponse": {
      "title": "CompleteResponse",
      "properties": {
        "status": {"const": "ok"},
        "complete": {"const": true},
        "data": {
          "oneOf": [
            {"$ref": "#/$defs/Acquired"},
            {"$ref": "#/$defs/PreparedGraphResult"},
            {"$ref": "#/$defs/WarmedRegistryResult"},
            {"$ref": "#/$defs/WarmedRootResult"},
            {"$ref": "#/$defs/Loading"},
            {"$ref": "#/$defs/Resolved"},
            {"$ref": "#/$defs/Located"},
            {"$ref": "#/$defs/Discovered"},
            {"$ref": "#/$defs/Released"},
            {"$ref": "#/$defs/Renewed"},
            {"$ref": "#/$defs/Captured"},
            {"$ref": "#/$defs/Hydrated"},
            {"$ref": "#/$defs/ScalarResult"},
            {"$ref": "#/$defs/ObservedScalarResult"},
            {"$ref": "#/$defs/StringsResult"},
            {"$ref": "#/$defs/RecordsResult"},
            {"$ref": "#/$defs/TailResult"},
            {"$ref": "#/$defs/WaitingResult"},
            {"$ref": "#/$defs/StatsResult"}
          ],
          "discriminator": {
            "propertyName": "kind",
            "mapping": {
              "acquired": "#/$defs/Acquired",
              "prepared_graph": "#/$defs/PreparedGraphResult",
              "warmed_registry": "#/$defs/WarmedRegistryResult",
              "warmed_root": "#/$defs/WarmedRootResult",
              "loading": "#/$defs/Loading",
              "resolved": "#/$defs/Resolved",
              "located": "#/$defs/Located",
              "discovered": "#/$defs/Discovered",
              "released": "#/$defs/Released",
              "renewed": "#/$defs/Renewed",
              "captured": "#/$defs/Captured",
              "hydrated": "#/$defs/Hydrated",
              "scalar": "#/$defs/ScalarResult",
              "observed_scalar": "#/$defs/ObservedScalarResult",
              "strings": "#/$defs/StringsResult",
              "records": "#/$defs/RecordsResult",
              "tail": "#/$defs/TailResult",
              "activity_probe": "#/$defs/WaitingResult",
              "stats": "#/$defs/StatsResult"
            }
          }
        },
        "cursor": {"type": "null"},
        "reason": {"type": "null"}
      }
    },
    "IncompleteResponse": {
      "title": "IncompleteResponse",
      "properties": {
        "status": {"const": "incomplete"},
        "complete": {"const": false},
        "data": {"anyOf": [{"$ref": "#/$defs/CompleteResponse/properties/data"}, {"type": "null"}]},
        "reason": {"type": "string"}
      }
    },
    "FailedResponse": {
      "title": "FailedResponse",
      "properties": {
        "status": {
          "enum": [
            "missing",
            "changed",
            "source_limit",
            "entry_limit",
            "retained_limit",
            "lease_limit",
            "output_limit",
            "deadline",
            "cancelled",
            "missing_ref",
            "parse_error",
            "permission_denied",
            "stale_handle",
            "stale_cursor",
            "invalid_request"
          ]
        },
        "complete": {"const": false},
        "data": {"type": "null"},
        "cursor": {"type": "null"},
        "reason": {"type": "string"}
      }
    },
    "Acquired": {
      "title": "Acquired",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "description"],
      "properties": {"kind": {"const": "acquired"}, "description": {"$ref": "#/$defs/Description"}}
    },
    "PreparedGraphResult": {
      "title": "PreparedGraphResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "handle"],
      "properties": {"kind": {"const": "prepared_graph"}, "handle": {"$ref": "#/$defs/GraphHandle"}}
    },
    "WarmedRegistryResult": {
      "title": "WarmedRegistryResult",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "kind",
        "owner_epoch",
        "membership_revision",
        "next_index",
        "complete",
        "source_offset",
        "source_size",
        "fact_cache_bytes",
        "fact_cache_write_bytes",
        "fact_cache_writes"
      ],
      "properties": {
        "kind": {"const": "warmed_registry"},
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "membership_revision": {"type": "string", "minLength": 1, "maxLength": 256},
        "next_index": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "complete": {"type": "boolean"},
        "source_offset": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "source_size": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "fact_cache_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "fact_cache_write_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "fact_cache_writes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "WarmedRootResult": {
      "title": "WarmedRootResult",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "kind",
        "owner_epoch",
        "source_revision",
        "source_offset",
        "source_size",
        "complete",
        "facts_complete"
      ],
      "properties": {
        "kind": {"const": "warmed_root"},
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "source_revision": {"type": "string", "minLength": 1, "maxLength": 256},
        "source_offset": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "source_size": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "complete": {"type": "boolean"},
        "facts_complete": {"type": "boolean"}
      }
    },
    "Loading": {
      "title": "Loading",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "reservation"],
      "properties": {"kind": {"const": "loading"}, "reservation": {"$ref": "#/$defs/Reservation"}}
    },
    "Resolved": {
      "title": "Resolved",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "sessions"],
      "properties": {
        "kind": {"const": "resolved"},
        "sessions": {"type": "array", "items": {"$ref": "#/$defs/Resolution"}, "maxItems": 256}
      }
    },
    "Located": {
      "title": "Located",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "sessions"],
      "properties": {
        "kind": {"const": "located"},
        "sessions": {"type": "array", "items": {"$ref": "#/$defs/Location"}, "maxItems": 1024}
      }
    },
    "Discovered": {
      "title": "Discovered",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "entries", "checkpoint"],
      "properties": {
        "kind": {"const": "discovered"},
        "entries": {"type": "array", "items": {"$ref": "#/$defs/DiscoveryEntry"}, "maxItems": 256},
        "checkpoint": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]}
      }
    },
    "Released": {
      "title": "Released",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "released"],
      "properties": {"kind": {"const": "released"}, "released": {"type": "boolean"}}
    },
    "Renewed": {
      "title": "Renewed",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "expires_unix_ms"],
      "properties": {
        "kind": {"const": "renewed"},
        "expires_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991}
      }
    },
    "Captured": {
      "title": "Captured",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "windows_json"],
      "properties": {
        "kind": {"const": "captured"},
        "windows_json": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256}
      }
    },
    "Hydrated": {
      "title": "Hydrated",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "windows"],
      "properties": {
        "kind": {"const": "hydrated"},
        "windows": {"type": "array", "items": {"$ref": "#/$defs/HydratedItem"}, "maxItems": 256}
      }
    },
    "ScalarResult": {
      "title": "ScalarResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "value"],
      "properties": {
        "kind": {"const": "scalar"},
        "value": {
          "anyOf": [
            {"type": "boolean"},
            {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
            {"type": "string", "maxLength": 1048576},
            {"type": "null"}
          ]
        }
      }
    },
    "ObservedScalarResult": {
      "title": "ObservedScalarResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "value", "observers"],
      "properties": {
        "kind": {"const": "observed_scalar"},
        "value": {"type": "boolean"},
        "observers": {
          "type": "array",
          "items": {"anyOf": [{"type": "boolean"}, {"type": "null"}]},
          "minItems": 1,
          "maxItems": 32
        }
      }
    },
    "StringsResult": {
      "title": "StringsResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "values"],
      "properties": {
        "kind": {"const": "strings"},
        "values": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256}
      }
    },
    "RecordsResult": {
      "title": "RecordsResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "record_schema", "records_json"],
      "properties": {
        "kind": {"const": "records"},
        "record_schema": {
          "enum": [
            "tc-transcript.turn/1",
            "tc-transcript.event/1",
            "tc-transcript.tool-use/1",
            "tc-transcript.file-ref/1",
            "tc-transcript.predicate-inputs/1",
            "tc-transcript.sidechain/1",
            "tc-transcript.mining-signal/1"
          ]
        },
        "records_json": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256}
      }
    },
    "TailResult": {
      "title": "TailResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "record_schema", "records_json", "source_bytes", "window_start_byte"],
      "properties": {
        "kind": {"const": "tail"},
        "record_schema": {"const": "tc-transcript.event/1"},
        "records_json": {"type": "array", "items": {"type": "string", "maxLength": 1048576}, "maxItems": 256},
        "source_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "window_start_byte": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "WaitingResult": {
      "title": "WaitingResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "waiting", "reason", "tool_registry_generation"],
      "properties": {
        "kind": {"const": "activity_probe"},
        "waiting": {"type": "boolean"},
        "reason": {"type": "string", "maxLength": 1048576},
        "tool_registry_generation": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "StatsResult": {
      "title": "StatsResult",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "counters", "gauges"],
      "properties": {
        "kind": {"const": "stats"},
        "counters": {"$ref": "#/$defs/Usage"},
        "gauges": {"$ref": "#/$defs/Gauges"}
      }
    },
    "Description": {
      "title": "Description",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "handle",
        "lease_expires_unix_ms",
        "canonical_path",
        "source_id",
        "device",
        "inode",
        "mtime_ns",
        "ctime_ns",
        "provider",
        "parser_version",
        "source_bytes",
        "window_start",
        "window_started_unix_ms",
        "model",
        "committed_bytes",
        "event_count",
        "turn_count",
        "classifier",
        "provisional_tail"
      ],
      "properties": {
        "handle": {"$ref": "#/$defs/Handle"},
        "lease_expires_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "canonical_path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
        "source_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "device": {"type": "string", "pattern": "^[0-9]+$"},
        "inode": {"type": "string", "pattern": "^[0-9]+$"},
        "mtime_ns": {"type": "string", "pattern": "^[0-9]+$"},
        "ctime_ns": {"type": "string", "pattern": "^[0-9]+$"},
        "provider": {"enum": ["torvane", "codex"]},
        "parser_version": {"type": "string", "minLength": 1, "maxLength": 256},
        "source_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "window_start": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "window_started_unix_ms": {
          "anyOf": [{"type": "integer", "minimum": 1, "maximum": 9007199254740991}, {"type": "null"}]
        },
        "model": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]},
        "committed_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "event_count": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "turn_count": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "classifier": {"$ref": "#/$defs/Classifier"},
        "provisional_tail": {"type": "boolean"}
      }
    },
    "Handle": {
      "title": "Handle",
      "type": "object",
      "additionalProperties": false,
      "required": ["owner_epoch", "snapshot_id", "generation", "lease_id"],
      "properties": {
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "snapshot_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "generation": {"type": "string", "minLength": 1, "maxLength": 256},
        "lease_id": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "Classifier": {
      "title": "Classifier",
      "type": "object",
      "additionalProperties": false,
      "required": ["id", "version"],
      "properties": {
        "id": {"type": "string", "minLength": 1, "maxLength": 256},
        "version": {"type": "string", "minLength": 1, "maxLength": 256}
      }
    },
    "GraphHandle": {
      "title": "GraphHandle",
      "type": "object",
      "additionalProperties": false,
      "required": ["graph_id", "owner_epoch", "revision", "complete"],
      "properties": {
        "graph_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "revision": {"type": "string", "minLength": 1, "maxLength": 256},
        "complete": {"const": true}
      }
    },
    "Reservation": {
      "title": "Reservation",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "owner_epoch",
        "reservation_id",
        "load_id",
        "created_unix_ms",
        "expires_unix_ms",
        "absolute_deadline_unix_ms",
        "remaining_work"
      ],
      "properties": {
        "owner_epoch": {"type": "string", "minLength": 1, "maxLength": 256},
        "reservation_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "load_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "created_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "expires_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "absolute_deadline_unix_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
        "remaining_work": {"$ref": "#/$defs/RemainingWork"}
      }
    },
    "RemainingWork": {
      "title": "RemainingWork",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "max_read_bytes",
        "max_source_read_bytes",
        "max_events",
        "max_items",
        "max_output_bytes",
        "max_discovery_entries",
        "max_sources"
      ],
      "properties": {
        "max_read_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_source_read_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_events": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_items": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_output_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_discovery_entries": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "max_sources": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "Resolution": {
      "title": "Resolution",
      "type": "object",
      "additionalProperties": false,
      "required": ["session_id", "status", "description"],
      "properties": {
        "session_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "status": {"enum": ["ok", "missing", "incomplete"]},
        "description": {"anyOf": [{"$ref": "#/$defs/Description"}, {"type": "null"}]}
      }
    },
    "Location": {
      "title": "Location",
      "type": "object",
      "additionalProperties": false,
      "required": ["session_id", "status", "path", "revision"],
      "properties": {
        "session_id": {"type": "string", "minLength": 1, "maxLength": 256},
        "status": {"enum": ["ok", "missing", "incomplete"]},
        "path": {
          "anyOf": [{"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"}, {"type": "null"}]
        },
        "revision": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]}
      }
    },
    "DiscoveryEntry": {
      "title": "DiscoveryEntry",
      "type": "object",
      "additionalProperties": false,
      "required": ["path", "revision", "state", "size", "mtime_ns"],
      "properties": {
        "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
        "revision": {"type": "string", "minLength": 1, "maxLength": 256},
        "state": {"enum": ["present", "removed"]},
        "size": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "mtime_ns": {"type": "string", "pattern": "^[0-9]+$"}
      }
    },
    "HydratedItem": {
      "title": "HydratedItem",
      "type": "object",
      "additionalProperties": false,
      "required": ["input_index", "availability", "rendered"],
      "properties": {
        "input_index": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "availability": {"enum": ["full", "missing_ref"]},
        "rendered": {"anyOf": [{"type": "string", "maxLength": 1048576}, {"type": "null"}]}
      }
    },
    "Gauges": {
      "title": "Gauges",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "retained_entry_capacity_bytes",
        "retained_index_capacity_bytes",
        "retained_projection_bytes",
        "pending_input_capacity_bytes",
        "retained_total_accounted_bytes",
        "active_leases",
        "pending_loads",
        "live_generations"
      ],
      "properties": {
        "retained_entry_capacity_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "retained_index_capacity_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "retained_projection_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "pending_input_capacity_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "retained_total_accounted_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "active_leases": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "pending_loads": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "live_generations": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    },
    "Usage": {
      "title": "Usage",
      "type": "object",
      "additionalProperties": false,
      "required": [
        "source_opens",
        "source_bytes_read",
        "bytes_decoded",
        "events_parsed",
        "cold_parses",
        "append_parses",
        "activity_lifts",
        "cache_hits",
        "inflight_joins",
        "generations_published",
        "generations_invalidated",
        "requests_cancelled",
        "requests_failed",
        "output_bytes",
        "transport_bytes",
        "nonincremental_lowering_calls",
        "nonincremental_lowering_source_bytes",
        "discovery_entries_examined",
        "prepared_cache_reads",
        "prepared_cache_bytes_read"
      ],
      "properties": {
        "source_opens": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "source_bytes_read": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "bytes_decoded": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "events_parsed": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "cold_parses": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "append_parses": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "activity_lifts": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "cache_hits": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "inflight_joins": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "generations_published": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "generations_invalidated": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "requests_cancelled": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "requests_failed": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "output_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "transport_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "nonincremental_lowering_calls": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "nonincremental_lowering_source_bytes": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "discovery_entries_examined": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "prepared_cache_reads": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "prepared_cache_bytes_read": {"type": "integer", "minimum": 0, "maximum": 9007199254740991}
      }
    }
  }
})json"sv;

// ---- call_context ----
constexpr std::string_view k_call_context_text =
    R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "CallContext",
  "type": "object",
  "additionalProperties": false,
  "required": ["claimant", "admission", "authority", "registry_generation"],
  "properties": {
    "claimant": {"type": "string", "minLength": 1, "maxLength": 256},
    "admission": {"enum": ["hook", "review"]},
    "authority": {
      "oneOf": [{"$ref": "#/$defs/UserAuthority"}, {"$ref": "#/$defs/RestrictedAuthority"}],
      "discriminator": {
        "propertyName": "kind",
        "mapping": {"user": "#/$defs/UserAuthority", "restricted_roots": "#/$defs/RestrictedAuthority"}
      }
    },
    "registry_generation": {"type": "string", "minLength": 1, "maxLength": 256},
    "work_class": {"enum": ["foreground", "background"], "default": "foreground"}
  },
  "$defs": {
    "UserAuthority": {
      "title": "UserAuthority",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "effective_uid"],
      "properties": {"kind": {"const": "user"}, "effective_uid": {"type": "string", "pattern": "^[0-9]+$"}}
    },
    "RestrictedAuthority": {
      "title": "RestrictedAuthority",
      "type": "object",
      "additionalProperties": false,
      "required": ["kind", "effective_uid", "roots"],
      "properties": {
        "kind": {"const": "restricted_roots"},
        "effective_uid": {"type": "string", "pattern": "^[0-9]+$"},
        "roots": {
          "type": "array",
          "items": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^/"},
          "minItems": 1,
          "maxItems": 64
        }
      }
    }
  }
})json"sv;

// ---- store_config ----
constexpr std::string_view k_store_config_text =
    R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "StoreConfig",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "max_entry_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 67108864},
    "max_events_per_step": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 4096},
    "max_items_per_page": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 256},
    "max_lease_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 30000},
    "max_leases": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 256},
    "max_pending_loads": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 4},
    "max_preparation_ms": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 120000},
    "max_prepared_disk_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 2147483648},
    "max_prepared_fact_memory_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 134217728},
    "max_projection_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 16777216},
    "max_read_bytes_per_step": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 8388608},
    "max_retained_bytes": {
      "type": "integer",
      "minimum": 1,
      "maximum": 9007199254740991,
      "default": 1073741824,
      "description": "Hard cap on retained accounted bytes. It must be at least the store's start-up footprint (the pre-sized delivery and expired-query tables and the default tool registries); a smaller value is rejected as an invalid configuration. Background admissions are capped at max_retained_bytes minus reserved_hook_accounted_bytes, so a footprint above that difference refuses every background admission while foreground hook admissions proceed."
    },
    "max_scan_discovery_entries": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 1048576},
    "max_scan_events": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 4294967296},
    "max_scan_read_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 1099511627776},
    "max_scan_sources": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 1048576},
    "max_scan_validate_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 1073741824},
    "max_source_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 536870912},
    "prepared_fact_producer": {
      "anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}],
      "default": null,
      "description": "Names the host whose stores may share prepared facts. Null keeps prepared facts private to this store and deletes them when it closes; a string lets the store adopt validated prepared facts left by earlier stores that named the same producer with the same max_source_bytes and max_entry_bytes and ran the same build of the native core, and leaves its own facts in place for the next one. The store binds its own build identity, so the string need not encode it."
    },
    "reserved_hook_accounted_bytes": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 536870912},
    "reserved_hook_leases": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 32},
    "reserved_hook_loads": {"type": "integer", "minimum": 1, "maximum": 9007199254740991, "default": 1}
  }
})json"sv;

// ---- tool_registry ----
constexpr std::string_view k_tool_registry_text =
    R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "ToolRegistry",
  "type": "array",
  "maxItems": 256,
  "items": {"$ref": "#/$defs/ToolDefinition"},
  "$defs": {
    "ToolDefinition": {
      "title": "ToolDefinition",
      "type": "object",
      "additionalProperties": false,
      "required": ["name", "behaves_like", "span_edit"],
      "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 256},
        "behaves_like": {"type": "string", "minLength": 1, "maxLength": 256},
        "span_edit": {"anyOf": [{"$ref": "#/$defs/SpanEditDefinition"}, {"type": "null"}]}
      }
    },
    "SpanEditDefinition": {
      "title": "SpanEditDefinition",
      "type": "object",
      "additionalProperties": false,
      "required": ["path", "content", "delete"],
      "properties": {
        "path": {"type": "string", "minLength": 1, "maxLength": 256},
        "content": {"type": "string", "minLength": 1, "maxLength": 256},
        "delete": {"anyOf": [{"type": "string", "minLength": 1, "maxLength": 256}, {"type": "null"}]}
      }
    }
  }
})json"sv;

// 2^53 - 1, the top of the range in which a double holds every integer exactly. The embedded texts
// spell the same number out as a literal "maximum", so changing this constant affects
// work_counts_document and nothing in those texts.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Turns one embedded text into a Value tree. The C++ compiler sees the text as a plain string
// literal, so a stray comma or brace in it shows up here, at run time, and not in the build.
// `invariant` is the message of the assertion and tells which of the texts failed to parse.
Value parse_embedded(EmbeddedSchema which, const char* invariant) {
    // The text goes in as a view of a namespace-scope constant, so it needs no owner here and
    // stays valid long after this call.
    auto parsed = value::parse_json_text(embedded_schema_text(which));
    // The input is part of the program, so a parse failure is a broken build and not an error to
    // hand back. The dereference on the next line relies on this check.
    RZ_ASSERT(parsed.has_value(), invariant);
    // `*parsed` is an lvalue, so a plain return of it would copy the whole tree; the move hands
    // the tree over, and `parsed` ends with the function anyway.
    return std::move(*parsed);
}

// A deep copy of root[path...]; null when any member along the path is missing.
Value copied(const Value& root, std::initializer_list<std::string_view> path) {
    // The walk uses a pointer, so the levels passed on the way are only looked at. For {"$defs",
    // "Acquire", "properties", "id"} it steps from the root through three nested objects and stops
    // at the schema of that one member.
    const Value* at = &root;
    // Keys are taken strictly from the outermost inwards. An empty path skips the loop, and the
    // result is then a copy of the root itself.
    for (std::string_view key : path) {
        // Each step replaces the current position with the member found under the key. The pointer
        // refers into `root`, so `root` must not change while the walk runs.
        at = at->find(key);
        // A missing member raises no assertion here: the null takes its place in the document
        // being built. The paths passed in this file are literals that must match the embedded
        // request text, so renaming "Acquire" or one of its members there means changing the paths
        // in projection_request_document and scope_limits_document too.
        if (!at) return Value::null();
    }
    // Returning by value copies the subtree and leaves the root whole. That lets
    // build_snapshot_schema_documents cut several documents from one request tree and still move
    // that tree into its own slot at the end.
    return *at;
}

// Shorthand for a string Value, which keeps the schema builders below close to the shape of the
// JSON they produce.
Value str(std::string_view s) { return Value::string(s); }

// Builds a one-member schema that points at a shared definition: ref_to("Limits") gives {"$ref":
// "#/$defs/Limits"}. The pointer starts at the root of the document it ends up in, so the result
// has meaning only inside a document that carries a "$defs" with that title. with_root_defs
// supplies it for the callers here.
Value ref_to(std::string_view title) {
    // A list of one member; the reference is an object of its own, ready to be used as the value
    // of "items" or of a property.
    std::vector<Member> m;
    // append takes a string_view directly, which operator+ on std::string did not before C++26.
    // The title is inserted as it is, without JSON Pointer escaping, so a title holding "/" or "~"
    // would point elsewhere; the titles used here are plain identifiers.
    m.emplace_back("$ref", str(std::string("#/$defs/").append(title)));
    // The member list is moved in, as it has no use after this.
    return Value::object(std::move(m));
}

// Builds a JSON array of strings in the order given. The callers use it for "required", where the
// order has no effect on validation; an empty list gives an empty array, which in that place
// demands nothing.
Value string_array(std::initializer_list<std::string_view> items) {
    // Built as a vector of Values first, since the array is made from a finished list and not
    // grown in place.
    std::vector<Value> out;
    // Duplicates are kept as given. JSON Schema wants the names under "required" to be unique, so
    // the callers must not list a name twice.
    for (std::string_view s : items) out.push_back(str(s));
    // Hands the finished list over; `out` is not used again.
    return Value::array(std::move(out));
}

// Takes the list by rvalue reference, so a caller holding a named vector has to write std::move
// and must treat that vector as spent afterwards. Members go in as listed, with no check for
// repeated keys.
Value object_of(std::vector<Member>&& members) { return Value::object(std::move(members)); }

// "$schema" and "$defs" copied from a root document, followed by `rest`.
Value with_root_defs(const Value& root, std::vector<Member>&& rest) {
    // The whole "$defs" is taken, not just the definition a caller names, because definitions
    // refer to one another: HydrationBudget points at RenderBudget, and a document with the first
    // alone would hold a reference that leads nowhere. The price is a full copy of the definitions
    // for each document built this way, six from the request text and one from the reply text.
    std::vector<Member> m;
    // Carries the dialect over, draft 2020-12 in the embedded texts, so that a derived document is
    // read by the same rules as the text it came from. This matters for definition_document, which
    // puts "$ref" beside other keywords: older drafts ignored the neighbours of a "$ref".
    m.emplace_back("$schema", copied(root, {"$schema"}));
    // "$defs" must sit at the top level of the new document, since the references are written as
    // "#/$defs/..." and are resolved from its root. Under another key, or one level deeper, they
    // would not be found.
    m.emplace_back("$defs", copied(root, {"$defs"}));
    // Appended without looking for clashes, so `rest` must hold neither "$schema" nor "$defs",
    // which would then appear twice. The callers pass plain keywords such as "type", "items" or
    // "$ref". The members are moved from, so `rest` keeps its length but its contents are spent.
    for (Member& r : rest) m.push_back(std::move(r));
    // The result stands on its own and shares no state with `root` that the builders rely on
    // later; `root` itself was read and not changed.
    return object_of(std::move(m));
}

// Builds an object schema that accepts the members in `properties` and no others, the same closed
// shape that the embedded texts use for their objects. Every name in `required` must also be a key
// of `properties`: with a name missing there, an object lacking it fails "required" and an object
// having it fails "additionalProperties", so nothing could pass.
Value closed_object(std::initializer_list<std::string_view> required, std::vector<Member>&& properties) {
    // The four keywords are added in a fixed order for readability; a validator gives no meaning
    // to the order of keywords in an object.
    std::vector<Member> m;
    // Without "type" the other three keywords would let non-objects through, since "required",
    // "properties" and "additionalProperties" apply to objects only: a bare 7 would then pass.
    m.emplace_back("type", str("object"));
    // This closes the object. "additionalProperties" looks at the "properties" beside it in the
    // same schema, so both must stay in this one object; moved into a separate subschema, it would
    // reject the named members as well.
    m.emplace_back("additionalProperties", Value::boolean(false));
    // A name left out of `required` would make the member optional, not forbidden. Both callers
    // name every property they define, so the objects built here have no optional members.
    m.emplace_back("required", string_array(required));
    // Consumes the caller's vector; its entries map a member name to the schema that the member's
    // value must meet.
    m.emplace_back("properties", object_of(std::move(properties)));
    // The result has no "$schema" or "$defs". It can be nested as it is, like the view in
    // projection_request_document, or have its members lifted into a root document by
    // with_root_defs.
    return object_of(std::move(m));
}

// Schema for a bare list of event references, checked apart from a request. It is stricter than
// the "anchors" member of Capture, which has no "minItems": an empty list passes inside a capture
// request but fails here.
Value anchors_document(const Value& request) {
    // Holds the top-level keywords of the document, because the value to be checked is the array
    // itself and not an object wrapped around it.
    std::vector<Member> m;
    // The two size keywords below apply to arrays only, so without this line a string or an object
    // would pass them unchecked.
    m.emplace_back("type", str("array"));
    // One anchor is the least that passes: [] is rejected, a list of one valid reference is
    // accepted.
    m.emplace_back("minItems", Value::from_i64(1));
    // The same bound as the "maxItems" of Capture's "anchors", but written separately. A change to
    // one does not reach the other, so they have to be changed together for the two checks to
    // agree: 256 entries pass, 257 do not.
    m.emplace_back("maxItems", Value::from_i64(256));
    // Each entry must meet the shared EventRef definition, which requires all three of its
    // members. "tool_use_id" may be null but may not be left out.
    m.emplace_back("items", ref_to("EventRef"));
    // `request` is the source of "$defs" here, and EventRef is defined in that text and not in the
    // reply text, so another root would leave the reference unresolved.
    return with_root_defs(request, std::move(m));
}

// Schema for a short request of the form {"id": ..., "deadline_unix_ms": ..., "limits": {...},
// "view": {"handle": {...}}}. It reuses pieces of the request text but has no "schema" or
// "operation" member, and as the object is closed, a message carrying either of them is rejected.
Value projection_request_document(const Value& request) {
    // This view is not the View definition of the request text. It holds a handle alone, so a full
    // view with "classifier", "selectors" and "attachments" is refused here as having extra
    // members.
    std::vector<Member> view;
    // The handle itself is the shared definition, so its four required strings follow the request
    // text without a second copy of their rules.
    view.emplace_back("handle", ref_to("Handle"));
    // Properties of the outer object. The names added below must stay in step with the required
    // list passed to closed_object further down.
    std::vector<Member> props;
    // The request text has no shared definition for an id: each operation spells it out. Acquire
    // serves as the source, so editing the id there changes this document too, while editing it in
    // another operation does not. As it stands, a string of 1 to 256 characters passes and ""
    // fails.
    props.emplace_back("id", copied(request, {"$defs", "Acquire", "properties", "id"}));
    // Also spelled out in each operation that has it, and so copied from Acquire. The range is 1
    // to 9007199254740991: a deadline of 0 is rejected, and so is 9007199254740992.
    props.emplace_back("deadline_unix_ms", copied(request, {"$defs", "Acquire", "properties", "deadline_unix_ms"}));
    // Limits has a definition of its own, so a reference is enough where the two members above
    // needed a copy. All seven limits are required by it, each with its own upper bound and a
    // minimum of 1.
    props.emplace_back("limits", ref_to("Limits"));
    // Nested as a closed object, so "handle" is required at this level and nothing may stand
    // beside it. `view` is moved from and must not be used below this line.
    props.emplace_back("view", closed_object({"handle"}, std::move(view)));
    // The body is first built as a complete object of its own, which gives it the four keywords of
    // closed_object; the next line takes them out of it again.
    Value body = closed_object({"id", "deadline_unix_ms", "limits", "view"}, std::move(props));
    // The members of the body, not the body itself, go to the top level beside "$schema" and
    // "$defs". Passed as one nested value they would sit under some key of their own, and their
    // "type" and "required" would not apply to the document. The braces make a temporary vector
    // from the iterator pair, which is what the rvalue parameter binds to; `body` is named so that
    // it outlives both iterators.
    return with_root_defs(request, {body.members_mut().begin(), body.members_mut().end()});
}

// Schema for {"limits": {...}, "deadline_unix_ms": n}, the shape parse_scope_limits reads. That
// function asserts instead of reporting, so what it expects must be demanded here: loosening this
// document, for example by making the deadline optional, would turn a rejected input into a failed
// assertion there.
Value scope_limits_document(const Value& request) {
    // Two properties only; there is no id and no view, as this document describes a budget and not
    // a request for an operation.
    std::vector<Member> props;
    // The reference brings in the seven required limits. Their minimum of 1 means that a limit of
    // 0 is refused, not read as "no limit".
    props.emplace_back("limits", ref_to("Limits"));
    // The same source as in projection_request_document, so both documents take on a change to the
    // deadline of Acquire together.
    props.emplace_back("deadline_unix_ms", copied(request, {"$defs", "Acquire", "properties", "deadline_unix_ms"}));
    // Both names are required and the object is closed: a document without its deadline fails, and
    // so does one with a third member.
    Value body = closed_object({"limits", "deadline_unix_ms"}, std::move(props));
    // Lifts the keywords of the body to the top level in the same way as
    // projection_request_document, and adds the "$defs" in which "#/$defs/Limits" is looked up.
    return with_root_defs(request, {body.members_mut().begin(), body.members_mut().end()});
}

// Every member, named or not, a count; members beyond the four named ones are allowed.
Value work_counts_document() {
    // The schema of one count, built first because it becomes the value of "additionalProperties"
    // below.
    std::vector<Member> count;
    // A string such as "12" is not accepted as a count, and neither is 1.5.
    count.emplace_back("type", str("integer"));
    // Zero is a valid count here, unlike in Limits where each number starts at 1. A record of no
    // work done therefore passes.
    count.emplace_back("minimum", Value::from_i64(0));
    // The upper bound is the one the embedded texts give their counters, which keeps a count exact
    // for a reader that holds numbers as doubles.
    count.emplace_back("maximum", Value::from_i64(kMaxSafeInteger));
    // The document itself. It needs no root to copy from, as it contains no "$ref" and so no
    // "$defs".
    std::vector<Member> m;
    // Keeps out arrays and plain numbers, to which "required" and "additionalProperties" would not
    // apply.
    m.emplace_back("type", str("object"));
    // These four must be present, even when they are 0. {"read_bytes": 0, "events": 0, "items": 0}
    // fails because "output_bytes" is absent.
    m.emplace_back("required", string_array({"read_bytes", "events", "items", "output_bytes"}));
    // A schema stands here in place of the `false` used by closed_object. There is no "properties"
    // keyword in this document, so every member counts as additional and is held to the count
    // schema, the four required ones included. With all four present, an extra "sources": 3 passes
    // and an extra "sources": -1 fails.
    m.emplace_back("additionalProperties", object_of(std::move(count)));
    // No "$schema" is written, so the document does not state its dialect, unlike those made by
    // with_root_defs. The keywords used are basic ones that older drafts define as well.
    return object_of(std::move(m));
}

// Compiles one finished schema document. It is called with documents built in this file, so a
// failure points at an embedded text or at one of the builders above, and not at data from a
// caller.
jsonschema::Validator compiled(const Value& document) {
    // Compiling takes the document as a whole; a document cut from a root must therefore have its
    // "$defs" in place before it gets here.
    auto v = jsonschema::Validator::compile(document);
    // The message is the same for every document, so it does not say which of them failed. The
    // documents are compiled in index order, which means those with a lower index had already
    // passed.
    RZ_ASSERT(v.ok(), "embedded snapshot schema is valid");
    // Moving `v` first makes value() act on an rvalue, so the validator can be moved out of the
    // result and not copied.
    return std::move(v).value();
}

}  // namespace

// Maps an enumerator to its JSON text. The view refers to a constexpr string with static storage,
// so callers may keep it for the life of the process and need not copy it. Some of these texts are
// validated against whole and some are also cut up: see build_snapshot_schema_documents.
std::string_view embedded_schema_text(EmbeddedSchema which) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a text is added to the enum but not to this switch.
    switch (which) {
        // The text most of the derived documents are cut from. Its "oneOf" picks one of twenty
        // operations, and each branch fixes its "operation" to a constant, so a request can match
        // one branch at most.
        case EmbeddedSchema::request: return k_request_text;
        // No member of the validator set checks a whole reply; the build below takes just the
        // Usage definition from this text. Handle, Classifier and GraphHandle are written out here
        // as well as in the request text, so a change to one of them has to be made in both
        // places.
        case EmbeddedSchema::reply: return k_reply_text;
        // The "authority" member takes one of two forms, told apart by "kind"; the restricted form
        // must also name between 1 and 64 absolute roots. "work_class" is the one member that may
        // be left out.
        case EmbeddedSchema::call_context: return k_call_context_text;
        // This text has no "required" list, so {} is a valid configuration. The "default" values
        // in it are annotations as far as JSON Schema goes: they do not affect whether a document
        // passes. A misspelt option is still rejected, because the object is closed.
        case EmbeddedSchema::store_config: return k_store_config_text;
        // The one embedded text whose root is an array: up to 256 tool definitions, and an empty
        // registry passes. Repeated names are not ruled out by the schema, as it sets no
        // uniqueness rule.
        case EmbeddedSchema::tool_registry: return k_tool_registry_text;
    }
    // Reached for a value outside the enumerators handled above, such as one cast from an integer.
    // It also gives the function a return on every path.
    return {};
}

// Gives the name of a member of the validator set, for use where a schema has to be named as text.
// The view refers to a string literal, so it does not expire.
std::string_view snapshot_schema_name(SnapshotSchema which) {
    // The list is indexed by the enumerator's value, so its order has to match the order of
    // SnapshotSchema; inserting an enumerator in the middle means inserting its name at the same
    // place. The array size gives half a check: more names than kSnapshotSchemaCount do not
    // compile, while fewer would leave empty names at the end.
    static constexpr std::string_view kNames[kSnapshotSchemaCount] = {
        "request", "tool_registry", "call_context", "store_config", "handle", "classifier",
        "anchors", "hydration_budget", "projection_request", "usage", "work_counts", "scope_limits",
    };
    // The index is not range-checked, so `which` must be a real member of the enum and its values
    // must run from 0 without gaps. A value of kSnapshotSchemaCount or above would read past the
    // array.
    return kNames[static_cast<std::size_t>(which)];
}

// Makes a document that validates against one definition of `root`. For the request text and
// "Handle" it gives {"$schema": ..., "$defs": {...}, "$ref": "#/$defs/Handle"}. `title` must be a
// key under the "$defs" of that root; nothing here checks it, and a wrong title leaves a reference
// without a target. `root` is only read, so it can serve for further documents.
Value definition_document(const Value& root, std::string_view title) {
    // One keyword is enough: the reference stands for all the rules of the definition, including
    // the ones that definition refers to in turn.
    std::vector<Member> m;
    // The same pointer that ref_to makes, but added as a member of the top level itself. With
    // ref_to it would be an object nested under a key, and the document as a whole would then be
    // left without a rule.
    m.emplace_back("$ref", str(std::string("#/$defs/").append(title)));
    // Puts the dialect and the definitions in front of the reference, in a document that no longer
    // depends on `root` being kept.
    return with_root_defs(root, std::move(m));
}

// Fills one slot per member of the set, in two ways: four embedded texts are used whole, and the
// rest are cut or built from parts. The order matters in one respect. The handle, classifier,
// anchors, hydration budget, projection request and scope limits documents are copied out of the
// request tree, so they must all be made before that tree is moved into its own slot; made after
// it, they would read a moved-from value.
SnapshotSchemaDocuments build_snapshot_schema_documents() {
    // The slots start out default-constructed. A new enumerator therefore needs a call to `set`
    // below, or its slot keeps that starting value and is compiled as it is.
    SnapshotSchemaDocuments out;
    // Stores by enumerator and not by the order of the calls, so the calls may be rearranged
    // freely as long as the moves of the parsed trees stay last. The document is taken by value,
    // which lets a caller either pass a fresh one or move a parsed tree in. A second call for the
    // same member would replace the first without notice.
    auto set = [&](SnapshotSchema which, Value v) { out.documents[static_cast<std::size_t>(which)] = std::move(v); };
    // Parsed once and shared by all the documents cut from it, so they agree with one another and
    // with the request document itself.
    Value request = parse_embedded(EmbeddedSchema::request, "request schema JSON");
    // Used whole: the tree goes straight into its slot further down, and nothing is cut from it.
    Value registry = parse_embedded(EmbeddedSchema::tool_registry, "tool registry schema JSON");
    // Also used whole. Its authority definitions are referred to from inside the same text, so the
    // tree already has the "$defs" it needs.
    Value context = parse_embedded(EmbeddedSchema::call_context, "context schema JSON");
    // Used whole as well; this text has neither "$defs" nor "$ref". The four trees parsed up to
    // here live until they are moved into their slots.
    Value config = parse_embedded(EmbeddedSchema::store_config, "config schema JSON");
    set(SnapshotSchema::handle, definition_document(request, "Handle"));
    set(SnapshotSchema::classifier, definition_document(request, "Classifier"));
    set(SnapshotSchema::anchors, anchors_document(request));
    set(SnapshotSchema::hydration_budget, definition_document(request, "HydrationBudget"));
    set(SnapshotSchema::projection_request, projection_request_document(request));
    {
        // The inner block ends the life of this tree as soon as the Usage document has been copied
        // out of it, so the large reply tree is not held while the remaining documents are built.
        // Usage has to come from here because the request text does not define it.
        Value reply = parse_embedded(EmbeddedSchema::reply, "response schema JSON");
        set(SnapshotSchema::usage, definition_document(reply, "Usage"));
    }
    set(SnapshotSchema::work_counts, work_counts_document());
    set(SnapshotSchema::scope_limits, scope_limits_document(request));
    set(SnapshotSchema::request, std::move(request));
    set(SnapshotSchema::tool_registry, std::move(registry));
    set(SnapshotSchema::call_context, std::move(context));
    set(SnapshotSchema::store_config, std::move(config));
    // Every tree moved above is spent by now, and `out` owns all the documents. The lambda refers
    // to `out` but is not used after this point.
    return out;
}

// Builds the documents and compiles each into the validator with the same index, so a
// SnapshotSchema value picks out matching entries in both arrays. Each call does the whole work
// again, parsing and compiling included; code that just needs to validate should go through
// snapshot_validators, which keeps one result.
SnapshotValidators build_snapshot_validators() {
    // The documents are local and end with this function, while the validators made from them are
    // returned and live on.
    SnapshotSchemaDocuments docs = build_snapshot_schema_documents();
    // The index sequence expands to 0, 1, 2 and so on up to kSnapshotSchemaCount - 1, which lets
    // the array be filled in a single initializer. Validator thus needs no default constructor, as
    // it would if the array were made empty and assigned in a loop. The count follows the enum, so
    // this line stays as it is when a schema is added.
    auto members = [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Elements in a braced list are evaluated from left to right, so the documents are
        // compiled in the order of the enum. Each result initializes its element directly, and the
        // assertion in `compiled` stops at the first document that does not compile.
        return std::array<jsonschema::Validator, kSnapshotSchemaCount>{compiled(docs.documents[I])...};
    }(std::make_index_sequence<kSnapshotSchemaCount>{});
    // The array is moved into the set, so the compiled validators are handed over and not
    // duplicated.
    return SnapshotValidators(std::move(members));
}

// The shared entry point to the validators. The first call pays for parsing the five texts and
// compiling the whole set, so a mistake in an embedded schema shows up at that call and not at
// program start; later calls just return the reference. The texts are constexpr and so are ready
// before any dynamic initialization, which means that a call from another static's initializer
// finds them in place.
const SnapshotValidators& snapshot_validators() {
    // A function-local static: the first caller builds it, concurrent first callers wait.
    static const SnapshotValidators set = build_snapshot_validators();
    // The reference stays valid until statics are destroyed at exit, so callers may hold on to it,
    // but not use it from destructors that run after that. The set is const and the same object
    // for all threads: it is not rebuilt or replaced once made.
    return set;
}

}  // namespace rz::core::snapshot_protocol
