// Cost, time buckets and task notifications for Python callers. Everything here works on
// values Python already holds, so the interpreter lock stays held throughout.
#include "py/analysis.hpp"

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/buckets/buckets.hpp"
#include "core/cost/pricing.hpp"
#include "core/activity/queue.hpp"
#include "core/value/helpers.hpp"
#include "core/value/value.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Prices a usage document, collects notification texts and groups events into time buckets,
// returning plain dicts and lists. The entry points share one shape: bind the arguments against
// the records declared here, convert them to C++ values, let the core library compute, then build
// the Python result. The two event functions both go through event_rows_arg, which yields pointers
// to rows instead of copies. Bucketing also relies on those pointers as identities, to translate
// the core's row indexes back into positions in the caller's sequence.
constexpr ParameterRecord kCostOfJsonParams[] = {
    {"usage_json", &param<Str>},
    {"model", &param<Str>},
};
constexpr FunctionRecord kCostOfJson{"cost_of_json", kCostOfJsonParams, &written<"dict[str, float]">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kNotificationsFromEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
};
constexpr FunctionRecord kNotificationsFromEvents{"notifications_from_events", kNotificationsFromEventsParams, &written<"dict[str, list[str]]">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kBucketEventsFromEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
};
constexpr FunctionRecord kBucketEventsFromEvents{"bucket_events_from_events", kBucketEventsFromEventsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace {

using EventRow = core::model::TranscriptEvent;

using detail::fixed_dict;
using detail::texts_to_list;

// ---- cost_of_json ----


PyObject* raise_pricing_error(const core::cost::PricingError& error) {
    using Kind = core::cost::PricingError::Kind;
    const std::string message = core::cost::pricing_error_message(error);
    // Sets the Python exception for a pricing failure and returns nullptr, so callers can return
    // its result directly. An unknown model and a missing key both raise KeyError, but only the
    // first carries the sentence in message.
    switch (error.kind) {
        case Kind::unknown_model: return raise(PyExc_KeyError, message);
        // The exception's argument is the bare key, as with a failed dict lookup. PyErr_SetObject
        // takes its own reference, so key still releases ours; if the text cannot be converted, no
        // KeyError is set over that failure.
        case Kind::missing_key: {
            Ref key = Ref::steal(text_to_py(error.subject));
            if (key) PyErr_SetObject(PyExc_KeyError, key.get());
            return nullptr;
        }
        case Kind::not_a_mapping: return raise(PyExc_TypeError, message);
        case Kind::overflow:
        case Kind::not_a_number: return raise(PyExc_ValueError, message);
    }
    // Reached only if kind holds none of the listed values; the function still leaves with an
    // exception set.
    return raise(PyExc_ValueError, message);
}

PyObject* cost_of_json(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kCostOfJson>(args, kwargs);
        if (!bound) return nullptr;
        auto usage_json = arg_str((*bound)[0], "usage_json");
        if (!usage_json) return nullptr;
        auto model = arg_str((*bound)[1], "model");
        if (!model) return nullptr;
        auto usage = core::value::parse_json_text_or_reason(*usage_json, {.keep_number_text = true});
        // Text that does not parse is reported here as ValueError; later failures get their type
        // from raise_pricing_error.
        if (!usage.ok()) return raise(PyExc_ValueError, "invalid JSON: " + usage.error());
        // A repeated key prices its last value.
        auto collapsed = core::value::collapse_duplicate_keys(usage.value());
        // When collapsing returns nothing, the parsed document is priced as it stands. For a key
        // given first as 1 and then as 5, the price is worked out from 5.
        auto cost = core::cost::price_usage(collapsed ? collapsed->value : usage.value(), *model);
        if (!cost.ok()) return raise_pricing_error(cost.error());
        const core::cost::UsageCost& c = cost.value();
        return fixed_dict<5>({{{"input_cost", PyFloat_FromDouble(c.input_cost)},
                               {"output_cost", PyFloat_FromDouble(c.output_cost)},
                               {"cache_read_cost", PyFloat_FromDouble(c.cache_read_cost)},
                               {"cache_write_cost", PyFloat_FromDouble(c.cache_write_cost)},
                               {"total", PyFloat_FromDouble(c.total)}}});
    });
}

// ---- event arguments ----


// ---- notifications_from_events ----

PyObject* notifications_from_events(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kNotificationsFromEvents>(args, kwargs);
        if (!bound) return nullptr;
        // An empty sequence is valid input and gives an empty vector; only a failed conversion
        // ends the call here.
        auto rows = detail::event_rows_arg((*bound)[0], "notifications_from_events");
        if (!rows) return nullptr;
        const core::activity::NotificationLists lists = core::activity::collect_notifications(*rows);
        return fixed_dict<3>({{{"queued", texts_to_list(lists.queued)},
                               {"delivered", texts_to_list(lists.delivered)},
                               {"enqueued", texts_to_list(lists.enqueued)}}});
    });
}

// ---- bucket_events_from_events ----

