#pragma once
// 4-bit products of bfloat16 rows on the bfloat16 dot product, their
// weights as bfloat16 pairs, and the float transpose of the many-row
// products (the sets that define MX_SIMD_DOT). Builds on quantized.h (row
// parameters, register tiles, prefetches).
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.
#ifdef MX_SIMD_DOT

namespace mx::simd::MX_SIMD_NS {
namespace {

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
        if (ahead && at % 64 == 0) prefetch_rows<NR>(row, at, ahead, stop);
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

// Values of a weight row that a pass over many activation rows takes
// looked up at a time: six activation rows of that many values stay in the
// first-level cache while a pass runs over a tile of weight rows.
constexpr std::int64_t looked_up_values = 2048;

// The fewest activation rows that qmv_bf16_passes takes: more than two
// passes (with two, the words it writes cost about what the lookups it
// saves do, and more with every core reading the weights from memory:
// bench_few_rows, 8 rows).
constexpr std::int64_t passes_min_rows = 13;

// The calling thread's buffers of looked-up weights and of carried sums,
// in whole vectors: a vector's words on a line of their own, not across two.
inline std::uint16_t* looked_up_words(std::int64_t count) {
    thread_local std::vector<VI> buffer;
    return reinterpret_cast<std::uint16_t*>(scratch(buffer, (count + 31) / 32));
}
inline V* carried_sums(std::int64_t count) {
    thread_local std::vector<V> buffer;
    return scratch(buffer, count);
}

// Where a pass over a stretch of values takes its weight words from.
enum class Words {
    look_up_and_keep,  // looked up as qmv_bf16_block does, and kept for the passes after it
    kept,              // loaded where a look_up_and_keep pass left them
    tables,            // looked up in tables built for the stretch beforehand (block_tables)
};

// Weight rows [n, n + NR) over values [k0, k0 + len) against activation
// rows [r0, r0 + MR): the sums of qmv_bf16_block over those values, in its
// order, stored in y after the last values. Row n + i's words are at
// words + i * pitch, the low nibbles' 32 of each 64 values and then the
// high ones'; for Words::tables, words + i * pitch holds that row's
// tables instead, 32 words for each group of the stretch. A pass that
// looks its weights up (parameters of row n + i from params + 2 * i *
// groups) asks for the bytes `ahead` of each row, but not past `stop`;
// keeping the words lets the passes after it skip the lookups' shuffles.
// Between stretches the sums are carried in `sums`: (weight row i,
// activation row r) at sums + i * row_stride + 2 * r, the low nibbles' and
// then the high ones'.
template <int G, int MR, int NR, Words W>
void qmv_bf16_pass(const QmvArgs& a, std::int64_t r0, std::int64_t n, const float* params, std::int64_t ahead,
                   const std::uint8_t* stop, std::uint16_t* words, std::int64_t pitch, std::int64_t k0,
                   std::int64_t len, V* sums, std::int64_t row_stride) {
    const std::int64_t groups = a.k / G;
    const std::uint16_t* x = a.x_words + r0 * a.k + k0;
    const std::uint8_t* row[NR];
    MX_UNROLL
    for (int i = 0; i < NR; ++i) row[i] = reinterpret_cast<const std::uint8_t*>(a.w + (n + i) * a.w_stride);
    V lo[NR][MR], hi[NR][MR];
    const auto carried = [&](int i, int r) -> V* { return sums + i * row_stride + 2 * r; };
    if (k0 == 0) {
        zero_sums<MR, NR>(lo, hi);
    } else {
        MX_UNROLL
        for (int i = 0; i < NR; ++i)
            MX_UNROLL
            for (int r = 0; r < MR; ++r) lo[i][r] = carried(i, r)[0], hi[i][r] = carried(i, r)[1];
    }
    VI table[NR];
    for (std::int64_t v0 = 0; v0 < len; v0 += 64) {
        VI wl[NR], wh[NR];
        if constexpr (W == Words::kept) {
            MX_UNROLL
            for (int i = 0; i < NR; ++i)
                wl[i] = load_i(words + i * pitch + v0), wh[i] = load_i(words + i * pitch + v0 + 32);
        } else {
            const std::int64_t g = (k0 + v0) / G, at = (k0 + v0) / 2;
            if ((k0 + v0) % G == 0)
                MX_UNROLL
                for (int i = 0; i < NR; ++i)
                    table[i] = W == Words::tables
                                   ? load_i(words + i * pitch + 32 * (v0 / G))
                                   : group_words(params[2 * i * groups + g], params[(2 * i + 1) * groups + g]);
            if (ahead && at % 64 == 0) prefetch_rows<NR>(row, at, ahead, stop);
            MX_UNROLL
            for (int i = 0; i < NR; ++i) {
                nibble_lookup(row[i] + at, table[i], wl[i], wh[i]);
                if constexpr (W == Words::look_up_and_keep) {
                    store_i(words + i * pitch + v0, wl[i]);
                    store_i(words + i * pitch + v0 + 32, wh[i]);
                }
            }
        }
        dot_rows<MR, NR>(wl, x + v0, a.k, lo);
        dot_rows<MR, NR>(wh, x + v0 + 32, a.k, hi);
    }
    if (k0 + len == a.k) return store_sums<MR, NR>(a.y, a.y_stride, r0, n, lo, hi);
    MX_UNROLL
    for (int i = 0; i < NR; ++i)
        MX_UNROLL
        for (int r = 0; r < MR; ++r) carried(i, r)[0] = lo[i][r], carried(i, r)[1] = hi[i][r];
}

// The most activation rows a pass takes (its sums fill the registers).
constexpr std::int64_t pass_rows = 6;

// Calls step(r0, rows) for each pass over m activation rows: passes of at
// most pass_rows rows, as even as they come (a pass costs its weights'
// lookups whatever its rows; from 13 rows on, each has at least four).
template <class Step>
void over_passes(std::int64_t m, const Step& step) {
    const std::int64_t passes = (m + pass_rows - 1) / pass_rows;
    for (std::int64_t p = 0, r = 0; p < passes; ++p) {
        const std::int64_t rows = (m - r) / (passes - p);
        step(r, rows);
        r += rows;
    }
}

// Calls body(t, e, k0, len, params) for each tile [t, e) of `tile` weight
// rows of [n0, n1) and each stretch [k0, k0 + len) of `stretch` values of
// them, the tile's parameters at params as rows_params lays them out (the
// next tile's asked for as a tile starts).
template <ScaleType T, int G, class Body>
void over_tile_stretches(const QmvArgs& a, std::int64_t n0, std::int64_t n1, std::int64_t tile, std::int64_t stretch,
                         const Body& body) {
    const std::int64_t groups = a.k / G;
    float* params = scratch(tile * params_per_row<QFormat::affine8>(groups));
    for (std::int64_t t = n0; t < n1; t += tile) {
        const std::int64_t e = t + tile < n1 ? t + tile : n1;
        rows_params<QFormat::affine8, T>(a, t, e - t, groups, params, false);
        if (e < n1) prefetch_params<T>(a, e, std::min(tile, n1 - e));
        for (std::int64_t k0 = 0; k0 < a.k; k0 += stretch) body(t, e, k0, std::min(stretch, a.k - k0), params);
    }
}

// Many activation rows (passes_min_rows): tiles of weight rows, each
// stretch of looked_up_values values looked up once, by the first pass
// over its rows (asking for the next tile meanwhile), and multiplied with
// each further pass's rows from the cache; the lookups' shuffles would
// otherwise share the vector units with the dot products at every pass.
// The next tile's scales and biases are asked for as a tile starts. A
// tile's looked-up words take at most 64 KiB (at least two rows). Each
// (weight row, activation row) gets the sums of qmv_bf16_block.
template <ScaleType T, int G>
void qmv_bf16_passes(const QmvArgs& a, std::int64_t n0, std::int64_t n1, const std::uint8_t* stop) {
    const std::int64_t stretch = std::min(a.k, looked_up_values);
    const std::int64_t pitch = stretch + 32;  // rows a line apart in the cache's sets
    const std::int64_t tile = std::max<std::int64_t>(2, std::min<std::int64_t>(qmv_tile, (32 << 10) / pitch) / 2 * 2);
    std::uint16_t* words = looked_up_words(tile * pitch);
    const std::int64_t row_stride = 2 * a.m;
    V* sums = carried_sums(tile * row_stride);
    const std::int64_t tile_bytes = tile * a.w_stride * 4, per_row = 2 * (a.k / G);
    over_tile_stretches<T, G>(a, n0, n1, tile, stretch, [&](std::int64_t t, std::int64_t e, std::int64_t k0,
                                                            std::int64_t len, const float* params) {
        const auto pass = [&]<int MR, Words W>(std::int64_t r0) {
            const auto block = [&]<int NR>(std::int64_t n) {
                qmv_bf16_pass<G, MR, NR, W>(a, r0, n, params + (n - t) * per_row, tile_bytes, stop,
                                            words + (n - t) * pitch, pitch, k0, len,
                                            sums + (n - t) * row_stride + 2 * r0, row_stride);
            };
            std::int64_t n = t;
            for (; n + 2 <= e; n += 2) block.template operator()<2>(n);
            for (; n < e; ++n) block.template operator()<1>(n);
        };
        over_passes(a.m, [&](std::int64_t r0, std::int64_t rows) {
            // The first pass over the stretch looks it up, the others load it.
            const auto rows_of = [&]<Words W>() {
                switch (rows) {
                    case 6: return pass.template operator()<6, W>(r0);
                    case 5: return pass.template operator()<5, W>(r0);
                    default: return pass.template operator()<4, W>(r0);
                }
            };
            return r0 == 0 ? rows_of.template operator()<Words::look_up_and_keep>()
                           : rows_of.template operator()<Words::kept>();
        });
    });
}

// Row n + i's tables for the groups of values [k0, k0 + len), for i < nr,
// at tables + i * pitch, 32 words a group (params: row n's parameters).
template <int G>
void block_tables(const float* params, std::int64_t groups, int nr, std::int64_t k0, std::int64_t len,
                  std::uint16_t* tables, std::int64_t pitch) {
    for (int i = 0; i < nr; ++i)
        for (std::int64_t g = k0 / G; g < (k0 + len) / G; ++g)
            store_i(tables + i * pitch + 32 * (g - k0 / G),
                    group_words(params[2 * i * groups + g], params[(2 * i + 1) * groups + g]));
}

// Two passes' rows (seven to twelve): tiles of weight rows, taken two
// weight rows (a block) at a time, over the whole row or stretches of it.
// Each block's tables are built once for both passes, which run one after
// the other, the second finding the block's bytes in the cache (passes
// taken tile by tile would each build them); the first asks for the next
// tile meanwhile. Each (weight row, activation row) gets the sums of
// qmv_bf16_block.
template <ScaleType T, int G>
void qmv_bf16_table_passes(const QmvArgs& a, std::int64_t n0, std::int64_t n1, const std::uint8_t* stop) {
    const std::int64_t groups = a.k / G;
    // All the values while the activation words take at most 48 KiB, else
    // stretches of at most 32 KiB of them (bench_few_rows: splitting a
    // 2,048-value row costs more than its words' reads from the
    // second-level cache, and a 5,632-value one is faster split).
    const std::int64_t stretch =
        a.m * a.k <= (24 << 10) ? a.k : std::max<std::int64_t>(G, (16 << 10) / a.m / G * G);
    const std::int64_t pitch = stretch / G * 32;
    std::uint16_t* tables = looked_up_words(2 * pitch);
    const std::int64_t row_stride = 2 * a.m;
    V* sums = carried_sums(qmv_tile * row_stride);
    const std::int64_t tile_bytes = qmv_tile * a.w_stride * 4, per_row = 2 * groups;
    over_tile_stretches<T, G>(a, n0, n1, qmv_tile, stretch, [&](std::int64_t t, std::int64_t e, std::int64_t k0,
                                                                std::int64_t len, const float* params) {
        for (std::int64_t n = t; n < e; n += 2) {
            const float* p = params + (n - t) * per_row;
            const auto block = [&]<int NR>() {
                block_tables<G>(p, groups, NR, k0, len, tables, pitch);
                over_passes(a.m, [&](std::int64_t r0, std::int64_t rows) {
                    const auto pass = [&]<int MR>() {
                        const std::int64_t ahead = r0 == 0 ? tile_bytes : 0;
                        qmv_bf16_pass<G, MR, NR, Words::tables>(a, r0, n, p, ahead, stop, tables, pitch, k0, len,
                                                                sums + (n - t) * row_stride + 2 * r0, row_stride);
                    };
                    switch (rows) {
                        case 6: return pass.template operator()<6>();
                        case 5: return pass.template operator()<5>();
                        case 4: return pass.template operator()<4>();
                        default: return pass.template operator()<3>();
                    }
                });
            };
            if (n + 2 <= e) block.template operator()<2>();
            else block.template operator()<1>();
        }
    });
}

// One activation row: weight rows streamed four at a time (eight chains of
// dot products in flight), asking for the bytes prefetch_distance ahead.
// More rows: tiles of weight rows, each read from memory once and from the
// cache for every further block of activation rows; the first pass over a
// tile asks for the next tile. Two passes' rows: qmv_bf16_table_passes;
// many rows: qmv_bf16_passes.
// (The parameters are laid out as for 8-bit rows: scales, then biases.)
template <ScaleType T, int G>
void qmv_bf16_rows(const QmvArgs& a, std::int64_t n0, std::int64_t n1) {
    const auto* stop = reinterpret_cast<const std::uint8_t*>(a.m > 1 && a.w_end ? a.w_end : a.w + n1 * a.w_stride);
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
    if (a.m >= passes_min_rows) return qmv_bf16_passes<T, G>(a, n0, n1, stop);
    if (a.m > pass_rows) return qmv_bf16_table_passes<T, G>(a, n0, n1, stop);
    float* params = scratch(qmv_tile * params_per_row<QFormat::affine8>(groups));
    const std::int64_t tile_bytes = qmv_tile * a.w_stride * 4;
    for (std::int64_t t = n0; t < n1; t += qmv_tile) {
        const std::int64_t e = t + qmv_tile < n1 ? t + qmv_tile : n1;
        rows_params<QFormat::affine8, T>(a, t, e - t, groups, params, false);
        over_passes(a.m, [&](std::int64_t r, std::int64_t rows) {
            const std::int64_t ahead = r == 0 ? tile_bytes : 0;
            switch (rows) {
                case 6: return qmv_bf16_stretch<G, 6, 2>(a, r, t, e, params, ahead, stop);
                case 5: return qmv_bf16_stretch<G, 5, 2>(a, r, t, e, params, ahead, stop);
                case 4: return qmv_bf16_stretch<G, 4, 2>(a, r, t, e, params, ahead, stop);
                case 3: return qmv_bf16_stretch<G, 3, 2>(a, r, t, e, params, ahead, stop);
                case 2: return qmv_bf16_stretch<G, 2, 4>(a, r, t, e, params, ahead, stop);
                default: return qmv_bf16_stretch<G, 1, 4>(a, r, t, e, params, ahead, stop);
            }
        });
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

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
#endif
