// Print-mode result views over one shared, immutable result record.
#include "py/views/print.hpp"

#include "py/convert.hpp"
#include "py/module.hpp"
#include "py/views/blocks.hpp"
#include "py/views/meta.hpp"

namespace rz::py::views {
namespace {

using core::parse::PrintRole;
using P = const SharedPrint&;
using I = const PrintItemRef&;

// Precondition for everything that reads the init record: the result must have one. PrintResult's
// init getter makes that test and returns None otherwise, so an empty record here means a view was
// created some other way. The reference points into the shared result.
const core::parse::InitInfo& init_of(const SharedPrint& print) {
    if (!print->init) broken("init view over a result that has one");
    return *print->init;
}

// Turns a handle, a shared result plus an index, into the record it names. The result is const
// once shared, so its vectors cannot grow or shrink and an index that was valid when the handle
// was made stays valid. The returned reference lives as long as the handle's result does.
const core::parse::PrintMessage& message(I m) {
    RZ_ASSERT(m.index < m.print->messages.size(), "a print-message handle names a message of its result");
    return m.print->messages[m.index];
}
// Same lookup as message, but the index counts entries of model_usage.
const core::parse::ModelUsage& model_usage(I m) {
    RZ_ASSERT(m.index < m.print->model_usage.size(), "a model-usage handle names an entry of its result");
    return m.print->model_usage[m.index];
}
// Needs two things to hold: init_of first makes sure the result has an init record, and only then
// is the index checked against that record's plugins.
const core::parse::Plugin& plugin(I m) {
    const auto& init = init_of(m.print);
    RZ_ASSERT(m.index < init.plugins.size(), "a plugin handle names a plugin of its init record");
    return init.plugins[m.index];
}
// Like plugin, for the init record's list of servers.
const core::parse::McpServer& server(I m) {
    const auto& init = init_of(m.print);
    RZ_ASSERT(m.index < init.mcp_servers.size(), "a server handle names a server of its init record");
    return init.mcp_servers[m.index];
}

// One handle type serves four view classes, and the class decides what the index means: index 2 is
// the third model entry here, but the third message in PrintMessage. A handle must therefore be
// paired with the right class when it is made. The model's name is not an attribute of this view;
// it appears only as the key in PrintResult's model_usage dict.
const ViewSpec<PrintItemRef> kModelUsage{
    "ModelUsage",
    "Per-model token usage and cost from a -p (print mode) result's modelUsage map.\n\n"
    "Attributes:\n"
    "    input_tokens: The number of input tokens consumed by the model.\n"
    "    output_tokens: The number of output tokens produced by the model.\n"
    "    cache_read_input_tokens: The number of input tokens served from the cache.\n"
    "    cache_creation_input_tokens: The flat total of input tokens written to the cache.\n"
    "    web_search_requests: The number of server-side web-search requests billed to the model.\n"
    "    cost_usd: The cost in USD attributed to the model.\n"
    "    context_window: The model's context window size in tokens.\n"
    "    max_output_tokens: The model's maximum output token budget.",
    {
        {"input_tokens", [](PyObject*, I m) { return int_to_py(model_usage(m).input_tokens); }},
        {"output_tokens", [](PyObject*, I m) { return int_to_py(model_usage(m).output_tokens); }},
        {"cache_read_input_tokens", [](PyObject*, I m) { return int_to_py(model_usage(m).cache_read_input_tokens); }},
        {"cache_creation_input_tokens",
         [](PyObject*, I m) { return int_to_py(model_usage(m).cache_creation_input_tokens); }},
        {"web_search_requests", [](PyObject*, I m) { return int_to_py(model_usage(m).web_search_requests); }},
        {"cost_usd", [](PyObject*, I m) { return PyFloat_FromDouble(model_usage(m).cost_usd); }},
        {"context_window", [](PyObject*, I m) { return int_to_py(model_usage(m).context_window); }},
        {"max_output_tokens", [](PyObject*, I m) { return int_to_py(model_usage(m).max_output_tokens); }},
    }};

// The three strings go through text_to_py and never give None, unlike the optional fields of
// PrintMessage.
const ViewSpec<PrintItemRef> kPlugin{
    "Plugin",
    "A plugin entry from the -p init element.\n\n"
    "Attributes:\n"
    "    name: The plugin's name.\n"
    "    path: The filesystem path the plugin was loaded from.\n"
    "    source: The source the plugin was installed from.",
    {
        {"name", [](PyObject*, I m) { return text_to_py(plugin(m).name); }},
        {"path", [](PyObject*, I m) { return text_to_py(plugin(m).path); }},
        {"source", [](PyObject*, I m) { return text_to_py(plugin(m).source); }},
    }};

// The status is passed on as the text the record holds, with no mapping to a fixed set of values.
const ViewSpec<PrintItemRef> kMcpServer{
    "McpServer",
    "An MCP server entry from the -p init element.\n\n"
    "Attributes:\n"
    "    name: The configured name of the MCP server.\n"
    "    status: The connection status reported for the server.",
    {
        {"name", [](PyObject*, I m) { return text_to_py(server(m).name); }},
        {"status", [](PyObject*, I m) { return text_to_py(server(m).status); }},
    }};

// The item classes come before kInitInfo and kPrintResult because the getters of those specs name
// the handles when they build nested views.
ClassHandle model_usage_class(&describe_view<PrintItemRef, kModelUsage>);
ClassHandle plugin_class(&describe_view<PrintItemRef, kPlugin>);
ClassHandle mcp_server_class(&describe_view<PrintItemRef, kMcpServer>);

// Works on the shared result itself, not on a separate handle for the init record, so init_of is
// called again on each read. Servers and plugins become nested views, while tools and skills are
// plain strings and are converted directly.
const ViewSpec<SharedPrint> kInitInfo{
    "InitInfo",
    "The session init snapshot from a -p system/init element.\n\n"
    "Attributes:\n"
    "    mcp_servers: The MCP servers configured for the session.\n"
    "    plugins: The plugins loaded for the session.\n"
    "    tools: The tool names available to the session.\n"
    "    skills: The skill names available to the session.",
    {
        {"mcp_servers",
         [](PyObject*, P p) {
             // The size and the index both refer to the same vector, so the bounds check in server
             // holds for each view made here. A view carries the shared result with it, so it
             // stays usable after the InitInfo object is gone. No servers gives an empty tuple,
             // not None.
             return build_tuple(init_of(p).mcp_servers.size(),
                                [&](std::size_t i) { return make_view(mcp_server_class, PrintItemRef{p, i}); });
         }},
        {"plugins",
         [](PyObject*, P p) {
             // The same scheme with the plugin class; pairing this index with mcp_server_class
             // would read the wrong list.
             return build_tuple(init_of(p).plugins.size(),
                                [&](std::size_t i) { return make_view(plugin_class, PrintItemRef{p, i}); });
         }},
        {"tools", [](PyObject*, P p) { return texts_to_tuple(init_of(p).tools); }},
        {"skills", [](PyObject*, P p) { return texts_to_tuple(init_of(p).skills); }},
    }};

// Follows its own spec and precedes kPrintResult, whose init getter uses it.
ClassHandle init_info_class(&describe_view<SharedPrint, kInitInfo>);

// The getters go through message, so the index is checked on each read. The blocks getter passes
// the role along as a flag, true for user messages, together with an owner built from this handle.
// The uuid and id may be None, but session_id is required.
const ViewSpec<PrintItemRef> kPrintMessage{
    "PrintMessage",
    "A conversational message lifted from a -p (print mode) result.\n\n"
    "Unlike on-disk events it carries no EntryMeta \xe2\x80\x94 the -p element shape lacks\n"
    "timestamp/parentUuid \xe2\x80\x94 so it holds only role, model, text, blocks, and the ids\n"
    "that are present.\n\n"
    "Attributes:\n"
    "    role: The author of the message, either \"user\" or \"assistant\".\n"
    "    model: The model that produced the message, when present.\n"
    "    text: The flattened text of the message.\n"
    "    blocks: The structured content blocks of the message.\n"
    "    uuid: The message's event uuid, when present.\n"
    "    session_id: The session the message belongs to.\n"
    "    id: The API message id, when present (assistant messages carry one).\n"
    "    usage: The message's token usage, when present (assistant messages carry one).",
    {
        {"role", [](PyObject*, I m) { return text_to_py(message(m).role == PrintRole::user ? "user" : "assistant"); }},
        {"model",
         [](PyObject*, I m) -> PyObject* {
             const auto& msg = message(m);
             // A user message reports None whatever its model field holds, so only assistant
             // messages can name a model.
             if (msg.role == PrintRole::user) Py_RETURN_NONE;
             return opt_text_to_py(msg.model);
         }},
        {"text",
         [](PyObject*, I m) {
             const auto& msg = message(m);
             // The content is either plain text or a list of blocks. Plain text is returned
             // unchanged; otherwise the text is flattened from the blocks. The std::get below
             // would throw if it ran on plain text, so this test has to come first.
             if (const auto* plain = std::get_if<model::Text>(&msg.content)) return text_to_py(*plain);
             return text_to_py(blocks_text(std::get<std::vector<model::ContentBlock>>(msg.content)));
         }},
        {"blocks",
         [](PyObject*, I m) { return new_block_tuple(BlockOwner(m), message(m).role == PrintRole::user); }},
        {"uuid", [](PyObject*, I m) { return opt_text_to_py(message(m).uuid); }},
        {"session_id", [](PyObject*, I m) { return text_to_py(message(m).session_id); }},
        {"id", [](PyObject*, I m) { return opt_text_to_py(message(m).id); }},
        {"usage",
         [](PyObject*, I m) -> PyObject* {
             // A usage view needs a record to resolve, so the absent case ends here with None.
             if (!message(m).usage) Py_RETURN_NONE;
             // The handle becomes a UsageRef, so the usage is found again through this message and
             // not copied.
             return new_usage(UsageRef(m));
         }},
    }};

// Has to be known before kPrintResult, whose messages getter creates these views.
ClassHandle print_message_class(&describe_view<PrintItemRef, kPrintMessage>);

// The run-level usage is read without a None test, unlike the usage of a single message, and is
// addressed by a PrintRunRef instead of an item handle. The getters with an opt_ converter, such
// as result and stop_reason, give None when the value is absent.
const ViewSpec<SharedPrint> kPrintResult{
    "PrintResult",
    "A parsed 'torvane -p --output-format json' result.\n\n"
    "Holds the billing/usage/structured-output payload, the init snapshot, and the\n"
    "conversational messages. Reuses the shared Usage model; not a TranscriptEvent.\n\n"
    "Attributes:\n"
    "    total_cost_usd: The total cost in USD for the run.\n"
    "    model_usage: Per-model usage and cost, keyed by model name.\n"
    "    usage: The aggregate token usage for the run.\n"
    "    structured_output: The structured output payload, when present.\n"
    "    num_turns: The number of turns in the run.\n"
    "    is_error: Whether the run ended in an error.\n"
    "    result: The final result text, when present.\n"
    "    session_id: The session the run belongs to.\n"
    "    fast_mode_state: The fast-mode state reported for the run, when present.\n"
    "    stop_reason: The reason the run stopped, when present.\n"
    "    permission_denials: The permission denials recorded during the run.\n"
    "    init: The session init snapshot, when present.\n"
    "    messages: The conversational messages of the run.",
    {
        {"total_cost_usd", [](PyObject*, P p) { return PyFloat_FromDouble(p->total_cost_usd); }},
        {"model_usage",
         [](PyObject*, P p) -> PyObject* {
             // The dict is created on this read, so changes a caller makes to it do not reach the
             // shared result. Its order follows the vector. If two entries name the same model,
             // the later one replaces the earlier value, so three entries for two models give a
             // dict of length two.
             Ref dict = Ref::steal(PyDict_New());
             if (!dict) return nullptr;
             for (std::size_t i = 0; i < p->model_usage.size(); ++i) {
                 Ref key = Ref::steal(text_to_py(p->model_usage[i].model));
                 // Returning early is enough for cleanup: Ref drops the partly filled dict and any
                 // key or view made so far.
                 if (!key) return nullptr;
                 Ref view = Ref::steal(make_view(model_usage_class, PrintItemRef{p, i}));
                 // The null test must come first, since PyDict_SetItem must not be given a null
                 // value. On success the dict takes its own references to key and view, so the two
                 // Refs can let go of theirs.
                 if (!view || PyDict_SetItem(dict.get(), key.get(), view.get()) < 0) return nullptr;
             }
             // Hands the dict's reference to the caller; without release, Ref would drop it on
             // return.
             return dict.release();
         }},
        {"usage", [](PyObject*, P p) { return new_usage(PrintRunRef{p}); }},
        {"structured_output", [](PyObject*, P p) { return opt_json_to_py(p->structured_output); }},
        {"num_turns", [](PyObject*, P p) { return int_to_py(p->num_turns); }},
        {"is_error", [](PyObject*, P p) { return bool_to_py(p->is_error); }},
        {"result", [](PyObject*, P p) { return opt_text_to_py(p->result); }},
        {"session_id", [](PyObject*, P p) { return text_to_py(p->session_id); }},
        {"fast_mode_state", [](PyObject*, P p) { return opt_text_to_py(p->fast_mode_state); }},
        {"stop_reason", [](PyObject*, P p) { return opt_text_to_py(p->stop_reason); }},
        {"permission_denials",
         [](PyObject*, P p) {
             // The denials stay untyped: each one is converted from JSON to a Python value, not
             // wrapped in a view class.
             return build_tuple(p->permission_denials.size(),
                                [&](std::size_t i) { return json_value_to_py(p->permission_denials[i]); });
         }},
        {"init",
         [](PyObject*, P p) -> PyObject* {
             // This test is what init_of relies on for the InitInfo view made below, which is
             // given the whole result and not the init record.
             if (!p->init) Py_RETURN_NONE;
             return make_view(init_info_class, p);
         }},
        {"messages",
         [](PyObject*, P p) {
             // Each message view pairs the shared result with its position, so message text and
             // blocks are not converted until they are asked for.
             return build_tuple(p->messages.size(),
                                [&](std::size_t i) { return make_view(print_message_class, PrintItemRef{p, i}); });
         }},
    }};

// Comes last because its spec refers to the handles above, directly or through nested views.
ClassHandle print_result_class(&describe_view<SharedPrint, kPrintResult>);

}  // namespace

// The entry point for a parsed result. It takes over the result's contents, and the views reached
// from the returned object share that one record. Allocation can throw, so the work runs inside
// guarded.
PyObject* make_print_result(core::parse::PrintResult&& result) {
    return guarded([&]() -> PyObject* {
        // Moving avoids a copy of the messages, and the const pointee is what keeps the indexes
        // held by item handles valid from here on.
        auto shared = std::make_shared<const core::parse::PrintResult>(std::move(result));
        return make_view(print_result_class, SharedPrint(std::move(shared)));
    });
}

// The && chain ends at the first class that cannot be added and returns false, leaving the earlier
// ones in the module. A class newly added to this file needs an entry here to be importable by
// name.
bool register_print_classes(PyObject* module) {
    return add_class(module, print_result_class, "PrintResult") &&
           add_class(module, print_message_class, "PrintMessage") &&
           add_class(module, init_info_class, "InitInfo") &&
           add_class(module, mcp_server_class, "McpServer") &&
           add_class(module, plugin_class, "Plugin") &&
           add_class(module, model_usage_class, "ModelUsage");
}

}  // namespace rz::py::views
