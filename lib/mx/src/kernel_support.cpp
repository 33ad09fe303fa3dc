// The public face of the worker pool, the instruction-set choice and the SIMD
// row kernels: each call goes to the kernels of the current set.
#include "mx/kernel_support.h"

#include <algorithm>
#include <atomic>

#include "read_ahead.h"
#include "simd/simd.h"
#include "thread_pool.h"
#include "weight_gemm.h"

namespace mx::cpu {
namespace {

// Translates public arguments (dtypes, packed rows) into the SIMD layer's own descriptors and
// forwards them to the table that simd::kernels() returns. The table is looked up again on each
// call, so no kernel choice is stored here. lane_order_qmv does more: it checks its arguments,
// reorders x into a buffer owned by the calling thread, then lets the pool's threads work through
// the columns. The interleaved index functions are plain arithmetic giving the position of one
// value in the interleaved order.
simd::ScaleType scale_type_of(Dtype t) {
    if (t == bfloat16) return simd::ScaleType::bf16;
    if (t == float16) return simd::ScaleType::f16;
    return simd::ScaleType::f32;
}

// The packed rows as the row kernels take them.
simd::QmvArgs packed_args(const PackedRows& rows) {
    simd::QmvArgs a;
    a.w = rows.w;
    a.w_stride = rows.w_stride;
    a.scales = rows.scales;
    a.biases = rows.biases;
    a.s_stride = rows.s_stride;
    a.scale_type = scale_type_of(rows.scale_type);
    a.group = rows.group;
    // Any width other than 4 is taken as 8 bits, so callers must pass only those two.
    a.format = rows.bits == 4 ? simd::QFormat::affine4 : simd::QFormat::affine8;
    return a;
}

}  // namespace

int thread_count() { return detail::thread_count(); }
void set_thread_count(int n) { detail::set_thread_count(n); }
void set_read_ahead(bool on) { detail::set_read_ahead_enabled(on); }

Isa current_isa() { return simd::kernels().isa; }
bool use_isa(Isa isa) { return simd::use_isa(isa); }

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::avx2: return "avx2";
        case Isa::avx512: return "avx512";
        case Isa::avx512_bf16: return "avx512-bf16";
        // Leaves the switch so that the return below also serves a value outside the enum.
        case Isa::scalar: break;
    }
    return "scalar";
}

bool has_dot_kernels() { return simd::kernels().dot_key_scores != nullptr; }
bool use_amx_tiles(bool on) { return detail::use_amx_tiles(on); }

// Returns false without touching out when a dtype has no SIMD element type, and the caller must
// then compute the row another way. w may be null: w_type is then ignored and f32 merely fills the
// argument.
bool rms_norm_row(const void* x, Dtype x_type, const void* w, Dtype w_type, float eps, std::int64_t d, void* out,
                  Dtype out_type) {
    const auto xt = simd::elem_of(x_type), ot = simd::elem_of(out_type);
    const auto wt = w ? simd::elem_of(w_type) : simd::Elem::f32;
    if (!xt || !wt || !ot) return false;
    simd::kernels().rms_norm_row(x, *xt, w, *wt, eps, d, out, *ot);
    return true;
}

float softmax_step(float* s, std::int64_t n, float* m, float* l) { return simd::kernels().softmax_step(s, n, m, l); }

void pair_order(const float* q, std::int64_t rows, std::int64_t d, float* out) { simd::pair_order(q, rows, d, out); }

void packed_key_scores(const float* q, std::int64_t rows, const PackedRows& k, std::int64_t d, std::int64_t n,
                       float* s, std::int64_t s_stride) {
    simd::kernels().quant_key_scores(q, rows, packed_args(k), d, n, s, s_stride);
}

void packed_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const PackedRows& v,
                          std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride) {
    simd::kernels().quant_weighted_rows(p, p_stride, rows, packed_args(v), n, dv, acc, acc_stride);
}

QueryDigits query_digits(const float* q, std::int64_t rows, std::int64_t d, int bits, int group) {
    return simd::query_digits(q, rows, d, bits, group);
}

// The table entry is called unchecked and is null for sets without dot kernels, so
// has_dot_kernels() must hold first.
void dot_key_scores(const QueryDigits& q, std::int64_t rows, const PackedRows& k, std::int64_t d, std::int64_t n,
                    float* s, std::int64_t s_stride) {
    simd::kernels().dot_key_scores(q, rows, packed_args(k), d, n, s, s_stride);
}

