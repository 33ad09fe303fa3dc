/*
 * Multiplies and accumulates float rows in fixed-width vector lanes. For dot products the queries
 * are first transposed, so that one lane holds one query and a single row is matched against all
 * of them at once, lane h adding its products in order of i. Other kernels add scaled rows,
 * accumulate weighted rows for several heads and multiply by the positive part of a row. Each
 * public kernel picks an AVX-512, AVX2 or scalar build of the same inlined body by the current
 * ISA; the transposition and the lane count are plain code.
 */
#include "keel/cpu/keel_lane_dots.h"

#include "keel/cpu/keel_cpu_isa.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;
// Lanes at any float boundary: loads and stores through it need no alignment.
typedef float Lanes __attribute__((vector_size(keel_lane_block * sizeof(float)), aligned(4), may_alias));

// The reference covers a full block, so p must have keel_lane_block floats behind it even if fewer
// of them matter.
inline const Lanes& lanesAt(const float* p) { return *reinterpret_cast<const Lanes*>(p); }
inline Lanes& lanesAt(float* p) { return *reinterpret_cast<Lanes*>(p); }

// Four blocks of lanes side by side, so four independent sums are in flight.
inline __attribute__((always_inline)) void fourBlockDots(float* out, const float* q_t, u64 lanes, const float* row,
                                                         u64 width) {
    Lanes a = {}, b = {}, c = {}, d = {};
    for (u64 i = 0; i < width; ++i) {
        // Element i of all queries lies in one run of lanes floats, so stepping i moves down the
        // queries while the lanes stay side by side.
        const float* q = q_t + i * lanes;
        const float x = row[i];
        a = a + lanesAt(q) * x;
        b = b + lanesAt(q + keel_lane_block) * x;
        c = c + lanesAt(q + 2 * keel_lane_block) * x;
        d = d + lanesAt(q + 3 * keel_lane_block) * x;
    }
    // The sums start from zero and replace what out held; nothing is accumulated across calls.
    lanesAt(out) = a;
    lanesAt(out + keel_lane_block) = b;
    lanesAt(out + 2 * keel_lane_block) = c;
    lanesAt(out + 3 * keel_lane_block) = d;
}

inline __attribute__((always_inline)) void oneBlockDots(float* out, const float* q_t, u64 lanes, const float* row,
                                                        u64 width) {
    Lanes a = {};
    for (u64 i = 0; i < width; ++i) a = a + lanesAt(q_t + i * lanes) * row[i];
    lanesAt(out) = a;
}

inline __attribute__((always_inline)) void laneDots(float* out, const float* q_t, u64 lanes, const float* row,
                                                    u64 width) {
    // Six blocks are done as one group of four and then two single ones. lanes must be a multiple
    // of keel_lane_block, as keel_lanes_for returns it, since the last step reads and writes a
    // whole block. out receives all lanes, the padding included.
    u64 b = 0;
    for (; b + 4 * keel_lane_block <= lanes; b += 4 * keel_lane_block)
        fourBlockDots(out + b, q_t + b, lanes, row, width);
    for (; b < lanes; b += keel_lane_block) oneBlockDots(out + b, q_t + b, lanes, row, width);
}

// Four rows against four blocks of lanes: each of the sixteen sums takes
// fourBlockDots' steps, and a pass over the queries serves four rows.
inline __attribute__((always_inline)) void fourRowsFourBlocks(float* out, u64 out_stride, const float* q_t, u64 lanes,
                                                              const float* const* rows, u64 width) {
    Lanes acc[keel_lane_rows][4] = {};
    for (u64 i = 0; i < width; ++i) {
        const float* q = q_t + i * lanes;
        // The four query blocks are loaded once for each i and then used by every row, where
        // separate passes would load them again for each row.
        const Lanes q0 = lanesAt(q), q1 = lanesAt(q + keel_lane_block), q2 = lanesAt(q + 2 * keel_lane_block),
                    q3 = lanesAt(q + 3 * keel_lane_block);
#pragma GCC unroll 4
        for (u64 r = 0; r < keel_lane_rows; ++r) {
            const float x = rows[r][i];
            acc[r][0] = acc[r][0] + q0 * x;
            acc[r][1] = acc[r][1] + q1 * x;
            acc[r][2] = acc[r][2] + q2 * x;
            acc[r][3] = acc[r][3] + q3 * x;
        }
    }
    // Row r's dots start at r x out_stride, with its four blocks one after another.
    for (u64 r = 0; r < keel_lane_rows; ++r)
        for (u64 b = 0; b < 4; ++b) lanesAt(out + r * out_stride + b * keel_lane_block) = acc[r][b];
}

