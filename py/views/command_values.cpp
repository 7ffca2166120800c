// The shell-command value classes: Redirect, Word and Command, each owning a copy of its
// record. Hand-built values are checked where the core relies on them.
#include <array>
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

// The declarations of the methods of Redirect, Word and Command (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

constexpr Lit kRedirectClass = "Redirect";
// The order here fixes the slot numbers that redirect_new reads: (*b)[0] is op, (*b)[1] is target
// and (*b)[2] is fd. Moving a record without changing those indexes would bind arguments to the
// wrong fields.
constexpr ParameterRecord kRedirectNewParams[] = {
    {"op", &param<Str>},
    {"target", &param<Str>},
    {"fd", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr MethodRecord kRedirectNew{"__new__", kRedirectNewParams, &result<Cls<"re_zizavezozi.command", "Redirect">>, {}, MethodKind::Constructor};

constexpr Lit kWordClass = "Word";
// word_new reads these by position, and expandable's place is used twice there: as slot (*b)[3]
// and as the 3 handed to passed_none. Both must follow if a record is inserted before it.
constexpr ParameterRecord kWordNewParams[] = {
    {"raw", &param<Str>},
    {"value", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"span", &param<Opt<Tup<Int, Int>>>, &default_none, &default_type_module<Opt<Tup<Int, Int>>>},
    {"expandable", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
};
constexpr MethodRecord kWordNew{"__new__", kWordNewParams, &result<Cls<"re_zizavezozi.command", "Word">>, {}, MethodKind::Constructor};

constexpr Lit kCommandClass = "Command";
// Six slots, read by index in command_new. The structural words have no parameter, so a Command
// built through the constructor has an empty word list, which split_options has to allow for.
constexpr ParameterRecord kCommandNewParams[] = {
    {"raw", &param<Str>},
    {"executable", &param<Str>},
    {"args", &param<Vec<Str>>},
    {"env", &param<Opt<Vec<Tup<Str, Str>>>>, &default_none, &default_type_module<Opt<Vec<Tup<Str, Str>>>>},
    {"redirects", &param<Opt<Vec<Cls<"re_zizavezozi.command", "Redirect">>>>, &default_none, &default_type_module<Opt<Vec<Cls<"re_zizavezozi.command", "Redirect">>>>},
    {"span", &param<Opt<Tup<Int, Int>>>, &default_none, &default_type_module<Opt<Tup<Int, Int>>>},
};
constexpr MethodRecord kCommandNew{"__new__", kCommandNewParams, &result<Cls<"re_zizavezozi.command", "Command">>, {}, MethodKind::Constructor};
constexpr ParameterRecord kCommandParseMethodParams[] = {
    {"raw", &param<Str>},
};
constexpr MethodRecord kCommandParseMethod{"parse", kCommandParseMethodParams, &result<Opt<Cls<"re_zizavezozi.command", "Command">>>, {}, MethodKind::Class};
// The variadic record describes the signature only. command_runs_method does not bind through it
// but walks the positional tuple itself, and has_arg does the same with its patterns.
constexpr ParameterRecord kCommandRunsParams[] = {
    {"argv", &param<Any>, nullptr, nullptr, ParameterKind::VariadicPositional},
};
constexpr MethodRecord kCommandRuns{"runs", kCommandRunsParams, &result<Bool>, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandSplitOptionsParams[] = {
    {"value_flags", &param<Vec<Str>>},
};
constexpr MethodRecord kCommandSplitOptions{"split_options", kCommandSplitOptionsParams, &written<"tuple[tuple[re_zizavezozi.command.Word, ...], tuple[re_zizavezozi.command.Word, ...]]", "re_zizavezozi.command">, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandMatchesParams[] = {
    {"pattern", &param<Str>},
};
constexpr MethodRecord kCommandMatches{"matches", kCommandMatchesParams, &result<Bool>, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandHasArgParams[] = {
    {"patterns", &param<Any>, nullptr, nullptr, ParameterKind::VariadicPositional},
};
constexpr MethodRecord kCommandHasArg{"has_arg", kCommandHasArgParams, &result<Bool>, {}, MethodKind::Instance};
// This and the two other double-underscore records below have no function attached in
// command_methods. The behaviour comes from the type slots filled in describe_command, so a change
// to one side has to be matched on the other.
constexpr MethodRecord kCommandDunderStr{"__str__", {}, &result<Str>, {}, MethodKind::Instance};
constexpr ParameterRecord kCommandDunderContainsParams[] = {
    {"item", &param<Str>},
};
constexpr MethodRecord kCommandDunderContains{"__contains__", kCommandDunderContainsParams, &result<Bool>, {}, MethodKind::Instance};
constexpr MethodRecord kCommandDunderBool{"__bool__", {}, &result<Bool>, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views::command_detail {
namespace {

// Declared ahead because the handles need the addresses of the describers, while the describers
// reach functions that use the handles: command_new, for one, asks redirect_class whether an item
// is an instance.
ClassDescription describe_redirect();
ClassDescription describe_word();
ClassDescription describe_command();
ClassHandle redirect_class(&describe_redirect);
ClassHandle word_class(&describe_word);
ClassHandle command_handle(&describe_command);

// An absent span becomes None. The casts are required: Py_BuildValue is variadic and reads each
// "K" as an unsigned long long, so the argument must have exactly that type whatever the width of
// std::size_t.
PyObject* span_to_py(const std::optional<cmd::Span>& span) {
    if (!span) Py_RETURN_NONE;
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(span->start),
                         static_cast<unsigned long long>(span->end));
}

// Builds the exact Word class. The constructors below pass on the type they were called with
// instead, so that a subclass call yields an instance of the subclass.
PyObject* new_word(cmd::Word word) { return new_native<cmd::Word>(word_class.type(), std::move(word)); }
PyObject* new_redirect(cmd::Redirect r) { return new_native<cmd::Redirect>(redirect_class.type(), std::move(r)); }

// Each word is copied into its own Python object, because new_word takes its argument by value.
// The tuple therefore stays valid after the vector it was made from is gone, as with the local
// split result in split_options.
PyObject* words_tuple(const std::vector<cmd::Word>& words) {
    return build_tuple(words.size(), [&](std::size_t i) { return new_word(words[i]); });
}

PyObject* opt_str(const std::optional<std::string>& s) { return opt_text_to_py(s); }

// nullopt here means failure, not a missing span: callers test the slot for null first and return
// nullptr when this gives nothing. The value must be a tuple of two, so (3, 9) becomes Span{3, 9},
// and the first bad element ends the conversion.
std::optional<cmd::Span> arg_span(PyObject* value, const char* name) {
    if (!check_tuple(value, 2, name)) return std::nullopt;
    auto start = arg_u64(PyTuple_GetItem(value, 0), name);
    if (!start) return std::nullopt;
    auto end = arg_u64(PyTuple_GetItem(value, 1), name);
    if (!end) return std::nullopt;
    return cmd::Span{static_cast<std::size_t>(*start), static_cast<std::size_t>(*end)};
}

// Python's re.search(pattern, subject) as a truth value; -1 with the error set.
int re_search(PyObject* search, PyObject* pattern, std::string_view subject) {
    Ref text = Ref::steal(text_to_py(subject));
    if (!text) return -1;
    // The trailing nullptr ends the variadic argument list of PyObject_CallFunctionObjArgs and
    // must stay last.
    Ref found = Ref::steal(into_python([&] { return PyObject_CallFunctionObjArgs(search, pattern, text.get(), nullptr); }));
    if (!found) return -1;
    // re.search gives a Match object or None, and a Match is true even when it matched the empty
    // string. The result is thus 1 for a hit and 0 for none, so callers must test for a negative
    // value before using it as a truth value.
    return PyObject_IsTrue(found.get());
}

// Returns an empty Ref with the Python error set if the import or the attribute lookup fails.
// Callers fetch the function once and reuse it, so has_arg does not repeat the lookup for each
// pattern and argument pair.
Ref re_search_function() {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return re;
    return Ref::steal(PyObject_GetAttrString(re.get(), "search"));
}

// ---- Redirect ----------------------------------------------------------------------------

bool redirect_fields(PyObject* self, FieldList& out) {
    const auto& r = native<cmd::Redirect>(self);
    out.class_name = "Redirect";
    out.add("op", Ref::steal(text_to_py(r.op)));
    out.add("target", Ref::steal(text_to_py(r.target)));
    out.add("fd", Ref::steal(opt_int_to_py(r.fd)));
    // The conversions are all added first and checked together here. A null value marks a failed
    // conversion, and returning false keeps a half-filled list from being taken as the fields of
    // the object.
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

// Every argument is converted before the Python object is created, so a bad argument never leaves
// a partly built Redirect. The operator text is stored as given, without a check here against a
// list of known operators.
PyObject* redirect_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kRedirectClass, stubs::kRedirectNew>(args, kwargs);
        if (!b) return nullptr;
        cmd::Redirect r;
        auto op = arg_str((*b)[0], "op");
        if (!op) return nullptr;
        auto target = arg_str((*b)[1], "target");
        if (!target) return nullptr;
        r.op = std::string(*op);
        r.target = std::string(*target);
        // A null slot stands for an fd that was left out or given as None, and r.fd then stays
        // empty. An fd of 0 is a real value: its slot is not null, so it is stored as 0 and not
        // confused with absence.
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

const NativeMethods redirect_methods{&stubs::class_identity<"re_zizavezozi.command", "Redirect">,
                                     {
                                         {stubs::kRedirectNew},
                                     },
                                     {__FILE__, __LINE__}};

// The tables are static because a Python type keeps pointers into its getset and method arrays
// instead of copying them, so they must outlive this call. The all-null entry ends the getset
// array; without it the reader would run past the end.
ClassDescription describe_redirect() {
    static PyGetSetDef getset[] = {{"op", &redirect_op, nullptr, nullptr, nullptr},
                                   {"target", &redirect_target, nullptr, nullptr, nullptr},
                                   {"fd", &redirect_fd, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy_methods(redirect_methods.definitions(), MemoParameter::named);
    // Lists the attributes for positional patterns, so `case Redirect(op, target, fd)` binds in
    // this order. It matches the order of the constructor parameters and should be kept that way.
    static const std::vector<const char*> match_args{"op", "target", "fd"};
    return describe_command_value<cmd::Redirect, &redirect_fields>(
        getset, methods,
        "Redirect",
        redirect_methods.class_doc(
        "Redirect", "A shell redirect parsed from a bash command (e.g. ``> file.txt``, ``2>&1``).\n\n"
        "Attributes:\n"
        "    op: The redirect operator (``>``, ``>>``, ``2>&1`` yields ``>&``).\n"
        "    target: The redirect target word.\n"
        "    fd: The leading file descriptor number, or None when unspecified."),
        {{Py_tp_new, reinterpret_cast<void*>(&redirect_new)}},
        &match_args);
}

// ---- Word --------------------------------------------------------------------------------

bool word_fields(PyObject* self, FieldList& out) {
    // Unlike command_fields, this list includes the span, so two words with the same text from
    // different places in a line have different field lists.
    const auto& w = native<cmd::Word>(self);
    out.class_name = "Word";
    out.add("raw", Ref::steal(text_to_py(w.raw)));
    out.add("value", Ref::steal(opt_str(w.value)));
    out.add("span", Ref::steal(span_to_py(w.span)));
    out.add("expandable", Ref::steal(bool_to_py(w.expandable)));
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

// Only raw is required. The value is not derived from raw when it is missing: Word("a") has raw
// "a" and value None, which is different from a value of "".
PyObject* word_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kWordClass, stubs::kWordNew>(args, kwargs);
        if (!b) return nullptr;
        cmd::Word w;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        w.raw = std::string(*raw);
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
        // The binder leaves the slot null both for an omitted flag and for an explicit None, so
        // passed_none looks at the original call to tell them apart. Putting Py_None back lets
        // arg_bool judge it like any other value; an omitted flag skips the conversion and keeps
        // the field's initial value.
        if (!flag && passed_none(args, kwargs, 3, "expandable")) flag = Py_None;
        if (flag) {
            auto e = arg_bool(flag, "expandable");
            if (!e) return nullptr;
            w.expandable = *e;
        }
        return new_native<cmd::Word>(type, std::move(w));
    });
}

PyObject* word_raw(PyObject* self, void*) { return text_to_py(native<cmd::Word>(self).raw); }
PyObject* word_value(PyObject* self, void*) { return opt_str(native<cmd::Word>(self).value); }
PyObject* word_span(PyObject* self, void*) { return span_to_py(native<cmd::Word>(self).span); }
PyObject* word_expandable(PyObject* self, void*) { return bool_to_py(native<cmd::Word>(self).expandable); }

const NativeMethods word_methods{&stubs::class_identity<"re_zizavezozi.command", "Word">,
                                 {
                                     {stubs::kWordNew},
                                 },
                                 {__FILE__, __LINE__}};

ClassDescription describe_word() {
    // A null setter in each entry makes the attribute read-only from Python, so the record is not
    // changed through these properties. The array is static because the type refers to it for as
    // long as it exists.
    static PyGetSetDef getset[] = {{"raw", &word_raw, nullptr, nullptr, nullptr},
                                   {"value", &word_value, nullptr, nullptr, nullptr},
                                   {"span", &word_span, nullptr, nullptr, nullptr},
                                   {"expandable", &word_expandable, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy_methods(word_methods.definitions(), MemoParameter::named);
    static const std::vector<const char*> match_args{"raw", "value", "span", "expandable"};
    return describe_command_value<cmd::Word, &word_fields>(
        getset, methods,
        "Word",
        word_methods.class_doc(
        "Word", "One structural word of a parsed command (``Command.words``).\n"
        "Attributes:\n"
        "    raw: verbatim source text.\n"
        "    value: literal with quotes/escapes removed; None when an expansion taints it.\n"
        "    span: byte span in the owning ``CommandLine.raw``; None without verbatim source.\n"
        "    expandable: bash would glob/brace/tilde-expand despite the literal value."),
        {{Py_tp_new, reinterpret_cast<void*>(&word_new)}},
        &match_args);
}

// ---- Command -----------------------------------------------------------------------------

const cmd::Command& command_of(PyObject* self) { return native<cmd::Command>(self); }

PyObject* command_args(const cmd::Command& c) { return texts_to_tuple(c.args); }

// Yields pairs in stored order and keeps repeated names: A=1 followed by A=2 gives (("A", "1"),
// ("A", "2")). PyTuple_Pack takes its own references, so the two Refs can drop theirs on return.
PyObject* command_env(const cmd::Command& c) {
    return build_tuple(c.env.size(), [&](std::size_t i) -> PyObject* {
        Ref name = Ref::steal(text_to_py(c.env[i].first));
        Ref value = Ref::steal(text_to_py(c.env[i].second));
        if (!name || !value) return nullptr;
        return PyTuple_Pack(2, name.get(), value.get());
    });
}

// Every call makes new Redirect objects from copies, so reading the property twice gives separate
// objects with the same values.
PyObject* command_redirects(const cmd::Command& c) {
    return build_tuple(c.redirects.size(), [&](std::size_t i) { return new_redirect(c.redirects[i]); });
}

// span and words are left out on purpose of this list. A parsed command and a hand-built one that
// agree on these five values therefore produce the same fields, even though only the parsed one
// may carry words and a position.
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

// Fills a local record step by step and hands it over only at the end, so any failure simply
// discards it. Nothing is parsed: raw, executable and args are stored as given and are not
// compared with each other.
PyObject* command_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandClass, stubs::kCommandNew>(args, kwargs);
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
            // The size is read once. If the sequence shrinks while items are fetched,
            // PySequence_GetItem fails and the constructor returns with that error. A negative
            // size also means that a Python error is already set.
            Py_ssize_t n = PySequence_Size(env);
            if (n < 0) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(env, i));
                // Each entry must be a tuple of two, such as ("A", "1"). The item is held in a Ref
                // during the whole step because PyTuple_GetItem only lends its elements; both
                // texts are copied into strings before the item is released.
                if (!item || !check_tuple(item.get(), 2, "env")) return nullptr;
                auto name = arg_str(PyTuple_GetItem(item.get(), 0), "env");
                if (!name) return nullptr;
                auto value = arg_str(PyTuple_GetItem(item.get(), 1), "env");
                if (!value) return nullptr;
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
                // This check has to come before native<cmd::Redirect>, which reads the object as a
                // Redirect record and would be wrong for an object of another class.
                if (!redirect_class.is_instance(item.get())) {
                    raise_not_instance(item.get(), "Redirect", "redirects");
                    return nullptr;
                }
                // Stores a copy of the record, not a reference to the Python object, so the
                // Command does not keep the caller's Redirect alive.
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

// The class argument is ignored, so calling parse through a subclass still returns a plain
// Command. Text without a primary part gives None instead of an error, and callers must be ready
// for that.
PyObject* command_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandClass, stubs::kCommandParseMethod>(args, kwargs);
        if (!b) return nullptr;
        auto raw = arg_str((*b)[0], "raw");
        if (!raw) return nullptr;
        cmd::CommandLine line = cmd::build_command_line(*raw, 0);
        const cmd::Part* part = cmd::primary_part(line);
        if (!part) Py_RETURN_NONE;
        // The command is copied out of the part, since part points into line and line is destroyed
        // when this lambda returns.
        return new_command(part->command);
    });
}

// Takes positional arguments only. Each is checked and copied by argv_args first, so one that is
// not accepted as text raises before any comparison is made.
PyObject* command_runs_method(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        auto argv = argv_args(args, "argv");
        if (!argv) return nullptr;
        return bool_to_py(cmd::command_runs(command_of(self), *argv));
    });
}

PyObject* command_has_arg(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        Py_ssize_t n = PyTuple_Size(args);
        // Checks all patterns before searching, so a wrongly typed one raises even if an earlier
        // pattern would match or the command has no arguments. The converted text is dropped; the
        // search below uses the original Python objects.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!arg_str(PyTuple_GetItem(args, i), "patterns")) return nullptr;
        }
        const auto& c = command_of(self);
        // With no patterns or no arguments nothing can match, so the answer is false without
        // importing re. Patterns are not compiled on this path, so a malformed one goes unnoticed
        // here.
        if (n == 0 || c.args.empty()) Py_RETURN_FALSE;
        Ref search = re_search_function();
        if (!search) return nullptr;
        // Each pattern is tried against each argument on its own, and the first hit ends the
        // search. For args ["-r", "x"] the pattern "-r x" does not match, because the arguments
        // are never joined. The executable is not searched.
        for (Py_ssize_t i = 0; i < n; ++i) {
            for (const auto& a : c.args) {
                int found = re_search(search.get(), PyTuple_GetItem(args, i), a);
                if (found < 0) return nullptr;
                if (found) Py_RETURN_TRUE;
            }
        }
        Py_RETURN_FALSE;
    });
}

// Searches the text from command_text, the same text used by str() and the `in` operator. As with
// re.search, a match may start anywhere unless the pattern is anchored.
PyObject* command_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandClass, stubs::kCommandMatches>(args, kwargs);
        if (!b) return nullptr;
        if (!arg_str((*b)[0], "pattern")) return nullptr;
        Ref search = re_search_function();
        if (!search) return nullptr;
        int found = re_search(search.get(), (*b)[0], cmd::command_text(command_of(self)));
        if (found < 0) return nullptr;
        return bool_to_py(found != 0);
    });
}

