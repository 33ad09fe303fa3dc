// The avx512-bf16 instance of the SIMD kernels: the AVX-512 kernels, with
// attention over packed rows on the VNNI and BF16 dot products and the 4-bit
// products of bfloat16 rows on the latter (as are the many-row bfloat16
// products of weight_gemm.h).
#define MX_SIMD_NS avx512_bf16_isa
#include "simd/avx512.h"
#define MX_SIMD_ISA Isa::avx512_bf16
#define MX_SIMD_NAME "avx512-bf16"
#define MX_SIMD_DOT 1
#include "simd/kernels_impl.h"

#include <chrono>

namespace mx::simd {
namespace avx512_bf16_isa {
namespace {

// Seconds per step of `step` over twelve independent chains (longer than
// either instruction's latency) in one try of 4,096 steps.
template <class Step>
double seconds_per_chain_step(Step step) {
    V a0 = set1(0), a1 = set1(1), a2 = set1(2), a3 = set1(3), a4 = set1(4), a5 = set1(5), a6 = set1(6), a7 = set1(7),
      a8 = set1(8), a9 = set1(9), a10 = set1(10), a11 = set1(11);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 4096; ++n) {
        a0 = step(a0), a1 = step(a1), a2 = step(a2), a3 = step(a3), a4 = step(a4), a5 = step(a5);
        a6 = step(a6), a7 = step(a7), a8 = step(a8), a9 = step(a9), a10 = step(a10), a11 = step(a11);
        in_register(a0), in_register(a1), in_register(a2), in_register(a3), in_register(a4), in_register(a5);
        in_register(a6), in_register(a7), in_register(a8), in_register(a9), in_register(a10), in_register(a11);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The chains' values are used, so they are computed.
    [[maybe_unused]] static volatile float sink;
    sink = reduce(add(add(add(add(a0, a1), add(a2, a3)), add(add(a4, a5), add(a6, a7))), add(add(a8, a9), add(a10, a11))));
    return seconds / (12.0 * 4096);
}

}  // namespace
}  // namespace avx512_bf16_isa

double dot_time_in_fmas() {
    using namespace avx512_bf16_isa;
    const VI pairs = set1_i(0x3f803f80), zero_pairs = set1_i(0);
    const V scale = set1(0.999f), offset = set1(0.001f);
    double dot = 1e30, multiply_add = 1e30;
    // The best of five tries of each, in turns, so load from elsewhere
    // weighs on both alike.
    for (int attempt = 0; attempt < 5; ++attempt) {
        dot = std::min(dot, seconds_per_chain_step([&](const V& acc) { return dot_bf16(acc, pairs, zero_pairs); }));
        multiply_add = std::min(multiply_add, seconds_per_chain_step([&](const V& acc) { return fma(acc, scale, offset); }));
    }
    return dot / multiply_add;
}

}  // namespace mx::simd