inline __attribute__((always_inline)) void laneDotsRows(float* out, u64 out_stride, const float* q_t, u64 lanes,
                                                        const float* const* rows, u64 count, u64 width) {
    // The joint kernel takes exactly keel_lane_rows rows and whole groups of four blocks. Anything
    // else goes row by row, and a count of 0 writes nothing. out_stride must be at least lanes, or
    // the end of one row's dots would share its place with the start of the next.
    if (count != keel_lane_rows || lanes % (4 * keel_lane_block) != 0) {
        for (u64 r = 0; r < count; ++r) laneDots(out + r * out_stride, q_t, lanes, rows[r], width);
        return;
    }
    for (u64 b = 0; b < lanes; b += 4 * keel_lane_block)
        fourRowsFourBlocks(out + b, out_stride, q_t + b, lanes, rows, width);
}

// Adds w x row to out in place: whole blocks first, then the last n % keel_lane_block elements one
// at a time.
inline __attribute__((always_inline)) void addScaled(float* out, float w, const float* row, u64 n) {
    u64 i = 0;
    for (; i + keel_lane_block <= n; i += keel_lane_block) lanesAt(out + i) = lanesAt(out + i) + lanesAt(row + i) * w;
    for (; i < n; ++i) out[i] = out[i] + w * row[i];
}

// Only the lowest bit of the entry counts: 1 and 3 admit the row, 0 and 2 leave it out. Without an
// allowed array every row takes part.
bool takes(const keel_weighted_rows& t, u64 r) { return t.allowed == nullptr || (t.allowed[r] & 1) != 0; }

// Adds to what acc and den already hold, so the caller sets their starting values and may feed the
// rows in several calls. This form takes any number of heads and any width.
void weightedRowsPlain(float* acc, u64 acc_stride, float* den, u64 heads, u64 width, const keel_weighted_rows& t) {
    for (u64 r = 0; r < t.n; ++r) {
        if (!takes(t, r)) continue;
        const float* row = t.rows + r * t.row_stride;
        const float* w = t.weights + r * t.weight_stride;
        for (u64 h = 0; h < heads; ++h) {
            // A negative weight takes the row out for this head alone. acc and den are skipped
            // together, so den[h] stays the sum of just those weights whose rows went into the
            // head's acc. A weight of zero is not skipped but adds nothing.
            if (w[h] < 0.0f) continue;
            float* a = acc + h * acc_stride;
            for (u64 i = 0; i < width; ++i) a[i] = a[i] + w[h] * row[i];
            den[h] = den[h] + w[h];
        }
    }
}

// Rows ahead of the sums that the block kernel asks the cache for.
constexpr u64 kWeightedAhead = 8;

// keel_weighted_heads heads of a keel_weighted_width slice, their sums in
// registers over all the rows.
inline __attribute__((always_inline)) void weightedRowsBlock(float* acc, u64 acc_stride, float* den,
                                                             const keel_weighted_rows& t) {
    // lo and hi are the two halves of each head's slice. They are loaded here and stored only
    // after the last row, so the heads' slices must not overlap each other or the rows and weights
    // being read.
    constexpr u64 H = keel_weighted_heads;
    static_assert(keel_weighted_width == 2 * keel_lane_block);
    Lanes lo[H], hi[H];
    float d[H];
#pragma GCC unroll 8
    for (u64 h = 0; h < H; ++h) {
        lo[h] = lanesAt(acc + h * acc_stride);
        hi[h] = lanesAt(acc + h * acc_stride + keel_lane_block);
        d[h] = den[h];
    }
    for (u64 r = 0; r < t.n; ++r) {
        // The rows sit a cache row apart or more, out of the prefetcher's reach.
        if (r + kWeightedAhead < t.n) {
            // The request comes before the test of row r, so rows that are left out do not
            // interrupt it. The bound keeps the addresses within the t.n rows: with 10 rows only
            // rows 0 and 1 look ahead, to rows 8 and 9.
            const float* ahead = t.rows + (r + kWeightedAhead) * t.row_stride;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + keel_lane_block);
            __builtin_prefetch(t.weights + (r + kWeightedAhead) * t.weight_stride);
        }
        if (!takes(t, r)) continue;
        const float* row = t.rows + r * t.row_stride;
        const Lanes x_lo = lanesAt(row), x_hi = lanesAt(row + keel_lane_block);
        const float* w = t.weights + r * t.weight_stride;
#pragma GCC unroll 8
        for (u64 h = 0; h < H; ++h) {
            const float wh = w[h];
            // The same rule as in weightedRowsPlain: a negative weight leaves this head's sums and
            // its den alone.
            if (wh < 0.0f) continue;
            lo[h] = lo[h] + x_lo * wh;
            hi[h] = hi[h] + x_hi * wh;
            d[h] = d[h] + wh;
        }
    }
