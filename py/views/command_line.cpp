// The shell-command line views: CommandLine, Occurrence and CommandLineQuery, which all
// share one immutable parsed line. Parsing, quoting, splicing and the line queries are the
// command module's; these classes convert and call.
#include "py/views/command.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"
#include "py/views/command_detail.hpp"
#include "py/views/register.hpp"
#include "py/views/store.hpp"

// The declarations of the methods of CommandLine, Occurrence and CommandLineQuery (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// The records below declare each Python-visible signature once. They are passed both to
// `bind_method`, which matches call arguments against them, and to the `NativeMethods` tables near
// each class. A change to a record therefore affects both argument binding and the published
// declaration.
constexpr Lit kCommandLineClass = "CommandLine";
constexpr char kCommandLineQuoteDoc[] =
    "Quote the text as one POSIX-sh word, with the semantics of Python's shlex.quote.";
// Parameter order fixes the positions the handlers read: `line_new` takes `(*b)[0]` as `raw` and
// `(*b)[1]` as `parts`. Reordering the rows without changing those indexes would swap the
// arguments.
constexpr ParameterRecord kCommandLineNewParams[] = {
    {"raw", &param<Str>},
    {"parts", &written<"tuple[tuple[re_zizavezozi.command.Command, str | None], ...]", "re_zizavezozi.command">},
};
constexpr MethodRecord kCommandLineNew{"__new__", kCommandLineNewParams, &result<Cls<"re_zizavezozi.command", "CommandLine">>, {}, MethodKind::Constructor};
constexpr ParameterRecord kCommandLineParseParams[] = {
    {"raw", &param<Str>},
};
constexpr MethodRecord kCommandLineParse{"parse", kCommandLineParseParams, &result<Cls<"re_zizavezozi.command", "CommandLine">>, {}, MethodKind::Class};
constexpr ParameterRecord kCommandLineDequoteParams[] = {
    {"text", &param<Str>},
};
constexpr MethodRecord kCommandLineDequote{"dequote", kCommandLineDequoteParams, &result<Str>, {}, MethodKind::Static};
constexpr ParameterRecord kCommandLineQuoteParams[] = {
    {"text", &param<Str>},
};
constexpr MethodRecord kCommandLineQuote{"quote", kCommandLineQuoteParams, &result<Str>, kCommandLineQuoteDoc, MethodKind::Static};
// The handler uses just two parts of the mapping protocol, iteration over keys and lookup by key,
// so an object offering both works even if it is not a `dict`.
constexpr ParameterRecord kCommandLineSpliceParams[] = {
    {"replacements", &written<"typing.Mapping[builtins.int, builtins.str]", "builtins", "typing">},
};
constexpr MethodRecord kCommandLineSplice{"splice", kCommandLineSpliceParams, &result<Str>, {}, MethodKind::Instance};
// The callback's return value has two meanings: a `str` replaces the part, while `None` leaves it
// as it stands. The empty string is a `str`, so it counts as a replacement.
constexpr ParameterRecord kCommandLineRewriteOccurrencesParams[] = {
    {"to", &written<"collections.abc.Callable[[re_zizavezozi.command.Occurrence], str | None]", "collections.abc", "re_zizavezozi.command">},
};
constexpr MethodRecord kCommandLineRewriteOccurrences{"rewrite_occurrences", kCommandLineRewriteOccurrencesParams, &result<Opt<Str>>, {}, MethodKind::Instance};
// The double-underscore records from here to `__bool__` carry declarations alone. The behaviour
// comes from the type slots listed in `describe_line`, so a signature change has to be made in
// both places.
constexpr MethodRecord kCommandLineDunderIter{"__iter__", {}, &written<"collections.abc.Iterator[re_zizavezozi.command.Command]", "collections.abc", "re_zizavezozi.command">, {}, MethodKind::Instance};
constexpr MethodRecord kCommandLineDunderLen{"__len__", {}, &result<Int>, {}, MethodKind::Instance};
constexpr MethodRecord kCommandLineDunderStr{"__str__", {}, &result<Str>, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandLineDunderContainsParams[] = {
    {"item", &param<Str>},
};
constexpr MethodRecord kCommandLineDunderContains{"__contains__", kCommandLineDunderContainsParams, &result<Bool>, {}, MethodKind::Instance};
constexpr MethodRecord kCommandLineDunderBool{"__bool__", {}, &result<Bool>, {}, MethodKind::Instance};

constexpr Lit kOccurrenceClass = "Occurrence";
// `index` is declared as a plain int, but `occ_new` converts it to an unsigned 64-bit value, which
// is narrower than what Python's int can hold.
constexpr ParameterRecord kOccurrenceNewParams[] = {
    {"line", &param<Cls<"re_zizavezozi.command", "CommandLine">>},
    {"index", &param<Int>},
};
constexpr MethodRecord kOccurrenceNew{"__new__", kOccurrenceNewParams, &result<Cls<"re_zizavezozi.command", "Occurrence">>, {}, MethodKind::Constructor};
constexpr ParameterRecord kOccurrenceEmbeddableParams[] = {
    {"text", &param<Str>},
};
constexpr MethodRecord kOccurrenceEmbeddable{"embeddable", kOccurrenceEmbeddableParams, &result<Bool>, {}, MethodKind::Instance};
constexpr ParameterRecord kOccurrenceQuoteForParams[] = {
    {"text", &param<Str>},
};
constexpr MethodRecord kOccurrenceQuoteFor{"quote_for", kOccurrenceQuoteForParams, &result<Opt<Str>>, {}, MethodKind::Instance};

constexpr Lit kCommandLineQueryClass = "CommandLineQuery";
constexpr ParameterRecord kCommandLineQueryNewParams[] = {
    {"line", &param<Cls<"re_zizavezozi.command", "CommandLine">>},
};
constexpr MethodRecord kCommandLineQueryNew{"__new__", kCommandLineQueryNewParams, &result<Cls<"re_zizavezozi.command", "CommandLineQuery">>, {}, MethodKind::Constructor};
// This is the variadic one: `query_runs` receives the raw argument tuple and hands it to
// `argv_args` instead of going through `bind_method`, so it takes no keywords.
constexpr ParameterRecord kCommandLineQueryRunsParams[] = {
    {"argv", &param<Any>, nullptr, nullptr, ParameterKind::VariadicPositional},
};
constexpr MethodRecord kCommandLineQueryRuns{"runs", kCommandLineQueryRunsParams, &result<Bool>, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandLineQueryHasSubcommandParams[] = {
    {"name", &param<Str>},
};
constexpr MethodRecord kCommandLineQueryHasSubcommand{"has_subcommand", kCommandLineQueryHasSubcommandParams, &result<Bool>, {}, MethodKind::Instance};
// The declared return type is `bool`, yet `query_any_command` applies Python truth testing, so a
// predicate may return any object that has a truth value.
constexpr ParameterRecord kCommandLineQueryAnyCommandParams[] = {
    {"pred", &written<"collections.abc.Callable[[re_zizavezozi.command.Command], bool]", "collections.abc", "re_zizavezozi.command">},
};
constexpr MethodRecord kCommandLineQueryAnyCommand{"any_command", kCommandLineQueryAnyCommandParams, &result<Bool>, {}, MethodKind::Instance};
constexpr MethodRecord kCommandLineQueryUsesRedirect{"uses_redirect", {}, &result<Bool>, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandLineQueryContainsTokenParams[] = {
    {"token", &param<Str>},
};
constexpr MethodRecord kCommandLineQueryContainsToken{"contains_token", kCommandLineQueryContainsTokenParams, &result<Bool>, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views {
namespace {

using namespace command_detail;

// The parsed line every line view shares, with its operators as texts: a hand-built line
// may carry operators the parser never produces.
struct LineData {
    // The core's model of the line. Its parts hold an operator only when the text is one
    // `read_chain_op` recognises, which is why the texts are kept separately in `ops`.
    cmd::CommandLine line;
    // Runs parallel to `line.parts`: `ops[i]` is the text of the operator after part `i`, or empty
    // when there is none. Both vectors must have the same length, because readers check an index
    // against `parts` and then use it on `ops` unchecked.
    std::vector<std::optional<std::string>> ops;
};
using SharedLine = std::shared_ptr<const LineData>;

// Wraps a parser result, deriving `ops` from the operators already on the parts. A line of two
// parts with an operator on the first alone gives two entries: that operator's text, then an empty
// one.
SharedLine share_parsed(cmd::CommandLine line) {
    auto data = std::make_shared<LineData>();
    data->ops.reserve(line.parts.size());
    for (const auto& p : line.parts) {
        if (p.op) data->ops.emplace_back(std::string(cmd::chain_op_text(*p.op)));
        else data->ops.emplace_back();
    }
    // The move comes after the loop because the loop still reads `line.parts`. Moving earlier
    // would leave it walking a moved-from vector, and `ops` would no longer match the parts.
    data->line = std::move(line);
    return data;
}

// A position in a shared line. Holding the `SharedLine` keeps the parsed data alive after the
// `CommandLine` object it came from has been released.
struct OccurrenceState {
    SharedLine line;
    // Not guaranteed to be below the number of parts, since `occ_new` accepts any unsigned value.
    // Code that needs the part goes through `occurrence_of`, which does the range check.
    std::uint64_t index = 0;
};

// Holds nothing but the line, so every predicate is computed from the parsed data at the time of
// the call and no result is cached here.
struct QueryState {
    SharedLine line;
};

// Declared ahead because the class handles need these functions, while the functions refer to
// slots and getters defined further down that in turn use the handles.
ClassDescription describe_line();
ClassDescription describe_occurrence();
ClassDescription describe_query();
ClassHandle line_class(&describe_line);
ClassHandle occurrence_class(&describe_occurrence);
ClassHandle query_class(&describe_query);

PyObject* opt_str(const std::optional<std::string>& s) { return opt_text_to_py(s); }
// Creates another Python wrapper around the same parsed data. Only the shared pointer is passed
// on, so handing out a line from an occurrence or a query does not copy its parts.
PyObject* new_line(SharedLine line) { return new_native<SharedLine>(line_class.type(), std::move(line)); }
PyObject* new_occurrence(SharedLine line, std::uint64_t index) {
    return new_native<OccurrenceState>(occurrence_class.type(), OccurrenceState{std::move(line), index});
}
PyObject* new_query(SharedLine line) { return new_native<QueryState>(query_class.type(), QueryState{std::move(line)}); }

// ---- CommandLine -------------------------------------------------------------------------

const LineData& line_of(PyObject* self) { return *native<SharedLine>(self); }

PyObject* op_to_py(const std::optional<std::string>& op) { return opt_str(op); }

// Builds the `(command, operator)` pairs. The operator is taken from `ops` and not from the part,
// so a hand-built line gives back the exact text it was made with. `PyTuple_Pack` takes its own
// references, which lets both `Ref` holders release theirs on return.
PyObject* line_parts(const LineData& d) {
    return build_tuple(d.line.parts.size(), [&](std::size_t i) -> PyObject* {
        Ref c = Ref::steal(new_command(d.line.parts[i].command));
        if (!c) return nullptr;
        Ref op = Ref::steal(op_to_py(d.ops[i]));
        if (!op) return nullptr;
        return PyTuple_Pack(2, c.get(), op.get());
    });
}

// Supplies the value protocol with the fields in constructor order, the same order as `match_args`
// in `describe_line`. Both values are built before either is added, so a failed conversion leaves
// no partial field list behind.
bool line_fields(PyObject* self, FieldList& out) {
    const auto& d = line_of(self);
    out.class_name = "CommandLine";
    Ref raw = Ref::steal(text_to_py(d.line.raw));
    if (!raw) return false;
    Ref parts = Ref::steal(line_parts(d));
    if (!parts) return false;
    out.add("raw", std::move(raw));
    out.add("parts", std::move(parts));
    return true;
}

// Builds a line from ready-made parts without parsing `raw` or comparing the two. The properties
// that work on commands follow `parts`, whereas `str()` and `in` follow `raw`, so a caller can
// construct a line where they differ.
PyObject* line_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineClass, stubs::kCommandLineNew>(args, kwargs);
        if (!b) return nullptr;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        PyObject* parts = (*b)[1];
        if (!check_sequence(parts, "parts")) return nullptr;
        auto data = std::make_shared<LineData>();
        data->line.raw = std::string(*raw);
        Ref it = Ref::steal(PyObject_GetIter(parts));
        if (!it) return nullptr;
        // `PyIter_Next` returns null both at the end and on an error. The loop stops in either
        // case, and the `PyErr_Occurred` test after it tells the two apart.
        while (Ref item = Ref::steal(into_python([&] { return PyIter_Next(it.get()); }))) {
            if (!check_tuple(item.get(), 2, "parts", PyExc_TypeError)) return nullptr;
            // `PyTuple_GetItem` returns borrowed references. They stay valid because `item` holds
            // the tuple until the end of this iteration.
            PyObject* command = PyTuple_GetItem(item.get(), 0);
            PyObject* op = PyTuple_GetItem(item.get(), 1);
            // The type is checked before `native<cmd::Command>` is applied below, since that
            // access is only meaningful for an object of the command class.
            if (!command_class().is_instance(command)) {
                raise_not_instance(command, "Command", "parts");
                return nullptr;
            }
            std::optional<std::string> op_text;
            if (op != Py_None) {
                auto text = arg_str(op, "parts");
                if (!text) return nullptr;
                op_text = std::string(*text);
            }
            // An operator text that `read_chain_op` does not recognise leaves the part without an
            // operator, though the text itself still goes into `ops`. `op_text` must be read here,
            // before it is moved from two lines further on.
            cmd::Part part{native<cmd::Command>(command), op_text ? cmd::read_chain_op(*op_text) : std::nullopt};
            data->line.parts.push_back(std::move(part));
            data->ops.push_back(std::move(op_text));
        }
        // Without this check, an iterator that raised halfway would produce a line holding just
        // the parts seen so far, with a Python exception still pending.
        if (PyErr_Occurred()) return nullptr;
        return new_native<SharedLine>(type, SharedLine(std::move(data)));
    });
}

// A class method that ignores the class it is called on and creates the result through `new_line`.
// Unlike the constructor it takes only the text, and `share_parsed` then fills in the operator
// texts from the parse.
PyObject* line_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineClass, stubs::kCommandLineParse>(args, kwargs);
        if (!b) return nullptr;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        return new_line(share_parsed(cmd::build_command_line(*raw, 0)));
    });
}

