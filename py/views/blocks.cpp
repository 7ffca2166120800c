// Content-block views; the tool-use and tool-result views keep their converted payloads
// in once-per-view cells.
#include "py/views/blocks.hpp"

#include "core/toolcall/reader.hpp"
#include "core/toolcall/registry.hpp"
#include "py/views/toolcall.hpp"

#include "core/canonical_json/canonical_json.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"
#include "py/views/meta.hpp"

namespace rz::py::views {
namespace {

// Resolves the owner and index held in `ref` to a stored block and returns it as type B, by
// reference and without copying. The typed helpers below add the failure phrase, and every getter
// and hash function reaches its block through one of them.
template <class B>
const B& block_as(const BlockRef& ref, std::string_view phrase) {
    const auto* b = std::get_if<B>(&resolve_block(ref));
    // Reached when a view's class does not fit its block, which would follow from a wrong case in
    // `new_block_view`. The dereference below relies on this call not returning.
    if (!b) unreachable(phrase);
    return *b;
}

// Text and thinking views hold a bare BlockRef and convert their string on each read; they have no
// cells.
const model::TextBlock& text_of(const BlockRef& r) {
    return block_as<model::TextBlock>(r, "text view over a non-text block");
}
const model::ThinkingBlock& thinking_of(const BlockRef& r) {
    return block_as<model::ThinkingBlock>(r, "thinking view over a non-thinking block");
}
// Takes the BlockRef and not the state, so callers holding a ToolUseState pass `s.ref`.
const model::ToolUseBlock& tool_use_of(const BlockRef& r) {
    return block_as<model::ToolUseBlock>(r, "tool-use view over a non-tool-use block");
}
const model::ToolResultBlock& tool_result_of(const BlockRef& r) {
    return block_as<model::ToolResultBlock>(r, "tool-result view over a non-tool-result block");
}
const model::FallbackBlock& fallback_of(const BlockRef& r) {
    return block_as<model::FallbackBlock>(r, "fallback view over a non-fallback block");
}
// Accepts only the stored OtherBlock alternative. A block of a modeled kind fails here even though
// `new_block_view` uses its default case for this class.
const model::OtherBlock& other_of(const BlockRef& r) {
    return block_as<model::OtherBlock>(r, "other view over a modeled block");
}

// Native state of a ToolUseBlock view: the block reference plus one cell for each attribute that
// is costly to build or should keep its identity between reads. `id`, `name`, `file_path` and
// `digest` have no cell and are worked out on every read.
struct ToolUseState {
    explicit ToolUseState(BlockRef r) : ref(std::move(r)) {}
    BlockRef ref;
    LazyCell input;
    LazyCell call;
    LazyCell questions;
};

// The typed call of a tool-use block, under the registry its view captured (if any).
PyObject* type_tool_use_block_with_registry(const ToolUseState& s) {
    // This reference points into storage reached through `s.ref`, so it stays usable below while
    // the parsed call is moved away.
    const auto& block = tool_use_of(s.ref);
    // A view made outside any scope matches under the registry in force when it matches.
    const auto captured = s.ref.registry ? s.ref.registry : core::toolcall::scoped_tool_registry_override();
    // Matches the block's name and input against the registry, strictly: a known tool with
    // malformed input gives an error instead of a looser result. The error is raised as a Python
    // exception on the next line, with the tool name attached.
    auto call = core::toolcall::parse_tool_call_strict(*tool_views::registry_in_force(captured), block.name,
                                                       block.input);
    if (!call.ok()) return raise_tool_input_error(block.name, call.error());
    SharedRows owner;
    // Only an entry-owned block has rows to share. For any other owner `owner` stays empty and the
    // typed view is made without them.
    if (const auto* entry = std::get_if<EntryRef>(&s.ref.owner)) owner = entry->rows;
    // The parsed call is moved into shared, const storage so that views can hold it without
    // copying. `captured` is passed on too, which keeps the new view on the registry choice just
    // used for matching.
    return wrap_tool_call_view(std::make_shared<const core::toolcall::ToolCall>(std::move(call).value()),
                               std::move(owner), captured);
}

// Native state of a ToolResultBlock view. The record-level payload is the one attribute with a
// cell; the rest are plain text or booleans read straight from the block.
struct ToolResultState {
    explicit ToolResultState(BlockRef r) : ref(std::move(r)) {}
    BlockRef ref;
    LazyCell tool_use_result;
};

// The key hash of blocks whose payload fields may be unhashable.
Py_hash_t hash_text(PyObject* text) {
    // Null means the text conversion has already failed, so -1 passes that failure on to Python.
    // Otherwise this function owns `text` and must release it, which it does before returning.
    if (!text) return -1;
    Py_hash_t h = PyObject_Hash(text);
    Py_DECREF(text);
    // CPython reserves -1 from a hash function for failure. A -1 with an exception pending is
    // passed through, while a -1 without one becomes -2, so a real hash is never taken for an
    // error.
    return h == -1 && !PyErr_Occurred() ? -2 : h;
}

// Hashes the id alone, so two blocks with the same id but different input share a hash. That is
// allowed: Python requires equal objects to hash alike, not the reverse. The -1 given to `guarded`
// is the error value of the hash slot.
Py_hash_t tool_use_hash(PyObject* self) {
    return guarded([&] { return hash_text(text_to_py(tool_use_of(native<ToolUseState>(self).ref).id)); },
                   Py_hash_t{-1});
}
// Uses the id of the originating call, so the hash is the same as that of a ToolUseBlock with that
// id. The payload, which may be a dict, is left out.
Py_hash_t tool_result_hash(PyObject* self) {
    return guarded(
        [&] { return hash_text(text_to_py(tool_result_of(native<ToolResultState>(self).ref).tool_use_id)); },
        Py_hash_t{-1});
}
// Only the type string goes in, so all unmodeled blocks of one type share a hash and a large set
// of them will compare often. This view's native state is a bare BlockRef, hence the different
// `native` argument.
Py_hash_t other_block_hash(PyObject* self) {
    return guarded([&] { return hash_text(text_to_py(other_of(native<BlockRef>(self)).ty)); }, Py_hash_t{-1});
}

// Builds the input mapping on first use and answers later reads from the cell, so repeated reads
// do not convert the JSON again.
PyObject* tool_use_input(PyObject* self, const ToolUseState& st) {
    // Getters receive the state as const, but filling a cell changes it; the cast is limited to
    // the cell, and the block itself is not modified.
    auto& cell = const_cast<ToolUseState&>(st).input;
    (void)self;
    return cell.get([&]() -> PyObject* {
        // `plain` owns the converted value. Null means conversion failed with a Python error set,
        // and it must be returned before the wrap, which would pass it to PyDict_Check.
        Ref plain = Ref::steal(json_value_to_py(tool_use_of(st.ref).input));
        if (!plain) return nullptr;
        return new_read_only_dict(std::move(plain));
    });
}

const ViewSpec<BlockRef> kTextBlock{
    "TextBlock",
    "A text content block from a user or assistant message.\n\n"
    "Attributes:\n"
    "    text: The block's literal text.",
    {{"text", [](PyObject*, const BlockRef& r) { return text_to_py(text_of(r).text); }}}};

const ViewSpec<BlockRef> kThinkingBlock{
    "ThinkingBlock",
    "An extended-thinking content block emitted by the assistant.\n\n"
    "Attributes:\n"
    "    thinking: The model's thinking text.",
    {{"thinking", [](PyObject*, const BlockRef& r) { return text_to_py(thinking_of(r).thinking); }}}};

// Getters take a ToolUseState, so this spec works only with objects that `new_block_view` makes
// through `new_native`. The hash slot is set because `input` may convert to a dict, which cannot
// be hashed.
const ViewSpec<ToolUseState> kToolUseBlock{
    "ToolUseBlock",
    "An assistant request to invoke a tool.\n\n"
    "Attributes:\n"
    "    id: The tool-use identifier referenced by the matching result.\n"
    "    name: The tool's name.\n"
    "    input: The tool's input arguments, preserved verbatim. v14: a read-only\n"
    "        :class:`~re_zizavezozi.models.ReadOnlyDict` \xe2\x80\x94 the view is immutable, so\n"
    "        the input cannot be mutated out of step with :attr:`call`/:attr:`digest`.\n"
    "        It stays a ``dict`` (serializes and canonicalizes like one); only the top\n"
    "        level is frozen, so nested containers keep their plain-JSON types.",
    {
        {"id", [](PyObject*, const ToolUseState& s) { return text_to_py(tool_use_of(s.ref).id); }},
        {"name", [](PyObject*, const ToolUseState& s) { return text_to_py(tool_use_of(s.ref).name); }},
        {"input", &tool_use_input, true,
         "The tool's input arguments, as a read-only mapping (v14: immutable view)."},
        {"call",
         [](PyObject*, const ToolUseState& s) -> PyObject* {
             auto& cell = const_cast<ToolUseState&>(s).call;
             // With no registry captured, the first successful read settles which registry this
             // view's call was matched under; a later change of scope does not retype it.
             return cell.get([&]() { return type_tool_use_block_with_registry(s); });
         },
         false,
         "The block parsed into the typed tool-call hierarchy.\n\n"
         "Strict: a known tool whose input is malformed raises\n"
         ":class:`~re_zizavezozi.tools.ToolInputError`."},
        {"digest",
         [](PyObject*, const ToolUseState& s) -> PyObject* {
             const auto& b = tool_use_of(s.ref);
             // Computed from the stored name and input, not from the Python dict or the typed
             // call, so it works even when `call` would raise for malformed input. The result is
             // an expected-style value whose error is turned into a Python exception.
             auto digest = core::canonical_json::tool_digest(b.name, b.input);
             if (!digest) return raise_core_error(digest.error());
             return text_to_py(*digest);
         },
         false, "The cross-language content digest of this call."},
        {"file_path", [](PyObject*, const ToolUseState& s) { return opt_text_to_py(tool_use_of(s.ref).file_path); },
         false,
         "The raw ``file_path`` input argument when it is a string, else None.\n\n"
         "Mirrors the lift the parse layer makes in the core ``parse`` module, which is\n"
         "read verbatim from the input for every tool, and a non-object input or a\n"
         "non-string value reads as None. Mining denial evidence consumes this uniform\n"
         "lift rather than the type-dispatched :func:`~re_zizavezozi.tools.file_path_of`."},
        {"questions",
         [](PyObject*, const ToolUseState& s) -> PyObject* {
             auto& cell = const_cast<ToolUseState&>(s).questions;
             return cell.get([&]() -> PyObject* {
                 const auto& questions = tool_use_of(s.ref).questions;
                 // Returns a real None object, not a null pointer, so an absent list is an
                 // ordinary value and not a failure. A list that is present but empty goes on to
                 // the tuple builder with size 0.
                 if (!questions) Py_RETURN_NONE;
                 return build_tuple(questions->size(),
                                    [&](std::size_t i) { return new_question((*questions)[i]); });
             });
         },
         false,
         "The AskUserQuestion rounds lifted from the ``questions`` input array, or None.\n\n"
         "The native getter reads the typed tool call's questions; a non-object input\n"
         "reads as None."},
    },
    &tool_use_hash};

const ViewSpec<ToolResultState> kToolResultBlock{
    "ToolResultBlock",
    "The result of a tool invocation, delivered in a user turn.\n\n"
    "Attributes:\n"
    "    tool_use_id: The id of the originating tool-use block.\n"
    "    content: The result text, flattened from string or block content.\n"
    "    is_error: Whether the tool reported a failure.\n"
    "    is_async: Whether the originating tool ran asynchronously \xe2\x80\x94 computed at\n"
    "        the parse layer from :attr:`tool_use_result`'s ``isAsync`` marker,\n"
    "        then stored (like :attr:`UserEvent.interrupted`).\n"
    "    tool_use_result: The record-level ``toolUseResult`` payload verbatim \xe2\x80\x94 a\n"
    "        mapping for structured results, a plain string for denials, or None\n"
    "        when the record carried none. Pass a tool name and this payload to\n"
    "        :func:`~re_zizavezozi.tools.parse_tool_result` for the typed result.\n"
    "        v14: a structured payload is a read-only\n"
    "        :class:`~re_zizavezozi.models.ReadOnlyDict`, like :attr:`ToolUseBlock.input`.\n"
    "    denial_kind: The tool-denial kind, computed at the parse layer \xe2\x80\x94 the\n"
    "        record-level ``toolDenialKind`` (``user-rejected`` for a human\n"
    "        rejection, ``permission-rule`` for a hook/guard block) when present,\n"
    "        else ``user-rejected`` when this error block carries the legacy denial\n"
    "        banner, else None.",
    {
        {"tool_use_id", [](PyObject*, const ToolResultState& s) { return text_to_py(tool_result_of(s.ref).tool_use_id); }},
        {"content", [](PyObject*, const ToolResultState& s) { return text_to_py(tool_result_of(s.ref).content); }},
        {"is_error", [](PyObject*, const ToolResultState& s) { return bool_to_py(tool_result_of(s.ref).is_error); }},
        {"is_async", [](PyObject*, const ToolResultState& s) { return bool_to_py(tool_result_of(s.ref).is_async); }},
        {"tool_use_result",
         [](PyObject*, const ToolResultState& s) -> PyObject* {
             auto& cell = const_cast<ToolResultState&>(s).tool_use_result;
             return cell.get([&]() -> PyObject* {
                 // May hold a mapping, a plain string or None. Only a mapping is wrapped by
                 // `new_read_only_dict`; a denial string comes back as the same object.
                 Ref plain = Ref::steal(opt_json_to_py(tool_result_of(s.ref).tool_use_result));
                 if (!plain) return nullptr;
                 return new_read_only_dict(std::move(plain));
             });
         }},
        {"denial_kind", [](PyObject*, const ToolResultState& s) { return opt_text_to_py(tool_result_of(s.ref).denial_kind); }},
    },
    &tool_result_hash};

const ViewSpec<BlockRef> kFallbackBlock{
    "FallbackBlock",
    "A marker that the assistant turn fell back from one model to another.\n\n"
    "Torvane Code records this when a turn switches models mid-stream; it carries\n"
    "no message content, only the two model names.\n\n"
    "Attributes:\n"
    "    from_model: The model the turn started on.\n"
    "    to_model: The model the turn fell back to.",
    {
        {"from_model", [](PyObject*, const BlockRef& r) { return text_to_py(fallback_of(r).from_model); }},
        {"to_model", [](PyObject*, const BlockRef& r) { return text_to_py(fallback_of(r).to_model); }},
    }};

const ViewSpec<BlockRef> kOtherBlock{
    "OtherBlock",
    "Any assistant content block whose ``type`` is not yet modeled.\n\n"
    "The escape hatch that keeps an unrecognized block from crashing the parser\n"
    "as Torvane Code's transcript format evolves, mirroring :class:`OtherEvent`.\n\n"
    "Attributes:\n"
    "    type: The block's ``type`` field.\n"
    "    raw: The block's full decoded payload.",
    {
        {"type", [](PyObject*, const BlockRef& r) { return text_to_py(other_of(r).ty); }},
        {"raw", [](PyObject*, const BlockRef& r) { return json_value_to_py(other_of(r).raw); }},
    },
    &other_block_hash};

// The first template argument is the native state type and must match what `new_block_view`
// constructs: ToolUseState and ToolResultState for the two tool classes, BlockRef for the others.
// A mismatch would make getters read the object as the wrong type.
ClassHandle text_block_class(&describe_view<BlockRef, kTextBlock>);
ClassHandle thinking_block_class(&describe_view<BlockRef, kThinkingBlock>);
ClassHandle tool_use_block_class(&describe_view<ToolUseState, kToolUseBlock>);
ClassHandle tool_result_block_class(&describe_view<ToolResultState, kToolResultBlock>);
ClassHandle fallback_block_class(&describe_view<BlockRef, kFallbackBlock>);
ClassHandle other_block_class(&describe_view<BlockRef, kOtherBlock>);

}  // namespace

PyObject* new_read_only_dict(Ref value) {
    // Anything other than a dict is handed back unchanged, with its reference passed to the
    // caller. This lets getters call the function without first checking what kind of JSON they
    // have.
    if (!PyDict_Check(value.get())) return value.release();
    // Looked up at every wrap: the class belongs to the Python package, not to us.
    Ref models = Ref::steal(PyImport_ImportModule("re_zizavezozi.models"));
    if (!models) return nullptr;
    Ref cls = Ref::steal(PyObject_GetAttrString(models.get(), "ReadOnlyDict"));
    if (!cls) return nullptr;
    return PyObject_CallFunctionObjArgs(cls.get(), value.get(), nullptr);
}

// Wraps one block in the view class for its kind. `index` counts positions in the owner's full
// block list and must be in range, since the block is resolved straight away.
PyObject* new_block_view(BlockOwner owner, std::size_t index) {
    Registry registry;
    // A registry already captured by the entry wins over the scope in force now, so blocks read
    // later from that entry are still matched as the entry was. Other owners, and entries without
    // one, take the current override, which may be empty. This has to run before `owner` is moved
    // from.
    if (const auto* entry = std::get_if<EntryRef>(&owner); entry && entry->registry) {
        registry = entry->registry;
    } else {
        registry = core::toolcall::scoped_tool_registry_override();
    }
    BlockRef ref{std::move(owner), index, std::move(registry)};
    const auto& block = resolve_block(ref);
    // The numbers are positions in the block variant and must follow its declared order. The index
    // is read before `ref` is moved into the new view, and `block` is not used after that. Tool
    // blocks use `new_native` because their state has cells besides the reference.
    switch (block.index()) {
        case 0:
            return make_view(text_block_class, std::move(ref));
        case 1:
            return make_view(thinking_block_class, std::move(ref));
        case 2:
            return new_native<ToolUseState>(tool_use_block_class.type(), std::move(ref));
        case 3:
            return new_native<ToolResultState>(tool_result_block_class.type(), std::move(ref));
        case 4:
            return make_view(fallback_block_class, std::move(ref));
        default:
            return make_view(other_block_class, std::move(ref));
    }
}

// Builds the tuple of views for an owner's blocks. Without `user_rule` it keeps every block in
// stored order; with it, only text and tool-result blocks are kept, with all texts first.
PyObject* new_block_tuple(const BlockOwner& owner, bool user_rule) {
    auto blocks = block_list_of(owner);
    std::vector<std::size_t> picked;
    picked.reserve(blocks.size());
    if (user_rule) {
        // Two passes give the grouping while keeping stored order inside each group. For tool
        // result, text, thinking, tool result at positions 0 to 3, the first pass picks 1, the
        // second picks 0 and 3, and thinking is dropped.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (std::holds_alternative<model::TextBlock>(blocks[i])) picked.push_back(i);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (std::holds_alternative<model::ToolResultBlock>(blocks[i])) picked.push_back(i);
        }
    } else {
        for (std::size_t i = 0; i < blocks.size(); ++i) picked.push_back(i);
    }
    // `picked[i]` turns a tuple position back into a stored position: in the example above, item 0
    // is the view of block 1. Each view gets its own copy of `owner`, because `new_block_view`
    // takes it by value and moves it.
    return build_tuple(picked.size(), [&](std::size_t i) { return new_block_view(owner, picked[i]); });
}

// Stops at the first class that fails to register and returns false, leaving those after it
// untouched. A new block class needs a line here as well as a handle and a case in
// `new_block_view`.
bool register_block_classes(PyObject* module) {
    return add_class(module, text_block_class, "TextBlock") &&
           add_class(module, thinking_block_class, "ThinkingBlock") &&
           add_class(module, tool_use_block_class, "ToolUseBlock") &&
           add_class(module, tool_result_block_class, "ToolResultBlock") &&
           add_class(module, fallback_block_class, "FallbackBlock") &&
           add_class(module, other_block_class, "OtherBlock");
}

}  // namespace rz::py::views
