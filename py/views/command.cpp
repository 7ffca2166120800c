// The shell-command classes: value objects (Word, Redirect, Command) that own a copy of
// their record, and line views (CommandLine, Occurrence, CommandLineQuery) that share one
// immutable parsed line. Hand-built values are checked where the core relies on them.
#include "py/views/store.hpp"
#include "py/views/command.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command/command.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"
#include "py/views/toolcall.hpp"

namespace rz::py::views {
namespace {

namespace cmd = core::command;
using tool_views::cfunc;
using tool_views::kCommandModule;

// The parsed line every line view shares, with its operators as texts: a hand-built line
// may carry operators the parser never produces.
struct LineData {
    // For a line built by `line_new`, a part's own `op` holds what `cmd::read_chain_op` made of
    // the given text, or nothing when no text was given. Code that reports operators to Python
    // therefore reads `ops`, not `line.parts[i].op`.
    cmd::CommandLine line;
    // Runs parallel to `line.parts`: entry i is the operator that follows part i, empty when there
    // is none. `line_parts`, `occ_prev_op` and `occ_next_op` index it by part position with no
    // bounds check of their own, so whoever fills this struct must add one entry per part, empty
    // or not.
    std::vector<std::optional<std::string>> ops;
};
using SharedLine = std::shared_ptr<const LineData>;

// Turns a fresh parse into the shared form. The operator texts are derived once here, so the views
// need no conversion later, and the returned pointer is to const: after this call the line and its
// texts can be read by many Python objects but changed by none of them.
SharedLine share_parsed(cmd::CommandLine line) {
    auto data = std::make_shared<LineData>();
    data->ops.reserve(line.parts.size());
    for (const auto& p : line.parts) {
        // The operator is a value inside an optional; the else branch still appends an empty entry
        // so that the two lists keep equal length. For `a && b` the result is `"&&"` followed by
        // an empty entry.
        if (p.op) data->ops.emplace_back(std::string(cmd::chain_op_text(*p.op)));
        else data->ops.emplace_back();
    }
    // The move has to come after the loop, because the loop reads `line.parts` and a moved-from
    // line would have no dependable parts left.
    data->line = std::move(line);
    return data;
}

// A position in a shared line. Holding the shared pointer keeps the parsed data alive even when
// the Python CommandLine it came from has been collected. The index is not bounded here: `occ_new`
// stores what it is given and `occ_part` checks it on use.
struct OccurrenceState {
    SharedLine line;
    std::uint64_t index = 0;
};

// Carries nothing but a share of the line, yet it is a struct of its own so that the native state
// of a query has a different C++ type from that of a CommandLine, which is a bare `SharedLine`.
struct QueryState {
    SharedLine line;
};

// Declared ahead because of a cycle: the handles below need the addresses of these functions,
// while the constructors and methods that the descriptions point to use the handles for `type()`
// and `is_instance()`.
ClassDescription describe_redirect();
ClassDescription describe_word();
ClassDescription describe_command();
ClassDescription describe_line();
ClassDescription describe_occurrence();
ClassDescription describe_query();
ClassHandle redirect_class(&describe_redirect);
ClassHandle word_class(&describe_word);
ClassHandle command_class(&describe_command);
ClassHandle line_class(&describe_line);
ClassHandle occurrence_class(&describe_occurrence);
ClassHandle query_class(&describe_query);

// ---- conversions -------------------------------------------------------------------------

PyObject* span_to_py(const std::optional<cmd::Span>& span) {
    // An absent span becomes None, which keeps it distinct from an empty one: a span with both
    // ends 0 still gives `(0, 0)`.
    if (!span) Py_RETURN_NONE;
    // `Py_BuildValue` is variadic and reads its arguments by the format, where `K` means `unsigned
    // long long`. The casts make the passed types match that on platforms where `std::size_t` is
    // another type.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(span->start),
                         static_cast<unsigned long long>(span->end));
}

// The three value builders take their record by value. Callers that pass an element of a vector
// thus hand over a copy, and the Python object owns a record that no longer depends on the command
// or line it was read from.
PyObject* new_word(cmd::Word word) { return new_native<cmd::Word>(word_class.type(), std::move(word)); }
PyObject* new_redirect(cmd::Redirect r) { return new_native<cmd::Redirect>(redirect_class.type(), std::move(r)); }
PyObject* new_command(cmd::Command c) { return new_native<cmd::Command>(command_class.type(), std::move(c)); }
// Takes a share of the parsed line rather than a copy of it. Reading `line` from an occurrence or
// a query builds a new CommandLine object over the same data, so callers should compare such
// objects by value and not by identity.
PyObject* new_line(SharedLine line) { return new_native<SharedLine>(line_class.type(), std::move(line)); }
PyObject* new_occurrence(SharedLine line, std::uint64_t index) {
    return new_native<OccurrenceState>(occurrence_class.type(), OccurrenceState{std::move(line), index});
}
// Like `new_line` and `new_occurrence`, this moves one more share of the pointer into the object,
// so its cost does not grow with the length of the line.
PyObject* new_query(SharedLine line) { return new_native<QueryState>(query_class.type(), QueryState{std::move(line)}); }

PyObject* words_tuple(const std::vector<cmd::Word>& words) {
    return build_tuple(words.size(), [&](std::size_t i) { return new_word(words[i]); });
}

PyObject* opt_str(const std::optional<std::string>& s) { return opt_text_to_py(s); }

// A tuple (or subclass) of exactly `n` items; TypeError naming `name` for another object.
// A wrong length is a bare ValueError, or with `length_error` TypeError that error naming
// `name` (the parts of a line are converted whole, so their length is a conversion fault).
bool check_tuple(PyObject* value, Py_ssize_t n, const char* name, PyObject* length_error = nullptr) {
    if (!PyTuple_Check(value)) {
        raise_not_instance(value, "tuple", name);
        return false;
    }
    Py_ssize_t got = PyTuple_Size(value);
    if (got != n) {
        // A three-item tuple given as a span gives "expected tuple of length 2, but got tuple of
        // length 3" as a ValueError. The same fault in the parts of a line has "argument 'parts':
        // " in front and the error type that `line_new` passes in.
        const std::string message =
            "expected tuple of length " + std::to_string(n) + ", but got tuple of length " + std::to_string(got);
        if (length_error) raise(length_error, std::string("argument '") + name + "': " + message);
        else raise(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// Reads a `(start, end)` pair into a span. Both ends go through `arg_u64` under the same argument
// name, and an empty result means a Python error is already set, so callers return null at once.
// The items from `PyTuple_GetItem` are borrowed; the tuple keeps them alive during the conversion.
std::optional<cmd::Span> arg_span(PyObject* value, const char* name) {
    if (!check_tuple(value, 2, name)) return std::nullopt;
    auto start = arg_u64(PyTuple_GetItem(value, 0), name);
    if (!start) return std::nullopt;
    auto end = arg_u64(PyTuple_GetItem(value, 1), name);
    if (!end) return std::nullopt;
    return cmd::Span{static_cast<std::size_t>(*start), static_cast<std::size_t>(*end)};
}

// Collects the positional arguments of a `*argv` method. `args` is the tuple that a METH_VARARGS
// function receives, so its size needs no error check. An empty optional means failure with the
// error set, whereas a call without arguments gives an engaged optional holding an empty vector.
std::optional<std::vector<std::string>> argv_args(PyObject* args, const char* name) {
    std::vector<std::string> out;
    Py_ssize_t n = PyTuple_Size(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto text = arg_str(PyTuple_GetItem(args, i), name);
        if (!text) return std::nullopt;
        out.emplace_back(*text);
    }
    return out;
}

// Python's re.search(pattern, subject) as a truth value; -1 with the error set.
int re_search(PyObject* search, PyObject* pattern, std::string_view subject) {
    Ref text = Ref::steal(text_to_py(subject));
    if (!text) return -1;
    // The pattern goes to Python's `re` unchanged, so an invalid expression raises there and comes
    // back from here as -1. Callers must test for a negative result before they use the value as a
    // boolean, since -1 would count as true.
    Ref found = Ref::steal(PyObject_CallFunctionObjArgs(search, pattern, text.get(), nullptr));
    if (!found) return -1;
    // `re.search` gives None or a match object, and a match object is true even when it matched no
    // characters, so the truth value says whether there was a match at all.
    return PyObject_IsTrue(found.get());
}

// Fetches `re.search` as a new reference, or an empty Ref with the import or attribute error set.
// Callers fetch it once and pass it to `re_search`, so a loop over many arguments does not repeat
// the import and lookup.
Ref re_search_function() {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return re;
    return Ref::steal(PyObject_GetAttrString(re.get(), "search"));
}

// Completes a class's method table with the shared copy methods. The vector is returned by value,
// and each description keeps it in a static: the method objects of a type point into the table, so
// it must neither be freed nor grow once `data()` has been handed out.
template <class S>
std::vector<PyMethodDef> with_copy(std::vector<PyMethodDef> defs) {
    defs.push_back({nullptr, nullptr, 0, nullptr});
    tool_views::append_copy_methods(defs);
    return defs;
}

// Puts together the description that the value classes here have in common: slots for native state
// `S`, slots of the value protocol that work on the field list `F` produces, then the slots
// particular to the class. The object size is that of `Native<S>`, so the state lives inside the
// Python object. `match_args` is kept as a pointer, which is why the callers pass the address of a
// static vector.
template <class S, FieldsFn F>
ClassDescription describe_value(const char* name, const char* doc, std::vector<PyType_Slot> extra,
                                const std::vector<const char*>* match_args) {
    auto slots = native_slots<S>();
    for (auto s : value_protocol_slots<F>()) slots.push_back(s);
    for (auto s : extra) slots.push_back(s);
    return {name, kCommandModule, nullptr, doc, false, static_cast<int>(sizeof(Native<S>)), slots, match_args};
}

// ---- Redirect ----------------------------------------------------------------------------

bool redirect_fields(PyObject* self, FieldList& out) {
    // Lists the fields in the order of the constructor parameters and of `match_args`. The three
    // lists are written out separately, so a new field has to be added to each of them at the same
    // position.
    const auto& r = native<cmd::Redirect>(self);
    out.class_name = "Redirect";
    out.add("op", Ref::steal(text_to_py(r.op)));
    out.add("target", Ref::steal(text_to_py(r.target)));
    out.add("fd", Ref::steal(opt_int_to_py(r.fd)));
    // The conversions above are added unchecked, so a failed one sits in the list as an empty
    // value with its Python error pending. This pass turns that into a false result before the
    // list is used.
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

// The flag marks a required parameter. The position in this array is also the index under which
// the bound value is read in `redirect_new`, so reordering the entries means renumbering the
// `(*b)[i]` reads there.
constexpr std::array<Param, 3> kRedirectParams{{{"op", true}, {"target", true}, {"fd", false}}};

// Builds the record field by field and makes the Python object last, so a refused argument leaves
// no half-built Redirect behind. The object is created with the `type` Python passed in, not with
// the class handle as in `new_redirect`.
PyObject* redirect_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Redirect.__new__()", kRedirectParams, args, kwargs);
        if (!b) return nullptr;
        cmd::Redirect r;
        auto op = arg_str((*b)[0], "op");
        if (!op) return nullptr;
        auto target = arg_str((*b)[1], "target");
        if (!target) return nullptr;
        r.op = std::string(*op);
        r.target = std::string(*target);
        // A null slot means that no descriptor was given, and `r.fd` then stays empty and reads
        // back as None. Descriptor 0 is a real value and is not confused with that, because the
        // test is on the slot and not on the number.
        if ((*b)[2]) {
            auto fd = arg_i64((*b)[2], "fd");
            if (!fd) return nullptr;
            r.fd = *fd;
        }
        return new_native<cmd::Redirect>(type, std::move(r));
    });
}

PyObject* redirect_op(PyObject* self, void*) { return text_to_py(native<cmd::Redirect>(self).op); }
PyObject* redirect_target(PyObject* self, void*) { return text_to_py(native<cmd::Redirect>(self).target); }
PyObject* redirect_fd(PyObject* self, void*) { return opt_int_to_py(native<cmd::Redirect>(self).fd); }

ClassDescription describe_redirect() {
    // Static because the attribute descriptors of the finished type keep pointing into this array.
    // The same holds for the getset and method tables of the other classes below.
    static PyGetSetDef getset[] = {{"op", &redirect_op, nullptr, nullptr, nullptr},
                                   {"target", &redirect_target, nullptr, nullptr, nullptr},
                                   {"fd", &redirect_fd, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy<cmd::Redirect>({});
    static const std::vector<const char*> match_args{"op", "target", "fd"};
    return describe_value<cmd::Redirect, &redirect_fields>(
        "Redirect",
        "Redirect(op, target, fd=None)\n--\n\n"
        "A shell redirect parsed from a bash command (e.g. ``> file.txt``, ``2>&1``).\n\n"
        "Attributes:\n"
        "    op: The redirect operator (``>``, ``>>``, ``2>&1`` yields ``>&``).\n"
        "    target: The redirect target word.\n"
        "    fd: The leading file descriptor number, or None when unspecified.",
        {{Py_tp_new, reinterpret_cast<void*>(&redirect_new)},
         {Py_tp_getset, getset},
         {Py_tp_methods, methods.data()}},
        &match_args);
}

// ---- Word --------------------------------------------------------------------------------

bool word_fields(PyObject* self, FieldList& out) {
    // The span is one of the fields here, unlike in `command_fields`. Two words with the same text
    // but different positions therefore differ in their field lists.
    const auto& w = native<cmd::Word>(self);
    out.class_name = "Word";
    out.add("raw", Ref::steal(text_to_py(w.raw)));
    // None and an empty text mean different things: a word such as `''` has a literal value of no
    // characters, while None says that the value cannot be known from the source because an
    // expansion is involved.
    out.add("value", Ref::steal(opt_str(w.value)));
    out.add("span", Ref::steal(span_to_py(w.span)));
    out.add("expandable", Ref::steal(bool_to_py(w.expandable)));
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

// These entries give the slot numbers used in `word_new`. The number of `expandable`, 3, appears
// there a second time in the call to `passed_none`.
constexpr std::array<Param, 4> kWordParams{
    {{"raw", true}, {"value", false}, {"span", false}, {"expandable", false}}};

PyObject* word_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Word.__new__()", kWordParams, args, kwargs);
        if (!b) return nullptr;
        cmd::Word w;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        w.raw = std::string(*raw);
        // An omitted value leaves the optional empty. It is not derived from `raw`, so
        // `Word("'a'")` has raw text `'a'` with its quotes and a value of None.
        if ((*b)[1]) {
            auto value = arg_str((*b)[1], "value");
            if (!value) return nullptr;
            w.value = std::string(*value);
        }
        if ((*b)[2]) {
            auto span = arg_span((*b)[2], "span");
            if (!span) return nullptr;
            w.span = *span;
        }
        // None is refused here: the flag has no absent state.
        PyObject* flag = (*b)[3];
        // The bound slot is null both for an omitted flag and for an explicit None, so the
        // original arguments are looked at again to tell the two apart. `Word("a",
        // expandable=None)` arrives with a null slot, gets `Py_None` put in its place and is
        // refused by `arg_bool`; `Word("a")` skips the block and keeps the default.
        if (!flag && tool_views::passed_none(args, kwargs, 3, "expandable")) flag = Py_None;
        if (flag) {
            auto e = arg_bool(flag, "expandable");
            if (!e) return nullptr;
            w.expandable = *e;
        }
        return new_native<cmd::Word>(type, std::move(w));
    });
}

// The getters convert from the native record on each access and cache nothing.
PyObject* word_raw(PyObject* self, void*) { return text_to_py(native<cmd::Word>(self).raw); }
PyObject* word_value(PyObject* self, void*) { return opt_str(native<cmd::Word>(self).value); }
PyObject* word_span(PyObject* self, void*) { return span_to_py(native<cmd::Word>(self).span); }
PyObject* word_expandable(PyObject* self, void*) { return bool_to_py(native<cmd::Word>(self).expandable); }

ClassDescription describe_word() {
    static PyGetSetDef getset[] = {{"raw", &word_raw, nullptr, nullptr, nullptr},
                                   {"value", &word_value, nullptr, nullptr, nullptr},
                                   {"span", &word_span, nullptr, nullptr, nullptr},
                                   {"expandable", &word_expandable, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy<cmd::Word>({});
    static const std::vector<const char*> match_args{"raw", "value", "span", "expandable"};
    return describe_value<cmd::Word, &word_fields>(
        "Word",
        "Word(raw, value=None, span=None, expandable=False)\n--\n\n"
        "One structural word of a parsed command (``Command.words``).\n"
        "Attributes:\n"
        "    raw: verbatim source text.\n"
        "    value: literal with quotes/escapes removed; None when an expansion taints it.\n"
        "    span: byte span in the owning ``CommandLine.raw``; None without verbatim source.\n"
        "    expandable: bash would glob/brace/tilde-expand despite the literal value.",
        {{Py_tp_new, reinterpret_cast<void*>(&word_new)},
         {Py_tp_getset, getset},
         {Py_tp_methods, methods.data()}},
        &match_args);
}

// ---- Command -----------------------------------------------------------------------------

const cmd::Command& command_of(PyObject* self) { return native<cmd::Command>(self); }

PyObject* command_args(const cmd::Command& c) { return texts_to_tuple(c.args); }

// Gives the assignments as a tuple of name and value pairs in stored order, with repeated names
// kept. `command_env_dict` is the view that folds repeats together.
PyObject* command_env(const cmd::Command& c) {
    return build_tuple(c.env.size(), [&](std::size_t i) -> PyObject* {
        Ref name = Ref::steal(text_to_py(c.env[i].first));
        Ref value = Ref::steal(text_to_py(c.env[i].second));
        // Both conversions are done before the test; if one failed, the Ref of the other releases
        // its object on return. `PyTuple_Pack` takes references of its own, so the two Refs can
        // let go of theirs afterwards.
        if (!name || !value) return nullptr;
        return PyTuple_Pack(2, name.get(), value.get());
    });
}

PyObject* command_redirects(const cmd::Command& c) {
    return build_tuple(c.redirects.size(), [&](std::size_t i) { return new_redirect(c.redirects[i]); });
}

// Five fields identify a command for the value protocol. The span, the words and the
// place-dependent data such as piping, nesting and quote layers are left out, so equal commands
// from different places in a line compare equal although `span` or `split_options` may give
// different answers for them.
bool command_fields(PyObject* self, FieldList& out) {
    const auto& c = command_of(self);
    out.class_name = "Command";
    out.add("raw", Ref::steal(text_to_py(c.raw)));
    out.add("executable", Ref::steal(text_to_py(c.executable)));
    out.add("args", Ref::steal(command_args(c)));
    out.add("env", Ref::steal(command_env(c)));
    out.add("redirects", Ref::steal(command_redirects(c)));
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

// Has one entry more than the class's `match_args`: `span` can be passed to the constructor but is
// not offered to positional patterns, in line with its absence from `command_fields`.
constexpr std::array<Param, 6> kCommandParams{{{"raw", true},
                                                {"executable", true},
                                                {"args", true},
                                                {"env", false},
                                                {"redirects", false},
                                                {"span", false}}};

// Builds a command from Python values without parsing `raw` or checking it against the other
// arguments. The fields that have no parameter, among them `words`, `piped`, `nesting` and
// `quote_layers`, keep the defaults of a new record; `command_split_options` has a check for the
// missing words.
PyObject* command_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Command.__new__()", kCommandParams, args, kwargs);
        if (!b) return nullptr;
        cmd::Command c;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        auto exe = arg_str((*b)[1], "executable");
        if (!exe) return nullptr;
        c.raw = std::string(*raw);
        c.executable = std::string(*exe);
        auto argv = str_sequence((*b)[2], "args");
        if (!argv) return nullptr;
        c.args = std::move(*argv);
        if (PyObject* env = (*b)[3]) {
            if (!check_sequence(env, "env")) return nullptr;
            // The size is read once, before the loop. If the sequence shrinks while it is being
            // read, `PySequence_GetItem` fails for the missing position and its error is passed
            // on.
            Py_ssize_t n = PySequence_Size(env);
            if (n < 0) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(env, i));
                // `check_tuple` gets no error type here, so a pair of the wrong length raises
                // ValueError, while an item that is no tuple raises TypeError. `item` must stay
                // alive through the rest of the loop body, because the name and value objects are
                // borrowed from it.
                if (!item || !check_tuple(item.get(), 2, "env")) return nullptr;
                auto name = arg_str(PyTuple_GetItem(item.get(), 0), "env");
                if (!name) return nullptr;
                auto value = arg_str(PyTuple_GetItem(item.get(), 1), "env");
                if (!value) return nullptr;
                // Pairs are appended without looking for earlier ones of the same name. `(("A",
                // "1"), ("A", "2"))` is kept as two assignments in `env`, whereas `env_dict` gives
                // `{"A": "2"}`.
                c.env.emplace_back(std::string(*name), std::string(*value));
            }
        }
        if (PyObject* redirects = (*b)[4]) {
            if (!check_sequence(redirects, "redirects")) return nullptr;
            Py_ssize_t n = PySequence_Size(redirects);
            if (n < 0) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(redirects, i));
                if (!item) return nullptr;
                // `native<>` reads the object's memory as a Redirect, so the class check has to
                // come first; on any other object the read would touch unrelated memory. The
                // record is then copied, and the command does not hold on to the Python Redirect.
                if (!redirect_class.is_instance(item.get())) {
                    raise_not_instance(item.get(), "Redirect", "redirects");
                    return nullptr;
                }
                c.redirects.push_back(native<cmd::Redirect>(item.get()));
            }
        }
        if ((*b)[5]) {
            auto span = arg_span((*b)[5], "span");
            if (!span) return nullptr;
            c.span = *span;
        }
        return new_native<cmd::Command>(type, std::move(c));
    });
}

