#include "transformer/quantized_products.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <string>
#include <vector>

#include "base/switches.h"
#include "mx/custom_kernel.h"
#include "mx/device.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "simd/simd.h"
#include "thread_pool.h"
#include "transformer/kernel_support.h"

namespace transformer {
namespace {

// ---------------------------------------------------------------- switches

std::optional<long> parseLong(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    if (end == value || *end != '\0') return std::nullopt;
    return v;
}

int forcedBn() {
    return parseForcedBn(base::textOf(base::switches().vqmm_bn));
}

int forcedKParts() {
    return parseForcedKParts(base::textOf(base::switches().vqmm_kparts));
}

// ---------------------------------------------------------------- element access

// Reads element i of a float16, bfloat16 or float32 buffer as float.
float readFloat(const void* base, mx::Dtype t, std::size_t i) {
    if (t == mx::float32) return static_cast<const float*>(base)[i];
    std::uint16_t bits = static_cast<const std::uint16_t*>(base)[i];
    return t == mx::bfloat16 ? mx::bf16_bits_to_float(bits) : mx::f16_bits_to_float(bits);
}

using kernel_support::roundTo;

void storeFloat(void* base, mx::Dtype t, std::size_t i, float v) {
    if (t == mx::float32) {
        static_cast<float*>(base)[i] = v;
        return;
    }
    static_cast<std::uint16_t*>(base)[i] = t == mx::bfloat16 ? mx::float_to_bf16_bits(v) : mx::float_to_f16_bits(v);
}

const void* rawData(const mx::array& a) {
    switch (mx::size_of(a.dtype())) {
        case 1: return a.data<std::uint8_t>();
        case 2: return a.data<std::uint16_t>();
        case 4: return a.data<std::uint32_t>();
        default: return a.data<std::uint64_t>();
    }
}
void* rawData(mx::array& a) { return const_cast<void*>(rawData(static_cast<const mx::array&>(a))); }

std::vector<float> rowsAsFloat(const mx::array& x) {
    std::vector<float> out(x.size());
    const void* base = rawData(x);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = readFloat(base, x.dtype(), i);
    return out;
}

// The sum of 32 lane values as a halving tree (lane l adds lane l + offset);
// overwrites v.
float simdSum(float* v) {
    for (int l = 0; l < 16; ++l) v[l] += v[l + 16];
    for (int l = 0; l < 8; ++l) v[l] += v[l + 8];
    for (int l = 0; l < 4; ++l) v[l] += v[l + 4];
    for (int l = 0; l < 2; ++l) v[l] += v[l + 2];
    return v[0] + v[1];
}

// ---------------------------------------------------------------- 4-bit verify arithmetic
//
// An output y[r][j] is the sum of k_parts part sums added in part order;
// each part is a contiguous share of column j's packed words. Lane l (of 32)
// takes the words start + l, start + l + 32, ... of its part in order, and
// of each word the 8 values from the least significant nibble up: a value is
// dequantized in float32 as q * scale + bias (a product, then a sum) and
// multiplied into the lane's float32 accumulator with a fused multiply-add.
// A part sum is its 32 lane sums added as a halving tree (simdSum). The
// vector kernels hold consecutive lanes of one column in a vector and add in
// exactly this order, so every instruction set gives the same bits; all of
// one column's sums are computed by one thread.

// The k_parts shares of a row of `words` packed words: per_part words each,
// the last also taking the remainder; a round is 32 words (one per lane).
struct Parts {
    int words, count, per_part;
    int start(int p) const { return p * per_part; }
    int end(int p) const { return p == count - 1 ? words : (p + 1) * per_part; }
};

struct PackedWeight {
    const std::uint32_t* words;
    kernel_support::FloatView scales, biases;
    int K, N, group;
    Parts parts;
};

// Elements [at, at + n) of a view as float32, with the SIMD conversions.
void floatsOf(const kernel_support::FloatView& v, std::int64_t at, std::int64_t n, float* out) {
    if (v.t == mx::float32) {
        std::copy_n(static_cast<const float*>(v.p) + at, n, out);
        return;
    }
    const auto* bits = static_cast<const std::uint16_t*>(v.p) + at;
    const mx::simd::Kernels& kernels = mx::simd::kernels();
    (v.t == mx::bfloat16 ? kernels.bf16_to_f32 : kernels.f16_to_f32)(bits, out, n);
}

// The activations in the order the lane kernels read them: part by part, a
// block of [M][8][32] floats per round, block[(r * 8 + i) * 32 + l] =
// x[r][8w + i] for the round's word w of lane l (zero past the part's end),
// so that a round reads one block at fixed offsets.
struct LaneRows {
    float* at = nullptr;  // the calling thread's storage, reused by its next call
    std::vector<int> first_block;  // of each part
    int M = 0;
    static constexpr int kBlock = 8 * 32;  // floats per activation row and round
    const float* block(int p) const { return at + static_cast<std::size_t>(first_block[p]) * M * kBlock; }
};

// Eight words of a row (their 64 values, word after word) as one vector per
// value: out[i * 32 + l] = in[8l + i].
__attribute__((target("avx2"))) void transposeEight(const float* in, float* out) {
    __m256 r[8], t[8], s[8];
    for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(in + 8 * l);
    for (int l = 0; l < 8; l += 2) {
        t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
        t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
    }
    for (int l = 0; l < 8; l += 4) {
        s[l] = _mm256_shuffle_ps(t[l], t[l + 2], 0x44);
        s[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], 0xee);
        s[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0x44);
        s[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0xee);
    }
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_ps(out + i * 32, _mm256_permute2f128_ps(s[i], s[i + 4], 0x20));
        _mm256_storeu_ps(out + (i + 4) * 32, _mm256_permute2f128_ps(s[i], s[i + 4], 0x31));
    }
}

