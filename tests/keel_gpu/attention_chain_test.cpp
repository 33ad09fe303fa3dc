// The attention of the tiny DeepSeek-V4 file's ratio-4 and ratio-128
// layers on the GPU, chained as a layer runs it: a 300-token prompt through
// the prefill encoders (the compressors, on ratio 4 the indexer's batch
// scores and top-k and the indexed attention, with the static mixed
// attention for the tokens before the indexer has more rows than it keeps;
// on ratio 128 the static mixed attention), then 16 decode tokens through the decode ones (compressor
// update, one-token indexer score, top-k and mask, single-token attention).
// Every step is fed the rows keel's CPU products project for the same seeded
// inputs, and the compressed caches, selections and heads it leaves are
// compared with keel's CPU path decoding the same 316 tokens.
//
// The GPU encoders leave two roundings to the host, which applies the CPU's
// own functions: the FP8 round trip of a K/V row the decode compressor emits
// (the prefill compressor does it itself), and the Hadamard transform and FP4
// round trip of every indexer row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "../keel/keel_test_support.h"
#include "dense_support.h"
#include "tiny_file_test.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_compressor_prefill.h"
#include "keel/gpu/keel_gpu_decode_attention.h"
#include "keel/gpu/keel_gpu_indexed_attention.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_prefill_attention.h"
#include "keel/keel_variant.h"

namespace attention_chain_test {

using keel_gpu_test::DeviceTensor;

constexpr std::uint32_t n_prompt = 300, n_decode = 16, n_total = n_prompt + n_decode;

// The rotation of the compressed layers in the device's terms.
struct Rope {
    float base, scale, ext, attn, beta_fast, beta_slow;
    std::uint32_t ctx;
};

Rope compressedLayerRope() {
    const keel_model_variant& v = keel_active_variant;
    const float factor = v.rope_scale_factor;
    const bool yarn = factor > 1.0f;
    return {v.compress_rope_freq_base > 0.0f ? v.compress_rope_freq_base : v.rope_freq_base,
            factor > 0.0f ? 1.0f / factor : 1.0f,
            yarn ? 1.0f : 0.0f,
            yarn ? 1.0f / (1.0f + 0.1f * std::log(factor)) : 1.0f,
            v.yarn_beta_fast,
            v.yarn_beta_slow,
            static_cast<std::uint32_t>(v.n_ctx_orig)};
}

std::uint32_t typeCode(const keel_tensor* t) { return t->type == KEEL_TYPE_F16 ? 1 : 0; }

// One compressor's tensors and its pooled row width.
struct Compressor {
    compressor_tensors t;
    std::uint32_t dim, ratio;
    std::uint32_t width() const { return ratio == 4 ? 2 * dim : dim; }
    std::uint32_t state_rows() const { return ratio == 4 ? 8 : ratio; }
};

// What the CPU's products project for one token.
struct TokenRows {
    std::vector<float> q;                     // heads x head_dim, normalised and rotated
    std::vector<float> kv;                    // the raw K/V row, rounded as the cache holds it
    std::vector<float> comp_kv, comp_score;   // the attention compressor's projections
    std::vector<float> index_kv, index_score; // the indexer compressor's (ratio 4)
    std::vector<float> iq_raw, iw_raw;        // the indexer's query and head weights as projected
    std::vector<float> iq;                    // its query heads rotated, transformed and FP4-rounded
};

// What keel's CPU path leaves.
struct CpuChain {
    std::vector<float> comp_rows, index_rows;      // half-rounded, in emission order
    std::vector<std::vector<std::uint8_t>> allowed; // per token; empty when every row is allowed
    std::vector<std::vector<float>> scores;         // per token the indexer's scores, when it scored
    std::vector<float> heads;                       // n_total x n_head x head_dim
    std::vector<float> comp_state_kv, comp_state_score, index_state_kv, index_state_score;  // after all tokens
    std::vector<float> comp_state_kv_prompt, comp_state_score_prompt;                       // after the prompt
};

class AttentionChain : public keel_gpu_test::TinyFileTest {
protected:
    const keel_layer_weights* L(std::uint32_t layer) const { return tiny_->layer(layer); }
    Compressor attnCompressor(std::uint32_t layer) const {
        const keel_layer_weights* w = L(layer);
        return {{w->attn_compressor_kv, w->attn_compressor_gate, w->attn_compressor_ape, w->attn_compressor_norm},
                keel_active_variant.head_dim,
                keel_layer_compress_ratio[layer]};
    }
    Compressor indexCompressor(std::uint32_t layer) const {
        const keel_layer_weights* w = L(layer);
        return {{w->indexer_compressor_kv, w->indexer_compressor_gate, w->indexer_compressor_ape, w->indexer_compressor_norm},
                keel_active_variant.indexer_head_dim,
                4};
    }

