// `command_parse` and `command_prefixes`: the shell-command analysis as plain dicts and
// lists, without the view classes. Parsing never fails; malformed text gives what the
// parser recovers.
#include "py/command.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "core/shell/shell.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Gives Python two shell-analysis calls that return plain dicts and lists. The records here name
// the parameters, and the entry points bind their arguments against the matching record, so the
// index used on the bound result follows the record's order. From there the text goes through
// core::shell, and small converters nest the result: line into parts, part into command, command
// into env pairs and redirects. A null from binding or argument conversion is passed straight back
// to Python as the failure.
constexpr ParameterRecord kCommandParseParams[] = {
    {"command", &param<Str>},
};
constexpr FunctionRecord kCommandParse{"command_parse", kCommandParseParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kCommandPrefixesParams[] = {
    {"commands", &param<Vec<Str>>},
};
constexpr FunctionRecord kCommandPrefixes{"command_prefixes", kCommandPrefixesParams, &result<Vec<Vec<Str>>>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace cmd = core::shell;

namespace {

using detail::fixed_dict;
using detail::list_of;
using detail::texts_to_list;

// Makes a two-item list such as ["CI", "1"]. Both strings exist before the list is created, so a
// failed conversion never leaves a half-filled list. release() is needed because PyList_SetItem
// takes over the reference.
PyObject* env_pair_to_list(const std::pair<std::string, std::string>& pair) {
    Ref name = Ref::steal(text_to_py(pair.first));
    Ref value = Ref::steal(text_to_py(pair.second));
    if (!name || !value) return nullptr;
    Ref list = Ref::steal(PyList_New(2));
    if (!list) return nullptr;
    PyList_SetItem(list.get(), 0, name.release());
    PyList_SetItem(list.get(), 1, value.release());
    return list.release();
}

PyObject* redirect_to_dict(const cmd::Redirect& redirect) {
    return fixed_dict<3>({{{"op", text_to_py(redirect.op)},
                           {"target", text_to_py(redirect.target)},
                           {"fd", opt_int_to_py(redirect.fd)}}});
}

// Mixes two views of one command: raw, executable, args, env and redirects come from the command
// as given, while unwrapped_argv is computed from the separate command returned by unwrap_command.
// program and prefix are asked of the original, so changing the local unwrapping affects only
// unwrapped_argv.
PyObject* command_to_dict(const cmd::Command& command) {
    const cmd::Command unwrapped = cmd::unwrap_command(command);
    const std::vector<std::string> unwrapped_argv = cmd::command_argv(unwrapped);
    return fixed_dict<8>(
        {{{"raw", text_to_py(command.raw)},
          {"executable", text_to_py(command.executable)},
          {"args", texts_to_list(command.args)},
          {"env", list_of(command.env, env_pair_to_list)},
          {"redirects", list_of(command.redirects, redirect_to_dict)},
          {"program", text_to_py(cmd::command_program(command))},
          {"unwrapped_argv", texts_to_list(unwrapped_argv)},
          {"prefix", opt_text_to_py(cmd::command_prefix(command))}}});
}

PyObject* part_to_dict(const cmd::Part& part) {
    // None marks a part with no operator. It is given its own reference so that both branches hand
    // over a new one.
    PyObject* op = part.op ? text_to_py(cmd::chain_op_text(*part.op)) : Py_NewRef(Py_None);
    return fixed_dict<2>({{{"op", op}, {"command", command_to_dict(part.command)}}});
}


PyObject* command_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCommandParse>(args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "command");
        if (!text) return nullptr;
        const cmd::CommandLine line = cmd::build_command_line(*text, 0);
        const std::vector<std::string> prefixes = cmd::command_line_prefixes(line);
        return fixed_dict<3>({{{"raw", text_to_py(line.raw)},
                               {"parts", list_of(line.parts, part_to_dict)},
                               {"prefixes", texts_to_list(prefixes)}}});
    });
}

PyObject* command_prefixes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCommandPrefixes>(args, kwargs);
        if (!bound) return nullptr;
        auto texts = str_sequence((*bound)[0], "commands");
        if (!texts) return nullptr;
        // The result lives outside the lambda so that it can be converted once the interpreter
        // lock is held again. Only core code may run inside, since making Python objects needs the
        // lock.
        std::vector<std::vector<std::string>> prefixes;
        unlocked([&] {
            prefixes = cmd::command_prefixes_of_texts(*texts);
        });
        return list_of(prefixes, [](const std::vector<std::string>& one) { return texts_to_list(one); });
    });
}

const NativeFunction command_prefixes_method{stubs::kCommandPrefixes, cfunc(&command_prefixes)};
const NativeFunction command_parse_method{stubs::kCommandParse, cfunc(&command_parse)};

}  // namespace

const NativeFunction* command_prefixes_def() { return &command_prefixes_method; }
const NativeFunction* command_parse_def() { return &command_parse_method; }

}  // namespace rz::py