// A static method, so the first parameter is unused. The text is handed to the core's
// `shell_quote` and the result converted back; no parsed line is involved.
PyObject* line_quote(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineClass, stubs::kCommandLineQuote>(args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        return text_to_py(cmd::shell_quote(*text));
    });
}

PyObject* line_dequote(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineClass, stubs::kCommandLineDequote>(args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        return text_to_py(cmd::dequote(*text));
    });
}

// The splice's outcome as text, IndexError or ValueError.
PyObject* splice_into(const LineData& d, const std::map<std::int64_t, std::string>& replacements) {
    // Both `splice` and `rewrite_occurrences` end here, so they report the same failures in the
    // same way. The line itself is const and stays unchanged; success yields a new text, not a new
    // `CommandLine`.
    auto out = cmd::splice_command_line(d.line, replacements);
    if (out.ok()) return text_to_py(out.value());
    const auto& e = out.error();
    using K = cmd::CommandLineError::Kind;
    // An index outside the line becomes `IndexError`, so callers can catch it as they would for a
    // tuple. The other kinds become `ValueError`; the quote-layer message names the offending
    // index, for example "replacement at index 2".
    switch (e.kind) {
        case K::index_out_of_range:
            return raise(PyExc_IndexError, "tuple index out of range");
        case K::quote_layers:
            return raise(PyExc_ValueError, "replacement at index " + std::to_string(e.index) +
                                               ", does not survive its enclosing quote layers");
        default:
            return raise(PyExc_ValueError, cmd::display_command_line_error(e));
    }
}