// Shared by `command_parse` and `line_parse`; the name passed to `bind` is what differs between
// them.
constexpr std::array<Param, 1> kRawParam{{{"raw", true}}};

// Parses the text as a whole line and returns the command of its primary part, which the `primary`
// property describes as the final command: `cd x && make` gives the command for `make`. The line
// is a local, so the command is copied into the result before the line goes away. When there is no
// part the result is None, not an error.
PyObject* command_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Command.parse()", kRawParam, args, kwargs);
        if (!b) return nullptr;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        cmd::CommandLine line = cmd::build_command_line(*raw, 0);
        const cmd::Part* part = cmd::primary_part(line);
        if (!part) Py_RETURN_NONE;
        return new_command(part->command);
    });
}

// Converts all the arguments before asking the core, so an argument that is not a str raises
// whatever the command is. The comparison itself is left to `cmd::command_runs`, which
// `query_runs` uses as well.
PyObject* command_runs_method(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        auto argv = argv_args(args, "argv");
        if (!argv) return nullptr;
        return bool_to_py(cmd::command_runs(command_of(self), *argv));
    });
}

// True when at least one pattern is found in at least one argument. Arguments are searched one at
// a time, so a pattern cannot match across two of them, and the executable is not searched;
// `command_matches` is the method that looks at the joined text.
PyObject* command_has_arg(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        Py_ssize_t n = PyTuple_Size(args);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Checks all the patterns before any search. Without this pass, `has_arg("x", 5)`
            // would raise or return True depending on whether `x` happened to match first.
            if (!arg_str(PyTuple_GetItem(args, i), "patterns")) return nullptr;
        }
        const auto& c = command_of(self);
        // Nothing can match, so the answer comes before `re` is fetched. It follows the type check
        // on purpose of order: a pattern of the wrong type still raises for a command without
        // arguments.
        if (n == 0 || c.args.empty()) Py_RETURN_FALSE;
        Ref search = re_search_function();
        if (!search) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            for (const auto& a : c.args) {
                int found = re_search(search.get(), PyTuple_GetItem(args, i), a);
                if (found < 0) return nullptr;
                // Returns at the first hit, so later patterns are not compiled. An invalid
                // expression that stands after a matching one raises no error in that call.
                if (found) Py_RETURN_TRUE;
            }
        }
        Py_RETURN_FALSE;
    });
}