    static std::vector<float> matvec(const keel_model* m, const keel_tensor* t, const float* x) {
        std::vector<float> out(t->dims[1]);
        matvec_any(out.data(), m, t, x);
        return out;
    }

    // The CPU's products of token pos's normalised input x on `layer`.
    TokenRows project(std::uint32_t layer, std::uint32_t pos, const std::vector<float>& x) const {
        const keel_model_variant& v = keel_active_variant;
        const keel_model* m = tiny_->model();
        const keel_layer_weights* w = L(layer);
        TokenRows r;
        r.q.resize(std::size_t{v.n_head} * v.head_dim);
        std::vector<float> q_lora_norm(v.q_lora_rank);
        layer_q_projection_with_lora_one(engine(), w, x.data(), r.q.data(), q_lora_norm.data());
        rope_tail_layer_inplace(r.q.data(), v.n_head, v.head_dim, v.n_rot, pos, layer, false);
        const std::vector<float> kv_raw = matvec(m, w->attn_kv, x.data());
        r.kv.resize(v.head_dim);
        keel_rms_norm_row(r.kv.data(), kv_raw.data(), reinterpret_cast<const float*>(base_ + w->attn_kv_a_norm->offset), v.head_dim,
                          v.rms_eps);
        rope_tail_layer_inplace(r.kv.data(), 1, v.head_dim, v.n_rot, pos, layer, false);
        dsv4_fp8_kv_quantize_row_inplace_cpu(r.kv.data(), v.head_dim, v.n_rot);
        for (float& f : r.kv) f = keel_round_to_half(f);
        const Compressor c = attnCompressor(layer);
        r.comp_kv = matvec(m, c.t.kv, x.data());
        r.comp_score = matvec(m, c.t.score, x.data());
        if (c.ratio != 4) return r;
        const Compressor ic = indexCompressor(layer);
        r.index_kv = matvec(m, ic.t.kv, x.data());
        r.index_score = matvec(m, ic.t.score, x.data());
        r.iq_raw = matvec(m, w->indexer_attn_q_b, q_lora_norm.data());
        r.iw_raw = matvec(m, w->indexer_proj, x.data());
        r.iq = r.iq_raw;
        keel_rot_table angles;
        keel_rot_table_make(&angles, v.n_rot, pos, layer, false);
        for (std::uint32_t h = 0; h < v.n_indexer_head; ++h) {
            float* head = r.iq.data() + std::size_t{h} * v.indexer_head_dim;
            keel_rot_table_apply(head, 1, v.indexer_head_dim, &angles);
            dsv4_hadamard128_inplace_cpu(head);
            dsv4_fp4_act_quantize_row_inplace_cpu(head, v.indexer_head_dim);
        }
        return r;
    }

    std::vector<TokenRows> projectAll(std::uint32_t layer) const {
        std::mt19937 gen(700 + layer);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<TokenRows> rows;
        for (std::uint32_t pos = 0; pos < n_total; ++pos) {
            std::vector<float> x(keel_active_variant.n_embd);
            for (float& f : x) f = d(gen);
            rows.push_back(project(layer, pos, x));
        }
        return rows;
    }

