// NativeFeedbackStore: the feedback store as an actor whose worker owns the store's
// FeedbackDb; arguments are converted here, the SQL runs in core/feedback.
#include "py/feedback.hpp"

#include <array>
#include <type_traits>

#include "core/feedback/store.hpp"
#include "py/actor_bridge.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"

// The declarations of NativeFeedbackStore's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Turns Python calls on a feedback store into jobs for a database worker, and the jobs' results
// back into Python objects. Constexpr records hold the method names, parameters and result types,
// and they feed both argument binding and the method table, so slot numbers in the functions
// follow the order of the parameter arrays. A database method copies its arguments into plain C++
// values, submits a closure over them and hands the core result to result_outcome with a
// converter. The constructor just fills a config; open() has to come before database work. A bad
// argument returns null before anything is submitted.
constexpr ParameterRecord kNativeFeedbackStoreNewParams[] = {
    {"path", &param<Str>},
    {"schema_identity", &param<Str>},
    {"schema_ddl", &param<Str>},
    {"event_columns", &param<Vec<Str>>},
    {"extension_paths", &param<Vec<Str>>},
    {"verdict_table", &param<Str>},
    {"accepted_column", &param<Str>},
    {"summary_column", &param<Str>},
    {"event_filter", &param<Opt<Str>>},
    {"readonly", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
    {"busy_timeout_ms", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr MethodRecord kNativeFeedbackStoreNew{"__new__", kNativeFeedbackStoreNewParams, &result<DefaultCls<"NativeFeedbackStore">>, {}, MethodKind::Constructor};
// The result is given as literal type text, followed by the modules that text names. A result that
// mentions typing.Any therefore lists "typing" as well as "asyncio".
constexpr MethodRecord kNativeFeedbackStoreOpen{"open", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreClose{"close", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
// The same two slots, in the same order, as the execute parameters below, because statement_args
// reads slots 0 and 1 for both methods. A change to one array has to be made in the other.
constexpr ParameterRecord kNativeFeedbackStoreSqlParams[] = {
    {"statement", &param<Str>},
    {"params", &param<Opt<Vec<Any>>>, &default_none, &default_type_module<Opt<Vec<Any>>>},
};
constexpr MethodRecord kNativeFeedbackStoreSql{"sql", kNativeFeedbackStoreSqlParams, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreExecuteParams[] = {
    {"statement", &param<Str>},
    {"params", &param<Opt<Vec<Any>>>, &default_none, &default_type_module<Opt<Vec<Any>>>},
};
constexpr MethodRecord kNativeFeedbackStoreExecute{"execute", kNativeFeedbackStoreExecuteParams, &written<"asyncio.Future[int]", "asyncio">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreExecutemanyParams[] = {
    {"statement", &param<Str>},
    {"seq", &param<Vec<Vec<Any>>>},
};
constexpr MethodRecord kNativeFeedbackStoreExecutemany{"executemany", kNativeFeedbackStoreExecutemanyParams, &written<"asyncio.Future[int]", "asyncio">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreExecutescriptParams[] = {
    {"script", &param<Str>},
};
constexpr MethodRecord kNativeFeedbackStoreExecutescript{"executescript", kNativeFeedbackStoreExecutescriptParams, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreLastInsertRowid{"last_insert_rowid", {}, &written<"asyncio.Future[int]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreBeginImmediate{"begin_immediate", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreCommit{"commit", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreRollback{"rollback", {}, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreInsertCandidatesParams[] = {
    {"rows", &param<Vec<Vec<Any>>>},
    {"extras", &param<Opt<Vec<Vec<Any>>>>, &default_none, &default_type_module<Opt<Vec<Vec<Any>>>>},
};
constexpr MethodRecord kNativeFeedbackStoreInsertCandidates{"insert_candidates", kNativeFeedbackStoreInsertCandidatesParams, &written<"asyncio.Future[list[str]]", "asyncio">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreRecordFileParams[] = {
    {"path", &param<Str>},
    {"mtime", &param<Float>},
};
constexpr MethodRecord kNativeFeedbackStoreRecordFile{"record_file", kNativeFeedbackStoreRecordFileParams, &written<"asyncio.Future[None]", "asyncio">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreFileMtimes{"file_mtimes", {}, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance};
// The tuple inside the future has to keep the shape that store_stats builds: two integers, then a
// list of dicts.
constexpr MethodRecord kNativeFeedbackStoreStats{"stats", {}, &written<"asyncio.Future[tuple[int, int, list[dict[str, typing.Any]]]]", "asyncio", "typing">, {}, MethodKind::Instance};
// The default of 20 appears again as the starting value of `limit` in store_recent, which is what
// an omitted argument really uses. Change both together, or the declaration and the behaviour
// drift apart.
constexpr ParameterRecord kNativeFeedbackStoreRecentParams[] = {
    {"source_kind", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"limit", &param<Int>, &default_signed<20>, &default_type_module<Int>},
};
constexpr MethodRecord kNativeFeedbackStoreRecent{"recent", kNativeFeedbackStoreRecentParams, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreEventsParams[] = {
    {"source_kind", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr MethodRecord kNativeFeedbackStoreEvents{"events", kNativeFeedbackStoreEventsParams, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance};
constexpr MethodRecord kNativeFeedbackStoreDedupKeys{"dedup_keys", {}, &written<"asyncio.Future[list[str]]", "asyncio">, {}, MethodKind::Instance};
// store_record_verdict reads these by position, 0 for dedup_key up to 11 for judged_at, so a new
// parameter in the middle shifts the slots after it. canonical_key may be None but has no default,
// so the caller still has to pass it.
constexpr ParameterRecord kNativeFeedbackStoreRecordVerdictParams[] = {
    {"dedup_key", &param<Str>},
    {"role", &param<Str>},
    {"prompt_version", &param<Int>},
    {"model", &param<Str>},
    {"category", &param<Str>},
    {"accepted", &param<Bool>},
    {"summary", &param<Str>},
    {"confidence", &param<Float>},
    {"rationale", &param<Str>},
    {"canonical_key", &param<Opt<Str>>},
    {"fidelity", &param<Str>},
    {"judged_at", &param<Str>},
};
constexpr MethodRecord kNativeFeedbackStoreRecordVerdict{"record_verdict", kNativeFeedbackStoreRecordVerdictParams, &written<"asyncio.Future[bool]", "asyncio">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreUnjudgedParams[] = {
    {"role", &param<Str>},
    {"prompt_version", &param<Int>},
    {"refresh_summary", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
    {"limit", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
    {"offset", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr MethodRecord kNativeFeedbackStoreUnjudged{"unjudged", kNativeFeedbackStoreUnjudgedParams, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreJudgedParams[] = {
    {"role", &param<Str>},
    {"prompt_version", &param<Int>},
};
constexpr MethodRecord kNativeFeedbackStoreJudged{"judged", kNativeFeedbackStoreJudgedParams, &written<"asyncio.Future[list[dict[str, typing.Any]]]", "asyncio", "typing">, {}, MethodKind::Instance};
// `query` is declared as a sequence of integers, and byte_sequence also takes a bytes object
// directly. Both end up as the same string of raw bytes.
constexpr ParameterRecord kNativeFeedbackStoreSuggestCanonicalKeysParams[] = {
    {"query", &param<Vec<Int>>},
    {"prompt_version", &param<Int>},
    {"k", &param<Int>},
};
// Each tuple is key, score and evidence list, in the order in which store_suggest_canonical_keys
// packs them.
constexpr MethodRecord kNativeFeedbackStoreSuggestCanonicalKeys{"suggest_canonical_keys", kNativeFeedbackStoreSuggestCanonicalKeysParams, &written<"asyncio.Future[list[tuple[str, float, list[str]]]]", "asyncio">, {}, MethodKind::Instance};
constexpr ParameterRecord kNativeFeedbackStoreNearDuplicateKeysParams[] = {
    {"prompt_version", &param<Int>},
    {"threshold", &param<Float>},
};
constexpr MethodRecord kNativeFeedbackStoreNearDuplicateKeys{"near_duplicate_keys", kNativeFeedbackStoreNearDuplicateKeysParams, &written<"asyncio.Future[list[tuple[str, str, float]]]", "asyncio">, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::stores {

namespace fb = core::feedback;

namespace {

// A template argument of the bind_method calls, next to the method's record. It repeats the class
// name used in the constructor record, the method table and the class description, so a rename has
// to touch them all.
constexpr stubs::Lit kStoreClass = "NativeFeedbackStore";

using FeedbackActor = StoreActor<fb::FeedbackDb, fb::FeedbackStoreConfig>;

// What sets this store apart from other users of StoreActor: the message for work requested before
// open(), the message for a second open(), and the function that turns the config into a
// FeedbackDb.
const ActorKind<fb::FeedbackDb, fb::FeedbackStoreConfig> kFeedbackKind{
    "cannot operate on an unopened feedback store: call open() first",
    "open() called again: a feedback store opens only once", &fb::open_feedback_db};

// Reaches the actor held inside the Python object. The methods use it on the calling side to
// submit work; no job captures `self`, and jobs get at the database through their `db` parameter
// alone.
FeedbackActor& feedback_actor(PyObject* self) { return native<FeedbackActor>(self); }

// The outcome of a core result, converted by `to_python` with the interpreter attached.
template <class T, class F>
Convert result_outcome(sq::StoreResult<T> result, F to_python) {
    // The result moves into shared storage so that the returned closure owns it after the job has
    // ended. Copies of the closure then share one result, and large row sets are not duplicated.
    auto shared = std::make_shared<sq::StoreResult<T>>(std::move(result));
    return [shared, to_python]() -> Outcome {
        // A core failure becomes a Python exception here, during conversion, and not inside the
        // job. The value half of the outcome stays empty and `to_python` is not run, so converters
        // can assume a successful result.
        if (!shared->ok()) return Outcome{{}, store_error_to_python(shared->error())};
        auto converted = to_python(shared->value());
        // The shared converters give a new reference as a bare pointer.
        if constexpr (std::is_same_v<decltype(converted), PyObject*>) return outcome_of(Ref::steal(converted));
        else return outcome_of(std::move(converted));
    };
}

// For operations that succeed without a value: their future resolves to None. The Unit parameter
// is there to fit the converter signature that result_outcome calls.
Ref none_of(const core::support::Unit&) { return Ref::borrow(Py_None); }
Ref texts_of(const std::vector<std::string>& texts) {
    // Starts empty and grows by appending, so a failure halfway leaves no unfilled slots in the
    // list. An empty vector gives an empty list, not None.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return {};
    for (const auto& t : texts) {
        Ref item = Ref::steal(text_to_py(t));
        // PyList_Append takes its own reference, so `item` can drop its one at the end of each
        // turn. On failure the empty Ref reports the error, and the partly filled list is released
        // by its own Ref.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
    }
    return list;
}

// A sequence of rows, each a sequence of SQL values.
std::optional<fb::ValueRows> value_rows(PyObject* value, const char* name) {
    // `name` is the Python argument name, passed down so that an error in the sequence or in one
    // of its rows points at the argument the caller wrote.
    if (!check_sequence(value, name)) return std::nullopt;
    // All rows are converted before the caller submits its job. A bad value in the last row
    // therefore stops the call before the first row has reached the database.
    return read_sequence<std::vector<sq::SqlValue>>(value, name,
                                                    [&](PyObject* row) { return bind_sql_parameters(row, name); });
}

// The bytes of a sequence of integers 0..255 (bytes, bytearray, a list); a str is refused.
std::optional<std::string> byte_sequence(PyObject* value, const char* name) {
    // A bytes object is copied in one step. A bytearray is not a bytes object, so it takes the
    // slower path below, item by item, with the same result.
    if (PyBytes_Check(value)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(value, &data, &len) < 0) return std::nullopt;
        // The explicit length keeps zero bytes inside the data, which a plain C string copy would
        // cut short. The copy is also needed because `data` points into the Python object, while
        // the job runs later.
        return std::string(data, static_cast<std::size_t>(len));
    }
    if (!check_sequence(value, name)) return std::nullopt;
    std::string out;
    // Returning false from the item callback ends the walk with the Python error already set, and
    // the bytes gathered so far are dropped.
    const bool read = for_each_sequence_item(
        value, name,
        [&](Ref item) {
            auto byte = arg_u64(item.get(), name);
            if (!byte) return false;
            // The upper limit needs its own test because the integer is read as 64 bits wide. 255
            // is kept, while 256 raises OverflowError; without the test the cast below would
            // silently turn 256 into 0.
            if (*byte > 255) {
                raise(PyExc_OverflowError, std::string("argument '") + name + "': byte value out of range 0..=255");
                return false;
            }
            // Where char is signed, 200 is stored as -56, but the bit pattern is still 0xC8, so
            // the core code receives the intended byte.
            out.push_back(static_cast<char>(*byte));
            return true;
        },
        [&](Py_ssize_t length) { out.reserve(reserve_hint(length)); });
    if (!read) return std::nullopt;
    return out;
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Slot i of `b` is entry i of the constructor's parameter array. An empty slot stands for
        // an optional argument without a value, which is why slots 9 and 10 are tested before they
        // are read.
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreNew>(args, kwargs);
        if (!b) return nullptr;
        fb::FeedbackStoreConfig config;
        // The pointers follow slots 0 to 2, so one loop can fill three fields and take the name
        // for errors from the parameter record. The order here has to match that array.
        std::string* texts[] = {&config.path, &config.schema_identity, &config.schema_ddl};
        for (std::size_t i = 0; i < 3; ++i) {
            auto t = arg_str((*b)[i], stubs::kNativeFeedbackStoreNewParams[i].name.data);
            if (!t) return nullptr;
            *texts[i] = std::move(*t);
        }
        auto columns = str_sequence((*b)[3], "event_columns");
        if (!columns) return nullptr;
        config.event_columns = std::move(*columns);
        auto extensions = str_sequence((*b)[4], "extension_paths");
        if (!extensions) return nullptr;
        config.extension_paths = std::move(*extensions);
        // The same scheme, shifted by five: i = 1 reads slot 6, accepted_column, and stores it
        // through names[1]. Inserting a parameter before verdict_table means changing the offset
        // in both places in the loop.
        std::string* names[] = {&config.verdict_table, &config.accepted_column, &config.summary_column};
        for (std::size_t i = 0; i < 3; ++i) {
            auto t = arg_str((*b)[5 + i], stubs::kNativeFeedbackStoreNewParams[5 + i].name.data);
            if (!t) return nullptr;
            *names[i] = std::move(*t);
        }
        // Two levels of optional: an empty outer one means the conversion failed with an error
        // set, an empty inner one means that the caller passed None. Testing the outer level alone
        // lets None through as a valid choice.
        auto filter = optional_text((*b)[8], "event_filter");
        if (!filter) return nullptr;
        config.event_filter = std::move(*filter);
        // Without a value the config keeps the default of its own member, and the same holds for
        // the timeout below.
        if ((*b)[9]) {
            auto ro = arg_bool((*b)[9], "readonly");
            if (!ro) return nullptr;
            config.readonly = *ro;
        }
        if ((*b)[10]) {
            auto timeout = arg_u64((*b)[10], "busy_timeout_ms");
            if (!timeout) return nullptr;
            config.busy_timeout_ms = *timeout;
        }
        // The database is not touched here, so a wrong path shows up when open() is awaited, not
        // when the object is constructed. The config moves into the new instance, and open() uses
        // it later.
        return new_native<FeedbackActor>(type, std::move(config), kFeedbackKind);
    });
}

PyObject* store_open(PyObject* self, PyObject*) {
    // Goes to the actor's own open() and not through submit, since there is no FeedbackDb yet for
    // a job to receive.
    return guarded([&]() -> PyObject* { return feedback_actor(self).open(); });
}
PyObject* store_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return feedback_actor(self).close(); });
}

// statement and optional params, shared by sql and execute.
template <const stubs::MethodRecord& R>
std::optional<std::pair<std::string, std::vector<sq::SqlValue>>> statement_args(PyObject* args, PyObject* kwargs) {
    // The record is a template parameter so that sql and execute each bind against their own
    // declaration while sharing the conversion code.
    auto b = bind_method<kStoreClass, R>(args, kwargs);
    if (!b) return std::nullopt;
    auto statement = arg_str((*b)[0], "statement");
    if (!statement) return std::nullopt;
    std::vector<sq::SqlValue> params;
    // Omitted `params` leave the vector empty, so the statement runs with no bound values.
    if ((*b)[1]) {
        auto values = bind_sql_parameters((*b)[1], "params");
        if (!values) return std::nullopt;
        params = std::move(*values);
    }
    // Both halves are owned C++ values with no link to the Python arguments, so the pair can
    // outlive the call that made it.
    return std::make_pair(std::string(*statement), std::move(params));
}

PyObject* store_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto a = statement_args<stubs::kNativeFeedbackStoreSql>(args, kwargs);
        if (!a) return nullptr;
        // The init-capture moves the pair into the closure. Capturing by reference would leave the
        // job with dangling data, since this function returns before the future is resolved.
        return feedback_actor(self).submit([a = std::move(*a)](fb::FeedbackDb& db) {
            return result_outcome(sq::query_sql(db.connection, a.first, a.second), &rows_to_dicts);
        });
    });
}

PyObject* store_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto a = statement_args<stubs::kNativeFeedbackStoreExecute>(args, kwargs);
        if (!a) return nullptr;
        return feedback_actor(self).submit([a = std::move(*a)](fb::FeedbackDb& db) {
            // Differs from sql in what comes back: an integer from execute_sql in place of result
            // rows. Rows that a statement yields are not returned this way.
            return result_outcome(sq::execute_sql(db.connection, a.first, a.second), &int_to_py);
        });
    });
}

PyObject* store_executemany(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreExecutemany>(args, kwargs);
        if (!b) return nullptr;
        auto statement = arg_str((*b)[0], "statement");
        if (!statement) return nullptr;
        auto rows = value_rows((*b)[1], "seq");
        if (!rows) return nullptr;
        return feedback_actor(self).submit([s = std::string(*statement), rows = std::move(*rows)](fb::FeedbackDb& db) {
            // No transaction of its own: the executions before a failure keep their effect.
            auto run = [&]() -> sq::StoreResult<std::int64_t> {
                std::int64_t total = 0;
                // An empty `seq` gives 0 before the statement is prepared, so its SQL is not
                // checked in that case.
                if (rows.empty()) return total;
                // One prepared statement serves all the rows, which avoids parsing the SQL again
                // for each. RZ_TRY leaves `run` with the error at the first failure, so the caller
                // gets the exception and not the partial total.
                auto statement = RZ_TRY(sq::PreparedStatement::prepare(db.connection, s));
                // Adds up what the executions return: three rows giving 1, 0 and 2 resolve the
                // future to 3.
                for (const auto& params : rows) total += RZ_TRY(statement.execute(params));
                return total;
            };
            return result_outcome(run(), &int_to_py);
        });
    });
}

PyObject* store_executescript(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreExecutescript>(args, kwargs);
        if (!b) return nullptr;
        auto script = arg_str((*b)[0], "script");
        if (!script) return nullptr;
        return feedback_actor(self).submit([s = std::string(*script)](fb::FeedbackDb& db) {
            return result_outcome(fb::execute_script_outside_transaction(db, s), &none_of);
        });
    });
}

template <sq::StoreStatus (*Op)(fb::FeedbackDb&)>
PyObject* store_transaction_step(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // `Op` is a template parameter, so the lambda needs no capture and begin, commit and
        // rollback share this body. Each step is a job of its own on the same FeedbackDb, so a
        // transaction stays open between jobs until commit or rollback is submitted.
        return feedback_actor(self).submit([](fb::FeedbackDb& db) { return result_outcome(Op(db), &none_of); });
    });
}

PyObject* store_last_insert_rowid(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return feedback_actor(self).submit([](fb::FeedbackDb& db) {
            // Reading the row id yields a plain number and not a result, so it is wrapped as a
            // success to fit result_outcome. The value belongs to the connection: an insert by
            // another job in between changes the answer.
            return result_outcome(sq::StoreResult<std::int64_t>(sq::last_insert_rowid(db.connection)), &int_to_py);
        });
    });
}

PyObject* store_record_file(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreRecordFile>(args, kwargs);
        if (!b) return nullptr;
        auto path = arg_str((*b)[0], "path");
        if (!path) return nullptr;
        auto mtime = arg_real((*b)[1], "mtime");
        if (!mtime) return nullptr;
        // Path and time are captured by value, because the locals and the Python arguments may be
        // gone when the job runs.
        return feedback_actor(self).submit([p = std::string(*path), m = *mtime](fb::FeedbackDb& db) {
            return result_outcome(fb::record_file(db, p, m), &none_of);
        });
    });
}

PyObject* store_file_mtimes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return feedback_actor(self).submit([](fb::FeedbackDb& db) { return result_outcome(fb::list_file_mtimes(db), &rows_to_dicts); });
    });
}