PyObject* command_split_options(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kCommandClass, stubs::kCommandSplitOptions>(args, kwargs);
        if (!b) return nullptr;
        auto flags = str_sequence((*b)[0], "value_flags");
        if (!flags) return nullptr;
        const auto& c = command_of(self);
        // The split pairs every argument with its structural word; a command built from
        // Python values carries none, so there is nothing to hand back for its arguments.
        if (!c.args.empty() && c.words.size() < c.args.size() + 1) {
            return raise(PyExc_ValueError,
                         "split_options needs the structural words of the command: it has " +
                             std::to_string(c.words.size()) + " words for " +
                             std::to_string(c.args.size()) +
                             " arguments (a Command built from Python values has none)");
        }
        // The views borrow the strings in flags, so flags must stay alive and unchanged until the
        // split is done.
        std::vector<std::string_view> views(flags->begin(), flags->end());
        cmd::SplitOptions split = cmd::split_command_options(c, views);
        Ref options = Ref::steal(words_tuple(split.options));
        if (!options) return nullptr;
        Ref positionals = Ref::steal(words_tuple(split.positionals));
        if (!positionals) return nullptr;
        // PyTuple_Pack adds its own references, so both Refs release theirs normally. The order,
        // options first and positionals second, is what callers unpack.
        return PyTuple_Pack(2, options.get(), positionals.get());
    });
}

