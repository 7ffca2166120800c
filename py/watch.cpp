// WatchTailer: one follower state per object, advanced by `tick` (one poll of the roots,
// with the interpreter lock released) and read by `snapshot`. A second call that finds the
// follower in use fails at once instead of waiting, so a poll never blocks another thread.
#include "py/watch.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/parse/watch_reader.hpp"
#include "core/watch/watch.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/events.hpp"

// The declarations of WatchTailer's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Lets Python follow transcript files by repeated polling, with the follower's state kept inside
// the Python object between calls. A tick takes the state exclusively, reads its arguments, polls
// without the interpreter lock and, with the lock back, turns the new entries into tuples. A
// snapshot takes the state shared and copies it into dicts. An atomic counter guards the state,
// because the interpreter lock does not protect it during a poll, and a Borrow object gives its
// hold back on every way out of the call.
constexpr char kWatchTailerTickDoc[] =
    "Run one poll step over `roots`, returning `(path, session_id,\n"
    "is_sidechain, event)` tuples for each freshly appended entry.";
constexpr char kWatchTailerSnapshotDoc[] =
    "The Python `TailState` projection of the follower: a dict with \"primed\" (bool) and\n"
    "\"cursors\", mapping each followed path to a dict with \"offset\" (int), \"size\" (int),\n"
    "\"mtime\" (float), \"session_id\" (str or None) and \"seen\" (list of str, oldest first).";
constexpr MethodRecord kWatchTailerNew{"__new__", {}, &result<DefaultCls<"WatchTailer">>, {}, MethodKind::Constructor};
// tailer_tick reads roots at position 0 and from_start at position 1, and passes that 1 again when
// it looks for an explicit None, so the order must stay in step with it.
constexpr ParameterRecord kWatchTailerTickParams[] = {
    {"roots", &param<Vec<Str>>},
    {"from_start", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
};
constexpr MethodRecord kWatchTailerTick{"tick", kWatchTailerTickParams, &written<"list[tuple[str, str, bool, re_zizavezozi.models.TranscriptEvent]]", "re_zizavezozi.models">, kWatchTailerTickDoc, MethodKind::Instance};
constexpr MethodRecord kWatchTailerSnapshot{"snapshot", {}, &written<"dict[str, typing.Any]", "typing">, kWatchTailerSnapshotDoc, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace watch = core::watch;

namespace {

constexpr stubs::Lit kTailerClass = "WatchTailer";

using detail::fixed_dict;

struct TailerValue {
    watch::WatchState state;
    // -1 while a tick holds the state; otherwise the number of snapshots reading it.
    std::atomic<int> borrows{0};
};

// The follower held exclusively (by a tick) or shared (by snapshots) for a scope.
class Borrow {
public:
    // Succeeds only from 0, moving the counter to -1 in one atomic step. A running tick (-1) or a
    // running snapshot (1 or more) makes it raise RuntimeError and return an empty optional.
    static std::optional<Borrow> exclusive(TailerValue& tailer) {
        int expected = 0;
        if (!tailer.borrows.compare_exchange_strong(expected, -1)) {
            raise(PyExc_RuntimeError, "Already borrowed");
            return std::nullopt;
        }
        return Borrow(tailer, true);
    }
    static std::optional<Borrow> shared(TailerValue& tailer) {
        int seen = tailer.borrows.load();
        // A failed exchange reloads seen, so the negative test runs again on each round and a tick
        // that started meanwhile is noticed. With two snapshots active, seen is 2 and the exchange
        // sets 3.
        do {
            if (seen < 0) {
                raise(PyExc_RuntimeError, "Already mutably borrowed");
                return std::nullopt;
            }
        } while (!tailer.borrows.compare_exchange_weak(seen, seen + 1));
        return Borrow(tailer, false);
    }
    // Moving the hold into the optional must not release it. The source's pointer becomes null, so
    // its destructor does nothing and the counter is given back once.
    Borrow(Borrow&& other) noexcept : tailer_(std::exchange(other.tailer_, nullptr)), exclusive_(other.exclusive_) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
        if (!tailer_) return;
        // While the counter is -1 no other borrow can change it, so a plain store of 0 is enough.
        // A shared hold subtracts its own 1 and leaves other readers counted.
        if (exclusive_) tailer_->borrows.store(0);
        else tailer_->borrows.fetch_sub(1);
    }

private:
    Borrow(TailerValue& tailer, bool exclusive) : tailer_(&tailer), exclusive_(exclusive) {}
    TailerValue* tailer_;
    bool exclusive_;
};

// (path, session_id, is_sidechain, event); the event alone in rows of its own, so that it
// keeps nothing else alive.
PyObject* watched_entry_to_tuple(core::parse::WatchedTranscriptEntry& entry) {
    // Moves the event out of entry, so entry.event must not be used afterwards. The view refers to
    // row 0, the sole row of the new store.
    auto rows = std::make_shared<core::parse::ParsedTranscript>();
    rows->events.push_back(std::move(entry.event));
    Ref path = Ref::steal(lossy_text_to_py(entry.path));
    Ref session_id = Ref::steal(lossy_text_to_py(entry.session_id));
    Ref event = Ref::steal(views::new_event_view(std::move(rows), 0));
    if (!path || !session_id || !event) return nullptr;
    // PyTuple_Pack takes references of its own, so the Ref objects can drop theirs on return.
    return PyTuple_Pack(4, path.get(), session_id.get(), entry.is_subagent ? Py_True : Py_False, event.get());
}

PyObject* cursor_to_dict(const watch::WatchCursor& cursor) {
    // The values are passed as new references, which is why None goes through Py_NewRef instead of
    // being handed over borrowed.
    return fixed_dict<5>({{{"offset", int_to_py(cursor.offset)},
                           {"size", int_to_py(cursor.size)},
                           {"mtime", PyFloat_FromDouble(cursor.mtime)},
                           {"session_id", cursor.session_id ? lossy_text_to_py(*cursor.session_id) : Py_NewRef(Py_None)},
                           {"seen", detail::list_of(cursor.seen.oldest_first(), lossy_text_to_py)}}});
}

PyObject* tailer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The record has no parameters, so binding serves to reject arguments.
        if (!bind_method<kTailerClass, stubs::kWatchTailerNew>(args, kwargs)) return nullptr;
        return new_native<TailerValue>(type);
    });
}

