/*
 * Keeps the process-wide switch for read-ahead, decides by name and row count which products
 * qualify, and has a finished plan withdraw whatever it last posted.
 */
#include "read_ahead.h"

#include <atomic>

#include "quantized_kernels.h"

namespace mx::detail {

namespace {
std::atomic<bool> enabled{true};
}  // namespace

bool read_ahead_enabled() { return enabled.load(std::memory_order_relaxed); }

void set_read_ahead_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

bool reads_ahead(std::string_view name, const Shape& shape, bool weights_at_hand) {
    if (!weights_at_hand) return false;
    if ((name != "quantized_matmul" && name != "matmul") || shape.empty() || shape.back() == 0) return false;
    // A [2, 3, 64] result counts 6 rows; the test above keeps a zero last axis out of the
    // division.
    const auto rows = static_cast<std::int64_t>(shape_size(shape) / static_cast<std::size_t>(shape.back()));
    return rows <= qmv_max_rows;
}

ReadAheadPlan::~ReadAheadPlan() {
    if (posted_ != next_.size()) read_ahead({});
}

}  // namespace mx::detail