#pragma GCC unroll 8
    for (u64 h = 0; h < H; ++h) {
        lanesAt(acc + h * acc_stride) = lo[h];
        lanesAt(acc + h * acc_stride + keel_lane_block) = hi[h];
        den[h] = d[h];
    }
}

inline __attribute__((always_inline)) void weightedRows(float* acc, u64 acc_stride, float* den, u64 heads,
                                                        u64 width, const keel_weighted_rows& t) {
    // The block form has its head count and width fixed at compile time; every other shape takes
    // the general loops. Both add the rows in the same order.
    if (heads == keel_weighted_heads && width == keel_weighted_width)
        weightedRowsBlock(acc, acc_stride, den, t);
    else
        weightedRowsPlain(acc, acc_stride, den, heads, width, t);
}

// The shared body is forced inline into each of these wrappers and so compiled for the target
// named there. The dispatching switches at the end keep a wrapper from running on a CPU without
// its instructions.
__attribute__((target("avx512f"))) void weightedRowsAvx512(float* acc, u64 acc_stride, float* den, u64 heads,
                                                            u64 width, const keel_weighted_rows& t) {
    weightedRows(acc, acc_stride, den, heads, width, t);
}

__attribute__((target("avx2"))) void weightedRowsAvx2(float* acc, u64 acc_stride, float* den, u64 heads, u64 width,
                                                       const keel_weighted_rows& t) {
    weightedRows(acc, acc_stride, den, heads, width, t);
}

void weightedRowsScalar(float* acc, u64 acc_stride, float* den, u64 heads, u64 width, const keel_weighted_rows& t) {
    weightedRows(acc, acc_stride, den, heads, width, t);
}

// out[i] = w[i] x max(d[i], 0). With w = 2, a d of 3 gives 6 and a d of -1 gives 0.
inline __attribute__((always_inline)) void positiveProducts(float* out, const float* w, const float* d, u64 n) {
    u64 i = 0;
    for (; i + keel_lane_block <= n; i += keel_lane_block) {
        const Lanes x = lanesAt(d + i), zero = {};
        // The comparison selects lane by lane. It is false for a NaN in d, which therefore counts
        // as 0, in the tail loop as well.
        lanesAt(out + i) = lanesAt(w + i) * (x > zero ? x : zero);
    }
    for (; i < n; ++i) out[i] = w[i] * (d[i] > 0.0f ? d[i] : 0.0f);
}

__attribute__((target("avx512f"))) void positiveProductsAvx512(float* out, const float* w, const float* d, u64 n) {
    positiveProducts(out, w, d, n);
}

__attribute__((target("avx2"))) void positiveProductsAvx2(float* out, const float* w, const float* d, u64 n) {
    positiveProducts(out, w, d, n);
}

// The scalar build uses the same vector types; the compiler breaks their operations down to what
// the baseline target offers.
void positiveProductsPlain(float* out, const float* w, const float* d, u64 n) { positiveProducts(out, w, d, n); }

__attribute__((target("avx512f"))) void addScaledAvx512(float* out, float w, const float* row, u64 n) {
    addScaled(out, w, row, n);
}

__attribute__((target("avx2"))) void addScaledAvx2(float* out, float w, const float* row, u64 n) {
    addScaled(out, w, row, n);
}

void addScaledPlain(float* out, float w, const float* row, u64 n) { addScaled(out, w, row, n); }

__attribute__((target("avx512f"))) void laneDotsAvx512(float* out, const float* q_t, u64 lanes, const float* row,
                                                        u64 width) {
    laneDots(out, q_t, lanes, row, width);
}

__attribute__((target("avx2"))) void laneDotsAvx2(float* out, const float* q_t, u64 lanes, const float* row,
                                                   u64 width) {
    laneDots(out, q_t, lanes, row, width);
}

void laneDotsPlain(float* out, const float* q_t, u64 lanes, const float* row, u64 width) {
    laneDots(out, q_t, lanes, row, width);
}

__attribute__((target("avx512f"))) void laneDotsRowsAvx512(float* out, u64 out_stride, const float* q_t, u64 lanes,
                                                            const float* const* rows, u64 count, u64 width) {
    laneDotsRows(out, out_stride, q_t, lanes, rows, count, width);
}