PyObject* store_stats(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return feedback_actor(self).submit([](fb::FeedbackDb& db) {
            return result_outcome(fb::store_stats(db), [](const fb::StoreStats& s) -> Ref {
                // The list is built first so that a failure returns before there is a tuple to
                // clean up.
                Ref kinds = rows_to_dicts(s.per_source_kind);
                if (!kinds) return {};
                // "L" reads a long long from a variable argument list, where nothing is converted
                // automatically, hence the casts. "O" takes a new reference, so `kinds` still
                // releases its own one.
                return Ref::steal(Py_BuildValue("(LLO)", static_cast<long long>(s.events),
                                                static_cast<long long>(s.files), kinds.get()));
            });
        });
    });
}

PyObject* store_record_verdict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreRecordVerdict>(args, kwargs);
        if (!b) return nullptr;
        fb::VerdictRow v;
        // One temporary serves all the text arguments: each test assigns it, and the following
        // line moves the text out before the next assignment overwrites it. Keep these pairs
        // together when adding a field.
        std::optional<std::string> t;
        if (!(t = arg_str((*b)[0], "dedup_key"))) return nullptr;
        v.dedup_key = std::move(*t);
        if (!(t = arg_str((*b)[1], "role"))) return nullptr;
        v.role = std::move(*t);
        auto pv = arg_i64((*b)[2], "prompt_version");
        if (!pv) return nullptr;
        v.prompt_version = *pv;
        if (!(t = arg_str((*b)[3], "model"))) return nullptr;
        v.model = std::move(*t);
        if (!(t = arg_str((*b)[4], "category"))) return nullptr;
        v.category = std::move(*t);
        auto accepted = arg_bool((*b)[5], "accepted");
        if (!accepted) return nullptr;
        v.accepted = *accepted;
        if (!(t = arg_str((*b)[6], "summary"))) return nullptr;
        v.summary = std::move(*t);
        auto confidence = arg_real((*b)[7], "confidence");
        if (!confidence) return nullptr;
        v.confidence = *confidence;
        if (!(t = arg_str((*b)[8], "rationale"))) return nullptr;
        v.rationale = std::move(*t);
        // None is a valid answer here and reaches the row as an empty optional; an empty outer
        // optional means the argument could not be converted.
        auto key = optional_text((*b)[9], "canonical_key");
        if (!key) return nullptr;
        v.canonical_key = std::move(*key);
        if (!(t = arg_str((*b)[10], "fidelity"))) return nullptr;
        v.fidelity = std::move(*t);
        if (!(t = arg_str((*b)[11], "judged_at"))) return nullptr;
        v.judged_at = std::move(*t);
        return feedback_actor(self).submit([v = std::move(v)](fb::FeedbackDb& db) {
            // The future gives True or False according to the flag the core function returns, so
            // the caller can tell whether the call changed anything.
            return result_outcome(fb::record_verdict(db, v), [](bool changed) { return Ref::borrow(changed ? Py_True : Py_False); });
        });
    });
}

