// Tests of the stored detail records of system and attachment entries: exact error texts of
// stored texts, the written forms, the null/absent distinctions, and round trips of every
// variant through every sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "tests/core/random_details.hpp"
#include "tests/core/codec_fixture.hpp"
#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/model/entry.hpp"
#include "core/model/stored_details.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value.hpp"

namespace rz::core::model::stored {
namespace {

using codec::with_position;
using support::LimitedJsonWriter;
using support::PlainJsonWriter;
using support::WriteStatus;
using value::Value;

using test::ErrorCase;
using test::expect_errors;

// Generated from the records' edge cases; indices are where the reader stands at the fault
// (the ':' after a bad key, the closing '}' for a missing key, the last byte of a bad value).
const ErrorCase kSystemCases[] = {
    {"{\"TurnDuration\":{}}", "", 0},
    {" { \"TurnDuration\" : { } } ", "", 0},
    {"\"TurnDuration\"", "invalid type: unit variant, expected newtype variant", 13},
    {"\"Other\"", "invalid type: unit variant, expected newtype variant", 6},
    {"\"Turn\"", "unknown variant `Turn`, expected one of `StopHookSummary`, `CompactBoundary`, `TurnDuration`, `ModelRefusalFallback`, `Other`", 5},
    {"{\"turnDuration\":{}}", "unknown variant `turnDuration`, expected one of `StopHookSummary`, `CompactBoundary`, `TurnDuration`, `ModelRefusalFallback`, `Other`", 14},
    {"{}", "Invalid JSON value", 1},
    {"{\"TurnDuration\":{},\"Other\":{}}", "Invalid JSON value", 18},
    {"null", "Invalid JSON value", 0},
    {"[]", "Invalid JSON value", 0},
    {"", "EOF while parsing", 0},
    {"{\"TurnDuration\":{}", "EOF while parsing", 17},
    {"{\"TurnDuration\" {}}", "Expected this character to be a ':' while parsing", 16},
    {"{5:{}}", "invalid type: integer `5`, expected variant identifier", 1},
    {"{\"Other\":null}", "", 0},
    {"{\"Other\":\"s\"}", "", 0},
    {"{\"Other\":[1,{\"a\":null}]}", "", 0},
    {"{\"Other\":{\"subtype\":\"x\"}}", "", 0},
    {"{\"TurnDuration\":{\"duration\\u005fms\":5}}", "", 0},
    {"{\"TurnDuration\":[-1,0,-9223372036854775808,9223372036854775807]}", "", 0},
    {"{\"TurnDuration\":{\"duration_ms\":null,\"duration_ms\":5}}", "duplicate field `duration_ms`", 49},
    {"{\"TurnDuration\":{\"durationMs\":5}}", "unknown field `durationMs`, expected one of `duration_ms`, `message_count`, `pending_workflow_count`, `pending_background_agent_count`", 29},
    {"{\"TurnDuration\":{\"Duration_ms\":5}}", "unknown field `Duration_ms`, expected one of `duration_ms`, `message_count`, `pending_workflow_count`, `pending_background_agent_count`", 30},
    {"{\"TurnDuration\":{\"message_count\":1.5}}", "invalid type: floating point `1.5`, expected i64", 35},
    {"{\"TurnDuration\":{\"message_count\":1.0}}", "invalid type: floating point `1.0`, expected i64", 35},
    {"{\"TurnDuration\":{\"message_count\":9223372036854775808}}", "invalid value: integer `9223372036854775808`, expected i64", 51},
    {"{\"TurnDuration\":[1,2]}", "invalid length 2, expected struct TurnDuration with 4 elements", 20},
    {"{\"TurnDuration\":[null,null,null,null,null]}", "Expected this character to be either a ',' or a ']' while parsing", 36},
    {"{\"TurnDuration\":null}", "invalid type: null, expected struct TurnDuration", 19},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "", 0},
    {"{\"StopHookSummary\":{\"tool_use_id\":null,\"has_output\":true,\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false}}", "", 0},
    {"{\"StopHookSummary\":{}}", "missing field `hook_infos`", 20},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false}}", "missing field `has_output`", 112},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_additional_context\":[],\"has_output\":false}}", "missing field `hook_errors`", 83},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":null,\"has_output\":false}}", "invalid type: null, expected a boolean", 110},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":\"yes\",\"has_output\":false}}", "invalid type: string \"yes\", expected a boolean", 111},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_errors\":null,\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "invalid type: null, expected a sequence", 53},
    {"{\"StopHookSummary\":{\"hook_infos\":[],\"hook_errors\":[null],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "invalid type: null, expected a string", 54},
    {"{\"StopHookSummary\":{\"hook_count\":2.5,\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "invalid type: floating point `2.5`, expected i64", 35},
    {"{\"StopHookSummary\":{\"hook_count\":9223372036854775808,\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "invalid value: integer `9223372036854775808`, expected i64", 51},
    {"{\"StopHookSummary\":{\"hook_infos\":[{\"duration_ms\":1}],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "missing field `command`", 50},
    {"{\"StopHookSummary\":{\"hook_infos\":[null],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "invalid type: null, expected struct HookInfo", 37},
    {"{\"StopHookSummary\":{\"hook_infos\":[[\"a\"]],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "invalid length 1, expected struct HookInfo with 2 elements", 38},
    {"{\"StopHookSummary\":{\"hook_infos\":[[\"a\",1,2]],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "Expected this character to be either a ',' or a ']' while parsing", 40},
    {"{\"StopHookSummary\":{\"hook_infos\":[{\"command\":\"a\",\"durationMs\":1}],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "unknown field `durationMs`, expected `command` or `duration_ms`", 61},
    {"{\"StopHookSummary\":{\"hookCount\":1,\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "unknown field `hookCount`, expected one of `hook_count`, `hook_infos`, `hook_errors`, `hook_additional_context`, `prevented_continuation`, `stop_reason`, `has_output`, `tool_use_id`", 31},
    {"{\"StopHookSummary\":{\"tool_use_id\":null,\"tool_use_id\":\"t\",\"hook_infos\":[],\"hook_errors\":[],\"hook_additional_context\":[],\"prevented_continuation\":false,\"has_output\":false}}", "duplicate field `tool_use_id`", 52},
    {"{\"StopHookSummary\":[null,[],[],[],false,null,false]}", "invalid length 7, expected struct StopHookSummary with 8 elements", 50},
    {"{\"StopHookSummary\":[-3,[[\"c\",null],{\"command\":\"\"}],[\"e\"],[],true,\"\",false,null]}", "", 0},
    {"{\"StopHookSummary\":null}", "invalid type: null, expected struct StopHookSummary", 22},
    {"{\"CompactBoundary\":{}}", "missing field `pre_compact_discovered_tools`", 20},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":{},\"preserved_messages\":null,\"precomputed\":null}}", "", 0},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":null}}", "invalid type: null, expected a sequence", 54},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[null]}}", "invalid type: null, expected a string", 55},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preTokens\":1}}", "unknown field `preTokens`, expected one of `trigger`, `pre_tokens`, `post_tokens`, `duration_ms`, `cumulative_dropped_tokens`, `pre_compact_discovered_tools`, `preserved_segment`, `preserved_messages`, `logical_parent_uuid`, `precomputed`", 65},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"compactMetadata\":{}}}", "unknown field `compactMetadata`, expected one of `trigger`, `pre_tokens`, `post_tokens`, `duration_ms`, `cumulative_dropped_tokens`, `pre_compact_discovered_tools`, `preserved_segment`, `preserved_messages`, `logical_parent_uuid`, `precomputed`", 71},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"trigger\":null,\"trigger\":\"auto\"}}", "duplicate field `trigger`", 78},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"precomputed\":\"true\"}}", "invalid type: string \"true\", expected a boolean", 73},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"duration_ms\":1.5}}", "invalid type: floating point `1.5`, expected i64", 70},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"duration_ms\":9223372036854775808}}", "invalid value: integer `9223372036854775808`, expected i64", 86},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"duration_ms\":9223372036854775807,\"pre_tokens\":-1,\"post_tokens\":0}}", "", 0},
    {"{\"CompactBoundary\":[null,null,null,null,null,[],null,null,null]}", "invalid length 9, expected struct CompactBoundary with 10 elements", 62},
    {"{\"CompactBoundary\":[null,null,null,null,null,[],null,null,null,null,null]}", "Expected this character to be either a ',' or a ']' while parsing", 67},
    {"{\"CompactBoundary\":[\"auto\",1,2,3,4,[\"Bash\"],[null,\"a\",null],[null,[],[]],\"p\",false]}", "", 0},
    {"{\"CompactBoundary\":null}", "invalid type: null, expected struct CompactBoundary", 22},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":5}}", "invalid type: integer `5`, expected struct PreservedSegment", 74},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":\"s\"}}", "invalid type: string \"s\", expected struct PreservedSegment", 76},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":true}}", "invalid type: boolean `true`, expected struct PreservedMessages", 78},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":nulx}}", "Invalid literal (`true`, `false`, or a `null`) while parsing", 77},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":nul", "EOF while parsing", 76},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":{\"headUuid\":\"a\"}}}", "unknown field `headUuid`, expected one of `head_uuid`, `anchor_uuid`, `tail_uuid`", 85},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":{\"head_uuid\":null,\"head_uuid\":\"a\"}}}", "duplicate field `head_uuid`", 103},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":{\"tail_uuid\":7}}}", "invalid type: integer `7`, expected a string", 87},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":[]}}", "invalid length 0, expected struct PreservedSegment with 3 elements", 75},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":[\"a\",null]}}", "invalid length 2, expected struct PreservedSegment with 3 elements", 83},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_segment\":[\"a\",null,\"b\",\"c\"]}}", "Expected this character to be either a ',' or a ']' while parsing", 87},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{}}}", "missing field `uuids`", 76},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{\"uuids\":[]}}}", "missing field `all_uuids`", 86},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{\"all_uuids\":[]}}}", "missing field `uuids`", 90},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{\"uuids\":null,\"all_uuids\":[]}}}", "invalid type: null, expected a sequence", 87},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{\"uuids\":[null],\"all_uuids\":[]}}}", "invalid type: null, expected a string", 88},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{\"uuids\":\"a\",\"all_uuids\":[]}}}", "invalid type: string \"a\", expected a sequence", 86},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":{\"allUuids\":[]}}}", "unknown field `allUuids`, expected one of `anchor_uuid`, `uuids`, `all_uuids`", 86},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":[null,null,[]]}}", "invalid type: null, expected a sequence", 84},
    {"{\"CompactBoundary\":{\"pre_compact_discovered_tools\":[],\"preserved_messages\":[null,[],[]]}}", "", 0},
    {"{\"ModelRefusalFallback\":{}}", "missing field `retracted_message_uuids`", 25},
    {"{\"ModelRefusalFallback\":{\"retracted_message_uuids\":[],\"trigger\":null,\"direction\":\"\"}}", "", 0},
    {"{\"ModelRefusalFallback\":{\"retracted_message_uuids\":null}}", "invalid type: null, expected a sequence", 54},
    {"{\"ModelRefusalFallback\":{\"retracted_message_uuids\":\"x\"}}", "invalid type: string \"x\", expected a sequence", 53},
    {"{\"ModelRefusalFallback\":{\"retracted_message_uuids\":[null]}}", "invalid type: null, expected a string", 55},
    {"{\"ModelRefusalFallback\":{\"retracted_message_uuids\":[],\"fallback_model\":5}}", "invalid type: integer `5`, expected a string", 71},
    {"{\"ModelRefusalFallback\":{\"retracted_message_uuids\":[],\"fallbackModel\":\"m\"}}", "unknown field `fallbackModel`, expected one of `api_refusal_category`, `api_refusal_explanation`, `trigger`, `direction`, `original_model`, `fallback_model`, `retracted_message_uuids`, `refused_user_message_uuid`", 69},
    {"{\"ModelRefusalFallback\":{\"direction\":null,\"direction\":\"x\"}}", "duplicate field `direction`", 53},
    {"{\"ModelRefusalFallback\":[null,null,null,null,null,null,[]]}", "invalid length 7, expected struct ModelRefusalFallback with 8 elements", 57},
    {"{\"ModelRefusalFallback\":[\"c\",\"e\",\"t\",\"d\",\"o\",\"f\",[\"u\",\"u\"],null]}", "", 0},
    {"{\"ModelRefusalFallback\":null}", "invalid type: null, expected struct ModelRefusalFallback", 27},
};
// An empty message marks a text that must be accepted; its index of 0 then carries no position. In
// {"QueuedCommand":["p"]} the array opens at 17 and closes at 21, where the short length is
// noticed. In {"QueuedCommand":{"commandMode":"prompt"}} the bad key ends with its quote at 30, so
// the fault stands on the colon at 31. A fourth element is refused at 32, the comma after the
// third, before its value is read. Texts and indices are compared exactly, so an edited document
// needs its index counted again.
const ErrorCase kAttachmentCases[] = {
    {"\"QueuedCommand\"", "invalid type: unit variant, expected newtype variant", 14},
    {"\"Queued\"", "unknown variant `Queued`, expected one of `HookSuccess`, `HookBlockingError`, `HookNonBlockingError`, `HookCancelled`, `HookAdditionalContext`, `AsyncHookResponse`, `QueuedCommand`, `DeferredToolsDelta`, `Other`", 7},
    {"{\"queuedCommand\":{}}", "unknown variant `queuedCommand`, expected one of `HookSuccess`, `HookBlockingError`, `HookNonBlockingError`, `HookCancelled`, `HookAdditionalContext`, `AsyncHookResponse`, `QueuedCommand`, `DeferredToolsDelta`, `Other`", 15},
    {"{\"QueuedCommand\":{},\"Other\":1}", "Invalid JSON value", 19},
    {"null", "Invalid JSON value", 0},
    {"{\"Other\":42}", "", 0},
    {"{\"Other\":null}", "", 0},
    {"{\"Other\":[]}", "", 0},
    {"{\"QueuedCommand\":{}}", "", 0},
    {"{\"QueuedCommand\":{\"prompt\":null}}", "", 0},
    {"{\"QueuedCommand\":[\"p\",null,\"human\"]}", "", 0},
    {"{\"QueuedCommand\":[\"p\"]}", "invalid length 1, expected struct QueuedCommand with 3 elements", 21},
    {"{\"QueuedCommand\":[]}", "invalid length 0, expected struct QueuedCommand with 3 elements", 18},
    {"{\"QueuedCommand\":[null,null,null,null]}", "Expected this character to be either a ',' or a ']' while parsing", 32},
    {"{\"QueuedCommand\":{\"prompt\":null,\"prompt\":\"p\"}}", "duplicate field `prompt`", 40},
    {"{\"QueuedCommand\":{\"commandMode\":\"prompt\"}}", "unknown field `commandMode`, expected one of `prompt`, `command_mode`, `origin`", 31},
    {"{\"QueuedCommand\":{\"prompt\":5}}", "invalid type: integer `5`, expected a string", 27},
    {"{\"QueuedCommand\":{\"prompt\":[1]}}", "invalid type: sequence, expected a string", 26},
    {"{\"QueuedCommand\":null}", "invalid type: null, expected struct QueuedCommand", 20},
    {"{\"DeferredToolsDelta\":{\"added_names\":[],\"removed_names\":[]}}", "missing field `raw`", 58},
    {"{\"DeferredToolsDelta\":{}}", "missing field `added_names`", 23},
    {"{\"DeferredToolsDelta\":{\"raw\":1,\"added_names\":[]}}", "missing field `removed_names`", 47},
    {"{\"DeferredToolsDelta\":{\"added_names\":[],\"removed_names\":[],\"raw\":null}}", "", 0},
    {"{\"DeferredToolsDelta\":{\"added_names\":null}}", "invalid type: null, expected a sequence", 40},
    {"{\"DeferredToolsDelta\":{\"added_names\":[1]}}", "invalid type: integer `1`, expected a string", 38},
    {"{\"DeferredToolsDelta\":{\"addedNames\":[]}}", "unknown field `addedNames`, expected one of `added_names`, `removed_names`, `raw`", 35},
    {"{\"DeferredToolsDelta\":{\"raw\":null,\"raw\":null}}", "duplicate field `raw`", 39},
    {"{\"DeferredToolsDelta\":[[],[]]}", "invalid length 2, expected struct DeferredToolsDelta with 3 elements", 28},
    {"{\"DeferredToolsDelta\":[[\"a\"],[\"b\"],{\"k\":[null]}]}", "", 0},
    {"{\"DeferredToolsDelta\":null}", "invalid type: null, expected struct DeferredToolsDelta", 25},
    {"{\"HookSuccess\":{}}", "", 0},
    {"{\"HookSuccess\":{\"stdout\":\"\",\"stderr\":null,\"exit_code\":-1,\"duration_ms\":-9223372036854775808}}", "", 0},
    {"{\"HookSuccess\":{\"timed_out\":true}}", "unknown field `timed_out`, expected one of `hook_name`, `hook_event`, `tool_use_id`, `command`, `content`, `stdout`, `stderr`, `exit_code`, `duration_ms`", 27},
    {"{\"HookSuccess\":{\"exitCode\":0}}", "unknown field `exitCode`, expected one of `hook_name`, `hook_event`, `tool_use_id`, `command`, `content`, `stdout`, `stderr`, `exit_code`, `duration_ms`", 26},
    {"{\"HookSuccess\":{\"exit_code\":1.5}}", "invalid type: floating point `1.5`, expected i64", 30},
    {"{\"HookSuccess\":{\"exit_code\":\"12\"}}", "invalid type: string \"12\", expected i64", 31},
    {"{\"HookSuccess\":{\"duration_ms\":9223372036854775808}}", "invalid value: integer `9223372036854775808`, expected i64", 48},
    {"{\"HookSuccess\":{\"command\":null,\"command\":\"c\"}}", "duplicate field `command`", 40},
    {"{\"HookSuccess\":[null,\"e\",null,\"c\",\"x\",\"o\",\"\",0,9223372036854775807]}", "", 0},
    {"{\"HookSuccess\":[null,null,null,null,null,null,null,null]}", "invalid length 8, expected struct HookSuccess with 9 elements", 55},
    {"{\"HookSuccess\":[]}", "invalid length 0, expected struct HookSuccess with 9 elements", 16},
    {"{\"HookNonBlockingError\":{}}", "", 0},
    {"{\"HookNonBlockingError\":{\"content\":\"x\"}}", "unknown field `content`, expected one of `hook_name`, `hook_event`, `tool_use_id`, `command`, `stdout`, `stderr`, `exit_code`, `duration_ms`", 34},
    {"{\"HookNonBlockingError\":{\"timed_out\":false}}", "unknown field `timed_out`, expected one of `hook_name`, `hook_event`, `tool_use_id`, `command`, `stdout`, `stderr`, `exit_code`, `duration_ms`", 36},
    {"{\"HookNonBlockingError\":null}", "invalid type: null, expected struct HookNonBlockingError", 27},
    {"{\"HookNonBlockingError\":\"x\"}", "invalid type: string \"x\", expected struct HookNonBlockingError", 26},
    {"{\"HookNonBlockingError\":3}", "invalid type: integer `3`, expected struct HookNonBlockingError", 24},
    {"{\"HookCancelled\":{\"timed_out\":false,\"timeout_ms\":5,\"duration_ms\":9}}", "", 0},
    {"{\"HookCancelled\":{\"stdout\":\"x\"}}", "unknown field `stdout`, expected one of `hook_name`, `hook_event`, `tool_use_id`, `command`, `duration_ms`, `timed_out`, `timeout_ms`", 26},
    {"{\"HookCancelled\":{\"timed_out\":0}}", "invalid type: integer `0`, expected a boolean", 30},
    {"{\"HookCancelled\":{\"timed_out\":1}}", "invalid type: integer `1`, expected a boolean", 30},
    {"{\"HookCancelled\":{\"timed_out\":null}}", "", 0},
    {"{\"HookCancelled\":[null,null,null,null,null,true,null]}", "", 0},
    {"{\"HookCancelled\":[null,null,null,null,null,\"x\",null]}", "invalid type: string \"x\", expected a boolean", 45},
    {"{\"HookAdditionalContext\":{}}", "missing field `content`", 26},
    {"{\"HookAdditionalContext\":{\"content\":[]}}", "", 0},
    {"{\"HookAdditionalContext\":{\"content\":null}}", "invalid type: null, expected a sequence", 39},
    {"{\"HookAdditionalContext\":{\"content\":[null]}}", "invalid type: null, expected a string", 40},
    {"{\"HookAdditionalContext\":{\"content\":\"c\"}}", "invalid type: string \"c\", expected a sequence", 38},
    {"{\"HookAdditionalContext\":[null,null,null]}", "invalid length 3, expected struct HookAdditionalContext with 4 elements", 40},
    {"{\"AsyncHookResponse\":{}}", "", 0},
    {"{\"HookBlockingError\":{}}", "", 0},
    {"{\"AsyncHookResponse\":{\"response\":\"s\",\"exit_code\":-1}}", "", 0},
    {"{\"HookBlockingError\":{\"blocking_error\":{\"a\":null,\"b\":[null]}}}", "", 0},
    {"{\"AsyncHookResponse\":{\"tool_use_id\":\"t\"}}", "unknown field `tool_use_id`, expected one of `hook_name`, `hook_event`, `process_id`, `stdout`, `stderr`, `exit_code`, `response`", 35},
    {"{\"HookBlockingError\":{\"process_id\":\"1\"}}", "unknown field `process_id`, expected one of `hook_name`, `hook_event`, `tool_use_id`, `blocking_error`", 34},
    {"{\"AsyncHookResponse\":{\"exit_code\":2.0}}", "invalid type: floating point `2.0`, expected i64", 36},
    {"{\"AsyncHookResponse\":{\"exit_code\":1e3}}", "invalid type: floating point `1000.0`, expected i64", 36},
    {"{\"AsyncHookResponse\":{\"process_id\":42}}", "invalid type: integer `42`, expected a string", 36},
    {"{\"AsyncHookResponse\":{\"hook_name\":null,\"hook_name\":\"h\"}}", "duplicate field `hook_name`", 50},
    {"{\"AsyncHookResponse\":{\"response\":{\"a\":1,}}}", "JSON has a comma after the last value in an array or object", 40},
    {"{\"AsyncHookResponse\":[null,null,null,null,null,null]}", "invalid length 6, expected struct AsyncHookResponse with 7 elements", 51},
    {"{\"AsyncHookResponse\":[null,null,null,null,null,null,null]}", "", 0},
};