constexpr std::array<Param, 1> kPatternParam{{{"pattern", true}}};

// Searches the text from `cmd::command_text`, the same text that `str(command)` returns and that
// `in` looks through. The difference to `in` is that the argument is a regular expression here and
// a literal substring there.
PyObject* command_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Command.matches()", kPatternParam, args, kwargs);
        if (!b) return nullptr;
        // The converted text is not needed, as `re` receives the original object. The call is
        // there for its type check, which refuses a compiled pattern or bytes with an error that
        // names the argument.
        if (!arg_str((*b)[0], "pattern")) return nullptr;
        Ref search = re_search_function();
        if (!search) return nullptr;
        int found = re_search(search.get(), (*b)[0], cmd::command_text(command_of(self)));
        if (found < 0) return nullptr;
        return bool_to_py(found != 0);
    });
}

constexpr std::array<Param, 1> kValueFlagsParam{{{"value_flags", true}}};

// Sorts the command's words into options and positionals and returns them as two tuples of Word,
// not of str, so the caller keeps spans and raw text. `value_flags` is passed to the core as the
// list of flags it should treat as taking a value.
PyObject* command_split_options(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Command.split_options()", kValueFlagsParam, args, kwargs);
        if (!b) return nullptr;
        auto flags = str_sequence((*b)[0], "value_flags");
        if (!flags) return nullptr;
        const auto& c = command_of(self);
        // The split pairs every argument with its structural word; a command built from
        // Python values carries none, so there is nothing to hand back for its arguments.
        if (!c.args.empty() && c.words.size() < c.args.size() + 1) {
            // One word is needed for the executable and one for each argument. A parsed command
            // with three arguments has four words and passes; one built from Python values has
            // none, and 0 < 3 + 1 leads here. A command without arguments is let through even with
            // no words.
            return raise(PyExc_ValueError,
                         "split_options needs the structural words of the command: it has " +
                             std::to_string(c.words.size()) + " words for " +
                             std::to_string(c.args.size()) +
                             " arguments (a Command built from Python values has none)");
        }
        // The views point into the strings owned by `flags`, so `flags` must stay alive and
        // unchanged until the split has been made.
        std::vector<std::string_view> views(flags->begin(), flags->end());
        cmd::SplitOptions split = cmd::split_command_options(c, views);
        Ref options = Ref::steal(words_tuple(split.options));
        if (!options) return nullptr;
        Ref positionals = Ref::steal(words_tuple(split.positionals));
        if (!positionals) return nullptr;
        return PyTuple_Pack(2, options.get(), positionals.get());
    });
}

