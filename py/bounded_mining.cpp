#include "py/bounded_mining.hpp"

#include <string>

#include "core/mining/engine.hpp"
#include "core/support/accounting.hpp"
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
using core::support::saturating_add;

struct Accounted {
    std::vector<const core::model::TranscriptEvent*> rows;
    std::vector<std::string> texts;
};

// Charges every event's cost before any text is copied, so an over-budget snapshot is
// refused without building the engine's input.
se::SnapshotResult<Accounted> account_input(const ss::Snapshot& snapshot, const ScopeMiningLimits& limits,
                                            const core::status::CancellationToken& cancel, MiningUsage& usage) {
    RZ_TRY(core::status::check_request_live(cancel, limits.deadline_unix_ms));
    for (const ss::EventChunk& chunk : snapshot.chunks) {
        const std::size_t n = chunk.rows ? chunk.rows->rows.size() : 0;
        for (std::size_t k = 0; k < n; ++k) {
            RZ_TRY(core::status::check_request_live(cancel, limits.deadline_unix_ms));
            if (usage.input_events == limits.input_events)
                return se::SnapshotError{"mining input event budget exceeded", se::SnapshotErrorKind::entry_limit};
            const ss::EventBytes counted = k < chunk.event_bytes.size() ? chunk.event_bytes[k] : ss::EventBytes{};
            const std::uint64_t cost = saturating_add(saturating_add(counted.own, counted.indexed), kMiningEventOverhead);
            const std::uint64_t room = limits.input_bytes > usage.input_bytes ? limits.input_bytes - usage.input_bytes : 0;
            if (cost > room)
                return se::SnapshotError{"mining input byte budget exceeded", se::SnapshotErrorKind::source_limit};
            usage.input_events += 1;
            usage.input_bytes += cost;
        }
    }
    Accounted in;
    in.rows.reserve(static_cast<std::size_t>(usage.input_events));
    in.texts.reserve(static_cast<std::size_t>(usage.input_events));
    for (const ss::EventChunk& chunk : snapshot.chunks) {
        if (!chunk.rows) continue;
        for (const core::model::TranscriptEvent& row : chunk.rows->rows) {
            RZ_TRY(core::status::check_request_live(cancel, limits.deadline_unix_ms));
            in.rows.push_back(&row);
            in.texts.push_back(mining::event_text(row));
        }
    }
    return in;
}

}  // namespace

std::optional<std::vector<MiningFormat>> require_bounded_callbacks(std::vector<CallableFormat> formats) {
    std::vector<MiningFormat> out;
    out.reserve(formats.size());
    for (CallableFormat& f : formats) {
        if (!f.flag) {
            snapshot_operation_error(
                se::SnapshotError{"unbounded mining callback: " + f.name, se::SnapshotErrorKind::incomplete});
            return std::nullopt;
        }
        out.push_back({std::move(f.name), std::move(f.first), std::move(f.second), true});
    }
    return out;
}

PyObject* run_bounded_mining(const ss::Snapshot& snapshot, const mining::MiningSpec& spec,
                             std::vector<MiningFormat>& formats, const ScopeMiningLimits& limits,
                             const core::status::CancellationToken& cancellation, MiningUsage& usage) {
    for (const MiningFormat& f : formats) {
        if (!f.bounded)
            return snapshot_operation_error(
                se::SnapshotError{"mining callback is not registered as bounded", se::SnapshotErrorKind::incomplete});
    }
    usage = MiningUsage{};
    std::optional<se::SnapshotResult<Accounted>> input;
    {
        WithoutGil unlocked;
        input.emplace(account_input(snapshot, limits, cancellation, usage));
    }
    if (!input->ok()) return snapshot_operation_error(input->error());

    mining::MiningBudget budget;
    budget.cancellation = cancellation;
    budget.max_samples = limits.max_samples;
    budget.max_output_bytes = limits.max_output_bytes;
    budget.deadline_unix_ms = limits.deadline_unix_ms;
    budget.samples_emitted = usage.samples_emitted;
    budget.output_bytes_used = usage.output_bytes_used;
    auto samples = run_python_detectors(mining::MiningInput{(*input)->rows, (*input)->texts, &budget}, spec, formats);
    usage.samples_emitted = budget.samples_emitted;
    usage.output_bytes_used = budget.output_bytes_used;
    if (!samples.ok()) {
        if (budget.failure) {
            PyErr_Clear();
            return snapshot_operation_error(*budget.failure);
        }
        if (samples.error().message == mining::kCallableFailed && PyErr_Occurred()) return nullptr;
        return raise_core_error(samples.error());
    }
    if (auto live = core::status::check_request_live(cancellation, limits.deadline_unix_ms); !live.ok())
        return snapshot_operation_error(live.error());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(samples->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < samples->size(); ++i) {
        PyObject* d = mined_sample_dict((*samples)[i]);
        if (!d) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
}

}  // namespace rz::py::snapshot