PyObject* store_judged(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreJudged>(args, kwargs);
        if (!b) return nullptr;
        auto role = arg_str((*b)[0], "role");
        if (!role) return nullptr;
        auto pv = arg_i64((*b)[1], "prompt_version");
        if (!pv) return nullptr;
        return feedback_actor(self).submit([r = std::string(*role), p = *pv](fb::FeedbackDb& db) {
            return result_outcome(fb::judged(db, r, p), &rows_to_dicts);
        });
    });
}

PyObject* store_unjudged(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreUnjudged>(args, kwargs);
        if (!b) return nullptr;
        auto role = arg_str((*b)[0], "role");
        if (!role) return nullptr;
        auto pv = arg_i64((*b)[1], "prompt_version");
        if (!pv) return nullptr;
        // Matches the default declared in the parameter record, and is used when the slot is
        // empty.
        bool refresh = false;
        if ((*b)[2]) {
            auto r = arg_bool((*b)[2], "refresh_summary");
            if (!r) return nullptr;
            refresh = *r;
        }
        std::optional<std::int64_t> limit, offset;
        // Assigns and tests in one expression: an empty slot skips the conversion and leaves
        // `limit` unset, while a value that cannot be converted ends the call. The core function
        // thus receives "no limit" as an empty optional, not as a special number. `offset` works
        // the same way.
        if ((*b)[3] && !(limit = arg_i64((*b)[3], "limit"))) return nullptr;
        if ((*b)[4] && !(offset = arg_i64((*b)[4], "offset"))) return nullptr;
        return feedback_actor(self).submit([r = std::string(*role), p = *pv, refresh, limit, offset](fb::FeedbackDb& db) {
            return result_outcome(fb::unjudged(db, r, p, refresh, limit, offset), &rows_to_dicts);
        });
    });
}

