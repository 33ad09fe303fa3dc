// RMS and layer normalisation over the last axis, a block of rows per task.
#include <cmath>
#include <optional>
#include <vector>

#include "fast_kernels.h"
#include "float_buffer.h"
#include "simd/simd.h"
#include "thread_pool.h"

namespace mx::detail {
namespace {

// Runs fn(row in float32, row out in float32) over every row of x and stores
// the results in out's type.
template <class F>
void for_rows(const array& x, array& out, F&& fn) {
    allocate(out);
    // The last axis is the row and all leading axes fold into the row count, so [2, 3, 8] gives 6
    // rows of 8. An empty last axis gives 0 rows instead of a division by zero.
    std::int64_t d = x.shape(-1);
    std::int64_t rows = d ? static_cast<std::int64_t>(x.size()) / d : 0;
    const char* in = base(x);
    char* dst = base(out);
    std::size_t isz = x.itemsize(), osz = out.itemsize();
    // The block size aims at about 16384 values: 4 rows for d = 4096, and 1 for rows longer than
    // 16384. The inner max guards the division when d is 0.
    parallel_for(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(d, 1)), [&](std::int64_t b,
                                                                                           std::int64_t e) {
        // Scratch rows belong to one block, so blocks running at the same time never share them.
        std::vector<float> row(d), res(d);
        for (std::int64_t r = b; r < e; ++r) {
            // Offsets are in bytes, with separate item sizes because x and out may differ in type:
            // at d = 8, row 3 starts at byte 48 in float16 and at byte 96 in float32.
            floats_from(in + r * d * isz, x.dtype(), row.data(), d);
            fn(row.data(), res.data(), d);
            floats_to(res.data(), dst + r * d * osz, out.dtype(), d);
        }
    });
}

// An array that is not valid comes back as an empty vector, which both norms read as "no weight"
// or "no bias".
std::vector<float> optional_floats(const array& a) {
    std::vector<float> v;
    if (a.valid()) {
        v.resize(a.size());
        floats_from(base(a), a.dtype(), v.data(), static_cast<std::int64_t>(a.size()));
    }
    return v;
}

// The value rounded to the output's type (identity for float32), as the
// normalised value is stored before the weight multiplies it.
float round_to(float v, Dtype t) {
    if (t == bfloat16) return bf16_bits_to_float(float_to_bf16_bits(v));
    if (t == float16) return f16_bits_to_float(float_to_f16_bits(v));
    return v;
}

}  // namespace

void rms_norm_kernel(const array& x, const array& weight, float eps, array& out) {
    const auto xt = simd::elem_of(x.dtype()), ot = simd::elem_of(out.dtype());
    // A missing weight counts as f32 so that it does not rule out the direct path; the row kernel
    // then gets a null pointer.
    const auto wt = weight.valid() ? simd::elem_of(weight.dtype()) : simd::Elem::f32;
    if (xt && ot && wt) {
        // Straight from the stored rows: no float copies.
        allocate(out);
        const std::int64_t d = x.shape(-1);
        const std::int64_t rows = d ? static_cast<std::int64_t>(x.size()) / d : 0;
        const char* in = base(x);
        const void* w = weight.valid() ? static_cast<const void*>(base(weight)) : nullptr;
        char* dst = base(out);
        const std::size_t isz = x.itemsize(), osz = out.itemsize();
        const auto& k = simd::kernels();
        parallel_for(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(d, 1)),
                     [&](std::int64_t b, std::int64_t e) {
                         for (std::int64_t r = b; r < e; ++r)
                             k.rms_norm_row(in + r * d * isz, *xt, w, *wt, eps, d, dst + r * d * osz, *ot);
                     });
        return;
    }
    std::vector<float> w = optional_floats(weight);
    Dtype t = out.dtype();
    const auto& k = simd::kernels();
    for_rows(x, out, [&](const float* row, float* res, std::int64_t d) {
        // eps joins the mean square under the root, so a positive eps keeps an all-zero row
        // finite. For the row {3, 4} and eps 0, the mean square is 12.5 and inv about 0.283.
        float inv = 1.0f / std::sqrt(k.dot(row, row, d) / static_cast<float>(d) + eps);
        for (std::int64_t i = 0; i < d; ++i) {
            // With a 16-bit output and a weight, values round twice: here, and again when for_rows
            // stores the product.
            float n = round_to(row[i] * inv, t);
            res[i] = w.empty() ? n : n * w[i];
        }
    });
}

// Weight and bias are widened to float32 once, before the rows are split up, and the blocks only
// read them. Both paths run the same row kernel and differ in whether rows pass through scratch
// copies.
void layer_norm_kernel(const array& x, const array& weight, const array& bias, float eps, array& out) {
    const std::vector<float> w = optional_floats(weight), b = optional_floats(bias);
    const float* wp = w.empty() ? nullptr : w.data();
    const float* bp = b.empty() ? nullptr : b.data();
    const auto& k = simd::kernels();
    if (x.dtype() == float32 && out.dtype() == float32) {
        // Straight from the stored rows: no float copies.
        allocate(out);
        const std::int64_t d = x.shape(-1);
        const std::int64_t rows = d ? static_cast<std::int64_t>(x.size()) / d : 0;
        const float* in = ptr<float>(x);
        float* dst = ptr<float>(out);
        parallel_for(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(d, 1)),
                     [&](std::int64_t r0, std::int64_t r1) {
                         for (std::int64_t r = r0; r < r1; ++r) k.layer_norm_row(in + r * d, wp, bp, eps, d, dst + r * d);
                     });
        return;
    }
    for_rows(x, out, [&](const float* row, float* res, std::int64_t d) { k.layer_norm_row(row, wp, bp, eps, d, res); });
}

}  // namespace mx::detail
