// NativeCorrectionLog: the shared code-correction ledger as an actor whose worker owns
// the ledger connection; every method answers with an asyncio future.
#include "py/corrections.hpp"

#include <array>

#include "core/corrections/ledger.hpp"
#include "core/corrections/rows.hpp"
#include "py/actor_bridge.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"

namespace rz::py::stores {

namespace ledger = core::corrections;

namespace {

using LedgerActor = StoreActor<sq::Connection, std::string>;

sq::StoreResult<sq::Connection> open_ledger(std::string path) { return ledger::open_corrections_db(path); }

const ActorKind<sq::Connection, std::string> kLedgerKind{
    "cannot operate on an unopened correction log: call open() first",
    "open() called again: a correction log opens only once", &open_ledger};

LedgerActor& actor(PyObject* self) { return native<LedgerActor>(self); }

// Rows of the ledger's selections as the core's correction members, `detail` decoded by
// json.loads.
Ref correction_rows_to_dicts(const std::vector<sq::StoreRow>& rows) {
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
            if (member.value == nullptr) continue;
            Ref v = sql_value_to_python(*member.value);
            if (!v) return {};
            if (member.key == "detail") {
                v = Ref::steal(PyObject_CallFunctionObjArgs(loads.get(), v.get(), nullptr));
                if (!v) return {};
            }
            const std::string key(member.key);
            if (PyDict_SetItemString(dict.get(), key.c_str(), v.get()) < 0) return {};
        }
        if (PyList_Append(list.get(), dict.get()) < 0) return {};
    }
    return list;
}

Convert correction_rows_outcome(sq::StoreResult<std::vector<sq::StoreRow>> result) {
    auto shared = std::make_shared<decltype(result)>(std::move(result));
    return [shared]() -> Outcome {
        if (!shared->ok()) return Outcome{{}, store_error_to_python(shared->error())};
        return outcome_of(correction_rows_to_dicts(shared->value()));
    };
}

template <std::size_t N>
std::optional<Bound<N>> bind_method(const char* function, const std::array<Param, N>& params, PyObject* args,
                                    PyObject* kwargs) {
    return rz::py::bind(function, params, args, kwargs);
}

PyObject* log_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"path", true}}};
        auto bound = bind_method("NativeCorrectionLog.__new__()", kParams, args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_str((*bound)[0], "path");
        if (!path) return nullptr;
        return new_native<LedgerActor>(type, std::string(*path), kLedgerKind);
    });
}

PyObject* log_open(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return actor(self).open(); });
}

PyObject* log_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return actor(self).close(); });
}

