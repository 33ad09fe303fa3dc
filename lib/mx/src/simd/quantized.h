#pragma once
// The quantized products and dequantization: each output row's sums over
// packed rows of every format, the fixed-group decode path of the 2- to
// 8-bit affine rows, and packed rows as float32.
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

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

// Asks at once for the first `bytes` (prefetch_distance unless told) of
// weight rows [n0, ...) (not past `stop`): the look-ahead of the row loops
// (rows, tiles or blocks further on) starts that far on, so without this a
// range's first stretch, a good part of the short ranges of decode (an
// expert slot's block of rows, a thread's share of a small projection), is
// read one miss after another.
inline void prefetch_range_start(const QmvArgs& a, std::int64_t n0, const std::uint8_t* stop,
                                 std::int64_t bytes = prefetch_distance) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(a.w + n0 * a.w_stride);
    const auto* end = stop - first < bytes ? stop : first + bytes;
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

// Asks for the scales and biases of rows [n, n + count).
template <ScaleType T>
void prefetch_params(const QmvArgs& a, std::int64_t n, std::int64_t count) {
    const std::int64_t size = T == ScaleType::f32 ? 4 : 2, bytes = count * a.s_stride * size;
    for (const void* src : {a.scales, a.biases}) {
        if (!src) continue;
        const char* first = static_cast<const char*>(src) + n * a.s_stride * size;
        for (std::int64_t off = 0; off < bytes; off += 64) __builtin_prefetch(first + off, 0, 2);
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
// activation row r0 + r: its two accumulators added, then reduced (with
// several activation rows, all the block's sums at once in the same tree).
template <int MR, int NR>
[[gnu::always_inline]] inline void store_sums(float* y, std::int64_t y_stride, std::int64_t r0, std::int64_t n,
                                              const V (&acc0)[NR][MR], const V (&acc1)[NR][MR]) {
    static_assert(MR * NR <= 16, "a block's sums are reduced together");
    if constexpr (MR == 1) {
        MX_UNROLL
        for (int i = 0; i < NR; ++i) y[r0 * y_stride + n + i] = reduce(add(acc0[i][0], acc1[i][0]));
    } else {
        V sums[16];
        MX_UNROLL
        for (int j = 0; j < 16; ++j) sums[j] = j < MR * NR ? add(acc0[j / MR][j % MR], acc1[j / MR][j % MR]) : zero();
        alignas(64) float lanes[16];
        store(lanes, reduce16(sums));
        MX_UNROLL
        for (int j = 0; j < MR * NR; ++j) y[(r0 + j % MR) * y_stride + n + j / MR] = lanes[j];
    }
}

// The 32 values of a weight row from byte `at` on (one step of the
// fixed-group kernels) as w0 (the first 16) and w1, dequantized with the
// group's scale s and bias b (for 4-bit rows, from its code_table: the
// even values in w0 and the odd ones in w1).
template <QFormat F>
[[gnu::always_inline]] inline void dequant_step(const std::uint8_t* at, const V& table, const V& s, const V& b, V& w0,
                                                V& w1) {
    constexpr int bits = fast_bits<F>();
    if constexpr (F == QFormat::affine4) {
        dequant_nibble_pairs(at, table, s, b, w0, w1);
    } else if constexpr (F == QFormat::affine8) {
        w0 = fma(bytes(at), s, b);
        w1 = fma(bytes(at + 16), s, b);
    } else if constexpr (F == QFormat::affine2) {
        w0 = fma(crumbs(reinterpret_cast<const std::uint32_t*>(at)), s, b);
        w1 = fma(crumbs(reinterpret_cast<const std::uint32_t*>(at + 4)), s, b);
    } else {
        w0 = fma(odd_bits<bits>(at), s, b);
        w1 = fma(odd_bits<bits>(at + 2 * bits), s, b);
    }
}

// Asks for the bytes `ahead` of byte (or element) `at` of each of NR rows
// into L2, never past `stop`.
template <int NR, class T>
[[gnu::always_inline]] inline void prefetch_rows(const T* const* row, std::int64_t at, std::int64_t ahead,
                                                 const T* stop) {
    MX_UNROLL
    for (int i = 0; i < NR; ++i)
        if (row[i] + at + ahead < stop) __builtin_prefetch(row[i] + at + ahead, 0, 2);
}

// Whether the fixed-group kernels ask for the line `ahead` of a row at byte
// `at` of it, a group's first: once per line of the row (the groups of odd
// widths end inside lines).
template <QFormat F, int G>
constexpr bool line_starts_at(std::int64_t at) {
    return at % 64 < G / 32 * 4 * fast_bits<F>();
}

// Group g of weight rows row[0..NR) against MR activation rows from x (k
// apart), with the group's tables, scales and biases: at a line's start the
// bytes `ahead` of each row are asked for into L2 (not past `stop`), then
// each 32 values are dequantized once and added into the rows'
// accumulators, in order.
template <QFormat F, int G, int MR, int NR>
[[gnu::always_inline]] inline void group_step(const std::uint8_t* const* row, std::int64_t g, const V (&table)[NR],
                                              const V (&s)[NR], const V (&b)[NR], const float* x, std::int64_t k,
                                              std::int64_t ahead, const std::uint8_t* stop, V (&acc0)[NR][MR],
                                              V (&acc1)[NR][MR]) {
    constexpr int bytes_per_step = 4 * fast_bits<F>();  // 32 values
    const std::int64_t at = g * G / 32 * bytes_per_step;
    if (ahead && line_starts_at<F, G>(at)) prefetch_rows<NR>(row, at, ahead, stop);
    MX_UNROLL
    for (int j = 0; j < G / 32; ++j) {
        const std::int64_t v0 = g * G + j * 32;
        const std::int64_t off = v0 / 32 * bytes_per_step;
        V w0[NR], w1[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) dequant_step<F>(row[i] + off, table[i], s[i], b[i], w0[i], w1[i]);
        fma_rows<MR, NR>(w0, x + v0, k, acc0);
        fma_rows<MR, NR>(w1, x + v0 + 16, k, acc1);
    }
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
        group_step<F, G, MR, NR>(row, g, table, s, b, x, a.k, ahead, stop, acc0, acc1);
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

// The weight rows of one activation row's product that are reduced at once
// (reduce16), and the rows of a block within them: four on AVX-512, two on
// AVX2 (whose vectors take two registers each), so that the block's
// accumulators and code tables stay in registers.
constexpr std::int64_t one_row_stretch = 16;
constexpr int one_row_block_rows = MX_SIMD_ISA == Isa::avx2 ? 2 : 4;

// The scales of weight rows [n, n + count) as float32, row n + i's at
// s + i * groups, and their biases (zero without) at b + i * groups: the
// rows' parameters converted in one run where they follow one another (16
// at a time across the rows: rows of few groups convert theirs together),
// row by row otherwise.
template <ScaleType T>
void block_params(const QmvArgs& a, std::int64_t n, std::int64_t count, std::int64_t groups, float* s, float* b) {
    const bool one_run = a.s_stride == groups;
    for (std::int64_t i = 0; i < (one_run ? 1 : count); ++i) {
        const std::int64_t values = one_run ? count * groups : groups;
        params_to_float<T>(a.scales, (n + i) * a.s_stride, values, s + i * groups);
        if (a.biases) params_to_float<T>(a.biases, (n + i) * a.s_stride, values, b + i * groups);
        else std::memset(b + i * groups, 0, values * sizeof(float));
    }
}

// Weight rows [n, n + NR) against one activation row, the scales and biases
// of row n + i at s + i * groups and b + i * groups: the sums of
// qmv_block<F, G, 1, NR>, in its order, each row's two accumulators added
// into sums[i] for a reduction of several rows at once. The bytes `ahead`
// of each row are asked for, not past `stop`.
template <QFormat F, int G, int NR>
void one_row_block(const QmvArgs& a, std::int64_t n, const float* s_rows, const float* b_rows, std::int64_t ahead,
                   const std::uint8_t* stop, V* sums) {
    const std::int64_t groups = a.k / G;
    const std::uint8_t* row[NR];
    MX_UNROLL
    for (int i = 0; i < NR; ++i) row[i] = reinterpret_cast<const std::uint8_t*>(a.w + (n + i) * a.w_stride);
    V acc0[NR][1], acc1[NR][1];
    zero_sums<1, NR>(acc0, acc1);
    for (std::int64_t g = 0; g < groups; ++g) {
        V s[NR], b[NR], table[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) {
            s[i] = set1(s_rows[i * groups + g]);
            b[i] = set1(b_rows[i * groups + g]);
            if constexpr (F == QFormat::affine4) table[i] = code_table(s[i], b[i]);
        }
        group_step<F, G, 1, NR>(row, g, table, s, b, a.x, a.k, ahead, stop, acc0, acc1);
    }
    MX_UNROLL
    for (int i = 0; i < NR; ++i) sums[i] = add(acc0[i][0], acc1[i][0]);
}

// Weight rows [n0, n1) against one activation row, streamed a block at a
// time, each block's parameters converted together; the sums of each
// stretch of rows reduced at once (the same pairwise tree as one by one).
// A block reads its rows side by side, so each row asks for its bytes whole
// blocks ahead: at least prefetch_distance past the end of the block (the
// bytes read meanwhile), not past `stop`.
template <QFormat F, ScaleType T, int G>
void qmv_one_row(const QmvArgs& a, std::int64_t n0, std::int64_t n1, const std::uint8_t* stop) {
    constexpr int nr = one_row_block_rows;
    const std::int64_t groups = a.k / G;
    const std::int64_t block_bytes = nr * a.w_stride * 4;
    const std::int64_t ahead = ((prefetch_distance + block_bytes - 1) / block_bytes + 1) * block_bytes;
    prefetch_range_start(a, n0, stop, ahead);
    float* params = scratch(2 * nr * groups);
    float* const s = params;
    float* const b = params + nr * groups;
    V sums[one_row_stretch];
    const auto rows = [&]<int NR>(std::int64_t n, V* out) {
        block_params<T>(a, n, NR, groups, s, b);
        one_row_block<F, G, NR>(a, n, s, b, ahead, stop, out);
    };
    std::int64_t n = n0;
    for (; n + one_row_stretch <= n1; n += one_row_stretch) {
        for (int i = 0; i < one_row_stretch; i += nr) rows.template operator()<nr>(n + i, sums + i);
        store(a.y + n, reduce16(sums));
    }
    const std::int64_t left = n1 - n;
    std::int64_t i = 0;
    for (; i + nr <= left; i += nr) rows.template operator()<nr>(n + i, sums + i);
    for (; i < left; ++i) rows.template operator()<1>(n + i, sums + i);
    for (i = 0; i < left; ++i) a.y[n + i] = reduce(sums[i]);
}

// Weight rows per tile of the few-row products.
constexpr std::int64_t qmv_tile = 16;

// One activation row: weight rows streamed a block at a time (qmv_one_row).
// More rows: tiles of weight rows, each read
// from memory once and from the cache for every further block of tile_mr
// activation rows (or three, once, for an odd count); the first pass over a
// tile asks for the next tile.
template <QFormat F, ScaleType T, int G>
void qmv_fixed_rows(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    const auto* stop = reinterpret_cast<const std::uint8_t*>(a.w + n1 * a.w_stride);
    const std::int64_t groups = a.k / G;
    // One row: the look-ahead runs on to the caller's w_end (the next rows
    // its thread takes).
    if (a.m == 1) return qmv_one_row<F, T, G>(a, n0, n1, a.w_end ? reinterpret_cast<const std::uint8_t*>(a.w_end) : stop);
    prefetch_range_start(a, n0, stop);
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

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
