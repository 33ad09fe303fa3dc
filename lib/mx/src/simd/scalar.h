#pragma once
// The scalar reference of the 16-lane float vector the SIMD kernels are
// written against. Every operation works lane by lane in the same order as
// the AVX2 and AVX-512 versions, so a kernel gives bit-identical results on
// each of them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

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
// The first `count` floats from p (at most 16), the rest zero.
inline V load_first(const float* p, int count) {
    V r{};
    std::memcpy(r.v, p, static_cast<std::size_t>(count) * sizeof(float));
    return r;
}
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
inline V div(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] / b.v[i];
    return r;
}
// x = m * 2^e per lane for positive normal x, with m in [sqrt(1/2), sqrt(2))
// and e an integer: x's bits less those of sqrt(1/2) hold e above the
// mantissa field and m's mantissa below it.
inline void log_parts(const V& x, V& e, V& m) {
    constexpr std::int32_t root_half = 0x3f3504f3;
    for (int i = 0; i < 16; ++i) {
        std::int32_t bits;
        std::memcpy(&bits, &x.v[i], 4);
        const std::int32_t t = bits - root_half;
        e.v[i] = static_cast<float>(t >> 23);
        const std::int32_t mbits = (t & 0x7fffff) + root_half;
        std::memcpy(&m.v[i], &mbits, 4);
    }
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
// a in the lanes where s has its sign bit set (negative values, -0 and
// NaNs with the bit), b in the others.
inline V where_negative(const V& s, const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::signbit(s.v[i]) ? a.v[i] : b.v[i];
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
// fma(a, b, c) in lanes [0, count), c in the others.
inline V fma_first(const V& a, const V& b, const V& c, int count) {
    V r = c;
    for (int i = 0; i < count; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return r;
}
// out[i * stride + l] = in[8 l + i] for i and l below 8: eight runs of 8
// values turned into 8 rows of 8 lanes.
inline void transpose8x8(const float* in, float* out, std::int64_t stride) {
    for (int i = 0; i < 8; ++i)
        for (int l = 0; l < 8; ++l) out[i * stride + l] = in[8 * l + i];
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

// ---- 16 lanes of 32-bit integers: packed words, and for the integer and
// bfloat16 dot products (simd.h, dot_key_scores and dot_weighted_rows)
// their bytes and bfloat16 pairs ----

struct VI {
    std::int32_t v[16];
};

inline VI zero_i() { return VI{}; }
inline VI set1_i(std::int32_t a) {
    VI r;
    for (auto& x : r.v) x = a;
    return r;
}
// Lane i holds i.
inline VI iota_i() {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = i;
    return r;
}
// The first `count` 32-bit words from p (at most 16), the rest zero.
inline VI load_i(const void* p, int count = 16) {
    VI r{};
    std::memcpy(r.v, p, static_cast<std::size_t>(count) * 4);
    return r;
}
inline void store_i(void* p, const VI& a) { std::memcpy(p, a.v, sizeof a.v); }
inline VI add_i(const VI& a, const VI& b) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v[i]) + static_cast<std::uint32_t>(b.v[i]));
    return r;
}
inline VI sub_i(const VI& a, const VI& b) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v[i]) - static_cast<std::uint32_t>(b.v[i]));
    return r;
}
inline VI and_i(const VI& a, const VI& b) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] & b.v[i];
    return r;
}
inline VI or_i(const VI& a, const VI& b) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = a.v[i] | b.v[i];
    return r;
}
inline VI shl_i(const VI& a, int n) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v[i]) << n);
    return r;
}
// Logical shift right of each lane.
inline VI shr_i(const VI& a, int n) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v[i]) >> n);
    return r;
}
// Lanes 0-7 a, lanes 8-15 b.
inline VI halves_i(std::int32_t a, std::int32_t b) {
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = i < 8 ? a : b;
    return r;
}
// Lane i: acc plus the four products of byte j of u's lane i (unsigned) and
// byte j of s's lane i (signed).
inline VI dot_u8s8(const VI& acc, const VI& u, const VI& s) {
    VI r;
    for (int i = 0; i < 16; ++i) {
        std::int32_t sum = acc.v[i];
        for (int j = 0; j < 4; ++j)
            sum += static_cast<std::int32_t>((static_cast<std::uint32_t>(u.v[i]) >> (8 * j)) & 255u) *
                   static_cast<std::int8_t>((static_cast<std::uint32_t>(s.v[i]) >> (8 * j)) & 255u);
        r.v[i] = sum;
    }
    return r;
}
// Lane i: acc plus the products of the two signed 16-bit words of a's lane
// i with those of b's lane i.
inline VI madd_i16(const VI& acc, const VI& a, const VI& b) {
    VI r;
    for (int i = 0; i < 16; ++i) {
        const auto au = static_cast<std::uint32_t>(a.v[i]), bu = static_cast<std::uint32_t>(b.v[i]);
        const std::int32_t low = static_cast<std::int16_t>(au) * static_cast<std::int16_t>(bu),
                           high = static_cast<std::int16_t>(au >> 16) * static_cast<std::int16_t>(bu >> 16);
        r.v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc.v[i]) + static_cast<std::uint32_t>(low) +
                                           static_cast<std::uint32_t>(high));
    }
    return r;
}
// Each lane converted to float32, rounding to nearest even.
inline V to_float(const VI& a) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>(a.v[i]);
    return r;
}
// Lane i is p[index lane i], for indices in [0, 8) (reads p[0, 8)).
inline V lookup8(const float* p, const VI& index) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = p[index.v[i]];
    return r;
}
// a[r] lane c exchanged with a[c] lane r.
inline void transpose16(VI* a) {
    for (int r = 0; r < 16; ++r)
        for (int c = r + 1; c < 16; ++c) std::swap(a[r].v[c], a[c].v[r]);
}

