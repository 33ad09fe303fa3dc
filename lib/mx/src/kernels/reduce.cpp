// Reductions over the trailing elements of each row, and softmax.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "dispatch.h"
#include "float_buffer.h"
#include "kernels.h"
#include "simd/simd.h"
#include "strided.h"

namespace mx::detail {
namespace {

template <class T>
bool is_nan_value(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    else return false;
}

template <class A, class In>
A sum_row(const In* x, std::int64_t n) {
    // Several accumulators so the loop vectorises and rounding error grows
    // more slowly.
    A acc[8] = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) acc[k] += convert<A>(x[i + k]);
    for (; i < n; ++i) acc[0] += convert<A>(x[i]);
    A total = A(0);
    for (int k = 0; k < 8; ++k) total += acc[k];
    return total;
}

// x[i] = e^x[i]: single precision on the vector kernel, double on the library's.
void exp_in_place(float* x, std::int64_t n) { simd::kernels().exp(x, x, n); }
void exp_in_place(double* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) x[i] = std::exp(x[i]);
}

// An integer ordered as the float with bit pattern u is (-0 just below +0).
std::int32_t order_key(std::uint32_t u) {
    std::int32_t s = static_cast<std::int32_t>(u);
    return s ^ ((s >> 31) & 0x7fffffff);
}

// Index of the first x[i] == v (or of the first NaN when nan), -1 when
// there is none; blocks without a match are skipped with a vectorised test.
std::int64_t first_match(const float* x, std::int64_t n, float v, bool nan) {
    constexpr std::int64_t kBlock = 64;
    std::int64_t i = 0;
    if (!nan)
        for (; i + kBlock <= n; i += kBlock) {
            int hit = 0;
            for (std::int64_t j = 0; j < kBlock; ++j) hit |= x[i + j] == v;
            if (hit) break;
        }
    for (; i < n; ++i)
        if (nan ? std::isnan(x[i]) : x[i] == v) return i;
    return -1;
}

// The largest (or smallest) order key of a run of floats, and whether a NaN
// was seen, carried from run to run; one vectorised pass.
template <bool Largest>
struct Extreme {
    std::int32_t best = Largest ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    std::uint32_t nan = 0;

    void scan(const float* x, std::int64_t n) {
        const auto* u = reinterpret_cast<const std::uint32_t*>(x);
        std::int32_t b = best;
        std::uint32_t bad = nan;
        for (std::int64_t i = 0; i < n; ++i) {
            std::int32_t k = order_key(u[i]);
            b = Largest ? std::max(b, k) : std::min(b, k);
            bad |= (u[i] & 0x7fffffffu) > 0x7f800000u;
        }
        best = b;
        nan = bad;
    }
    // The extreme as a float (order_key is its own inverse).
    float value() const { return std::bit_cast<float>(static_cast<std::uint32_t>(order_key(static_cast<std::uint32_t>(best)))); }
};

// Index of the first largest (or smallest) of n > 0 values, or of the first
// NaN when there is one: the answer of a sequential scan that keeps the first
// of equal values and stops at a NaN. The extreme is found first, then its
// first position; 16-bit rows are widened a block at a time for each pass.
template <bool Largest, class In>
std::int64_t arg_extreme(const In* row, std::int64_t n) {
    Extreme<Largest> e;
    if constexpr (std::is_same_v<In, float>) {
        e.scan(row, n);
        return first_match(row, n, e.value(), e.nan);
    } else {
        constexpr std::int64_t kBlock = 2048;
        float x[kBlock];
        for (std::int64_t b = 0; b < n; b += kBlock) {
            std::int64_t len = std::min(kBlock, n - b);
            floats_from(row + b, dtype_of<In>::value, x, len);
            e.scan(x, len);
        }
        for (std::int64_t b = 0;; b += kBlock) {
            std::int64_t len = std::min(kBlock, n - b);
            floats_from(row + b, dtype_of<In>::value, x, len);
            if (std::int64_t at = first_match(x, len, e.value(), e.nan); at >= 0) return b + at;
        }
    }
}

// Pieces a few long rows are cut into for the threads: a fixed count, so
// sums (whose rounding depends on the cut) come out the same for any number
// of threads.
constexpr std::int64_t kRowPieces = 16;

