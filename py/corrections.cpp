// NativeCorrectionLog: the shared code-correction ledger as an actor whose worker owns
// the ledger connection; every method answers with an asyncio future.
#include "py/corrections.hpp"

#include <array>

#include "core/corrections/ledger.hpp"
#include "core/corrections/rows.hpp"
#include "py/actor_bridge.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"

// The declarations of NativeCorrectionLog's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Gives Python a class over the correction ledger, with every call split into three stages. A
// method binds and copies its arguments into C++ values, then submits a job to the LedgerActor.
// The job runs against the database connection and returns a Convert, which builds the Python
// result or exception. Python objects are therefore not touched in the database stage. The records
// below are the one source for argument binding, signatures and the method table. open() has to
// come before the queries and works only once, as the texts in kLedgerKind say.
constexpr ParameterRecord kCorrectionLogNewParams[] = {
    {"path", &param<Str>},
};
constexpr MethodRecord kCorrectionLogNew{"__new__", kCorrectionLogNewParams, &result<DefaultCls<"NativeCorrectionLog">>, {}, MethodKind::Constructor};
constexpr MethodRecord kCorrectionLogOpen{"open", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kCorrectionLogClose{"close", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
// log_append reads these by position: 0 the time, 1 to 3 required texts, 4 the optional digest, 5
// to 7 required texts, 8 to 13 optional texts, 14 the overlap and 15 the detail. Moving or
// inserting a parameter means changing those indexes too.
constexpr ParameterRecord kCorrectionLogAppendParams[] = {
    {"ts_ms", &param<Int>},
    {"session_id", &param<Str>},
    {"source", &param<Str>},
    {"anchor_uuid", &param<Str>},
    {"incorrect_digest", &param<Opt<Str>>},
    {"incorrect_file", &param<Str>},
    {"incorrect_old", &param<Str>},
    {"incorrect_new", &param<Str>},
    {"correction_origin", &param<Opt<Str>>},
    {"correction_file", &param<Opt<Str>>},
    {"correction_old", &param<Opt<Str>>},
    {"correction_new", &param<Opt<Str>>},
    {"correction_commit", &param<Opt<Str>>},
    {"correction_text", &param<Opt<Str>>},
    {"overlap", &param<Float>},
    {"detail", &param<Any>},
};
constexpr MethodRecord kCorrectionLogAppend{"append", kCorrectionLogAppendParams, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
// A named array, because the six query records share this result type and pass it to `written` as
// a template argument.
constexpr char kCorrectionRows[] = "asyncio.Future[list[dict[str, typing.Any]]]";
constexpr ParameterRecord kCorrectionLogForSessionParams[] = {
    {"session_id", &param<Str>},
};
constexpr MethodRecord kCorrectionLogForSession{"for_session", kCorrectionLogForSessionParams, &written<kCorrectionRows, "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kCorrectionLogForRepoParams[] = {
    {"repo", &param<Str>},
};
constexpr MethodRecord kCorrectionLogForRepo{"for_repo", kCorrectionLogForRepoParams, &written<kCorrectionRows, "asyncio", "typing">, {}, MethodKind::Instance};
// Only `source` has a default, so the binder treats `ts_ms` as required and a call may give the
// time alone.
constexpr ParameterRecord kCorrectionLogSinceParams[] = {
    {"ts_ms", &param<Int>},
    {"source", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr MethodRecord kCorrectionLogSince{"since", kCorrectionLogSinceParams, &written<kCorrectionRows, "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kCorrectionLogForAnchorParams[] = {
    {"session_id", &param<Str>},
    {"anchor_uuid", &param<Str>},
};
constexpr MethodRecord kCorrectionLogForAnchor{"for_anchor", kCorrectionLogForAnchorParams, &written<kCorrectionRows, "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kCorrectionLogByDigestParams[] = {
    {"session_id", &param<Str>},
    {"incorrect_digest", &param<Str>},
};
constexpr MethodRecord kCorrectionLogByDigest{"by_digest", kCorrectionLogByDigestParams, &written<kCorrectionRows, "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kCorrectionLogSqlParams[] = {
    {"statement", &param<Str>},
};
constexpr MethodRecord kCorrectionLogSql{"sql", kCorrectionLogSqlParams, &written<kCorrectionRows, "asyncio", "typing">, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::stores {

namespace ledger = core::corrections;

namespace {

using LedgerActor = StoreActor<sq::Connection, std::string>;

// Adapts the ledger's opener to the plain function pointer that ActorKind takes; a failed open
// comes back as a StoreResult value.
sq::StoreResult<sq::Connection> open_ledger(std::string path) { return ledger::open_corrections_db(path); }

// Has static storage, so it outlives every actor that log_new creates with it.
const ActorKind<sq::Connection, std::string> kLedgerKind{
    "cannot operate on an unopened correction log: call open() first",
    "open() called again: a correction log opens only once", &open_ledger};

// Python's method descriptors check the type of `self` before calling an entry, so the unwrapping
// adds no check of its own.
LedgerActor& ledger_actor(PyObject* self) { return native<LedgerActor>(self); }

// Rows of the ledger's selections as the core's correction members, `detail` decoded by
// json.loads.
Ref correction_rows_to_dicts(const std::vector<sq::StoreRow>& rows) {
    // Looked up once before the loop, so that each row costs only a call. The import happens for
    // an empty result as well, and the whole function needs the interpreter lock.
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    if (!json) return {};
    Ref loads = Ref::steal(PyObject_GetAttrString(json.get(), "loads"));
    if (!loads) return {};
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return {};
    for (const auto& row : rows) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return {};
        for (const ledger::CorrectionMember& member : ledger::correction_members(row)) {
            // A member without a value leaves its key out of the dict; it is not stored as None.
            if (member.value == nullptr) continue;
            Ref v = sql_value_to_python(*member.value);
            if (!v) return {};
            // The column holds JSON text, so '{"a": 1}' reaches the caller as a dict. Text that
            // json.loads refuses fails the whole conversion, not just this row.
            if (member.key == "detail") {
                v = Ref::steal(PyObject_CallFunctionObjArgs(loads.get(), v.get(), nullptr));
                if (!v) return {};
            }
            // PyDict_SetItemString needs a NUL-terminated key, which the copy provides. It also
            // takes its own reference to the value, so `v` still releases its own.
            const std::string key(member.key);
            if (PyDict_SetItemString(dict.get(), key.c_str(), v.get()) < 0) return {};
        }
        // The list takes its own reference and `dict` drops its one at the end of the pass. On an
        // early return the partly filled list is released with its Ref.
        if (PyList_Append(list.get(), dict.get()) < 0) return {};
    }
    return list;
}

// Called inside the job, where it only moves the rows into shared storage; copies of the returned
// callable then share one result. Python objects, including the exception for a failed query, are
// made when that callable runs.
Convert correction_rows_outcome(sq::StoreResult<std::vector<sq::StoreRow>> result) {
    auto shared = std::make_shared<decltype(result)>(std::move(result));
    return [shared]() -> Outcome {
        if (!shared->ok()) return Outcome{{}, store_error_to_python(shared->error())};
        return outcome_of(correction_rows_to_dicts(shared->value()));
    };
}

// Used as a template argument, so that binding errors name the callable in full, as in
// "NativeCorrectionLog.append()".
constexpr stubs::Lit kLogClass = "NativeCorrectionLog";

// Only builds the object: the opener is passed along inside kLedgerKind and is not called here.
// The path is copied because arg_str gives a view into the caller's str.
PyObject* log_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<kLogClass, stubs::kCorrectionLogNew>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_str((*bound)[0], "path");
        if (!path) return nullptr;
        return new_native<LedgerActor>(type, std::string(*path), kLedgerKind);
    });
}

// Registered as METH_NOARGS, so Python refuses arguments by itself and the second parameter
// carries nothing.
PyObject* log_open(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return ledger_actor(self).open(); });
}

PyObject* log_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return ledger_actor(self).close(); });
}