LaneRows laneRows(const mx::array& x, int M, int K, const Parts& parts) {
    LaneRows rows;
    rows.M = M;
    int blocks = 0;
    for (int p = 0; p < parts.count; ++p) {
        rows.first_block.push_back(blocks);
        blocks += (parts.end(p) - parts.start(p) + 31) / 32;
    }
    thread_local std::vector<float> storage;
    storage.resize(static_cast<std::size_t>(blocks) * M * LaneRows::kBlock);
    rows.at = storage.data();
    const kernel_support::FloatView view(x);
    const bool vector = mx::simd::kernels().isa != mx::simd::Isa::scalar;
    std::vector<float> row(static_cast<std::size_t>(K));
    for (int r = 0; r < M; ++r) {
        floatsOf(view, static_cast<std::int64_t>(r) * K, K, row.data());
        for (int p = 0; p < parts.count; ++p) {
            const int end = parts.end(p);
            float* block = rows.at + (static_cast<std::size_t>(rows.first_block[p]) * M + r) * LaneRows::kBlock;
            for (int first = parts.start(p); first < end; first += 32, block += M * LaneRows::kBlock)
                for (int l0 = 0; l0 < 32; l0 += 8) {
                    const int w0 = first + l0;
                    if (vector && w0 + 8 <= end) {
                        transposeEight(row.data() + 8 * w0, block + l0);
                        continue;
                    }
                    for (int l = l0; l < l0 + 8; ++l)
                        for (int i = 0; i < 8; ++i)
                            block[i * 32 + l] = first + l < end ? row[8 * (first + l) + i] : 0.0f;
                }
        }
    }
    return rows;
}

// C adjacent columns as the lane kernels read them: packed rows
// `parts.words` apart, each column's scales and biases as float32 `groups`
// apart (with at least 16 floats after the last column's), the group of
// word w being w >> shift. Reads of the weight stream are announced
// kPrefetchBytes ahead, up to `stop` (the end of the thread's tile).
struct Columns {
    const std::uint32_t* rows;
    const float* scales;
    const float* biases;
    int groups, shift;
    Parts parts;
    const char* stop;

    const std::uint32_t* row(int c) const { return rows + static_cast<std::size_t>(c) * parts.words; }
    // Always inlined: GCC takes a function whose only effect is a prefetch
    // for one without effects, and drops its calls.
    [[gnu::always_inline]] void prefetch(const std::uint32_t* words, int bytes) const {
        const char* at = reinterpret_cast<const char*>(words) + kPrefetchBytes;
        for (int off = 0; off < bytes; off += 64)
            if (at + off < stop) __builtin_prefetch(at + off, 0, 2);
    }
    static constexpr int kPrefetchBytes = 8192;
};

// Part p's sums of C adjacent columns: sums[c * M + r] for activation row r.
using ColumnSums = void (*)(const LaneRows& x, const Columns& cols, int p, float* sums);

// Without vector instructions: lane by lane.
template <int M, int C>
void columnSumsScalar(const LaneRows& x, const Columns& cols, int p, float* sums) {
    const Parts& parts = cols.parts;
    for (int c = 0; c < C; ++c) {
        const std::uint32_t* row = cols.row(c);
        const float* scales = cols.scales + c * cols.groups;
        const float* biases = cols.biases + c * cols.groups;
        for (int r = 0; r < M; ++r) {
            float lanes[32] = {};
            const float* block = x.block(p) + r * LaneRows::kBlock;
            for (int first = parts.start(p); first < parts.end(p); first += 32, block += M * LaneRows::kBlock)
                for (int l = 0; l < 32 && first + l < parts.end(p); ++l) {
                    const int w = first + l;
                    const float s = scales[w >> cols.shift], b = biases[w >> cols.shift];
                    for (int i = 0; i < 8; ++i) {
                        const float q = static_cast<float>((row[w] >> (4 * i)) & 15u);
                        lanes[l] = std::fma(q * s + b, block[i * 32 + l], lanes[l]);
                    }
                }
            sums[c * M + r] = simdSum(lanes);
        }
    }
}

// The tree from 8 lanes on: lane l + 4, + 2, + 1.
__attribute__((target("avx2"))) inline float eightLaneTree(__m256 v) {
    const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)));
}

// GCC 12 reports its own AVX-512 intrinsics as reading uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The 16 values q * scale + bias (q = 0..15) of one group, for looking up
// codes instead of converting them: the same product and sum.
__attribute__((target("avx512f"))) inline __m512 codeTable(const float* scale, const float* bias) {
    const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm512_add_ps(_mm512_mul_ps(codes, _mm512_set1_ps(*scale)), _mm512_set1_ps(*bias));
}

