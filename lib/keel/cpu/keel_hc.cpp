/*
 * Mixes a token's H parallel streams around a layer half: the pre step condenses them to one row
 * and derives the mixing weights, and the post step uses those weights to spread the half's output
 * over the streams again. The post and comb arrays filled by pre must therefore live until the
 * matching post. The column kernels have a plain form and a 16-lane form built for AVX2 and
 * AVX-512, chosen at run time, with the same fused steps in the same order. The batch workers
 * apply both steps to independent positions.
 */
#include "keel/cpu/keel_hc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u64 = std::uint64_t;

// Added to the pre weights and the softmax entries, and to each row or column sum before it is
// inverted, so that a sum of zero still gives a finite factor.
constexpr float kHcEps = 1e-6f;
// 2H logits for pre and post and H x H for the matrix: 16 + 64 = 80 at eight streams, of which
// four streams use 8 + 16 = 24.
constexpr std::uint32_t kMaxMix = 2 * KEEL_MAX_HC + KEEL_MAX_HC * KEEL_MAX_HC;

const float* f32Of(const keel_model* model, const keel_tensor* t) {
    return reinterpret_cast<const float*>(model->base + t->offset);
}

// Each of fn's dims[1] rows gives one logit from the dims[0] values of tmp. The serial branch
// calls the same worker directly over all the rows, for a caller that is itself a pool job.
void projectLogits(const keel_model* model, const keel_tensor* fn, const float* tmp, float* logits, bool serial) {
    if (fn->type != KEEL_TYPE_F16 || fn->n_dims != 2) keel_die("expected a 2D F16 tensor");
    matvec_dense_task task{logits, model->base + fn->offset, tmp, fn->dims[0]};
    if (serial)
        matvec_f16_worker(&task, 0, fn->dims[1]);
    else
        keel_parallel_for_min_rows(fn->dims[1], matvec_f16_worker, &task,
                                   matvec_min_rows(fn->dims[0], fn->dims[1]));
}

void columnPass(float* comb, std::uint32_t H) {
    for (std::uint32_t h = 0; h < H; ++h) {
        float d = 0.0f;
        for (std::uint32_t k = 0; k < H; ++k) d += comb[k * H + h];
        const float inv = 1.0f / (d + kHcEps);
        for (std::uint32_t k = 0; k < H; ++k) comb[k * H + h] *= inv;
    }
}

// Turns the last H x H logits into a matrix whose rows and columns both sum to about 1, by scaling
// rows and columns in turn. The column pass comes last, so the column sums are the closer ones.
void sinkhorn(const float* logits, const float* base, float comb_scale, float* comb, std::uint32_t H) {
    for (std::uint32_t k = 0; k < H; ++k) {
        float z[KEEL_MAX_HC], e[KEEL_MAX_HC];
        float m = -1e30f;
        for (std::uint32_t h = 0; h < H; ++h) {
            // The matrix follows the H pre and H post logits, and base has the same layout: with H
            // = 4, source 1 and destination 2 are at 8 + 4 + 2 = 14.
            const std::uint32_t i = 2 * H + k * H + h;
            z[h] = std::fma(logits[i], comb_scale, base[i]);
            m = z[h] > m ? z[h] : m;
        }
        float s = 0.0f;
        for (std::uint32_t h = 0; h < H; ++h) {
            // With the row's maximum subtracted the largest exponent is 0, so exp cannot overflow
            // and the sum s is at least 1.
            e[h] = std::exp(z[h] - m);
            s += e[h];
        }
        const float inv = 1.0f / s;
        for (std::uint32_t h = 0; h < H; ++h) comb[k * H + h] = std::fma(e[h], inv, kHcEps);
    }
    columnPass(comb, H);
    // The softmax and the column pass above count as the first iteration, so the loop starts at 1;
    // settings of 0 and 1 give the same matrix.
    for (std::uint32_t it = 1; it < keel_active_variant.n_sinkhorn_iter; ++it) {
        for (std::uint32_t k = 0; k < H; ++k) {
            float d = 0.0f;
            for (std::uint32_t h = 0; h < H; ++h) d += comb[k * H + h];
            const float inv = 1.0f / (d + kHcEps);
            for (std::uint32_t h = 0; h < H; ++h) comb[k * H + h] *= inv;
        }
        columnPass(comb, H);
    }
}

