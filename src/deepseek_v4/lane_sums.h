#pragma once
// The loops the registered kernels share, each with one order of additions
// whatever the threads or the instruction set: a dot product of float32 rows
// in sixteen lanes (of one row, or of several rows against one), a weighted
// row added into float32 sums, and the double sums of the mixing kernels.
// They are compiled once for each instruction set the array runtime
// dispatches to (lane_sums_impl.h, no fused multiply-adds) and run on the
// one mx::cpu::current_isa() names, so MX_SIMD chooses them as it chooses
// the runtime's own kernels.
#include <cstdint>

namespace deepseek_v4 {

inline constexpr std::int64_t kLanes = 16;

struct LaneLoops {
    // The dot product of a and b [d]: lane l takes the products at l, l +
    // 16, ... in order, then the lanes are added in order.
    float (*dot)(const float* a, const float* b, std::int64_t d);
    // out[r] = dot(a, rows + r × stride, d) for r < count, the same bits,
    // four rows side by side (four chains of additions in flight, not one).
    void (*dots)(const float* a, const float* rows, std::int64_t stride, std::int64_t count, std::int64_t d,
                 float* out);
    // out[i] += w × row[i] for i < d, a product then a sum.
    void (*add_weighted)(float* out, float w, const float* row, std::int64_t d);
    // The sum of the squares of x [n] in double: lane l of sixteen takes the
    // values at l, l + 16, ... in order, then the lanes are added in order.
    double (*square_sum)(const float* x, std::int64_t n);
    // sums[i] += w × x[i] for i < n, in double (where each product is exact).
    void (*add_scaled)(double* sums, std::int64_t n, float w, const float* x);
};

// The loops of the instruction set the array runtime's kernels run on.
const LaneLoops& laneLoops();

}  // namespace deepseek_v4