// Sixteen lanes per vector, C columns sharing each activation load; with H =
// 2 both halves of a round (lanes 0..15 and 16..31) side by side, with H = 1
// lanes 0..15 over a part, then lanes 16..31. The lanes past a part's end
// are masked. With Tables (each vector's lanes in at most two groups), a
// value is looked up in its group's code table; otherwise it is converted.
template <int M, int C, int H, bool Tables>
__attribute__((target("avx512f"))) void columnSumsAvx512(const LaneRows& x, const Columns& cols, int p, float* sums) {
    const __m512i nibble = _mm512_set1_epi32(15);
    const __m512i lowNibbles = _mm512_set1_epi32(0x0f0f0f0f);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const Parts& parts = cols.parts;
    const int end = parts.end(p);
    __m512 low[C][M];
    for (int pass = 0; pass < 2 / H; ++pass) {
        __m512 acc[H][C][M];
#pragma GCC unroll 2
        for (int h = 0; h < H; ++h)
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
                for (int r = 0; r < M; ++r) acc[h][c][r] = _mm512_setzero_ps();
        // Each lane's group, counted from its vector's first lane's: the
        // same in every round of a part (a round is a whole number of
        // groups), and for the table index, bit 4 of every byte set for
        // the lanes of the second group.
        __m512i group[H], second[H];
#pragma GCC unroll 2
        for (int h = 0; h < H; ++h) {
            const int first = parts.start(p) + 16 * (pass + h);
            group[h] = _mm512_sub_epi32(
                _mm512_srli_epi32(_mm512_add_epi32(_mm512_set1_epi32(first), lane), cols.shift),
                _mm512_set1_epi32(first >> cols.shift));
            second[h] = _mm512_and_si512(_mm512_sub_epi32(_mm512_setzero_si512(), group[h]),
                                         _mm512_set1_epi32(0x10101010));
        }
        const float* block = x.block(p) + 16 * pass;
        for (int round = parts.start(p); round < end; round += 32, block += M * LaneRows::kBlock) {
            __mmask16 live[H];
            int g0[H];
#pragma GCC unroll 2
            for (int h = 0; h < H; ++h) {
                const int first = round + 16 * (pass + h);
                live[h] = static_cast<__mmask16>((1u << std::clamp(end - first, 0, 16)) - 1);
                // A half past the part's end (all lanes masked) takes the
                // groups of the part's last word: no read leaves the row.
                g0[h] = std::min(first, end - 1) >> cols.shift;
            }
            __m512i q[H][C], even[H][C], odd[H][C];
            __m512 s[H][C], b[H][C];
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                const std::uint32_t* words = cols.row(c) + round;
                if (pass == 0) cols.prefetch(words, 128);
#pragma GCC unroll 2
                for (int h = 0; h < H; ++h) {
                    q[h][c] = _mm512_maskz_loadu_epi32(live[h], words + 16 * (pass + h));
                    const float* sc = cols.scales + c * cols.groups + g0[h];
                    const float* bi = cols.biases + c * cols.groups + g0[h];
                    if constexpr (Tables) {
                        s[h][c] = codeTable(sc, bi);
                        b[h][c] = codeTable(sc + 1, bi + 1);
                        // The even and the odd codes one to a byte, each with
                        // the select bit: value 2j is byte j of `even`.
                        even[h][c] = _mm512_ternarylogic_epi32(q[h][c], lowNibbles, second[h], 0xea);
                        odd[h][c] = _mm512_ternarylogic_epi32(_mm512_srli_epi32(q[h][c], 4), lowNibbles,
                                                             second[h], 0xea);
                    } else {
                        s[h][c] = _mm512_permutexvar_ps(group[h], _mm512_loadu_ps(sc));
                        b[h][c] = _mm512_permutexvar_ps(group[h], _mm512_loadu_ps(bi));
                    }
                }
            }
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                __m512 wv[H][C];
#pragma GCC unroll 2
                for (int h = 0; h < H; ++h)
#pragma GCC unroll 4
                    for (int c = 0; c < C; ++c) {
                        if constexpr (Tables) {
                            // The table index takes bits 0..4 alone.
                            const __m512i codes = _mm512_srli_epi32(i % 2 ? odd[h][c] : even[h][c], 8 * (i / 2));
                            wv[h][c] = _mm512_permutex2var_ps(s[h][c], codes, b[h][c]);
                        } else {
                            wv[h][c] = _mm512_add_ps(
                                _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(q[h][c], nibble)), s[h][c]),
                                b[h][c]);
                            q[h][c] = _mm512_srli_epi32(q[h][c], 4);
                        }
                    }
#pragma GCC unroll 8
                for (int r = 0; r < M; ++r)
#pragma GCC unroll 2
                    for (int h = 0; h < H; ++h) {
                        __m512 xv = _mm512_loadu_ps(block + (r * 8 + i) * 32 + 16 * h);
                        // Held in a register: GCC would fold it into every
                        // column's multiply-add, loading it C times.
                        if constexpr (C > 1) asm("" : "+v"(xv));
#pragma GCC unroll 4
                        for (int c = 0; c < C; ++c)
                            acc[h][c][r] = _mm512_mask3_fmadd_ps(wv[h][c], xv, acc[h][c][r], live[h]);
                    }
            }
        }
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
            for (int r = 0; r < M; ++r) {
                if (H == 1 && pass == 0) {
                    low[c][r] = acc[0][c][r];
                    continue;
                }
                // Lane l + 16, then + 8, then the eight-lane tree.
                const __m512 v = _mm512_add_ps(H == 1 ? low[c][r] : acc[0][c][r], acc[H - 1][c][r]);
                const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
                sums[c * M + r] = eightLaneTree(_mm256_add_ps(_mm512_castps512_ps256(v), hi));
            }
    }
}

#pragma GCC diagnostic pop