// Whole milliseconds of the bucket start, truncated; negative before 1970.
std::int64_t bucket_start_millis(const core::support::Timestamp& start) {
    // The division drops the part below a millisecond: 10 seconds and 123'456'789 nanos give
    // 10'123. The nanos are added for negative seconds too, so -2 seconds and 500'000'000 nanos
    // give -2000 + 500 = -1500.
    return start.unix_seconds * 1000 + static_cast<std::int64_t>(start.nanos / 1'000'000);
}

// Converts one bucket, whose events are indexes into rows, to a dict whose indices are positions
// in the caller's sequence. The two differ when a row occurs more than once: for rows p, q, p the
// map holds p at 2 and q at 1, so bucket events 0, 1, 2 come out as 2, 1, 2.
PyObject* time_bucket_to_dict(const core::buckets::TimeBucket& bucket, std::span<const EventRow* const> rows,
                              const std::unordered_map<const EventRow*, std::size_t>& last_position) {
    // Created at full length with empty slots, so the loop must fill each one before the list is
    // handed on. On an early return the Ref frees the partly filled list.
    Ref indices = Ref::steal(PyList_New(static_cast<Py_ssize_t>(bucket.events.size())));
    if (!indices) return nullptr;
    for (std::size_t i = 0; i < bucket.events.size(); ++i) {
        auto found = last_position.find(rows[bucket.events[i]]);
        // The caller enters every element of rows into the map before bucketing, so a miss means
        // that rows and map do not belong together.
        if (found == last_position.end()) return raise_panic("no entry found for key");
        PyObject* item = int_to_py(static_cast<std::int64_t>(found->second));
        if (!item) return nullptr;
        // PyList_SetItem steals the reference, so item needs no Ref and must not be released
        // afterwards.
        PyList_SetItem(indices.get(), static_cast<Py_ssize_t>(i), item);
    }
    // Ownership of the list passes to fixed_dict through release(), as it does for the fresh
    // objects beside it.
    return fixed_dict<4>({{{"session_id", text_to_py(bucket.session_id)},
                           {"bucket_index", int_to_py(bucket.bucket_index)},
                           {"bucket_start_ms", int_to_py(bucket_start_millis(bucket.bucket_start))},
                           {"indices", indices.release()}}});
}

PyObject* bucket_events_from_events(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kBucketEventsFromEvents>(args, kwargs);
        if (!bound) return nullptr;
        auto rows = detail::event_rows_arg((*bound)[0], "bucket_events_from_events");
        if (!rows) return nullptr;
        // Two views of one entry share its row; the later position wins.
        std::unordered_map<const EventRow*, std::size_t> last_position;
        // Keys are row addresses, not contents, so two equal events held in separate rows keep
        // their own positions. Walking upwards is what lets the later position overwrite the
        // earlier one.
        for (std::size_t i = 0; i < rows->size(); ++i) last_position[(*rows)[i]] = i;
        const std::vector<core::buckets::TimeBucket> buckets = core::buckets::bucket_events(*rows);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(buckets.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            PyObject* item = time_bucket_to_dict(buckets[i], *rows, last_position);
            // A failed bucket abandons the whole result; list drops the dicts already stored in
            // it.
            if (!item) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

// These three objects have static storage, so the pointers returned by the accessors below outlive
// each call.
const NativeFunction cost_of_json_method{stubs::kCostOfJson, cfunc(&cost_of_json)};
const NativeFunction notifications_from_events_method{stubs::kNotificationsFromEvents, cfunc(&notifications_from_events)};
const NativeFunction bucket_events_from_events_method{stubs::kBucketEventsFromEvents, cfunc(&bucket_events_from_events)};

}  // namespace

const NativeFunction* cost_of_json_def() { return &cost_of_json_method; }
const NativeFunction* notifications_from_events_def() { return &notifications_from_events_method; }
const NativeFunction* bucket_events_from_events_def() { return &bucket_events_from_events_method; }

namespace detail {

// Checks and converts an events argument for both event functions. The result owns nothing: its
// pointers may be used only while the events they came from are alive. Order and repeats are kept,
// so index i in the vector is position i in the argument.
std::optional<std::vector<const EventRow*>> event_rows_arg(PyObject* value, const char* function) {
    if (!check_sequence(value, "events")) return std::nullopt;
    // Makes a real list of any accepted sequence, a tuple for instance, as the PyList calls below
    // require. It also fixes the length and the items for the loop, independent of the caller's
    // object.
    Ref items = Ref::steal(PySequence_List(value));
    if (!items) return std::nullopt;
    const Py_ssize_t n = PyList_Size(items.get());
    std::vector<const EventRow*> rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_GetItem returns a borrowed reference, so there is nothing to release here. One
        // element without a parsed row rejects the whole argument, and no partial vector is
        // returned.
        const EventRow* row = require_parsed_event(PyList_GetItem(items.get(), i), function);
        if (!row) return std::nullopt;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace detail

}  // namespace rz::py