// Copies the Python mapping into an ordered map before splicing. Every key and value is converted
// first, so a wrongly typed entry raises before any splicing begins. Negative keys are passed to
// the core unchanged and are not counted from the end here.
PyObject* line_splice(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineClass, stubs::kCommandLineSplice>(args, kwargs);
        if (!b) return nullptr;
        PyObject* mapping = (*b)[0];
        std::map<std::int64_t, std::string> replacements;
        Ref it = Ref::steal(PyObject_GetIter(mapping));
        if (!it) return nullptr;
        while (Ref key = Ref::steal(into_python([&] { return PyIter_Next(it.get()); }))) {
            auto index = arg_i64(key.get(), "replacements");
            if (!index) return nullptr;
            // The lookup can run Python code when the mapping defines its own `__getitem__`, so it
            // may raise even though the key has just come from the mapping's own iterator.
            Ref value = Ref::steal(into_python([&] { return PyObject_GetItem(mapping, key.get()); }));
            if (!value) return nullptr;
            auto text = arg_str(value.get(), "replacements");
            if (!text) return nullptr;
            // The map outlives `value`, which is released at the end of the iteration, so the text
            // is stored as its own string. Should two keys convert to the same integer, the later
            // one wins.
            replacements[*index] = std::string(*text);
        }
        // Separates an exhausted iterator from a failed one; otherwise a mapping that raised
        // partway would be spliced with an incomplete set of replacements.
        if (PyErr_Occurred()) return nullptr;
        return splice_into(line_of(self), replacements);
    });
}