PyObject* command_raw(PyObject* self, void*) { return text_to_py(command_of(self).raw); }
PyObject* command_executable(PyObject* self, void*) { return text_to_py(command_of(self).executable); }
PyObject* command_args_get(PyObject* self, void*) { return guarded([&] { return command_args(command_of(self)); }); }
// argv is computed by the core on each access, not stored in the class, and the texts are
// converted while the local result is still alive.
PyObject* command_argv(PyObject* self, void*) {
    return guarded([&] {
        auto argv = cmd::command_argv(command_of(self));
        return texts_to_tuple(argv);
    });
}
PyObject* command_env_get(PyObject* self, void*) { return guarded([&] { return command_env(command_of(self)); }); }
// Builds a new dict on every access, so changing it does not affect the command. Repeated names
// collapse and the last value wins: A=1 followed by A=2 gives {"A": "2"}, while env keeps both
// pairs.
PyObject* command_env_dict(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [name, value] : command_of(self).env) {
            Ref k = Ref::steal(text_to_py(name));
            Ref v = Ref::steal(text_to_py(value));
            if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
        }
        // Gives up the Ref's ownership so that the caller receives the reference; on the earlier
        // error returns the Ref frees the dict instead.
        return dict.release();
    });
}
PyObject* command_redirects_get(PyObject* self, void*) {
    return guarded([&] { return command_redirects(command_of(self)); });
}
PyObject* command_span(PyObject* self, void*) { return span_to_py(command_of(self).span); }
// Gives an empty tuple for a Command made by the constructor, even if it has arguments, so
// words[0] cannot be relied on without checking the length.
PyObject* command_words(PyObject* self, void*) { return guarded([&] { return words_tuple(command_of(self).words); }); }
PyObject* command_prefix_get(PyObject* self, void*) {
    return guarded([&] { return opt_str(cmd::command_prefix(command_of(self))); });
}
PyObject* command_program_get(PyObject* self, void*) {
    return guarded([&] { return text_to_py(cmd::command_program(command_of(self))); });
}
// Returns the same object when unwrapping changed none of the five compared fields, so callers can
// use `cmd.unwrapped is cmd` to see that there was nothing to unwrap. Differences in span or words
// alone do not count. A changed result is a new plain Command, even for a subclass.
PyObject* command_unwrapped(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& c = command_of(self);
        cmd::Command u = cmd::unwrap_command(c);
        if (u.raw == c.raw && u.executable == c.executable && u.args == c.args && u.env == c.env &&
            u.redirects == c.redirects)
            return Py_NewRef(self);
        return new_command(std::move(u));
    });
}

