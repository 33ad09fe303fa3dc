// The SIMD kernels, written once over the 16-lane vector V of one instruction
// set. Included by scalar.cpp, avx2.cpp and avx512.cpp after the matching
// vector header, with MX_SIMD_NS (the header's namespace), MX_SIMD_ISA and
// MX_SIMD_NAME defined. These sources are compiled with -ffp-contract=off so
// the compiler fuses no multiply-add the scalar reference does not.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "mx/dtype.h"
#include "simd/simd.h"

#ifdef MX_SIMD_DOT
#include "simd/tile_layout.h"
#endif

namespace mx::simd {
extern const float e2m1_table[16];
extern const float e4m3_table[256];
}  // namespace mx::simd

namespace mx::simd::MX_SIMD_NS {
namespace {

// Unrolls the loop that follows completely. The register-blocked kernels
// mark each loop over their accumulators: one left rolled (the compiler
// gives up on the larger ones) indexes them at run time, which keeps them
// all in memory instead of registers.
#define MX_UNROLL _Pragma("GCC unroll 16")

inline float scale_at(const void* p, std::int64_t i, ScaleType t) {
    switch (t) {
        case ScaleType::f32: return static_cast<const float*>(p)[i];
        case ScaleType::bf16: {
            std::uint32_t u = static_cast<std::uint32_t>(static_cast<const std::uint16_t*>(p)[i]) << 16;
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        }
        case ScaleType::f16: return f16_bits_to_float(static_cast<const std::uint16_t*>(p)[i]);
        case ScaleType::e8m0: return e8m0_value(static_cast<const std::uint8_t*>(p)[i]);
        case ScaleType::e4m3: return e4m3_table[static_cast<const std::uint8_t*>(p)[i]];
    }
    return 0.0f;
}

// Scales (and biases) of row n as floats: params[0, groups) and
// params[groups, 2 groups).
void row_params(const QmvArgs& a, std::int64_t n, std::int64_t groups, float* params) {
    for (int which = 0; which < (a.biases ? 2 : 1); ++which) {
        const void* src = which ? a.biases : a.scales;
        float* dst = params + which * groups;
        std::int64_t first = n * a.s_stride;
        switch (a.scale_type) {
            case ScaleType::f32:
                std::memcpy(dst, static_cast<const float*>(src) + first, groups * sizeof(float));
                break;
            case ScaleType::bf16:
                for (std::int64_t g = 0; g < groups; ++g) {
                    std::uint32_t u = static_cast<std::uint32_t>(static_cast<const std::uint16_t*>(src)[first + g]) << 16;
                    std::memcpy(dst + g, &u, 4);
                }
                break;
            default:
                for (std::int64_t g = 0; g < groups; ++g) dst[g] = scale_at(src, first + g, a.scale_type);
        }
    }
}

#ifndef MX_SIMD_ODD_BITS
// Values of a 3-, 5- or 6-bit block: 16 values in 2 × bits bytes.
template <int Bits>
inline V odd_bits(const std::uint8_t* b) {
    float t[16];
    for (int i = 0; i < 16; ++i) {
        int bit = i * Bits, byte = bit >> 3, shift = bit & 7;
        unsigned v = static_cast<unsigned>(b[byte]) >> shift;
        if (shift + Bits > 8) v |= static_cast<unsigned>(b[byte + 1]) << (8 - shift);
        t[i] = static_cast<float>(v & ((1u << Bits) - 1u));
    }
    return load(t);
}
#endif

// Block `blk` (values 16·blk .. 16·blk + 15) of a packed row.
template <QFormat F>
inline V unpack(const std::uint32_t* row, std::int64_t blk) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(row);
    if constexpr (F == QFormat::affine4) {
        return nibbles(row + 2 * blk);
    } else if constexpr (F == QFormat::affine8) {
        return bytes(b + 16 * blk);
    } else if constexpr (F == QFormat::affine2) {
        return crumbs(row + blk);
    } else if constexpr (F == QFormat::affine3) {
        return odd_bits<3>(b + 6 * blk);
    } else if constexpr (F == QFormat::affine5) {
        return odd_bits<5>(b + 10 * blk);
    } else if constexpr (F == QFormat::affine6) {
        return odd_bits<6>(b + 12 * blk);
    } else if constexpr (F == QFormat::fp4) {
        float t[16];
        const std::uint32_t* w = row + 2 * blk;
        for (int i = 0; i < 16; ++i) t[i] = e2m1_table[(w[i / 8] >> (4 * (i % 8))) & 15u];
        return load(t);
    } else {
        float t[16];
        const std::uint8_t* c = b + 16 * blk;
        for (int i = 0; i < 16; ++i) t[i] = e4m3_table[c[i]];
        return load(t);
    }
}

// Output rows [n0, n1) for activation rows [r0, r0 + MR).
template <QFormat F, int MR>
void qmv_rows(const QmvArgs& a, std::int64_t r0, std::int64_t n0, std::int64_t n1, float* params) {
    const std::int64_t groups = a.k / a.group;
    const int per_group = a.group / 16;
    const float* x = a.x + r0 * a.k;
    for (std::int64_t n = n0; n < n1; ++n) {
        const std::uint32_t* row = a.w + n * a.w_stride;
        // Ask for the next row while this one is computed: more reads in
        // flight than the hardware prefetcher starts on its own.
        if (n + 1 < n1) {
            const char* next = reinterpret_cast<const char*>(row + a.w_stride);
            for (std::int64_t off = 0; off < a.w_stride * 4; off += 64) __builtin_prefetch(next + off);
        }
        row_params(a, n, groups, params);
        V acc0[MR], acc1[MR];
        for (int r = 0; r < MR; ++r) acc0[r] = zero(), acc1[r] = zero();
        for (std::int64_t g = 0; g < groups; ++g) {
            const V s = set1(params[g]);
            const V b = set1(a.biases ? params[groups + g] : 0.0f);
            const std::int64_t blk0 = g * per_group;
            if constexpr (F == QFormat::affine4) {
                // 32 values per step: even values into acc0, odd ones into acc1
                // (x is in pair order, see qmv_affine4).
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(row) + blk0 * 8;
                for (int j = 0; j < per_group; j += 2) {
                    V lo, hi;
                    nibble_pairs(bytes + j * 8, lo, hi);
                    lo = fma(lo, s, b);
                    hi = fma(hi, s, b);
                    for (int r = 0; r < MR; ++r) {
                        acc0[r] = fma(lo, load(x + r * a.k + (blk0 + j) * 16), acc0[r]);
                        acc1[r] = fma(hi, load(x + r * a.k + (blk0 + j) * 16 + 16), acc1[r]);
                    }
                }
            } else {
                for (int j = 0; j < per_group; j += 2) {
                    V w0 = fma(unpack<F>(row, blk0 + j), s, b);
                    for (int r = 0; r < MR; ++r) acc0[r] = fma(w0, load(x + r * a.k + (blk0 + j) * 16), acc0[r]);
                    if (j + 1 < per_group) {
                        V w1 = fma(unpack<F>(row, blk0 + j + 1), s, b);
                        for (int r = 0; r < MR; ++r)
                            acc1[r] = fma(w1, load(x + r * a.k + (blk0 + j + 1) * 16), acc1[r]);
                    }
                }
            }
        }
        for (int r = 0; r < MR; ++r) a.y[(r0 + r) * a.y_stride + n] = reduce(add(acc0[r], acc1[r]));
    }
}

// A few output rows at a time, so each weight row is read from memory once
// for all activation rows.
template <QFormat F>
void qmv_format(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    float* params = new float[2 * (a.k / a.group)];
    for (std::int64_t t = n0; t < n1; t += 8) {
        std::int64_t e = t + 8 < n1 ? t + 8 : n1;
        std::int64_t r = 0;
        for (; r + 8 <= a.m; r += 8) qmv_rows<F, 8>(a, r, t, e, params);
        if (r + 4 <= a.m) qmv_rows<F, 4>(a, r, t, e, params), r += 4;
        if (r + 2 <= a.m) qmv_rows<F, 2>(a, r, t, e, params), r += 2;
        if (r < a.m) qmv_rows<F, 1>(a, r, t, e, params);
    }
    delete[] params;
}

// ---- 4- and 8-bit affine weights with float scales: the decode path ----

template <ScaleType T>
inline float param_at(const void* p, std::int64_t i) {
    if constexpr (T == ScaleType::f32) return static_cast<const float*>(p)[i];
    else if constexpr (T == ScaleType::bf16) return bf16_bits_to_float(static_cast<const std::uint16_t*>(p)[i]);
    else return f16_bits_to_float(static_cast<const std::uint16_t*>(p)[i]);
}

// Bytes ahead of the weight rows being read that the kernels ask for.
constexpr std::int64_t prefetch_distance = 8192;

// Asks at once for the first prefetch_distance bytes of weight rows
// [n0, ...) (not past `stop`): the look-ahead of the row loops (rows, tiles
// or blocks further on) starts that far on, so without this a range's first
// stretch, a good part of the short ranges of decode (an expert slot's block
// of rows, a thread's share of a small projection), is read one miss after
// another.
inline void prefetch_range_start(const QmvArgs& a, std::int64_t n0, const std::uint8_t* stop) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(a.w + n0 * a.w_stride);
    const auto* end = stop - first < prefetch_distance ? stop : first + prefetch_distance;
    for (const auto* p = first; p < end; p += 64) __builtin_prefetch(p, 0, 2);
}

// count scales (or biases) from element `first` as float32.
template <ScaleType T>
void params_to_float(const void* src, std::int64_t first, std::int64_t count, float* dst) {
    if constexpr (T == ScaleType::f32) {
        std::memcpy(dst, static_cast<const float*>(src) + first, count * sizeof(float));
    } else {
        const auto* p = static_cast<const std::uint16_t*>(src) + first;
        std::int64_t i = 0;
        for (; i + 16 <= count; i += 16) store(dst + i, T == ScaleType::bf16 ? load_bf16(p + i) : load_f16(p + i));
        for (; i < count; ++i) dst[i] = param_at<T>(src, first + i);
    }
}

// The widths the fixed-group kernels take: 2, 4 and 8 bits, and the 3-, 5-
// and 6-bit rows where the vector set unpacks their blocks.
template <QFormat F>
constexpr int fast_bits() {
    switch (F) {
        case QFormat::affine2: return 2;
        case QFormat::affine3: return 3;
        case QFormat::affine4: return 4;
        case QFormat::affine5: return 5;
        case QFormat::affine6: return 6;
        case QFormat::affine8: return 8;
        default: return 0;
    }
}

// The group parameters of weight rows [n, n + count) as the kernels read
// them, row n + i's from params + i * params_per_row<F>(groups): the float32
// scales, then the biases (zero without), and for 4-bit weights after them
// the 16-value code_table of each group (the instruction sets that look
// codes up read the tables, the others the scales and biases). Without
// `tables`, for kernels of one activation row, which build them as they go.
template <QFormat F>
constexpr std::int64_t params_per_row(std::int64_t groups) {
    return F == QFormat::affine4 ? 18 * groups : 2 * groups;
}

template <QFormat F, ScaleType T>
void rows_params(const QmvArgs& a, std::int64_t n, std::int64_t count, std::int64_t groups, float* params,
                 bool tables) {
    for (std::int64_t i = 0; i < count; ++i) {
        float* p = params + i * params_per_row<F>(groups);
        params_to_float<T>(a.scales, (n + i) * a.s_stride, groups, p);
        if (a.biases) params_to_float<T>(a.biases, (n + i) * a.s_stride, groups, p + groups);
        else std::memset(p + groups, 0, groups * sizeof(float));
        if (F == QFormat::affine4 && tables)
            for (std::int64_t g = 0; g < groups; ++g)
                store(p + 2 * groups + 16 * g, code_table(set1(p[g]), set1(p[groups + g])));
    }
}

// The kernels keep their buffers per thread rather than allocate them at
// each call: `buffer` grown to at least n elements.
template <class T>
T* scratch(std::vector<T>& buffer, std::int64_t n) {
    if (buffer.size() < static_cast<std::size_t>(n)) buffer.resize(static_cast<std::size_t>(n));
    return buffer.data();
}

