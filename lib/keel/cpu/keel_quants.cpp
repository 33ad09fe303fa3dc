// The plain C++ form of the row bodies, the dispatch to the form the
// processor runs, and the entry points of the K-quant and IQ2_XXS dots,
// whose row bodies each form compiles from keel_quant_krows.h.
#include "keel/cpu/keel_quants.h"

#include <atomic>
#include <mutex>

#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_quant_rows.h"
#include "keel/keel_conventions.h"

namespace {

// The fallback form, written with loops over four elements in place of vector lanes. Its grouping
// and rounding have to stay in step with the vector forms, because a result may not depend on the
// form that computed it.
struct Scalar {
    using Floats = KeelFloatLane;
    struct I4 {
        std::int32_t v[4];
    };
    struct F4 {
        float v[4];
    };
    // Lane k sums products 4k to 4k + 3 of both 16-byte halves, so lane 1 takes 4 to 7 and 20 to
    // 23. The float steps run lane by lane, so another grouping would round differently. A lane
    // reaches at most 8 x 128 x 128 = 131072, which a float holds exactly.
    static I4 lanes(const std::int8_t* w, const std::int8_t* x) {
        I4 l{};
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 4; ++i) l.v[k] += w[4 * k + i] * x[4 * k + i] + w[16 + 4 * k + i] * x[16 + 4 * k + i];
        return l;
    }
    static F4 zero() { return {}; }
    static F4 fma(I4 l, float p, F4 acc) {
        // A separate multiply and add could round twice and drift from the vector forms' fused
        // step.
        for (int k = 0; k < 4; ++k) acc.v[k] = std::fma(static_cast<float>(l.v[k]), p, acc.v[k]);
        return acc;
    }
    static float lane(F4 v, int k) { return v.v[k]; }
    static std::int32_t total(I4 l) { return l.v[0] + l.v[1] + l.v[2] + l.v[3]; }
    static float half(std::uint16_t h) { return keel_fp16_to_fp32(h); }
    static float absmax(const float* x, int n) {
        float m = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float ax = std::fabs(x[i]);
            // A comparison with NaN is false, so NaN inputs are skipped. An empty row gives 0.
            m = ax > m ? ax : m;
        }
        return m;
    }
    static void round_scaled(const float* x, int n, float scale, std::int8_t* q) {
        for (int i = 0; i < n; ++i) q[i] = round_quant(x[i], scale);
    }
    static void chunk_sums16(const std::int8_t* w, const std::int8_t* y, std::int32_t* out) {
        for (int c = 0; c < 16; ++c) {
            std::int32_t sum = 0;
            // Sixteen products of at most 128 x 128 stay within 262144, far inside 32 bits.
            for (int i = 0; i < 16; ++i) sum += w[16 * c + i] * y[16 * c + i];
            out[c] = sum;
        }
    }
    static constexpr bool packed_k_sums = false;
};

bool vbmiSupported() {
    // Fills in the data that __builtin_cpu_supports reads. g_vbmi_used calls this during static
    // initialization, so it does not count on other start-up code having run.
    __builtin_cpu_init();
    // Both are required: the byte lookups and multishifts are VBMI instructions, the affine maps
    // GFNI ones.
    return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
}

// Whether the AVX-512 form takes its VBMI/GFNI IQ2_XXS dots; false (the
// fallback) until the static initialization has set it.
std::atomic<bool> g_vbmi_used{vbmiSupported()};

// The table is chosen again on each call, so a change of instruction set or of g_vbmi_used takes
// effect at the next dot. Anything but the two vector sets ends at the scalar table.
const keel_quant_kernels& kernels() {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512:
            // Relaxed order is enough: the flag publishes no other data, and both tables are
            // constants.
            return g_vbmi_used.load(std::memory_order_relaxed) ? keel_quant_kernels_avx512_vbmi
                                                               : keel_quant_kernels_avx512;
        case keel_cpu_isa::avx2: return keel_quant_kernels_avx2;
        case keel_cpu_isa::scalar: break;
    }
    return keel_quant_kernels_scalar;
}

// The cast checks nothing. Callers of the void* entry points must pass rows of the block type that
// the function's name gives.
template <class T>
const T* blocks(const void* p) {
    return static_cast<const T*>(p);
}

}  // namespace

const keel_quant_kernels keel_quant_kernels_scalar = kernels_of<Scalar>();

bool keel_quants_vbmi_current() { return g_vbmi_used.load(std::memory_order_relaxed); }

// Turning the use off succeeds on any processor. The setting is process-wide and matters only
// while kernels() is on the AVX-512 case.
bool keel_quants_vbmi_force(bool on) {
    // Asks the processor rather than g_vbmi_used, which an earlier call may have turned off, so
    // that it can be turned on again.
    static const bool supported = vbmiSupported();
    if (on && !supported) return false;
    g_vbmi_used.store(on, std::memory_order_relaxed);
    return true;
}