// Calls the callback once per part in line order, collects the answers by index, and splices them
// all in a single step. Because nothing is spliced during the loop, each occurrence shows the
// original line. With three parts and a text returned for the middle one alone, the map is just
// `{1: text}`.
PyObject* line_rewrite_occurrences(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineClass, stubs::kCommandLineRewriteOccurrences>(args, kwargs);
        if (!b) return nullptr;
        const SharedLine& shared = native<SharedLine>(self);
        std::map<std::int64_t, std::string> replacements;
        for (std::size_t i = 0; i < shared->line.parts.size(); ++i) {
            Ref occ = Ref::steal(new_occurrence(shared, i));
            if (!occ) return nullptr;
            Ref result = Ref::steal(into_python([&] { return PyObject_CallFunctionObjArgs((*b)[0], occ.get(), nullptr); }));
            if (!result) return nullptr;
            // A skipped part gets no map entry. This differs from returning an empty string, which
            // is recorded and handed to the splice like other text.
            if (result.get() == Py_None) continue;
            // Tested separately from `arg_str` so that a wrong return value raises the error for a
            // bare value and not one tied to a named argument.
            if (!PyUnicode_Check(result.get())) {
                return raise_bare_not_instance(result.get(), "str");
            }
            auto text = arg_str(result.get(), "to");
            if (!text) return nullptr;
            replacements[static_cast<std::int64_t>(i)] = std::string(*text);
        }
        // `None` tells the caller that the callback declined every part, or that there were no
        // parts. A callback that returns text identical to the original still leads to a splice
        // and a string result.
        if (replacements.empty()) Py_RETURN_NONE;
        return splice_into(*shared, replacements);
    });
}