// A float scratch buffer of the calling thread, at least `count` long.
inline float* scratch(std::int64_t count) {
    thread_local std::vector<float> buffer;
    return scratch(buffer, count);
}

// acc[i][r] += w[i] * (16 values of activation row r, at x + r * stride)
// for each of NR weight vectors and MR activation rows: each activation
// vector loaded once for all weight rows.
template <int MR, int NR>
[[gnu::always_inline]] inline void fma_rows(const V (&w)[NR], const float* x, std::int64_t stride, V (&acc)[NR][MR]) {
    MX_UNROLL
    for (int r = 0; r < MR; ++r) {
        V xr = load(x + r * stride);
        if constexpr (NR > 1) in_register(xr);
        MX_UNROLL
        for (int i = 0; i < NR; ++i) acc[i][r] = fma(w[i], xr, acc[i][r]);
    }
}

// The two accumulators of every (weight row, activation row) of a tile, zeroed.
template <int MR, int NR>
[[gnu::always_inline]] inline void zero_sums(V (&acc0)[NR][MR], V (&acc1)[NR][MR]) {
    MX_UNROLL
    for (int i = 0; i < NR; ++i)
        MX_UNROLL
        for (int r = 0; r < MR; ++r) acc0[i][r] = zero(), acc1[i][r] = zero();
}

// y[(r0 + r) * y_stride + n + i] = the sum of weight row n + i and
// activation row r0 + r: its two accumulators added, then reduced.
template <int MR, int NR>
[[gnu::always_inline]] inline void store_sums(float* y, std::int64_t y_stride, std::int64_t r0, std::int64_t n,
                                              const V (&acc0)[NR][MR], const V (&acc1)[NR][MR]) {
    MX_UNROLL
    for (int i = 0; i < NR; ++i)
        MX_UNROLL
        for (int r = 0; r < MR; ++r) y[(r0 + r) * y_stride + n + i] = reduce(add(acc0[i][r], acc1[i][r]));
}

// Weight rows [n, n + NR) against activation rows [r0, r0 + MR), with the
// group size known at compile time and the rows' parameters from
// rows_params. Adds in the order of qmv_rows (x in pair order for 4-bit
// weights): whatever NR and MR are, each (weight row, activation row) has
// its own two accumulators, fed in order. Each 32 values of a weight row are
// dequantized once for all MR activation rows, and each 32 values of an
// activation row loaded once for all NR weight rows. With `ahead`, the bytes
// that far ahead of each row are asked for into L2 (more reads in flight
// than the hardware prefetcher keeps on its own), but not past `stop`:
// those belong to another thread.
template <QFormat F, int G, int MR, int NR>
void qmv_block(const QmvArgs& a, std::int64_t r0, std::int64_t n, const float* params, std::int64_t ahead,
               const std::uint8_t* stop) {
    constexpr int bits = fast_bits<F>();
    constexpr int bytes_per_step = 4 * bits;  // 32 values
    const std::int64_t groups = a.k / G;
    const std::int64_t per_row = params_per_row<F>(groups);
    const float* x = a.x + r0 * a.k;
    const std::uint8_t* row[NR];
    MX_UNROLL
    for (int i = 0; i < NR; ++i) row[i] = reinterpret_cast<const std::uint8_t*>(a.w + (n + i) * a.w_stride);
    V acc0[NR][MR], acc1[NR][MR];
    zero_sums<MR, NR>(acc0, acc1);
    for (std::int64_t g = 0; g < groups; ++g) {
        V s[NR], b[NR], table[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) {
            s[i] = set1(params[i * per_row + g]);
            b[i] = set1(params[i * per_row + groups + g]);
            // One activation row: the table costs less to build than to store and load.
            if constexpr (F == QFormat::affine4)
                table[i] = MR == 1 ? code_table(s[i], b[i]) : load(params + i * per_row + 2 * groups + 16 * g);
        }
        const std::int64_t at = g * G / 32 * bytes_per_step;
        // Once per line of the row (the groups of odd widths end inside lines).
        if (ahead && at % 64 < G / 32 * bytes_per_step)
            MX_UNROLL
            for (int i = 0; i < NR; ++i)
                if (row[i] + at + ahead < stop) __builtin_prefetch(row[i] + at + ahead, 0, 2);
        MX_UNROLL
        for (int j = 0; j < G / 32; ++j) {
            const std::int64_t v0 = g * G + j * 32;
            const std::int64_t off = v0 / 32 * bytes_per_step;
            V w0[NR], w1[NR];
            MX_UNROLL
            for (int i = 0; i < NR; ++i) {
                if constexpr (F == QFormat::affine4) {
                    dequant_nibble_pairs(row[i] + off, table[i], s[i], b[i], w0[i], w1[i]);
                } else if constexpr (F == QFormat::affine8) {
                    w0[i] = fma(bytes(row[i] + off), s[i], b[i]);
                    w1[i] = fma(bytes(row[i] + off + 16), s[i], b[i]);
                } else if constexpr (F == QFormat::affine2) {
                    w0[i] = fma(crumbs(reinterpret_cast<const std::uint32_t*>(row[i] + off)), s[i], b[i]);
                    w1[i] = fma(crumbs(reinterpret_cast<const std::uint32_t*>(row[i] + off + 4)), s[i], b[i]);
                } else {
                    w0[i] = fma(odd_bits<bits>(row[i] + off), s[i], b[i]);
                    w1[i] = fma(odd_bits<bits>(row[i] + off + 2 * bits), s[i], b[i]);
                }
            }
            fma_rows<MR, NR>(w0, x + v0, a.k, acc0);
            fma_rows<MR, NR>(w1, x + v0 + 16, a.k, acc1);
        }
    }
    store_sums<MR, NR>(a.y, a.y_stride, r0, n, acc0, acc1);
}

// The register tile of the few-row products: NR weight rows by MR
// activation rows, two accumulators each. AVX-512 has 32 vector registers,
// AVX2 16 of half the width (a vector here is two of them).
constexpr int tile_nr = MX_SIMD_ISA == Isa::avx2 ? 2 : 4;
constexpr int tile_mr = MX_SIMD_ISA == Isa::avx2 ? 1 : 2;

// Weight rows [t, e) (parameters from rows_params of row t) against
// activation rows [r0, r0 + MR): NR rows at a time, then one by one.
template <QFormat F, int G, int MR, int NR>
void qmv_stretch(const QmvArgs& a, std::int64_t r0, std::int64_t t, std::int64_t e, const float* params,
                 std::int64_t ahead, const std::uint8_t* stop) {
    const std::int64_t per_row = params_per_row<F>(a.k / G);
    std::int64_t n = t;
    for (; n + NR <= e; n += NR) qmv_block<F, G, MR, NR>(a, r0, n, params + (n - t) * per_row, ahead, stop);
    for (; n < e; ++n) qmv_block<F, G, MR, 1>(a, r0, n, params + (n - t) * per_row, ahead, stop);
}

// Weight rows per tile of the few-row products.
constexpr std::int64_t qmv_tile = 16;

// One activation row: weight rows streamed, a few at a time, asking for the
// bytes prefetch_distance ahead. More rows: tiles of weight rows, each read
// from memory once and from the cache for every further block of tile_mr
// activation rows (or three, once, for an odd count); the first pass over a
// tile asks for the next tile.
template <QFormat F, ScaleType T, int G>
void qmv_fixed_rows(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    const auto* stop = reinterpret_cast<const std::uint8_t*>(a.w + n1 * a.w_stride);
    const std::int64_t groups = a.k / G;
    prefetch_range_start(a, n0, stop);
    if (a.m == 1) {
        float* params = scratch(4 * params_per_row<F>(groups));
        std::int64_t n = n0;
        // Long rows: four at a time, so each block of x read from L2 serves
        // four weight rows.
        for (; a.k >= 8192 && n + 4 <= n1; n += 4)
            rows_params<F, T>(a, n, 4, groups, params, false), qmv_block<F, G, 1, 4>(a, 0, n, params, prefetch_distance, stop);
        for (; n + 2 <= n1; n += 2)
            rows_params<F, T>(a, n, 2, groups, params, false), qmv_block<F, G, 1, 2>(a, 0, n, params, prefetch_distance, stop);
        if (n < n1) rows_params<F, T>(a, n, 1, groups, params, false), qmv_block<F, G, 1, 1>(a, 0, n, params, prefetch_distance, stop);
        return;
    }
    float* params = scratch(qmv_tile * params_per_row<F>(groups));
    const std::int64_t tile_bytes = qmv_tile * a.w_stride * 4;
    for (std::int64_t t = n0; t < n1; t += qmv_tile) {
        const std::int64_t e = t + qmv_tile < n1 ? t + qmv_tile : n1;
        rows_params<F, T>(a, t, e - t, groups, params, true);
        std::int64_t r = 0;
        // An odd count of rows in pairs would end on a pass of one row, which
        // costs nearly what a pair does: three of them go together instead,
        // three weight rows at a time so that their accumulators stay in
        // registers.
        if constexpr (tile_mr == 2)
            if (a.m % 2) qmv_stretch<F, G, 3, 3>(a, 0, t, e, params, tile_bytes, stop), r = 3;
        for (; r + tile_mr <= a.m; r += tile_mr)
            qmv_stretch<F, G, tile_mr, tile_nr>(a, r, t, e, params, r == 0 ? tile_bytes : 0, stop);
        if (r < a.m) qmv_stretch<F, G, 1, tile_nr>(a, r, t, e, params, r == 0 ? tile_bytes : 0, stop);
    }
}

template <QFormat F, ScaleType T>
bool qmv_fixed_group(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    switch (a.group) {
        case 32: qmv_fixed_rows<F, T, 32>(a, n0, n1); return true;
        case 64: qmv_fixed_rows<F, T, 64>(a, n0, n1); return true;
        case 128: qmv_fixed_rows<F, T, 128>(a, n0, n1); return true;
        default: return false;
    }
}

// The fixed-group kernels when the layout has one; false otherwise.
template <QFormat F>
bool qmv_fast(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    switch (a.scale_type) {
        case ScaleType::f32: return qmv_fixed_group<F, ScaleType::f32>(a, n0, n1);
        case ScaleType::bf16: return qmv_fixed_group<F, ScaleType::bf16>(a, n0, n1);
        case ScaleType::f16: return qmv_fixed_group<F, ScaleType::f16>(a, n0, n1);
        default: return false;
    }
}

// 4-bit rows are read 16 bytes (32 values) at a time as low and high
// nibbles, so x is taken in pair order: within each 32 values, the 16
// even-indexed ones first, then the 16 odd ones (see pair_order).
void qmv_affine4(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    float* pairs = nullptr;
    QmvArgs b = a;
    if (!a.x_in_pair_order) {
        pairs = new float[a.m * a.k];
        pair_order(a.x, a.m, a.k, pairs);
        b.x = pairs;
    }
    if (!qmv_fast<QFormat::affine4>(b, n0, n1)) qmv_format<QFormat::affine4>(b, n0, n1);
    delete[] pairs;
}

// Whether the fixed-group kernels unpack the width: 2, 4 and 8 bits on every
// set, 3, 5 and 6 bits where the vector set unpacks their blocks.
template <QFormat F>
constexpr bool unpacks_fast() {
#ifdef MX_SIMD_ODD_BITS
    return fast_bits<F>() != 0;
#else
    return F == QFormat::affine2 || F == QFormat::affine4 || F == QFormat::affine8;
#endif
}

// Rows whose activation row stays in plain order (all widths but 4 bits):
// the fixed-group kernels where they unpack the width and the layout has
// them, the per-format kernel otherwise.
template <QFormat F>
void qmv_plain_order(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    if constexpr (unpacks_fast<F>())
        if (qmv_fast<F>(a, n0, n1)) return;
    qmv_format<F>(a, n0, n1);
}