PyObject* command_raw(PyObject* self, void*) { return text_to_py(command_of(self).raw); }
PyObject* command_executable(PyObject* self, void*) { return text_to_py(command_of(self).executable); }
PyObject* command_args_get(PyObject* self, void*) { return guarded([&] { return command_args(command_of(self)); }); }
// Asks the core for the full argument vector, while `args` gives the stored arguments after the
// executable. The result is held in a local because `texts_to_tuple` reads from it.
PyObject* command_argv(PyObject* self, void*) {
    return guarded([&] {
        auto argv = cmd::command_argv(command_of(self));
        return texts_to_tuple(argv);
    });
}
PyObject* command_env_get(PyObject* self, void*) { return guarded([&] { return command_env(command_of(self)); }); }
// Builds a new dict on each access, so changes made to it by the caller do not reach the command.
// The pairs are inserted in stored order, and for a repeated name the last value wins.
PyObject* command_env_dict(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [name, value] : command_of(self).env) {
            Ref k = Ref::steal(text_to_py(name));
            Ref v = Ref::steal(text_to_py(value));
            // `PyDict_SetItem` takes its own references to key and value, so the two Refs release
            // theirs at the end of each round. On failure the partly filled dict is freed by its
            // own Ref.
            if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}
PyObject* command_redirects_get(PyObject* self, void*) {
    return guarded([&] { return command_redirects(command_of(self)); });
}
PyObject* command_span(PyObject* self, void*) { return span_to_py(command_of(self).span); }
PyObject* command_words(PyObject* self, void*) { return guarded([&] { return words_tuple(command_of(self).words); }); }
PyObject* command_prefix_get(PyObject* self, void*) {
    return guarded([&] { return opt_str(cmd::command_prefix(command_of(self))); });
}
PyObject* command_program_get(PyObject* self, void*) {
    return guarded([&] { return text_to_py(cmd::command_program(command_of(self))); });
}
// Returns the command with its wrapper removed, as `cmd::unwrap_command` defines it. The core
// always hands back a command, so whether anything was unwrapped has to be found by comparison.
PyObject* command_unwrapped(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& c = command_of(self);
        cmd::Command u = cmd::unwrap_command(c);
        // Compares the same five fields as `command_fields`. When they all agree, the object
        // itself is returned with a new reference, so callers can test `c.unwrapped is c` and no
        // copy is made. `u` is moved from after this comparison, never before it.
        if (u.raw == c.raw && u.executable == c.executable && u.args == c.args && u.env == c.env &&
            u.redirects == c.redirects)
            return Py_NewRef(self);
        return new_command(std::move(u));
    });
}