PyObject* line_raw(PyObject* self, void*) { return text_to_py(line_of(self).line.raw); }
PyObject* line_parts_get(PyObject* self, void*) { return guarded([&] { return line_parts(line_of(self)); }); }
PyObject* line_commands(PyObject* self, void*) {
    return guarded([&] {
        const auto& parts = line_of(self).line.parts;
        return build_tuple(parts.size(), [&](std::size_t i) { return new_command(parts[i].command); });
    });
}
// `head_part` returns a pointer into the line, null when there is no such part. That becomes
// `None` and not an exception, so an empty line can be queried without special handling.
PyObject* line_head(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const cmd::Part* p = cmd::head_part(line_of(self).line);
        if (!p) Py_RETURN_NONE;
        return new_command(p->command);
    });
}
PyObject* line_primary(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const cmd::Part* p = cmd::primary_part(line_of(self).line);
        if (!p) Py_RETURN_NONE;
        return new_command(p->command);
    });
}
PyObject* line_prefixes(PyObject* self, void*) {
    return guarded([&] {
        auto prefixes = cmd::command_line_prefixes(line_of(self).line);
        return texts_to_tuple(prefixes);
    });
}
// Each access creates a query object that shares this line's data, so it remains usable after the
// line object is gone.
PyObject* line_q(PyObject* self, void*) { return guarded([&] { return new_query(native<SharedLine>(self)); }); }
// The indexes come from the size of `parts`, so occurrences made here are in range, unlike those
// built through the `Occurrence` constructor.
PyObject* line_occurrences(PyObject* self, void*) {
    return guarded([&] {
        const SharedLine& shared = native<SharedLine>(self);
        return build_tuple(shared->line.parts.size(), [&](std::size_t i) { return new_occurrence(shared, i); });
    });
}

// Converts all commands into a temporary list and returns that list's iterator. The iterator keeps
// its own reference to the list, so it outlives both the local `Ref` and the line object. A
// conversion error appears at `iter()`, before the first item is delivered.
PyObject* line_iter(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto& parts = line_of(self).line.parts;
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& p : parts) {
            Ref c = Ref::steal(new_command(p.command));
            if (!c || PyList_Append(list.get(), c.get()) < 0) return nullptr;
        }
        return PyObject_GetIter(list.get());
    });
}

// Counts parts, not characters: a `CommandLine` built with a non-empty `raw` but an empty `parts`
// has length 0.
Py_ssize_t line_len(PyObject* self) { return static_cast<Py_ssize_t>(line_of(self).line.parts.size()); }
// Python consults this slot before the length slot. Both look at `parts`, so truth and length
// agree, and a line with text but no parts is false.
int line_bool(PyObject* self) { return line_of(self).line.parts.empty() ? 0 : 1; }
PyObject* line_str(PyObject* self) { return text_to_py(line_of(self).line.raw); }

// A plain substring search in the source text, with no regard for words or commands. With `raw`
// equal to "false", the item "ls" is found at offset 2 and the answer is true; an empty item
// matches every line. A non-string item returns -1, the slot's error value, and does not count as
// absent.
int line_contains(PyObject* self, PyObject* item) {
    return guarded(
        [&]() -> int {
            auto text = arg_str(item, "item");
            if (!text) return -1;
            return line_of(self).line.raw.find(*text) != std::string::npos ? 1 : 0;
        },
        -1);
}

// Rows holding just a record have no handler here, as their behaviour lives in the type slots.
// `dequote` spells out its call flags in order to add a docstring, since its record has none,
// while `quote` carries its docstring in the record.
const NativeMethods line_methods{&stubs::class_identity<"re_zizavezozi.command", "CommandLine">,
                                 {
                                     {stubs::kCommandLineNew},
                                     {stubs::kCommandLineParse, cfunc(&line_parse)},
                                     {stubs::kCommandLineDequote, cfunc(&line_dequote), METH_VARARGS | METH_KEYWORDS, "Strip one pair of enclosing single or double quotes, if present."},
                                     {stubs::kCommandLineQuote, cfunc(&line_quote)},
                                     {stubs::kCommandLineSplice, cfunc(&line_splice)},
                                     {stubs::kCommandLineRewriteOccurrences, cfunc(&line_rewrite_occurrences)},
                                     {stubs::kCommandLineDunderIter},
                                     {stubs::kCommandLineDunderLen},
                                     {stubs::kCommandLineDunderStr},
                                     {stubs::kCommandLineDunderContains},
                                     {stubs::kCommandLineDunderBool},
                                 },
                                 {__FILE__, __LINE__}};

