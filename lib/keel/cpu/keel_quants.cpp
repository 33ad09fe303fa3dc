// The plain C++ form of the row bodies, the dispatch to the form the
// processor runs, and the K-quant and IQ2_XXS dots: each unpacks a block's
// quants to bytes (shared code) and sums them against the activation's
// bytes with the current form's 16-value chunk sums.
#include "keel/cpu/keel_quants.h"

#include <mutex>

#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_quant_rows.h"
#include "keel/keel_conventions.h"

namespace {

struct Scalar {
    struct I4 {
        std::int32_t v[4];
    };
    struct F4 {
        float v[4];
    };
    static I4 lanes(const std::int8_t* w, const std::int8_t* x) {
        I4 l{};
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 4; ++i) l.v[k] += w[4 * k + i] * x[4 * k + i] + w[16 + 4 * k + i] * x[16 + 4 * k + i];
        return l;
    }
    static F4 zero() { return {}; }
    static F4 fma(I4 l, float p, F4 acc) {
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
            for (int i = 0; i < 16; ++i) sum += w[16 * c + i] * y[16 * c + i];
            out[c] = sum;
        }
    }
};

const keel_quant_kernels& kernels() {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: return keel_quant_kernels_avx512;
        case keel_cpu_isa::avx2: return keel_quant_kernels_avx2;
        case keel_cpu_isa::scalar: break;
    }
    return keel_quant_kernels_scalar;
}

template <class T>
const T* blocks(const void* p) {
    return static_cast<const T*>(p);
}

// The 6-bit scale and min of sub-block j of a Q4_K / Q5_K block.
void scaleMinK4(int j, const std::uint8_t* q, int* scale, int* min) {
    if (j < 4) {
        *scale = q[j] & 63;
        *min = q[j + 4] & 63;
    } else {
        *scale = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *min = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// The 256 quants of a block as bytes, in value order.
void unpackQ2K(const block_q2_K& b, std::int8_t* q) {
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 32; ++l) q[128 * h + 32 * j + l] = static_cast<std::int8_t>((b.qs[32 * h + l] >> (2 * j)) & 3);
}

void unpackQ4K(const std::uint8_t* qs, std::int8_t* q) {
    for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 32; ++l) {
            q[64 * c + l] = static_cast<std::int8_t>(qs[32 * c + l] & 0xF);
            q[64 * c + 32 + l] = static_cast<std::int8_t>(qs[32 * c + l] >> 4);
        }
}

void unpackQ5K(const block_q5_K& b, std::int8_t* q) {
    unpackQ4K(b.qs, q);
    for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 32; ++l) {
            q[64 * c + l] = static_cast<std::int8_t>(q[64 * c + l] + (((b.qh[l] >> (2 * c)) & 1) << 4));
            q[64 * c + 32 + l] = static_cast<std::int8_t>(q[64 * c + 32 + l] + (((b.qh[l] >> (2 * c + 1)) & 1) << 4));
        }
}

