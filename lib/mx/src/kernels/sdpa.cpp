// Scaled dot-product attention on the CPU, in float32 with an online softmax.
// A task covers one key/value head and the query rows of every query head
// that reads it (grouped-query attention without copies).
//
// Decode (a few query rows) reads the key and value rows in place (16-bit or
// float32, strided as cache views are): a task takes one range of keys,
// scores it against all its query rows, and keeps (max, sum, weighted
// values) per row; the ranges are merged in order. Their number depends only
// on the shapes, so the result does not depend on the thread count.
//
// Prefill takes blocks of query rows against blocks of keys. Keys the causal
// mask hides from a whole block of rows are never read, and the keys across
// the diagonal go in small blocks, each against only the rows that see some
// of them. With bfloat16 queries and keys on a processor with the AVX-512
// BF16 dot products, scores take those straight from the bfloat16 values
// and the weighted values are float32 register tiles of our own (see below);
// otherwise keys and values are converted to float32 and both products are
// single-threaded sgemm calls.
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "fast_kernels.h"
#include "float_buffer.h"
#include "simd/simd.h"
#include "thread_pool.h"

namespace mx::detail {
namespace {

constexpr std::int64_t decode_rows = 4;          // up to this many query rows count as decode
// Key ranges times heads aimed at in decode: about one per core. Each range
// waits on memory when it starts its keys and its values and adds a share
// to the merge, so more of them cost more than they balance.
constexpr std::int64_t decode_tasks = 16;
constexpr std::int64_t min_split_keys = 128;     // shortest key range worth a task of its own
constexpr std::int64_t max_split_keys = 2048;    // longest key range (bounds the scores buffer)
constexpr std::int64_t prefill_block_rows = 128; // query rows (of all heads of a group) per task
constexpr std::int64_t key_block = 256;          // keys per prefill block left of the causal diagonal
constexpr std::int64_t diagonal_block = 32;      // keys per prefill block across it
constexpr float neg_inf = -std::numeric_limits<float>::infinity();

// Element (b, h, i, j) offsets of a 4-D array, in elements.
struct Strides4 {
    std::int64_t s[4];
    explicit Strides4(const array& a) {
        for (int i = 0; i < 4; ++i) s[i] = a.strides()[i];
    }
    std::int64_t at(std::int64_t b, std::int64_t h, std::int64_t i) const { return b * s[0] + h * s[1] + i * s[2]; }
};

// mask[b, h, i, j0 .. j0 + n) added to s (−inf where a boolean mask is false).
void add_mask(const array& mask, const Strides4& ms, std::int64_t b, std::int64_t h, std::int64_t i,
              std::int64_t j0, std::int64_t n, float* s) {
    std::int64_t off = ms.at(b, h, i) + j0 * ms.s[3];
    dispatch_real(mask.dtype(), "scaled_dot_product_attention mask", [&]<class T>() {
        const T* p = ptr<T>(mask) + off;
        for (std::int64_t j = 0; j < n; ++j) {
            if constexpr (std::is_same_v<T, bool>) s[j] = p[j * ms.s[3]] ? s[j] : neg_inf;
            else s[j] += convert<float>(p[j * ms.s[3]]);
        }
    });
}

// What both paths share: the shapes, strides and the row each query row maps to.
struct Problem {
    const array &q, &k, &v, &mask;
    float scale;
    bool causal;
    array& out;
    std::int64_t batch, hq, len, d, hkv, keys, dv, rep, shift;  // query row i is at position shift + i
    Strides4 qs, ks, vs, ms;
    // Keys every batch row reads after its own (batch 1), none when invalid.
    const array& k2;
    const array& v2;
    std::int64_t keys2;
    Strides4 ks2, vs2;

    Problem(const array& q, const array& k, const array& v, const array& mask, float scale, bool causal, array& out,
            const array& k2 = none(), const array& v2 = none())
        : q(q), k(k), v(v), mask(mask), scale(scale), causal(causal), out(out), batch(q.shape(0)), hq(q.shape(1)),
          len(q.shape(2)), d(q.shape(3)), hkv(k.shape(1)), keys(k.shape(2)), dv(v.shape(3)), rep(hq / hkv),
          shift(keys - len), qs(q), ks(k), vs(v), ms(mask.valid() ? Strides4(mask) : Strides4(q)), k2(k2), v2(v2),
          keys2(k2.valid() ? k2.shape(2) : 0), ks2(k2.valid() ? Strides4(k2) : Strides4(k)),
          vs2(v2.valid() ? Strides4(v2) : Strides4(v)) {}