void qmv(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    switch (a.format) {
        case QFormat::affine2: return qmv_plain_order<QFormat::affine2>(a, n0, n1);
        case QFormat::affine3: return qmv_plain_order<QFormat::affine3>(a, n0, n1);
        case QFormat::affine4: return qmv_affine4(a, n0, n1);
        case QFormat::affine5: return qmv_plain_order<QFormat::affine5>(a, n0, n1);
        case QFormat::affine6: return qmv_plain_order<QFormat::affine6>(a, n0, n1);
        case QFormat::affine8: return qmv_plain_order<QFormat::affine8>(a, n0, n1);
        case QFormat::fp4: return qmv_format<QFormat::fp4>(a, n0, n1);
        case QFormat::fp8: return qmv_format<QFormat::fp8>(a, n0, n1);
    }
}

// Weight rows [n0, n1) as float32, row n at out + (n - n0) * k.
template <QFormat F>
void dequantize_format(const QmvArgs& a, std::int64_t n0, std::int64_t n1, float* out) {
    const std::int64_t groups = a.k / a.group;
    const int per_group = a.group / 16;
    for (std::int64_t n = n0; n < n1; ++n) {
        const std::uint32_t* row = a.w + n * a.w_stride;
        float* o = out + (n - n0) * a.k;
        for (std::int64_t g = 0; g < groups; ++g) {
            const V s = set1(scale_at(a.scales, n * a.s_stride + g, a.scale_type));
            const V b = a.biases ? set1(scale_at(a.biases, n * a.s_stride + g, a.scale_type)) : zero();
            for (int j = 0; j < per_group; ++j) {
                const std::int64_t blk = g * per_group + j;
                store(o + blk * 16, fma(unpack<F>(row, blk), s, b));
            }
        }
    }
}

void dequantize(const QmvArgs& a, std::int64_t n0, std::int64_t n1, float* out) {
    switch (a.format) {
        case QFormat::affine2: return dequantize_format<QFormat::affine2>(a, n0, n1, out);
        case QFormat::affine3: return dequantize_format<QFormat::affine3>(a, n0, n1, out);
        case QFormat::affine4: return dequantize_format<QFormat::affine4>(a, n0, n1, out);
        case QFormat::affine5: return dequantize_format<QFormat::affine5>(a, n0, n1, out);
        case QFormat::affine6: return dequantize_format<QFormat::affine6>(a, n0, n1, out);
        case QFormat::affine8: return dequantize_format<QFormat::affine8>(a, n0, n1, out);
        case QFormat::fp4: return dequantize_format<QFormat::fp4>(a, n0, n1, out);
        case QFormat::fp8: return dequantize_format<QFormat::fp8>(a, n0, n1, out);
    }
}

template <bool Bf16>
inline V load_half(const std::uint16_t* p) {
    if constexpr (Bf16) return load_bf16(p);
    else return load_f16(p);
}

// Weight rows [n, n + NR) against activation rows [r0, r0 + MR) of 16-bit
// weights, each pair in the order of the one-row product: even blocks of 16
// values into d0, odd ones into d1, the zero-padded last partial block
// into d1 (x's from xt, the weights' from half_tails of row t at wt). Each block of a weight row is converted once for
// all MR rows, each block of x loaded once for all NR rows. With `ahead`,
// the bytes that far ahead of each row are asked for, but not past `stop`.
template <bool Bf16, int MR, int NR>
void half_block(const HalfMvArgs& a, std::int64_t r0, std::int64_t n, const float* xt, std::int64_t t,
                const float* wt, std::int64_t ahead, const std::uint16_t* stop) {
    const std::int64_t full = a.k / 16;
    const std::int64_t tail = a.k % 16;
    const float* x = a.x + r0 * a.k;
    const std::uint16_t* row[NR];
    MX_UNROLL
    for (int i = 0; i < NR; ++i) row[i] = a.w + (n + i) * a.w_stride;
    V d0[NR][MR], d1[NR][MR];
    zero_sums<MR, NR>(d0, d1);
    std::int64_t j = 0;
    for (; j + 2 <= full; j += 2) {
        if (ahead)
            MX_UNROLL
            for (int i = 0; i < NR; ++i)
                if (row[i] + j * 16 + ahead < stop) __builtin_prefetch(row[i] + j * 16 + ahead, 0, 2);
        V q0[NR], q1[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) q0[i] = load_half<Bf16>(row[i] + j * 16), q1[i] = load_half<Bf16>(row[i] + j * 16 + 16);
        fma_rows<MR, NR>(q0, x + j * 16, a.k, d0);
        fma_rows<MR, NR>(q1, x + j * 16 + 16, a.k, d1);
    }
    if (j < full) {
        V q0[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) q0[i] = load_half<Bf16>(row[i] + j * 16);
        fma_rows<MR, NR>(q0, x + j * 16, a.k, d0);
    }
    if (tail) {
        V q[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) q[i] = load(wt + (n + i - t) * 16);
        fma_rows<MR, NR>(q, xt + r0 * 16, 16, d1);
    }
    store_sums<MR, NR>(a.y, a.y_stride, r0, n, d0, d1);
}

// Weight rows [t, e) against activation rows [r0, r0 + MR): NR rows at a
// time, then one by one.
template <bool Bf16, int MR, int NR>
void half_stretch(const HalfMvArgs& a, std::int64_t r0, std::int64_t t, std::int64_t e, const float* xt,
                  const float* wt, std::int64_t ahead, const std::uint16_t* stop) {
    std::int64_t n = t;
    for (; n + NR <= e; n += NR) half_block<Bf16, MR, NR>(a, r0, n, xt, t, wt, ahead, stop);
    for (; n < e; ++n) half_block<Bf16, MR, 1>(a, r0, n, xt, t, wt, ahead, stop);
}

// The zero-padded last partial blocks of weight rows [t, e) as float32,
// row t + i's at wt + 16 * i (nothing without a partial block).
template <bool Bf16>
void half_tails(const HalfMvArgs& a, std::int64_t t, std::int64_t e, float* wt) {
    const std::int64_t tail = a.k % 16;
    if (!tail) return;
    for (std::int64_t n = t; n < e; ++n) {
        std::uint16_t w[16] = {};
        std::memcpy(w, a.w + n * a.w_stride + a.k / 16 * 16, tail * sizeof(std::uint16_t));
        store(wt + (n - t) * 16, load_half<Bf16>(w));
    }
}

// One activation row: weight rows streamed two at a time. More rows: tiles
// of qmv_tile weight rows, each read from memory once and from the cache
// for every further block of tile_mr activation rows; the first pass over
// a tile asks for the next tile.
template <bool Bf16>
void half_rows(const HalfMvArgs& a, std::int64_t n0, std::int64_t n1) {
    const std::uint16_t* stop = a.w + n1 * a.w_stride;
    // Each activation row's zero-padded last partial block, then the
    // weight rows' of a tile.
    float* xt = scratch((a.m + qmv_tile) * 16);
    float* wt = xt + a.m * 16;
    const std::int64_t tail = a.k % 16;
    for (std::int64_t r = 0; r < a.m; ++r) {
        std::memset(xt + r * 16, 0, 16 * sizeof(float));
        std::memcpy(xt + r * 16, a.x + r * a.k + a.k / 16 * 16, tail * sizeof(float));
    }
    const std::int64_t tile_values = qmv_tile * a.w_stride;
    for (std::int64_t t = n0; t < n1; t += qmv_tile) {
        const std::int64_t e = t + qmv_tile < n1 ? t + qmv_tile : n1;
        half_tails<Bf16>(a, t, e, wt);
        if (a.m == 1) {
            half_stretch<Bf16, 1, 1>(a, 0, t, e, xt, wt, 0, stop);
            continue;
        }
        std::int64_t r = 0;
        for (; r + tile_mr <= a.m; r += tile_mr)
            half_stretch<Bf16, tile_mr, tile_nr>(a, r, t, e, xt, wt, r == 0 ? tile_values : 0, stop);
        if (r < a.m) half_stretch<Bf16, 1, tile_nr>(a, r, t, e, xt, wt, r == 0 ? tile_values : 0, stop);
    }
}

void half_mv(const HalfMvArgs& a, std::int64_t n0, std::int64_t n1) {
    if (a.bf16) half_rows<true>(a, n0, n1);
    else half_rows<false>(a, n0, n1);
}

void bf16_to_f32(const std::uint16_t* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(out + i, load_bf16(in + i));
    for (; i < n; ++i) out[i] = bf16_bits_to_float(in[i]);
}
void f16_to_f32(const std::uint16_t* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(out + i, load_f16(in + i));
    for (; i < n; ++i) out[i] = f16_bits_to_float(in[i]);
}
void f32_to_bf16(const float* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_bf16(out + i, load(in + i));
    for (; i < n; ++i) out[i] = float_to_bf16_bits(in[i]);
}
void f32_to_f16(const float* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_f16(out + i, load(in + i));
    for (; i < n; ++i) out[i] = float_to_f16_bits(in[i]);
}

void f16_to_bf16(const std::uint16_t* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_bf16(out + i, load_f16(in + i));
    for (; i < n; ++i) out[i] = float_to_bf16_bits(f16_bits_to_float(in[i]));
}
void bf16_to_f16(const std::uint16_t* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_f16(out + i, load_bf16(in + i));
    for (; i < n; ++i) out[i] = float_to_f16_bits(bf16_bits_to_float(in[i]));
}

float dot(const float* a, const float* b, std::int64_t n) {
    V d0 = zero(), d1 = zero();
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        d0 = fma(load(a + i), load(b + i), d0);
        d1 = fma(load(a + i + 16), load(b + i + 16), d1);
    }
    if (i + 16 <= n) d0 = fma(load(a + i), load(b + i), d0), i += 16;
    if (i < n) {
        float ta[16] = {}, tb[16] = {};
        std::memcpy(ta, a + i, (n - i) * sizeof(float));
        std::memcpy(tb, b + i, (n - i) * sizeof(float));
        d1 = fma(load(ta), load(tb), d1);
    }
    return reduce(add(d0, d1));
}

// e^x per lane. x = n·ln 2 + r with n = round(x·log2 e) and |r| <= ln 2 / 2
// (ln 2 in two parts, so n·ln 2 is exact); e^r from its Taylor series to
// degree 7 (truncation below 0.1 ulp), then scaled by 2^n. Inputs are
// clamped to [-104, 89], beyond which the result is 0 or infinity; NaN
// passes through the clamps and the arithmetic.
inline V vexp(const V& x) {
    const V xc = min(set1(89.0f), max(set1(-104.0f), x));
    const V round_magic = set1(12582912.0f);  // 1.5 · 2^23: adding it rounds to an integer
    const V n = sub(fma(xc, set1(1.44269504088896341f), round_magic), round_magic);
    V r = fma(n, set1(-0.693145751953125f), xc);
    r = fma(n, set1(-1.42860676533018704e-06f), r);
    V p = set1(1.0f / 5040.0f);
    p = fma(p, r, set1(1.0f / 720.0f));
    p = fma(p, r, set1(1.0f / 120.0f));
    p = fma(p, r, set1(1.0f / 24.0f));
    p = fma(p, r, set1(1.0f / 6.0f));
    p = fma(p, r, set1(0.5f));
    p = fma(p, r, set1(1.0f));
    p = fma(p, r, set1(1.0f));
    return scale_pow2(p, n);
}

void exp(const float* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(y + i, vexp(load(x + i)));
    if (i < n) {
        float t[16] = {};
        std::memcpy(t, x + i, (n - i) * sizeof(float));
        store(t, vexp(load(t)));
        std::memcpy(y + i, t, (n - i) * sizeof(float));
    }
}

// ln x per lane for positive normal x. x = m * 2^e with m in [sqrt(1/2),
// sqrt(2)); with f = m - 1 (exact) and s = f / (2 + f), ln m = 2 atanh(s) =
// f - s (f - R), R = 2 z / 3 + 2 z^2 / 5 + 2 z^3 / 7 + 2 z^4 / 9 with z = s^2
// (|s| < 0.172, so the series' remainder is below 10^-9 of the result);
// e ln 2 added with ln 2 in two parts (e times the first is exact).
inline V vlog(const V& x) {
    V e, m;
    log_parts(x, e, m);
    const V f = sub(m, set1(1.0f));
    const V s = div(f, add(f, set1(2.0f)));
    const V z = mul(s, s);
    V r = set1(2.0f / 9.0f);
    r = fma(r, z, set1(2.0f / 7.0f));
    r = fma(r, z, set1(2.0f / 5.0f));
    r = fma(r, z, set1(2.0f / 3.0f));
    r = mul(r, z);
    const V ln_m = sub(f, mul(s, sub(f, r)));
    return fma(e, set1(0.693145751953125f), fma(e, set1(1.42860676533018704e-06f), ln_m));
}