// arg_extreme of one long row, its pieces searched in parallel: the first
// piece holding a NaN gives the answer, else the first piece whose extreme
// equals the row's (a float comparison, so -0 equals +0).
template <bool Largest, class In>
std::int64_t arg_extreme_split(const In* row, std::int64_t n) {
    std::int64_t at[kRowPieces];
    parallel_for(kRowPieces, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t c = b; c < e; ++c) {
            std::int64_t lo = n * c / kRowPieces, hi = n * (c + 1) / kRowPieces;
            at[c] = lo + arg_extreme<Largest>(row + lo, hi - lo);
        }
    });
    std::int64_t chosen = 0;
    for (std::int64_t c = 0; c < kRowPieces; ++c) {
        float v = convert<float>(row[at[c]]), best = convert<float>(row[at[chosen]]);
        if (std::isnan(v)) return at[c];
        if (Largest ? v > best : v < best) chosen = c;
    }
    return at[chosen];
}

template <class In, class Out>
void reduce_rows(ReduceOp op, const In* x, std::int64_t len, Out* o, std::int64_t begin, std::int64_t end) {
    using C = compute_t<In>;
    for (std::int64_t r = begin; r < end; ++r) {
        const In* row = x + r * len;
        switch (op) {
            case ReduceOp::sum: {
                using A = compute_t<Out>;
                if constexpr (std::is_same_v<A, bool>) o[r] = convert<Out>(sum_row<int, In>(row, len) != 0);
                else o[r] = convert<Out>(sum_row<A, In>(row, len));
                break;
            }
            case ReduceOp::prod: {
                compute_t<Out> acc = compute_t<Out>(1);
                for (std::int64_t i = 0; i < len; ++i) acc = acc * convert<compute_t<Out>>(row[i]);
                o[r] = convert<Out>(acc);
                break;
            }
            case ReduceOp::max:
            case ReduceOp::min: {
                if constexpr (is_complex_v<C>) {
                    fail("max/min: complex64 is not supported");
                } else {
                    C best = convert<C>(row[0]);
                    for (std::int64_t i = 1; i < len && !is_nan_value(best); ++i) {
                        C v = convert<C>(row[i]);
                        if (is_nan_value(v) || (op == ReduceOp::max ? v > best : v < best)) best = v;
                    }
                    o[r] = convert<Out>(best);
                }
                break;
            }
            case ReduceOp::all:
            case ReduceOp::any: {
                bool want = op == ReduceOp::any;
                bool result = !want;
                for (std::int64_t i = 0; i < len; ++i)
                    if ((convert<C>(row[i]) != C(0)) == want) {
                        result = want;
                        break;
                    }
                o[r] = convert<Out>(result);
                break;
            }
            case ReduceOp::argmax:
            case ReduceOp::argmin: {
                if constexpr (is_complex_v<C>) {
                    fail("argmax/argmin: complex64 is not supported");
                } else if constexpr (std::is_same_v<In, float> || is_half_v<In>) {
                    std::int64_t at = op == ReduceOp::argmax ? arg_extreme<true>(row, len) : arg_extreme<false>(row, len);
                    o[r] = convert<Out>(static_cast<std::uint32_t>(at));
                } else {
                    std::int64_t at = 0;
                    C best = convert<C>(row[0]);
                    for (std::int64_t i = 1; i < len && !is_nan_value(best); ++i) {
                        C v = convert<C>(row[i]);
                        if (is_nan_value(v) || (op == ReduceOp::argmax ? v > best : v < best)) best = v, at = i;
                    }
                    o[r] = convert<Out>(static_cast<std::uint32_t>(at));
                }
                break;
            }
            case ReduceOp::logsumexp: {
                if constexpr (std::is_floating_point_v<C>) {
                    C m = -std::numeric_limits<C>::infinity();
                    for (std::int64_t i = 0; i < len; ++i) m = std::max(m, convert<C>(row[i]));
                    bool nan = false;
                    for (std::int64_t i = 0; i < len; ++i) nan = nan || std::isnan(convert<C>(row[i]));
                    if (nan) {
                        o[r] = convert<Out>(std::numeric_limits<C>::quiet_NaN());
                    } else if (std::isinf(m)) {
                        o[r] = convert<Out>(m);
                    } else {
                        C s = 0;
                        for (std::int64_t i = 0; i < len; ++i) s += std::exp(convert<C>(row[i]) - m);
                        o[r] = convert<Out>(m + std::log(s));
                    }
                } else {
                    fail("logsumexp: floating-point input required");
                }
                break;
            }
        }
    }
}

}  // namespace

