// The mining module functions, as the module's execution step adds them.
#pragma once

#include <string>
#include <vector>

#include "core/mining/engine.hpp"
#include "core/mining/spec.hpp"
#include "py/toolkit/python.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py {

class NativeFunction;

// A review format written in Python: `pattern.search(text)` screens, `callback(text)` finds.
struct MiningFormat {
    std::string name;
    Ref pattern;
    Ref callback;
    bool bounded = false;  // registered for mining inside a snapshot
};

// The detector engine with Python formats; the interpreter lock held. A format's failure
// leaves its Python exception set and reports core::mining::callable_failed_error().
core::support::Result<std::vector<core::mining::MinedSample>> run_python_detectors(
    const core::mining::MiningInput& input, const core::mining::MiningSpec& spec, std::vector<MiningFormat>& formats);

// A mined sample as the dict `mine_events` returns for it.
PyObject* mined_sample_dict(const core::mining::MinedSample& sample);

const NativeFunction* mine_events_def();
const NativeFunction* mining_sample_refs_def();

}  // namespace rz::py
