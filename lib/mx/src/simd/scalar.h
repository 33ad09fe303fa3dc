#pragma once
// The scalar reference of the 16-lane float vector the SIMD kernels are
// written against. Every operation works lane by lane in the same order as
// the AVX2 and AVX-512 versions, so a kernel gives bit-identical results on
// each of them.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "mx/dtype.h"

namespace mx::simd::scalar_isa {

struct V {
    float v[16];
};

// Keeps a loaded vector in a register (vector sets; nothing here).
inline void in_register(V&) {}
inline V zero() { return V{}; }
inline V set1(float a) {
    V r;
    for (float& x : r.v) x = a;
    return r;
}
inline V load(const float* p) {
    V r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
}
inline void store(float* p, const V& a) { std::memcpy(p, a.v, sizeof a.v); }
inline V add(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] + b.v[i];
    return r;
}
inline V mul(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] * b.v[i];
    return r;
}
// a * b + c with a single rounding.
inline V fma(const V& a, const V& b, const V& c) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return r;
}
inline V sub(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] - b.v[i];
    return r;
}
// a > b ? a : b and a < b ? a : b per lane: b when either is NaN, as the
// vector instructions do.
inline V max(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] > b.v[i] ? a.v[i] : b.v[i];
    return r;
}
inline V min(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] < b.v[i] ? a.v[i] : b.v[i];
    return r;
}
// a · 2^n for integral n in [-150, 150]: two exact power-of-two factors
// (n / 2 and the rest), so a result in the subnormal range is rounded once.
// Lanes where n is NaN give NaN.
inline V scale_pow2(const V& a, const V& n) {
    V r;
    for (int i = 0; i < 16; ++i) {
        if (n.v[i] != n.v[i]) {
            r.v[i] = n.v[i];
            continue;
        }
        int e = static_cast<int>(n.v[i]);
        int e1 = e >> 1, e2 = e - e1;
        std::uint32_t b1 = static_cast<std::uint32_t>(e1 + 127) << 23, b2 = static_cast<std::uint32_t>(e2 + 127) << 23;
        float f1, f2;
        std::memcpy(&f1, &b1, 4);
        std::memcpy(&f2, &b2, 4);
        r.v[i] = a.v[i] * f1 * f2;
    }
    return r;
}
// The lanes summed pairwise: lane i with lane i + 8, then i + 4, i + 2, i + 1.
inline float reduce(const V& a) {
    float t[16];
    std::memcpy(t, a.v, sizeof t);
    for (int w = 8; w >= 1; w /= 2)
        for (int i = 0; i < w; ++i) t[i] = t[i] + t[i + w];
    return t[0];
}

// Lane j is reduce(a[j]): sixteen reductions at once.
inline V reduce16(const V* a) {
    V r;
    for (int j = 0; j < 16; ++j) r.v[j] = reduce(a[j]);
    return r;
}

// Sixteen 4-bit values from two packed words (least significant bits first).
inline V nibbles(const std::uint32_t* w) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>((w[i / 8] >> (4 * (i % 8))) & 15u);
    return r;
}
// Thirty-two 4-bit values from 16 bytes: lo lane i is the low nibble of byte
// i (value 2i), hi lane i its high nibble (value 2i + 1).
inline void nibble_pairs(const std::uint8_t* b, V& lo, V& hi) {
    for (int i = 0; i < 16; ++i) {
        lo.v[i] = static_cast<float>(b[i] & 15u);
        hi.v[i] = static_cast<float>(b[i] >> 4);
    }
}
// The 16 values fma(i, s, b) for the 4-bit codes i (vector sets may look
// the values up there), and 32 dequantized 4-bit values from 16 bytes in
// the lane order of nibble_pairs: fma(code, s, b) each.
inline V code_table(const V& s, const V&) { return s; }
inline void dequant_nibble_pairs(const std::uint8_t* b, const V&, const V& s, const V& bias, V& lo, V& hi) {
    nibble_pairs(b, lo, hi);
    lo = fma(lo, s, bias);
    hi = fma(hi, s, bias);
}
// Sixteen 2-bit values from one packed word.
inline V crumbs(const std::uint32_t* w) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>((w[0] >> (2 * i)) & 3u);
    return r;
}
// Sixteen unsigned bytes.
inline V bytes(const std::uint8_t* b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>(b[i]);
    return r;
}
inline V load_bf16(const std::uint16_t* p) {
    V r;
    for (int i = 0; i < 16; ++i) {
        std::uint32_t u = static_cast<std::uint32_t>(p[i]) << 16;
        std::memcpy(&r.v[i], &u, 4);
    }
    return r;
}
inline V load_f16(const std::uint16_t* p) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = f16_bits_to_float(p[i]);
    return r;
}
inline void store_bf16(std::uint16_t* p, const V& a) {
    for (int i = 0; i < 16; ++i) p[i] = float_to_bf16_bits(a.v[i]);
}
// The values rounded to bfloat16 or float16 precision, kept as float32.
inline V round_bf16(const V& a) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = bf16_bits_to_float(float_to_bf16_bits(a.v[i]));
    return r;
}
inline V round_f16(const V& a) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = f16_bits_to_float(float_to_f16_bits(a.v[i]));
    return r;
}
inline void store_f16(std::uint16_t* p, const V& a) {
    for (int i = 0; i < 16; ++i) p[i] = float_to_f16_bits(a.v[i]);
}

}  // namespace mx::simd::scalar_isa