// Eight lanes per vector: quarter `quarter` of the lanes of the round at
// `first`, whose activations are `block`.
template <int M, bool Tail>
__attribute__((target("avx2,fma"))) inline void quarterRoundAvx2(const float* block, const std::uint32_t* row,
                                                                 const Columns& cols, int first, int end,
                                                                 __m256 (&acc)[M]) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i nibble = _mm256_set1_epi32(15);
    const __m256i live = Tail ? _mm256_cmpgt_epi32(_mm256_set1_epi32(end - first), lane) : _mm256_set1_epi32(-1);
    const int g0 = first >> cols.shift;
    const __m256i group = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_set1_epi32(first), lane), cols.shift), _mm256_set1_epi32(g0));
    const auto* words = reinterpret_cast<const int*>(row + first);
    __m256i q = Tail ? _mm256_maskload_epi32(words, live) : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    const __m256 s = _mm256_permutevar8x32_ps(_mm256_loadu_ps(cols.scales + g0), group);
    const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(cols.biases + g0), group);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m256 wv = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(q, nibble)), s), b);
        q = _mm256_srli_epi32(q, 4);
#pragma GCC unroll 8
        for (int r = 0; r < M; ++r) {
            const __m256 f = _mm256_fmadd_ps(wv, _mm256_loadu_ps(block + (r * 8 + i) * 32), acc[r]);
            acc[r] = Tail ? _mm256_blendv_ps(acc[r], f, _mm256_castsi256_ps(live)) : f;
        }
    }
}

// One column (C = 1), the four quarters of the lanes one after another.
template <int M, int C>
__attribute__((target("avx2,fma"))) void columnSumsAvx2(const LaneRows& x, const Columns& cols, int p, float* sums) {
    static_assert(C == 1);
    const Parts& parts = cols.parts;
    const std::uint32_t* row = cols.row(0);
    const int end = parts.end(p);
    __m256 quarter[4][M];
    for (int part = 0; part < 4; ++part) {
        __m256 acc[M];
#pragma GCC unroll 8
        for (int r = 0; r < M; ++r) acc[r] = _mm256_setzero_ps();
        const float* block = x.block(p) + 8 * part;
        int first = parts.start(p) + 8 * part;
        for (; first + 8 <= end; first += 32, block += M * LaneRows::kBlock) {
            if (part == 0) cols.prefetch(row + first, 128);
            quarterRoundAvx2<M, false>(block, row, cols, first, end, acc);
        }
        if (first < end) quarterRoundAvx2<M, true>(block, row, cols, first, end, acc);
#pragma GCC unroll 8
        for (int r = 0; r < M; ++r) quarter[part][r] = acc[r];
    }
    // Lane l + 16 (quarters 0 + 2 and 1 + 3), then + 8, then the rest.
    for (int r = 0; r < M; ++r) {
        sums[r] = eightLaneTree(_mm256_add_ps(_mm256_add_ps(quarter[0][r], quarter[2][r]),
                                              _mm256_add_ps(quarter[1][r], quarter[3][r])));
    }
}

// The kernels of one row count: `wide` takes `width` columns at once,
// `single` one.
struct LaneKernels {
    ColumnSums wide, single;
    int width;
};

// The multiply-adds of one vector of lanes form a chain; eight chains at a
// time hide their latency. Up to three rows take two columns with both
// halves of a round at once (sharing the round's work between the columns);
// more rows take two columns sharing each activation, one half after the
// other (a tile goes part by part, so a part's activations stay in the
// first-level cache).
template <int M, bool Tables>
LaneKernels avx512Kernels() {
    if constexpr (M <= 3) return {columnSumsAvx512<M, 2, 2, Tables>, columnSumsAvx512<M, 1, 2, Tables>, 2};
    return {columnSumsAvx512<M, 2, 1, Tables>, columnSumsAvx512<M, 1, 1, Tables>, 2};
}

template <int M>
LaneKernels laneKernelsOf(mx::simd::Isa isa, bool tables) {
    switch (isa) {
        case mx::simd::Isa::avx512:
        case mx::simd::Isa::avx512_bf16: return tables ? avx512Kernels<M, true>() : avx512Kernels<M, false>();
        case mx::simd::Isa::avx2: return {columnSumsAvx2<M, 1>, columnSumsAvx2<M, 1>, 1};
        case mx::simd::Isa::scalar: break;
    }
    return {columnSumsScalar<M, 1>, columnSumsScalar<M, 1>, 1};
}

// Code tables serve when every 16 lanes of a round span at most two groups:
// groups of 16 words, or of 8 words with every part starting on a group.
LaneKernels laneKernels(int M, const Parts& parts, int group) {
    const mx::simd::Isa isa = mx::simd::kernels().isa;
    const bool tables = group == 128 || (group == 64 && parts.per_part % 8 == 0);
    switch (M) {
        case 2: return laneKernelsOf<2>(isa, tables);
        case 3: return laneKernelsOf<3>(isa, tables);
        case 4: return laneKernelsOf<4>(isa, tables);
        case 5: return laneKernelsOf<5>(isa, tables);
        case 6: return laneKernelsOf<6>(isa, tables);
        default: return laneKernelsOf<7>(isa, tables);
    }
}

// One thread's working memory, kept between calls.
struct TileScratch {
    std::vector<float> scales, biases, totals;
};