    // keel's CPU path over every token, one by one.
    CpuChain runCpu(std::uint32_t layer, const std::vector<TokenRows>& rows) const {
        const keel_model_variant& v = keel_active_variant;
        const std::uint32_t D = v.head_dim, window = v.n_swa;
        const Compressor c = attnCompressor(layer), ic = indexCompressor(layer);
        const bool indexed = c.ratio == 4;
        CpuChain out;
        std::vector<float> state_kv(std::size_t{c.state_rows()} * c.width(), 0.0f), state_score(state_kv.size(), -1e30f);
        std::vector<float> istate_kv(std::size_t{ic.state_rows()} * ic.width(), 0.0f), istate_score(istate_kv.size(), -1e30f);
        std::vector<float> pooled(D), row(D), kv, score;
        cpu_decode_scratch scratch{};
        cpu_decode_scratch_init(&scratch, n_total + 8);
        out.heads.resize(std::size_t{n_total} * v.n_head * D);
        std::vector<float> raw;
        for (std::uint32_t pos = 0; pos < n_total; ++pos) {
            const TokenRows& t = rows[pos];
            kv = t.comp_kv;
            score = t.comp_score;
            if (compressor_decode_projected(row.data(), engine(), c.t, kv.data(), score.data(), state_kv.data(), state_score.data(),
                                            {c.dim, c.ratio, layer, pos}, pooled.data()))
                for (std::uint32_t i = 0; i < c.dim; ++i) out.comp_rows.push_back(keel_round_to_half(row[i]));
            std::vector<std::uint8_t> allowed;
            std::vector<float> scores;
            if (indexed) {
                kv = t.index_kv;
                score = t.index_score;
                if (compressor_decode_projected(row.data(), engine(), ic.t, kv.data(), score.data(), istate_kv.data(), istate_score.data(),
                                                {ic.dim, 4, layer, pos}, pooled.data()))
                    for (std::uint32_t i = 0; i < ic.dim; ++i) out.index_rows.push_back(keel_round_to_half(row[i]));
                const auto n_rows = static_cast<std::uint32_t>(out.index_rows.size() / ic.dim);
                std::copy(t.iq_raw.begin(), t.iq_raw.end(), scratch.indexer_q);
                std::copy(t.iw_raw.begin(), t.iw_raw.end(), scratch.indexer_weights);
                if (const std::uint8_t* a = indexer_allowed_decode_projected(out.index_rows.data(), n_rows, layer, pos, &scratch)) {
                    allowed.assign(a, a + n_rows);
                    scores.assign(scratch.indexer_scores, scratch.indexer_scores + n_rows);
                }
            }
            out.allowed.push_back(allowed);
            out.scores.push_back(scores);
            const std::uint32_t first = pos + 1 > window ? pos + 1 - window : 0, n_raw = pos + 1 - first;
            raw.clear();
            for (std::uint32_t p = first; p <= pos; ++p) raw.insert(raw.end(), rows[p].kv.begin(), rows[p].kv.end());
            const auto n_comp = static_cast<std::uint32_t>(out.comp_rows.size() / D);
            layer_attention_mixed_one(out.heads.data() + std::size_t{pos} * v.n_head * D, base_, L(layer)->attn_sinks->offset, t.q.data(),
                                      raw.data(), n_raw, out.comp_rows.data(), n_comp, allowed.empty() ? nullptr : allowed.data());
            if (pos + 1 == n_prompt) {
                out.comp_state_kv_prompt = state_kv;
                out.comp_state_score_prompt = state_score;
            }
        }
        cpu_decode_scratch_free(&scratch);
        out.comp_state_kv = state_kv;
        out.comp_state_score = state_score;
        out.index_state_kv = istate_kv;
        out.index_state_score = istate_score;
        return out;
    }

};

// The rows `field` of tokens first .. first + n - 1, one after another.
std::vector<float> gather(const std::vector<TokenRows>& rows, std::vector<float> TokenRows::* field, std::uint32_t first, std::uint32_t n) {
    std::vector<float> out;
    for (std::uint32_t p = first; p < first + n; ++p) out.insert(out.end(), (rows[p].*field).begin(), (rows[p].*field).end());
    return out;
}

// Compressed rows: the device pools in its own order (a relative 2e-5 of
// the CPU's pool before the norm), so the rounded rows are the CPU's codes
// except where a value lay that close to a rounding boundary and took the
// neighbouring code. Those are allowed on at most 1 % of the values, each
// within one code step: an eighth of the value for FP8, a third of the
// row's largest value for FP4 (the step of its block's top codes).
void expectSameCodes(const std::vector<float>& gpu, const std::vector<float>& cpu, std::uint32_t width, double step_of_value,
                     double step_of_row_max, const char* what) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    std::size_t neighbours = 0;
    for (std::size_t r = 0; r < cpu.size() / width; ++r) {
        float row_max = 0.0f;
        for (std::uint32_t i = 0; i < width; ++i) row_max = std::max(row_max, std::fabs(cpu[r * width + i]));
        for (std::uint32_t i = 0; i < width; ++i) {
            const float g = gpu[r * width + i], c = cpu[r * width + i], diff = std::fabs(g - c);
            if (diff <= 1e-6f * std::fabs(c) + 1e-9f) continue;
            ++neighbours;
            ASSERT_LE(diff, step_of_value * std::max(std::fabs(g), std::fabs(c)) + step_of_row_max * row_max + 1e-6)
                << what << " row " << r << " value " << i << ": " << g << " against " << c;
        }
    }
    EXPECT_LE(neighbours, cpu.size() / 100) << what;
}