PyObject* command_str(PyObject* self) { return guarded([&] { return text_to_py(cmd::command_text(command_of(self))); }); }

// Looks at the executable alone. A command that has environment assignments or redirects but an
// empty executable is false.
int command_bool(PyObject* self) { return command_of(self).executable.empty() ? 0 : 1; }

int command_contains(PyObject* self, PyObject* item) {
    return guarded(
        [&]() -> int {
            // The slot reports errors through -1, which is also the fallback given to `guarded`.
            // `5 in command` therefore raises for the wrong type instead of answering False.
            auto text = arg_str(item, "item");
            if (!text) return -1;
            return cmd::command_text(command_of(self)).find(*text) != std::string::npos ? 1 : 0;
        },
        -1);
}

ClassDescription describe_command() {
    static PyGetSetDef getset[] = {
        {"raw", &command_raw, nullptr, nullptr, nullptr},
        {"executable", &command_executable, nullptr, nullptr, nullptr},
        {"args", &command_args_get, nullptr, nullptr, nullptr},
        {"argv", &command_argv, nullptr, nullptr, nullptr},
        {"env", &command_env_get, nullptr, nullptr, nullptr},
        {"env_dict", &command_env_dict, nullptr, nullptr, nullptr},
        {"redirects", &command_redirects_get, nullptr, nullptr, nullptr},
        {"span", &command_span, nullptr, nullptr, nullptr},
        {"words", &command_words, nullptr,
         "The structural words: ``words[0]`` is the executable, ``words[1:]`` parallel ``args``.", nullptr},
        {"prefix", &command_prefix_get, nullptr, nullptr, nullptr},
        {"program", &command_program_get, nullptr, nullptr, nullptr},
        {"unwrapped", &command_unwrapped, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    // `cfunc` adapts the functions that also take keyword arguments, since the table's function
    // type has two parameters and theirs has three. `runs` and `has_arg` accept positional
    // arguments alone and fit without it. The flags must agree with each signature, because Python
    // picks the call form from them.
    static std::vector<PyMethodDef> methods = with_copy<cmd::Command>({
        {"parse", cfunc(&command_parse), METH_CLASS | METH_VARARGS | METH_KEYWORDS, "parse($cls, raw)\n--\n\n"},
        {"runs", &command_runs_method, METH_VARARGS, "runs($self, *argv)\n--\n\n"},
        {"has_arg", &command_has_arg, METH_VARARGS, "has_arg($self, *patterns)\n--\n\n"},
        {"matches", cfunc(&command_matches), METH_VARARGS | METH_KEYWORDS, "matches($self, pattern)\n--\n\n"},
        {"split_options", cfunc(&command_split_options), METH_VARARGS | METH_KEYWORDS,
         "split_options($self, value_flags)\n--\n\n"},
    });
    // Five names, matching `command_fields`: a positional pattern such as `case Command(raw, exe,
    // args)` fills them from the left.
    static const std::vector<const char*> match_args{"raw", "executable", "args", "env", "redirects"};
    return describe_value<cmd::Command, &command_fields>(
        "Command",
        "Command(raw, executable, args, env=None, redirects=None, span=None)\n--\n\n"
        "A single parsed shell command with executable, arguments, env vars, and redirects.\n\n"
        "Use ``Command.parse(raw)`` to parse a command string, or access via ``CommandLine``.\n\n"
        "Attributes:\n"
        "    raw: The command's source text.\n"
        "    executable: The command name, or \"\" when nothing parsed.\n"
        "    args: The arguments after the executable.\n"
        "    env: The leading ``VAR=val`` assignments, as name/value pairs.\n"
        "    redirects: The command's file redirects.\n"
        "    span: The command's byte span in the line, or None when a redirect\n"
        "        absorbed a trailing word; excluded from equality and repr.",
        {{Py_tp_new, reinterpret_cast<void*>(&command_new)},
         {Py_tp_getset, getset},
         {Py_tp_methods, methods.data()},
         {Py_tp_str, reinterpret_cast<void*>(&command_str)},
         {Py_nb_bool, reinterpret_cast<void*>(&command_bool)},
         {Py_sq_contains, reinterpret_cast<void*>(&command_contains)}},
        &match_args);
}

// ---- CommandLine -------------------------------------------------------------------------

const LineData& line_of(PyObject* self) { return *native<SharedLine>(self); }

PyObject* op_to_py(const std::optional<std::string>& op) { return opt_str(op); }

// Pairs each command with its operator text from `ops`. Reading the text and not the part's parsed
// operator means that a hand-built line gives back just the operator strings it was made with.
PyObject* line_parts(const LineData& d) {
    return build_tuple(d.line.parts.size(), [&](std::size_t i) -> PyObject* {
        Ref c = Ref::steal(new_command(d.line.parts[i].command));
        if (!c) return nullptr;
        Ref op = Ref::steal(op_to_py(d.ops[i]));
        if (!op) return nullptr;
        return PyTuple_Pack(2, c.get(), op.get());
    });
}

bool line_fields(PyObject* self, FieldList& out) {
    const auto& d = line_of(self);
    out.class_name = "CommandLine";
    // Each value is checked as soon as it is made, so nothing is added to the list unless both
    // conversions worked and no closing pass over the fields is needed.
    Ref raw = Ref::steal(text_to_py(d.line.raw));
    if (!raw) return false;
    Ref parts = Ref::steal(line_parts(d));
    if (!parts) return false;
    out.add("raw", std::move(raw));
    out.add("parts", std::move(parts));
    return true;
}

constexpr std::array<Param, 2> kLineParams{{{"raw", true}, {"parts", true}}};

// Builds a line from parts supplied by the caller. `raw` is stored as it is and not parsed, so
// text and parts are independent inputs here; `line_parse` is the route that derives the parts
// from the text.
PyObject* line_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLine.__new__()", kLineParams, args, kwargs);
        if (!b) return nullptr;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        PyObject* parts = (*b)[1];
        if (!check_sequence(parts, "parts")) return nullptr;
        auto data = std::make_shared<LineData>();
        data->line.raw = std::string(*raw);
        Ref it = Ref::steal(PyObject_GetIter(parts));
        if (!it) return nullptr;
        // `PyIter_Next` returns null both at the end and on an error, so the loop ends the same
        // way in either case. The `PyErr_Occurred` test after the loop tells them apart; without
        // it a failing iterator would yield a shortened line.
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
            if (!check_tuple(item.get(), 2, "parts", PyExc_TypeError)) return nullptr;
            PyObject* command = PyTuple_GetItem(item.get(), 0);
            PyObject* op = PyTuple_GetItem(item.get(), 1);
            // The class is checked before `native<cmd::Command>` reads the object further down.
            // `command` and `op` are borrowed from `item`, which lives until the end of the round.
            if (!command_class.is_instance(command)) {
                raise_not_instance(command, "Command", "parts");
                return nullptr;
            }
            std::optional<std::string> op_text;
            // None means that no operator follows, as for the last part. Other texts are accepted
            // without being compared to the known operators.
            if (op != Py_None) {
                auto text = arg_str(op, "parts");
                if (!text) return nullptr;
                op_text = std::string(*text);
            }
            // The operator is kept in two forms: `read_chain_op` gives the core its own value, and
            // the text is kept for Python. This line reads `op_text`, so it must stay ahead of the
            // move into `ops` two lines down.
            cmd::Part part{native<cmd::Command>(command), op_text ? cmd::read_chain_op(*op_text) : std::nullopt};
            data->line.parts.push_back(std::move(part));
            // Pushed in the same round as the part, even when empty, which keeps the index of an
            // operator equal to the index of its part.
            data->ops.push_back(std::move(op_text));
        }
        if (PyErr_Occurred()) return nullptr;
        // The conversion to `SharedLine` adds const. Up to here `data` had a single owner and
        // could be filled in; from here on it may be shared with occurrences and queries and must
        // not change.
        return new_native<SharedLine>(type, SharedLine(std::move(data)));
    });
}

