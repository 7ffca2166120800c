// `mine_events`: converts the events and Python-defined review formats, runs the core's
// detector engine with the interpreter lock held, and turns its samples into dicts.
#include "py/mining.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/activity/sampling.hpp"
#include "core/activity/turns.hpp"
#include "core/mining/engine.hpp"
#include "core/parse/driver.hpp"
#include "core/mining/spec.hpp"
#include "core/support/accounting.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/judge.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Two module functions reach the core by different routes. The mining one keeps the Python events
// alive, hands the core pointers into them, and lets the engine call back into Python through an
// adapter for the callable formats; the resulting samples become nested dicts. The sampling one
// starts from raw bytes, converts its arguments first, then parses and draws without the
// interpreter lock, and takes the lock again to raise errors or build the list. The adapter and
// the dict builder are also offered to other native code by two small wrappers near the end.
constexpr ParameterRecord kMineEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"spec_json", &param<Str>},
    {"callable_formats", &param<Vec<Tup<Str, Any, Any>>>},
};
constexpr FunctionRecord kMineEvents{"mine_events", kMineEventsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kMiningSampleRefsParams[] = {
    {"data", &written<"bytes">},
    {"n", &param<Int>},
    {"exclude", &param<Vec<Tup<Str, Str>>>},
    {"exclusion_radius", &param<Int>},
    {"seed", &param<Str>},
};
constexpr char kMiningSampleRefsDoc[] =
    "The seeded negative-window draw over a transcript's completed turns\n"
    "(mining/sampling sample_windows candidate build + draw): returns each drawn\n"
    "anchor as `(turn_index, session_id, event_uuid)`, sorted by turn index.";
constexpr FunctionRecord kMiningSampleRefs{"mining_sample_refs", kMiningSampleRefsParams, &result<Vec<Tup<Int, Str, Str>>>, kMiningSampleRefsDoc, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace mining = core::mining;

namespace {

using PyFormat = MiningFormat;

// The callable formats: `pattern.search(text)` screens a text (None skips the format), then
// `callback(text)` gives an iterable of findings with comment, file, line_start, line_end.
class PyCallableFormats final : public mining::CallableFormats {
public:
    // Keeps a reference to the caller's vector and no copy, so the vector must outlive this object
    // and keep its order while the engine addresses formats by index.
    explicit PyCallableFormats(std::vector<PyFormat>& formats) : formats_(formats) {}
    std::size_t size() const override { return formats_.size(); }
    const std::string& name(std::size_t index) const override { return formats_[index].name; }

    // Ends in one of three ways: success, a recorded stop from the budget or the sink, or the
    // general callable error. In the last case the real cause is the Python exception still
    // pending, which the caller is expected to let through.
    core::support::Status<> scan(std::size_t index, std::string_view text, mining::MiningBudget* budget,
                                 const mining::FindingSink& sink) override {
        Scan scan{formats_[index], budget, sink, std::nullopt};
        if (scan_python(scan, text)) return core::support::ok_status();
        // A false result covers both kinds of failure, so a recorded stop is looked for before the
        // Python error is assumed.
        if (scan.stopped) return std::move(*scan.stopped);
        return failed();
    }

private:
    std::vector<PyFormat>& formats_;

    // The state of one format's pass over one text. It holds references to the arguments of scan()
    // and must not outlive that call.
    struct Scan {
        const PyFormat& format;
        // Null means an unbounded run, in which no limits are checked.
        mining::MiningBudget* budget;
        const mining::FindingSink& sink;
        std::optional<core::support::Error> stopped;  // a bound or the sink ended the scan

        // In bounded mining: room for a sample of `needed` bytes, else the scan stops.
        bool room_for(std::uint64_t needed) {
            if (budget == nullptr) return true;
            auto fits = mining::check_mining_output_budget(*budget, needed);
            if (fits.ok()) return true;
            return stop(std::move(fits).error());
        }
        // Requires a budget, which both callers have checked for. The failure is kept twice: its
        // message becomes the error that scan() returns, and the full error goes to the budget,
        // where its kind is preserved. It returns false so that callers can return its result
        // directly.
        bool stop(core::status::Error failure) {
            // The message has to be read before the next line moves the failure away.
            stopped = core::support::Error::value(failure.message);
            budget->failure = std::move(failure);
            return false;
        }
    };

    static core::support::Error failed() { return mining::callable_failed_error(); }

    // A finding's attribute, read as the Python code of its class may define it.
    static Ref attribute(PyObject* finding, const char* name) {
        return Ref::steal(into_python([&] { return PyObject_GetAttrString(finding, name); }));
    }

    // The two optional layers mean different things: an empty outer one is a pending Python error,
    // an empty inner one is a line given as None. So None gives a filled outer value with nothing
    // inside, 12 gives 12, and a string gives nullopt with the exception set.
    static std::optional<std::optional<std::int64_t>> optional_line(PyObject* finding, const char* name) {
        Ref value = attribute(finding, name);
        if (!value) return std::nullopt;
        if (value.get() == Py_None) return std::optional<std::int64_t>();
        long long n = into_python([&] { return PyLong_AsLongLong(value.get()); });
        // PyLong_AsLongLong returns -1 both for the number -1 and for a failure, overflow
        // included; only the pending exception tells them apart.
        if (n == -1 && PyErr_Occurred()) return std::nullopt;
        return std::optional<std::int64_t>(n);
    }

    // Returns true when the format is done, including when its pattern finds nothing. On false,
    // either `scan.stopped` is set or a Python exception is pending.
    static bool scan_python(Scan& scan, std::string_view text) {
        const PyFormat& f = scan.format;
        // Asking for zero bytes tests whether the budget already refuses to go on, before any
        // Python code is run.
        if (!scan.room_for(0)) return false;
        Ref arg = Ref::steal(text_to_py(text));
        if (!arg) return false;
        // The pattern is used only through its `search` method, so any object that has one will
        // do.
        Ref found = Ref::steal(into_python([&] { return PyObject_CallMethod(f.pattern.get(), "search", "O", arg.get()); }));
        if (!found) return false;
        if (found.get() == Py_None) return true;
        Ref results =
            Ref::steal(into_python([&] { return PyObject_CallFunctionObjArgs(f.callback.get(), arg.get(), nullptr); }));
        if (!results) return false;
        // A bounded run pulls findings one at a time, so a callback cannot hand over a
        // whole list before the budget sees the first of them.
        if (scan.budget != nullptr && !PyIter_Check(results.get())) {
            return scan.stop({"bounded mining callback " + f.name + " must return an iterator",
                              core::status::ErrorKind::incomplete});
        }
        Ref it = Ref::steal(into_python([&] { return PyObject_GetIter(results.get()); }));
        if (!it) return false;
        while (true) {
            // Checked again before each pull, since asking for the next finding can run more of
            // the callback's code.
            if (!scan.room_for(0)) return false;
            Ref x = Ref::steal(into_python([&] { return PyIter_Next(it.get()); }));
            // PyIter_Next returns null both at the normal end and on an exception, so the error
            // state decides whether the scan succeeded.
            if (!x) return !PyErr_Occurred();
            Ref comment = attribute(x.get(), "comment");
            if (!comment) return false;
            Ref file = attribute(x.get(), "file");
            if (!file) return false;
            auto comment_text = arg_str(comment.get(), "comment");
            if (!comment_text) return false;
            mining::CallableFinding finding;
            // The view from arg_str refers to the Python string held by `comment`, so it is copied
            // before that reference goes at the end of the turn.
            finding.comment = std::string(*comment_text);
            if (file.get() != Py_None) {
                auto file_text = arg_str(file.get(), "file");
                if (!file_text) return false;
                finding.file = std::string(*file_text);
            }
            // Adds up the bytes the sample will carry: a comment of 40, a file of 10 and a format
            // name of 6 give 56, and a missing file counts as 0. The additions saturate, so an
            // enormous sum stays at the maximum and cannot wrap round to a small number that would
            // pass the budget.
            const std::uint64_t carried = core::support::saturating_add(
                core::support::saturating_add(finding.comment.size(), finding.file ? finding.file->size() : 0),
                f.name.size());
            // Room is checked before the line numbers are read and before the sink sees the
            // finding, so a finding that does not fit is never emitted.
            if (!scan.room_for(mining::mining_sample_estimate(carried))) return false;
            auto line_start = optional_line(x.get(), "line_start");
            if (!line_start) return false;
            auto line_end = optional_line(x.get(), "line_end");
            if (!line_end) return false;
            finding.line_start = *line_start;
            finding.line_end = *line_end;
            // A refusal by the sink is stored directly and not through stop(), because it can also
            // happen in a run without a budget.
            if (auto emitted = scan.sink(std::move(finding)); !emitted.ok()) {
                scan.stopped = std::move(emitted).error();
                return false;
            }
        }
    }
};

// Zero is a real index and comes out as 0; only a missing value becomes None.
PyObject* opt_size_to_py(const std::optional<std::size_t>& n) {
    if (!n) Py_RETURN_NONE;
    return PyLong_FromSize_t(*n);
}

PyObject* strings_to_list(const std::vector<std::string>& texts) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& t : texts) {
        Ref item = Ref::steal(text_to_py(t));
        // PyList_Append adds its own reference, unlike PyList_SetItem, so `item` still has to
        // release the one it holds.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* option_pick_dict(const mining::OptionPick& pick) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    if (!set_item(d.get(), "question", text_to_py(pick.question)) ||
        !set_item(d.get(), "header", opt_text_to_py(pick.header)) ||
        !set_item(d.get(), "multi_select", bool_to_py(pick.multi_select)) ||
        !set_item(d.get(), "option_pick", bool_to_py(pick.option_pick)) ||
        !set_item(d.get(), "picked_labels", strings_to_list(pick.picked_labels)) ||
        !set_item(d.get(), "recommended_pick", bool_to_py(pick.recommended_pick)))
        return nullptr;
    // The preview and notes keys are left out altogether when they have no value, so readers must
    // test for them. The keys above are present in every pick.
    if (pick.preview && !set_item(d.get(), "preview", text_to_py(*pick.preview))) return nullptr;
    if (pick.notes && !set_item(d.get(), "notes", text_to_py(*pick.notes))) return nullptr;
    return d.release();
}

// The result is a dict for every kind of evidence. A kind that is not an option pick, a denial or
// a review gives an empty one, not None.
PyObject* evidence_dict(const mining::Evidence& evidence) {
    if (const auto* pick = std::get_if<mining::OptionPick>(&evidence)) return option_pick_dict(*pick);
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    if (const auto* denial = std::get_if<mining::DenialEvidence>(&evidence)) {
        if (!set_item(d.get(), "tool", text_to_py(denial->tool)) ||
            !set_item(d.get(), "file_path", opt_text_to_py(denial->file_path)))
            return nullptr;
    } else if (const auto* review = std::get_if<mining::ReviewEvidence>(&evidence)) {
        if (!set_item(d.get(), "format", text_to_py(review->format)) ||
            !set_item(d.get(), "file", opt_text_to_py(review->file)) ||
            !set_item(d.get(), "line_start", opt_int_to_py(review->line_start)) ||
            !set_item(d.get(), "line_end", opt_int_to_py(review->line_end)) ||
            !set_item(d.get(), "provenance", text_to_py(review->provenance)))
            return nullptr;
    }
    return d.release();
}

// The anchor's timestamp at its own offset, as `datetime.isoformat()` writes it.
PyObject* occurred_at_text(const core::support::Timestamp& ts) {
    Ref when = Ref::steal(timestamp_to_py(ts));
    if (!when) return nullptr;
    return PyObject_CallMethod(when.get(), "isoformat", nullptr);
}

// Builds the nested signal dict first, then the sample around it. Any failed step returns null,
// and the Refs free what was built up to then.
PyObject* sample_dict(const mining::MinedSample& s) {
    Ref signal = Ref::steal(PyDict_New());
    if (!signal || !set_item(signal.get(), "confidence", PyFloat_FromDouble(s.signal.confidence)) ||
        !set_item(signal.get(), "reasons", strings_to_list(s.signal.reasons)) ||
        !set_item(signal.get(), "durable", bool_to_py(s.signal.durable)))
        return nullptr;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // The anchor is dereferenced without a check, so a sample must have one, and the entry it
    // refers to must still be alive when the dict is made.
    const core::model::EntryMeta& meta = *s.anchor;
    if (!set_item(d.get(), "kind", text_to_py(s.kind)) || !set_item(d.get(), "detector", text_to_py(s.detector)) ||
        !set_item(d.get(), "session_id", text_to_py(meta.session_id)) ||
        !set_item(d.get(), "event_index", PyLong_FromSize_t(s.event_index)) ||
        !set_item(d.get(), "event_uuid", text_to_py(meta.uuid)) ||
        !set_item(d.get(), "occurred_at", occurred_at_text(meta.timestamp)) ||
        !set_item(d.get(), "text", text_to_py(s.text)) ||
        !set_item(d.get(), "tc_version", opt_text_to_py(meta.version)) ||
        !set_item(d.get(), "trigger_index", opt_size_to_py(s.trigger_index)) ||
        PyDict_SetItemString(d.get(), "signal", signal.get()) < 0 ||
        !set_item(d.get(), "lower_bound", opt_size_to_py(s.lower_bound)) ||
        !set_item(d.get(), "evidence", evidence_dict(s.evidence)))
        return nullptr;
    return d.release();
}

// Only the shape of each triple and the type of its name are checked here. An unsuitable pattern
// or callback shows up later, when a scan first uses it.
std::optional<std::vector<PyFormat>> callable_formats_arg(PyObject* value) {
    if (!check_sequence(value, "callable_formats")) return std::nullopt;
    Py_ssize_t n = PySequence_Size(value);
    if (n < 0) return std::nullopt;
    std::vector<PyFormat> formats;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(value, i));
        if (!item) return std::nullopt;
        PyObject* f[3];
        if (!tuple_items(item.get(), 3, "callable_formats", f)) return std::nullopt;
        auto name = arg_str(f[0], "callable_formats");
        if (!name) return std::nullopt;
        // The tuple owns these two objects and `item` is dropped at the end of each turn, so they
        // are taken with borrow and not steal.
        formats.push_back({std::string(*name), Ref::borrow(f[1]), Ref::borrow(f[2])});
    }
    return formats;
}