void log(const float* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(y + i, vlog(load(x + i)));
    if (i < n) {
        float t[16];
        std::fill_n(t, 16, 1.0f);
        std::memcpy(t, x + i, (n - i) * sizeof(float));
        store(t, vlog(load(t)));
        std::memcpy(y + i, t, (n - i) * sizeof(float));
    }
}

// 16 values of type t from element i of p; `count` (< 16 in a row's last
// block) limits the read, the rest is zero.
inline V load_elem(const void* p, Elem t, std::int64_t i, std::int64_t count = 16) {
    if (count < 16) {
        float f[16] = {};
        for (std::int64_t j = 0; j < count; ++j) {
            const auto* h = static_cast<const std::uint16_t*>(p) + i + j;
            f[j] = t == Elem::f32 ? static_cast<const float*>(p)[i + j] : t == Elem::bf16 ? bf16_bits_to_float(*h)
                                                                                          : f16_bits_to_float(*h);
        }
        return load(f);
    }
    switch (t) {
        case Elem::bf16: return load_bf16(static_cast<const std::uint16_t*>(p) + i);
        case Elem::f16: return load_f16(static_cast<const std::uint16_t*>(p) + i);
        default: return load(static_cast<const float*>(p) + i);
    }
}

inline void store_elem(void* p, Elem t, std::int64_t i, const V& v, std::int64_t count = 16) {
    if (count < 16) {
        float f[16];
        store(f, v);
        for (std::int64_t j = 0; j < count; ++j) {
            auto* h = static_cast<std::uint16_t*>(p) + i + j;
            if (t == Elem::f32) static_cast<float*>(p)[i + j] = f[j];
            else *h = t == Elem::bf16 ? float_to_bf16_bits(f[j]) : float_to_f16_bits(f[j]);
        }
        return;
    }
    switch (t) {
        case Elem::bf16: return store_bf16(static_cast<std::uint16_t*>(p) + i, v);
        case Elem::f16: return store_f16(static_cast<std::uint16_t*>(p) + i, v);
        default: return store(static_cast<float*>(p) + i, v);
    }
}

// v rounded to the precision of t (round to nearest even).
inline V round_to(const V& v, Elem t) {
    if (t == Elem::bf16) return round_bf16(v);
    if (t == Elem::f16) return round_f16(v);
    return v;
}

// 16 values of type T from element i of p.
template <Elem T>
inline V load_t(const void* p, std::int64_t i) {
    if constexpr (T == Elem::bf16) return load_bf16(static_cast<const std::uint16_t*>(p) + i);
    else if constexpr (T == Elem::f16) return load_f16(static_cast<const std::uint16_t*>(p) + i);
    else return load(static_cast<const float*>(p) + i);
}

// R rows of weights against the same value rows, each loaded once. Per
// row, even keys go into one set of accumulators and odd keys into another
// (twice the independent chains), added at the end: the same sums for a
// row whatever R is.
template <Elem T, int R>
void weighted_rows_of(const float* p, std::int64_t p_stride, const void* v, std::int64_t stride, std::int64_t n,
                      std::int64_t dv, float alpha, float* acc, std::int64_t acc_stride) {
    constexpr std::int64_t size = T == Elem::f32 ? 4 : 2;
    const V al = set1(alpha);
    std::int64_t c = 0;
    for (; c + 64 <= dv; c += 64) {
        V a[R][4], b[R][4];
        for (int r = 0; r < R; ++r)
            for (int u = 0; u < 4; ++u) a[r][u] = mul(load(acc + r * acc_stride + c + 16 * u), al), b[r][u] = zero();
        std::int64_t j = 0;
        for (; j + 2 <= n; j += 2) {
            const std::int64_t row0 = j * stride + c, row1 = row0 + stride;
            // On the first pass, ask for whole rows 16 keys ahead (see
            // key_scores).
            if (c == 0 && j + 17 < n)
                for (std::int64_t off = 0; off < dv * size; off += 64) {
                    __builtin_prefetch(static_cast<const char*>(v) + (row0 + 16 * stride) * size + off);
                    __builtin_prefetch(static_cast<const char*>(v) + (row1 + 16 * stride) * size + off);
                }
            for (int u = 0; u < 4; ++u) {
                const V v0 = load_t<T>(v, row0 + 16 * u), v1 = load_t<T>(v, row1 + 16 * u);
                for (int r = 0; r < R; ++r) {
                    a[r][u] = fma(set1(p[r * p_stride + j]), v0, a[r][u]);
                    b[r][u] = fma(set1(p[r * p_stride + j + 1]), v1, b[r][u]);
                }
            }
        }
        if (j < n)
            for (int u = 0; u < 4; ++u) {
                const V v0 = load_t<T>(v, j * stride + c + 16 * u);
                for (int r = 0; r < R; ++r) a[r][u] = fma(set1(p[r * p_stride + j]), v0, a[r][u]);
            }
        for (int r = 0; r < R; ++r)
            for (int u = 0; u < 4; ++u) store(acc + r * acc_stride + c + 16 * u, add(a[r][u], b[r][u]));
    }
    for (; c < dv; c += 16) {
        const std::int64_t count = dv - c < 16 ? dv - c : 16;
        for (int r = 0; r < R; ++r) {
            float t[16] = {};
            float* ar = acc + r * acc_stride + c;
            const float* pr = p + r * p_stride;
            std::memcpy(t, ar, count * sizeof(float));
            V a0 = mul(load(t), al), b0 = zero();
            std::int64_t j = 0;
            for (; j + 2 <= n; j += 2) {
                a0 = fma(set1(pr[j]), load_elem(v, T, j * stride + c, count), a0);
                b0 = fma(set1(pr[j + 1]), load_elem(v, T, (j + 1) * stride + c, count), b0);
            }
            if (j < n) a0 = fma(set1(pr[j]), load_elem(v, T, j * stride + c, count), a0);
            store(t, add(a0, b0));
            std::memcpy(ar, t, count * sizeof(float));
        }
    }
}

template <Elem T>
void weighted_rows_in(const float* p, std::int64_t p_stride, std::int64_t rows, const void* v, std::int64_t stride,
                      std::int64_t n, std::int64_t dv, float alpha, float* acc, std::int64_t acc_stride) {
    std::int64_t r = 0;
    for (; r + 2 <= rows; r += 2)
        weighted_rows_of<T, 2>(p + r * p_stride, p_stride, v, stride, n, dv, alpha, acc + r * acc_stride, acc_stride);
    if (r < rows) weighted_rows_of<T, 1>(p + r * p_stride, p_stride, v, stride, n, dv, alpha, acc + r * acc_stride, acc_stride);
}

// Scores of one query row against 16 key rows (d a multiple of 16, row j
// at byte j * row_bytes of kb): each key summed in its own accumulator,
// the sixteen reduced together.
template <Elem T>
inline V score_block(const float* q, const char* kb, std::int64_t row_bytes, std::int64_t d) {
    constexpr std::int64_t size = T == Elem::f32 ? 4 : 2;
    V acc[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = zero();
    for (std::int64_t c = 0; c < d; c += 16) {
        const V qv = load(q + c);
        const char* row = kb + c * size;
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j, row += row_bytes) acc[j] = fma(load_t<T>(row, 0), qv, acc[j]);
    }
    return reduce16(acc);
}

// Whole blocks of 16 keys are read in place; a last partial block, or rows
// whose length is not a multiple of 16, go through a zero-padded copy.
template <Elem T>
void key_scores_of(const float* q, std::int64_t rows, const void* k, std::int64_t stride, std::int64_t d,
                   std::int64_t n, float* s, std::int64_t s_stride) {
    constexpr std::int64_t size = T == Elem::f32 ? 4 : 2;
    const std::int64_t dpad = (d + 15) / 16 * 16;
    std::vector<char> tile;
    std::vector<float> qpad;
    if (dpad != d) {
        qpad.assign(rows * dpad, 0.0f);
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(qpad.data() + r * dpad, q + r * d, d * sizeof(float));
    }
    for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
        const std::int64_t keys = n - j0 < 16 ? n - j0 : 16;
        const char* kb = static_cast<const char*>(k) + j0 * stride * size;
        std::int64_t row_bytes = stride * size;
        if (keys < 16 || dpad != d) {
            tile.assign(16 * dpad * size, 0);
            for (std::int64_t j = 0; j < keys; ++j) std::memcpy(tile.data() + j * dpad * size, kb + j * row_bytes, d * size);
            kb = tile.data();
            row_bytes = dpad * size;
        }
        // Ask for the rows two blocks ahead: they are strided (rows of a
        // cache view), more reads in flight than the hardware starts.
        for (std::int64_t j = j0 + 32; j < j0 + 48 && j < n; ++j)
            for (std::int64_t off = 0; off < d * size; off += 64)
                __builtin_prefetch(static_cast<const char*>(k) + j * stride * size + off);
        for (std::int64_t r = 0; r < rows; ++r) {
            const V out = score_block<T>(dpad != d ? qpad.data() + r * dpad : q + r * d, kb, row_bytes, dpad);
            if (keys == 16) {
                store(s + r * s_stride + j0, out);
            } else {
                float t[16];
                store(t, out);
                std::memcpy(s + r * s_stride + j0, t, keys * sizeof(float));
            }
        }
    }
}

void key_scores(const float* q, std::int64_t rows, const void* k, Elem kt, std::int64_t stride, std::int64_t d,
                std::int64_t n, float* s, std::int64_t s_stride) {
    switch (kt) {
        case Elem::bf16: return key_scores_of<Elem::bf16>(q, rows, k, stride, d, n, s, s_stride);
        case Elem::f16: return key_scores_of<Elem::f16>(q, rows, k, stride, d, n, s, s_stride);
        default: return key_scores_of<Elem::f32>(q, rows, k, stride, d, n, s, s_stride);
    }
}

void weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const void* v, Elem vt,
                   std::int64_t stride, std::int64_t n, std::int64_t dv, float alpha, float* acc,
                   std::int64_t acc_stride) {
    switch (vt) {
        case Elem::bf16: return weighted_rows_in<Elem::bf16>(p, p_stride, rows, v, stride, n, dv, alpha, acc, acc_stride);
        case Elem::f16: return weighted_rows_in<Elem::f16>(p, p_stride, rows, v, stride, n, dv, alpha, acc, acc_stride);
        default: return weighted_rows_in<Elem::f32>(p, p_stride, rows, v, stride, n, dv, alpha, acc, acc_stride);
    }
}

// ---- Attention over packed 4- and 8-bit affine rows ----

// 32 dequantized values of a packed row from value c (a multiple of 32),
// with the scale and bias of their group (and the 4-bit lookup table made
// from them): lo and hi take values c .. c + 15 and c + 16 .. c + 31 of an
// 8-bit row, the even and the odd values of a 4-bit row.
template <QFormat F>
inline void dequant32(const std::uint8_t* row, std::int64_t c, const V& table, const V& s, const V& b, V& lo,
                      V& hi) {
    if constexpr (F == QFormat::affine4) {
        dequant_nibble_pairs(row + c / 2, table, s, b, lo, hi);
    } else {
        lo = fma(bytes(row + c), s, b);
        hi = fma(bytes(row + c + 16), s, b);
    }
}

// The scales and biases of packed rows [0, n) as float32: row j's group g
// at params[j * groups + g] and params[(n + j) * groups + g].
template <ScaleType T>
std::vector<float> packed_params(const QmvArgs& a, std::int64_t groups, std::int64_t n) {
    std::vector<float> params(2 * n * groups);
    for (int which = 0; which < 2; ++which) {
        const void* src = which ? a.biases : a.scales;
        float* dst = params.data() + which * n * groups;
        if (a.s_stride == groups) {
            params_to_float<T>(src, 0, n * groups, dst);
            continue;
        }
        for (std::int64_t j = 0; j < n; ++j) params_to_float<T>(src, j * a.s_stride, groups, dst + j * groups);
    }
    return params;
}