PyObject* tailer_tick(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        TailerValue& tailer = native<TailerValue>(self);
        // Taken before the arguments are read and held until the result list is complete. Argument
        // conversion may run Python code, and a nested tick from there raises instead of changing
        // the state under this one.
        auto held = Borrow::exclusive(tailer);
        if (!held) return nullptr;
        auto bound = bind_method<kTailerClass, stubs::kWatchTailerTick>(args, kwargs);
        if (!bound) return nullptr;
        auto roots = str_sequence((*bound)[0], "roots");
        if (!roots) return nullptr;
        bool from_start = false;
        PyObject* flag = (*bound)[1];
        // Binding leaves a null slot for an explicit None as well as for an omitted argument.
        // Restoring Py_None sends it through the same check as other given values, while an
        // omitted flag stays false.
        if (flag == nullptr && passed_none(args, kwargs, 1, "from_start")) flag = Py_None;
        if (flag != nullptr) {
            auto value = arg_bool_or_numpy(flag, "from_start");
            if (!value) return nullptr;
            from_start = *value;
        }
        std::vector<core::parse::WatchedTranscriptEntry> entries;
        // Other Python threads run during the poll, so the lambda must not touch Python objects. A
        // tick or snapshot they attempt meanwhile finds -1 and raises. The entries are converted
        // after the lock is held again.
        unlocked([&] {
            entries = core::parse::watch_transcripts(tailer.state, *roots, from_start);
        });
        return detail::list_of(entries, watched_entry_to_tuple);
    });
}

PyObject* tailer_snapshot(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        TailerValue& tailer = native<TailerValue>(self);
        // Creating Python objects inside the loop can let other threads run. The shared hold makes
        // a tick fail during that time, so the cursors map is not changed while it is iterated.
        auto held = Borrow::shared(tailer);
        if (!held) return nullptr;
        Ref cursors = Ref::steal(PyDict_New());
        if (!cursors) return nullptr;
        for (const auto& [path, cursor] : tailer.state.cursors) {
            Ref key = Ref::steal(lossy_text_to_py(path));
            Ref value = Ref::steal(cursor_to_dict(cursor));
            // The dict takes its own references, so key and value are released at the end of each
            // round.
            if (!key || !value || PyDict_SetItem(cursors.get(), key.get(), value.get()) < 0) return nullptr;
        }
        return fixed_dict<2>({{{"primed", bool_to_py(tailer.state.primed)}, {"cursors", cursors.release()}}});
    });
}

// The constructor entry has no function here because tailer_new is installed through the Py_tp_new
// slot.
const NativeMethods tailer_methods{&stubs::class_identity<"", "WatchTailer">,
                                   {
                                       {stubs::kWatchTailerNew},
                                       {stubs::kWatchTailerTick, cfunc(&tailer_tick)},
                                       {stubs::kWatchTailerSnapshot, &tailer_snapshot, METH_NOARGS},
                                   },
                                   {__FILE__, __LINE__}};

ClassDescription describe_watch_tailer() {
    auto slots = native_slots<TailerValue>();
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&tailer_new)});
    const char* doc = tailer_methods.class_doc(
        "WatchTailer",
        "A stateful tail over the transcript tree: one `tick` per poll, holding the\n"
        "per-file cursors between calls. The Python facade wraps it in the async\n"
        "poll-forever loop.");
    slots.push_back({Py_tp_methods, tailer_methods.table()});
    return {"WatchTailer",
            nullptr,
            nullptr,
            doc,
            false,
            static_cast<int>(sizeof(Native<TailerValue>)),
            slots,
            nullptr,
            kNativeModule};
}

ClassHandle watch_tailer_handle(&describe_watch_tailer);

}  // namespace

ClassHandle& watch_tailer_class() { return watch_tailer_handle; }
const stubs::MemberBlock& watch_tailer_methods() { return tailer_methods.block(); }

}  // namespace rz::py