// The fault rows pin which check wins as well as its wording. A repeated key is reported even when
// its first value was null, so having seen a key is tracked apart from holding a value.
TEST(StoredDetails, SystemDetailTexts) {
    // The lambda selects the overload that takes text; the bare name would be ambiguous, as
    // read_system_detail also accepts a PullReader.
    expect_errors(kSystemCases,
                  [](std::string_view d) { return read_system_detail(d); });
}

// The attachment rows show that null is accepted for optional fields but refused for required
// sequences such as added_names and content, while a required raw payload may be null yet may not
// be left out.
TEST(StoredDetails, AttachmentDetailTexts) {
    // As with the system reader, the lambda settles the choice between the text overload and the
    // PullReader overload.
    expect_errors(kAttachmentCases,
                  [](std::string_view d) { return read_attachment_detail(d); });
}

// The plain-buffer form of any of the writers: appends to `out`.
template <class F>
rz::core::support::WriteStatus plain(std::string& out, F&& write) {
    // Each call makes a fresh writer over the caller's string and clears nothing, so consecutive
    // calls join their output with no separator between them. NamedEntryPoints depends on this
    // when it checks several values in one string.
    PlainJsonWriter w(out);
    return write(w);
}

// Serializes a detail into a new string for comparison. It uses EXPECT because a fatal ASSERT
// cannot be used in a function that returns a value; after a failed write the test is marked
// failed and whatever text was produced is still returned.
std::string sys_text(const SystemDetail& d) {
    std::string out;
    // The lambda names PlainJsonWriter as its parameter, which settles the writer type for
    // write_system_detail.
    EXPECT_TRUE(plain(out, [&](PlainJsonWriter& w) { return write_system_detail(w, d); }).ok());
    return out;
}
// Attachment counterpart of sys_text, with the same behaviour on failure. The two stay separate
// because each variant type has its own write function.
std::string att_text(const AttachmentDetail& d) {
    std::string out;
    EXPECT_TRUE(plain(out, [&](PlainJsonWriter& w) { return write_attachment_detail(w, d); }).ok());
    return out;
}

