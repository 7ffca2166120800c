// The parse entry points: `parse_bytes` turns one transcript held in a bytes object into a
// Transcript (optionally dropping events by a filter spec), `parse_print_result` reads a
// print-mode document into a PrintResult. Both hold the interpreter lock for the whole call,
// parse included.
#include <array>

#include "core/filter/apply.hpp"
#include "core/parse/print_result.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/print.hpp"
#include "py/views/transcript.hpp"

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

constexpr std::array<Param, 2> kParseBytesParams{{{"raw", true}, {"spec_json", false}}};
constexpr std::array<Param, 1> kRawParams{{{"raw", true}}};

PyObject* parse_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("parse_bytes()", kParseBytesParams, args, kwargs);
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
        auto bound = rz::py::bind("parse_print_result()", kRawParams, args, kwargs);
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

PyMethodDef parse_bytes_method{"parse_bytes",
                               cfunc(&parse_bytes),
                               METH_VARARGS | METH_KEYWORDS, "parse_bytes(raw, spec_json=None)\n--\n\n"};
PyMethodDef parse_print_result_method{
    "parse_print_result", cfunc(&parse_print_result),
    METH_VARARGS | METH_KEYWORDS, "parse_print_result(raw)\n--\n\n"};

}  // namespace

PyMethodDef* parse_bytes_def() { return &parse_bytes_method; }
PyMethodDef* parse_print_result_def() { return &parse_print_result_method; }

}  // namespace rz::py