// Fills the whole record before anything is submitted, so a bad argument raises at the call and
// not through the future. Arguments are converted in positional order, and the first one that
// fails is the one reported.
PyObject* log_append(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kLogClass, stubs::kCorrectionLogAppend>(args, kwargs);
        if (!b) return nullptr;
        ledger::CorrectionRecord r;
        auto ts = arg_i64((*b)[0], "ts_ms");
        if (!ts) return nullptr;
        r.ts_ms = *ts;
        std::string* texts[] = {&r.session_id, &r.source, &r.anchor_uuid};
        // The bound index and the name in the error message both come from 1 + i: i = 1 reads
        // argument 2, "source", into r.source. The pointer array must keep the order of the
        // parameter record.
        for (int i = 0; i < 3; ++i) {
            auto t = arg_str((*b)[static_cast<std::size_t>(1 + i)], stubs::kCorrectionLogAppendParams[1 + i].name.data);
            if (!t) return nullptr;
            *texts[i] = std::string(*t);
        }
        // Two levels of optional: an empty outer one means the conversion failed with the Python
        // error set, while an empty inner one means there is no digest.
        auto digest = optional_text((*b)[4], "incorrect_digest");
        if (!digest) return nullptr;
        r.incorrect_digest = std::move(*digest);
        std::string* incorrect[] = {&r.incorrect_file, &r.incorrect_old, &r.incorrect_new};
        // Arguments 5 to 7, so i = 2 reads "incorrect_new" into r.incorrect_new.
        for (int i = 0; i < 3; ++i) {
            auto t = arg_str((*b)[static_cast<std::size_t>(5 + i)], stubs::kCorrectionLogAppendParams[5 + i].name.data);
            if (!t) return nullptr;
            *incorrect[i] = std::string(*t);
        }
        std::optional<std::string>* corrections[] = {&r.correction_origin, &r.correction_file, &r.correction_old,
                                                     &r.correction_new,    &r.correction_commit, &r.correction_text};
        // Arguments 8 to 13, so i = 4 reads argument 12, "correction_commit". All six targets have
        // the same type, so a wrong order in the array would compile and store texts in the wrong
        // fields.
        for (int i = 0; i < 6; ++i) {
            auto t = optional_text((*b)[static_cast<std::size_t>(8 + i)], stubs::kCorrectionLogAppendParams[8 + i].name.data);
            if (!t) return nullptr;
            *corrections[i] = std::move(*t);
        }
        auto overlap = arg_f64((*b)[14], "overlap");
        if (!overlap) return nullptr;
        r.overlap = *overlap;
        // dict() copies a mapping or builds one from pairs; json.dumps with its defaults.
        PyObject* detail_arg = (*b)[15];
        // Also makes sure that the stored text has a JSON object at its top: None or [1, 2] raises
        // here, while an empty list passes and is stored as {}.
        Ref detail = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), detail_arg, nullptr));
        if (!detail) return nullptr;
        Ref json = Ref::steal(PyImport_ImportModule("json"));
        if (!json) return nullptr;
        Ref text = Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", detail.get()));
        if (!text) return nullptr;
        // A view into `text`, which therefore has to stay alive until the copy into r.detail_json.
        auto detail_json = arg_str(text.get(), "detail");
        if (!detail_json) return nullptr;
        // json.dumps writes NaN and infinities as bare words, which the ledger's JSON
        // queries refuse; refused here, before anything is queued.
        if (ledger::detail_has_non_finite_number(*detail_json))
            return raise(PyExc_ValueError, "detail holds NaN or Infinity, which JSON cannot store");
        r.detail_json = std::string(*detail_json);
        // The job owns the record by move and holds no Python reference, so the temporaries above
        // are released here, on the calling thread.
        return ledger_actor(self).submit([r = std::move(r)](sq::Connection& c) -> Convert {
            auto status = ledger::insert_correction(c, r);
            // The error is moved to shared storage and becomes a Python exception only when the
            // Convert runs.
            if (!status.ok()) {
                auto error = std::make_shared<sq::StoreError>(std::move(status).error());
                return [error] { return Outcome{{}, store_error_to_python(*error)}; };
            }
            // An insert has no value to report, so success gives None.
            return [] { return Outcome{Ref::borrow(Py_None), {}}; };
        });
    });
}