    static const array& none() {
        static const array empty;
        return empty;
    }

    // Keys [j0, j0 + n) query row i may see, counted from j0 (causal).
    std::int64_t visible(std::int64_t i, std::int64_t j0, std::int64_t n) const {
        return causal ? std::clamp<std::int64_t>(shift + i + 1 - j0, 0, n) : n;
    }
    // Scaled scores s[0, n) of keys from j0 for row i of head h: masked
    // and hidden keys become −inf.
    void finish_scores(std::int64_t b, std::int64_t h, std::int64_t i, std::int64_t j0, std::int64_t n, float s_scale,
                       float* s) const {
        std::int64_t vis = visible(i, j0, n);
        if (s_scale != 1.0f)
            for (std::int64_t j = 0; j < vis; ++j) s[j] *= s_scale;
        if (mask.valid()) add_mask(mask, ms, b, h, i, j0, vis, s);
        std::fill(s + vis, s + n, neg_inf);
    }
    void query_floats(std::int64_t b, std::int64_t h, std::int64_t i, float* dst) const {
        floats_from(base(q) + qs.at(b, h, i) * q.itemsize(), q.dtype(), dst, d);
    }
    char* out_row(std::int64_t b, std::int64_t h, std::int64_t i) const {
        return base(out) + ((b * hq + h) * len + i) * dv * out.itemsize();
    }
};

// Rows [j0, j0 + n) of head g of k or v as the row kernels take them: in
// place, or converted to float32 into `tile` when the kernels do not read
// the type.
struct RowsView {
    const void* data;
    simd::Elem type;
    std::int64_t stride;
};
RowsView rows_view(const array& a, const Strides4& st, std::int64_t b, std::int64_t g, std::int64_t j0, std::int64_t n,
                   std::int64_t width, std::vector<float>& tile) {
    const char* first = base(a) + st.at(b, g, j0) * a.itemsize();
    if (auto type = simd::elem_of(a.dtype())) return {first, *type, st.s[2]};
    tile.resize(n * width);
    for (std::int64_t j = 0; j < n; ++j)
        floats_from(first + j * st.s[2] * a.itemsize(), a.dtype(), tile.data() + j * width, width);
    return {tile.data(), simd::Elem::f32, width};
}

// How decode splits one problem's keys: splits ranges of split_len keys
// for each key/value head of each batch row. It depends only on the
// problem's shapes.
struct DecodeSplit {
    std::int64_t splits, split_len, tasks;
    explicit DecodeSplit(const Problem& p) {
        const std::int64_t heads = p.batch * p.hkv;
        splits = std::max<std::int64_t>(1, (decode_tasks + heads - 1) / heads);
        splits = std::min(splits, std::max<std::int64_t>(1, p.keys / min_split_keys));
        splits = std::max(splits, (p.keys + max_split_keys - 1) / max_split_keys);
        split_len = (p.keys + splits - 1) / splits;
        tasks = heads * splits;
    }
};

// Task t of a problem: one key range of one key/value head against every
// query row that reads the head, leaving (max, sum, weighted values) per
// row in res.
void decode_task(const Problem& p, const DecodeSplit& split, std::int64_t t, float* res, std::vector<float>& qf,
                 std::vector<float>& scores, std::vector<float>& tile, std::vector<std::int64_t>& vis) {
    const auto& kern = simd::kernels();
    const std::int64_t rows = p.rep * p.len, part = p.dv + 2;
    qf.resize(rows * p.d);
    scores.resize(rows * split.split_len);
    vis.resize(rows);
    const std::int64_t sp = t % split.splits, g = (t / split.splits) % p.hkv, b = t / (split.splits * p.hkv);
    const std::int64_t j0 = sp * split.split_len, n = std::max<std::int64_t>(0, std::min(p.keys, j0 + split.split_len) - j0);
    // Row r: position r / rep of head g * rep + r % rep, so rows that
    // see the same keys are next to each other.
    auto head = [&](std::int64_t r) { return g * p.rep + r % p.rep; };
    auto pos = [&](std::int64_t r) { return r / p.rep; };
    for (std::int64_t r = 0; r < rows; ++r) p.query_floats(b, head(r), pos(r), qf.data() + r * p.d);
    RowsView kv = rows_view(p.k, p.ks, b, g, j0, n, p.d, tile);
    kern.key_scores(qf.data(), rows, kv.data, kv.type, kv.stride, p.d, n, scores.data(), n);
    for (std::int64_t r = 0; r < rows; ++r) {
        float* pr = res + r * part;
        pr[0] = neg_inf;
        pr[1] = 0.0f;
        std::fill_n(pr + 2, p.dv, 0.0f);
        vis[r] = p.visible(pos(r), j0, n);
        if (vis[r] == 0) continue;
        float* sc = scores.data() + r * n;
        p.finish_scores(b, head(r), pos(r), j0, vis[r], p.scale, sc);
        kern.softmax_step(sc, vis[r], &pr[0], &pr[1]);
    }
    // Runs of rows that see the same keys (the heads of a group in decode)
    // take the values together.
    RowsView vv = rows_view(p.v, p.vs, b, g, j0, n, p.dv, tile);
    for (std::int64_t r = 0, r2; r < rows; r = r2) {
        auto weighs = [&](std::int64_t x) { return vis[x] > 0 && res[x * part] != neg_inf; };
        for (r2 = r + 1; r2 < rows && vis[r2] == vis[r] && weighs(r2) == weighs(r);) ++r2;
        if (weighs(r))
            kern.weighted_rows(scores.data() + r * n, n, r2 - r, vv.data, vv.type, vv.stride, vis[r], p.dv, 1.0f,
                               res + r * part + 2, part);
    }
}

// Output row `row` (batch, head, position order) of a problem: its key
// ranges' results merged in order.
void decode_merge(const Problem& p, const DecodeSplit& split, const float* partial, std::int64_t row,
                  std::vector<float>& acc, std::vector<float>& w) {
    const std::int64_t rows = p.rep * p.len, part = p.dv + 2, splits = split.splits;
    acc.resize(p.dv);
    w.resize(splits);
    const std::int64_t i = row % p.len, h = (row / p.len) % p.hq, b = row / (p.len * p.hq);
    const std::int64_t first = (b * p.hkv + h / p.rep) * splits, r = i * p.rep + h % p.rep;
    auto at = [&](std::int64_t sp) { return partial + ((first + sp) * rows + r) * part; };
    float m = neg_inf;
    for (std::int64_t sp = 0; sp < splits; ++sp) m = std::max(m, at(sp)[0]);
    std::fill(acc.begin(), acc.end(), 0.0f);
    float l = 0.0f;
    if (m != neg_inf) {
        for (std::int64_t sp = 0; sp < splits; ++sp) w[sp] = at(sp)[0] - m;
        simd::kernels().exp(w.data(), w.data(), splits);
        for (std::int64_t sp = 0; sp < splits; ++sp) {
            const float* pr = at(sp);
            l += pr[1] * w[sp];
            for (std::int64_t c = 0; c < p.dv; ++c) acc[c] += pr[2 + c] * w[sp];
        }
    }
    float inv = l > 0.0f ? 1.0f / l : 0.0f;
    for (auto& a : acc) a *= inv;
    floats_to(acc.data(), p.out_row(b, h, i), p.out.dtype(), p.dv);
}

// Decode of several problems at once (one per sequence of a batched step):
// the tasks of all of them in one pass over the threads, each problem split
// as it would be alone, so each gets the bits it gets alone. The thread that
// finishes the last key range of a key/value head merges that head's rows
// (a second pass over the threads would cost more than the merges).
void decode(const std::vector<const Problem*>& problems) {
    std::vector<DecodeSplit> splits;
    std::vector<std::int64_t> first_task{0}, first_head{0}, first_value{0};
    for (const Problem* p : problems) {
        splits.emplace_back(*p);
        first_task.push_back(first_task.back() + splits.back().tasks);
        first_head.push_back(first_head.back() + p->batch * p->hkv);
        first_value.push_back(first_value.back() + splits.back().tasks * p->rep * p->len * (p->dv + 2));
    }
    FloatBuffer partial(static_cast<std::size_t>(first_value.back()));
    std::vector<std::atomic<std::int64_t>> ranges_left(static_cast<std::size_t>(first_head.back()));
    for (std::size_t i = 0; i < problems.size(); ++i)
        for (std::int64_t h = first_head[i]; h < first_head[i + 1]; ++h) ranges_left[h].store(splits[i].splits);
    // Task k of every problem, then task k + 1: the rows of a verify pass
    // read nested ranges of one cache, so the same key range of every row is
    // taken at about the same time and read from memory once. (One problem:
    // its tasks in order.)
    const std::int64_t tasks = first_task.back();
    std::vector<std::pair<std::size_t, std::int64_t>> order;
    if (problems.size() > 1) {
        order.reserve(static_cast<std::size_t>(tasks));
        for (std::int64_t local = 0; static_cast<std::int64_t>(order.size()) < tasks; ++local)
            for (std::size_t i = 0; i < problems.size(); ++i)
                if (local < splits[i].tasks) order.emplace_back(i, local);
    }
    share_tasks(tasks, thread_count(), [&](const auto& take) {
        std::vector<float> qf, scores, tile, acc, w;
        std::vector<std::int64_t> vis;
        for (std::int64_t t = take(); t >= 0; t = take()) {
            const auto [i, local] =
                order.empty() ? std::pair<std::size_t, std::int64_t>{0, t} : order[static_cast<std::size_t>(t)];
            const Problem& p = *problems[i];
            float* values = partial.data() + first_value[i];
            decode_task(p, splits[i], local, values + local * p.rep * p.len * (p.dv + 2), qf, scores, tile, vis);
            // Head (b, g) of the problem: its rows are those of query heads
            // g * rep .. (g + 1) * rep - 1 at every position.
            const std::int64_t head = local / splits[i].splits;
            if (ranges_left[first_head[i] + head].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
            const std::int64_t b = head / p.hkv, g = head % p.hkv;
            for (std::int64_t h = g * p.rep; h < (g + 1) * p.rep; ++h)
                for (std::int64_t pos = 0; pos < p.len; ++pos)
                    decode_merge(p, splits[i], values, (b * p.hq + h) * p.len + pos, acc, w);
        }
    });
}

// Rows [j0, j0 + n) of head g of k or v as float32, row j at dst + j * ld.
void rows_to_floats(const array& a, const Strides4& st, std::int64_t b, std::int64_t g, std::int64_t j0,
                    std::int64_t n, std::int64_t width, float* dst, std::int64_t ld) {
    const char* first = base(a) + st.at(b, g, j0) * a.itemsize();
    for (std::int64_t j = 0; j < n; ++j)
        floats_from(first + j * st.s[2] * a.itemsize(), a.dtype(), dst + j * ld, width);
}

// ---- Prefill blocks on the bfloat16 dot products ----
// Query rows and keys are read as pairs of bfloat16 values in 32-bit words,
// pair t holding values 2t (low half) and 2t + 1; the keys are laid out
// once, 16 to a group, by pair (lanes are keys). A tile of query rows by
// groups keeps its scores in registers, one dot-product instruction per
// pair (products of bfloat16 values are exact in float32, the sums float32),
// and stores them as rows. The weights stay float32: each row's sum so far
// is rescaled and the weights times the value rows (converted to float32
// once per block) added with FMA, also a tile in registers.

constexpr int score_tile_rows = 6, score_tile_groups = 4;    // 6 rows by 64 keys
constexpr int value_tile_rows = 6, value_tile_vectors = 4;   // 6 rows by 64 values

std::int64_t round16(std::int64_t n) { return (n + 15) / 16 * 16; }

// Whether a problem's scores take the bfloat16 dot products: bfloat16 q
// and k whose rows all start at an even element and hold whole pairs.
bool dot_scores(const Problem& p) {
    const auto even = [](std::int64_t x) { return x % 2 == 0; };
    const auto pairs = [&](const array& k, const Strides4& ks) {
        return k.dtype() == bfloat16 && even(k.offset()) && even(ks.s[0]) && even(ks.s[1]) && even(ks.s[2]);
    };
    return p.q.dtype() == bfloat16 && pairs(p.k, p.ks) && (!p.k2.valid() || pairs(p.k2, p.ks2)) &&
           simd::kernels().isa == simd::Isa::avx512_bf16 && even(p.d);
}

// Every key of k as pairs, 16 keys to a group: pair t of key 16 G + i of
// head g of batch row b at ((((b * hkv + g) * groups + G) * pairs + t) * 16
// + i), zero past the last key. Rows as words are 32-bit values, so the
// transposition of 32-bit values lays them out; the groups are spread over
// the threads.
struct KeyPairs {
    std::int64_t pairs, groups;
    FloatBuffer buffer;

    // The keys of k (ks its strides, `count` keys, `batch` rows of hkv heads, d wide).
    KeyPairs(const array& k, const Strides4& ks, std::int64_t batch, std::int64_t hkv, std::int64_t count,
             std::int64_t d)
        : pairs(d / 2), groups((count + 15) / 16), buffer(static_cast<std::size_t>(batch * hkv * groups * pairs * 16)) {
        const auto transpose = simd::kernels().transpose_floats;
        parallel_for(batch * hkv * groups, 16, [&](std::int64_t u0, std::int64_t u1) {
            for (std::int64_t u = u0; u < u1; ++u) {
                const std::int64_t G = u % groups, g = (u / groups) % hkv, b = u / (groups * hkv);
                const std::int64_t keys = std::min<std::int64_t>(16, count - 16 * G);
                const auto* rows = reinterpret_cast<const float*>(base(k) + ks.at(b, g, 16 * G) * 2);
                float* out = buffer.data() + u * pairs * 16;
                if (keys < 16) std::fill_n(out, pairs * 16, 0.0f);
                transpose(rows, ks.s[2] / 2, pairs, keys, out, 16);
            }
        });
    }
    // Group j / 16 (j a multiple of 16) of head g of batch row b.
    const std::uint32_t* at(std::int64_t b, std::int64_t g, std::int64_t j, std::int64_t hkv) const {
        return buffer.words() + ((b * hkv + g) * groups + j / 16) * pairs * 16;
    }
};

// s[r * ss + 16 G + i] = scale times the sum over pairs of query row r
// (q + r * pairs) times key 16 G + i of the groups at k, for r < R and G < NV.
template <int R, int NV>
__attribute__((target("avx512f,avx512bf16"))) void score_tile(const std::uint32_t* q, const std::uint32_t* k,
                                                              std::int64_t pairs, float scale, float* s,
                                                              std::int64_t ss) {
    __m512 acc[R][NV];
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < NV; ++g) acc[r][g] = _mm512_setzero_ps();
    for (std::int64_t t = 0; t < pairs; ++t) {
        __m512bh kv[NV];
        for (int g = 0; g < NV; ++g) kv[g] = (__m512bh)_mm512_loadu_si512(k + (g * pairs + t) * 16);
        for (int r = 0; r < R; ++r) {
            const __m512bh w = (__m512bh)_mm512_set1_epi32(static_cast<int>(q[r * pairs + t]));
            for (int g = 0; g < NV; ++g) acc[r][g] = _mm512_dpbf16_ps(acc[r][g], kv[g], w);
        }
    }
    const __m512 sc = _mm512_set1_ps(scale);
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < NV; ++g) _mm512_storeu_ps(s + r * ss + 16 * g, _mm512_mul_ps(acc[r][g], sc));
}

// o_r[c] = o_r[c] * alpha[r] + sum over j < n of p_r[j] * v[j * vs + c]
// for r < R and c < 16 CV, with p_r = p + r * ps and o_r = o + r * os.
template <int R, int CV>
__attribute__((target("avx512f"))) void value_tile(const float* p, std::int64_t ps, const float* alpha,
                                                   const float* v, std::int64_t vs, std::int64_t n, float* o,
                                                   std::int64_t os) {
    __m512 acc[R][CV];
    for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_set1_ps(alpha[r]);
        for (int c = 0; c < CV; ++c) acc[r][c] = _mm512_mul_ps(_mm512_loadu_ps(o + r * os + 16 * c), a);
    }
    for (std::int64_t j = 0; j < n; ++j) {
        __m512 vv[CV];
        for (int c = 0; c < CV; ++c) vv[c] = _mm512_loadu_ps(v + j * vs + 16 * c);
        for (int r = 0; r < R; ++r) {
            const __m512 w = _mm512_set1_ps(p[r * ps + j]);
            for (int c = 0; c < CV; ++c) acc[r][c] = _mm512_fmadd_ps(w, vv[c], acc[r][c]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < CV; ++c) _mm512_storeu_ps(o + r * os + 16 * c, acc[r][c]);
}

// The tiles of every size up to the largest, [rows - 1][columns - 1].
template <template <int, int> class Tile, int R, int... C>
constexpr auto tile_row(std::integer_sequence<int, C...>) {
    return std::array{Tile<R, C + 1>::run...};
}
template <template <int, int> class Tile, int Cols, int... R>
constexpr auto tile_table(std::integer_sequence<int, R...>) {
    return std::array{tile_row<Tile, R + 1>(std::make_integer_sequence<int, Cols>())...};
}
template <int R, int C>
struct ScoreTile {
    static constexpr auto run = score_tile<R, C>;
};
template <int R, int C>
struct ValueTile {
    static constexpr auto run = value_tile<R, C>;
};
constexpr auto score_tiles =
    tile_table<ScoreTile, score_tile_groups>(std::make_integer_sequence<int, score_tile_rows>());
constexpr auto value_tiles =
    tile_table<ValueTile, value_tile_vectors>(std::make_integer_sequence<int, value_tile_rows>());
// Scaled scores [rows, 16 groups] at s (row stride ss) of query pairs q
// against key groups k: each tile of key groups against every tile of rows.
void dot_scores_of(const std::uint32_t* q, std::int64_t rows, const std::uint32_t* k, std::int64_t groups,
                   std::int64_t pairs, float scale, float* s, std::int64_t ss) {
    for (std::int64_t g = 0; g < groups; g += score_tile_groups) {
        const std::int64_t w = std::min<std::int64_t>(score_tile_groups, groups - g);
        for (std::int64_t r = 0; r < rows; r += score_tile_rows) {
            const std::int64_t h = std::min<std::int64_t>(score_tile_rows, rows - r);
            score_tiles[h - 1][w - 1](q + r * pairs, k + g * pairs * 16, pairs, scale, s + r * ss + 16 * g, ss);
        }
    }
}

// o rows [0, rows) (stride os, dvp values, a multiple of 16) rescaled by
// alpha and given the weights p (stride ps) of the n value rows v (stride vs).
void dot_values_of(const float* p, std::int64_t ps, const float* alpha, std::int64_t rows, const float* v,
                   std::int64_t vs, std::int64_t n, std::int64_t dvp, float* o, std::int64_t os) {
    for (std::int64_t c = 0; c < dvp; c += 16 * value_tile_vectors) {
        const std::int64_t w = std::min<std::int64_t>(value_tile_vectors, (dvp - c) / 16);
        for (std::int64_t r = 0; r < rows; r += value_tile_rows) {
            const std::int64_t h = std::min<std::int64_t>(value_tile_rows, rows - r);
            value_tiles[h - 1][w - 1](p + r * ps, ps, alpha + r, v + c, vs, n, o + r * os + c, os);
        }
    }
}

// The float32 path's scaled scores [rows, n] at s of the float32 query
// rows q against keys [j0, j0 + n) of head g (converted into kf).
void sgemm_scores(const Problem& p, const array& k, const Strides4& ks, std::int64_t b, std::int64_t g,
                  std::int64_t j0, std::int64_t n, const float* q, std::int64_t rows, float* kf, float* s) {
    rows_to_floats(k, ks, b, g, j0, n, p.d, kf, p.d);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(n),
                static_cast<int>(p.d), p.scale, q, static_cast<int>(p.d), kf, static_cast<int>(p.d), 0.0f, s,
                static_cast<int>(n));
}

// The float32 path's weighted values: o rows [0, rows) (dv values each)
// rescaled by alpha, then given the weights p [rows, n] of the value rows v.
void sgemm_values(const float* p, const float* alpha, std::int64_t rows, const float* v, std::int64_t n,
                  std::int64_t dv, float* o) {
    const auto& kern = simd::kernels();
    // The rescale weighs no values.
    for (std::int64_t r = 0; r < rows; ++r)
        if (alpha[r] != 1.0f) kern.weighted_rows(p, n, 1, v, simd::Elem::f32, dv, 0, dv, alpha[r], o + r * dv, dv);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(dv),
                static_cast<int>(n), 1.0f, p, static_cast<int>(n), v, static_cast<int>(dv), 1.0f, o,
                static_cast<int>(dv));
}

