// Reads the print-mode result array. The result element is required, the init element
// optional; every `user` and `assistant` element becomes a message, read with the same
// content and usage readers as transcript lines.
#include "core/parse/print_result.hpp"

#include "core/parse/raw_readers.hpp"

namespace rz::core::parse {

using value::Value;

namespace {

using value::missing;

// A `type` that is absent or not a string matches nothing, so such elements are passed over
// instead of failing the read.
bool has_type(const Value& element, std::string_view type) {
    const Value* t = element.find("type");
    return t != nullptr && t->is_string() && t->as_string() == type;
}

// Each member is required, so the first one that is absent or of the wrong kind ends the read, and
// read_print_result passes that error on: one bad entry fails the whole result.
Result<ModelUsage> read_model_usage(std::string_view name, const Value& v) {
    ModelUsage out;
    out.model = std::string(name);
    out.input_tokens = RZ_TRY(value::required_i64_member(v, "inputTokens"));
    out.output_tokens = RZ_TRY(value::required_i64_member(v, "outputTokens"));
    out.cache_read_input_tokens = RZ_TRY(value::required_i64_member(v, "cacheReadInputTokens"));
    out.cache_creation_input_tokens = RZ_TRY(value::required_i64_member(v, "cacheCreationInputTokens"));
    out.web_search_requests = RZ_TRY(value::required_i64_member(v, "webSearchRequests"));
    // A cost may be written without a fraction, such as 0, so it goes through the reader that
    // takes any JSON number, unlike the counts around it.
    out.cost_usd = RZ_TRY(required_f64_member(v, "costUSD"));
    out.context_window = RZ_TRY(value::required_i64_member(v, "contextWindow"));
    out.max_output_tokens = RZ_TRY(value::required_i64_member(v, "maxOutputTokens"));
    return out;
}

Result<McpServer> read_mcp_server(const Value& item) {
    McpServer out;
    // Copied into owned strings, so the record does not depend on the document staying alive.
    out.name = std::string(RZ_TRY(value::required_str_member(item, "name")));
    out.status = std::string(RZ_TRY(value::required_str_member(item, "status")));
    return out;
}

Result<Plugin> read_plugin(const Value& item) {
    Plugin out;
    out.name = std::string(RZ_TRY(value::required_str_member(item, "name")));
    out.path = std::string(RZ_TRY(value::required_str_member(item, "path")));
    out.source = std::string(RZ_TRY(value::required_str_member(item, "source")));
    return out;
}

// `tools` and `skills`: an array of strings; anything else is missing naming the list.
Result<std::vector<std::string>> read_name_list(const Value& init, std::string_view key) {
    const Value* list = init.find(key);
    if (list == nullptr || !list->is_array()) return missing(key);
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const Value& item : list->as_array()) {
        // One item that is not a string fails the whole list under the list's own key: `tools`
        // holding "Read" and 3 gives missing "tools", not a list of one.
        if (!item.is_string()) return missing(key);
        out.emplace_back(item.as_string());
    }
    return out;
}

}  // namespace

Result<double> required_f64_member(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    if (v == nullptr || !v->is_number()) return missing(key);
    return v->number_as_double();
}

Result<bool> read_is_error(const Value& object) {
    const Value* v = object.find("is_error");
    // Only a real JSON boolean passes; 0 or the string "false" is refused, not converted.
    if (v == nullptr || !v->is_bool()) return missing("is_error");
    return v->as_bool();
}

Value to_collapsed_value(const Value& v) {
    // With a repeated key, {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. When the collapse yields
    // nothing, the value is copied as it stands.
    if (auto collapsed = value::collapse_duplicate_keys(v)) return std::move(collapsed->value);
    return v;
}

// All four lists must be present as arrays, though each may be empty. They are checked in the
// order servers, plugins, tools, skills, which decides the error reported when several are bad.
Result<InitInfo> read_init_lists(const Value& init) {
    InitInfo out;
    const Value* servers = init.find("mcp_servers");
    if (servers == nullptr || !servers->is_array()) return missing("mcp_servers");
    out.mcp_servers.reserve(servers->size());
    for (const Value& item : servers->as_array()) out.mcp_servers.push_back(RZ_TRY(read_mcp_server(item)));
    const Value* plugins = init.find("plugins");
    if (plugins == nullptr || !plugins->is_array()) return missing("plugins");
    out.plugins.reserve(plugins->size());
    for (const Value& item : plugins->as_array()) out.plugins.push_back(RZ_TRY(read_plugin(item)));
    out.tools = RZ_TRY(read_name_list(init, "tools"));
    out.skills = RZ_TRY(read_name_list(init, "skills"));
    return out;
}