// Scores of MR query rows against NR packed key rows from row `key`: each
// key row is dequantized once, 32 values at a time, for all MR query rows;
// per (query row, key row) the two halves of each step (lo and hi of
// dequant32) go to two accumulators, added into sums[r][j + i].
template <QFormat F, int MR, int NR>
inline void quant_scores_rows(const float* q, const QmvArgs& k, const float* scales, const float* biases,
                              std::int64_t d, std::int64_t key, int j, V (*sums)[16]) {
    const std::int64_t groups = d / k.group;
    const std::uint8_t* row[NR];
    V a0[NR][MR], a1[NR][MR];
    for (int i = 0; i < NR; ++i) {
        row[i] = reinterpret_cast<const std::uint8_t*>(k.w + (key + i) * k.w_stride);
        for (int r = 0; r < MR; ++r) a0[i][r] = zero(), a1[i][r] = zero();
    }
    for (std::int64_t g = 0, g0 = 0; g0 < d; ++g, g0 += k.group) {
        V sc[NR], bi[NR], table[NR];
        for (int i = 0; i < NR; ++i) {
            sc[i] = set1(scales[(key + i) * groups + g]);
            bi[i] = set1(biases[(key + i) * groups + g]);
            table[i] = code_table(sc[i], bi[i]);
        }
        for (std::int64_t c = g0; c < g0 + k.group; c += 32) {
            V lo[NR], hi[NR];
            for (int i = 0; i < NR; ++i) dequant32<F>(row[i], c, table[i], sc[i], bi[i], lo[i], hi[i]);
            for (int r = 0; r < MR; ++r) {
                V q0 = load(q + r * d + c), q1 = load(q + r * d + c + 16);
                in_register(q0);
                in_register(q1);
                for (int i = 0; i < NR; ++i) {
                    a0[i][r] = fma(lo[i], q0, a0[i][r]);
                    a1[i][r] = fma(hi[i], q1, a1[i][r]);
                }
            }
        }
    }
    for (int i = 0; i < NR; ++i)
        for (int r = 0; r < MR; ++r) sums[r][j + i] = add(a0[i][r], a1[i][r]);
}

// Scores of MR query rows against packed key rows [0, n), reduced 16 keys
// at a time.
template <QFormat F, ScaleType T, int MR>
void quant_key_scores_of(const float* q, const QmvArgs& k, std::int64_t d, std::int64_t n, float* s,
                         std::int64_t s_stride) {
    const std::int64_t groups = d / k.group;
    const std::vector<float> params = packed_params<T>(k, groups, n);
    const float *scales = params.data(), *biases = params.data() + n * groups;
    V sums[MR][16];
    for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
        const int keys = n - j0 < 16 ? static_cast<int>(n - j0) : 16;
        int j = 0;
        for (; j + 2 <= keys; j += 2) quant_scores_rows<F, MR, 2>(q, k, scales, biases, d, j0 + j, j, sums);
        if (j < keys) quant_scores_rows<F, MR, 1>(q, k, scales, biases, d, j0 + j, j, sums);
        for (int r = 0; r < MR; ++r) {
            if (keys == 16) {
                store(s + r * s_stride + j0, reduce16(sums[r]));
                continue;
            }
            for (int i = keys; i < 16; ++i) sums[r][i] = zero();
            float out[16];
            store(out, reduce16(sums[r]));
            std::memcpy(s + r * s_stride + j0, out, keys * sizeof(float));
        }
    }
}

template <QFormat F, ScaleType T>
void quant_key_scores_in(const float* q, std::int64_t rows, const QmvArgs& k, std::int64_t d, std::int64_t n,
                         float* s, std::int64_t s_stride) {
    std::int64_t r = 0;
    for (; r + 8 <= rows; r += 8) quant_key_scores_of<F, T, 8>(q + r * d, k, d, n, s + r * s_stride, s_stride);
    if (r + 4 <= rows) quant_key_scores_of<F, T, 4>(q + r * d, k, d, n, s + r * s_stride, s_stride), r += 4;
    if (r + 2 <= rows) quant_key_scores_of<F, T, 2>(q + r * d, k, d, n, s + r * s_stride, s_stride), r += 2;
    if (r < rows) quant_key_scores_of<F, T, 1>(q + r * d, k, d, n, s + r * s_stride, s_stride);
}

// 32 accumulator values from c as the 4-bit rows' lanes hold them (even
// values, then odd ones), and back.
inline void load_pairs(const float* acc, V& even, V& odd) {
    float t[32];
    for (int i = 0; i < 16; ++i) t[i] = acc[2 * i], t[16 + i] = acc[2 * i + 1];
    even = load(t);
    odd = load(t + 16);
}
inline void store_pairs(float* acc, const V& even, const V& odd) {
    float t[32];
    store(t, even);
    store(t + 16, odd);
    for (int i = 0; i < 16; ++i) acc[2 * i] = t[i], acc[2 * i + 1] = t[16 + i];
}

// CH (32 or 64) output values of MR rows at a time, their accumulators kept
// in registers over all n packed value rows; each row's CH values are
// dequantized once for all MR rows. Per output value the rows add in order.
template <QFormat F, int MR, int CH>
void quant_weighted_rows_of(const float* p, std::int64_t p_stride, const QmvArgs& v, const float* scales,
                            const float* biases, std::int64_t n, std::int64_t dv, float* acc,
                            std::int64_t acc_stride) {
    constexpr int steps = CH / 32;
    const std::int64_t groups = dv / v.group;
    for (std::int64_t c0 = 0; c0 < dv; c0 += CH) {
        V a[MR][steps][2];
        for (int r = 0; r < MR; ++r)
            for (int u = 0; u < steps; ++u) {
                float* ar = acc + r * acc_stride + c0 + 32 * u;
                if constexpr (F == QFormat::affine4) load_pairs(ar, a[r][u][0], a[r][u][1]);
                else a[r][u][0] = load(ar), a[r][u][1] = load(ar + 16);
            }
        // The groups of the chunk's 32-value steps (a division per chunk,
        // not per row).
        std::int64_t group_of[steps];
        for (int u = 0; u < steps; ++u) group_of[u] = (c0 + 32 * u) / v.group;
        for (std::int64_t j = 0; j < n; ++j) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(v.w + j * v.w_stride);
            for (int u = 0; u < steps; ++u) {
                const std::int64_t c = c0 + 32 * u;
                const V sc = set1(scales[j * groups + group_of[u]]);
                const V bi = set1(biases[j * groups + group_of[u]]);
                V lo, hi;
                dequant32<F>(row, c, code_table(sc, bi), sc, bi, lo, hi);
                for (int r = 0; r < MR; ++r) {
                    const V pr = set1(p[r * p_stride + j]);
                    a[r][u][0] = fma(pr, lo, a[r][u][0]);
                    a[r][u][1] = fma(pr, hi, a[r][u][1]);
                }
            }
        }
        for (int r = 0; r < MR; ++r)
            for (int u = 0; u < steps; ++u) {
                float* ar = acc + r * acc_stride + c0 + 32 * u;
                if constexpr (F == QFormat::affine4) store_pairs(ar, a[r][u][0], a[r][u][1]);
                else store(ar, a[r][u][0]), store(ar + 16, a[r][u][1]);
            }
    }
}

template <QFormat F, ScaleType T, int CH>
void quant_weighted_rows_in(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v,
                            std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride) {
    const std::int64_t groups = dv / v.group;
    const std::vector<float> params = packed_params<T>(v, groups, n);
    const float *sc = params.data(), *bi = params.data() + n * groups;
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4)
        quant_weighted_rows_of<F, 4, CH>(p + r * p_stride, p_stride, v, sc, bi, n, dv, acc + r * acc_stride, acc_stride);
    if (r + 2 <= rows)
        quant_weighted_rows_of<F, 2, CH>(p + r * p_stride, p_stride, v, sc, bi, n, dv, acc + r * acc_stride, acc_stride),
            r += 2;
    if (r < rows)
        quant_weighted_rows_of<F, 1, CH>(p + r * p_stride, p_stride, v, sc, bi, n, dv, acc + r * acc_stride, acc_stride);
}

// The packed-row attention kernels for the format and scale type of a
// QmvArgs: fn.template operator()<F, T>().
template <class Fn>
void with_packed_layout(const QmvArgs& a, Fn&& fn) {
    auto by_scale = [&]<QFormat F>() {
        switch (a.scale_type) {
            case ScaleType::bf16: return fn.template operator()<F, ScaleType::bf16>();
            case ScaleType::f16: return fn.template operator()<F, ScaleType::f16>();
            default: return fn.template operator()<F, ScaleType::f32>();
        }
    };
    if (a.format == QFormat::affine4) by_scale.template operator()<QFormat::affine4>();
    else by_scale.template operator()<QFormat::affine8>();
}

void quant_key_scores(const float* q, std::int64_t rows, const QmvArgs& k, std::int64_t d, std::int64_t n, float* s,
                      std::int64_t s_stride) {
    with_packed_layout(k, [&]<QFormat F, ScaleType T>() { quant_key_scores_in<F, T>(q, rows, k, d, n, s, s_stride); });
}

void quant_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v, std::int64_t n,
                         std::int64_t dv, float* acc, std::int64_t acc_stride) {
    with_packed_layout(v, [&]<QFormat F, ScaleType T>() {
        if (v.group % 64 == 0 && dv % 64 == 0)
            quant_weighted_rows_in<F, T, 64>(p, p_stride, rows, v, n, dv, acc, acc_stride);
        else
            quant_weighted_rows_in<F, T, 32>(p, p_stride, rows, v, n, dv, acc, acc_stride);
    });
}

#ifdef MX_SIMD_DOT
// ---- Attention over packed rows on integer and bfloat16 dot products ----

// The scales (which 0) and biases (which 1) of packed rows [0, n) as float32
// by group: row j's group g at out[(which * groups + g) * n_pad + j], rows
// [n, n_pad) zero. Two bfloat16 groups in rows of their own (a KV cache of
// head size 128) are split 16 rows at a time.
template <ScaleType T>
void params_by_group(const QmvArgs& a, std::int64_t groups, std::int64_t n, std::int64_t n_pad, float* out) {
    for (int which = 0; which < 2; ++which) {
        const void* src = which ? a.biases : a.scales;
        float* dst = out + which * groups * n_pad;
        std::int64_t j = 0;
        if (T == ScaleType::bf16 && groups == 2 && a.s_stride == 2)
            for (; j + 16 <= n; j += 16) {
                const VI rows = load_i(static_cast<const std::uint16_t*>(src) + 2 * j);
                store(dst + j, even_words_bf16(rows));
                store(dst + n_pad + j, odd_words_bf16(rows));
            }
        for (; j < n; ++j)
            for (std::int64_t g = 0; g < groups; ++g) dst[g * n_pad + j] = param_at<T>(src, j * a.s_stride + g);
        for (std::int64_t g = 0; g < groups; ++g) std::fill(dst + g * n_pad + n, dst + (g + 1) * n_pad, 0.0f);
    }
}

void dot_params(const QmvArgs& a, std::int64_t groups, std::int64_t n, std::int64_t n_pad, float* out) {
    switch (a.scale_type) {
        case ScaleType::bf16: return params_by_group<ScaleType::bf16>(a, groups, n, n_pad, out);
        case ScaleType::f16: return params_by_group<ScaleType::f16>(a, groups, n, n_pad, out);
        default: return params_by_group<ScaleType::f32>(a, groups, n, n_pad, out);
    }
}