// Parses on each call and shares nothing between calls, so two parses of the same text give lines
// with separate data.
PyObject* line_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLine.parse()", kRawParam, args, kwargs);
        if (!b) return nullptr;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        return new_line(share_parsed(cmd::build_command_line(*raw, 0)));
    });
}

// Used by four methods that take one text: `quote` and `dequote` here, `quote_for` and
// `embeddable` of Occurrence.
constexpr std::array<Param, 1> kTextParam{{{"text", true}}};

// A static method: the unnamed first parameter is not used, and no line is needed. It quotes for a
// plain shell context, while `occ_quote_for` takes the quoting around a nested command into
// account.
PyObject* line_quote(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLine.quote()", kTextParam, args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        return text_to_py(cmd::shell_quote(*text));
    });
}

PyObject* line_dequote(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLine.dequote()", kTextParam, args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        return text_to_py(cmd::dequote(*text));
    });
}

// The splice's outcome as text, IndexError or ValueError.
PyObject* splice_into(const LineData& d, const std::map<std::int64_t, std::string>& replacements) {
    // The core returns either the new text or an error value and does not alter the line. A
    // replacement that cannot be placed makes the whole splice fail, so Python never sees a text
    // with part of the replacements applied.
    auto out = cmd::splice_command_line(d.line, replacements);
    if (out.ok()) return text_to_py(out.value());
    const auto& e = out.error();
    using K = cmd::CommandLineError::Kind;
    switch (e.kind) {
        case K::index_out_of_range:
            // Uses a fixed message in the wording of Python's own tuple indexing, without the
            // index. The case below does name the index: for a replacement at 2 the text starts
            // with "replacement at index 2".
            return raise(PyExc_IndexError, "tuple index out of range");
        case K::quote_layers:
            return raise(PyExc_ValueError, "replacement at index " + std::to_string(e.index) +
                                               ", does not survive its enclosing quote layers");
        default:
            return raise(PyExc_ValueError, cmd::display_command_line_error(e));
    }
}

constexpr std::array<Param, 1> kReplacementsParam{{{"replacements", true}}};

// Replaces parts of the line by index and returns the resulting text, not a new CommandLine; the
// line itself stays as it was. Keys are converted to signed numbers, and whether an index exists
// is decided by the core, whose answer `splice_into` turns into an IndexError.
PyObject* line_splice(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLine.splice()", kReplacementsParam, args, kwargs);
        if (!b) return nullptr;
        PyObject* mapping = (*b)[0];
        std::map<std::int64_t, std::string> replacements;
        // Iterating and then looking up each key needs no more than the mapping protocol, so
        // objects other than dict work too.
        Ref it = Ref::steal(PyObject_GetIter(mapping));
        if (!it) return nullptr;
        while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
            auto index = arg_i64(key.get(), "replacements");
            if (!index) return nullptr;
            Ref value = Ref::steal(PyObject_GetItem(mapping, key.get()));
            if (!value) return nullptr;
            auto text = arg_str(value.get(), "replacements");
            if (!text) return nullptr;
            // The ordered map gives the core the replacements by ascending index whatever the
            // order of the mapping. Two keys that convert to the same index leave the later text.
            replacements[*index] = std::string(*text);
        }
        // Separates the end of the keys from an iterator that failed, as in `line_new`. Otherwise
        // a failure halfway would splice in just the replacements read so far.
        if (PyErr_Occurred()) return nullptr;
        return splice_into(line_of(self), replacements);
    });
}

constexpr std::array<Param, 1> kToParam{{{"to", true}}};

// Calls `to` once per part, in line order, with an Occurrence. All answers are collected before
// the splice, so each call sees the original line and the indexes do not shift. An exception from
// the callback ends the run and is passed on.
PyObject* line_rewrite_occurrences(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLine.rewrite_occurrences()", kToParam, args, kwargs);
        if (!b) return nullptr;
        // A reference, not a copy: it points into the state of `self`, which the caller of the
        // method keeps alive while the callback runs.
        const SharedLine& shared = native<SharedLine>(self);
        std::map<std::int64_t, std::string> replacements;
        for (std::size_t i = 0; i < shared->line.parts.size(); ++i) {
            Ref occ = Ref::steal(new_occurrence(shared, i));
            if (!occ) return nullptr;
            Ref result = Ref::steal(PyObject_CallFunctionObjArgs((*b)[0], occ.get(), nullptr));
            if (!result) return nullptr;
            // None leaves the part alone. With three parts and the answers None, "x" and None, the
            // map holds just 1 -> "x", and the other two keep their source text.
            if (result.get() == Py_None) continue;
            if (!PyUnicode_Check(result.get())) {
                return tool_views::raise_bare_not_instance(result.get(), "str");
            }
            auto text = arg_str(result.get(), "to");
            if (!text) return nullptr;
            replacements[static_cast<std::int64_t>(i)] = std::string(*text);
        }
        // None tells the caller that no part was to be replaced. A replacement equal to the old
        // text still counts as one and gives a string.
        if (replacements.empty()) Py_RETURN_NONE;
        return splice_into(*shared, replacements);
    });
}

PyObject* line_raw(PyObject* self, void*) { return text_to_py(line_of(self).line.raw); }
PyObject* line_parts_get(PyObject* self, void*) { return guarded([&] { return line_parts(line_of(self)); }); }
// Builds new Command objects on each access, each with its own copy of the record. Code that reads
// the commands repeatedly does better to keep the tuple.
PyObject* line_commands(PyObject* self, void*) {
    return guarded([&] {
        const auto& parts = line_of(self).line.parts;
        return build_tuple(parts.size(), [&](std::size_t i) { return new_command(parts[i].command); });
    });
}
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
// Parts without a prefix are dropped, so the result can be shorter than `parts` and its positions
// cannot be used as part indexes.
PyObject* line_prefixes(PyObject* self, void*) {
    return guarded([&] {
        auto prefixes = cmd::command_line_prefixes(line_of(self).line);
        return texts_to_tuple(prefixes);
    });
}
PyObject* line_q(PyObject* self, void*) { return guarded([&] { return new_query(native<SharedLine>(self)); }); }
// Makes one view per part, all over the same shared data, so the cost per occurrence is a pointer
// and an index and not a copy of the line.
PyObject* line_occurrences(PyObject* self, void*) {
    return guarded([&] {
        const SharedLine& shared = native<SharedLine>(self);
        return build_tuple(shared->line.parts.size(), [&](std::size_t i) { return new_occurrence(shared, i); });
    });
}

// Iterating a line gives its commands, without the operators that `parts` pairs them with. All
// Command objects are made up front in a list that the returned iterator keeps alive after the
// local reference is gone.
PyObject* line_iter(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto& parts = line_of(self).line.parts;
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& p : parts) {
            Ref c = Ref::steal(new_command(p.command));
            // `PyList_Append` adds a reference of its own, so `c` still has to release the one it
            // holds, which its Ref does at the end of the round.
            if (!c || PyList_Append(list.get(), c.get()) < 0) return nullptr;
        }
        return PyObject_GetIter(list.get());
    });
}