// Every text the tables accept reads, writes, and reads back to the same detail; writing
// that again gives the same bytes.
TEST(StoredDetails, AcceptedTextsSurviveWriteAndRead) {
    // The acceptance rows of the error table are reused here, so a newly accepted document added
    // to kSystemCases is covered by the round trip without further work.
    for (const ErrorCase& c : kSystemCases) {
        // Rows with a message are expected to fail in the reader and have no detail to write.
        if (!c.message.empty()) continue;
        auto first = read_system_detail(c.doc);
        ASSERT_TRUE(first.ok()) << c.doc;
        // The written text is not compared with c.doc, because the two may rightly differ: blanks
        // go, array forms become objects, escapes are normalized and absent optional fields appear
        // as null.
        const std::string text = sys_text(*first);
        auto again = read_system_detail(text);
        ASSERT_TRUE(again.ok()) << text;
        // Comparing details rather than texts shows that normalizing loses nothing.
        // {"TurnDuration":{}} is written with four null fields, and those nulls must read back as
        // the same four absent values.
        EXPECT_TRUE(*again == *first) << c.doc << " -> " << text;
        // One write must already reach the settled form: writing the detail read from it may not
        // change a byte.
        EXPECT_EQ(sys_text(*again), text);
    }
    // The same cycle for attachments, where rows such as {"Other":42} and {"Other":[]} also carry
    // free payloads of several JSON kinds through it.
    for (const ErrorCase& c : kAttachmentCases) {
        if (!c.message.empty()) continue;
        auto first = read_attachment_detail(c.doc);
        ASSERT_TRUE(first.ok()) << c.doc;
        const std::string text = att_text(*first);
        auto again = read_attachment_detail(text);
        // The reader must accept the writer's own output; the text is printed on failure because
        // it appears nowhere in the table.
        ASSERT_TRUE(again.ok()) << text;
        EXPECT_TRUE(*again == *first) << c.doc << " -> " << text;
        EXPECT_EQ(att_text(*again), text);
    }
}