PyObject* mine_events(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kMineEvents>(args, kwargs);
        if (!bound) return nullptr;
        if (!check_sequence((*bound)[0], "events")) return nullptr;
        // The private list holds a reference to each event for the whole run. A callback may
        // change the caller's own list while the core still reads through pointers into these
        // events.
        Ref events = Ref::steal(PySequence_List((*bound)[0]));
        if (!events) return nullptr;
        auto spec_json = arg_str((*bound)[1], "spec_json");
        if (!spec_json) return nullptr;
        auto formats = callable_formats_arg((*bound)[2]);
        if (!formats) return nullptr;
        auto spec = mining::parse_mining_spec(*spec_json);
        if (!spec.ok()) return raise_core_error(spec.error());
        // Names are appended in the order of `formats`, the same vector the adapter indexes, so
        // that the two can be matched up.
        for (const PyFormat& f : *formats) spec->callable_formats.push_back(f.name);

        const Py_ssize_t n = PyList_Size(events.get());
        std::vector<const core::model::TranscriptEvent*> rows;
        rows.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // PyList_GetItem lends its item; the row stays valid because `events` holds the event
            // until the function returns.
            const core::model::TranscriptEvent* row = require_parsed_event(PyList_GetItem(events.get(), i), "mine");
            if (!row) return nullptr;
            rows.push_back(row);
        }
        std::vector<std::string> texts;
        texts.reserve(rows.size());
        // One text is made per row in the same order, so texts[i] belongs to rows[i].
        for (const core::model::TranscriptEvent* row : rows) texts.push_back(mining::event_text(*row));

        PyCallableFormats callables(*formats);
        auto samples = mining::run_detectors(mining::MiningInput{rows, texts}, spec.value(), &callables);
        if (!samples.ok()) {
            // When a callable failed, returning null lets the user's original exception reach
            // Python instead of replacing it with the general core error. Both tests are needed:
            // other core errors, or a callable error with no exception pending, are still raised
            // below.
            if (samples.error().has_code(mining::kCallableFailed) && PyErr_Occurred()) return nullptr;
            return raise_core_error(samples.error());
        }
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(samples->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < samples->size(); ++i) {
            PyObject* d = sample_dict((*samples)[i]);
            if (!d) return nullptr;
            // The list takes over the reference to `d`. The samples still refer to the events at
            // this point, which is why `events` must not be released earlier.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d);
        }
        return list.release();
    });
}