// Q6_K quants less 32.
void unpackQ6K(const block_q6_K& b, std::int8_t* q) {
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* ql = b.ql + 64 * h;
        const std::uint8_t* qh = b.qh + 32 * h;
        std::int8_t* out = q + 128 * h;
        for (int l = 0; l < 32; ++l) {
            out[l] = static_cast<std::int8_t>(((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32);
            out[l + 32] = static_cast<std::int8_t>(((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32);
            out[l + 64] = static_cast<std::int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
            out[l + 96] = static_cast<std::int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
        }
    }
}

std::uint32_t groupWord(const block_iq2_xxs& b, int g) {
    const std::uint8_t* p = b.qs + 8 * g + 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void unpackIq2xxs(const block_iq2_xxs& b, std::int8_t* q) {
    for (int g = 0; g < 8; ++g) {
        const std::uint32_t word = groupWord(b, g);
        for (int l = 0; l < 4; ++l) {
            const std::uint8_t* grid = iq2xxs_grid[b.qs[8 * g + l]];
            const std::int8_t* sign = iq2xxs_sign_table[(word >> (7 * l)) & 127];
            for (int k = 0; k < 8; ++k) q[32 * g + 8 * l + k] = static_cast<std::int8_t>(grid[k] * sign[k]);
        }
    }
}

// Sum over sub-blocks of scale x (quants . activation) for 32-value sub-blocks.
std::int32_t scaledSums32(const std::int32_t* sums16, const int* scales) {
    std::int32_t isum = 0;
    for (int j = 0; j < 8; ++j) isum += scales[j] * (sums16[2 * j] + sums16[2 * j + 1]);
    return isum;
}

float q8KRow(int n, const block_q8_K* x, const block_q8_K* y) {
    const auto& k = kernels();
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int32_t sums[16];
        k.chunk_sums16(x[b].qs, y[b].qs, sums);
        std::int32_t isum = 0;
        for (int c = 0; c < 16; ++c) isum += sums[c];
        s = std::fma(x[b].d * y[b].d, static_cast<float>(isum), s);
    }
    return s;
}

float iq2xxsRow(int n, const block_iq2_xxs* x, const block_q8_K* y) {
    const auto& k = kernels();
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int8_t q[QK_K];
        unpackIq2xxs(x[b], q);
        std::int32_t sums[16];
        k.chunk_sums16(q, y[b].qs, sums);
        float even = 0.0f, odd = 0.0f;
        for (int g = 0; g < 8; ++g) {
            const float ls = static_cast<float>(groupWord(x[b], g) >> 28) + 0.5f;
            const float sumi = static_cast<float>(sums[2 * g] + sums[2 * g + 1]);
            if (g % 2 == 0)
                even = std::fma(ls, sumi, even);
            else
                odd = std::fma(ls, sumi, odd);
        }
        s = std::fma(keel_fp16_to_fp32(x[b].d) * y[b].d, even + odd, s);
    }
    return s * 0.25f;
}

// The closing step of the Q2_K, Q4_K and Q5_K dots.
float kQuantStep(std::int32_t isum, std::int32_t summs, float d, float dmin, float dy, float s) {
    const float t = static_cast<float>(summs) * dmin;
    const float u = std::fma(static_cast<float>(isum), d, -t);
    return std::fma(u, dy, s);
}

template <class Block, void (*Unpack)(const Block&, std::int8_t*)>
float q45Row(int n, const Block* x, const block_q8_K* y) {
    const auto& k = kernels();
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int8_t q[QK_K];
        Unpack(x[b], q);
        std::int32_t sums[16];
        k.chunk_sums16(q, y[b].qs, sums);
        int scales[8], mins[8];
        for (int j = 0; j < 8; ++j) scaleMinK4(j, x[b].scales, &scales[j], &mins[j]);
        std::int32_t summs = 0;
        for (int j = 0; j < 8; ++j) summs += mins[j] * (y[b].bsums[2 * j] + y[b].bsums[2 * j + 1]);
        s = kQuantStep(scaledSums32(sums, scales), summs, keel_fp16_to_fp32(x[b].d), keel_fp16_to_fp32(x[b].dmin),
                       y[b].d, s);
    }
    return s;
}

void unpackQ4KBlock(const block_q4_K& b, std::int8_t* q) { unpackQ4K(b.qs, q); }

float q6KRow(int n, const block_q6_K* x, const block_q8_K* y) {
    const auto& k = kernels();
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int8_t q[QK_K];
        unpackQ6K(x[b], q);
        std::int32_t sums[16];
        k.chunk_sums16(q, y[b].qs, sums);
        std::int32_t isum = 0;
        for (int j = 0; j < 16; ++j) isum += x[b].scales[j] * sums[j];
        s = std::fma(y[b].d * keel_fp16_to_fp32(x[b].d), static_cast<float>(isum), s);
    }
    return s;
}

}  // namespace

