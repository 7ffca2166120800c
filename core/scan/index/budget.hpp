// What the index needs of the scan's budget: every byte it reads is charged before it is
// read, and the memory it holds is reserved as staging first. The scan's budget implements
// this; its errors (budget stops, cancellation, the deadline) pass through unchanged.
#pragma once

#include <cstdint>
#include <utility>

#include "core/status/error.hpp"
#include "core/support/result.hpp"

namespace rz::core::scan_index {


class IndexBudget {
public:
    virtual ~IndexBudget() = default;
    // Bytes of index or checkpoint read (no events); liveness is checked first.
    virtual status::Result<support::Unit> charge_read(std::uint64_t bytes) = 0;
    // More staging memory held; fails without holding anything.
    virtual status::Result<support::Unit> reserve_staging(std::uint64_t bytes) = 0;
    virtual void release_staging(std::uint64_t bytes) noexcept = 0;
};

// Staging memory held for as long as the hold lives.
class StagingHold {
public:
    StagingHold() = default;
    explicit StagingHold(IndexBudget& budget) noexcept : budget_(&budget) {}
    StagingHold(StagingHold&& o) noexcept : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}
    StagingHold& operator=(StagingHold&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = o.budget_;
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    StagingHold(const StagingHold&) = delete;
    StagingHold& operator=(const StagingHold&) = delete;
    ~StagingHold() { release(); }

    static status::Result<StagingHold> take(IndexBudget& budget, std::uint64_t bytes) {
        StagingHold hold(budget);
        auto grown = hold.grow(bytes);
        if (!grown.ok()) return std::move(grown).error();
        return hold;
    }

    status::Result<support::Unit> grow(std::uint64_t bytes) {
        if (bytes == 0) return support::Unit{};
        auto r = budget_->reserve_staging(bytes);
        if (!r.ok()) return r;
        bytes_ = bytes_ > ~bytes ? ~std::uint64_t{0} : bytes_ + bytes;
        return support::Unit{};
    }
    void release() noexcept {
        if (budget_ && bytes_ != 0) budget_->release_staging(bytes_);
        bytes_ = 0;
    }
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    IndexBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

inline status::Error index_changed_error() { return status::Error{"grep index changed", status::ErrorKind::changed}; }

}  // namespace rz::core::scan_index