void prefill(const Problem& p) {
    // Query rows per task: nq positions times the group's heads, about
    // prefill_block_rows in all.
    const std::int64_t nq = std::min(p.len, std::max<std::int64_t>(prefill_block_rows / p.rep, 16));
    const std::int64_t qblocks = (p.len + nq - 1) / nq;
    const std::int64_t tasks = p.batch * p.hkv * qblocks;
    const std::int64_t rows = p.rep * nq;
    const bool dots = dot_scores(p);
    // On the dot-product path: pairs per row, and value rows padded with
    // zeros to whole vectors.
    const std::int64_t pairs = p.d / 2, ov = dots ? round16(p.dv) : p.dv;
    std::optional<KeyPairs> key_pairs, shared_pairs;
    if (dots) key_pairs.emplace(p.k, p.ks, p.batch, p.hkv, p.keys, p.d);
    if (dots && p.k2.valid()) shared_pairs.emplace(p.k2, p.ks2, 1, p.hkv, p.keys2, p.d);

    // Largest tasks (last query blocks, under a causal mask) first.
    std::atomic<std::int64_t> next_task{0};
    parallel_for(std::min<std::int64_t>(tasks, thread_count()), 1, [&](std::int64_t, std::int64_t) {
        const auto& kern = simd::kernels();
        std::vector<float> qf(dots ? 0 : rows * p.d), kf(dots ? 0 : key_block * p.d), vf(key_block * ov),
            s(rows * key_block), o(rows * ov), m(rows), l(rows), alpha(rows);
        std::vector<std::uint32_t> qw(dots ? rows * pairs : 0);
        for (std::int64_t t = next_task++; t < tasks; t = next_task++) {
            const std::int64_t qb = qblocks - 1 - t / (p.batch * p.hkv), g = t % p.hkv, b = (t / p.hkv) % p.batch;
            const std::int64_t i0 = qb * nq, nrows = std::min(nq, p.len - i0), m_rows = p.rep * nrows;
            // Row r: position i0 + r / rep of head g * rep + r % rep, so the
            // rows that see a key are a suffix.
            auto head = [&](std::int64_t r) { return g * p.rep + r % p.rep; };
            auto pos = [&](std::int64_t r) { return i0 + r / p.rep; };
            for (std::int64_t r = 0; r < m_rows; ++r) {
                if (dots) std::memcpy(qw.data() + r * pairs, base(p.q) + p.qs.at(b, head(r), pos(r)) * 2, p.d * 2);
                else p.query_floats(b, head(r), pos(r), qf.data() + r * p.d);
            }
            std::fill_n(o.data(), m_rows * ov, 0.0f);
            std::fill_n(m.data(), m_rows, neg_inf);
            std::fill_n(l.data(), m_rows, 0.0f);
            // Keys before `diagonal` are visible to every row; past it, the
            // causal triangle is taken in small blocks so few hidden scores
            // are computed.
            // With fewer keys than query rows, the first rows see none.
            const std::int64_t key_end =
                p.causal ? std::clamp<std::int64_t>(p.shift + i0 + nrows, 0, p.keys) : p.keys + p.keys2;
            // (On the dot-product path blocks start at whole groups of keys.)
            const std::int64_t seen = p.causal ? std::clamp<std::int64_t>(p.shift + i0, 0, key_end) : key_end;
            const std::int64_t diagonal = dots && seen < key_end ? seen / 16 * 16 : seen;
            for (std::int64_t j0 = 0; j0 < key_end;) {
                // A block reads the row's own keys or the shared ones, never both.
                const std::int64_t limit = j0 < p.keys ? std::min(diagonal, p.keys) : diagonal;
                const std::int64_t n = j0 < diagonal ? std::min(key_block, limit - j0)
                                                     : std::min(diagonal_block, key_end - j0);
                const bool shared = j0 >= p.keys;
                const array& kk = shared ? p.k2 : p.k;
                const array& vv = shared ? p.v2 : p.v;
                const Strides4& kst = shared ? p.ks2 : p.ks;
                const Strides4& vst = shared ? p.vs2 : p.vs;
                const std::int64_t kb = shared ? 0 : b, kj = shared ? j0 - p.keys : j0;
                const std::int64_t r0 = p.causal ? std::clamp<std::int64_t>(j0 - p.shift - i0, 0, nrows) * p.rep : 0;
                const std::int64_t mr = m_rows - r0;
                // Row stride of the scores.
                const std::int64_t ns = dots ? round16(n) : n;
                if (dots)
                    dot_scores_of(qw.data() + r0 * pairs, mr, (shared ? shared_pairs : key_pairs)->at(kb, g, kj, p.hkv),
                                  ns / 16, pairs, p.scale, s.data(), ns);
                else sgemm_scores(p, kk, kst, kb, g, kj, n, qf.data() + r0 * p.d, mr, kf.data(), s.data());
                rows_to_floats(vv, vst, kb, g, kj, n, p.dv, vf.data(), ov);
                for (std::int64_t r = r0; r < m_rows; ++r) {
                    float* sr = s.data() + (r - r0) * ns;
                    p.finish_scores(b, head(r), pos(r), j0, n, 1.0f, sr);
                    alpha[r] = kern.softmax_step(sr, n, &m[r], &l[r]);
                }
                if (dots)
                    dot_values_of(s.data(), ns, alpha.data() + r0, mr, vf.data(), ov, n, ov, o.data() + r0 * ov, ov);
                else sgemm_values(s.data(), alpha.data() + r0, mr, vf.data(), n, p.dv, o.data() + r0 * p.dv);
                j0 += n;
            }
            for (std::int64_t r = 0; r < m_rows; ++r) {
                float inv = l[r] > 0.0f ? 1.0f / l[r] : 0.0f;
                float* orow = o.data() + r * ov;
                for (std::int64_t c = 0; c < p.dv; ++c) orow[c] *= inv;
                floats_to(orow, p.out_row(b, head(r), pos(r)), p.out.dtype(), p.dv);
            }
        }
    });
}

}  // namespace