PyObject* command_str(PyObject* self) { return guarded([&] { return text_to_py(cmd::command_text(command_of(self))); }); }

// Truth depends only on the executable. A command that has just assignments or redirects and an
// empty executable is false, so a truth test is not a test for an empty record.
int command_bool(PyObject* self) { return command_of(self).executable.empty() ? 0 : 1; }

// This is a substring test on the command text, not membership in args: "ch" is found in a command
// whose text is "echo hi", and "" is always found because find returns 0 for it. An item that is
// not accepted as text returns -1, Python's error signal for this slot, and not false.
int command_contains(PyObject* self, PyObject* item) {
    return guarded(
        [&]() -> int {
            auto text = arg_str(item, "item");
            if (!text) return -1;
            return cmd::command_text(command_of(self)).find(*text) != std::string::npos ? 1 : 0;
        },
        -1);
}

// The handlers wrapped in cfunc take keyword arguments as a third parameter; the two marked
// METH_VARARGS take only the positional tuple. The flag must agree with the function's signature,
// because Python calls through it without checking.
const NativeMethods command_methods{&stubs::class_identity<"re_zizavezozi.command", "Command">,
                                    {
                                        {stubs::kCommandNew},
                                        {stubs::kCommandParseMethod, cfunc(&command_parse)},
                                        {stubs::kCommandRuns, &command_runs_method, METH_VARARGS},
                                        {stubs::kCommandSplitOptions, cfunc(&command_split_options)},
                                        {stubs::kCommandMatches, cfunc(&command_matches)},
                                        {stubs::kCommandHasArg, &command_has_arg, METH_VARARGS},
                                        {stubs::kCommandDunderStr},
                                        {stubs::kCommandDunderContains},
                                        {stubs::kCommandDunderBool},
                                    },
                                    {__FILE__, __LINE__}};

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
    static std::vector<PyMethodDef> methods = with_copy_methods(command_methods.definitions(), MemoParameter::named);
    // The same five names, in the same order, as command_fields. span and words can still be
    // matched by keyword in a pattern, but not by position.
    static const std::vector<const char*> match_args{"raw", "executable", "args", "env", "redirects"};
    return describe_command_value<cmd::Command, &command_fields>(
        getset, methods,
        "Command",
        command_methods.class_doc(
        "Command", "A single parsed shell command with executable, arguments, env vars, and redirects.\n\n"
        "Use ``Command.parse(raw)`` to parse a command string, or access via ``CommandLine``.\n\n"
        "Attributes:\n"
        "    raw: The command's source text.\n"
        "    executable: The command name, or \"\" when nothing parsed.\n"
        "    args: The arguments after the executable.\n"
        "    env: The leading ``VAR=val`` assignments, as name/value pairs.\n"
        "    redirects: The command's file redirects.\n"
        "    span: The command's byte span in the line, or None when a redirect\n"
        "        absorbed a trailing word; excluded from equality and repr."),
        {{Py_tp_new, reinterpret_cast<void*>(&command_new)},
         {Py_tp_str, reinterpret_cast<void*>(&command_str)},
         {Py_nb_bool, reinterpret_cast<void*>(&command_bool)},
         {Py_sq_contains, reinterpret_cast<void*>(&command_contains)}},
        &match_args);
}

}  // namespace

// Gives code outside the unnamed namespace access to the one Command handle. It returns a
// reference, so every user shares the same class object.
ClassHandle& command_class() { return command_handle; }

// Takes the command by value: a caller that is done with its record can move it in, as
// command_unwrapped does, while parse passes a const one and gets a copy.
PyObject* new_command(cmd::Command c) { return new_native<cmd::Command>(command_handle.type(), std::move(c)); }

// An empty tuple gives an empty vector, while nullopt means that an argument failed to convert, so
// callers must test the optional and not the size. The texts are copied and do not depend on the
// tuple afterwards.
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

// Stops at the first class that fails to be added and returns false; classes added before it are
// not taken out of the module again.
bool add_command_value_classes(PyObject* module) {
    return add_class(module, redirect_class, "Redirect") && add_class(module, word_class, "Word") &&
           add_class(module, command_handle, "Command");
}

}  // namespace rz::py::views::command_detail

namespace rz::py::views {

// Appends pointers, not copies. They stay valid because the three method tables have static
// storage; a table with a shorter life must not be added this way.
void add_command_value_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&command_detail::redirect_methods.block(), &command_detail::word_methods.block(), &command_detail::command_methods.block()});
}

}  // namespace rz::py::views