// Scores of HP query rows from `r0` against the 16 key rows whose words are
// transposed in t (t[w] lane i: word w of key row i), `live` of them real;
// params holds the rows' scales and biases by group from row j0.
template <int BITS, int HP>
void dot_scores_rows(const QueryDigits& q, std::int64_t r0, const VI* t, std::int64_t wpg, const float* params,
                     std::int64_t n_pad, std::int64_t j0, int live, float* s, std::int64_t s_stride) {
    const VI nibble = set1_i(0x0f0f0f0f);
    const std::int64_t row = q.words * 2;
    V sc[HP];
    #pragma GCC unroll 16
    for (int h = 0; h < HP; ++h) sc[h] = zero();
    for (std::int64_t g = 0; g < q.groups; ++g) {
        VI a1[HP], a0[HP];
        #pragma GCC unroll 16
        for (int h = 0; h < HP; ++h) a1[h] = zero_i(), a0[h] = zero_i();
        const std::int32_t* d1 = q.d1.data() + r0 * row;
        const std::int32_t* d0 = q.d0.data() + r0 * row;
        for (std::int64_t w = g * wpg; w < (g + 1) * wpg; ++w) {
            if constexpr (BITS == 4) {
                const VI lo = and_i(t[w], nibble), hi = and_i(shr_i(t[w], 4), nibble);
                #pragma GCC unroll 16
                for (int h = 0; h < HP; ++h) {
                    a1[h] = dot_u8s8(a1[h], lo, set1_i(d1[h * row + 2 * w]));
                    a1[h] = dot_u8s8(a1[h], hi, set1_i(d1[h * row + 2 * w + 1]));
                    a0[h] = dot_u8s8(a0[h], lo, set1_i(d0[h * row + 2 * w]));
                    a0[h] = dot_u8s8(a0[h], hi, set1_i(d0[h * row + 2 * w + 1]));
                }
            } else {
                #pragma GCC unroll 16
                for (int h = 0; h < HP; ++h) {
                    a1[h] = dot_u8s8(a1[h], t[w], set1_i(d1[h * row + 2 * w]));
                    a0[h] = dot_u8s8(a0[h], t[w], set1_i(d0[h * row + 2 * w]));
                }
            }
        }
        const V scale = load(params + g * n_pad + j0), bias = load(params + (q.groups + g) * n_pad + j0);
        #pragma GCC unroll 16
        for (int h = 0; h < HP; ++h) {
            const std::int64_t at = (r0 + h) * q.groups + g;
            const V f = mul(to_float(add_i(shl_i(a1[h], 7), a0[h])), set1(q.alpha[at]));
            sc[h] = fma(bias, set1(q.sums[at]), fma(f, scale, sc[h]));
        }
    }
    #pragma GCC unroll 16
    for (int h = 0; h < HP; ++h) {
        float out[16];
        store(out, sc[h]);
        std::memcpy(s + (r0 + h) * s_stride + j0, out, static_cast<std::size_t>(live) * sizeof(float));
    }
}

// Key rows 16 at a time: their words transposed (lanes are rows), then
// every query row's digits meet them, four query rows per pass.
template <int BITS>
void dot_key_scores_of(const QueryDigits& q, std::int64_t rows, const QmvArgs& k, std::int64_t n, float* s,
                       std::int64_t s_stride) {
    const std::int64_t n_pad = (n + 15) / 16 * 16, wpg = k.group * BITS / 32;
    thread_local std::vector<float> params_buffer;
    thread_local std::vector<VI> t_buffer;
    float* params = scratch(params_buffer, 2 * q.groups * n_pad);
    dot_params(k, q.groups, n, n_pad, params);
    VI* t = scratch(t_buffer, (q.words + 15) / 16 * 16);
    const std::int64_t row_bytes = q.words * 4;
    for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
        const int live = static_cast<int>(std::min<std::int64_t>(16, n - j0));
        // Ask for the rows four blocks ahead: a block's loads come at once,
        // with little work between them to cover the wait.
        for (std::int64_t j = j0 + 64; j < j0 + 80 && j < n; ++j)
            for (std::int64_t off = 0; off < row_bytes; off += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(k.w + j * k.w_stride) + off);
        for (std::int64_t w0 = 0; w0 < q.words; w0 += 16) {
            const int count = static_cast<int>(std::min<std::int64_t>(16, q.words - w0));
            VI* block = t + w0;
            for (int i = 0; i < 16; ++i) block[i] = i < live ? load_i(k.w + (j0 + i) * k.w_stride + w0, count) : zero_i();
            transpose16(block);
        }
        std::int64_t r = 0;
        for (; r + 4 <= rows; r += 4) dot_scores_rows<BITS, 4>(q, r, t, wpg, params, n_pad, j0, live, s, s_stride);
        if (r + 2 <= rows) dot_scores_rows<BITS, 2>(q, r, t, wpg, params, n_pad, j0, live, s, s_stride), r += 2;
        if (r < rows) dot_scores_rows<BITS, 1>(q, r, t, wpg, params, n_pad, j0, live, s, s_stride);
    }
}

void dot_key_scores(const QueryDigits& q, std::int64_t rows, const QmvArgs& k, std::int64_t, std::int64_t n, float* s,
                    std::int64_t s_stride) {
    if (k.format == QFormat::affine4) dot_key_scores_of<4>(q, rows, k, n, s, s_stride);
    else dot_key_scores_of<8>(q, rows, k, n, s, s_stride);
}

// Values are taken in chunks of 64 (32 at the end of a row): for a pair of
// rows, NV vectors of 16 lanes, each lane one value of both rows as a
// bfloat16 pair. 4-bit chunks: vector u interleaves (pairs_lo for even u,
// pairs_hi for odd) the low (u < 2) or high nibbles of the chunk's bytes,
// lane m holding byte k = 8 (m / 4) + 4 (u % 2) + m % 4, the value c0 + 2 k
// + u / 2; 8-bit chunks (NV 4 or 2): vector u holds the value c0 + 16 u + m.
// Lanes 0-7 hold values below c0 + 32, lanes 8-15 values from there on.
template <int BITS>
constexpr std::int64_t dot_lane_value(std::int64_t c0, int u, int m) {
    return BITS == 4 ? c0 + 2 * (8 * (m / 4) + 4 * (u % 2) + m % 4) + u / 2 : c0 + 16 * u + m;
}

template <int BITS, int NV>
inline void dot_pairs(const std::uint8_t* a, const std::uint8_t* b, std::int64_t c0, int bytes, VI* out) {
    if constexpr (BITS == 4) {
        VI alo, ahi, blo, bhi;
        nibble_words(a + c0 / 2, bytes, alo, ahi);
        nibble_words(b + c0 / 2, bytes, blo, bhi);
        out[0] = pairs_lo(alo, blo);
        out[1] = pairs_hi(alo, blo);
        out[2] = pairs_lo(ahi, bhi);
        out[3] = pairs_hi(ahi, bhi);
    } else {
#pragma GCC unroll 16
        for (int u = 0; u < NV; ++u) out[u] = byte_pairs(a + c0 + 16 * u, b + c0 + 16 * u);
    }
}

// HP query rows from r0 over the chunk at c0 of every pair of rows, into
// out (lane order, 64 floats per query row); w holds the query rows'
// weights as bfloat16 pairs, [row][group][pair], w_stride per group. SPLIT:
// the chunk's values below c0 + 32 and from there on lie in two groups (of
// 32), so a 4-bit vector takes the weights of both.
template <int BITS, int NV, int HP, bool SPLIT>
void dot_values_chunk(const QmvArgs& v, std::int64_t n, std::int64_t c0, int bytes, const std::uint32_t* w,
                      std::int64_t groups, std::int64_t w_stride, const std::uint8_t* zero_row, std::int64_t r0,
                      float* out) {
    const std::int64_t pairs = (n + 1) / 2;
    // The weights of the second group, `to_second` pairs further on; a chunk
    // of at most 32 values has none (past the last group: not to be read).
    const bool upper_half = bytes * 8 / BITS > 32;
    const std::int64_t to_second = upper_half ? ((c0 + 32) / v.group - c0 / v.group) * w_stride : 0;
    const std::uint32_t* wh[HP];
#pragma GCC unroll 16
    for (int h = 0; h < HP; ++h) wh[h] = w + ((r0 + h) * groups + c0 / v.group) * w_stride;
    V acc[HP][NV];
#pragma GCC unroll 16
    for (int h = 0; h < HP; ++h)
#pragma GCC unroll 16
        for (int u = 0; u < NV; ++u) acc[h][u] = zero();
    const std::int64_t row_bytes = v.w_stride * 4;
    for (std::int64_t pair = 0; pair < pairs; ++pair) {
        const std::int64_t j = 2 * pair;
        // On the first chunk, ask for the rows 48 ahead.
        if (c0 == 0 && j + 49 < n)
            for (std::int64_t off = 0; off < row_bytes; off += 64) {
                __builtin_prefetch(reinterpret_cast<const char*>(v.w + (j + 48) * v.w_stride) + off);
                __builtin_prefetch(reinterpret_cast<const char*>(v.w + (j + 49) * v.w_stride) + off);
            }
        const auto* a = reinterpret_cast<const std::uint8_t*>(v.w + j * v.w_stride);
        const auto* b = j + 1 < n ? reinterpret_cast<const std::uint8_t*>(v.w + (j + 1) * v.w_stride) : zero_row;
        VI codes[NV];
        dot_pairs<BITS, NV>(a, b, c0, bytes, codes);
#pragma GCC unroll 16
        for (int h = 0; h < HP; ++h) {
            const auto first = static_cast<std::int32_t>(wh[h][pair]);
            const auto second = static_cast<std::int32_t>(wh[h][pair + to_second]);
            const VI lanes = BITS == 4 && SPLIT ? halves_i(first, second) : set1_i(first);
            const VI other = set1_i(second);
#pragma GCC unroll 16
            for (int u = 0; u < NV; ++u) acc[h][u] = dot_bf16(acc[h][u], codes[u], BITS == 8 && u >= 2 ? other : lanes);
        }
    }
#pragma GCC unroll 16
    for (int h = 0; h < HP; ++h)
#pragma GCC unroll 16
        for (int u = 0; u < NV; ++u) store(out + (r0 + h) * 64 + 16 * u, acc[h][u]);
}

template <int BITS, int NV, bool SPLIT>
void dot_values_passes(const QmvArgs& v, std::int64_t n, std::int64_t c0, int bytes, const std::uint32_t* w,
                       std::int64_t groups, std::int64_t w_stride, const std::uint8_t* zero_row, std::int64_t rows,
                       float* out) {
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4) dot_values_chunk<BITS, NV, 4, SPLIT>(v, n, c0, bytes, w, groups, w_stride, zero_row, r, out);
    if (r + 2 <= rows)
        dot_values_chunk<BITS, NV, 2, SPLIT>(v, n, c0, bytes, w, groups, w_stride, zero_row, r, out), r += 2;
    if (r < rows) dot_values_chunk<BITS, NV, 1, SPLIT>(v, n, c0, bytes, w, groups, w_stride, zero_row, r, out);
}

// Every query row over the chunk at c0, then added to acc in value order.
template <int BITS, int NV>
void dot_values_rows(const QmvArgs& v, std::int64_t n, std::int64_t c0, std::int64_t dv, const std::uint32_t* w,
                     std::int64_t groups, std::int64_t w_stride, const std::uint8_t* zero_row, std::int64_t rows,
                     const float* bias_sum, float* out, float* acc, std::int64_t acc_stride) {
    const std::int64_t values = std::min<std::int64_t>(64, dv - c0);
    const int bytes = static_cast<int>(values * BITS / 8);
    if (v.group == 32 && values > 32) dot_values_passes<BITS, NV, true>(v, n, c0, bytes, w, groups, w_stride, zero_row, rows, out);
    else dot_values_passes<BITS, NV, false>(v, n, c0, bytes, w, groups, w_stride, zero_row, rows, out);
    // Back in value order, the biases' sums added, into acc.
    const std::int64_t first = c0 / v.group, second = (c0 + 32) / v.group;
    for (std::int64_t q = 0; q < rows; ++q) {
        float ordered[64];
        const float* o = out + q * 64;
        if constexpr (BITS == 4) {
            nibble_chunk_order(o, ordered);
            o = ordered;
        }
        float* aq = acc + q * acc_stride + c0;
        for (int u = 0; u < values / 16; ++u) {
            const V bias = set1(bias_sum[q * groups + (u < 2 ? first : second)]);
            store(aq + 16 * u, add(load(aq + 16 * u), add(load(o + 16 * u), bias)));
        }
    }
}

