#pragma once
// Helpers shared by the CPU functions behind the model's custom kernels:
// 16-bit float conversions, element access to f32/bf16/f16 buffers, and the
// once-per-process creation of a kernel object.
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