// The HC post of one position, column j: b is the half's output there.
float postValue(float b, const float* state, const float* post, const float* comb, u64 E, std::uint32_t H,
                std::uint32_t i, u64 j) {
    // Streams are taken in fours, each of the four with a sum of its own, and the rest one by one:
    // H = 6 has one group and then streams 4 and 5.
    const std::uint32_t grouped = H / 4 * 4;
    float v = post[i] * b;
    if (grouped != 0) {
        float a = 0.0f, bb = 0.0f, c = 0.0f;
        for (std::uint32_t k = 0; k < grouped; k += 4) {
            v = std::fma(state[u64{k} * E + j], comb[k * H + i], v);
            a = std::fma(state[u64{k + 1} * E + j], comb[(k + 1) * H + i], a);
            bb = std::fma(state[u64{k + 2} * E + j], comb[(k + 2) * H + i], bb);
            c = std::fma(state[u64{k + 3} * E + j], comb[(k + 3) * H + i], c);
        }
        // The order of these additions decides the rounding. postColumnsLanes folds its sums in
        // the same order, and a change in one must be made in the other to keep their bits equal.
        v = c + (bb + (a + v));
    }
    for (std::uint32_t k = grouped; k < H; ++k) v = std::fma(state[u64{k} * E + j], comb[k * H + i], v);
    return v;
}

// Columns [first, end) of the HC post on one thread; the half's output is
// first_y[j] (+ second_y[j] when given).
struct PostRows {
    float* out;
    const float* first_y;
    const float* second_y;
    const float* state;
    const float* post;
    const float* comb;
    u64 E;
    std::uint32_t H;
};

float halfOutput(const PostRows& r, u64 j) {
    return r.second_y == nullptr ? r.first_y[j] : r.first_y[j] + r.second_y[j];
}

void postColumnsPlain(const PostRows& r, u64 first, u64 end) {
    // Stream i is written before stream i + 1 is computed, and every output stream reads all
    // streams of state, so writing out over state would feed finished values back into the sums.
    for (std::uint32_t i = 0; i < r.H; ++i)
        for (u64 j = first; j < end; ++j)
            r.out[u64{i} * r.E + j] = postValue(halfOutput(r, j), r.state, r.post, r.comb, r.E, r.H, i, j);
}

// Lanes at any float boundary: loads and stores through it need no alignment.
typedef float Lanes __attribute__((vector_size(16 * sizeof(float)), aligned(4), may_alias));
constexpr u64 kLanes = 16;

inline const Lanes& lanesAt(const float* p) { return *reinterpret_cast<const Lanes*>(p); }
inline Lanes& lanesAt(float* p) { return *reinterpret_cast<Lanes*>(p); }

// acc = x * w + acc in every lane, one rounding each (a fused multiply-add).
inline __attribute__((always_inline)) void fmaInto(Lanes& acc, const Lanes& x, float w) {
    for (u64 l = 0; l < kLanes; ++l) acc[l] = __builtin_fmaf(x[l], w, acc[l]);
}

// postValue for 16 columns at once, each lane the same steps.
inline __attribute__((always_inline)) void postColumnsLanes(const PostRows& r, u64 first, u64 end) {
    const u64 E = r.E;
    const std::uint32_t H = r.H, grouped = H / 4 * 4;
    u64 j = first;
    for (; j + kLanes <= end; j += kLanes) {
        Lanes b = lanesAt(r.first_y + j);
        // The two halves are added before the post weight is applied, as in halfOutput.
        if (r.second_y != nullptr) b = b + lanesAt(r.second_y + j);
        for (std::uint32_t i = 0; i < H; ++i) {
            // Shifted by the destination i, so that comb[k * H] below is source k's weight for it.
            const float* comb = r.comb + i;
            Lanes v = b * r.post[i];
            if (grouped != 0) {
                Lanes a = {}, bb = {}, c = {};
                for (std::uint32_t k = 0; k < grouped; k += 4) {
                    fmaInto(v, lanesAt(r.state + u64{k} * E + j), comb[k * H]);
                    fmaInto(a, lanesAt(r.state + u64{k + 1} * E + j), comb[(k + 1) * H]);
                    fmaInto(bb, lanesAt(r.state + u64{k + 2} * E + j), comb[(k + 2) * H]);
                    fmaInto(c, lanesAt(r.state + u64{k + 3} * E + j), comb[(k + 3) * H]);
                }
                v = c + (bb + (a + v));
            }
            for (std::uint32_t k = grouped; k < H; ++k) fmaInto(v, lanesAt(r.state + u64{k} * E + j), comb[k * H]);
            lanesAt(r.out + u64{i} * E + j) = v;
        }
    }
    // The columns that do not fill 16 lanes take the plain form: for 0 to 40 the loop covers 0 to
    // 31 and this call 32 to 39. As both forms take the same steps, the place where a range is
    // split does not change the bits.
    postColumnsPlain(r, j, end);
}