void reduce_kernel(ReduceOp op, const array& in, int, array& out) {
    allocate(out);
    std::int64_t rows = static_cast<std::int64_t>(out.size());
    if (rows == 0) return;
    std::int64_t len = static_cast<std::int64_t>(in.size()) / rows;
    dispatch(in.dtype(), [&]<class In>() {
        dispatch(out.dtype(), [&]<class Out>() {
            const In* x = ptr<In>(in);
            Out* o = ptr<Out>(out);
            bool arg = op == ReduceOp::argmax || op == ReduceOp::argmin;
            if constexpr (std::is_same_v<In, float> || is_half_v<In>) {
                if (arg && rows == 1 && len >= (std::int64_t(1) << 14)) {
                    std::int64_t at = op == ReduceOp::argmax ? arg_extreme_split<true>(x, len)
                                                             : arg_extreme_split<false>(x, len);
                    o[0] = convert<Out>(static_cast<std::uint32_t>(at));
                    return;
                }
            }
            bool splittable = !arg && op != ReduceOp::logsumexp;
            constexpr std::int64_t parts = kRowPieces;
            if (splittable && rows * 4 <= parts && len >= (std::int64_t(1) << 16)) {
                // Few long rows: reduce pieces of each row in parallel (in
                // the accumulation type), then reduce the pieces.
                using A = compute_t<Out>;
                std::unique_ptr<A[]> partial(new A[static_cast<std::size_t>(rows * parts)]);
                parallel_for(rows * parts, 1, [&](std::int64_t b, std::int64_t e) {
                    for (std::int64_t t = b; t < e; ++t) {
                        std::int64_t r = t / parts, c = t % parts;
                        std::int64_t lo = len * c / parts, hi = len * (c + 1) / parts;
                        reduce_rows<In, A>(op, x + r * len + lo, hi - lo, partial.get() + t, 0, 1);
                    }
                });
                reduce_rows<A, Out>(op, partial.get(), parts, o, 0, rows);
                return;
            }
            std::int64_t grain = std::max<std::int64_t>(1, elementwise_grain / std::max<std::int64_t>(len, 1));
            parallel_for(rows, grain, [&](std::int64_t b, std::int64_t e) { reduce_rows<In, Out>(op, x, len, o, b, e); });
        });
    });
}

void softmax_kernel(const array& in, array& out) {
    allocate_or_donate({&in}, out);
    if (out.size() == 0) return;
    std::int64_t len = in.shape(-1);
    std::int64_t rows = static_cast<std::int64_t>(out.size()) / len;
    dispatch(in.dtype(), [&]<class T>() {
        using C = compute_t<T>;
        if constexpr (std::is_floating_point_v<C>) {
            const T* x = ptr<T>(in);
            T* o = ptr<T>(out);
            std::int64_t grain = std::max<std::int64_t>(1, elementwise_grain / len);
            parallel_for(rows, grain, [&](std::int64_t b, std::int64_t e) {
                // Rows go in groups whose maxima and sums run side by side:
                // each row's chain of additions is taken in order, as alone,
                // and the chains of the group overlap.
                constexpr std::int64_t kGroup = 8;
                std::vector<C> tmp(static_cast<std::size_t>(std::min(kGroup, e - b) * len));
                for (std::int64_t r0 = b; r0 < e; r0 += kGroup) {
                    const std::int64_t g = std::min(kGroup, e - r0);
                    const T* rows_in = x + r0 * len;
                    C m[kGroup], s[kGroup];
                    std::fill_n(m, g, -std::numeric_limits<C>::infinity());
                    for (std::int64_t i = 0; i < len; ++i)
                        for (std::int64_t q = 0; q < g; ++q) m[q] = std::max(m[q], C(rows_in[q * len + i]));
                    for (std::int64_t q = 0; q < g; ++q)
                        for (std::int64_t i = 0; i < len; ++i) tmp[q * len + i] = C(rows_in[q * len + i]) - m[q];
                    exp_in_place(tmp.data(), g * len);
                    // Summed in order: masked scores (zeros here) change the
                    // sum of a row nowhere, so a row gives the same weights
                    // whatever masked columns pad it.
                    std::fill_n(s, g, C(0));
                    for (std::int64_t i = 0; i < len; ++i)
                        for (std::int64_t q = 0; q < g; ++q) s[q] += tmp[q * len + i];
                    for (std::int64_t q = 0; q < g; ++q) {
                        const C inv = C(1) / s[q];
                        T* row_out = o + (r0 + q) * len;
                        for (std::int64_t i = 0; i < len; ++i) row_out[i] = T(tmp[q * len + i] * inv);
                    }
                }
            });
        } else {
            fail("softmax: floating-point input required");
        }
    });
}

}  // namespace mx::detail