// The state rows that hold tokens of the window still open after n_done
// tokens (for ratio 4 also the previous window's four): the rest are
// overwritten before the next pool reads them, and the prefill leaves them
// empty where the decode path leaves older tokens.
std::uint32_t liveStateRows(std::uint32_t ratio, std::uint32_t n_done) { return ratio == 4 ? 4 + n_done % 4 : n_done % ratio; }

void expectStateNear(const std::vector<float>& gpu, const std::vector<float>& cpu, std::uint32_t live_rows, std::uint32_t width,
                     const char* what) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    for (std::size_t i = 0; i < std::size_t{live_rows} * width; ++i)
        ASSERT_NEAR(gpu[i], cpu[i], 1e-6f * std::fabs(cpu[i])) << what << " row " << i / width << " value " << i % width;
}

// A device buffer of int32 values.
std::vector<std::int32_t> readIds(DeviceTensor& d, std::size_t n) {
    std::vector<std::int32_t> out(n);
    EXPECT_TRUE(keel_gpu_tensor_read(d.t, 0, out.data(), 4 * n));
    return out;
}

// One compressor's device state and cache.
struct DeviceCompressor {
    Compressor c;
    DeviceTensor state_kv, state_score, cache;
    std::uint32_t count = 0;
    DeviceCompressor(const Compressor& comp, std::uint32_t cap_rows)
        : c(comp), state_kv(4ull * comp.state_rows() * comp.width()), state_score(4ull * comp.state_rows() * comp.width()),
          cache(4ull * cap_rows * comp.dim) {
        state_kv.write(std::vector<float>(std::size_t{comp.state_rows()} * comp.width(), 0.0f));
        state_score.write(std::vector<float>(std::size_t{comp.state_rows()} * comp.width(), -1e30f));
        cache.write(std::vector<float>(std::size_t{cap_rows} * comp.dim, 0.0f));
    }
    // The CPU's rounding of cache rows [first, first + n) in place: FP8 for
    // K/V rows, the Hadamard transform and FP4 for indexer rows.
    void roundRows(std::uint32_t first, std::uint32_t n, bool fp8) {
        const std::uint32_t D = c.dim;
        std::vector<float> rows(std::size_t{n} * D);
        ASSERT_TRUE(keel_gpu_tensor_read(cache.t, 4ull * first * D, rows.data(), 4 * rows.size()));
        for (std::uint32_t r = 0; r < n; ++r) {
            float* row = rows.data() + std::size_t{r} * D;
            if (fp8) {
                dsv4_fp8_kv_quantize_row_inplace_cpu(row, D, keel_active_variant.n_rot);
            } else {
                dsv4_hadamard128_inplace_cpu(row);
                dsv4_fp4_act_quantize_row_inplace_cpu(row, D);
            }
        }
        ASSERT_TRUE(keel_gpu_tensor_write(cache.t, 4ull * first * D, rows.data(), 4 * rows.size()));
    }
    // The cache's rows half-rounded, as the CPU's cache holds them.
    std::vector<float> halfRows() {
        std::vector<float> rows = cache.read(std::size_t{count} * c.dim);
        for (float& f : rows) f = keel_round_to_half(f);
        return rows;
    }
};

