// Sorting and partitioning along an axis. Equal values keep the lower index
// first and NaN sorts last, so every path orders ties the same way.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "dispatch.h"
#include "kernels.h"
#include "strided.h"

namespace mx::detail {

void sort_kernel(SortOp op, const array& in, int axis, int kth, array& out) {
    allocate(out);
    if (out.size() == 0) return;
    Shape outer = in.shape();
    Strides si = in.strides(), so = out.desc().strides;
    std::int64_t n = outer[axis], step_i = si[axis], step_o = so[axis];
    outer.erase(outer.begin() + axis);
    si.erase(si.begin() + axis);
    so.erase(so.begin() + axis);
    Rows<2> rows(outer, {&si, &so});
    bool want_indices = op == SortOp::argsort || op == SortOp::argpartition;
    dispatch_real(in.dtype(), "sort", [&]<class T>() {
        using C = compute_t<T>;
        const T* x = ptr<T>(in);
        char* o = base(out);
        const std::int64_t isi = rows.inner_stride(0), iso = rows.inner_stride(1);
        // Each sort along the axis is a lane of its own: the lanes of one
        // row (every lane, for a contiguous array) spread over the threads,
        // a lane costing about n log2 n elements of elementwise work.
        const std::int64_t lane_cost = n * std::bit_width(static_cast<std::uint64_t>(n));
        rows.parallel_pieces([&](const std::array<std::int64_t, 2>& off, std::int64_t from, std::int64_t to) {
            std::vector<C> values(n);
            std::vector<std::uint32_t> order(n);
            for (std::int64_t j = from; j < to; ++j) {
                const T* src = x + off[0] + j * isi;
                std::int64_t dst = off[1] + j * iso;
                for (std::int64_t i = 0; i < n; ++i) values[i] = convert<C>(src[i * step_i]);
                std::iota(order.begin(), order.end(), 0u);
                auto less = [&](std::uint32_t a, std::uint32_t b) {
                    C va = values[a], vb = values[b];
                    if constexpr (std::is_floating_point_v<C>) {
                        bool na = std::isnan(va), nb = std::isnan(vb);
                        if (na || nb) return na != nb ? nb : a < b;
                    }
                    return va < vb || (va == vb && a < b);
                };
                if (op == SortOp::sort || op == SortOp::argsort)
                    std::sort(order.begin(), order.end(), less);
                else
                    std::nth_element(order.begin(), order.begin() + kth, order.end(), less);
                for (std::int64_t i = 0; i < n; ++i) {
                    if (want_indices)
                        reinterpret_cast<std::uint32_t*>(o)[dst + i * step_o] = order[i];
                    else
                        reinterpret_cast<T*>(o)[dst + i * step_o] = src[order[i] * step_i];
                }
            }
        }, lane_cost);
    });
}

}  // namespace mx::detail