// The null setters make these properties read-only, which matches the const data behind them. The
// table is static because the Python type keeps pointers to it, so it must live as long as the
// type does.
ClassDescription describe_line() {
    static PyGetSetDef getset[] = {
        {"raw", &line_raw, nullptr, "The line's source text.", nullptr},
        {"parts", &line_parts_get, nullptr,
         "Each command paired with the operator that follows it (None for the last).", nullptr},
        {"commands", &line_commands, nullptr, "The parsed commands, in line order.", nullptr},
        {"head", &line_head, nullptr, "The first command, or None when nothing parsed.", nullptr},
        {"primary", &line_primary, nullptr, "The final command, or None when nothing parsed.", nullptr},
        {"prefixes", &line_prefixes, nullptr,
         "The permission-style prefix of each command, absent prefixes dropped.", nullptr},
        {"q", &line_q, nullptr, "The predicate helper for this line.", nullptr},
        {"occurrences", &line_occurrences, nullptr, "One Occurrence per part, in line order.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    // Static for the same reason as the property table. `methods.data()` is handed to the class
    // description, so the vector must not grow afterwards: a reallocation would leave the type
    // with dangling pointers.
    static std::vector<PyMethodDef> methods = with_copy_methods(line_methods.definitions(), MemoParameter::named);
    // Lets `case CommandLine(raw, parts)` match by position. The order has to follow the
    // constructor and `line_fields`.
    static const std::vector<const char*> match_args{"raw", "parts"};
    return describe_command_value<SharedLine, &line_fields>(
        getset, methods,
        "CommandLine",
        line_methods.class_doc(
        "CommandLine", "A full parsed bash command line, potentially containing multiple commands joined by operators.\n\n"
        "Use ``CommandLine.parse(raw)`` to parse a line, or the cached ``parse_command_line`` of\n"
        "``re_zizavezozi.command`` to share one parse of a repeated command."),
        {{Py_tp_new, reinterpret_cast<void*>(&line_new)},
         {Py_tp_iter, reinterpret_cast<void*>(&line_iter)},
         {Py_tp_str, reinterpret_cast<void*>(&line_str)},
         {Py_sq_length, reinterpret_cast<void*>(&line_len)},
         {Py_sq_contains, reinterpret_cast<void*>(&line_contains)},
         {Py_nb_bool, reinterpret_cast<void*>(&line_bool)}},
        &match_args);
}

// ---- Occurrence --------------------------------------------------------------------------

const OccurrenceState& occ_of(PyObject* self) { return native<OccurrenceState>(self); }

// The core's occurrence of the part the state names; IndexError when a hand-built index is
// past the parts.
std::optional<cmd::Occurrence> occurrence_of(PyObject* self) {
    // The single range check for occurrences. With two parts, index 1 passes and index 2 raises;
    // with no parts every index raises. An empty result means a Python exception is already set,
    // so callers simply return null.
    const auto& o = occ_of(self);
    const auto n = o.line->line.parts.size();
    if (o.index >= n) {
        raise(PyExc_IndexError, "occurrence index " + std::to_string(o.index) + " is past the " +
                                    std::to_string(n) + " parts of its line");
        return std::nullopt;
    }
    // The aliasing form of `shared_ptr` points at the inner command line while sharing ownership
    // of the whole `LineData`. The core occurrence thus keeps the data alive without a copy. The
    // cast cannot lose bits, because the index is already known to be below the part count.
    return cmd::Occurrence(std::shared_ptr<const cmd::CommandLine>(o.line, &o.line->line),
                           static_cast<std::size_t>(o.index));
}

// Reads the stored state directly, without `occurrence_of`, so an occurrence whose index is past
// the parts can still supply its fields.
bool occ_fields(PyObject* self, FieldList& out) {
    const auto& o = occ_of(self);
    out.class_name = "Occurrence";
    Ref line = Ref::steal(new_line(o.line));
    if (!line) return false;
    Ref index = Ref::steal(PyLong_FromUnsignedLongLong(o.index));
    if (!index) return false;
    out.add("line", std::move(line));
    out.add("index", std::move(index));
    return true;
}

// Checks the type of `line` and that `index` fits an unsigned 64-bit value, but does not compare
// the index with the number of parts. An index past the end is accepted here and raises
// `IndexError` once a property such as `command` is read.
PyObject* occ_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kOccurrenceClass, stubs::kOccurrenceNew>(args, kwargs);
        if (!b) return nullptr;
        if (!line_class.is_instance((*b)[0])) {
            raise_not_instance((*b)[0], "CommandLine", "line");
            return nullptr;
        }
        auto index = arg_u64((*b)[1], "index");
        if (!index) return nullptr;
        return new_native<OccurrenceState>(type, OccurrenceState{native<SharedLine>((*b)[0]), *index});
    });
}