// All arguments are converted before the lock is given up, and Python objects are created only
// after it has been taken back.
PyObject* mining_sample_refs(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kMiningSampleRefs>(args, kwargs);
        if (!bound) return nullptr;
        auto data = arg_bytes((*bound)[0], "data");
        if (!data) return nullptr;
        auto n = arg_u64((*bound)[1], "n");
        if (!n) return nullptr;
        if (!check_sequence((*bound)[2], "exclude")) return nullptr;
        std::vector<std::pair<std::string, std::string>> exclude;
        const Py_ssize_t count = PySequence_Size((*bound)[2]);
        if (count < 0) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            Ref item = Ref::steal(PySequence_GetItem((*bound)[2], i));
            if (!item) return nullptr;
            PyObject* pair[2];
            if (!tuple_items(item.get(), 2, "exclude", pair)) return nullptr;
            auto session = arg_str(pair[0], "exclude");
            if (!session) return nullptr;
            auto uuid = arg_str(pair[1], "exclude");
            if (!uuid) return nullptr;
            // Copied into owned strings, because `item` is released on each turn while the pairs
            // are needed later, during the draw.
            exclude.emplace_back(std::string(*session), std::string(*uuid));
        }
        auto radius = arg_u64((*bound)[3], "exclusion_radius");
        if (!radius) return nullptr;
        auto seed = arg_str((*bound)[4], "seed");
        if (!seed) return nullptr;

        // Errors are carried out of the unlocked block in this variable, since raising a Python
        // exception requires the lock.
        std::optional<core::support::Error> error;
        std::vector<core::activity::WindowRef> refs;
        // The block must not touch Python objects. It uses C++ values and the contents of the
        // bytes and string arguments, which are immutable and kept alive by the call.
        unlocked([&] {
            auto events = core::parse::parse_entry_lines(*data);
            if (!events.ok()) {
                error = events.error();
            } else {
                const core::model::EntryMeta* first = nullptr;
                for (const core::model::TranscriptEvent& e : events.value()) {
                    // The first event that has metadata supplies the session id for the whole
                    // transcript. If the first two events have none, the third one decides; if no
                    // event has any, or there are no events, the error below is set.
                    if ((first = core::model::meta_of(e)) != nullptr) break;
                }
                if (first == nullptr) {
                    error = core::support::Error::value("transcript has no session id");
                } else {
                    const std::string session_id = first->session_id;
                    auto lift = core::activity::lift_turns(events.value(), session_id);
                    refs = core::activity::sample_window_refs(lift, static_cast<std::size_t>(*n), exclude,
                                                              static_cast<std::size_t>(*radius), *seed);
                }
            }
        });
        if (error) return raise_core_error(*error);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(refs.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            // The s# format takes a pointer and a length, so the ids may contain null characters.
            // The length must be passed as Py_ssize_t, hence the casts. Bytes that are not valid
            // UTF-8 make the call fail and return null.
            PyObject* item = Py_BuildValue("(ns#s#)", static_cast<Py_ssize_t>(refs[i].turn_index),
                                           refs[i].session_id.data(), static_cast<Py_ssize_t>(refs[i].session_id.size()),
                                           refs[i].event_uuid.data(), static_cast<Py_ssize_t>(refs[i].event_uuid.size()));
            if (!item) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

const NativeFunction mining_sample_refs_method{stubs::kMiningSampleRefs, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mining_sample_refs))};

const NativeFunction mine_events_method{stubs::kMineEvents, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mine_events))};

}  // namespace

// The entry for native callers with prepared input. Unlike mine_events it does not add the format
// names to the spec, so the caller must have done that. Errors are returned and not raised; after
// a callable failure the Python exception may still be pending, and the caller should check for it
// before raising another.
core::support::Result<std::vector<mining::MinedSample>> run_python_detectors(const mining::MiningInput& input,
                                                                           const mining::MiningSpec& spec,
                                                                           std::vector<MiningFormat>& formats) {
    PyCallableFormats callables(formats);
    return mining::run_detectors(input, spec, &callables);
}

// Gives other sources access to the builder in the unnamed namespace. The caller receives a new
// reference, or null on failure, and must keep the sample's anchor alive during the call.
PyObject* mined_sample_dict(const mining::MinedSample& sample) { return sample_dict(sample); }

const NativeFunction* mine_events_def() { return &mine_events_method; }
const NativeFunction* mining_sample_refs_def() { return &mining_sample_refs_method; }

}  // namespace rz::py