__attribute__((target("avx2"))) void laneDotsRowsAvx2(float* out, u64 out_stride, const float* q_t, u64 lanes,
                                                       const float* const* rows, u64 count, u64 width) {
    laneDotsRows(out, out_stride, q_t, lanes, rows, count, width);
}

void laneDotsRowsPlain(float* out, u64 out_stride, const float* q_t, u64 lanes, const float* const* rows, u64 count,
                       u64 width) {
    laneDotsRows(out, out_stride, q_t, lanes, rows, count, width);
}

}  // namespace

// Rounds n up to whole blocks. If a block were 16 lanes, 17 queries would take 32 and 16 would
// take 16; no queries take none.
std::uint64_t keel_lanes_for(std::uint64_t n) { return (n + keel_lane_block - 1) / keel_lane_block * keel_lane_block; }

void keel_transpose_queries(float* q_t, const float* q, std::uint64_t n, std::uint64_t width, std::uint64_t first,
                            std::uint64_t end) {
    // Queries first to end - 1 go into their own lanes, so separate ranges can be filled
    // independently. Only the range that ends at n also fills the padding.
    const u64 lanes = keel_lanes_for(n), pad_end = end == n ? lanes : end;
    for (u64 i = 0; i < width; ++i) {
        float* dst = q_t + i * lanes;
        for (u64 h = first; h < end; ++h) dst[h] = q[h * width + i];
        // Zeroed padding gives the spare lanes defined values, since the dot kernels read whole
        // blocks and compute those lanes like the others.
        for (u64 h = end; h < pad_end; ++h) dst[h] = 0.0f;
    }
}

// Writes the dot of row with each query to out, which needs room for lanes floats and not just for
// the number of queries. q_t is laid out as keel_transpose_queries leaves it, with the same lanes.
void keel_lane_dots(float* out, const float* q_t, std::uint64_t lanes, const float* row, std::uint64_t width) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: laneDotsAvx512(out, q_t, lanes, row, width); return;
        case keel_cpu_isa::avx2: laneDotsAvx2(out, q_t, lanes, row, width); return;
        case keel_cpu_isa::scalar: laneDotsPlain(out, q_t, lanes, row, width); return;
    }
}

void keel_lane_dots_rows(float* out, std::uint64_t out_stride, const float* q_t, std::uint64_t lanes,
                         const float* const* rows, std::uint64_t count, std::uint64_t width) {
    // Fewer rows than keel_lane_rows are accepted and done one at a time, so a caller can pass the
    // remainder of its rows without a case of its own.
    if (count > keel_lane_rows) keel_die("more rows than one lane pass takes");
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: laneDotsRowsAvx512(out, out_stride, q_t, lanes, rows, count, width); return;
        case keel_cpu_isa::avx2: laneDotsRowsAvx2(out, out_stride, q_t, lanes, rows, count, width); return;
        case keel_cpu_isa::scalar: laneDotsRowsPlain(out, out_stride, q_t, lanes, rows, count, width); return;
    }
}

void keel_add_scaled_row(float* out, float w, const float* row, std::uint64_t n) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: addScaledAvx512(out, w, row, n); return;
        case keel_cpu_isa::avx2: addScaledAvx2(out, w, row, n); return;
        case keel_cpu_isa::scalar: addScaledPlain(out, w, row, n); return;
    }
}

// den has one entry for each head, and each head's slice of width floats starts acc_stride after
// the one before. The fast block form is chosen inside, after the ISA, so callers gain from
// cutting their work into keel_weighted_heads by keel_weighted_width pieces.
void keel_add_weighted_rows(float* acc, std::uint64_t acc_stride, float* den, std::uint64_t heads,
                            std::uint64_t width, const keel_weighted_rows& rows) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: weightedRowsAvx512(acc, acc_stride, den, heads, width, rows); return;
        case keel_cpu_isa::avx2: weightedRowsAvx2(acc, acc_stride, den, heads, width, rows); return;
        case keel_cpu_isa::scalar: weightedRowsScalar(acc, acc_stride, den, heads, width, rows); return;
    }
}

// Handles any n, and overwrites out instead of adding to it.
void keel_positive_products(float* out, const float* w, const float* d, std::uint64_t n) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: positiveProductsAvx512(out, w, d, n); return;
        case keel_cpu_isa::avx2: positiveProductsAvx2(out, w, d, n); return;
        case keel_cpu_isa::scalar: positiveProductsPlain(out, w, d, n); return;
    }
}