PyObject* store_insert_candidates(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreInsertCandidates>(args, kwargs);
        if (!b) return nullptr;
        auto rows = value_rows((*b)[0], "rows");
        if (!rows) return nullptr;
        // Stays unset when `extras` has no value, which the core function can tell apart from an
        // empty sequence: `extras=[]` arrives as a present value with zero rows.
        std::optional<fb::ValueRows> extras;
        if ((*b)[1] && !(extras = value_rows((*b)[1], "extras"))) return nullptr;
        return feedback_actor(self).submit([rows = std::move(*rows), extras = std::move(extras)](fb::FeedbackDb& db) {
            return result_outcome(fb::insert_candidates(db, rows, extras), &texts_of);
        });
    });
}

PyObject* store_events(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreEvents>(args, kwargs);
        if (!b) return nullptr;
        auto kind = optional_text((*b)[0], "source_kind");
        if (!kind) return nullptr;
        // The inner optional is passed on as it is, so a call without a source kind reaches the
        // core function as an empty optional and not as an empty string.
        return feedback_actor(self).submit([k = std::move(*kind)](fb::FeedbackDb& db) {
            return result_outcome(fb::events(db, k), &rows_to_dicts);
        });
    });
}

PyObject* store_recent(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreRecent>(args, kwargs);
        if (!b) return nullptr;
        auto kind = optional_text((*b)[0], "source_kind");
        if (!kind) return nullptr;
        // Looks at the raw arguments, where an explicit None can still be told from an omitted
        // argument. recent(limit=None) is refused as not an int, while recent() goes on with 20.
        if (passed_none(args, kwargs, 1, "limit")) {
            raise_not_instance(Py_None, "int", "limit");
            return nullptr;
        }
        std::int64_t limit = 20;
        if ((*b)[1]) {
            auto l = arg_i64((*b)[1], "limit");
            if (!l) return nullptr;
            limit = *l;
        }
        // Range checks are not made here: zero or a negative limit is handed to the core function
        // unchanged.
        return feedback_actor(self).submit([k = std::move(*kind), limit](fb::FeedbackDb& db) {
            return result_outcome(fb::recent(db, k, limit), &rows_to_dicts);
        });
    });
}