// Row r of a selection's CPU scores, and the K-th best of them.
float kthScore(std::vector<float> scores, std::uint32_t k) {
    std::nth_element(scores.begin(), scores.begin() + (k - 1), scores.end(), std::greater<>());
    return scores[k - 1];
}

// The GPU's top-k ids of a token at pos against the CPU's choice: rows the
// two choose differently must score within `margin` of the CPU's K-th best
// (near-ties the device's F16 staging and summation order may break the
// other way), and the ids come in descending order of the CPU's scores up
// to that margin. A token whose CPU indexer did not score (every row
// allowed) must get every row it can see. Returns whether both chose the
// same rows.
bool expectSelection(const std::int32_t* ids, std::uint32_t k, const std::vector<std::uint8_t>& allowed, const std::vector<float>& scores,
                     std::uint32_t visible, float margin, std::uint32_t pos) {
    std::set<std::int32_t> gpu;
    for (std::uint32_t i = 0; i < k; ++i)
        if (ids[i] >= 0 && static_cast<std::uint32_t>(ids[i]) < visible) gpu.insert(ids[i]);
    if (allowed.empty()) {
        EXPECT_EQ(gpu.size(), std::min(visible, k)) << "position " << pos;
        return gpu.size() == std::min(visible, k);
    }
    const float kth = kthScore(scores, k);
    bool same = true;
    for (std::uint32_t r = 0; r < visible; ++r) {
        if ((allowed[r] != 0) == (gpu.count(static_cast<std::int32_t>(r)) != 0)) continue;
        same = false;
        EXPECT_LE(std::fabs(scores[r] - kth), margin) << "position " << pos << " row " << r << " chosen differently";
    }
    EXPECT_EQ(gpu.size(), k) << "position " << pos;
    for (std::uint32_t i = 1; i < k; ++i)
        if (ids[i - 1] >= 0 && ids[i] >= 0) {
            EXPECT_GE(scores[ids[i - 1]] + margin, scores[ids[i]]) << "position " << pos << " slot " << i;
        }
    return same;
}

// A token's heads against the CPU's within `tolerance`.
void expectHeads(const float* gpu, const float* cpu, std::size_t n, float tolerance, std::uint32_t pos) {
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_NEAR(gpu[i], cpu[i], tolerance) << "position " << pos << " value " << i;
}

class AttentionChainOnGpu : public AttentionChain {
protected:
    // The compressor's prefill over the prompt into its cache.
    void prefillCompressor(DeviceCompressor& d, const std::vector<TokenRows>& rows, std::vector<float> TokenRows::* kv,
                           std::vector<float> TokenRows::* score, bool fp8) {
        const Compressor& c = d.c;
        const Rope r = compressedLayerRope();
        DeviceTensor dkv(4ull * c.width() * n_prompt), dscore(4ull * c.width() * n_prompt);
        dkv.write(gather(rows, kv, 0, n_prompt));
        dscore.write(gather(rows, score, 0, n_prompt));
        d.count = n_prompt / c.ratio;
        keel_gpu_tensor out = keel_gpu_tensor_view(d.cache.t, 0, 4ull * d.count * c.dim);
        ASSERT_EQ(keel_gpu_compressor_prefill_tensor(out, d.state_kv.t, d.state_score.t, dkv.t, dscore.t, base_, size_, c.t.ape->offset, r.base,
                                                     r.scale, r.ext, r.attn, r.beta_fast, r.beta_slow, keel_active_variant.rms_eps,
                                                     typeCode(c.t.ape), c.t.norm->offset, typeCode(c.t.norm), c.dim, c.ratio, 0, n_prompt,
                                                     keel_active_variant.n_rot, r.ctx, fp8 ? 1 : 0),
                  1);
        keel_gpu_tensor_free(out);
        if (!fp8) d.roundRows(0, d.count, false);
    }
    // One decode step of the compressor; the emitted row rounded as the CPU's.
    void decodeCompressor(DeviceCompressor& d, const TokenRows& t, std::vector<float> TokenRows::* kv, std::vector<float> TokenRows::* score,
                          std::uint32_t pos, bool fp8) {
        const Compressor& c = d.c;
        const Rope r = compressedLayerRope();
        DeviceTensor dkv(4ull * c.width()), dscore(4ull * c.width());
        dkv.write(t.*kv);
        dscore.write(t.*score);
        ASSERT_EQ(keel_gpu_compressor_update_tensor(dkv.t, dscore.t, d.state_kv.t, d.state_score.t, d.cache.t, base_, size_, c.t.ape->offset,
                                                    r.base, r.scale, r.ext, r.attn, r.beta_fast, r.beta_slow, keel_active_variant.rms_eps,
                                                    typeCode(c.t.ape), c.t.norm->offset, typeCode(c.t.norm), c.dim, c.ratio, pos, d.count,
                                                    keel_active_variant.n_rot, r.ctx, 0),
                  1)
            << "position " << pos;
        if (!compressor_closes_window(c.ratio, pos)) return;
        d.roundRows(d.count, 1, fp8);
        ++d.count;
    }