// y[r][j] for the columns [j0, j1), column after column (the order of the
// weight in memory).
void verifyTile(const LaneRows& x, const PackedWeight& w, const LaneKernels& kernels, std::int64_t j0,
                std::int64_t j1, const kernel_support::FloatView& y) {
    thread_local TileScratch s;
    const int count = static_cast<int>(j1 - j0), M = x.M, groups = w.K / w.group, words = w.parts.words;
    const std::size_t params = static_cast<std::size_t>(count) * groups;
    s.scales.resize(params + 16);
    s.biases.resize(params + 16);
    s.totals.resize(static_cast<std::size_t>(count) * M);
    floatsOf(w.scales, j0 * groups, static_cast<std::int64_t>(params), s.scales.data());
    floatsOf(w.biases, j0 * groups, static_cast<std::int64_t>(params), s.biases.data());
    Columns cols{w.words + j0 * words, s.scales.data(), s.biases.data(), groups,
                 std::countr_zero(static_cast<unsigned>(w.group / 8)), w.parts,
                 reinterpret_cast<const char*>(w.words + j1 * words)};
    // The kernels announce their reads a distance ahead; the tile's first
    // stretch is announced here.
    const char* first = reinterpret_cast<const char*>(cols.rows);
    for (const char* at = first; at < first + Columns::kPrefetchBytes && at < cols.stop; at += 64)
        __builtin_prefetch(at, 0, 2);
    // Part after part over all the tile's columns, so that a part's
    // activations stay in the first-level cache; each column's part sums
    // are added in part order.
    float sums[2 * 7];
    for (int p = 0; p < w.parts.count; ++p) {
        Columns at = cols;
        for (int c = 0; c < count;) {
            const int n = count - c >= kernels.width ? kernels.width : 1;
            (n == kernels.width ? kernels.wide : kernels.single)(x, at, p, sums);
            for (int cc = 0; cc < n; ++cc)
                for (int r = 0; r < M; ++r) {
                    float& total = s.totals[static_cast<std::size_t>(r) * count + c + cc];
                    total = p == 0 ? sums[cc * M + r] : total + sums[cc * M + r];
                }
            at.rows += static_cast<std::size_t>(n) * words;
            at.scales += n * groups;
            at.biases += n * groups;
            c += n;
        }
    }
    for (int r = 0; r < M; ++r)
        kernel_support::writeFloats(y, static_cast<std::int64_t>(r) * w.N + j0, count,
                                    s.totals.data() + static_cast<std::size_t>(r) * count);
}

int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// Inputs: x, w_q, scales, biases, K_size, N_size; output y [M, N]. Threads
// take tiles of columns as they finish (a core busy elsewhere delays no
// one), about eight tiles per thread.
void runVerify4(const std::vector<mx::array>& in, std::vector<mx::array>& out, int M, int k_parts, int group) {
    const int K = in[4].item<int>();
    const int N = in[5].item<int>();
    const Parts parts{K / 8, k_parts, K / 8 / k_parts};
    const LaneRows x = laneRows(in[0], M, K, parts);
    const PackedWeight w{in[1].data<std::uint32_t>(), kernel_support::FloatView(in[2]),
                         kernel_support::FloatView(in[3]), K, N, group, parts};
    const kernel_support::FloatView y(out[0]);
    const LaneKernels kernels = laneKernels(M, parts, group);
    const int threads = mx::detail::thread_count();
    const std::int64_t tile = std::max<std::int64_t>(16, N / (8 * threads) / 2 * 2);
    std::atomic<std::int64_t> next{0};
    mx::parallel_for(std::min<std::int64_t>(threads, (N + tile - 1) / tile), 1, [&](std::int64_t, std::int64_t) {
        for (std::int64_t j = next.fetch_add(tile); j < N; j = next.fetch_add(tile))
            verifyTile(x, w, kernels, j, std::min<std::int64_t>(N, j + tile), y);
    });
}

// Code i of a row packed as one little-endian bit stream.
std::uint32_t unpackCode(const std::uint8_t* row, std::size_t row_bytes, int bits, std::int64_t i) {
    std::int64_t bit = i * bits;
    std::size_t byte = static_cast<std::size_t>(bit / 8);
    std::uint32_t v = row[byte];
    if (byte + 1 < row_bytes) v |= static_cast<std::uint32_t>(row[byte + 1]) << 8;
    return (v >> (bit % 8)) & ((1u << bits) - 1u);
}

// Tensor-op lane: 16 rows; weights dequantized and rounded to T, eight
// K-chunk partials combined in a fixed pairwise order.
void runVerifyNax(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const int bits = intArg(c, "BITS");
    const int group = intArg(c, "GS");
    const int K = intArg(c, "KCONST");
    const int N = in[4].item<int>();
    const mx::Dtype t = std::get<mx::Dtype>(c.template_arg("T"));
    std::vector<float> x = rowsAsFloat(in[0]);
    const auto* packed = reinterpret_cast<const std::uint8_t*>(in[1].data<std::uint32_t>());
    const std::size_t row_bytes = static_cast<std::size_t>(K) * bits / 8;
    const void* scales = rawData(in[2]);
    const void* biases = rawData(in[3]);
    const mx::Dtype st = in[2].dtype();
    const int groups = K / group;
    const int chunk = K / 8;
    void* y = rawData(out[0]);
    mx::parallel_for(N, 8, [&](std::int64_t jb, std::int64_t je) {
        std::vector<float> wcol(static_cast<std::size_t>(K));
        for (std::int64_t j = jb; j < je; ++j) {
            const std::uint8_t* row = packed + j * row_bytes;
            for (int k = 0; k < K; ++k) {
                std::size_t g = static_cast<std::size_t>(j) * groups + k / group;
                float v = static_cast<float>(unpackCode(row, row_bytes, bits, k)) * readFloat(scales, st, g) +
                          readFloat(biases, st, g);
                wcol[k] = roundTo(v, t);
            }
            for (int r = 0; r < 16; ++r) {
                float p[8];
                for (int g = 0; g < 8; ++g) {
                    float acc = 0.0f;
                    for (int k = g * chunk; k < (g + 1) * chunk; ++k)
                        acc += x[static_cast<std::size_t>(r) * K + k] * wcol[k];
                    p[g] = acc;
                }
                float sum = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
                storeFloat(y, t, static_cast<std::size_t>(r) * N + j, sum);
            }
        }
    });
}