PyObject* log_append(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 16> kParams{{{"ts_ms", true},
                                                        {"session_id", true},
                                                        {"source", true},
                                                        {"anchor_uuid", true},
                                                        {"incorrect_digest", true},
                                                        {"incorrect_file", true},
                                                        {"incorrect_old", true},
                                                        {"incorrect_new", true},
                                                        {"correction_origin", true},
                                                        {"correction_file", true},
                                                        {"correction_old", true},
                                                        {"correction_new", true},
                                                        {"correction_commit", true},
                                                        {"correction_text", true},
                                                        {"overlap", true},
                                                        {"detail", true}}};
        auto b = bind_method("append()", kParams, args, kwargs);
        if (!b) return nullptr;
        ledger::CorrectionRecord r;
        auto ts = arg_i64((*b)[0], "ts_ms");
        if (!ts) return nullptr;
        r.ts_ms = *ts;
        std::string* texts[] = {&r.session_id, &r.source, &r.anchor_uuid};
        for (int i = 0; i < 3; ++i) {
            auto t = arg_str((*b)[static_cast<std::size_t>(1 + i)], kParams[static_cast<std::size_t>(1 + i)].name);
            if (!t) return nullptr;
            *texts[i] = std::string(*t);
        }
        auto digest = optional_text((*b)[4], "incorrect_digest");
        if (!digest) return nullptr;
        r.incorrect_digest = std::move(*digest);
        std::string* incorrect[] = {&r.incorrect_file, &r.incorrect_old, &r.incorrect_new};
        for (int i = 0; i < 3; ++i) {
            auto t = arg_str((*b)[static_cast<std::size_t>(5 + i)], kParams[static_cast<std::size_t>(5 + i)].name);
            if (!t) return nullptr;
            *incorrect[i] = std::string(*t);
        }
        std::optional<std::string>* corrections[] = {&r.correction_origin, &r.correction_file, &r.correction_old,
                                                     &r.correction_new,    &r.correction_commit, &r.correction_text};
        for (int i = 0; i < 6; ++i) {
            auto t = optional_text((*b)[static_cast<std::size_t>(8 + i)], kParams[static_cast<std::size_t>(8 + i)].name);
            if (!t) return nullptr;
            *corrections[i] = std::move(*t);
        }
        auto overlap = arg_f64((*b)[14], "overlap");
        if (!overlap) return nullptr;
        r.overlap = *overlap;
        // dict() copies a mapping or builds one from pairs; json.dumps with its defaults.
        PyObject* detail_arg = (*b)[15];
        Ref detail = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), detail_arg, nullptr));
        if (!detail) return nullptr;
        Ref json = Ref::steal(PyImport_ImportModule("json"));
        if (!json) return nullptr;
        Ref text = Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", detail.get()));
        if (!text) return nullptr;
        auto detail_json = arg_str(text.get(), "detail");
        if (!detail_json) return nullptr;
        // json.dumps writes NaN and infinities as bare words, which the ledger's JSON
        // queries refuse; refused here, before anything is queued.
        if (ledger::detail_has_non_finite_number(*detail_json))
            return raise(PyExc_ValueError, "detail holds NaN or Infinity, which JSON cannot store");
        r.detail_json = std::string(*detail_json);
        return actor(self).submit([r = std::move(r)](sq::Connection& c) -> Convert {
            auto status = ledger::insert_correction(c, r);
            if (!status.ok()) {
                auto error = std::make_shared<sq::StoreError>(std::move(status).error());
                return [error] { return Outcome{{}, store_error_to_python(*error)}; };
            }
            return [] { return Outcome{Ref::borrow(Py_None), {}}; };
        });
    });
}

// The text-keyed queries: each binds its texts in order and runs one ledger selection.
template <std::size_t N, class Select>
PyObject* text_query(PyObject* self, PyObject* args, PyObject* kwargs, const char* function,
                     const std::array<Param, N>& params, Select select) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method(function, params, args, kwargs);
        if (!b) return nullptr;
        std::array<std::string, N> texts;
        for (std::size_t i = 0; i < N; ++i) {
            auto t = arg_str((*b)[i], params[i].name);
            if (!t) return nullptr;
            texts[i] = std::string(*t);
        }
        return actor(self).submit(
            [texts, select](sq::Connection& c) { return correction_rows_outcome(select(c, texts)); });
    });
}

constexpr std::array<Param, 1> kSessionParams{{{"session_id", true}}};
constexpr std::array<Param, 2> kAnchorParams{{{"session_id", true}, {"anchor_uuid", true}}};
constexpr std::array<Param, 2> kDigestParams{{{"session_id", true}, {"incorrect_digest", true}}};
constexpr std::array<Param, 1> kRepoParams{{{"repo", true}}};

PyObject* log_for_session(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query(self, args, kwargs, "for_session()", kSessionParams,
                      [](const sq::Connection& c, const std::array<std::string, 1>& t) {
                          return ledger::corrections_for_session(c, t[0]);
                      });
}

PyObject* log_for_anchor(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query(self, args, kwargs, "for_anchor()", kAnchorParams,
                      [](const sq::Connection& c, const std::array<std::string, 2>& t) {
                          return ledger::corrections_for_anchor(c, t[0], t[1]);
                      });
}

