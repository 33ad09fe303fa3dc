/*
 * Computes the shared expert for many positions at once and completes a prefill feed-forward by
 * joining it with the routed outputs and mixing the result into the streams. The shared path runs
 * in stages, each reading the one before: quantized inputs, gate and up products, SwiGLU, down
 * product. Scratch arrays go back through keel_scratch_give and xmalloc blocks through std::free,
 * so the two kinds must not be mixed. A separate worker instead runs whole positions through
 * layer_ffn_one.
 */
#include "keel/cpu/keel_ffn_batch.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/cpu/keel_scratch.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

// A count of 0 still requests one float.
float* floats(u64 count) { return static_cast<float*>(xmalloc((count == 0 ? 1 : count) * sizeof(float))); }

void freeAll(std::initializer_list<void*> blocks) {
    for (void* p : blocks) std::free(p);
}

const keel_tensor* requireQ8_0Pair(const keel_tensor* g, const keel_tensor* u) {
    if (g->type != KEEL_TYPE_Q8_0 || u->type != KEEL_TYPE_Q8_0 || g->n_dims != 2 || u->n_dims != 2)
        keel_die("expected two 2D Q8_0 tensors");
    return g;
}

}  // namespace

void layer_ffn_tokens_worker(void* task, std::uint64_t start, std::uint64_t end) {
    const auto* t = static_cast<const ffn_tokens_task*>(task);
    // Position p reads and writes at p x stride: with 4 streams of 4096 floats, position 2 starts
    // at float 32768. Each layer_ffn_one call allocates its own rows, so ranges share no work
    // buffer.
    for (u64 p = start; p < end; ++p)
        layer_ffn_one(t->out + p * t->stride, t->engine, t->layer, t->in + p * t->stride, t->layer_index,
                      t->tokens[p], t->steer_dirs, t->ffn_steer_scale);
}

void layer_shared_ffn_batch(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                            std::uint32_t n) {
    const keel_tensor* g = layer->ffn_gate_shexp;
    const keel_tensor* u = layer->ffn_up_shexp;
    const keel_tensor* d = layer->ffn_down_shexp;
    // Gate and up share one quantized input, and their elementwise result is the down product's
    // input, hence the match between d->dims[0] and g->dims[1].
    if (g->type != KEEL_TYPE_Q8_0 || u->type != KEEL_TYPE_Q8_0 || d->type != KEEL_TYPE_Q8_0 ||
        g->dims[0] != u->dims[0] || g->dims[1] != u->dims[1] || d->dims[0] != g->dims[1])
        keel_die("shared expert tensors do not share the expected Q8_0 layout");
    const u64 b = g->dims[0], c = g->dims[1], nb = (b + QK8_0 - 1) / QK8_0;
    const keel_scratch_array<float> gate_rows = keel_scratch_of<float>(n * c), up_rows = keel_scratch_of<float>(n * c),
                                    mid_rows = keel_scratch_of<float>(n * c);
    float* gate = gate_rows.get();
    float* up = up_rows.get();
    float* mid = mid_rows.get();
    requireQ8_0Pair(g, u);
    // The extra byte keeps the request above zero when n or nb is 0.
    auto* xq = static_cast<std::int8_t*>(xmalloc(n * nb * QK8_0 + 1));
    float* xd = floats(n * nb);
    quantize_q8_0_rows_task quantize{x, xq, xd, b, nb};
    keel_parallel_for_min_rows(n, quantize_q8_0_batch_worker, &quantize, keel_batch_min_positions);
    requireQ8_0Pair(g, u);
    if (g->dims[0] != u->dims[0] || g->dims[1] != u->dims[1]) keel_die("paired Q8_0 tensors do not have the same shape");
    const std::uint8_t* base = engine->model.base;
    std::uint8_t* xu = keel_q8_0_biased_quants(xq, b, n * nb * QK8_0);
    matmul_q8_0_pair_batch_task pair{gate, up, base + g->offset, base + u->offset, xq, xd, n, b, c, nb, xu};
    // This job is split over the c output rows, not over positions, and covers all n positions, so
    // the whole batch must be quantized first. The SwiGLU below is split by position again.
    keel_product_rows(c, matmul_q8_0_pair_batch_worker, &pair, keel_parallel_min_rows);
    freeAll({xq, xd, xu});
    swiglu_batch_ctx swiglu{mid, gate, up, c, keel_active_variant.swiglu_clamp};
    keel_parallel_for_min_rows(n, swiglu_batch_worker, &swiglu, keel_batch_min_positions);
    matmul_q8_0_batch(out, engine, d, mid, n);
}

prefill_ffn_arrays prefill_ffn_arrays_alloc(std::uint32_t n) {
    const u64 E = keel_active_variant.n_embd, HC = keel_active_variant.n_hc;
    // The values follow the field order of prefill_ffn_arrays. For n = 8 and n_hc = 4 the last two
    // hold 32 and 128 floats.
    return {keel_scratch_floats(n * E),  keel_scratch_floats(n * E), keel_scratch_floats(n * E),
            keel_scratch_floats(n * E),  keel_scratch_floats(n * HC), keel_scratch_floats(n * HC * HC)};
}

void prefill_ffn_arrays_free(const prefill_ffn_arrays& a) {
    for (float* p : {a.pre, a.x, a.routed, a.shared, a.post, a.comb}) keel_scratch_give(p);
}

void prefill_ffn_post(const prefill_ffn_call& call, float* routed, const float* shared, const float* post,
                      const float* comb) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, stride = u64{v.n_hc} * E;
    // Steering needs the finished sum, so this branch adds shared into routed in place,
    // overwriting the caller's routed array, and hands HC post a single input.
    if (call.steer_dirs != nullptr && call.ffn_steer_scale != 0.0f) {
        const float* d = call.steer_dirs + u64{call.layer_index} * E;
        for (u64 p = 0; p < call.n; ++p) {
            for (u64 j = 0; j < E; ++j) routed[p * E + j] += shared[p * E + j];
            keel_steer_row(routed + p * E, d, call.ffn_steer_scale, E);
        }
        hc_post_batch_task task{call.out, routed, call.in, post, comb, stride, v.n_embd, v.n_hc};
        keel_parallel_for_min_rows(call.n, hc_post_batch_worker, &task, 1);
        return;
    }
    // Without steering the two outputs go to the worker separately, which spares a summing pass
    // here.
    hc_post_sum_batch_task task{call.out, shared, routed, call.in, post, comb, stride, v.n_embd, v.n_hc};
    keel_parallel_for_min_rows(call.n, hc_post_sum_batch_worker, &task, 1);
}

void prefill_ffn_profile(std::uint32_t layer_index, const double* t) {
    // Differences are printed unscaled, unlike in ffnStep, so the caller's times must already be
    // in the unit to show.
    std::fprintf(stderr, "keel: prefill detail layer %u ffn hc_norm=%.3f routed=%.3f shared=%.3f post=%.3f total=%.3f\n",
                 layer_index, t[1] - t[0], t[2] - t[1], t[3] - t[2], t[4] - t[3], t[4] - t[0]);
}