// The text-keyed queries: each binds its texts in order and runs one ledger selection.
template <const stubs::MethodRecord& R, class Select>
PyObject* text_query(PyObject* self, PyObject* args, PyObject* kwargs, Select select) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kLogClass, R>(args, kwargs);
        if (!b) return nullptr;
        // The count comes from the record at compile time. A selection lambda that takes an array
        // of another size no longer compiles when a parameter is added. All parameters must be
        // required texts, since every bound value goes through arg_str.
        constexpr std::size_t N = R.parameters.size();
        std::array<std::string, N> texts;
        for (std::size_t i = 0; i < N; ++i) {
            auto t = arg_str((*b)[i], R.parameters[i].name.data);
            if (!t) return nullptr;
            // Copied because the job runs after this call has returned, when the caller's str may
            // be gone.
            texts[i] = std::string(*t);
        }
        // Texts and selection are captured by value for the same reason; nothing in the job refers
        // to this stack frame.
        return ledger_actor(self).submit(
            [texts, select](sq::Connection& c) { return correction_rows_outcome(select(c, texts)); });
    });
}

PyObject* log_for_session(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query<stubs::kCorrectionLogForSession>(self, args, kwargs,
                      [](const sq::Connection& c, const std::array<std::string, 1>& t) {
                          return ledger::corrections_for_session(c, t[0]);
                      });
}

// Texts arrive in record order: t[0] is session_id and t[1] is anchor_uuid. Both are strings, so
// swapping them in the record would compile and query with the wrong keys.
PyObject* log_for_anchor(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query<stubs::kCorrectionLogForAnchor>(self, args, kwargs,
                      [](const sq::Connection& c, const std::array<std::string, 2>& t) {
                          return ledger::corrections_for_anchor(c, t[0], t[1]);
                      });
}