PyObject* store_dedup_keys(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return feedback_actor(self).submit([](fb::FeedbackDb& db) { return result_outcome(fb::dedup_keys(db), &texts_of); });
    });
}

PyObject* store_near_duplicate_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreNearDuplicateKeys>(args, kwargs);
        if (!b) return nullptr;
        auto pv = arg_i64((*b)[0], "prompt_version");
        if (!pv) return nullptr;
        auto threshold = arg_real((*b)[1], "threshold");
        if (!threshold) return nullptr;
        return feedback_actor(self).submit([p = *pv, t = *threshold](fb::FeedbackDb& db) {
            return result_outcome(fb::near_duplicate_keys(db, p, t),
                                  [](const std::vector<fb::NearDuplicatePair>& pairs) -> Ref {
                                      Ref list = Ref::steal(PyList_New(0));
                                      if (!list) return {};
                                      for (const auto& pair : pairs) {
                                          // "s#" takes a pointer and a Py_ssize_t length, so keys
                                          // need no terminator and may contain zero bytes. A pair
                                          // "a", "b" with similarity 0.5 becomes ('a', 'b', 0.5).
                                          // Text that is not valid UTF-8 makes the call return
                                          // null, which the next test catches.
                                          Ref item = Ref::steal(Py_BuildValue(
                                              "(s#s#d)", pair.first.data(), static_cast<Py_ssize_t>(pair.first.size()),
                                              pair.second.data(), static_cast<Py_ssize_t>(pair.second.size()),
                                              pair.similarity));
                                          if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
                                      }
                                      return list;
                                  });
        });
    });
}

