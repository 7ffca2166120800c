// Parse streams: `stream_parse` parses many files in the background on the parse pool and
// hands them over one Transcript at a time through a ParseStream, whose waits release the
// interpreter lock. A file lost to a failed job (no memory) is raised by the receive that
// meets the end (the core stream rethrows it there); one that cannot be read or parsed is
// skipped. Dropping the stream releases its results; the files left are still read.
#include <array>
#include <vector>

#include "core/filter/apply.hpp"
#include "core/parse/parallel.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/transcript.hpp"

// The declarations of ParseStream's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

constexpr MethodRecord kParseStreamRecv{"recv", {}, &written<"re_zizavezozi.models.Transcript | None", "re_zizavezozi.models">, {}, MethodKind::Instance};
constexpr ParameterRecord kParseStreamRecvManyParams[] = {
    {"max", &param<Int>},
};
constexpr MethodRecord kParseStreamRecvMany{"recv_many", kParseStreamRecvManyParams, &written<"list[re_zizavezozi.models.Transcript]", "re_zizavezozi.models">, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

constexpr ParameterRecord kStreamParseParams[] = {
    {"paths", &param<Vec<Tup<Str, Float>>>},
    {"prefetch", &param<Int>},
    {"spec_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr FunctionRecord kStreamParse{"stream_parse", kStreamParseParams, &result<DefaultCls<"ParseStream">>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace parse = core::parse;

namespace {

constexpr stubs::Lit kStreamClass = "ParseStream";

// Both channels are allocated whole, so a capacity beyond this is refused rather than
// risking an allocation that takes the process down.
constexpr std::uint64_t kMaxPrefetch = std::uint64_t{1} << 20;

struct StreamValue {
    parse::ParseStream stream;
};

std::optional<std::vector<parse::ParseItem>> read_paths(PyObject* paths) {
    if (PyUnicode_Check(paths)) {
        raise(PyExc_TypeError, "argument 'paths': a str is not accepted as a sequence of paths");
        return std::nullopt;
    }
    if (!PySequence_Check(paths)) {
        raise_not_instance(paths, "Sequence", "paths");
        return std::nullopt;
    }
    return read_sequence<parse::ParseItem>(paths, "paths", [](PyObject* item) -> std::optional<parse::ParseItem> {
        if (!check_tuple(item, 2, "paths", PyExc_TypeError)) return std::nullopt;
        auto path = arg_str(PyTuple_GetItem(item, 0), "paths");
        if (!path) return std::nullopt;
        if (path->find('\0') != std::string_view::npos) {
            raise(PyExc_ValueError, "embedded null byte");
            return std::nullopt;
        }
        const double mtime = PyFloat_AsDouble(PyTuple_GetItem(item, 1));
        if (mtime == -1.0 && PyErr_Occurred()) {
            prefix_argument_error("paths");
            return std::nullopt;
        }
        return parse::ParseItem{std::string(*path), mtime};
    });
}

// Its rows are freed on the parse pool once the last view lets go of them: freeing a
// file's rows on the receiving thread, under the interpreter lock, kept a stream on many
// threads to the pace of that one thread.
PyObject* transcript_of(parse::StreamedParse&& message) {
    parse::ParsedTranscript parsed;
    parsed.events = std::move(message.rows);
    parsed.provider = message.provider;
    return views::make_transcript(parse::share_freed_on_pool(std::move(parsed), message.parse_thread),
                                  std::move(message.path), message.mtime);
}

PyObject* stream_recv(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::optional<parse::StreamedParse> message;
        unlocked([&] {
            message = native<StreamValue>(self).stream.recv();
        });
        if (!message) Py_RETURN_NONE;
        return transcript_of(std::move(*message));
    });
}

PyObject* stream_recv_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<kStreamClass, stubs::kParseStreamRecvMany>(args, kwargs);
        if (!bound) return nullptr;
        auto max = arg_u64((*bound)[0], "max");
        if (!max) return nullptr;
        std::vector<parse::StreamedParse> messages;
        unlocked([&] {
            messages = native<StreamValue>(self).stream.recv_many(static_cast<std::size_t>(*max));
        });
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (auto& message : messages) {
            Ref transcript = Ref::steal(transcript_of(std::move(message)));
            if (!transcript || PyList_Append(list.get(), transcript.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

const NativeMethods stream_methods{&stubs::class_identity<"", "ParseStream">,
                                   {
                                       {stubs::kParseStreamRecv, &stream_recv, METH_NOARGS},
                                       {stubs::kParseStreamRecvMany, cfunc(&stream_recv_many)},
                                   },
                                   {__FILE__, __LINE__}};

ClassDescription describe_parse_stream() {
    auto slots = native_slots<StreamValue>();
    slots.push_back({Py_tp_methods, stream_methods.table()});
    return {"ParseStream", nullptr, nullptr, "", false, static_cast<int>(sizeof(Native<StreamValue>)), slots,
            nullptr, kNativeModule};
}

ClassHandle parse_stream_handle(&describe_parse_stream);

PyObject* stream_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kStreamParse>(args, kwargs);
        if (!bound) return nullptr;
        auto items = read_paths((*bound)[0]);
        if (!items) return nullptr;
        auto prefetch = arg_u64((*bound)[1], "prefetch");
        if (!prefetch) return nullptr;
        auto spec = compile_spec_argument((*bound)[2]);
        if (!spec) return nullptr;
        if (*prefetch > kMaxPrefetch) {
            return raise(PyExc_ValueError, "prefetch exceeds " + std::to_string(kMaxPrefetch));
        }
        PyTypeObject* type = parse_stream_handle.type();
        // Building the pool on first use starts its threads: done without the lock, since
        // nothing there touches Python.
        std::optional<parse::ParseStream> stream;
        unlocked([&] {
            stream.emplace(core::filter::start_filtered_stream(std::move(*items), static_cast<std::size_t>(*prefetch),
                                                               std::move(*spec)));
        });
        return new_native<StreamValue>(type, StreamValue{std::move(*stream)});
    });
}

const NativeFunction stream_parse_method{stubs::kStreamParse, cfunc(&stream_parse)};

}  // namespace

const NativeFunction* stream_parse_def() { return &stream_parse_method; }
ClassHandle& parse_stream_class() { return parse_stream_handle; }
const stubs::MemberBlock& parse_stream_methods() { return stream_methods.block(); }

}  // namespace rz::py
