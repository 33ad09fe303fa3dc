#include "keel/cpu/keel_attention_batch.h"

#include <cstdlib>

#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

constexpr u64 kStackScores = 2048;

// Position pos's indexer mask as one byte per visible compressed row (1
// allowed), or null when the position has none.
const std::uint8_t* maskBytes(const attention_prefix_batch_task* t, u64 pos, u64 count, std::uint8_t* bytes) {
    if (t->mask_bits == nullptr || t->has_mask == nullptr || t->has_mask[pos] == 0) return nullptr;
    const std::uint8_t* row = t->mask_bits + pos * t->mask_row_bytes;
    for (u64 i = 0; i < count; ++i) bytes[i] = row[i / 8] >> (i % 8) & 1u;
    return bytes;
}

}  // namespace

void layer_attention_prefix_batch_worker(void* task, std::uint64_t start, std::uint64_t end) {
    const auto* t = static_cast<const attention_prefix_batch_task*>(task);
    const keel_model_variant& v = keel_active_variant;
    const u64 NH = v.n_head, D = v.head_dim;
    const u64 most = t->visible != nullptr && t->n > 0 ? t->visible[t->n - 1] : 0, need = most + t->window;
    float fixed[kStackScores];
    std::uint8_t fixed_mask[kStackScores];
    const bool heap = need > kStackScores;
    float* scores = heap ? static_cast<float*>(xmalloc(need * sizeof(float))) : fixed;
    std::uint8_t* bytes = heap ? static_cast<std::uint8_t*>(xmalloc(most + 1)) : fixed_mask;
    const float* sinks = reinterpret_cast<const float*>(t->engine->model.base + t->layer->attn_sinks->offset);
    const std::uint8_t* allowed = nullptr;
    for (u64 a = start; a < end; ++a) {
        const u64 pos = a / NH, h = a % NH;
        const u64 w = pos + 1 < t->window ? pos + 1 : t->window;
        const std::uint32_t c = t->visible != nullptr ? t->visible[pos] : 0;
        if (a == start || h == 0) allowed = maskBytes(t, pos, c, bytes);
        layer_attention_head_one(t->out + a * D, t->q + a * D, sinks[h], t->kv + (pos + 1 - w) * D,
                                 static_cast<std::uint32_t>(w), t->comp, c, allowed, scores);
    }
    if (heap) {
        std::free(scores);
        std::free(bytes);
    }
}

void layer_grouped_out_batch(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                             const float* att, std::uint32_t n) {
    const keel_model_variant& v = keel_active_variant;
    auto* low = reinterpret_cast<float*>(xmalloc_zeroed(u64{n} * keel_attn_out_low_rank));
    const keel_tensor* a = layer->attn_output_a;
    if (a->type != KEEL_TYPE_Q8_0 || a->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
    const u64 W = u64{v.head_dim} * v.n_head / keel_attn_out_groups, nb = (W + QK8_0 - 1) / QK8_0;
    if (a->dims[0] != W || a->dims[1] < keel_attn_out_low_rank) keel_die("grouped Q8_0 tensor has an unexpected layout");
    const u64 rows = u64{n} * keel_attn_out_groups;
    auto* xq = static_cast<std::int8_t*>(xmalloc(rows * nb * QK8_0 + 1));
    auto* xd = static_cast<float*>(xmalloc(rows * nb * sizeof(float) + 1));
    for (u64 r = 0; r < rows; ++r) keel_quantize_row_q8_0(att + r * W, xq + r * nb * QK8_0, xd + r * nb, W);
    matmul_q8_0_grouped_batch_task task{low, engine->model.base + a->offset, xq, xd, n, keel_attn_out_groups, W, nb, keel_attn_out_group_rows};
    keel_parallel_for_min_rows(keel_attn_out_low_rank, matmul_q8_0_grouped_batch_worker, &task, keel_parallel_min_rows);
    std::free(xq);
    std::free(xd);
    matmul_q8_0_batch(out, engine, layer->attn_output_b, low, n);
    std::free(low);
}