PyObject* log_by_digest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query(self, args, kwargs, "by_digest()", kDigestParams,
                      [](const sq::Connection& c, const std::array<std::string, 2>& t) {
                          return ledger::corrections_by_digest(c, t[0], t[1]);
                      });
}

PyObject* log_for_repo(PyObject* self, PyObject* args, PyObject* kwargs) {
    return text_query(self, args, kwargs, "for_repo()", kRepoParams,
                      [](const sq::Connection& c, const std::array<std::string, 1>& t) {
                          return ledger::corrections_for_repo(c, t[0]);
                      });
}

PyObject* log_since(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{{{"ts_ms", true}, {"source", false}}};
        auto b = bind_method("since()", kParams, args, kwargs);
        if (!b) return nullptr;
        auto ts = arg_i64((*b)[0], "ts_ms");
        if (!ts) return nullptr;
        auto source = optional_text((*b)[1], "source");
        if (!source) return nullptr;
        return actor(self).submit([t = *ts, source = std::move(*source)](sq::Connection& c) {
            return correction_rows_outcome(ledger::corrections_since_query(c, t, source));
        });
    });
}

PyObject* log_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"statement", true}}};
        auto b = bind_method("sql()", kParams, args, kwargs);
        if (!b) return nullptr;
        auto statement = arg_str((*b)[0], "statement");
        if (!statement) return nullptr;
        return actor(self).submit([s = std::string(*statement)](sq::Connection& c) -> Convert {
            auto rows = std::make_shared<sq::StoreResult<std::vector<sq::StoreRow>>>(sq::query_sql(c, s));
            return [rows]() -> Outcome {
                if (!rows->ok()) return Outcome{{}, store_error_to_python(rows->error())};
                return outcome_of(rows_to_dicts(rows->value()));
            };
        });
    });
}

#define RZ_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn))

PyMethodDef log_methods[] = {
    {"open", RZ_METHOD(log_open), METH_NOARGS, "open($self)\n--\n\n"},
    {"close", RZ_METHOD(log_close), METH_NOARGS, "close($self)\n--\n\n"},
    {"append", RZ_METHOD(log_append), METH_VARARGS | METH_KEYWORDS,
     "append($self, ts_ms, session_id, source, anchor_uuid, incorrect_digest, incorrect_file, incorrect_old, "
     "incorrect_new, correction_origin, correction_file, correction_old, correction_new, correction_commit, "
     "correction_text, overlap, detail)\n--\n\n"},
    {"for_session", RZ_METHOD(log_for_session), METH_VARARGS | METH_KEYWORDS, "for_session($self, session_id)\n--\n\n"},
    {"for_anchor", RZ_METHOD(log_for_anchor), METH_VARARGS | METH_KEYWORDS,
     "for_anchor($self, session_id, anchor_uuid)\n--\n\n"},
    {"by_digest", RZ_METHOD(log_by_digest), METH_VARARGS | METH_KEYWORDS,
     "by_digest($self, session_id, incorrect_digest)\n--\n\n"},
    {"for_repo", RZ_METHOD(log_for_repo), METH_VARARGS | METH_KEYWORDS, "for_repo($self, repo)\n--\n\n"},
    {"since", RZ_METHOD(log_since), METH_VARARGS | METH_KEYWORDS, "since($self, ts_ms, source=None)\n--\n\n"},
    {"sql", RZ_METHOD(log_sql), METH_VARARGS | METH_KEYWORDS, "sql($self, statement)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

ClassDescription describe_correction_log() {
    auto slots = native_slots<LedgerActor>();
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&log_new)});
    slots.push_back({Py_tp_methods, log_methods});
    return {"NativeCorrectionLog", nullptr, nullptr, "NativeCorrectionLog(path)\n--\n\n", false,
            static_cast<int>(sizeof(Native<LedgerActor>)), slots, nullptr, kNativeModule};
}

ClassHandle correction_log_handle(&describe_correction_log);

}  // namespace

ClassHandle& correction_log_class() { return correction_log_handle; }

}  // namespace rz::py::stores