Py_ssize_t line_len(PyObject* self) { return static_cast<Py_ssize_t>(line_of(self).line.parts.size()); }
// Depends on the parts and not on the text: a line with non-empty `raw` from which no command came
// is false. This agrees with `line_len` being 0.
int line_bool(PyObject* self) { return line_of(self).line.parts.empty() ? 0 : 1; }
PyObject* line_str(PyObject* self) { return text_to_py(line_of(self).line.raw); }

// Searches the source text of the whole line, operators included. A text such as `a && b` can thus
// be found here, although it belongs to no single command.
int line_contains(PyObject* self, PyObject* item) {
    return guarded(
        [&]() -> int {
            auto text = arg_str(item, "item");
            if (!text) return -1;
            return line_of(self).line.raw.find(*text) != std::string::npos ? 1 : 0;
        },
        -1);
}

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
    // `parse` is a class method and the two quoting helpers are static, so they can be called
    // without a line. `splice` and `rewrite_occurrences` work on an instance.
    static std::vector<PyMethodDef> methods = with_copy<SharedLine>({
        {"parse", cfunc(&line_parse), METH_CLASS | METH_VARARGS | METH_KEYWORDS, "parse($cls, raw)\n--\n\n"},
        {"quote", cfunc(&line_quote), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
         "quote(text)\n--\n\nQuote ``text`` as one POSIX-sh word (the semantics of :func:`shlex.quote`)."},
        {"dequote", cfunc(&line_dequote), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
         "dequote(text)\n--\n\nStrip one pair of enclosing single or double quotes, if present."},
        {"splice", cfunc(&line_splice), METH_VARARGS | METH_KEYWORDS, "splice($self, replacements)\n--\n\n"},
        {"rewrite_occurrences", cfunc(&line_rewrite_occurrences), METH_VARARGS | METH_KEYWORDS,
         "rewrite_occurrences($self, to)\n--\n\n"},
    });
    static const std::vector<const char*> match_args{"raw", "parts"};
    return describe_value<SharedLine, &line_fields>(
        "CommandLine",
        "CommandLine(raw, parts)\n--\n\n"
        "A full parsed bash command line, potentially containing multiple commands joined by operators.\n\n"
        "Use ``CommandLine.parse(raw)`` to parse a line, or the cached ``parse_command_line`` of\n"
        "``re_zizavezozi.command`` to share one parse of a repeated command.",
        {{Py_tp_new, reinterpret_cast<void*>(&line_new)},
         {Py_tp_getset, getset},
         {Py_tp_methods, methods.data()},
         {Py_tp_iter, reinterpret_cast<void*>(&line_iter)},
         {Py_tp_str, reinterpret_cast<void*>(&line_str)},
         {Py_sq_length, reinterpret_cast<void*>(&line_len)},
         {Py_sq_contains, reinterpret_cast<void*>(&line_contains)},
         {Py_nb_bool, reinterpret_cast<void*>(&line_bool)}},
        &match_args);
}

// ---- Occurrence --------------------------------------------------------------------------

const OccurrenceState& occ_of(PyObject* self) { return native<OccurrenceState>(self); }

// The part the occurrence names; IndexError when a hand-built index is past the parts.
const cmd::Part* occ_part(PyObject* self) {
    const auto& o = occ_of(self);
    const auto n = o.line->line.parts.size();
    // The last valid index is n - 1, so an index equal to the number of parts is refused as well:
    // index 2 on a two-part line gives "occurrence index 2 is past the 2 parts of its line".
    // Callers return null at once when they get a null part.
    if (o.index >= n) {
        raise(PyExc_IndexError, "occurrence index " + std::to_string(o.index) + " is past the " +
                                    std::to_string(n) + " parts of its line");
        return nullptr;
    }
    // Points into the shared line, so it stays valid as long as `self` does. Callers that need the
    // command in Python copy it into a new object.
    return &o.line->line.parts[static_cast<std::size_t>(o.index)];
}

// Does not go through `occ_part`, so an occurrence whose index is past the parts still has a field
// list; the error is kept for the attributes that need the part.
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

constexpr std::array<Param, 2> kOccParams{{{"line", true}, {"index", true}}};

// Accepts any unsigned index and does not compare it with the number of parts. The IndexError
// comes when an attribute such as `command` is read.
PyObject* occ_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Occurrence.__new__()", kOccParams, args, kwargs);
        if (!b) return nullptr;
        if (!line_class.is_instance((*b)[0])) {
            raise_not_instance((*b)[0], "CommandLine", "line");
            return nullptr;
        }
        auto index = arg_u64((*b)[1], "index");
        if (!index) return nullptr;
        // Copies the shared pointer out of the CommandLine, whose class was checked above. The new
        // occurrence no longer depends on that Python object.
        return new_native<OccurrenceState>(type, OccurrenceState{native<SharedLine>((*b)[0]), *index});
    });
}

PyObject* occ_line(PyObject* self, void*) { return guarded([&] { return new_line(occ_of(self).line); }); }
PyObject* occ_index(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(occ_of(self).index); }
PyObject* occ_command(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const cmd::Part* p = occ_part(self);
        return p ? new_command(p->command) : nullptr;
    });
}
PyObject* occ_prev_op(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        // Called for its range check, since `o.index` is about to be used on `ops` without one. It
        // sets the IndexError itself.
        if (!occ_part(self)) return nullptr;
        const auto& o = occ_of(self);
        if (o.index == 0) Py_RETURN_NONE;
        // Operators are stored with the part before them, so the one that joins part i to its
        // predecessor is entry i - 1. In `a && b | c`, index 1 reads entry 0, `&&`. Index 0 has
        // returned already; as the index is unsigned, subtracting there would wrap round to a huge
        // number.
        return op_to_py(o.line->ops[static_cast<std::size_t>(o.index - 1)]);
    });
}
PyObject* occ_next_op(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        if (!occ_part(self)) return nullptr;
        const auto& o = occ_of(self);
        // Entry i is the operator after part i: in `a && b | c`, index 1 gives `|`, and index 2
        // has an empty entry and gives None.
        return op_to_py(o.line->ops[static_cast<std::size_t>(o.index)]);
    });
}
PyObject* occ_piped(PyObject* self, void*) {
    const cmd::Part* p = occ_part(self);
    return p ? bool_to_py(p->command.piped) : nullptr;
}
PyObject* occ_nesting(PyObject* self, void*) {
    const cmd::Part* p = occ_part(self);
    return p ? PyLong_FromLong(p->command.nesting) : nullptr;
}
// Finds the part that contains this nested one. The command stores a distance counted back in
// parts and not an absolute index, so the host is found relative to this occurrence.
PyObject* occ_host(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const cmd::Part* p = occ_part(self);
        if (!p) return nullptr;
        const auto& o = occ_of(self);
        const auto& d = p->command.host_distance;
        // A hand-built line may carry a distance that points before its first part.
        if (!d || *d > o.index) Py_RETURN_NONE;
        // With index 3 and distance 2 the host is at index 1. With index 1 and distance 2 the test
        // above has returned None, because the unsigned subtraction would wrap. The host shares
        // the same line, so it can be asked for its own host in turn.
        return new_occurrence(o.line, o.index - *d);
    });
}
// Gives one text per quote layer around the command, in stored order. A command without layers
// gives an empty tuple, not None.
PyObject* occ_quote_contexts(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const cmd::Part* p = occ_part(self);
        if (!p) return nullptr;
        const auto& layers = p->command.quote_layers;
        return build_tuple(layers.size(), [&](std::size_t i) { return text_to_py(cmd::quote_context(layers[i])); });
    });
}