PyObject* store_suggest_canonical_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<kStoreClass, stubs::kNativeFeedbackStoreSuggestCanonicalKeys>(args, kwargs);
        if (!b) return nullptr;
        // Turns bytes or a list of integers into one byte string; the length is not checked here.
        auto query = byte_sequence((*b)[0], "query");
        if (!query) return nullptr;
        auto pv = arg_i64((*b)[1], "prompt_version");
        if (!pv) return nullptr;
        auto k = arg_u64((*b)[2], "k");
        if (!k) return nullptr;
        return feedback_actor(self).submit([q = std::move(*query), p = *pv, k = *k](fb::FeedbackDb& db) {
            return result_outcome(fb::suggest_canonical_keys(db, q, p, k),
                                  [](const std::vector<fb::CanonicalKeySuggestion>& suggestions) -> Ref {
                                      Ref list = Ref::steal(PyList_New(0));
                                      if (!list) return {};
                                      for (const auto& s : suggestions) {
                                          // The evidence list is made before its tuple, so a
                                          // failure leaves just the outer list to release, which
                                          // its Ref does.
                                          Ref evidence = texts_of(s.evidence);
                                          if (!evidence) return {};
                                          // "O" adds a reference of its own to the evidence list,
                                          // so `evidence` may let go at the end of the turn while
                                          // the tuple keeps the list alive.
                                          Ref item = Ref::steal(Py_BuildValue(
                                              "(s#dO)", s.canonical_key.data(),
                                              static_cast<Py_ssize_t>(s.canonical_key.size()), s.score, evidence.get()));
                                          if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
                                      }
                                      return list;
                                  });
        });
    });
}