void dot_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const PackedRows& v,
                       std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride) {
    simd::kernels().dot_weighted_rows(p, p_stride, rows, packed_args(v), n, dv, acc, acc_stride);
}

bool lane_order_qmv(const LaneOrderProduct& p) {
    const auto xt = simd::elem_of(p.x_type), st = simd::elem_of(p.scales_type), bt = simd::elem_of(p.biases_type),
               yt = simd::elem_of(p.y_type);
    // k must be a whole number of groups, and each part needs at least 8 values of it: k = 64
    // allows at most 8 parts. A refused product returns false before anything is written.
    const bool group = (p.group == 32 || p.group == 64 || p.group == 128) && p.k > 0 && p.k % p.group == 0;
    if (!xt || !st || !bt || !yt || !group || p.m < 2 || p.m > 7 || p.n < 0 || p.parts < 1 || p.parts > p.k / 8)
        return false;
    simd::LaneQmvArgs a;
    a.m = p.m;
    a.k = p.k;
    a.w = p.w;
    a.scales = p.scales;
    a.biases = p.biases;
    a.scale_type = *st;
    a.bias_type = *bt;
    a.group = p.group;
    a.parts = p.parts;
    a.y = p.y;
    a.y_stride = p.n;
    a.y_type = *yt;
    const simd::Kernels& kernels = simd::kernels();
    // On the calling thread, reused by its next call.
    thread_local std::vector<float> lanes;
    lanes.resize(static_cast<std::size_t>(simd::lane_order_size(a)));
    kernels.lane_order(a, p.x, *xt, lanes.data());
    // Set only now, since lane_order has just filled the buffer. Workers must reach it through
    // a.x: naming the thread_local vector inside the task would give each worker its own.
    a.x = lanes.data();
    // Threads take tiles of columns as they finish (a core busy elsewhere
    // delays no one), about eight tiles per thread.
    const int threads = detail::thread_count();
    // Rounded down to an even width, at least 16. With n = 1000 and 4 threads, 1000 / 32 = 31
    // becomes 30; with n = 100 and 8 threads the minimum of 16 applies.
    const std::int64_t tile = std::max<std::int64_t>(16, p.n / (8 * threads) / 2 * 2);
    std::atomic<std::int64_t> next{0};
    detail::parallel_for(std::min<std::int64_t>(threads, (p.n + tile - 1) / tile), 1, [&](std::int64_t, std::int64_t) {
        // The task ignores its index range and draws from the shared counter until the columns run
        // out. fetch_add hands each start to one thread only, and the last tile is cut at n.
        for (std::int64_t j = next.fetch_add(tile); j < p.n; j = next.fetch_add(tile))
            kernels.lane_qmv(a, j, std::min<std::int64_t>(p.n, j + tile));
    });
    return true;
}

// The interleaved order: groups of 32 values, runs of 16 groups, blocks of
// 4 values of each group of a run.
constexpr int group_size = 32, run_groups = 16;

// Position of value k of group g in a row of n values. For n = 1024, g = 17, k = 5: the run starts
// at 512, the block adds 64, the group's place in the run 4 and the value's place in the block 1,
// giving 581.
std::int64_t interleaved_byte_index(std::int64_t n, std::int64_t g, int k) {
    // Groups after the last full run stay in plain order: n = 600 has 18 groups, so groups 16 and
    // 17 are not interleaved.
    if (g >= n / group_size / run_groups * run_groups) return g * group_size + k;
    return g / run_groups * run_groups * group_size + k / 4 * 64 + g % run_groups * 4 + k % 4;
}

// Same runs and blocks as the byte order, but a block's even values fill its first 32 places and
// the odd ones the next 32, so k and k + 2 of a group are neighbours. For n = 1024, g = 17, k = 5
// this gives 512 + 64 + 32 + 2 + 0 = 610.
std::int64_t interleaved_word_index(std::int64_t n, std::int64_t g, int k) {
    if (g >= n / group_size / run_groups * run_groups) return g * group_size + k;
    return g / run_groups * run_groups * group_size + k / 4 * 64 + k % 2 * 32 + g % run_groups * 2 + k % 4 / 2;
}

void interleaved_row_sums(const std::uint8_t* codes, const std::uint16_t* scales, const InterleavedWords& x,
                          std::int64_t r0, std::int64_t r1, float* dot, float* weighted) {
    simd::kernels().interleaved_rows(codes, scales, x, r0, r1, dot, weighted);
}

}  // namespace mx::cpu