// The lane body is forced inline, so it is compiled with the instruction set named here. The
// function may run only on a CPU that has it, which is why postColumns chooses by the current ISA.
__attribute__((target("avx512f"))) void postColumnsAvx512(const PostRows& r, u64 first, u64 end) {
    postColumnsLanes(r, first, end);
}

__attribute__((target("avx2,fma"))) void postColumnsAvx2(const PostRows& r, u64 first, u64 end) {
    postColumnsLanes(r, first, end);
}

// x[e] = the fused sum over streams h of pre[h] x state[h][e], in stream order.
void preSumPlain(float* x, const float* state, const float* pre, u64 first, u64 E, std::uint32_t H) {
    // Starting at first lets the lane form hand over just its last E % 16 columns; the scalar path
    // starts at 0.
    for (u64 e = first; e < E; ++e) {
        float v = 0.0f;
        for (std::uint32_t h = 0; h < H; ++h) v = std::fma(pre[h], state[h * E + e], v);
        x[e] = v;
    }
}

inline __attribute__((always_inline)) void preSumLanes(float* x, const float* state, const float* pre, u64 E,
                                                       std::uint32_t H) {
    u64 e = 0;
    for (; e + kLanes <= E; e += kLanes) {
        Lanes v = {};
        for (std::uint32_t h = 0; h < H; ++h) fmaInto(v, lanesAt(state + h * E + e), pre[h]);
        lanesAt(x + e) = v;
    }
    preSumPlain(x, state, pre, e, E, H);
}

__attribute__((target("avx512f"))) void preSumAvx512(float* x, const float* state, const float* pre, u64 E,
                                                      std::uint32_t H) {
    preSumLanes(x, state, pre, E, H);
}

__attribute__((target("avx2,fma"))) void preSumAvx2(float* x, const float* state, const float* pre, u64 E,
                                                     std::uint32_t H) {
    preSumLanes(x, state, pre, E, H);
}

void preSum(float* x, const float* state, const float* pre, u64 E, std::uint32_t H) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: preSumAvx512(x, state, pre, E, H); return;
        case keel_cpu_isa::avx2: preSumAvx2(x, state, pre, E, H); return;
        case keel_cpu_isa::scalar: preSumPlain(x, state, pre, 0, E, H); return;
    }
}

void postColumns(const PostRows& r, u64 first, u64 end) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: postColumnsAvx512(r, first, end); return;
        case keel_cpu_isa::avx2: postColumnsAvx2(r, first, end); return;
        case keel_cpu_isa::scalar: postColumnsPlain(r, first, end); return;
    }
}

}  // namespace