PyObject* occ_line(PyObject* self, void*) { return guarded([&] { return new_line(occ_of(self).line); }); }
// Returns the stored number even when it is past the parts, which is useful when finding out why
// the other properties raise.
PyObject* occ_index(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(occ_of(self).index); }
PyObject* occ_command(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        return occ ? new_command(occ->command()) : nullptr;
    });
}
// The occurrence names the operator; a hand-built line may carry one outside the
// vocabulary, which only its own text keeps.
PyObject* op_or_text(std::optional<cmd::ChainOp> op, const std::optional<std::string>& text) {
    return op ? text_to_py(cmd::chain_op_text(*op)) : op_to_py(text);
}
// The early return at index 0 also keeps `index - 1` from wrapping around. Operators are stored
// with the part they follow, so the one before part 2 is `ops[1]`.
PyObject* occ_prev_op(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        if (!occ) return nullptr;
        if (occ->index() == 0) Py_RETURN_NONE;
        return op_or_text(occ->prev_op(), occ_of(self).line->ops[occ->index() - 1]);
    });
}
// `occurrence_of` has already proved the index to be below the part count, and `ops` has the same
// length, so the direct access is in bounds. The stored text is the fallback when the core reports
// no operator.
PyObject* occ_next_op(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        return occ ? op_or_text(occ->next_op(), occ_of(self).line->ops[occ->index()]) : nullptr;
    });
}
PyObject* occ_piped(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        return occ ? bool_to_py(occ->piped()) : nullptr;
    });
}
PyObject* occ_nesting(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        return occ ? PyLong_FromLong(occ->nesting()) : nullptr;
    });
}
// Only the host's index is taken from the core result. The returned Python object is built on this
// occurrence's own shared line, so both refer to the same parsed data.
PyObject* occ_host(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        if (!occ) return nullptr;
        const auto host = occ->host();
        if (!host) Py_RETURN_NONE;
        return new_occurrence(occ_of(self).line, host->index());
    });
}
PyObject* occ_quote_contexts(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto occ = occurrence_of(self);
        if (!occ) return nullptr;
        const std::vector<std::string_view> contexts = occ->quote_contexts();
        return build_tuple(contexts.size(), [&](std::size_t i) { return text_to_py(contexts[i]); });
    });
}

// Quotes against the `quote_layers` of the command at this position, so the same text may give
// different results in different occurrences. The argument is converted before the index is
// checked, so a bad argument on an out-of-range occurrence reports the argument error.
PyObject* occ_quote_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kOccurrenceClass, stubs::kOccurrenceQuoteFor>(args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        const auto occ = occurrence_of(self);
        if (!occ) return nullptr;
        return opt_str(cmd::quote_for_layers(occ->command().quote_layers, *text));
    });
}

// Shares its inputs with `quote_for`, the command's quote layers and the text, but answers yes or
// no and produces no quoted form.
PyObject* occ_embeddable(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kOccurrenceClass, stubs::kOccurrenceEmbeddable>(args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        const auto occ = occurrence_of(self);
        if (!occ) return nullptr;
        return bool_to_py(cmd::text_embeddable(occ->command().quote_layers, *text));
    });
}

const NativeMethods occurrence_methods{&stubs::class_identity<"re_zizavezozi.command", "Occurrence">,
                                       {
                                           {stubs::kOccurrenceNew},
                                           {stubs::kOccurrenceEmbeddable, cfunc(&occ_embeddable)},
                                           {stubs::kOccurrenceQuoteFor, cfunc(&occ_quote_for)},
                                       },
                                       {__FILE__, __LINE__}};

// The getters for command, operators, piping, nesting, host and quote contexts all pass through
// `occurrence_of` and can raise `IndexError`; `line` and `index` read the stored state and do not
// have that failure.
ClassDescription describe_occurrence() {
    static PyGetSetDef getset[] = {
        {"line", &occ_line, nullptr, "The command line this occurrence belongs to.", nullptr},
        {"index", &occ_index, nullptr, nullptr, nullptr},
        {"command", &occ_command, nullptr, "The command at this occurrence's index.", nullptr},
        {"prev_op", &occ_prev_op, nullptr, "The operator joining the previous command; None at index 0.", nullptr},
        {"next_op", &occ_next_op, nullptr,
         "The operator joining this command to the next; None for the final command.", nullptr},
        {"piped", &occ_piped, nullptr, "Whether this command sits on either side of a pipe.", nullptr},
        {"nesting", &occ_nesting, nullptr, "Substitution/payload hops below top level; 0 for a top-level command.",
         nullptr},
        {"host", &occ_host, nullptr, "The occurrence hosting this nested part, or None at top level.", nullptr},
        {"quote_contexts", &occ_quote_contexts, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy_methods(occurrence_methods.definitions(), MemoParameter::named);
    static const std::vector<const char*> match_args{"line", "index"};
    return describe_command_value<OccurrenceState, &occ_fields>(
        getset, methods,
        "Occurrence",
        occurrence_methods.class_doc(
        "Occurrence", "One command of a ``CommandLine`` seen in its place: its position and joining context."),
        {{Py_tp_new, reinterpret_cast<void*>(&occ_new)}},
        &match_args);
}

// ---- CommandLineQuery --------------------------------------------------------------------

const cmd::CommandLine& query_line(PyObject* self) { return native<QueryState>(self).line->line; }

// The line is the sole field, so the value protocol sees a query purely in terms of the line it
// wraps.
bool query_fields(PyObject* self, FieldList& out) {
    out.class_name = "CommandLineQuery";
    Ref line = Ref::steal(new_line(native<QueryState>(self).line));
    if (!line) return false;
    out.add("line", std::move(line));
    return true;
}

// Takes over the shared pointer from the given line, so the query reads the same parsed data and
// not a copy.
PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineQueryClass, stubs::kCommandLineQueryNew>(args, kwargs);
        if (!b) return nullptr;
        if (!line_class.is_instance((*b)[0])) {
            raise_not_instance((*b)[0], "CommandLine", "line");
            return nullptr;
        }
        return new_native<QueryState>(type, QueryState{native<SharedLine>((*b)[0])});
    });
}