// Rebuilds the float's bits from the half's sign, exponent and mantissa with integer steps alone,
// so nothing rounds.
float keel_fp16_to_fp32(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1F;
    std::uint32_t mantissa = h & 0x3FF;
    std::uint32_t bits;
    if (exponent == 0x1F) {
        // Infinity (mantissa 0) or NaN. The shift by 13 lines the 10-bit mantissa up with the top
        // of the float's 23 bits, which keeps a NaN's payload.
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // 112 is the difference of the exponent biases, 127 - 15. For 1.0, h is 0x3C00: exponent
        // 15 becomes 127 and the bits 0x3F800000.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        // Keeps the sign of a negative zero.
        bits = sign;
    } else {
        // A subnormal half is normal as a float, so its leading one is shifted up to bit 10 and
        // the exponent lowered once per shift. For h = 1, ten shifts take e from 113 to 103, which
        // is 2^-24. The loop ends because the mantissa is not zero here.
        int e = 113;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --e;
        }
        // The mask drops the leading one, which a normal float leaves implicit.
        bits = sign | (static_cast<std::uint32_t>(e) << 23) | ((mantissa & 0x3FF) << 13);
    }
    float value;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void keel_quantize_row_q8_0(const float* x, std::int8_t* q, float* scales, std::uint64_t n) {
    kernels().quantize_q8_0(x, q, scales, n);
}

void cpu_decode_quantize_q8_0(cpu_decode_scratch* scratch, const float* x, std::uint64_t n) {
    if (n > scratch->q8_0_act_capacity) keel_die("CPU decode Q8_0 scratch buffer is too small");
    // An empty row leaves both scratch buffers as they were.
    if (n == 0) return;
    keel_quantize_row_q8_0(x, scratch->q8_0_act, scratch->q8_0_act_scale, n);
}

void keel_quantize_row_q8_K(const float* x, block_q8_K* y, std::int64_t n) {
    // The division below drops any remainder: 300 values would give one block and silently lose
    // 44.
    if (n % QK_K != 0) keel_die("Q8_K quantization length is not QK_K aligned");
    kernels().quantize_q8_K(x, y, n / QK_K);
}

float dot_q8_0_row(const block_q8_0* w, const std::int8_t* xq, const float* xs, std::uint64_t n, std::uint64_t nb) {
    return kernels().q8_0_row(w, xq, xs, n, nb);
}

void dot_q8_0_row_pair(const block_q8_0* w0, const block_q8_0* w1, const std::int8_t* xq, const float* xs,
                       std::uint64_t n, std::uint64_t nb, float* out0, float* out1) {
    kernels().q8_0_pair(w0, w1, xq, xs, n, nb, out0, out1);
}

void dot_q8_0_row_tokens(const block_q8_0* w, const std::int8_t* xq0, const float* xs0, const std::int8_t* xq1,
                         const float* xs1, std::uint64_t n, std::uint64_t nb, float* out0, float* out1) {
    kernels().q8_0_tokens(w, xq0, xs0, xq1, xs1, n, nb, out0, out1);
}

void dot_q8_0_rows(const block_q8_0* w, std::uint64_t rows, const std::int8_t* xq, const float* xs, std::uint64_t n,
                   std::uint64_t nb, float* out) {
    kernels().q8_0_rows(w, rows, xq, xs, n, nb, out);
}

void dot_q8_0_tile(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t n,
                   std::uint64_t nb, float* out, std::uint64_t out_stride) {
    kernels().q8_0_tile(w, rows, act, n, nb, out, out_stride);
}

void keel_vec_dot_q8_K_pair_q8_K(int n, float* out0, float* out1, const void* x0, const void* x1, const void* y) {
    // Taken once, so both rows run the same form even if the selection changes between the two
    // dots.
    const auto& k = kernels();
    *out0 = k.q8_K_row(n, blocks<block_q8_K>(x0), blocks<block_q8_K>(y));
    *out1 = k.q8_K_row(n, blocks<block_q8_K>(x1), blocks<block_q8_K>(y));
}

float keel_vec_dot_q8_K_q8_K(int n, const void* x, const void* y) {
    return kernels().q8_K_row(n, blocks<block_q8_K>(x), blocks<block_q8_K>(y));
}

float keel_vec_dot_iq2_xxs_q8_K(int n, const void* x, const void* y) {
    return kernels().iq2xxs_row(n, blocks<block_iq2_xxs>(x), blocks<block_q8_K>(y));
}

void keel_vec_dot_iq2_xxs_pair_q8_K(int n, float* out0, float* out1, const void* x0, const void* x1, const void* y) {
    // The outputs come early in this function's arguments but last in the kernel's.
    kernels().iq2xxs_pair(n, blocks<block_iq2_xxs>(x0), blocks<block_iq2_xxs>(x1), blocks<block_q8_K>(y), out0, out1);
}

void keel_vec_dot_q2_K_q8_K(int n, float* out, const void* x, const void* y) {
    *out = kernels().q2_K_row(n, blocks<block_q2_K>(x), blocks<block_q8_K>(y));
}

float keel_vec_dot_q4_K_q8_K(int n, float* out, const void* x, const void* y) {
    *out = kernels().q4_K_row(n, blocks<block_q4_K>(x), blocks<block_q8_K>(y));
    return *out;
}