const keel_quant_kernels keel_quant_kernels_scalar = kernels_of<Scalar>();

float keel_fp16_to_fp32(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1F;
    std::uint32_t mantissa = h & 0x3FF;
    std::uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        int e = 113;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (static_cast<std::uint32_t>(e) << 23) | ((mantissa & 0x3FF) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void keel_quantize_row_q8_0(const float* x, std::int8_t* q, float* scales, std::uint64_t n) {
    kernels().quantize_q8_0(x, q, scales, n);
}

void cpu_decode_quantize_q8_0(cpu_decode_scratch* scratch, const float* x, std::uint64_t n) {
    if (n > scratch->q8_0_act_capacity) keel_die("CPU decode Q8_0 scratch buffer is too small");
    if (n == 0) return;
    keel_quantize_row_q8_0(x, scratch->q8_0_act, scratch->q8_0_act_scale, n);
}

void keel_quantize_row_q8_K(const float* x, block_q8_K* y, std::int64_t n) {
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
    *out0 = q8KRow(n, blocks<block_q8_K>(x0), blocks<block_q8_K>(y));
    *out1 = q8KRow(n, blocks<block_q8_K>(x1), blocks<block_q8_K>(y));
}

float keel_vec_dot_q8_K_q8_K(int n, const void* x, const void* y) {
    return q8KRow(n, blocks<block_q8_K>(x), blocks<block_q8_K>(y));
}

float keel_vec_dot_iq2_xxs_q8_K(int n, const void* x, const void* y) {
    return iq2xxsRow(n, blocks<block_iq2_xxs>(x), blocks<block_q8_K>(y));
}

void keel_vec_dot_iq2_xxs_pair_q8_K(int n, float* out0, float* out1, const void* x0, const void* x1, const void* y) {
    *out0 = iq2xxsRow(n, blocks<block_iq2_xxs>(x0), blocks<block_q8_K>(y));
    *out1 = iq2xxsRow(n, blocks<block_iq2_xxs>(x1), blocks<block_q8_K>(y));
}

void keel_vec_dot_q2_K_q8_K(int n, float* out, const void* x, const void* y) {
    const auto& k = kernels();
    const auto* xb = blocks<block_q2_K>(x);
    const auto* yb = blocks<block_q8_K>(y);
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int8_t q[QK_K];
        unpackQ2K(xb[b], q);
        std::int32_t sums[16];
        k.chunk_sums16(q, yb[b].qs, sums);
        std::int32_t isum = 0, summs = 0;
        for (int j = 0; j < 16; ++j) {
            isum += (xb[b].scales[j] & 0xF) * sums[j];
            summs += (xb[b].scales[j] >> 4) * yb[b].bsums[j];
        }
        s = kQuantStep(isum, summs, keel_fp16_to_fp32(xb[b].d), keel_fp16_to_fp32(xb[b].dmin), yb[b].d, s);
    }
    *out = s;
}

float keel_vec_dot_q4_K_q8_K(int n, float* out, const void* x, const void* y) {
    *out = q45Row<block_q4_K, unpackQ4KBlock>(n, blocks<block_q4_K>(x), blocks<block_q8_K>(y));
    return *out;
}

void keel_vec_dot_q5_q6_K_q8_K(std::uint32_t type, int n, float* out, const void* x, const void* y) {
    if (type == 13)
        *out = q45Row<block_q5_K, unpackQ5K>(n, blocks<block_q5_K>(x), blocks<block_q8_K>(y));
    else if (type == 14)
        *out = q6KRow(n, blocks<block_q6_K>(x), blocks<block_q8_K>(y));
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

std::int8_t iq2xxs_sign_table[128][8];

void iq2xxs_signed_grid_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int s = 0; s < 128; ++s)
            for (int k = 0; k < 8; ++k) iq2xxs_sign_table[s][k] = (ksigns_iq2xs[s] >> k) & 1 ? -1 : 1;
    });
}