// Members come from two levels: content, model, id and usage from the nested `message`, uuid and
// session_id from the element around it. A missing `message`, `content` or `session_id` fails the
// element.
Result<PrintMessage> read_conversational_element(const Value& element, PrintRole role) {
    const Value* message = RZ_TRY(value::required_member(element, "message"));
    const Value* content = RZ_TRY(value::required_member(*message, "content"));
    PrintMessage out;
    out.role = role;
    value::RawValueTally tally;  // per message; nothing here accounts for kept raw values
    if (role == PrintRole::assistant) {
        // The block vector converts into the block list alternative of the content. The model is
        // read only on this branch, so a user message leaves it empty even if its `message` names
        // one.
        out.content = RZ_TRY(read_assistant_content_blocks(*content, tally));
        out.model = value::optional_str_member(*message, "model");
    } else {
        // The nullptr tells the shared reader that there is no `toolUseResult` member, and nullopt
        // that no denial kind is given.
        out.content = RZ_TRY(read_raw_user_content(*content, nullptr, std::nullopt, tally));
    }
    out.id = value::optional_str_member(*message, "id");
    const Value* usage = message->find("usage");
    // A usage that is absent or counts as false leaves the field empty; any other must parse, or
    // the element fails.
    if (usage != nullptr && value::json_truth_value(*usage)) out.usage = RZ_TRY(read_usage(*usage));
    out.uuid = value::optional_str_member(element, "uuid");
    out.session_id = std::string(RZ_TRY(value::required_str_member(element, "session_id")));
    return out;
}

// Works in two passes over the array. The first locates the result and init elements wherever they
// stand, and the second reads the messages. Any error on the way discards the whole record.
Result<PrintResult> read_print_result(const Value& document) {
    if (!document.is_array()) return support::Error::value("envelope is not a JSON array");
    const auto elements = document.as_array();
    const Value* result = nullptr;
    const Value* init = nullptr;
    for (const Value& element : elements) {
        // The first match wins for both pointers and later ones are ignored. The scan goes on
        // after the result is found, because the init element may follow it.
        if (result == nullptr && has_type(element, "result")) result = &element;
        if (init == nullptr && has_type(element, "system")) {
            const Value* subtype = element.find("subtype");
            // A `system` element with another subtype is skipped and leaves the search open for a
            // later init element.
            if (subtype != nullptr && subtype->is_string() && subtype->as_string() == "init") init = &element;
        }
    }
    if (result == nullptr) return support::Error::value("envelope has no result element");

    PrintResult out;
    const Value* model_usage = result->find("modelUsage");
    // An empty object is accepted and gives an empty list; only an absent or non-object member is
    // an error.
    if (model_usage == nullptr || !model_usage->is_object()) return missing("modelUsage");
    out.model_usage.reserve(model_usage->size());
    for (const auto& member : model_usage->members())
        out.model_usage.push_back(RZ_TRY(read_model_usage(member.key(), member.value())));

    // JSON null is treated like an absent member. Other values, including false and 0, are kept.
    if (const Value* so = result->find("structured_output"); so != nullptr && !so->is_null())
        out.structured_output = to_collapsed_value(*so);

    const Value* denials = result->find("permission_denials");
    if (denials == nullptr || !denials->is_array()) return missing("permission_denials");
    out.permission_denials.reserve(denials->size());
    for (const Value& item : denials->as_array()) out.permission_denials.push_back(to_collapsed_value(item));

    // Without an init element the field stays empty, but an init element that is present and
    // malformed fails the whole read.
    if (init != nullptr) out.init = RZ_TRY(read_init_lists(*init));

    // Messages are appended in document order, and elements of other types add nothing.
    for (const Value& element : elements) {
        if (has_type(element, "user")) {
            out.messages.push_back(RZ_TRY(read_conversational_element(element, PrintRole::user)));
        } else if (has_type(element, "assistant")) {
            out.messages.push_back(RZ_TRY(read_conversational_element(element, PrintRole::assistant)));
        }
    }

    out.total_cost_usd = RZ_TRY(required_f64_member(*result, "total_cost_usd"));
    // Required here, unlike the usage of a single message, which may be absent.
    const Value* usage = RZ_TRY(value::required_member(*result, "usage"));
    out.usage = RZ_TRY(read_usage(*usage));
    out.num_turns = RZ_TRY(value::required_i64_member(*result, "num_turns"));
    out.is_error = RZ_TRY(read_is_error(*result));
    // This is the `result` member inside the element whose type is "result"; it may be missing
    // without failing the read.
    out.result = value::optional_str_member(*result, "result");
    out.session_id = std::string(RZ_TRY(value::required_str_member(*result, "session_id")));
    out.fast_mode_state = value::optional_str_member(*result, "fast_mode_state");
    out.stop_reason = value::optional_str_member(*result, "stop_reason");
    return out;
}

}  // namespace rz::core::parse