void keel_vec_dot_iq2_xxs_q8_K_tokens(int n, const void* x, const block_q8_K* const* ys, int count, float* out) {
    kernels().iq2xxs_row_tokens(n, blocks<block_iq2_xxs>(x), ys, count, out);
}

void keel_vec_dot_q2_K_q8_K_rows_tokens(int n, const void* x, int rows, const block_q8_K* const* ys, int count,
                                        float* out) {
    kernels().q2_K_rows_tokens(n, blocks<block_q2_K>(x), rows, ys, count, out);
}

void keel_vec_dot_q4_K_q8_K_rows_tokens(int n, const void* x, int rows, const block_q8_K* const* ys, int count,
                                        float* out) {
    kernels().q4_K_rows_tokens(n, blocks<block_q4_K>(x), rows, ys, count, out);
}

void keel_vec_dot_iq2_xxs_pair_q8_K_tokens(int n, const void* x0, const void* x1, int rows,
                                           const block_q8_K* const* ys, int count, float* out0, float* out1) {
    kernels().iq2xxs_pair_tokens(n, blocks<block_iq2_xxs>(x0), blocks<block_iq2_xxs>(x1), rows, ys, count, out0,
                                 out1);
}

void keel_swiglu_rows(const float* g, const float* u, int n, float clamp, float* out) {
    kernels().swiglu_rows(g, u, n, clamp, out);
}

void keel_swiglu_routed_rows(const float* g, const float* u, const float* w, int n, float clamp, float* out) {
    kernels().swiglu_routed_rows(g, u, w, n, clamp, out);
}

void keel_vec_dot_q5_q6_K_q8_K(std::uint32_t type, int n, float* out, const void* x, const void* y) {
    if (type == 13)
        *out = kernels().q5_K_row(n, blocks<block_q5_K>(x), blocks<block_q8_K>(y));
    else if (type == 14)
        *out = kernels().q6_K_row(n, blocks<block_q6_K>(x), blocks<block_q8_K>(y));
    else
        keel_die("expected a Q5_K or Q6_K tensor");
}

const std::uint8_t ksigns_iq2xs[128] = {
    0,   129, 130, 3,   132, 5,   6,   135, 136, 9,   10,  139, 12,  141, 142, 15,  144, 17,  18,  147, 20,  149,
    150, 23,  24,  153, 154, 27,  156, 29,  30,  159, 160, 33,  34,  163, 36,  165, 166, 39,  40,  169, 170, 43,
    172, 45,  46,  175, 48,  177, 178, 51,  180, 53,  54,  183, 184, 57,  58,  187, 60,  189, 190, 63,  192, 65,
    66,  195, 68,  197, 198, 71,  72,  201, 202, 75,  204, 77,  78,  207, 80,  209, 210, 83,  212, 85,  86,  215,
    216, 89,  90,  219, 92,  221, 222, 95,  96,  225, 226, 99,  228, 101, 102, 231, 232, 105, 106, 235, 108, 237,
    238, 111, 240, 113, 114, 243, 116, 245, 246, 119, 120, 249, 250, 123, 252, 125, 126, 255,
};

// These three tables hold zeros until iq2xxs_signed_grid_init has run. The AVX-512 decoders load
// the two grid tables without checking, so the call must come before any dot that uses them.
std::int8_t iq2xxs_sign_table[128][8];
std::uint16_t iq2xxs_grid_levels[256];
// ByteForm::tables reads this with aligned 64-byte loads. Each half is 256 bytes, so the second
// one is aligned too.
alignas(64) std::uint8_t iq2xxs_grid_codes[2][256];

void iq2xxs_signed_grid_init() {
    static std::once_flag once;
    // Threads that arrive during the first run wait for it to finish; later calls return without
    // writing.
    std::call_once(once, [] {
        // A set bit k negates magnitude k.
        for (int s = 0; s < 128; ++s)
            for (int k = 0; k < 8; ++k) iq2xxs_sign_table[s][k] = (ksigns_iq2xs[s] >> k) & 1 ? -1 : 1;
        for (int i = 0; i < 256; ++i) {
            std::uint16_t levels = 0, codes = 0;
            for (int k = 0; k < 8; ++k) {
                // Relies on the grid holding only 8, 25 and 43, as any other value would be filed
                // under one of these levels. The flags overlap: 43 sets both, 25 the first, 8
                // neither.
                const bool at25 = iq2xxs_grid[i][k] >= 25, at43 = iq2xxs_grid[i][k] == 43;
                levels |= static_cast<std::uint16_t>(at25 << k | at43 << (8 + k));
                // If magnitude 3 is 43, bits 3 and 11 of levels and bits 6 and 7 of codes are set.
                codes |= static_cast<std::uint16_t>((at25 | at43 << 1) << (2 * k));
            }
            iq2xxs_grid_levels[i] = levels;
            iq2xxs_grid_codes[0][i] = static_cast<std::uint8_t>(codes);
            iq2xxs_grid_codes[1][i] = static_cast<std::uint8_t>(codes >> 8);
        }
    });
}