// A row joins a record to its function. METH_NOARGS marks the functions that take two parameters;
// the rows without it take keywords as a third. The flag has to fit the signature, since cfunc
// hides the real type from the compiler. The constructor row has no function because store_new is
// installed as a type slot below.
const NativeMethods store_methods{&stubs::class_identity<"", "NativeFeedbackStore">,
                                  {
                                      {stubs::kNativeFeedbackStoreNew},
                                      {stubs::kNativeFeedbackStoreOpen, cfunc(&store_open), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreClose, cfunc(&store_close), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreSql, cfunc(&store_sql)},
                                      {stubs::kNativeFeedbackStoreExecute, cfunc(&store_execute)},
                                      {stubs::kNativeFeedbackStoreExecutemany, cfunc(&store_executemany)},
                                      {stubs::kNativeFeedbackStoreExecutescript, cfunc(&store_executescript)},
                                      {stubs::kNativeFeedbackStoreLastInsertRowid, cfunc(&store_last_insert_rowid), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreBeginImmediate, cfunc(&store_transaction_step<&fb::begin_immediate>), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreCommit, cfunc(&store_transaction_step<&fb::commit>), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreRollback, cfunc(&store_transaction_step<&fb::rollback>), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreInsertCandidates, cfunc(&store_insert_candidates)},
                                      {stubs::kNativeFeedbackStoreRecordFile, cfunc(&store_record_file)},
                                      {stubs::kNativeFeedbackStoreFileMtimes, cfunc(&store_file_mtimes), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreStats, cfunc(&store_stats), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreRecent, cfunc(&store_recent)},
                                      {stubs::kNativeFeedbackStoreEvents, cfunc(&store_events)},
                                      {stubs::kNativeFeedbackStoreDedupKeys, cfunc(&store_dedup_keys), METH_NOARGS},
                                      {stubs::kNativeFeedbackStoreRecordVerdict, cfunc(&store_record_verdict)},
                                      {stubs::kNativeFeedbackStoreUnjudged, cfunc(&store_unjudged)},
                                      {stubs::kNativeFeedbackStoreJudged, cfunc(&store_judged)},
                                      {stubs::kNativeFeedbackStoreSuggestCanonicalKeys, cfunc(&store_suggest_canonical_keys)},
                                      {stubs::kNativeFeedbackStoreNearDuplicateKeys, cfunc(&store_near_duplicate_keys)},
                                  },
                                  {__FILE__, __LINE__}};

