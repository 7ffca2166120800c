// The parse entry points: `parse_bytes` turns one transcript held in a bytes object into a
// Transcript (optionally dropping events by a filter spec), `parse_print_result` reads a
// print-mode document into a PrintResult. Both hold the interpreter lock for the whole call,
// parse included.
#include <array>

#include "core/filter/apply.hpp"
#include "core/parse/print_result.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/print.hpp"
#include "py/views/transcript.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

constexpr ParameterRecord kParseBytesParams[] = {
    {"raw", &written<"bytes">},
    {"spec_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr FunctionRecord kParseBytes{"parse_bytes", kParseBytesParams, &written<"re_zizavezozi.models.Transcript", "re_zizavezozi.models">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kParsePrintResultParams[] = {
    {"raw", &written<"bytes">},
};
constexpr FunctionRecord kParsePrintResult{"parse_print_result", kParsePrintResultParams, &written<"re_zizavezozi.models.PrintResult", "re_zizavezozi.models">, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace filter = core::filter;
namespace parse = core::parse;

std::optional<SharedSpec> compile_spec_argument(PyObject* spec_json) {
    if (spec_json == nullptr) return SharedSpec{};
    auto text = arg_str(spec_json, "spec_json");
    if (!text) return std::nullopt;
    auto spec = filter::compile_filter_spec(*text);
    if (!spec) {
        raise_core_error(spec.error());
        return std::nullopt;
    }
    return std::make_shared<const filter::FilterSpec>(std::move(spec).value());
}

PyObject* new_py_transcript(parse::ParsedTranscript&& parsed, std::optional<std::string> path, double mtime) {
    auto rows = std::make_shared<const parse::ParsedTranscript>(std::move(parsed));
    return views::make_transcript(std::move(rows), std::move(path), mtime);
}

namespace {

PyObject* parse_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kParseBytes>(args, kwargs);
        if (!bound) return nullptr;
        auto raw = arg_bytes((*bound)[0], "raw");
        if (!raw) return nullptr;
        // The spec is compiled before a byte is parsed, so its error wins over the transcript's.
        auto spec = compile_spec_argument((*bound)[1]);
        if (!spec) return nullptr;
        auto parsed = filter::parse_transcript_filtered(*raw, *spec);
        if (!parsed.ok()) return raise_core_error(parsed.error());
        return new_py_transcript(std::move(parsed).value(), std::nullopt, 0.0);
    });
}

PyObject* parse_print_result(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kParsePrintResult>(args, kwargs);
        if (!bound) return nullptr;
        auto raw = arg_bytes((*bound)[0], "raw");
        if (!raw) return nullptr;
        auto document = core::value::parse_json_text_or_reason(*raw, {.keep_number_text = true});
        if (!document.ok()) return raise(PyExc_ValueError, "invalid JSON: " + document.error());
        auto read = parse::read_print_result(document.value());
        if (!read.ok()) return raise_core_error(read.error());
        return views::make_print_result(std::move(read).value());
    });
}

const NativeFunction parse_bytes_method{stubs::kParseBytes, cfunc(&parse_bytes)};
const NativeFunction parse_print_result_method{stubs::kParsePrintResult, cfunc(&parse_print_result)};

}  // namespace

const NativeFunction* parse_bytes_def() { return &parse_bytes_method; }
const NativeFunction* parse_print_result_def() { return &parse_print_result_method; }

}  // namespace rz::py