const std::vector<std::string> kVerifyInputs = {"x", "w_q", "scales", "biases", "K_size", "N_size"};

base::Result<mx::CustomKernel> buildKernel(const std::string& name, std::vector<std::string> inputs,
                                           mx::KernelFunction fn, std::string header = {}) {
    if (!mx::has_kernel(name)) mx::register_kernel(name, std::move(fn));
    auto k = mx::CustomKernel::create(name, std::move(inputs), {"y"}, {}, std::move(header), true, false);
    if (!k) return base::fail("MetalKernelCompileFailed", k.error().detail);
    return std::move(*k);
}

base::Result<const mx::CustomKernel*> msgKernel(int M) {
    if (M < 2 || M > 7) return base::fail("UnsupportedShape", "verify kernel rows outside 2..7");
    thread_local std::array<std::optional<mx::CustomKernel>, 6> slots;
    auto& slot = slots[M - 2];
    if (!slot) {
        auto k = buildKernel("vantor_vqmm_msg_m" + std::to_string(M), kVerifyInputs,
                             [M](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                 const mx::KernelConfig& c) { runVerify4(in, out, M, 1, intArg(c, "GS")); });
        if (!k) return std::unexpected(k.error());
        slot = std::move(*k);
    }
    return &*slot;
}

base::Result<const mx::CustomKernel*> naxKernel() {
    thread_local std::optional<mx::CustomKernel> slot;
    if (!slot) {
        auto k = buildKernel("vantor_vqmm_nax_m16", {"x", "w_q", "scales", "biases", "N_size"}, runVerifyNax,
                             "#include <MetalPerformancePrimitives/MetalPerformancePrimitives.h>\n");
        if (!k) return std::unexpected(k.error());
        slot = std::move(*k);
    }
    return &*slot;
}

base::Result<mx::array> applySingle(const mx::CustomKernel& kernel, const std::vector<mx::array>& inputs,
                                    const mx::KernelConfig& config) {
    auto outs = mx::capture([&] { return kernel.apply(inputs, config); });
    if (!outs) return std::unexpected(outs.error());
    if (outs->size() != 1) return base::fail("MetalKernelBadOutputCount", kernel.name());
    return (*outs)[0];
}

base::Result<mx::array> runSplitK(const mx::array& x, const mx::array& w, const mx::array& scales,
                                  const mx::array& biases, int M, int K, int N, std::uint32_t group) {
    int kp = vqmmKParts(N);
    int bn = vqmmBnFor(M, N);
    auto kernel = getVerifyQmmKernel(M, bn);
    if (!kernel) return std::unexpected(kernel.error());
    mx::KernelConfig config;
    config.add_output_arg({M, N}, x.dtype());
    config.set_grid(kp * 32, N / bn, 1);
    config.set_thread_group(kp * 32, 1, 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("GS", static_cast<int>(group));
    config.add_template_arg("K_PARTS", kp);
    return applySingle(**kernel, {x, w, scales, biases, cachedScalarInt(K), cachedScalarInt(N)}, config);
}

bool isHalf(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }

const char* modeName(std::uint8_t mode) {
    switch (mode) {
        case 1: return "nvfp4";
        case 2: return "mxfp4";
        case 3: return "mxfp8";
        default: return "affine";
    }
}

std::string osProductVersion() {
    // No macOS product version exists on this platform.
    return {};
}

}  // namespace

// ---------------------------------------------------------------- switches

std::int32_t parseNaxMinM(const char* value) {
    auto v = parseLong(value);
    if (!v) return 8;
    return static_cast<std::int32_t>(std::clamp<long>(*v, 2, 16));
}

int parseForcedBn(const char* value) {
    auto v = parseLong(value);
    return v && (*v == 2 || *v == 4 || *v == 8) ? static_cast<int>(*v) : 0;
}

int parseForcedKParts(const char* value) {
    auto v = parseLong(value);
    return v && *v >= 1 && *v <= 8 ? static_cast<int>(*v) : 0;
}

bool verifyQmmEnabled() { return base::switches().verify_qmm; }
bool naxLaneEnvEnabled() { return base::switches().verify_qmm_nax; }
bool naxMixedBitsEnvEnabled() { return base::switches().verify_qmm_nax_mixed; }
std::int32_t naxMinM() { return parseNaxMinM(base::textOf(base::switches().verify_qmm_nax_min_m)); }
bool prefillDqGemmEnabled() { return base::switches().prefill_dq_gemm; }

// ---------------------------------------------------------------- tensor-op availability

std::string_view gpuArchitecture(std::span<char, 128> buffer) {
    const auto& info = mx::device_info();
    auto it = info.find("architecture");
    if (it == info.end()) return {};
    const auto* s = std::get_if<std::string>(&it->second);
    if (s == nullptr || s->empty() || s->size() > buffer.size()) return {};
    std::memcpy(buffer.data(), s->data(), s->size());
    return {buffer.data(), s->size()};
}