// Pins the exact bytes of the written form, which the round trip tests cannot do: a reader and a
// writer that changed a key name together would still agree with each other.
TEST(StoredDetails, WrittenForms) {
    struct Case {
        // Views suffice here because both members point into string literals, which live for the
        // whole program.
        std::string_view stored;
        std::string_view written;
    };
    // Keys come out in a fixed order whatever the stored order, so a TurnDuration with
    // message_count first is written with duration_ms first. Positional arrays, also nested ones
    // like ["b",-3], turn into objects with named keys. An Other payload is treated differently:
    // its member order, its repeated key z and the number spelling 1.50 all stay, while the escape
    // for é becomes the character itself and the newline stays escaped.
    const Case system[] = {
        {R"({"TurnDuration":{}})",
         R"({"TurnDuration":{"duration_ms":null,"message_count":null,"pending_workflow_count":null,"pending_background_agent_count":null}})"},
        {R"({"TurnDuration":{"message_count":0,"duration_ms":-5}})",
         R"({"TurnDuration":{"duration_ms":-5,"message_count":0,"pending_workflow_count":null,"pending_background_agent_count":null}})"},
        {R"({"StopHookSummary":{"has_output":false,"prevented_continuation":false,"hook_additional_context":[],"hook_errors":[],"hook_infos":[]}})",
         R"({"StopHookSummary":{"hook_count":null,"hook_infos":[],"hook_errors":[],"hook_additional_context":[],"prevented_continuation":false,"stop_reason":null,"has_output":false,"tool_use_id":null}})"},
        {R"({"StopHookSummary":[0,[{"command":"a"},["b",-3]],["e","e"],["x"],true,"",true,"t"]})",
         R"({"StopHookSummary":{"hook_count":0,"hook_infos":[{"command":"a","duration_ms":null},{"command":"b","duration_ms":-3}],"hook_errors":["e","e"],"hook_additional_context":["x"],"prevented_continuation":true,"stop_reason":"","has_output":true,"tool_use_id":"t"}})"},
        {R"({"CompactBoundary":{"pre_compact_discovered_tools":[]}})",
         R"({"CompactBoundary":{"trigger":null,"pre_tokens":null,"post_tokens":null,"duration_ms":null,"cumulative_dropped_tokens":null,"pre_compact_discovered_tools":[],"preserved_segment":null,"preserved_messages":null,"logical_parent_uuid":null,"precomputed":null}})"},
        // An empty segment stays a present record; a null one stays absent.
        {R"({"CompactBoundary":{"preserved_messages":{"all_uuids":[],"uuids":["b","a","b"]},"preserved_segment":{},"precomputed":false,"pre_compact_discovered_tools":["T"]}})",
         R"({"CompactBoundary":{"trigger":null,"pre_tokens":null,"post_tokens":null,"duration_ms":null,"cumulative_dropped_tokens":null,"pre_compact_discovered_tools":["T"],"preserved_segment":{"head_uuid":null,"anchor_uuid":null,"tail_uuid":null},"preserved_messages":{"anchor_uuid":null,"uuids":["b","a","b"],"all_uuids":[]},"logical_parent_uuid":null,"precomputed":false}})"},
        {R"({"ModelRefusalFallback":{"retracted_message_uuids":[]}})",
         R"({"ModelRefusalFallback":{"api_refusal_category":null,"api_refusal_explanation":null,"trigger":null,"direction":null,"original_model":null,"fallback_model":null,"retracted_message_uuids":[],"refused_user_message_uuid":null}})"},
        {R"({"Other":{"z":1.50,"a":[null,"\u00e9\n"],"z":2}})", R"({"Other":{"z":1.50,"a":[null,"é\n"],"z":2}})"},
        {R"({"Other":null})", R"({"Other":null})"},
        {R"( { "Other" : [ 1 , "s" ] } )", R"({"Other":[1,"s"]})"},
    };
    // Each stored text is read and written once, and the result is compared byte for byte, so
    // blanks or a different key order in the output count as failures.
    for (const Case& c : system) {
        auto d = read_system_detail(c.stored);
        // A failed read ends the test here, since dereferencing the result below needs a value;
        // the reader's own message is printed to show the cause.
        ASSERT_TRUE(d.ok()) << c.stored << "\n" << d.error().message;
        EXPECT_EQ(sys_text(*d), c.written);
    }
    // The rows show that an empty stdout stays an empty text while a null stderr stays null. The
    // last row covers escaping: the escaped slash is written as a plain slash, byte 7f is written
    // raw, and the surrogate pair becomes the four UTF-8 bytes f0 9f 98 80, while control
    // characters below a space stay escaped. Its expected text is an ordinary literal because a
    // raw literal cannot spell those bytes with hex escapes.
    const Case attachment[] = {
        {R"({"HookCancelled":{}})",
         R"({"HookCancelled":{"hook_name":null,"hook_event":null,"tool_use_id":null,"command":null,"duration_ms":null,"timed_out":null,"timeout_ms":null}})"},
        {R"({"HookSuccess":{"stdout":"","stderr":null}})",
         R"({"HookSuccess":{"hook_name":null,"hook_event":null,"tool_use_id":null,"command":null,"content":null,"stdout":"","stderr":null,"exit_code":null,"duration_ms":null}})"},
        {R"({"HookNonBlockingError":{"exit_code":-1}})",
         R"({"HookNonBlockingError":{"hook_name":null,"hook_event":null,"tool_use_id":null,"command":null,"stdout":null,"stderr":null,"exit_code":-1,"duration_ms":null}})"},
        {R"({"HookAdditionalContext":{"content":[]}})",
         R"({"HookAdditionalContext":{"hook_name":null,"hook_event":null,"tool_use_id":null,"content":[]}})"},
        {R"({"AsyncHookResponse":{"response":null}})",
         R"({"AsyncHookResponse":{"hook_name":null,"hook_event":null,"process_id":null,"stdout":null,"stderr":null,"exit_code":null,"response":null}})"},
        {R"({"AsyncHookResponse":{"response":"s"}})",
         R"({"AsyncHookResponse":{"hook_name":null,"hook_event":null,"process_id":null,"stdout":null,"stderr":null,"exit_code":null,"response":"s"}})"},
        {R"({"HookBlockingError":{"blocking_error":{"b":null,"a":[null]}}})",
         R"({"HookBlockingError":{"hook_name":null,"hook_event":null,"tool_use_id":null,"blocking_error":{"b":null,"a":[null]}}})"},
        {R"({"QueuedCommand":{"prompt":null}})", R"({"QueuedCommand":{"prompt":null,"command_mode":null,"origin":null}})"},
        {R"({"QueuedCommand":["p",null,"human"]})", R"({"QueuedCommand":{"prompt":"p","command_mode":null,"origin":"human"}})"},
        {R"({"DeferredToolsDelta":{"raw":null,"removed_names":[],"added_names":[]}})",
         R"({"DeferredToolsDelta":{"added_names":[],"removed_names":[],"raw":null}})"},
        {R"({"Other":42})", R"({"Other":42})"},
        {R"({"QueuedCommand":{"prompt":"\u0001\b\f\t\r\u001f\/\u007f\ud83d\ude00"}})",
         "{\"QueuedCommand\":{\"prompt\":\"\\u0001\\b\\f\\t\\r\\u001f/\x7f\xf0\x9f\x98\x80\",\"command_mode\":null,\"origin\":null}}"},
    };
    // The attachment rows go through the same read, write and exact comparison as the system rows,
    // using the attachment reader and writer.
    for (const Case& c : attachment) {
        auto d = read_attachment_detail(c.stored);
        ASSERT_TRUE(d.ok()) << c.stored << "\n" << d.error().message;
        EXPECT_EQ(att_text(*d), c.written);
    }
}