template <int BITS>
void dot_weighted_rows_of(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v, std::int64_t n,
                          std::int64_t dv, float* acc, std::int64_t acc_stride) {
    const std::int64_t groups = dv / v.group, n_pad = (n + 15) / 16 * 16, w_stride = n_pad / 2;
    thread_local std::vector<float> params_buffer, pr_buffer, out_buffer, bias_buffer;
    thread_local std::vector<std::uint32_t> w_buffer;
    thread_local std::vector<std::uint8_t> zero_buffer;
    float* params = scratch(params_buffer, 2 * groups * n_pad);
    dot_params(v, groups, n, n_pad, params);
    // Per query row and group: the weights as bfloat16 pairs, and the sum of
    // the weights times the biases.
    std::uint32_t* w = scratch(w_buffer, rows * groups * w_stride);
    float* bias_sum = scratch(bias_buffer, rows * groups);
    float* pr = scratch(pr_buffer, n_pad);
    std::fill(pr + n, pr + n_pad, 0.0f);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::memcpy(pr, p + r * p_stride, static_cast<std::size_t>(n) * sizeof(float));
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* scale = params + g * n_pad;
            const float* bias = params + (groups + g) * n_pad;
            std::uint32_t* wg = w + (r * groups + g) * w_stride;
            V b = zero();
            for (std::int64_t j0 = 0; j0 < n_pad; j0 += 16) {
                const V pj = load(pr + j0);
                b = fma(pj, load(bias + j0), b);
                bf16_pairs(mul(pj, load(scale + j0)), wg + j0 / 2);
            }
            bias_sum[r * groups + g] = reduce(b);
        }
    }
    std::uint8_t* zero_row = scratch(zero_buffer, v.w_stride * 4);
    std::fill_n(zero_row, v.w_stride * 4, 0);
    float* out = scratch(out_buffer, rows * 64);
    for (std::int64_t c0 = 0; c0 < dv; c0 += 64) {
        if (BITS == 4 || dv - c0 >= 64)
            dot_values_rows<BITS, 4>(v, n, c0, dv, w, groups, w_stride, zero_row, rows, bias_sum, out, acc, acc_stride);
        else
            dot_values_rows<BITS, 2>(v, n, c0, dv, w, groups, w_stride, zero_row, rows, bias_sum, out, acc, acc_stride);
    }
}

void dot_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v, std::int64_t n,
                       std::int64_t dv, float* acc, std::int64_t acc_stride) {
    if (v.format == QFormat::affine4) dot_weighted_rows_of<4>(p, p_stride, rows, v, n, dv, acc, acc_stride);
    else dot_weighted_rows_of<8>(p, p_stride, rows, v, n, dv, acc, acc_stride);
}

// ---- 4-bit products of bfloat16 rows on the bfloat16 dot product ----

// dot[i][r] = dot_bf16(dot[i][r], x words at x + r * stride, w[i]) for NR
// weight vectors and MR activation rows.
template <int MR, int NR>
[[gnu::always_inline]] inline void dot_rows(const VI (&w)[NR], const std::uint16_t* x, std::int64_t stride,
                                            V (&dot)[NR][MR]) {
    MX_UNROLL
    for (int r = 0; r < MR; ++r) {
        const VI xr = load_i(x + r * stride);
        MX_UNROLL
        for (int i = 0; i < NR; ++i) dot[i][r] = dot_bf16(dot[i][r], xr, w[i]);
    }
}

// Weight rows [n, n + NR) against activation rows [r0, r0 + MR), the
// weights looked up group by group in tables built from `params` (the
// scales, then the biases, of row n + i from i * 2 * groups): 64 values per
// step, the low nibbles' values into one accumulator and the high ones'
// into the other, per (weight row, activation row). With `ahead`, the bytes
// that far ahead of each row are asked for, but not past `stop`.
template <int G, int MR, int NR>
void qmv_bf16_block(const QmvArgs& a, std::int64_t r0, std::int64_t n, const float* params, std::int64_t ahead,
                    const std::uint8_t* stop) {
    const std::int64_t groups = a.k / G;
    const std::uint16_t* x = a.x_words + r0 * a.k;
    const std::uint8_t* row[NR];
    MX_UNROLL
    for (int i = 0; i < NR; ++i) row[i] = reinterpret_cast<const std::uint8_t*>(a.w + (n + i) * a.w_stride);
    V lo[NR][MR], hi[NR][MR];
    zero_sums<MR, NR>(lo, hi);
    for (std::int64_t g = 0; g < groups; ++g) {
        VI table[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) table[i] = group_words(params[2 * i * groups + g], params[(2 * i + 1) * groups + g]);
        const std::int64_t at = g * G / 2;
        if (ahead && at % 64 == 0)
            MX_UNROLL
            for (int i = 0; i < NR; ++i)
                if (row[i] + at + ahead < stop) __builtin_prefetch(row[i] + at + ahead, 0, 2);
        MX_UNROLL
        for (int j = 0; j < G / 64; ++j) {
            const std::int64_t v0 = g * G + j * 64;
            VI wl[NR], wh[NR];
            MX_UNROLL
            for (int i = 0; i < NR; ++i) nibble_lookup(row[i] + v0 / 2, table[i], wl[i], wh[i]);
            dot_rows<MR, NR>(wl, x + v0, a.k, lo);
            dot_rows<MR, NR>(wh, x + v0 + 32, a.k, hi);
        }
    }
    store_sums<MR, NR>(a.y, a.y_stride, r0, n, lo, hi);
}

// Weight rows [t, e) against activation rows [r0, r0 + MR): NR rows at a
// time, then one by one (parameters of row t + i from 2 * i * groups).
template <int G, int MR, int NR>
void qmv_bf16_stretch(const QmvArgs& a, std::int64_t r0, std::int64_t t, std::int64_t e, const float* params,
                      std::int64_t ahead, const std::uint8_t* stop) {
    const std::int64_t per_row = 2 * (a.k / G);
    std::int64_t n = t;
    for (; n + NR <= e; n += NR) qmv_bf16_block<G, MR, NR>(a, r0, n, params + (n - t) * per_row, ahead, stop);
    for (; n < e; ++n) qmv_bf16_block<G, MR, 1>(a, r0, n, params + (n - t) * per_row, ahead, stop);
}

// One activation row: weight rows streamed four at a time (eight chains of
// dot products in flight), asking for the bytes prefetch_distance ahead.
// More rows: tiles of weight rows, each read from memory once and from the
// cache for every further block of activation rows; the first pass over a
// tile asks for the next tile.
// (The parameters are laid out as for 8-bit rows: scales, then biases.)
template <ScaleType T, int G>
void qmv_bf16_rows(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    const auto* stop = reinterpret_cast<const std::uint8_t*>(a.w + n1 * a.w_stride);
    const std::int64_t groups = a.k / G;
    prefetch_range_start(a, n0, stop);
    if (a.m == 1) {
        float* params = scratch(4 * params_per_row<QFormat::affine8>(groups));
        std::int64_t n = n0;
        for (; n + 4 <= n1; n += 4)
            rows_params<QFormat::affine8, T>(a, n, 4, groups, params, false),
                qmv_bf16_block<G, 1, 4>(a, 0, n, params, prefetch_distance, stop);
        for (; n < n1; ++n)
            rows_params<QFormat::affine8, T>(a, n, 1, groups, params, false),
                qmv_bf16_block<G, 1, 1>(a, 0, n, params, prefetch_distance, stop);
        return;
    }
    float* params = scratch(qmv_tile * params_per_row<QFormat::affine8>(groups));
    const std::int64_t tile_bytes = qmv_tile * a.w_stride * 4;
    for (std::int64_t t = n0; t < n1; t += qmv_tile) {
        const std::int64_t e = t + qmv_tile < n1 ? t + qmv_tile : n1;
        rows_params<QFormat::affine8, T>(a, t, e - t, groups, params, false);
        // Passes of at most six activation rows, as even as they come (a
        // pass costs its weights' lookups whatever its rows).
        const std::int64_t passes = (a.m + 5) / 6;
        for (std::int64_t p = 0, r = 0; p < passes; ++p) {
            const std::int64_t rows = (a.m - r) / (passes - p);
            const std::int64_t ahead = r == 0 ? tile_bytes : 0;
            switch (rows) {
                case 6: qmv_bf16_stretch<G, 6, 2>(a, r, t, e, params, ahead, stop); break;
                case 5: qmv_bf16_stretch<G, 5, 2>(a, r, t, e, params, ahead, stop); break;
                case 4: qmv_bf16_stretch<G, 4, 2>(a, r, t, e, params, ahead, stop); break;
                case 3: qmv_bf16_stretch<G, 3, 2>(a, r, t, e, params, ahead, stop); break;
                case 2: qmv_bf16_stretch<G, 2, 4>(a, r, t, e, params, ahead, stop); break;
                default: qmv_bf16_stretch<G, 1, 4>(a, r, t, e, params, ahead, stop); break;
            }
            r += rows;
        }
    }
}

// Calls run(scale type, group) with both as compile-time constants
// (std::integral_constant): a's scale type, and its group of 128 or else 64,
// the layouts the bfloat16-row kernels take.
template <class Run>
void with_scales_and_group(const QmvArgs& a, const Run& run) {
    const auto by_group = [&](auto type) {
        if (a.group == 128) run(type, std::integral_constant<int, 128>{});
        else run(type, std::integral_constant<int, 64>{});
    };
    switch (a.scale_type) {
        case ScaleType::f32: return by_group(std::integral_constant<ScaleType, ScaleType::f32>{});
        case ScaleType::f16: return by_group(std::integral_constant<ScaleType, ScaleType::f16>{});
        default: return by_group(std::integral_constant<ScaleType, ScaleType::bf16>{});
    }
}

void qmv_bf16(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    with_scales_and_group(a, [&](auto type, auto group) { qmv_bf16_rows<type(), group()>(a, n0, n1); });
}

// Weight rows [n0, n1) as the bfloat16 pairs qmv_bf16 multiplies: each
// group's values looked up in its table, 64 at a time, the low and high
// nibbles' words interleaved into pairs in order.
template <ScaleType T, int G>
void dequantize_bf16_rows(const QmvArgs& a, std::int64_t n0, std::int64_t n1, std::uint32_t* out, std::int64_t ld) {
    const std::int64_t groups = a.k / G;
    for (std::int64_t n = n0; n < n1; ++n) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(a.w + n * a.w_stride);
        std::uint32_t* o = out + (n - n0) * ld;
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::int64_t at = n * a.s_stride + g;
            const VI table = group_words(scale_at(a.scales, at, T), a.biases ? scale_at(a.biases, at, T) : 0.0f);
            MX_UNROLL
            for (int j = 0; j < G / 64; ++j) {
                const std::int64_t v0 = g * G + j * 64;
                VI lo, hi, first, second;
                nibble_lookup(row + v0 / 2, table, lo, hi);
                interleave_words(lo, hi, first, second);
                store_i(o + v0 / 2, first);
                store_i(o + v0 / 2 + 16, second);
            }
        }
    }
}

void dequantize_bf16(const QmvArgs& a, std::int64_t n0, std::int64_t n1, std::uint32_t* out, std::int64_t ld) {
    with_scales_and_group(a, [&](auto type, auto group) { dequantize_bf16_rows<type(), group()>(a, n0, n1, out, ld); });
}

// out[i * ld_out + j] = c[j * ldc + i]: blocks of 16 x 16 turned in
// registers, the edges one by one.
void transpose_floats(const float* c, std::int64_t ldc, std::int64_t rows, std::int64_t cols, float* out,
                      std::int64_t ld_out) {
    std::int64_t i0 = 0;
    for (; i0 + 16 <= rows; i0 += 16) {
        std::int64_t j0 = 0;
        for (; j0 + 16 <= cols; j0 += 16) {
            VI block[16];
            MX_UNROLL
            for (int j = 0; j < 16; ++j) block[j] = load_i(c + (j0 + j) * ldc + i0);
            transpose16(block);
            MX_UNROLL
            for (int i = 0; i < 16; ++i) store_i(out + (i0 + i) * ld_out + j0, block[i]);
        }
        for (std::int64_t i = i0; i < i0 + 16; ++i)
            for (std::int64_t j = j0; j < cols; ++j) out[i * ld_out + j] = c[j * ldc + i];
    }
    for (std::int64_t i = i0; i < rows; ++i)
        for (std::int64_t j = 0; j < cols; ++j) out[i * ld_out + j] = c[j * ldc + i];
}