// Here t[1] is incorrect_digest, which this query requires although log_append accepts a
// correction without one.
PyObject* log_by_digest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query<stubs::kCorrectionLogByDigest>(self, args, kwargs,
                      [](const sq::Connection& c, const std::array<std::string, 2>& t) {
                          return ledger::corrections_by_digest(c, t[0], t[1]);
                      });
}

PyObject* log_for_repo(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query<stubs::kCorrectionLogForRepo>(self, args, kwargs,
                      [](const sq::Connection& c, const std::array<std::string, 1>& t) {
                          return ledger::corrections_for_repo(c, t[0]);
                      });
}

// Written out instead of using text_query, because it mixes an integer with an optional text.
PyObject* log_since(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kLogClass, stubs::kCorrectionLogSince>(args, kwargs);
        if (!b) return nullptr;
        auto ts = arg_i64((*b)[0], "ts_ms");
        if (!ts) return nullptr;
        auto source = optional_text((*b)[1], "source");
        if (!source) return nullptr;
        // The time and the source are owned by the job; an empty source is passed on as an empty
        // optional for the ledger query to interpret.
        return ledger_actor(self).submit([t = *ts, source = std::move(*source)](sq::Connection& c) {
            return correction_rows_outcome(ledger::corrections_since_query(c, t, source));
        });
    });
}

// Runs the caller's own statement, whose columns need not be correction members. Rows therefore go
// through rows_to_dicts, without the json.loads step that correction_rows_to_dicts applies to
// `detail`.
PyObject* log_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kLogClass, stubs::kCorrectionLogSql>(args, kwargs);
        if (!b) return nullptr;
        auto statement = arg_str((*b)[0], "statement");
        if (!statement) return nullptr;
        return ledger_actor(self).submit([s = std::string(*statement)](sq::Connection& c) -> Convert {
            auto rows = std::make_shared<sq::StoreResult<std::vector<sq::StoreRow>>>(sq::query_sql(c, s));
            return [rows]() -> Outcome {
                if (!rows->ok()) return Outcome{{}, store_error_to_python(rows->error())};
                return outcome_of(rows_to_dicts(rows->value()));
            };
        });
    });
}

// The constructor is listed without an entry: it is left out of the method table but still
// supplies the class signature. open and close replace the default calling convention of
// positional and keyword arguments.
const NativeMethods log_methods{&stubs::class_identity<"", "NativeCorrectionLog">,
                                {
                                    {stubs::kCorrectionLogNew},
                                    {stubs::kCorrectionLogOpen, cfunc(&log_open), METH_NOARGS},
                                    {stubs::kCorrectionLogClose, cfunc(&log_close), METH_NOARGS},
                                    {stubs::kCorrectionLogAppend, cfunc(&log_append)},
                                    {stubs::kCorrectionLogForSession, cfunc(&log_for_session)},
                                    {stubs::kCorrectionLogForRepo, cfunc(&log_for_repo)},
                                    {stubs::kCorrectionLogSince, cfunc(&log_since)},
                                    {stubs::kCorrectionLogForAnchor, cfunc(&log_for_anchor)},
                                    {stubs::kCorrectionLogByDigest, cfunc(&log_by_digest)},
                                    {stubs::kCorrectionLogSql, cfunc(&log_sql)},
                                },
                                {__FILE__, __LINE__}};

// Adds the constructor and the methods to the slots common to native classes. The docstring and
// the method table are owned by log_methods, which has static storage, so the pointers given to
// Python stay valid.
ClassDescription describe_correction_log() {
    // Gives "NativeCorrectionLog(path)", the separator and no further text, since no class
    // description is passed.
    const char* doc = log_methods.class_doc("NativeCorrectionLog");
    auto slots = native_slots<LedgerActor>();
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&log_new)});
    // The terminated table is needed here, because Python reads entries until it meets one with a
    // null name.
    slots.push_back({Py_tp_methods, log_methods.table()});
    return {"NativeCorrectionLog", nullptr, nullptr, doc, false,
            static_cast<int>(sizeof(Native<LedgerActor>)), slots, nullptr, kNativeModule};
}

ClassHandle correction_log_handle(&describe_correction_log);

}  // namespace

// Returns the one file-local handle, so every caller works with the same class.
ClassHandle& correction_log_class() { return correction_log_handle; }
const stubs::MemberBlock& correction_log_methods() { return log_methods.block(); }

}  // namespace rz::py::stores
