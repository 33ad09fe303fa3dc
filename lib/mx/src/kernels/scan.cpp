// Inclusive and exclusive scans along an axis.
#include <cmath>

#include "dispatch.h"
#include "kernels.h"
#include "strided.h"

namespace mx::detail {

void scan_kernel(ScanOp op, const array& in, int axis, bool reverse, bool inclusive, array& out) {
    allocate(out);
    if (out.size() == 0) return;
    Shape outer = in.shape();
    Strides si = in.strides(), so = out.desc().strides;
    std::int64_t n = outer[axis], step_i = si[axis], step_o = so[axis];
    outer.erase(outer.begin() + axis);
    si.erase(si.begin() + axis);
    so.erase(so.begin() + axis);
    Rows<2> rows(outer, {&si, &so});
    dispatch_real(in.dtype(), "scan", [&]<class T>() {
        using C = compute_t<T>;
        const T* x = ptr<T>(in);
        T* o = ptr<T>(out);
        auto lane = [&](const T* src, T* dst) {
            C acc{};
            for (std::int64_t k = 0; k < n; ++k) {
                std::int64_t i = reverse ? n - 1 - k : k;
                C v = convert<C>(src[i * step_i]);
                C before = acc;
                if (k == 0) {
                    acc = v;
                    if (op == ScanOp::sum) before = C(0);
                    else if (op == ScanOp::prod) before = C(1);
                    else before = v;  // exclusive max/min: the first element has nothing before it
                } else if (op == ScanOp::sum) {
                    acc = acc + v;
                } else if (op == ScanOp::prod) {
                    acc = acc * v;
                } else if constexpr (std::is_floating_point_v<C>) {
                    acc = (std::isnan(acc) || std::isnan(v)) ? (std::isnan(acc) ? acc : v)
                          : op == ScanOp::max ? std::max(acc, v) : std::min(acc, v);
                } else {
                    acc = op == ScanOp::max ? std::max(acc, v) : std::min(acc, v);
                }
                dst[i * step_o] = convert<T>(inclusive ? acc : before);
            }
        };
        // Each scan along the axis is a lane, costing its n elements: the
        // lanes of one row (every lane, for a contiguous array) spread over
        // the threads.
        const std::int64_t isi = rows.inner_stride(0), iso = rows.inner_stride(1);
        rows.parallel_pieces([&](const std::array<std::int64_t, 2>& off, std::int64_t from, std::int64_t to) {
            for (std::int64_t j = from; j < to; ++j) lane(x + off[0] + j * isi, o + off[1] + j * iso);
        }, n);
    });
}

}  // namespace mx::detail
