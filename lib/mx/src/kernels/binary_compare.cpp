// Comparisons and logical operations on two arrays (bool results).
#include "binary_run.h"

namespace mx::detail::binary {

// Picks the element type from a's dtype and writes one bool per element into out, which the caller
// has already placed.
void compare_kernel(BinaryOp op, const array& a, const array& b, array& out) {
    dispatch(a.dtype(), [&]<class T>() {
        using C = compute_t<T>;
        switch (op) {
            // Equality goes through run and so accepts complex64, while the orderings below use
            // run_real, which fails for it.
            case BinaryOp::equal: return run<T, bool>(a, b, out, [](C x, C y) { return x == y; });
            case BinaryOp::not_equal: return run<T, bool>(a, b, out, [](C x, C y) { return x != y; });
            case BinaryOp::less: return run_real<T, bool>("less", a, b, out, [](auto x, auto y) { return x < y; });
            case BinaryOp::less_equal: return run_real<T, bool>("less_equal", a, b, out, [](auto x, auto y) { return x <= y; });
            case BinaryOp::greater: return run_real<T, bool>("greater", a, b, out, [](auto x, auto y) { return x > y; });
            case BinaryOp::greater_equal: return run_real<T, bool>("greater_equal", a, b, out, [](auto x, auto y) { return x >= y; });
            // Any non-zero value counts as true, including NaN, since NaN != 0 holds. Both
            // operands are already loaded, so && saves no reads.
            case BinaryOp::logical_and: return run<T, bool>(a, b, out, [](C x, C y) { return x != C(0) && y != C(0); });
            case BinaryOp::logical_or: return run<T, bool>(a, b, out, [](C x, C y) { return x != C(0) || y != C(0); });
            default: fail("compare_kernel: not one of its operations");
        }
    });
}

}  // namespace mx::detail::binary