// 16-bit words: word k is bits 16 (k % 2) and up of lane k / 2.
inline std::uint16_t word_of(const VI& a, int k) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(a.v[k / 2]) >> (16 * (k % 2)));
}
inline std::int32_t word_pair(std::uint16_t lo, std::uint16_t hi) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) | static_cast<std::uint32_t>(hi) << 16);
}
// `bytes` (16 or 32) bytes from p as 32 words, the codes of their low (lo)
// and high (hi) nibbles as bfloat16 values; words past `bytes` are zero.
inline void nibble_words(const std::uint8_t* p, int bytes, VI& lo, VI& hi) {
    for (int k = 0; k < 32; k += 2) {
        const std::uint8_t b0 = k < bytes ? p[k] : 0, b1 = k + 1 < bytes ? p[k + 1] : 0;
        lo.v[k / 2] = word_pair(float_to_bf16_bits(static_cast<float>(b0 & 15)), float_to_bf16_bits(static_cast<float>(b1 & 15)));
        hi.v[k / 2] = word_pair(float_to_bf16_bits(static_cast<float>(b0 >> 4)), float_to_bf16_bits(static_cast<float>(b1 >> 4)));
    }
}
// The words of a and b interleaved within each block of 8 words (128 bits):
// lane 4 L + i holds word 8 L + i of a (low half) and of b (high half) for
// pairs_lo, word 8 L + 4 + i for pairs_hi (i < 4).
inline VI pairs_lo(const VI& a, const VI& b) {
    VI r;
    for (int m = 0; m < 16; ++m) r.v[m] = word_pair(word_of(a, 8 * (m / 4) + m % 4), word_of(b, 8 * (m / 4) + m % 4));
    return r;
}
inline VI pairs_hi(const VI& a, const VI& b) {
    VI r;
    for (int m = 0; m < 16; ++m)
        r.v[m] = word_pair(word_of(a, 8 * (m / 4) + 4 + m % 4), word_of(b, 8 * (m / 4) + 4 + m % 4));
    return r;
}
// 64 values of a 4-bit chunk from the lane order of the bfloat16 pairs
// (four vectors: pairs_lo and pairs_hi of the low nibbles, then of the high
// nibbles) back into value order: lane m of vector u holds the value 2 k +
// u / 2, k = 8 (m / 4) + 4 (u % 2) + m % 4.
inline void nibble_chunk_order(const float* lanes, float* values) {
    for (int u = 0; u < 4; ++u)
        for (int m = 0; m < 16; ++m) values[2 * (8 * (m / 4) + 4 * (u % 2) + m % 4) + u / 2] = lanes[16 * u + m];
}
// A value below the smallest normal float as zero of the same sign.
inline float flush_subnormal(float x) { return std::fabs(x) < 1.17549435e-38f ? std::copysign(0.0f, x) : x; }
// out[i]: lanes 2 i (low half) and 2 i + 1 of a as bfloat16, each rounded
// to nearest even with subnormal values flushed to zero (as AVX-512 BF16
// converts).
inline void bf16_pairs(const V& a, std::uint32_t* out) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint32_t>(word_pair(float_to_bf16_bits(flush_subnormal(a.v[2 * i])),
                                                      float_to_bf16_bits(flush_subnormal(a.v[2 * i + 1]))));
}
// The even (0, 2, ...) or odd words of 16 lanes as bfloat16 values.
inline V even_words_bf16(const VI& a) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = bf16_bits_to_float(word_of(a, 2 * i));
    return r;
}
inline V odd_words_bf16(const VI& a) {
    V r;
    for (int i = 0; i < 16; ++i) r.v[i] = bf16_bits_to_float(word_of(a, 2 * i + 1));
    return r;
}
// Lane i: byte i of a and of b as bfloat16 values, a's in the low half.
inline VI byte_pairs(const std::uint8_t* a, const std::uint8_t* b) {
    VI r;
    for (int i = 0; i < 16; ++i)
        r.v[i] = word_pair(float_to_bf16_bits(static_cast<float>(a[i])), float_to_bf16_bits(static_cast<float>(b[i])));
    return r;
}
// The bfloat16 table of a 4-bit group: word i holds fma(i mod 16, s, b)
// rounded to bfloat16, subnormal values flushed to zero (as AVX-512 BF16
// converts); each value twice, so that a lookup reads the low four bits of
// its index and ignores the fifth.
inline VI group_words(float s, float b) {
    std::uint16_t words[16];
    for (int q = 0; q < 16; ++q) words[q] = float_to_bf16_bits(flush_subnormal(std::fma(static_cast<float>(q), s, b)));
    VI r;
    for (int i = 0; i < 16; ++i) r.v[i] = word_pair(words[2 * i % 16], words[2 * i % 16 + 1]);
    return r;
}
// 64 values of a 4-bit row from 32 bytes at p, looked up in a group_words
// table: word i of lo is the value of byte i's low nibble, of hi its high
// nibble's.
inline void nibble_lookup(const std::uint8_t* p, const VI& table, VI& lo, VI& hi) {
    for (int k = 0; k < 32; k += 2) {
        lo.v[k / 2] = word_pair(word_of(table, p[k] & 15), word_of(table, p[k + 1] & 15));
        hi.v[k / 2] = word_pair(word_of(table, p[k] >> 4), word_of(table, p[k + 1] >> 4));
    }
}
// Words of a and b alternating, in order: lo holds (a[i], b[i]) as lane i
// for i < 16 (a's word the low half), hi the same for 16 <= i < 32.
inline void interleave_words(const VI& a, const VI& b, VI& lo, VI& hi) {
    for (int i = 0; i < 16; ++i) {
        lo.v[i] = word_pair(word_of(a, i), word_of(b, i));
        hi.v[i] = word_pair(word_of(a, 16 + i), word_of(b, 16 + i));
    }
}
// Lane i: acc plus the products of the bfloat16 pairs in lane i of p and
// of w, the high halves first, each added with one rounding and a result
// below the normal range flushed to zero (as the AVX-512 BF16 dot product).
inline V dot_bf16(const V& acc, const VI& p, const VI& w) {
    V r;
    for (int i = 0; i < 16; ++i) {
        const auto pu = static_cast<std::uint32_t>(p.v[i]), wu = static_cast<std::uint32_t>(w.v[i]);
        float x = flush_subnormal(std::fma(bf16_bits_to_float(static_cast<std::uint16_t>(pu >> 16)),
                                           bf16_bits_to_float(static_cast<std::uint16_t>(wu >> 16)), acc.v[i]));
        r.v[i] = flush_subnormal(std::fma(bf16_bits_to_float(static_cast<std::uint16_t>(pu)),
                                          bf16_bits_to_float(static_cast<std::uint16_t>(wu)), x));
    }
    return r;
}

}  // namespace mx::simd::scalar_isa