bool naxArchIsG17(std::string_view name) {
    static constexpr std::string_view prefix = "applegpu_g17";
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool macosVersionAtLeast(std::string_view version) {
    auto parseUnsigned = [](std::string_view s) -> std::optional<unsigned long> {
        if (s.empty()) return std::nullopt;
        unsigned long v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned long>(c - '0');
            if (v > 1'000'000) return std::nullopt;
        }
        return v;
    };
    std::size_t dot = version.find('.');
    if (dot == std::string_view::npos) {
        auto major = parseUnsigned(version);
        return major.value_or(0) >= 27;
    }
    unsigned long major = parseUnsigned(version.substr(0, dot)).value_or(0);
    if (major >= 27) return true;
    if (major != 26) return false;
    std::string_view rest = version.substr(dot + 1);
    auto minor = parseUnsigned(rest.substr(0, rest.find('.')));
    return minor && *minor >= 2;
}

bool verifyQmmNaxAvailable() {
    static const bool v = [] {
        if (base::switches().force_gpu_family_fallback) return false;
        char buffer[128];
        if (!naxArchIsG17(gpuArchitecture(buffer))) return false;
        return macosVersionAtLeast(osProductVersion());
    }();
    return v;
}

// ---------------------------------------------------------------- lane choice

VqmmLane vqmmLaneFor(int M, int K, int N, bool nax_ok, int min_m) {
    if (M < 2 || M > 16 || N < 512) return VqmmLane::none;
    if (nax_ok && M >= min_m && K % 256 == 0 && N % 32 == 0) return VqmmLane::nax;
    if (M > 7 || K % 64 != 0 || N % 4 != 0) return VqmmLane::none;
    return N < 100'000 ? VqmmLane::ks : VqmmLane::msg;
}

int vqmmBnFor(int M, int N, int forced_bn) {
    if (forced_bn != 0 && N % forced_bn == 0 && forced_bn * M <= 40) return forced_bn;
    int bn = M <= 6 ? 4 : 2;
    return N % bn == 0 ? bn : 0;
}
int vqmmBnFor(int M, int N) { return vqmmBnFor(M, N, forcedBn()); }

int vqmmKParts(int N, int forced) { return forced != 0 ? forced : (N < 4096 ? 4 : 2); }
int vqmmKParts(int N) { return vqmmKParts(N, forcedKParts()); }

mx::array ScalarIntCache::get(std::int32_t value) {
    ++stamp_;
    for (Entry& e : entries_)
        if (e.value == value) {
            e.stamp = stamp_;
            return e.scalar;
        }
    Entry fresh{value, mx::array(value, mx::int32), stamp_};
    if (entries_.size() < 16) {
        entries_.push_back(fresh);
    } else {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
        *oldest = fresh;
    }
    return fresh.scalar;
}

mx::array cachedScalarInt(std::int32_t value) {
    thread_local ScalarIntCache cache;
    return cache.get(value);
}

// ---------------------------------------------------------------- kernels

base::Result<const mx::CustomKernel*> getVerifyQmmKernel(int M, int BN) {
    if (M < 2 || M > 7) return base::fail("UnsupportedShape", "verify kernel rows outside 2..7");
    int bn_index = BN == 2 ? 0 : BN == 4 ? 1 : BN == 8 ? 2 : -1;
    if (bn_index < 0) return base::fail("UnsupportedShape", "verify kernel block width not 2, 4 or 8");
    thread_local std::array<std::optional<mx::CustomKernel>, 18> slots;
    auto& slot = slots[(M - 2) * 3 + bn_index];
    if (!slot) {
        auto k = buildKernel("vantor_vqmm_ks_m" + std::to_string(M) + "_n" + std::to_string(BN), kVerifyInputs,
                             [M](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                 const mx::KernelConfig& c) {
                                 runVerify4(in, out, M, intArg(c, "K_PARTS"), intArg(c, "GS"));
                             });
        if (!k) return std::unexpected(k.error());
        slot = std::move(*k);
    }
    return &*slot;
}

