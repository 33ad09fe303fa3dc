#include "keel/cpu/keel_attention_batch.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

constexpr u64 kMinRows = 512;
constexpr u64 kGroups = 8;
constexpr u64 kGroupRows = 1024;
constexpr u64 kLowRank = kGroups * kGroupRows;
constexpr u64 kStackScores = 2048;
constexpr float kMaskedScore = -1e30f;
constexpr float kLiveScore = -5e29f;

float dot(const float* a, const float* b, u64 n) {
    float s = 0.0f;
    for (u64 i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

bool masked(const attention_prefix_batch_task* t, u64 pos, u64 row) {
    if (t->mask_bits == nullptr || t->has_mask == nullptr || t->has_mask[pos] == 0) return false;
    return (t->mask_bits[pos * t->mask_row_bytes + row / 8] >> (row % 8) & 1u) == 0;
}

// One (position, head) row of the task.
void attendRow(const attention_prefix_batch_task* t, u64 a, float* scores) {
    const keel_model_variant& v = keel_active_variant;
    const u64 NH = v.n_head, D = v.head_dim;
    const u64 pos = a / NH, h = a % NH;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    const float* q = t->q + a * D;
    const u64 w = pos + 1 < t->window ? pos + 1 : t->window;
    const float* raw = t->kv + (pos + 1 - w) * D;
    const u64 c = t->visible != nullptr ? t->visible[pos] : 0;
    const float sink = reinterpret_cast<const float*>(t->engine->model.base + t->layer->attn_sinks->offset)[h];
    float m = sink;
    for (u64 i = 0; i < w; ++i) {
        scores[i] = dot(q, raw + i * D, D) * scale;
        m = std::fmax(m, scores[i]);
    }
    for (u64 i = 0; i < c; ++i) {
        float& s = scores[w + i];
        if (masked(t, pos, i)) {
            s = kMaskedScore;
            continue;
        }
        s = dot(q, t->comp + i * D, D) * scale;
        m = std::fmax(m, s);
    }
    float* out = t->out + a * D;
    std::memset(out, 0, D * sizeof(float));
    float z = std::exp(sink - m);
    const auto add = [&](const float* row, float s) {
        const float e = std::exp(s - m);
        for (u64 k = 0; k < D; ++k) out[k] += e * row[k];
        z += e;
    };
    for (u64 i = 0; i < w; ++i) add(raw + i * D, scores[i]);
    for (u64 i = 0; i < c; ++i)
        if (scores[w + i] > kLiveScore) add(t->comp + i * D, scores[w + i]);
    const float inv = 1.0f / z;
    for (u64 k = 0; k < D; ++k) out[k] *= inv;
}

}  // namespace

void layer_attention_prefix_batch_worker(void* task, std::uint64_t start, std::uint64_t end) {
    const auto* t = static_cast<const attention_prefix_batch_task*>(task);
    const u64 need = (t->visible != nullptr && t->n > 0 ? t->visible[t->n - 1] : 0) + u64{t->window};
    float fixed[kStackScores];
    float* scores = need <= kStackScores ? fixed : static_cast<float*>(xmalloc(need * sizeof(float)));
    for (u64 a = start; a < end; ++a) attendRow(t, a, scores);
    if (scores != fixed) std::free(scores);
}

void layer_grouped_out_batch(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                             const float* att, std::uint32_t n) {
    const keel_model_variant& v = keel_active_variant;
    auto* low = reinterpret_cast<float*>(xmalloc_zeroed(u64{n} * kLowRank));
    const keel_tensor* a = layer->attn_output_a;
    if (a->type != KEEL_TYPE_Q8_0 || a->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
    const u64 W = u64{v.head_dim} * v.n_head / kGroups, nb = (W + QK8_0 - 1) / QK8_0;
    if (a->dims[0] != W || a->dims[1] < kLowRank) keel_die("grouped Q8_0 tensor has an unexpected layout");
    const u64 rows = u64{n} * kGroups;
    auto* xq = static_cast<std::int8_t*>(xmalloc(rows * nb * QK8_0 + 1));
    auto* xd = static_cast<float*>(xmalloc(rows * nb * sizeof(float) + 1));
    for (u64 r = 0; r < rows; ++r) keel_quantize_row_q8_0(att + r * W, xq + r * nb * QK8_0, xd + r * nb, W);
    matmul_q8_0_grouped_batch_task task{low, engine->model.base + a->offset, xq, xd, n, kGroups, W, nb, kGroupRows};
    keel_parallel_for_min_rows(kLowRank, matmul_q8_0_grouped_batch_worker, &task, kMinRows);
    std::free(xq);
    std::free(xd);
    matmul_q8_0_batch(out, engine, layer->attn_output_b, low, n);
    std::free(low);
}
