// Where a grep run's hits go, source by source: the sink each source is lent as the run
// takes it, and for a source scanned ahead of its turn, the one that keeps its hits until then.
#pragma once

#include <memory>
#include <string>

#include "core/scan/engine/driver.hpp"

namespace rz::core::scan {

// Lends each source its hits' sink as the source is taken into the scan: its path, and the
// identity of the file at that moment (empty when it cannot be read), which a streamed
// source replaces with its open descriptor's.
class SourceSinks {
public:
    virtual ~SourceSinks() = default;
    virtual HitSink& sink_for(const std::string& path, std::string generation) = 0;
    // A sink that keeps the hits of a source scanned ahead of its turn until its turn; none
    // when the run's sources are scanned in turn only.
    virtual std::unique_ptr<HeldHits> held_sink_for(const std::string&, std::string) { return nullptr; }
};

}  // namespace rz::core::scan