base::Result<mx::array> runVerifyQmmMsg(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, int M, int K, int N, std::uint32_t group) {
    auto kernel = msgKernel(M);
    if (!kernel) return std::unexpected(kernel.error());
    int bn = M <= 6 ? 32 : 16;
    mx::KernelConfig config;
    config.add_output_arg({M, N}, x.dtype());
    config.set_grid(256, (N + bn - 1) / bn, 1);
    config.set_thread_group(256, 1, 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("GS", static_cast<int>(group));
    config.add_template_arg("NSG", 8);
    return applySingle(**kernel, {x, w, scales, biases, cachedScalarInt(K), cachedScalarInt(N)}, config);
}

base::Result<mx::array> runVerifyQmmNax(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, int M, int K, int N, std::uint32_t bits,
                                        std::uint32_t group) {
    if (M < 1 || M > 16) return base::fail("UnsupportedShape", "tensor-op verify rows outside 1..16");
    auto kernel = naxKernel();
    if (!kernel) return std::unexpected(kernel.error());
    auto rows = mx::capture([&] {
        mx::array x2 = mx::reshape(x, {M, K});
        if (M < 16) x2 = mx::pad(x2, {{0, 16 - M}, {0, 0}}, mx::array(0.0f, x.dtype()));
        return x2;
    });
    if (!rows) return std::unexpected(rows.error());
    mx::KernelConfig config;
    config.add_output_arg({16, N}, x.dtype());
    config.set_grid(256, N / 32, 1);
    config.set_thread_group(256, 1, 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("BITS", static_cast<int>(bits));
    config.add_template_arg("GS", static_cast<int>(group));
    config.add_template_arg("KCONST", K);
    auto y = applySingle(**kernel, {*rows, w, scales, biases, cachedScalarInt(N)}, config);
    if (!y || M == 16) return y;
    return mx::capture([&] { return mx::slice(*y, {0, 0}, {M, N}); });
}

// ---------------------------------------------------------------- products

base::Result<std::optional<mx::array>> verifyQmm(const mx::array& x, const mx::array& w, const mx::array& scales,
                                                 const mx::array& biases, std::uint32_t bits, std::uint32_t group) {
    using Declined = std::optional<mx::array>;
    if (!verifyQmmEnabled()) return Declined{};
    if (bits != 4 && bits != 5 && bits != 6) return Declined{};
    if (group != 32 && group != 64 && group != 128) return Declined{};
    if (!scales.valid() || !biases.valid() || !x.valid() || !w.valid()) return Declined{};
    if (!isHalf(x.dtype()) || x.ndim() < 2) return Declined{};
    const int K = x.shape(-1);
    std::int64_t m64 = K > 0 ? static_cast<std::int64_t>(x.size()) / K : 0;
    if (m64 < 2 || m64 > 16) return Declined{};
    const int M = static_cast<int>(m64);
    if (w.ndim() != 2 || w.dtype() != mx::uint32 || static_cast<std::int64_t>(K) * bits != std::int64_t{w.shape(1)} * 32)
        return Declined{};
    const int N = w.shape(0);
    // The kernels index scales and biases as [N, K / group].
    if (K % static_cast<int>(group) != 0) return Declined{};
    const mx::Shape group_shape{N, K / static_cast<int>(group)};
    if (scales.shape() != group_shape || biases.shape() != group_shape || scales.dtype() != biases.dtype() ||
        !mx::is_floating(scales.dtype()) || scales.dtype() == mx::float64)
        return Declined{};
    if (x.ndim() > 8) return base::fail("UnsupportedShape", "verify product input has more than 8 dimensions");

    VqmmLane lane = vqmmLaneFor(M, K, N, naxLaneEnvEnabled() && verifyQmmNaxAvailable(), naxMinM());
    base::Result<mx::array> y = base::fail("UnsupportedShape");
    if (bits == 4) {
        switch (lane) {
            case VqmmLane::none: return Declined{};
            case VqmmLane::ks:
                if (vqmmBnFor(M, N) == 0) return Declined{};
                y = runSplitK(x, w, scales, biases, M, K, N, group);
                break;
            case VqmmLane::msg: y = runVerifyQmmMsg(x, w, scales, biases, M, K, N, group); break;
            case VqmmLane::nax: y = runVerifyQmmNax(x, w, scales, biases, M, K, N, bits, group); break;
        }
    } else {
        if (lane != VqmmLane::nax || !naxMixedBitsEnvEnabled() || group != 64 || N < 5120) return Declined{};
        y = runVerifyQmmNax(x, w, scales, biases, M, K, N, bits, group);
    }
    if (!y) return std::unexpected(y.error());
    mx::Shape shape = x.shape();
    shape.back() = N;
    auto out = mx::capture([&] { return mx::reshape(*y, shape); });
    if (!out) return std::unexpected(out.error());
    return Declined{std::move(*out)};
}

base::Result<mx::array> qmatmulBits(const mx::array& x, const mx::array& w, const mx::array& scales,
                                    const mx::array& biases, std::uint32_t bits, std::uint32_t group,
                                    std::uint8_t mode, bool rows_apart) {
    if (!scales.valid()) return mx::capture([&] { return mx::matmul(x, w); });
    if (mode >= 1 && mode <= 3)
        return mx::capture([&] {
            return mx::quantized_matmul(x, w, scales, std::nullopt, true, static_cast<int>(group),
                                        static_cast<int>(bits), modeName(mode));
        });
    if (!biases.valid()) {
        int g = 32;
        if (w.ndim() >= 2 && scales.ndim() >= 2 && scales.shape(-1) != 0)
            g = (w.shape(-1) * 32) / (scales.shape(-1) * 8);
        return mx::capture([&] { return mx::quantized_matmul(x, w, scales, std::nullopt, true, g, 8, "mxfp8"); });
    }
    if (!rows_apart) {
        auto verified = verifyQmm(x, w, scales, biases, bits, group);
        if (!verified) return std::unexpected(verified.error());
        if (*verified) return std::move(**verified);
    }
    const bool dq_bits = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
    if (prefillDqGemmEnabled() && dq_bits && x.ndim() >= 1 && x.shape(-1) > 0 && isHalf(x.dtype()) &&
        x.size() / static_cast<std::size_t>(x.shape(-1)) >= 2048) {
        return mx::capture([&] {
            mx::array dense = mx::dequantize(w, scales, biases, static_cast<int>(group), static_cast<int>(bits),
                                             "affine", x.dtype());
            return mx::matmul(x, mx::transpose(dense));
        });
    }
    return mx::capture([&] {
        return mx::quantized_matmul(x, w, scales, biases, true, static_cast<int>(group), static_cast<int>(bits),
                                    "affine");
    });
}

}  // namespace transformer