// ---- the same products on the matrix tiles ----

// Weight rows that qmv_bf16_tiles takes at a time for m activation rows.
// One or two rows: 8, which keeps fewer runs of weight bytes open at once
// per thread (with 16, one row decoded about a sixth slower). More rows: a
// full tile of 16, as each tile product also loads the activation rows'
// pairs, which then serve twice the weight rows (16 rows on one thread in
// cache: 2.0 -> 1.1 times one row's time). Each sum takes the same tile
// products in the same order either way.
constexpr int tile_block_rows(int m) { return m > 2 ? 16 : 8; }

// The tile layout of qmv_bf16_tiles for m activation rows: tile 0 (and 1
// past 16 rows) the sums of tile_block_rows(m) weight rows by up to 16
// activation rows, tiles 4 and 5 the low and high nibbles' values of those
// weight rows (32 words each), tiles 6 and 7 (2 and 3) the matching 16
// pairs of the activation rows.
constexpr TileLayout tile_layout(int m) {
    TileLayout c{1, 0, {}, {}, {}};
    const auto first = static_cast<std::uint16_t>(4 * (m < 16 ? m : 16));
    const auto second = static_cast<std::uint16_t>(m > 16 ? 4 * (m - 16) : 0);
    const auto br = static_cast<std::uint8_t>(tile_block_rows(m));
    c.bytes_per_row[0] = first, c.rows[0] = br;
    for (int t : {4, 5}) c.bytes_per_row[t] = 64, c.rows[t] = br;
    for (int t : {6, 7}) c.bytes_per_row[t] = first, c.rows[t] = 16;
    if (second) {
        c.bytes_per_row[1] = second, c.rows[1] = br;
        for (int t : {2, 3}) c.bytes_per_row[t] = second, c.rows[t] = 16;
    }
    return c;
}
// Constants in memory, as TileScope takes them.
constexpr auto tile_layouts = [] {
    std::array<TileLayout, qmv_tile_max_rows + 1> all{};
    for (int m = 1; m <= qmv_tile_max_rows; ++m) all[m] = tile_layout(m);
    return all;
}();

// Chunks of 64 values that qmv_tiles_rows looks up for each weight row of
// a block before it multiplies them: a row's bytes are read a run of 128 at
// a time (a read of 32 bytes from each row in turn keeps too few lines of
// each in flight), into 4 KB of the thread's L1.
constexpr int tile_chunks = 4;
// Runs of its own row ahead of the one being read that qmv_tiles_rows asks
// for into L1 (one row decoded about 8 % faster than with the next block's
// run alone).
constexpr int l1_runs_ahead = 4;

// Weight rows [n0, n1) BR at a time: each 64 values of a row
// looked up as for qmv_bf16, tile_chunks chunks of a row after another, its
// low and high nibbles' values each one row of a tile, multiplied with the
// activation rows' pairs (x_pairs) in one tile product, the low one first,
// chunk after chunk. As it reads a run of a row it asks for the same run of
// the row one block further on (the block it takes next), but not past
// n1: those rows belong to another thread; and for its own run
// l1_runs_ahead runs on, within the row.
template <ScaleType T, int G, int BR>
__attribute__((target("amx-tile,amx-bf16"))) void qmv_tiles_rows(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    const auto* stop = reinterpret_cast<const std::uint8_t*>(a.w + n1 * a.w_stride);
    const std::int64_t groups = a.k / G, chunks = a.k / 64, cols = a.x_pairs_stride, x_bytes = cols * 4;
    const std::int64_t next_block = BR * a.w_stride * 4;  // bytes
    float* params = scratch(BR * params_per_row<QFormat::affine8>(groups));
    alignas(64) std::uint32_t lo[tile_chunks][BR][16], hi[tile_chunks][BR][16];
    alignas(64) float sums[2][BR][16];
    const TileScope scope(tile_layouts[a.m]);
    prefetch_range_start(a, n0, stop);
    for (std::int64_t n = n0; n < n1; n += BR) {
        const int rows = static_cast<int>(n1 - n < BR ? n1 - n : BR);
        rows_params<QFormat::affine8, T>(a, n, rows, groups, params, false);
        const std::uint8_t* row[BR];
        for (int i = 0; i < rows; ++i) row[i] = reinterpret_cast<const std::uint8_t*>(a.w + (n + i) * a.w_stride);
        if (rows < BR) std::memset(lo, 0, sizeof lo), std::memset(hi, 0, sizeof hi);
        _tile_zero(0);
        if (a.m > 16) _tile_zero(1);
        for (std::int64_t c0 = 0; c0 < chunks; c0 += tile_chunks) {
            const int count = static_cast<int>(chunks - c0 < tile_chunks ? chunks - c0 : tile_chunks);
            for (int i = 0; i < rows; ++i) {
                const std::uint8_t* ahead = row[i] + c0 * 32 + next_block;
                const std::uint8_t* soon = row[i] + (c0 + l1_runs_ahead * tile_chunks) * 32;
                for (int line = 0; line < count * 32; line += 64) {
                    if (ahead + line < stop) __builtin_prefetch(ahead + line, 0, 2);
                    if (soon + line < row[i] + a.k / 2) __builtin_prefetch(soon + line, 0, 3);
                }
                VI table{};
                for (int c = 0; c < count; ++c) {
                    const std::int64_t v0 = (c0 + c) * 64, g = v0 / G;
                    if (c == 0 || v0 % G == 0)
                        table = group_words(params[2 * i * groups + g], params[(2 * i + 1) * groups + g]);
                    VI wl, wh;
                    nibble_lookup(row[i] + v0 / 2, table, wl, wh);
                    store_i(lo[c][i], wl);
                    store_i(hi[c][i], wh);
                }
            }
            for (int c = 0; c < count; ++c) {
                const std::uint32_t* xp = a.x_pairs + (c0 + c) * 32 * cols;
                _tile_loadd(4, lo[c], 64);
                _tile_loadd(5, hi[c], 64);
                _tile_loadd(6, xp, x_bytes);
                _tile_loadd(7, xp + 16 * cols, x_bytes);
                _tile_dpbf16ps(0, 4, 6);
                _tile_dpbf16ps(0, 5, 7);
                if (a.m > 16) {
                    _tile_loadd(2, xp + 16, x_bytes);
                    _tile_loadd(3, xp + 16 * cols + 16, x_bytes);
                    _tile_dpbf16ps(1, 4, 2);
                    _tile_dpbf16ps(1, 5, 3);
                }
            }
        }
        _tile_stored(0, sums[0], 64);
        if (a.m > 16) _tile_stored(1, sums[1], 64);
        for (std::int64_t r = 0; r < a.m; ++r)
            for (int i = 0; i < rows; ++i) a.y[r * a.y_stride + n + i] = sums[r / 16][i][r % 16];
    }
}

void qmv_bf16_tiles(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    with_scales_and_group(a, [&](auto type, auto group) {
        if (tile_block_rows(static_cast<int>(a.m)) == 16) qmv_tiles_rows<type(), group(), 16>(a, n0, n1);
        else qmv_tiles_rows<type(), group(), 8>(a, n0, n1);
    });
}

#define MX_SIMD_DOT_KERNELS dot_key_scores, dot_weighted_rows, qmv_bf16, dequantize_bf16, transpose_floats, qmv_bf16_tiles
#else
#define MX_SIMD_DOT_KERNELS nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
#endif

template <Elem X, Elem O>
void rms_norm_row_of(const void* x, const void* w, Elem wt, float eps, std::int64_t d, void* out) {
    // The sum of squares in the order of dot: blocks alternate between two
    // accumulators, a partial last block goes to the second.
    V d0 = zero(), d1 = zero();
    std::int64_t i = 0;
    for (; i + 32 <= d; i += 32) {
        V a = load_t<X>(x, i), b = load_t<X>(x, i + 16);
        d0 = fma(a, a, d0);
        d1 = fma(b, b, d1);
    }
    if (i + 16 <= d) {
        V a = load_t<X>(x, i);
        d0 = fma(a, a, d0);
        i += 16;
    }
    if (i < d) {
        V a = load_elem(x, X, i, d - i);
        d1 = fma(a, a, d1);
    }
    const V inv = set1(1.0f / std::sqrt(reduce(add(d0, d1)) / static_cast<float>(d) + eps));
    for (i = 0; i + 16 <= d; i += 16) {
        V n = round_to(mul(load_t<X>(x, i), inv), O);
        if (w) n = mul(n, load_elem(w, wt, i));
        store_elem(out, O, i, n);
    }
    if (i < d) {
        V n = round_to(mul(load_elem(x, X, i, d - i), inv), O);
        if (w) n = mul(n, load_elem(w, wt, i, d - i));
        store_elem(out, O, i, n, d - i);
    }
}

template <Elem X>
void rms_norm_row_to(const void* x, const void* w, Elem wt, float eps, std::int64_t d, void* out, Elem ot) {
    switch (ot) {
        case Elem::bf16: return rms_norm_row_of<X, Elem::bf16>(x, w, wt, eps, d, out);
        case Elem::f16: return rms_norm_row_of<X, Elem::f16>(x, w, wt, eps, d, out);
        default: return rms_norm_row_of<X, Elem::f32>(x, w, wt, eps, d, out);
    }
}

void rms_norm_row(const void* x, Elem xt, const void* w, Elem wt, float eps, std::int64_t d, void* out, Elem ot) {
    switch (xt) {
        case Elem::bf16: return rms_norm_row_to<Elem::bf16>(x, w, wt, eps, d, out, ot);
        case Elem::f16: return rms_norm_row_to<Elem::f16>(x, w, wt, eps, d, out, ot);
        default: return rms_norm_row_to<Elem::f32>(x, w, wt, eps, d, out, ot);
    }
}

float softmax_step(float* s, std::int64_t n, float* m, float* l) {
    constexpr float neg_inf = -__builtin_inff();
    V mv = set1(neg_inf);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) mv = max(mv, load(s + i));
    float tail[16];
    for (int j = 0; j < 16; ++j) tail[j] = i + j < n ? s[i + j] : neg_inf;
    mv = max(mv, load(tail));
    float lanes[16];
    store(lanes, mv);
    float m_new = *m;
    for (float x : lanes) m_new = x > m_new ? x : m_new;
    if (m_new == neg_inf) {
        std::memset(s, 0, n * sizeof(float));
        return 1.0f;
    }
    const V shift = set1(m_new);
    V sum = zero();
    for (i = 0; i + 16 <= n; i += 16) {
        V e = vexp(sub(load(s + i), shift));
        store(s + i, e);
        sum = add(sum, e);
    }
    if (i < n) {
        V e = vexp(sub(load(tail), shift));
        store(tail, e);
        sum = add(sum, e);
        std::memcpy(s + i, tail, (n - i) * sizeof(float));
    }
    // e^0 is exactly 1: most steps after the first keep their maximum.
    float alpha = 1.0f;
    if (m_new != *m) {
        float lanes_alpha[16];
        store(lanes_alpha, vexp(set1(*m - m_new)));
        alpha = lanes_alpha[0];
    }
    *l = *l * alpha + reduce(sum);
    *m = m_new;
    return alpha;
}

}  // namespace

extern const Kernels table;
const Kernels table{MX_SIMD_ISA,  MX_SIMD_NAME, qmv,          dequantize,    half_mv,     bf16_to_f32,
                    f16_to_f32,   f32_to_bf16,  f32_to_f16,   f16_to_bf16,   bf16_to_f16, dot,
                    key_scores,   weighted_rows, softmax_step, exp,        log,         rms_norm_row,
                    quant_key_scores, quant_weighted_rows, MX_SIMD_DOT_KERNELS};

}  // namespace mx::simd::MX_SIMD_NS
