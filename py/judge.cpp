// `judge_sample_audit` and `judge_exact_upper_bound`: argument conversion around the core's
// audit draw and binomial bound.
#include "py/judge.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/judge/judge.hpp"
#include "py/declare.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Both module functions follow one path: bind matches the call to a parameter record, the values
// are converted one by one, the core computes, and the answer is built as new Python objects. The
// body reads bound values by position, so the order of a record and the indexes used with it must
// change together. Nested rows are first copied into plain C++ vectors, which leaves the core with
// no Python objects to handle. A step that fails returns null at once, and nothing after it runs.
constexpr ParameterRecord kJudgeSampleAuditParams[] = {
    {"rows", &param<Vec<Tup<Str, Str, Float, Bool>>>},
    {"accepts", &param<Int>},
    {"rejects", &param<Int>},
    {"seed", &param<Str>},
    {"quotas", &param<Vec<Tup<Str, Opt<Int>>>>},
    {"remainder_kind", &param<Str>},
    {"oversample_share", &param<Float>},
};
constexpr char kJudgeSampleAuditDoc[] =
    "The seeded stratified audit draw over pre-coerced judged rows\n"
    "(judge/verdicts sample_audit): returns `(core, oversample)` as row indexes\n"
    "into `rows`.";
constexpr FunctionRecord kJudgeSampleAudit{"judge_sample_audit", kJudgeSampleAuditParams, &result<Tup<Vec<Int>, Vec<Int>>>, kJudgeSampleAuditDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kJudgeExactUpperBoundParams[] = {
    {"hits", &param<Int>},
    {"n", &param<Int>},
    {"alpha", &param<Float>},
};
constexpr char kJudgeExactUpperBoundDoc[] =
    "The exact (Clopper-Pearson) one-sided upper confidence bound\n"
    "(judge/verdicts exact_upper_bound).";
constexpr FunctionRecord kJudgeExactUpperBound{"judge_exact_upper_bound", kJudgeExactUpperBoundParams, &result<Float>, kJudgeExactUpperBoundDoc, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace judge = core::judge;

// The pointers put in `out` are borrowed from the tuple, so they last only as long as the caller
// keeps that tuple alive. `out` needs room for `length` pointers and is left untouched on failure.
// Subclasses of tuple, such as named tuples, pass the check too.
bool tuple_items(PyObject* item, std::size_t length, const char* name, PyObject** out) {
    if (!PyTuple_Check(item)) {
        raise_not_instance(item, "tuple", name);
        return false;
    }
    const auto size = static_cast<std::size_t>(PyTuple_Size(item));
    if (size != length) {
        raise(PyExc_ValueError, "expected tuple of length " + std::to_string(length) +
                                    ", but got tuple of length " + std::to_string(size));
        return false;
    }
    // The length was compared first, so no index here can be out of range and leave a null in
    // `out`.
    for (std::size_t i = 0; i < length; ++i) out[i] = PyTuple_GetItem(item, static_cast<Py_ssize_t>(i));
    return true;
}

namespace {

// The callback borrows each item from a Ref that belongs to the iteration, so it must copy
// whatever it keeps. It returns false once it has met a bad item.
template <class F>
bool for_each_item(PyObject* seq, const char* name, F&& each) {
    if (!check_sequence(seq, name)) return false;
    return for_each_sequence_item(seq, name, [&](Ref item) { return each(item.get()); });
}

// One bad row discards the whole result: the caller gets nullopt, not the rows read so far. An
// empty vector is a valid answer and differs from nullopt.
std::optional<std::vector<judge::AuditRow>> audit_rows(PyObject* seq) {
    std::vector<judge::AuditRow> rows;
    bool ok = for_each_item(seq, "rows", [&](PyObject* item) {
        PyObject* f[4];
        if (!tuple_items(item, 4, "rows", f)) return false;
        auto key = arg_str(f[0], "rows");
        if (!key) return false;
        auto kind = arg_str(f[1], "rows");
        if (!kind) return false;
        auto score = arg_f64(f[2], "rows");
        if (!score) return false;
        auto accepted = arg_bool_or_numpy(f[3], "rows");
        if (!accepted) return false;
        // The texts are copied into owned strings because the row outlives the item it was read
        // from.
        rows.push_back({std::string(*key), std::string(*kind), *score, *accepted});
        return true;
    });
    if (!ok) return std::nullopt;
    return rows;
}

std::optional<std::vector<judge::AuditQuota>> audit_quotas(PyObject* seq) {
    std::vector<judge::AuditQuota> quotas;
    bool ok = for_each_item(seq, "quotas", [&](PyObject* item) {
        PyObject* f[2];
        if (!tuple_items(item, 2, "quotas", f)) return false;
        auto kind = arg_str(f[0], "quotas");
        if (!kind) return false;
        judge::AuditQuota quota{std::string(*kind), std::nullopt};
        // None leaves the quota unset, which is not the same as zero: ("a", None) gives an empty
        // optional, ("a", 0) gives 0. Numbers are read as signed here, unlike the accept and
        // reject counts.
        if (f[1] != Py_None) {
            auto v = arg_i64(f[1], "quotas");
            if (!v) return false;
            quota.quota = *v;
        }
        quotas.push_back(std::move(quota));
        return true;
    });
    if (!ok) return std::nullopt;
    return quotas;
}

// Returns a new reference, or null when an allocation fails.
PyObject* index_list(const std::vector<std::size_t>& indexes) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(indexes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        PyObject* n = PyLong_FromSize_t(indexes[i]);
        if (!n) return nullptr;
        // PyList_SetItem takes over the reference to `n`, so it is not released here. On an early
        // return the Ref frees the half-filled list, whose empty slots are allowed.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), n);
    }
    return list.release();
}


PyObject* judge_sample_audit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kJudgeSampleAudit>(args, kwargs);
        if (!bound) return nullptr;
        auto rows = audit_rows((*bound)[0]);
        if (!rows) return nullptr;
        auto accepts = arg_u64((*bound)[1], "accepts");
        if (!accepts) return nullptr;
        auto rejects = arg_u64((*bound)[2], "rejects");
        if (!rejects) return nullptr;
        auto seed = arg_str((*bound)[3], "seed");
        if (!seed) return nullptr;
        auto quotas = audit_quotas((*bound)[4]);
        if (!quotas) return nullptr;
        auto remainder = arg_str((*bound)[5], "remainder_kind");
        if (!remainder) return nullptr;
        auto share = arg_f64((*bound)[6], "oversample_share");
        if (!share) return nullptr;
        // The seed and remainder texts still belong to the call's arguments, which stay alive
        // until the function returns.
        auto draw = judge::draw_audit_sample(*rows, *accepts, *rejects, *seed, *quotas, *remainder, *share);
        if (!draw.ok()) return raise_core_error(draw.error());
        Ref core = Ref::steal(index_list(draw->core));
        Ref oversample = Ref::steal(index_list(draw->oversample));
        if (!core || !oversample) return nullptr;
        // PyTuple_Pack adds references of its own, so both Refs can still drop theirs.
        return PyTuple_Pack(2, core.get(), oversample.get());
    });
}