// Two kinds of payload field meet here. A plain Value, such as raw, can hold null as its content;
// an optional Value, such as response, has both an absent state and a held null, and the stored
// text has a single spelling for the two.
TEST(StoredDetails, NullAndAbsentDistinctions) {
    // A held null in DeferredToolsDelta.raw is a value and survives.
    auto delta = read_attachment_detail(R"({"DeferredToolsDelta":{"added_names":[],"removed_names":[],"raw":null}})");
    ASSERT_TRUE(delta.ok());
    // The index is the variant's zero-based place in the order listed by the unknown variant
    // message, HookSuccess being 0. It is asserted first because std::get throws when another
    // alternative is held.
    ASSERT_EQ(delta->index(), 7u);
    EXPECT_TRUE(std::get<DeferredToolsDelta>(*delta).raw.is_null());
    auto other = read_attachment_detail(R"({"Other":null})");
    ASSERT_TRUE(other.ok());
    // Other is the last of the nine attachment variants, hence 8. Its payload is a plain Value as
    // well, so null is kept as content.
    ASSERT_EQ(other->index(), 8u);
    EXPECT_TRUE(std::get<OtherAttachment>(*other).raw.is_null());

    // A null payload built in memory is written as null and comes back absent.
    AsyncHookResponse held;
    // The optional is engaged here and contains a null Value, a state that reading a stored null
    // does not produce.
    held.response = Value::null();
    // AttachmentDetail is built explicitly so that the variant holds an AsyncHookResponse before
    // it reaches the writer.
    const std::string text = att_text(AttachmentDetail(held));
    EXPECT_EQ(text, R"({"AsyncHookResponse":{"hook_name":null,"hook_event":null,"process_id":null,"stdout":null,"stderr":null,"exit_code":null,"response":null}})");
    auto back = read_attachment_detail(text);
    ASSERT_TRUE(back.ok());
    // The round trip therefore does not give back an equal object: held has a response and the one
    // read back has none. Gen::opt_json avoids this state for the same reason.
    EXPECT_FALSE(std::get<AsyncHookResponse>(*back).response.has_value());
    // blocking_error follows the same rule, checked this time through equality of the whole
    // record.
    HookBlockingError blocking;
    blocking.blocking_error = Value::null();
    auto blocking_back = read_attachment_detail(att_text(AttachmentDetail(blocking)));
    ASSERT_TRUE(blocking_back.ok());
    // Equality with a default record shows more than an absent blocking_error: the three other
    // fields, written as null, came back absent too.
    EXPECT_EQ(std::get<HookBlockingError>(*blocking_back), HookBlockingError{});

    // Present-but-empty versus absent: segment, texts, zero, false.
    auto boundary = read_system_detail(
        R"({"CompactBoundary":{"pre_compact_discovered_tools":[],"preserved_segment":{},"trigger":"","pre_tokens":0,"precomputed":false}})");
    ASSERT_TRUE(boundary.ok());
    // The reference points into the detail held by boundary, so boundary must stay alive and
    // unchanged through the checks below.
    const auto& cb = std::get<CompactBoundary>(*boundary);
    // Asserted before the dereference on the next line, which would be undefined on an empty
    // optional.
    ASSERT_TRUE(cb.preserved_segment.has_value());
    // The segment exists although its three texts are absent, so an empty object must not be
    // folded into a missing one.
    EXPECT_EQ(*cb.preserved_segment, PreservedSegment{});
    // The key preserved_messages does not occur in the text at all, and a missing optional key
    // reads as absent without an error.
    EXPECT_FALSE(cb.preserved_messages.has_value());
    // Comparing with an engaged optional checks presence and content at once. The empty text, zero
    // and false would all be lost if a field were tested by its truth value instead of its
    // presence.
    EXPECT_EQ(cb.trigger, std::optional<std::string>(""));
    EXPECT_EQ(cb.pre_tokens, std::optional<std::int64_t>(0));
    EXPECT_EQ(cb.precomputed, std::optional<bool>(false));
    // An explicit null for the segment gives the same absent state as leaving the key out, in
    // contrast to the empty object above.
    auto absent = read_system_detail(R"({"CompactBoundary":{"pre_compact_discovered_tools":[],"preserved_segment":null}})");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(std::get<CompactBoundary>(*absent).preserved_segment.has_value());
}

