// Bitwise operations and shifts on two integer arrays.
#include "binary_run.h"

namespace mx::detail::binary {

// Picks the element type from a's dtype and runs the integer operation through run_int, which
// fails for floating-point and complex inputs.
void bitwise_kernel(BinaryOp op, const array& a, const array& b, array& out) {
    dispatch(a.dtype(), [&]<class T>() {
        switch (op) {
            case BinaryOp::bitwise_and: return run_int<T, T>("bitwise_and", a, b, out, [](auto x, auto y) { return x & y; });
            case BinaryOp::bitwise_or: return run_int<T, T>("bitwise_or", a, b, out, [](auto x, auto y) { return x | y; });
            case BinaryOp::bitwise_xor: return run_int<T, T>("bitwise_xor", a, b, out, [](auto x, auto y) { return x ^ y; });
            case BinaryOp::left_shift: return run_int<T, T>("left_shift", a, b, out, [](auto x, auto y) {
                using I = decltype(x);
                // C++ leaves negative counts and counts of the full width or more undefined, so
                // they give 0.
                return (y < 0 || y >= I(sizeof(I) * 8)) ? I(0) : I(x << y);
            });
            case BinaryOp::right_shift: return run_int<T, T>("right_shift", a, b, out, [](auto x, auto y) {
                using I = decltype(x);
                // Out-of-range counts leave only the sign, as if every bit were shifted out: -8 >>
                // 40 is -1 and 8 >> 40 is 0.
                if (y < 0 || y >= I(sizeof(I) * 8)) return I(x < 0 ? -1 : 0);
                return I(x >> y);
            });
            default: fail("bitwise_kernel: not one of its operations");
        }
    });
}

}  // namespace mx::detail::binary