// The core hands back a plain number with no error channel, so unusable arguments have to be
// refused before the call.
PyObject* judge_exact_upper_bound(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kJudgeExactUpperBound>(args, kwargs);
        if (!bound) return nullptr;
        auto hits = arg_u64((*bound)[0], "hits");
        if (!hits) return nullptr;
        auto n = arg_u64((*bound)[1], "n");
        if (!n) return nullptr;
        auto alpha = arg_f64((*bound)[2], "alpha");
        if (!alpha) return nullptr;
        // A NaN would make every comparison false and give a bound that looks right; any
        // other alpha, even outside 0 to 1, has the bound the bisection gives it.
        if (std::isnan(*alpha)) return PyErr_Format(PyExc_ValueError, "argument 'alpha': must not be NaN, got %R", (*bound)[2]);
        return PyFloat_FromDouble(judge::binomial_upper_bound(*hits, *n, *alpha));
    });
}

// The handler takes a third argument for keywords, which PyCFunction lacks. Going through void
// (*)() is the customary way to make that cast without a compiler warning about mismatched
// function types.
const NativeFunction judge_sample_audit_method{stubs::kJudgeSampleAudit, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&judge_sample_audit))};

const NativeFunction judge_exact_upper_bound_method{stubs::kJudgeExactUpperBound, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&judge_exact_upper_bound))};

}  // namespace

// Points at an object with static storage, so the caller must not free it.
const NativeFunction* judge_sample_audit_def() { return &judge_sample_audit_method; }
const NativeFunction* judge_exact_upper_bound_def() { return &judge_exact_upper_bound_method; }

}  // namespace rz::py
