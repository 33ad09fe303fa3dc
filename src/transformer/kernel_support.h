#pragma once
// Helpers shared by the CPU functions behind the model's custom kernels:
// 16-bit float conversions, element access to f32/bf16/f16 buffers, and the
// once-per-process creation of a kernel object.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "mx/custom_kernel.h"
#include "mx/dtype.h"

namespace transformer::kernel_support {

inline float toFloat(std::uint16_t bits, mx::Dtype t) {
    return t == mx::bfloat16 ? mx::bf16_bits_to_float(bits) : mx::f16_bits_to_float(bits);
}
inline std::uint16_t toBits(float v, mx::Dtype t) {
    return t == mx::bfloat16 ? mx::float_to_bf16_bits(v) : mx::float_to_f16_bits(v);
}
// mx::float_to_bf16_bits written without a branch (the same bits for every
// input, NaN included), so that loops over it vectorise.
inline std::uint16_t bf16BitsOf(float v) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    const std::uint32_t quiet_nan = (u >> 16) | 0x40u;
    return static_cast<std::uint16_t>((u & 0x7fffffffu) > 0x7f800000u ? quiet_nan : rounded);
}
// Rounds to the 16-bit type t (no change for float32) and returns the value as float.
inline float roundTo(float v, mx::Dtype t) { return t == mx::float32 ? v : toFloat(toBits(v, t), t); }
// roundTo(v, bfloat16) without a branch, for loops that vectorise.
inline float roundBf16(float v) { return mx::bf16_bits_to_float(bf16BitsOf(v)); }

// Element access through a pointer taken on the evaluating thread (data()
// evaluates, which worker threads must not do).
struct FloatView {
    void* p;
    mx::Dtype t;
    explicit FloatView(const mx::array& a)
        : p(a.dtype() == mx::float32 ? static_cast<void*>(const_cast<float*>(a.data<float>()))
                                     : static_cast<void*>(const_cast<std::uint16_t*>(a.data<std::uint16_t>()))),
          t(a.dtype()) {}
    float get(std::int64_t i) const {
        return t == mx::float32 ? static_cast<const float*>(p)[i] : toFloat(static_cast<const std::uint16_t*>(p)[i], t);
    }
    void set(std::int64_t i, float v) const {
        if (t == mx::float32)
            static_cast<float*>(p)[i] = v;
        else
            static_cast<std::uint16_t*>(p)[i] = toBits(v, t);
    }
};

// body(i) for i < n, in runs of a fixed length the compiler vectorises
// (a loop of unknown length is left scalar at the project's optimisation
// level).
template <class Body>
inline void forEachBlocked(std::int64_t n, Body body) {
    constexpr std::int64_t kRun = 16;
    std::int64_t i = 0;
    for (; i + kRun <= n; i += kRun)
        for (std::int64_t j = 0; j < kRun; ++j) body(i + j);
    for (; i < n; ++i) body(i);
}

// Rounds n floats in place to the 16-bit type t (no change for float32).
inline void roundFloats(float* x, std::int64_t n, mx::Dtype t) {
    if (t == mx::bfloat16)
        forEachBlocked(n, [x](std::int64_t i) { x[i] = roundBf16(x[i]); });
    else if (t == mx::float16)
        for (std::int64_t i = 0; i < n; ++i) x[i] = mx::f16_bits_to_float(mx::float_to_f16_bits(x[i]));
}
// Elements [at, at + n) of a view as floats, and floats stored into them
// (rounded to the view's type): the type is chosen once per call, not per
// element.
inline void readFloats(const FloatView& v, std::int64_t at, std::int64_t n, float* out) {
    if (v.t == mx::float32) {
        const float* p = static_cast<const float*>(v.p) + at;
        std::copy(p, p + n, out);
        return;
    }
    const std::uint16_t* p = static_cast<const std::uint16_t*>(v.p) + at;
    if (v.t == mx::bfloat16)
        forEachBlocked(n, [p, out](std::int64_t i) { out[i] = mx::bf16_bits_to_float(p[i]); });
    else
        for (std::int64_t i = 0; i < n; ++i) out[i] = mx::f16_bits_to_float(p[i]);
}
inline void writeFloats(const FloatView& v, std::int64_t at, std::int64_t n, const float* in) {
    if (v.t == mx::float32) {
        std::copy(in, in + n, static_cast<float*>(v.p) + at);
        return;
    }
    std::uint16_t* p = static_cast<std::uint16_t*>(v.p) + at;
    if (v.t == mx::bfloat16)
        forEachBlocked(n, [p, in](std::int64_t i) { p[i] = bf16BitsOf(in[i]); });
    else
        for (std::int64_t i = 0; i < n; ++i) p[i] = mx::float_to_f16_bits(in[i]);
}

// Registers fn under name (once) and creates the kernel object into slot on
// first use; later calls return the kept object.
inline base::Result<const mx::CustomKernel*> kernelOnce(std::optional<mx::CustomKernel>& slot, const std::string& name,
                                                        std::vector<std::string> inputs,
                                                        std::vector<std::string> outputs, mx::KernelFunction fn,
                                                        bool row_contiguous = true) {
    if (slot) return &*slot;
    if (!mx::has_kernel(name)) mx::register_kernel(name, std::move(fn));
    auto k = mx::CustomKernel::create(name, std::move(inputs), std::move(outputs), {}, {}, row_contiguous, false);
    if (!k) return base::fail("MetalKernelCompileFailed", k.error().detail);
    slot = std::move(*k);
    return &*slot;
}

}  // namespace transformer::kernel_support
