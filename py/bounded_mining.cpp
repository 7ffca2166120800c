// Bounded mining for Python: only callbacks registered as bounded run, the input is priced
// without the interpreter lock, and a stop by a bound becomes the operation's error.
#include "py/bounded_mining.hpp"

#include <string>

#include "core/mining/engine.hpp"
#include "py/judge.hpp"
#include "py/snapshot_store.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::snapshot {

namespace {

namespace se = core::status;
namespace ss = core::snapshot_service;
namespace mining = core::mining;

}  // namespace

// Runs Python mining callbacks over a snapshot under limits. Callable formats are first turned
// into mining formats here, stopping at the first without the bounded flag; run_bounded_mining
// then accounts the input, runs the detectors and builds the list of dicts. The caller's
// MiningUsage links the stages: accounting fills it, its counts seed the engine's budget, and the
// budget's final counts are written back.
std::optional<std::vector<MiningFormat>> require_bounded_callbacks(std::vector<CallableFormat> formats) {
    std::vector<MiningFormat> out;
    out.reserve(formats.size());
    for (CallableFormat& f : formats) {
        if (!f.flag) {
            snapshot_operation_error(
                se::Error{"unbounded mining callback: " + f.name, se::ErrorKind::incomplete});
            return std::nullopt;
        }
        out.push_back({std::move(f.name), std::move(f.first), std::move(f.second), true});
    }
    return out;
}

PyObject* run_bounded_mining(const ss::Snapshot& snapshot, const mining::MiningSpec& spec,
                             std::vector<MiningFormat>& formats, const MiningRunLimits& limits,
                             const core::status::CancellationToken& cancellation, MiningUsage& usage) {
    // Checked again because the formats arrive as a plain vector that need not have come from
    // require_bounded_callbacks.
    for (const MiningFormat& f : formats) {
        if (!f.bounded)
            return snapshot_operation_error(
                se::Error{"mining callback is not registered as bounded", se::ErrorKind::incomplete});
    }
    // Counts left from an earlier run would otherwise be carried into the budget below.
    usage = MiningUsage{};
    std::optional<se::Result<ss::MiningRows>> input;
    unlocked([&] {
        input.emplace(ss::account_mining_input(snapshot, limits, cancellation, usage));
    });
    if (!input->ok()) return snapshot_operation_error(input->error());

    mining::MiningBudget budget;
    budget.cancellation = cancellation;
    budget.max_samples = limits.max_samples;
    budget.max_output_bytes = limits.max_output_bytes;
    budget.deadline_unix_ms = limits.deadline_unix_ms;
    budget.samples_emitted = usage.samples_emitted;
    budget.output_bytes_used = usage.output_bytes_used;
    auto samples = run_python_detectors(mining::MiningInput{(*input)->rows, (*input)->texts, &budget}, spec, formats);
    // Copied back before the result is examined, so a failed run reports its counts too.
    usage.samples_emitted = budget.samples_emitted;
    usage.output_bytes_used = budget.output_bytes_used;
    if (!samples.ok()) {
        // A budget stop outranks whatever exception a callback left behind, which is cleared
        // before the new one is set.
        if (budget.failure) {
            PyErr_Clear();
            return snapshot_operation_error(*budget.failure);
        }
        // The callback's own Python exception is passed on unchanged.
        if (samples.error().has_code(mining::kCallableFailed) && PyErr_Occurred()) return nullptr;
        return raise_core_error(samples.error());
    }
    // A run that finishes after cancellation or past its deadline returns the error, not its
    // samples.
    if (auto live = core::status::check_request_live(cancellation, limits.deadline_unix_ms); !live.ok())
        return snapshot_operation_error(live.error());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(samples->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < samples->size(); ++i) {
        PyObject* d = mined_sample_dict((*samples)[i]);
        if (!d) return nullptr;
        // PyList_SetItem takes over the reference to d, so it is not released here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
}

}  // namespace rz::py::snapshot