// Quotes the text for the place of this command, given the layers around it. The argument is
// converted before the part is looked up, so a wrong type is reported ahead of a bad index. The
// core's result is optional, and an absent one reaches Python as None.
PyObject* occ_quote_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Occurrence.quote_for()", kTextParam, args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        const cmd::Part* p = occ_part(self);
        if (!p) return nullptr;
        return opt_str(cmd::quote_for_layers(p->command.quote_layers, *text));
    });
}

// Asks about the same layers as `quote_for` but answers yes or no, and returns no text.
PyObject* occ_embeddable(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Occurrence.embeddable()", kTextParam, args, kwargs);
        if (!b) return nullptr;
        auto text = arg_str((*b)[0], "text");
        if (!text) return nullptr;
        const cmd::Part* p = occ_part(self);
        if (!p) return nullptr;
        return bool_to_py(cmd::text_embeddable(p->command.quote_layers, *text));
    });
}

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
    static std::vector<PyMethodDef> methods = with_copy<OccurrenceState>({
        {"quote_for", cfunc(&occ_quote_for), METH_VARARGS | METH_KEYWORDS, "quote_for($self, text)\n--\n\n"},
        {"embeddable", cfunc(&occ_embeddable), METH_VARARGS | METH_KEYWORDS, "embeddable($self, text)\n--\n\n"},
    });
    static const std::vector<const char*> match_args{"line", "index"};
    return describe_value<OccurrenceState, &occ_fields>(
        "Occurrence",
        "Occurrence(line, index)\n--\n\n"
        "One command of a ``CommandLine`` seen in its place: its position and joining context.",
        {{Py_tp_new, reinterpret_cast<void*>(&occ_new)},
         {Py_tp_getset, getset},
         {Py_tp_methods, methods.data()}},
        &match_args);
}

// ---- CommandLineQuery --------------------------------------------------------------------

const cmd::CommandLine& query_line(PyObject* self) { return native<QueryState>(self).line->line; }

// The shared line is the one field of a query, so two queries have the same field values when
// their lines do.
bool query_fields(PyObject* self, FieldList& out) {
    out.class_name = "CommandLineQuery";
    Ref line = Ref::steal(new_line(native<QueryState>(self).line));
    if (!line) return false;
    out.add("line", std::move(line));
    return true;
}

constexpr std::array<Param, 1> kQueryParams{{{"line", true}}};

PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLineQuery.__new__()", kQueryParams, args, kwargs);
        if (!b) return nullptr;
        // Ensures that the state read as `SharedLine` below belongs to a CommandLine. A str is
        // refused here and not parsed; the caller has to make the line first.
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

// Tests the primary part alone, in contrast to `query_any_command`, which goes through the parts
// in turn. When the line has no primary part the answer is False, and the `p &&` keeps the null
// pointer from being read.
PyObject* query_runs(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        auto argv = argv_args(args, "argv");
        if (!argv) return nullptr;
        const cmd::Part* p = cmd::primary_part(query_line(self));
        return bool_to_py(p && cmd::command_runs(p->command, *argv));
    });
}

constexpr std::array<Param, 1> kPredParam{{{"pred", true}}};

// Hands the commands to `pred` in line order and stops at the first true answer, so `pred` may not
// see them all. The parts stay valid during these calls because `self` holds a share of the line.
// A line without parts gives False and `pred` is not called.
PyObject* query_any_command(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLineQuery.any_command()", kPredParam, args, kwargs);
        if (!b) return nullptr;
        for (const auto& p : query_line(self).parts) {
            Ref c = Ref::steal(new_command(p.command));
            if (!c) return nullptr;
            Ref r = Ref::steal(PyObject_CallFunctionObjArgs((*b)[0], c.get(), nullptr));
            if (!r) return nullptr;
            // `pred` may return any object, as its truth value decides. Taking that value can
            // itself raise, which is reported as a negative number and has to be handled before
            // the test for true.
            int truth = PyObject_IsTrue(r.get());
            if (truth < 0) return nullptr;
            if (truth) Py_RETURN_TRUE;
        }
        Py_RETURN_FALSE;
    });
}

PyObject* query_uses_redirect(PyObject* self, PyObject*) {
    return bool_to_py(cmd::line_uses_redirect(query_line(self)));
}

constexpr std::array<Param, 1> kTokenParam{{{"token", true}}};

// Passes the token to the core together with the whole line, so the answer is not limited to the
// primary command as in `query_runs`. What counts as a token is decided in
// `cmd::line_contains_token`.
PyObject* query_contains_token(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLineQuery.contains_token()", kTokenParam, args, kwargs);
        if (!b) return nullptr;
        auto token = arg_str((*b)[0], "token");
        if (!token) return nullptr;
        return bool_to_py(cmd::line_contains_token(query_line(self), *token));
    });
}

constexpr std::array<Param, 1> kNameParam{{{"name", true}}};

PyObject* query_has_subcommand(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("CommandLineQuery.has_subcommand()", kNameParam, args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        return bool_to_py(cmd::line_has_subcommand(query_line(self), *name));
    });
}

ClassDescription describe_query() {
    static PyGetSetDef getset[] = {
        {"line", &query_line_get, nullptr, "The command line these predicates run over.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy<QueryState>({
        {"runs", &query_runs, METH_VARARGS, "runs($self, *argv)\n--\n\n"},
        {"any_command", cfunc(&query_any_command), METH_VARARGS | METH_KEYWORDS, "any_command($self, pred)\n--\n\n"},
        {"uses_redirect", &query_uses_redirect, METH_NOARGS, "uses_redirect($self)\n--\n\n"},
        {"contains_token", cfunc(&query_contains_token), METH_VARARGS | METH_KEYWORDS,
         "contains_token($self, token)\n--\n\n"},
        {"has_subcommand", cfunc(&query_has_subcommand), METH_VARARGS | METH_KEYWORDS,
         "has_subcommand($self, name)\n--\n\n"},
    });
    static const std::vector<const char*> match_args{"line"};
    return describe_value<QueryState, &query_fields>(
        "CommandLineQuery",
        "CommandLineQuery(line)\n--\n\n"
        "Predicate helpers for inspecting a parsed ``CommandLine``.\n\n"
        "Obtain one through the ``q`` property of a ``CommandLine``.",
        {{Py_tp_new, reinterpret_cast<void*>(&query_new)},
         {Py_tp_getset, getset},
         {Py_tp_methods, methods.data()}},
        &match_args);
}

}  // namespace

// The chain stops at the first class that cannot be added and returns false. Classes added before
// that stay in the module, so the caller should treat false as a failed module setup and not go on
// with a partial set.
bool register_command_classes(PyObject* module) {
    return add_class(module, redirect_class, "Redirect") && add_class(module, word_class, "Word") &&
           add_class(module, command_class, "Command") && add_class(module, occurrence_class, "Occurrence") &&
           add_class(module, query_class, "CommandLineQuery") && add_class(module, line_class, "CommandLine");
}

}  // namespace rz::py::views