void hc_pre_from_state_one_scratch(const keel_model* model, const keel_tensor* fn, const keel_tensor* scale,
                                   const keel_tensor* base, const float* state, float* x, float* post, float* comb,
                                   float* tmp, bool serial) {
    const std::uint32_t H = keel_active_variant.n_hc;
    const u64 E = keel_active_variant.n_embd;
    // Without streams the row is all zeros, and post, comb and tmp are left as they were.
    if (H == 0) {
        std::memset(x, 0, E * sizeof(float));
        return;
    }
    // The H streams are normalised together as one row of H x E values. Only the logits come from
    // this copy; preSum below mixes the streams as they were given.
    keel_rms_norm_row(tmp, state, nullptr, H * E, keel_active_variant.rms_eps);
    float logits[kMaxMix];
    projectLogits(model, fn, tmp, logits, serial);
    const float* s = f32Of(model, scale);
    const float* b = f32Of(model, base);
    // H must not exceed KEEL_MAX_HC, the size of this array and of those in sinkhorn.
    float pre[KEEL_MAX_HC];
    for (std::uint32_t h = 0; h < H; ++h) {
        // A scaled logit of 0 gives a pre weight of 0.5 + 1e-6 and a post weight of 1. s holds one
        // scale for each group of logits: pre, post and, passed to sinkhorn, the matrix.
        pre[h] = 1.0f / (1.0f + std::exp(-(logits[h] * s[0] + b[h]))) + kHcEps;
        post[h] = 2.0f / (1.0f + std::exp(-(logits[H + h] * s[1] + b[H + h])));
    }
    sinkhorn(logits, b, s[2], comb, H);
    preSum(x, state, pre, E, H);
}

void hc_pre_from_state_one(const keel_model* model, const keel_tensor* fn, const keel_tensor* scale,
                           const keel_tensor* base, const float* state, float* x, float* post, float* comb) {
    const u64 n = u64{keel_active_variant.n_hc} * keel_active_variant.n_embd;
    // At least one float is requested, so the allocation is never of size zero.
    auto* tmp = static_cast<float*>(xmalloc((n == 0 ? 1 : n) * sizeof(float)));
    hc_pre_from_state_one_scratch(model, fn, scale, base, state, x, post, comb, tmp, false);
    std::free(tmp);
}

void hc_post_one(float* out, const float* y, const float* state, const float* post, const float* comb, std::uint32_t E,
                 std::uint32_t H) {
    // With no columns or no streams there is nothing to mix, and out stays untouched.
    if (E == 0 || H == 0) return;
    postColumns({out, y, nullptr, state, post, comb, E, H}, 0, E);
}

void hc_pre_norm_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const hc_pre_norm_batch_task*>(task);
    const u64 E = keel_active_variant.n_embd, H = t->H;
    // One temporary serves all positions of the range in turn. It holds row_len floats, which must
    // be H x E because the normalised streams are written to it.
    auto* tmp = static_cast<float*>(xmalloc((t->row_len == 0 ? 1 : t->row_len) * sizeof(float)));
    const float* w = f32Of(t->model, t->norm);
    for (u64 p = first; p < end; ++p) {
        const float* state = t->states + p * t->row_len;
        // When a copy is asked for, the state is saved first and everything after reads the saved
        // row.
        if (t->copy != nullptr) {
            std::memcpy(t->copy + p * t->row_len, state, t->row_len * sizeof(float));
            state = t->copy + p * t->row_len;
        }
        // The projection runs serially because this worker is already a pool job.
        hc_pre_from_state_one_scratch(t->model, t->fn, t->scale, t->base, state, t->x + p * E, t->post + p * H,
                                      t->comb + p * H * H, tmp, true);
        // The row in x stays as HC pre left it; the normalised row goes to its own array.
        keel_rms_norm_row(t->normed + p * E, t->x + p * E, w, E, keel_active_variant.rms_eps);
    }
    std::free(tmp);
}

void hc_post_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const hc_post_batch_task*>(task);
    if (first >= end || t->E == 0 || t->H == 0) return;
    const u64 E = t->E, H = t->H;
    for (u64 p = first; p < end; ++p) {
        // out and residual advance by stride, the half's output by E, post by H and comb by H x H,
        // so positions share no output as long as stride is at least H x E.
        postColumns({t->out + p * t->stride, t->y + p * E, nullptr, t->residual + p * t->stride, t->post + p * H,
                     t->comb + p * H * H, E, t->H},
                    0, E);
    }
}

// As hc_post_batch_worker, but the half's output comes in two parts that are added column by
// column inside the kernel, which saves a pass and a buffer for their sum.
void hc_post_sum_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const hc_post_sum_batch_task*>(task);
    if (first >= end || t->E == 0 || t->H == 0) return;
    const u64 E = t->E, H = t->H;
    for (u64 p = first; p < end; ++p) {
        postColumns({t->out + p * t->stride, t->first + p * E, t->second + p * E, t->residual + p * t->stride,
                     t->post + p * H, t->comb + p * H * H, E, t->H},
                    0, E);
    }
}