// Values inside an `Other` payload nest under the value reader's own limit; deeper input
// fails with the nesting message instead of recursing without bound.
TEST(StoredDetails, DeepPayloadsAreBounded) {
    // Builds an Other payload of exactly depth nested arrays. The prefix before the first bracket
    // is nine characters long, so the brackets open at indices 9, 10, 11 and onward.
    const auto nested = [](std::size_t depth) {
        return "{\"Other\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // 128 arrays is the deepest payload accepted; the surrounding detail object does not use up a
    // level of that limit.
    EXPECT_TRUE(read_system_detail(nested(128)).ok());
    // 129 is the first depth past the limit, and 100000 would make an unbounded recursive reader
    // use a great deal of stack.
    for (const std::size_t depth : {129u, 100000u}) {
        const std::string doc = nested(depth);
        auto sys = read_system_detail(doc);
        ASSERT_FALSE(sys.ok());
        // The 129th bracket stands at 9 + 128 = 137. Both depths fail at that same index, which
        // shows that the reader stops at the first bracket too many and does not scan the rest
        // first.
        EXPECT_EQ(sys.error().message, with_position(codec::msg::kNesting, doc, 9 + 128));
        auto att = read_attachment_detail(doc);
        ASSERT_FALSE(att.ok());
        // Both readers must report identical text, so the limit and the position do not depend on
        // which detail type surrounds the payload.
        EXPECT_EQ(att.error().message, sys.error().message);
    }
}

// Exercises the lookup, tag, nested record and field functions directly, because the whole-detail
// tests would not show where each one leaves the reader or what it writes by itself.
TEST(StoredDetails, NamedEntryPoints) {
    auto i = system_detail_variant_index("ModelRefusalFallback");
    ASSERT_TRUE(i.ok());
    // Counting from zero, StopHookSummary, CompactBoundary and TurnDuration come before it. These
    // numbers match the index() of the variant, so reordering the alternatives breaks callers that
    // use either.
    EXPECT_EQ(*i, 3u);
    // Names match by exact case. The lookup has no reader, so the expected message has no
    // position, unlike the tag readers below.
    auto bad = system_detail_variant_index("turnDuration");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "unknown variant `turnDuration`, expected one of `StopHookSummary`, `CompactBoundary`, `TurnDuration`, "
              "`ModelRefusalFallback`, `Other`");
    auto j = attachment_detail_variant_index("DeferredToolsDelta");
    ASSERT_TRUE(j.ok());
    // The same number that index() gave for DeferredToolsDelta in NullAndAbsentDistinctions.
    EXPECT_EQ(*j, 7u);
    // A snake case spelling is refused for a variant, although the field names inside the records
    // use that style.
    EXPECT_FALSE(attachment_detail_variant_index("deferred_tools_delta").ok());
    auto k = turn_duration_field_index("pending_background_agent_count");
    ASSERT_TRUE(k.ok());
    // Field numbers follow the written key order, so the last of the four TurnDuration fields is
    // 3.
    EXPECT_EQ(*k, 3u);
    // A camel case key is an error rather than an ignored extra, and the message lists the
    // accepted names in index order.
    auto bad_key = turn_duration_field_index("durationMs");
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().message,
              "unknown field `durationMs`, expected one of `duration_ms`, `message_count`, `pending_workflow_count`, "
              "`pending_background_agent_count`");

    // Readers at a position leave the reader after the value.
    {
        // Two values separated by a comma, with blanks around them, let one reader be followed
        // from the first value to the end of input.
        const std::string_view doc = R"( "Other" ,{"TurnDuration":{}} )";
        codec::PullReader r(doc);
        // A tag reader takes just the variant name. The bare text "Other" is valid here, though
        // read_system_detail refuses it as a unit variant without a payload.
        auto tag = read_system_detail_tag(r);
        ASSERT_TRUE(tag.ok());
        EXPECT_EQ(*tag, 4u);
        // The tag reader must stop right after the closing quote. Peeking skips the blank and
        // reports the comma without consuming it, so bump is needed before the next value can be
        // read.
        ASSERT_EQ(r.peek_nonblank(), ',');
        r.bump();
        // This overload continues from the reader's current position and does not demand that the
        // input ends after the value.
        auto d = read_system_detail(r);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->index(), 2u);
        // The check for leftover input is the caller's step; the trailing blank is allowed.
        EXPECT_TRUE(r.finish().ok());
    }
    {
        codec::PullReader r(R"("Queued")");
        auto tag = read_attachment_detail_tag(r);
        ASSERT_FALSE(tag.ok());
        // With a reader at hand the message gains a position. Index 7 is the closing quote of the
        // eight-character text, since the whole name has to be read before it can be called
        // unknown.
        EXPECT_EQ(tag.error().message,
                  with_position("unknown variant `Queued`, expected one of `HookSuccess`, `HookBlockingError`, "
                                "`HookNonBlockingError`, `HookCancelled`, `HookAdditionalContext`, "
                                "`AsyncHookResponse`, `QueuedCommand`, `DeferredToolsDelta`, `Other`",
                                R"("Queued")", 7));
    }
    {
        // Four values stand one after another without commas, and each call consumes one. The
        // calls must keep this order, and each must stop exactly at the end of its value for the
        // next to succeed.
        codec::PullReader r("null {} [null,[\"a\"],[]] [\"c\",5]");
        auto none = read_preserved_segment(r);
        ASSERT_TRUE(none.ok());
        // There are two layers: the result says whether reading worked, and the optional inside
        // says whether a record was there. A null is a successful read of nothing.
        EXPECT_FALSE(none->has_value());
        auto empty = read_preserved_segment(r);
        ASSERT_TRUE(empty.ok());
        // An empty object is a present segment, keeping it apart from the null just read.
        EXPECT_TRUE(empty->has_value());
        auto messages = read_preserved_messages(r);
        ASSERT_TRUE(messages.ok());
        // The first star unwraps the result and the second the optional. The array form fills the
        // fields by position: anchor_uuid is null, uuids holds "a" and all_uuids is empty.
        EXPECT_EQ(**messages, (PreservedMessages{std::nullopt, {"a"}, {}}));
        auto info = read_hook_info(r);
        ASSERT_TRUE(info.ok());
        // One star is enough, because a hook info is not optional; a null in its place is an error
        // in the tables above.
        EXPECT_EQ(*info, (HookInfo{"c", 5}));
    }

    // One string collects the output of several calls and is cleared only between groups, so each
    // expected text below is a run of values joined together.
    std::string out;
    // An empty list must still write its brackets, which form the first two characters of the
    // expected text.
    ASSERT_TRUE(plain(out, [](PlainJsonWriter& w) { return write_hook_infos(w, {}); }).ok());
    ASSERT_TRUE(plain(out, [](PlainJsonWriter& w) {
                    // The quote inside the command must come out escaped, and an absent duration
                    // is written as null instead of being dropped.
                    return write_hook_infos(w, {HookInfo{"a\"", std::nullopt}, HookInfo{"b", -1}});
                }).ok());
    EXPECT_EQ(out, R"([][{"command":"a\"","duration_ms":null},{"command":"b","duration_ms":-1}])");
    out.clear();
    ASSERT_TRUE(plain(out, [](PlainJsonWriter& w) {
                    // The first of four joined values: a present segment with its middle field
                    // absent, followed by an absent segment, then the same pair of cases for
                    // preserved messages.
                    return write_preserved_segment(w, PreservedSegment{"a", std::nullopt, "b"});
                }).ok());
    ASSERT_TRUE(plain(out, [](PlainJsonWriter& w) { return write_preserved_segment(w, std::nullopt); }).ok());
    ASSERT_TRUE(plain(out, [](PlainJsonWriter& w) {
                    return write_preserved_messages(w, PreservedMessages{std::nullopt, {"a"}, {}});
                }).ok());
    ASSERT_TRUE(plain(out, [](PlainJsonWriter& w) { return write_preserved_messages(w, std::nullopt); }).ok());
    // An absent record is the bare word null, while absent fields inside a present record are null
    // under their own keys.
    EXPECT_EQ(out, R"({"head_uuid":"a","anchor_uuid":null,"tail_uuid":"b"}null{"anchor_uuid":null,"uuids":["a"],"all_uuids":[]}null)");
    out.clear();
    {
        // The inner block limits the writers to this one object; both work on out, which is read
        // after the block ends.
        PlainJsonWriter w(out);
        // The object writer supplies the braces and the comma between fields, whereas the field
        // functions supply key and value. They can be used only between open and close.
        codec::ObjectWriter<PlainJsonWriter> ow(w);
        ASSERT_TRUE(ow.open().ok());
        ASSERT_TRUE(write_preserved_segment_field(ow, PreservedSegment{}).ok());
        // Even an absent record writes its key, so the object keeps the same set of keys whatever
        // the data.
        ASSERT_TRUE(write_preserved_messages_field(ow, std::nullopt).ok());
        ASSERT_TRUE(ow.close().ok());
    }
    EXPECT_EQ(out, R"({"preserved_segment":{"head_uuid":null,"anchor_uuid":null,"tail_uuid":null},"preserved_messages":null})");
    out.clear();
    // The members are deliberately not in alphabetical order, so the expected text would expose a
    // writer that sorted them.
    Value v = Value::object({value::Member("b", Value::from_i64(1)), value::Member("a", Value::null())});
    ASSERT_TRUE(plain(out, [&](PlainJsonWriter& w) { return write_other_detail(w, v); }).ok());
    EXPECT_EQ(out, R"({"Other":{"b":1,"a":null}})");
    // The direct function must give the same bytes as wrapping the value in either variant type.
    // System and attachment details thus share one written form for Other, and the text alone does
    // not tell which kind it came from.
    EXPECT_EQ(out, sys_text(SystemDetail(OtherSystemDetail{v})));
    EXPECT_EQ(out, att_text(AttachmentDetail(OtherAttachment{v})));
}