PyObject* query_line_get(PyObject* self, void*) {
    return guarded([&] { return new_line(native<QueryState>(self).line); });
}

// Tests the primary command alone, not the whole line. A line with no parts gives a null pointer,
// and the `&&` turns that into false before the pointer is dereferenced. The arguments are
// converted first, so a non-string raises even on an empty line.
PyObject* query_runs(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        auto argv = argv_args(args, "argv");
        if (!argv) return nullptr;
        const cmd::Part* p = cmd::primary_part(query_line(self));
        return bool_to_py(p && cmd::command_runs(p->command, *argv));
    });
}

// Visits commands in line order and stops at the first one the predicate accepts, so later
// commands are not passed to it. An exception from the predicate ends the search and propagates; a
// line with no parts returns false without a call.
PyObject* query_any_command(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineQueryClass, stubs::kCommandLineQueryAnyCommand>(args, kwargs);
        if (!b) return nullptr;
        for (const auto& p : query_line(self).parts) {
            Ref c = Ref::steal(new_command(p.command));
            if (!c) return nullptr;
            Ref r = Ref::steal(into_python([&] { return PyObject_CallFunctionObjArgs((*b)[0], c.get(), nullptr); }));
            if (!r) return nullptr;
            // Truth testing can itself run Python code and fail. The result -1 has to be handled
            // before the plain `if (truth)`, which would otherwise take the error for a match.
            int truth = into_python([&] { return PyObject_IsTrue(r.get()); });
            if (truth < 0) return nullptr;
            if (truth) Py_RETURN_TRUE;
        }
        Py_RETURN_FALSE;
    });
}

PyObject* query_uses_redirect(PyObject* self, PyObject*) {
    return bool_to_py(cmd::line_uses_redirect(query_line(self)));
}

// Passes the whole line to the core, in contrast to `runs`, which looks at the primary command. It
// is also separate from `in` on a `CommandLine`, which searches the raw text.
PyObject* query_contains_token(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineQueryClass, stubs::kCommandLineQueryContainsToken>(args, kwargs);
        if (!b) return nullptr;
        auto token = arg_str((*b)[0], "token");
        if (!token) return nullptr;
        return bool_to_py(cmd::line_contains_token(query_line(self), *token));
    });
}

PyObject* query_has_subcommand(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandLineQueryClass, stubs::kCommandLineQueryHasSubcommand>(args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        return bool_to_py(cmd::line_has_subcommand(query_line(self), *name));
    });
}

// `runs` and `uses_redirect` state their call flags because their handlers have other signatures
// than the keyword-taking ones: one receives a bare argument tuple, the other no arguments.
const NativeMethods query_methods{&stubs::class_identity<"re_zizavezozi.command", "CommandLineQuery">,
                                  {
                                      {stubs::kCommandLineQueryNew},
                                      {stubs::kCommandLineQueryRuns, &query_runs, METH_VARARGS},
                                      {stubs::kCommandLineQueryHasSubcommand, cfunc(&query_has_subcommand)},
                                      {stubs::kCommandLineQueryAnyCommand, cfunc(&query_any_command)},
                                      {stubs::kCommandLineQueryUsesRedirect, &query_uses_redirect, METH_NOARGS},
                                      {stubs::kCommandLineQueryContainsToken, cfunc(&query_contains_token)},
                                  },
                                  {__FILE__, __LINE__}};

ClassDescription describe_query() {
    static PyGetSetDef getset[] = {
        {"line", &query_line_get, nullptr, "The command line these predicates run over.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy_methods(query_methods.definitions(), MemoParameter::named);
    static const std::vector<const char*> match_args{"line"};
    return describe_command_value<QueryState, &query_fields>(
        getset, methods,
        "CommandLineQuery",
        query_methods.class_doc(
        "CommandLineQuery", "Predicate helpers for inspecting a parsed ``CommandLine``.\n\n"
        "Obtain one through the ``q`` property of a ``CommandLine``."),
        {{Py_tp_new, reinterpret_cast<void*>(&query_new)}},
        &match_args);
}

}  // namespace

// Appends the declaration blocks of the three classes to a caller-supplied list, leaving entries
// already there untouched. A new class in this group needs its block added here as well as a
// registration below.
void add_command_line_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&line_methods.block(), &occurrence_methods.block(), &query_methods.block()});
}

// The chain stops at the first failure and returns false, so classes after the failing one are not
// added while earlier ones stay on the module. Changing the sequence would break the order
// promised in the header.
bool register_command_classes(PyObject* module) {
    return add_command_value_classes(module) && add_class(module, occurrence_class, "Occurrence") &&
           add_class(module, query_class, "CommandLineQuery") && add_class(module, line_class, "CommandLine");
}

}  // namespace rz::py::views