void sdpa_kernel(const array& q, const array& k, const array& v, float scale, bool causal, const array& mask,
                 array& out) {
    allocate(out);
    if (out.size() == 0) return;
    Problem p(q, k, v, mask, scale, causal, out);
    if (p.len <= decode_rows) decode({&p});
    else prefill(p);
}

void sdpa_shared_kernel(const array& q, const array& k, const array& v, const array& k2, const array& v2, float scale,
                        array& out) {
    allocate(out);
    if (out.size() == 0) return;
    prefill(Problem(q, k, v, array(), scale, false, out, k2, v2));
}

void sdpa_rows_kernel(const array& q, const std::vector<array>& keys, const std::vector<array>& values, float scale,
                      array& out) {
    allocate(out);
    if (out.size() == 0) return;
    // Row b of q and of out (allocated, not yet complete) as arrays of their
    // own over the same storage.
    auto row = [](const array& a, std::int64_t b) {
        const ArrayDesc& d = a.desc();
        Shape s = d.shape;
        s[0] = 1;
        return make_leaf(d.dtype, s, d.strides, d.offset + b * d.strides[0], d.data);
    };
    // Problems hold references: every vector keeps its elements in place.
    const std::size_t B = keys.size();
    std::vector<array> q_rows, out_rows;
    std::vector<Problem> problems;
    std::vector<const Problem*> all;
    q_rows.reserve(B), out_rows.reserve(B), problems.reserve(B);
    const array none;
    for (std::size_t b = 0; b < B; ++b) {
        q_rows.push_back(row(q, static_cast<std::int64_t>(b)));
        out_rows.push_back(row(out, static_cast<std::int64_t>(b)));
        all.push_back(&problems.emplace_back(q_rows[b], keys[b], values[b], none, scale, false, out_rows[b]));
    }
    decode(all);
}

}  // namespace mx::detail