    void chain(std::uint32_t layer) {
        const keel_model_variant& v = keel_active_variant;
        const std::uint32_t D = v.head_dim, H = v.n_head, window = v.n_swa, k = v.indexer_top_k;
        const std::uint32_t IH = v.n_indexer_head, ID = v.indexer_head_dim;
        const std::uint64_t sinks = L(layer)->attn_sinks->offset;
        const std::vector<TokenRows> rows = projectAll(layer);
        const CpuChain cpu = runCpu(layer, rows);
        const Compressor c = attnCompressor(layer);
        const bool indexed = c.ratio == 4;
        const float head_scale = 1.0f / std::sqrt(static_cast<float>(IH * ID));
        const std::size_t heads_of_token = std::size_t{H} * D;
        DeviceCompressor comp(c, n_total / c.ratio + 1);
        std::optional<DeviceCompressor> index;
        if (indexed) index.emplace(indexCompressor(layer), n_total / 4 + 1);

        // The prompt.
        prefillCompressor(comp, rows, &TokenRows::comp_kv, &TokenRows::comp_score, true);
        if (indexed) prefillCompressor(*index, rows, &TokenRows::index_kv, &TokenRows::index_score, false);
        const std::uint32_t live_prompt = liveStateRows(c.ratio, n_prompt), live_end = liveStateRows(c.ratio, n_total);
        expectStateNear(comp.state_kv.read(cpu.comp_state_kv_prompt.size()), cpu.comp_state_kv_prompt, live_prompt, c.width(),
                        "state kv after the prompt");
        expectStateNear(comp.state_score.read(cpu.comp_state_score_prompt.size()), cpu.comp_state_score_prompt, live_prompt, c.width(),
                        "state scores after the prompt");
        DeviceTensor q(4ull * heads_of_token * n_prompt), raw(4ull * D * n_prompt), out(4ull * heads_of_token * n_prompt);
        q.write(gather(rows, &TokenRows::q, 0, n_prompt));
        raw.write(gather(rows, &TokenRows::kv, 0, n_prompt));
        out.poison();
        std::vector<bool> same_choice(n_total, true);
        if (indexed) {
            const std::uint32_t n_comp = index->count;
            DeviceTensor iq(4ull * IH * ID * n_prompt), iw(4ull * IH * n_prompt), scores(4ull * n_comp * n_prompt), ids(4ull * k * n_prompt);
            iq.write(gather(rows, &TokenRows::iq, 0, n_prompt));
            iw.write(gather(rows, &TokenRows::iw_raw, 0, n_prompt));
            ASSERT_EQ(keel_gpu_indexer_scores_prefill_tensor(scores.t, iq.t, iw.t, index->cache.t, n_comp, n_prompt, IH, ID, head_scale, 4), 1);
            ASSERT_EQ(keel_gpu_indexer_topk_tensor(ids.t, scores.t, n_comp, n_prompt, k), 1);
            const std::vector<float> got_scores = scores.read(std::size_t{n_comp} * n_prompt);
            const std::vector<std::int32_t> got_ids = readIds(ids, std::size_t{k} * n_prompt);
            for (std::uint32_t p = 0; p < n_prompt; ++p) {
                const std::uint32_t visible = (p + 1) / 4;
                for (std::uint32_t r = 0; r < n_comp; ++r) {
                    const float g = got_scores[std::size_t{p} * n_comp + r];
                    if (r >= visible) {
                        ASSERT_TRUE(std::isinf(g) && g < 0) << "position " << p << " row " << r;
                    } else if (!cpu.scores[p].empty()) {
                        ASSERT_NEAR(g, cpu.scores[p][r], score_margin(cpu.scores[p][r])) << "position " << p << " row " << r;
                    }
                }
                same_choice[p] = expectSelection(got_ids.data() + std::size_t{p} * k, k, cpu.allowed[p], cpu.scores[p], visible,
                                                 score_margin(cpu.scores[p].empty() ? 0.0f : kthScore(cpu.scores[p], k)), p);
            }
            ASSERT_EQ(keel_gpu_attention_indexed_mixed_batch_heads_tensor(out.t, base_, size_, sinks, q.t, raw.t, comp.cache.t, false, ids.t,
                                                                          n_prompt, 0, n_prompt, n_prompt, 0, comp.count, k, window, 4, H, D),
                      1);
            // Until the indexer has more rows than it keeps, the CPU attends
            // every visible row: the static mixed prefill of those tokens.
            const auto n_static = static_cast<std::uint32_t>(
                std::find_if(cpu.allowed.begin(), cpu.allowed.end(), [](const auto& a) { return !a.empty(); }) - cpu.allowed.begin());
            ASSERT_GT(n_static, 0u);
            DeviceTensor static_out(4ull * heads_of_token * n_static);
            ASSERT_EQ(keel_gpu_attention_prefill_static_mixed_heads_tensor(static_out.t, base_, size_, sinks, q.t, raw.t, comp.cache.t, false,
                                                                           n_static, comp.count, window, 4, H, D),
                      1);
            const std::vector<float> static_heads = static_out.read(heads_of_token * n_static);
            for (std::uint32_t p = 0; p < n_static; ++p)
                expectHeads(static_heads.data() + p * heads_of_token, cpu.heads.data() + p * heads_of_token, heads_of_token, head_tolerance, p);
        } else {
            ASSERT_EQ(keel_gpu_attention_prefill_static_mixed_heads_tensor(out.t, base_, size_, sinks, q.t, raw.t, comp.cache.t, false, n_prompt,
                                                                           comp.count, window, c.ratio, H, D),
                      1);
        }
        const std::vector<float> prompt_heads = out.read(heads_of_token * n_prompt);
        for (std::uint32_t p = 0; p < n_prompt; ++p)
            if (same_choice[p])
                expectHeads(prompt_heads.data() + p * heads_of_token, cpu.heads.data() + p * heads_of_token, heads_of_token, head_tolerance, p);

        // The decode tokens over a ring of the window's rows.
        DeviceTensor ring(4ull * D * window), dq(4ull * heads_of_token), dout(4ull * heads_of_token);
        for (std::uint32_t p = n_prompt - window; p < n_prompt; ++p)
            ASSERT_TRUE(keel_gpu_tensor_write(ring.t, 4ull * D * (p % window), rows[p].kv.data(), 4ull * D));
        for (std::uint32_t pos = n_prompt; pos < n_total; ++pos) {
            const TokenRows& t = rows[pos];
            ASSERT_TRUE(keel_gpu_tensor_write(ring.t, 4ull * D * (pos % window), t.kv.data(), 4ull * D));
            decodeCompressor(comp, t, &TokenRows::comp_kv, &TokenRows::comp_score, pos, true);
            dq.write(t.q);
            dout.poison();
            if (indexed) {
                decodeCompressor(*index, t, &TokenRows::index_kv, &TokenRows::index_score, pos, false);
                const std::uint32_t n_comp = index->count;
                DeviceTensor iq(4ull * IH * ID), iw(4ull * IH), scores(4ull * n_comp), ids(4ull * k), mask(4ull * n_comp);
                iq.write(t.iq);
                iw.write(t.iw_raw);
                ASSERT_EQ(keel_gpu_indexer_score_one_tensor(scores.t, iq.t, iw.t, index->cache.t, n_comp, IH, ID, head_scale), 1);
                ASSERT_EQ(keel_gpu_indexer_topk_tensor(ids.t, scores.t, n_comp, 1, k), 1);
                ASSERT_EQ(keel_gpu_dsv4_topk_mask_tensor(mask.t, ids.t, n_comp, 1, k), 1);
                const std::vector<float> got_scores = scores.read(n_comp);
                for (std::uint32_t r = 0; r < n_comp; ++r)
                    ASSERT_NEAR(got_scores[r], cpu.scores[pos][r], score_margin(cpu.scores[pos][r])) << "position " << pos << " row " << r;
                const std::vector<std::int32_t> got_ids = readIds(ids, k);
                same_choice[pos] = expectSelection(got_ids.data(), k, cpu.allowed[pos], cpu.scores[pos], n_comp,
                                                   score_margin(kthScore(cpu.scores[pos], k)), pos);
                ASSERT_EQ(keel_gpu_attention_decode_heads_tensor(dout.t, base_, size_, sinks, dq.t, ring.t, window, window, (pos + 1) % window,
                                                                 comp.cache.t, false, comp.count, mask.t, true, H, D),
                          1);
            } else {
                ASSERT_EQ(keel_gpu_attention_decode_heads_tensor(dout.t, base_, size_, sinks, dq.t, ring.t, window, window, (pos + 1) % window,
                                                                 comp.cache.t, false, comp.count, nullptr, false, H, D),
                          1);
            }
            if (same_choice[pos])
                expectHeads(dout.read(heads_of_token).data(), cpu.heads.data() + pos * heads_of_token, heads_of_token, head_tolerance, pos);
        }

        // The caches and states the whole chain leaves.
        expectSameCodes(comp.halfRows(), cpu.comp_rows, D, 1.0 / 8, 0.0, "compressed K/V rows");
        expectStateNear(comp.state_kv.read(cpu.comp_state_kv.size()), cpu.comp_state_kv, live_end, c.width(), "state kv");
        expectStateNear(comp.state_score.read(cpu.comp_state_score.size()), cpu.comp_state_score, live_end, c.width(), "state scores");
        if (indexed) {
            expectSameCodes(index->halfRows(), cpu.index_rows, ID, 0.0, 1.0 / 3, "indexer rows");
            const std::uint32_t iw = index->c.width();
            expectStateNear(index->state_kv.read(cpu.index_state_kv.size()), cpu.index_state_kv, live_end, iw, "indexer state kv");
            expectStateNear(index->state_score.read(cpu.index_state_score.size()), cpu.index_state_score, live_end, iw,
                            "indexer state scores");
        }
        const auto differing = static_cast<std::size_t>(std::count(same_choice.begin(), same_choice.end(), false));
        EXPECT_LE(differing, n_total / 50) << "tokens whose selection broke a near-tie the other way";
    }
    // The indexer's query heads and rows are FP4 codes times powers of two,
    // exact in F16 staging and their dots exact in F32, so the device's
    // scores part from the CPU's only by the rounding of the weighted head
    // sum in another order (64 terms, some 1e-5 of the score); 1e-3 leaves
    // room for a row value on a neighbouring FP4 code.
    static float score_margin(float score) { return 1e-3f * std::fabs(score) + 1e-4f; }
    // The heads: q, K and V staged as F16 (a relative 2^-11 each, the rows'
    // values of order 1) and the few cache values on a neighbouring code,
    // the tolerance the decode attention's test holds the CPU's head to.
    static constexpr float head_tolerance = 3e-3f;
};

TEST_F(AttentionChainOnGpu, RatioFourLayerLeavesTheCpusCachesSelectionsAndHeads) {
    ASSERT_EQ(keel_layer_compress_ratio[2], 4u);
    chain(2);
}

TEST_F(AttentionChainOnGpu, RatioOneHundredTwentyEightLayerLeavesTheCpusCachesAndHeads) {
    ASSERT_EQ(keel_layer_compress_ratio[3], 128u);
    chain(3);
}

}  // namespace attention_chain_test