// ---- Generated details ----

class Gen {
public:
    // A fixed seed makes runs repeatable with one toolchain. The engine's sequence is set by the
    // standard, but the way uniform_int_distribution uses it is not, so another standard library
    // may generate other details.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}
    // Gives a number from 0 to n - 1. n must not be zero: n - 1 would wrap around to the largest
    // 64-bit value and the result would be unbounded instead of failing.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }

    // Joins zero to five pieces, so the empty text occurs as well. The pieces include characters
    // that need escaping and whole two- and four-byte UTF-8 sequences; because no sequence is
    // split, every result is valid UTF-8.
    std::string text() {
        static const char* const kPieces[] = {"a", " ", "\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9",
                                              "\xf0\x9f\x98\x80", "uuid-", "0", "}"};
        std::string s;
        for (std::uint64_t n = below(6); n > 0; --n) s += kPieces[below(std::size(kPieces))];
        return s;
    }
    // A present text may itself be empty, which makes the generator produce both sides of the
    // empty versus absent distinction.
    OptText opt_text() { return coin() ? OptText(text()) : std::nullopt; }
    // The two extremes come up far more often than a plain random draw would give them. The third
    // case yields -50 to 49, and the last reinterprets any 64-bit pattern as signed.
    std::int64_t i64() {
        switch (below(4)) {
            case 0: return std::numeric_limits<std::int64_t>::min();
            case 1: return std::numeric_limits<std::int64_t>::max();
            case 2: return static_cast<std::int64_t>(below(100)) - 50;
            default: return static_cast<std::int64_t>(rng_());
        }
    }
    OptInt opt_int() { return coin() ? OptInt(i64()) : std::nullopt; }
    // Two separate draws give absent half the time, and true and false a quarter each.
    OptBool opt_bool() { return coin() ? OptBool(coin()) : std::nullopt; }
    // Gives zero to three texts; repeats are possible, and the lists must keep them.
    Texts texts() {
        Texts t;
        for (std::uint64_t n = below(4); n > 0; --n) t.push_back(text());
        return t;
    }
    Value json(int depth) {
        // At depth zero just the five scalar cases can be drawn. Each container passes depth - 1
        // down, so the recursion ends and the payloads stay far below the reader's nesting limit.
        switch (depth <= 0 ? below(5) : below(7)) {
            case 0: return Value::null();
            case 1: return Value::boolean(coin());
            case 2: return Value::from_i64(i64());
            // Dividing a finite double by 8 is exact and cannot give infinity or NaN, which JSON
            // has no spelling for. An integer 3 gives 0.375, while 16 gives the whole number 2.0,
            // which must come back equal as well.
            case 3: return Value::from_f64(static_cast<double>(i64()) / 8.0);
            case 4: return Value::string(text());
            case 5: {
                std::vector<Value> items;
                // Each array holds at most two items, which keeps the size of nested payloads
                // small.
                for (std::uint64_t i = below(3); i > 0; --i) items.push_back(json(depth - 1));
                return Value::array(std::move(items));
            }
            default: {
                std::vector<value::Member> members;
                // Keys may be empty or repeated. The order in which the key and the value are
                // drawn is left to the compiler, another reason why the same seed need not give
                // the same details everywhere.
                for (std::uint64_t i = below(3); i > 0; --i) members.emplace_back(text(), json(depth - 1));
                return Value::object(std::move(members));
            }
        }
    }
    // Payloads as the reader gives them back: a stored null is absent.
    OptJson opt_json() {
        // Half the results are absent at once. A further seventh of the remainder is dropped below
        // as null, so about four in seven end up absent.
        if (coin()) return std::nullopt;
        Value v = json(2);
        // Without this step a held null would be written as null and read back as absent, and the
        // equality check of the round trip would fail for a detail that was handled correctly.
        if (v.is_null()) return std::nullopt;
        return v;
    }

