// Fuzz target for the tool-call layer: the first line is a tool name, the rest a JSON
// input. Drives the strict and lenient call readers, the result reader, lowering, name
// matching, registry documents and the patch envelope reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/patch.hpp"
#include "core/toolcall/reader.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/result.hpp"
#include "core/value/value.hpp"

using namespace rz::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t lf = bytes.find('\n');
    std::string_view name = lf == std::string_view::npos ? bytes : bytes.substr(0, lf);
    std::string_view rest = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);

    (void)toolcall::read_patch_envelope(rest);
    (void)toolcall::classify_mcp_access(name);
    (void)toolcall::match_tool_name(name, rest.substr(0, 64));

    auto input = value::parse_json_text(rest);
    if (!input) return 0;

    // A registry built from the input itself, so span-edit lowering is reached too.
    toolcall::ToolRegistryHandle registry;
    if (auto loaded = toolcall::load_tool_registry(*input); loaded.ok()) registry = loaded.value();
    toolcall::with_scoped_tool_registry(registry, [&] {
        auto strict = toolcall::parse_tool_call_strict(name, *input);
        if (!strict.ok()) (void)toolcall::display_tool_input_error(strict.error());
        toolcall::ToolCall call = toolcall::parse_tool_call(name, *input);
        (void)toolcall::call_file_paths(call);
        (void)toolcall::lower_call_edits(call);
        (void)toolcall::parse_tool_result(name, *input);
        if (input->is_string()) {
            value::Value nested = value::Value::string(input->as_string());
            (void)toolcall::parse_tool_call("apply_patch", nested);
            (void)toolcall::parse_tool_call("update_plan", nested);
            (void)toolcall::parse_tool_call("write_stdin", nested);
        }
    });
    return 0;
}