ClassDescription describe_feedback_store() {
    const char* doc = store_methods.class_doc("NativeFeedbackStore");
    auto slots = native_slots<FeedbackActor>();
    // Construction goes through tp_new, so the config is complete as soon as the object exists and
    // no separate __init__ step is needed here.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&store_new)});
    slots.push_back({Py_tp_methods, store_methods.table()});
    // The instance size has to be that of Native<FeedbackActor>, the same layout that
    // feedback_actor reads and new_native fills; a smaller size would put the actor beyond the
    // allocated object.
    return {"NativeFeedbackStore",
            nullptr,
            nullptr,
            doc,
            false,
            static_cast<int>(sizeof(Native<FeedbackActor>)),
            slots,
            nullptr,
            kNativeModule};
}

// Defined after store_methods, which the describe function reads. Objects in one source file are
// initialised in order of definition, so the table is ready by then.
ClassHandle feedback_store_handle(&describe_feedback_store);

}  // namespace

// Returns a reference to the one handle, which is otherwise hidden in the unnamed namespace, so
// all callers work with the same class object.
ClassHandle& feedback_store_class() { return feedback_store_handle; }
// Gives out the declarations gathered from the method table, so a method missing from the table is
// missing here too.
const stubs::MemberBlock& feedback_store_methods() { return store_methods.block(); }

}  // namespace rz::py::stores