    // A second name for below, with the same demand that n is not zero.
    std::uint64_t pick(std::uint64_t n) { return below(n); }
    // Unlike opt_json, this may return null, which a plain Value field such as raw keeps through a
    // round trip.
    Value any_json() { return json(3); }
    // The generator hands itself over, so the helper draws from this object's sequence and each
    // detail depends on everything drawn before it.
    SystemDetail system() { return test::random_system_detail(*this); }
    AttachmentDetail attachment() { return test::random_attachment_detail(*this); }

private:
    // The single source of randomness. Every draw moves it on, so adding or removing one changes
    // all the values that follow for the same seed.
    std::mt19937_64 rng_;
};

// Every sink takes exactly the plain buffer's bytes, and under any limit every sink stops
// at the same piece.
template <class D, class WriteFn>
void expect_every_sink_agrees(const D& d, const std::string& text, WriteFn write, Gen& g) {
    // The first half runs every sink without an effective limit. Each sink is wrapped in its own
    // LimitedJsonWriter, so write has to accept more than one writer type.
    support::OutputBuffer ob;
    LimitedJsonWriter ow(ob, support::kU64Max);
    // A fatal failure leaves just this function; the loop in the calling test still goes on to the
    // next detail.
    ASSERT_TRUE(write(ow, d).ok());
    EXPECT_EQ(ob.bytes, text);
    support::RecordBuffer rb;
    LimitedJsonWriter rw(rb, support::kU64Max);
    ASSERT_TRUE(write(rw, d).ok());
    EXPECT_EQ(rb.bytes, text);
    // This sink is checked through its count alone, which must equal the length the plain writer
    // really produced.
    support::RecordCounter rc;
    LimitedJsonWriter cw(rc, support::kU64Max);
    ASSERT_TRUE(write(cw, d).ok());
    EXPECT_EQ(rc.count, text.size());
    // The countdown starts from the largest value and is reduced as output passes, so the bytes
    // used are the start minus what remains.
    support::OutputCountdown down(support::kU64Max);
    LimitedJsonWriter dw(down, support::kU64Max);
    ASSERT_TRUE(write(dw, d).ok());
    EXPECT_EQ(support::kU64Max - down.remaining, text.size());
    // This sink keeps two sizes in one pass: the bytes of the text itself, and the bytes that text
    // takes once it is quoted as a JSON string inside another document.
    support::NestedJsonCounter nested;
    LimitedJsonWriter nw(nested, support::kU64Max);
    ASSERT_TRUE(write(nw, d).ok());
    EXPECT_EQ(nested.raw, text.size());
    std::string quoted;
    // The quoted form is built in full here to give an independent size for the escaped count.
    // Quotes and backslashes in the text make it longer than the raw one.
    support::write_json_string_plain(quoted, text, false);
    EXPECT_EQ(nested.escaped, quoted.size());

    for (int k = 0; k < 4; ++k) {
        // The limit lies strictly below the full length, so every capped write has to fail. For
        // {"Other":null}, 14 bytes long, it is between 0 and 13. The text must not be empty, which
        // holds since a detail always writes at least an object.
        const std::uint64_t limit = g.below(text.size());
        // For the buffer and the counter the cap belongs to the sink and the writer's own limit is
        // left open.
        support::RecordBuffer capped(limit);
        LimitedJsonWriter bw(capped, support::kU64Max);
        const WriteStatus b = write(bw, d);
        support::RecordCounter counted(limit);
        LimitedJsonWriter kw(counted, support::kU64Max);
        const WriteStatus c = write(kw, d);
        // Here it is the other way round: the sink takes everything and the writer enforces the
        // limit.
        support::OutputBuffer budget;
        LimitedJsonWriter uw(budget, limit);
        const WriteStatus u = write(uw, d);
        ASSERT_FALSE(b.ok());
        ASSERT_FALSE(c.ok());
        ASSERT_FALSE(u.ok());
        // The wording tells which side stopped the output: the sink's cap names the record limit,
        // the writer's limit names the output.
        EXPECT_EQ(b.message(), "snapshot record byte limit");
        EXPECT_EQ(u.message(), "JSON output byte limit");
        // What was kept must be the beginning of the full text. Its length is not compared with
        // the limit, as output that stops at a piece boundary may end below it.
        EXPECT_EQ(text.compare(0, capped.bytes.size(), capped.bytes), 0);
        // A count without bytes must stop where the real buffer stopped, otherwise a size measured
        // in advance would not match what is later stored.
        EXPECT_EQ(counted.count, capped.bytes.size());
        // Equal contents show that moving the cap from the sink to the writer does not change
        // where the output ends.
        EXPECT_EQ(budget.bytes, capped.bytes);
    }
}

TEST(StoredDetails, GeneratedSystemDetailsRoundTripThroughEverySink) {
    // One generator supplies both the details and the random limits inside
    // expect_every_sink_agrees, so a change in the number of limits drawn there also changes the
    // later details.
    Gen g(4102);
    for (int n = 0; n < 400; ++n) {
        const SystemDetail d = g.system();
        const std::string text = sys_text(d);
        auto back = read_system_detail(text);
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        // This needs details in the form the reader gives back, which is why the generator leaves
        // out held nulls in optional payloads.
        EXPECT_TRUE(*back == d) << text;
        EXPECT_EQ(sys_text(*back), text);
        // The writer parameter is auto because the helper calls this one lambda with a differently
        // typed writer for each sink. g is passed by reference and its state advances.
        expect_every_sink_agrees(d, text, [](auto& w, const SystemDetail& x) { return write_system_detail(w, x); }, g);
    }
}

TEST(StoredDetails, GeneratedAttachmentDetailsRoundTripThroughEverySink) {
    // A separate seed keeps this sequence independent of the system test, so changing one does not
    // disturb the other.
    Gen g(4107);
    for (int n = 0; n < 600; ++n) {
        const AttachmentDetail d = g.attachment();
        const std::string text = att_text(d);
        // The text itself is generated, so a failed read prints it along with the reader's
        // message; there is no table row to look up.
        auto back = read_attachment_detail(text);
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        EXPECT_TRUE(*back == d) << text;
        // Equal details must also give equal bytes, which catches a difference that the equality
        // operator would overlook.
        EXPECT_EQ(att_text(*back), text);
        // The sinks are checked against the text already written by the plain writer, so that text
        // is the common reference for all of them.
        expect_every_sink_agrees(
            d, text, [](auto& w, const AttachmentDetail& x) { return write_attachment_detail(w, x); }, g);
    }
}

}  // namespace
}  // namespace rz::core::model::stored
