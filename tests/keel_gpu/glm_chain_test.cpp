// One MoE layer of the GLM fixture (layer 6: an indexer and experts) run
// through keel's GPU operations in the order the layer uses them, held to
// the float64 reference layer (tests/keel/glm_reference.py glm_layer):
// the norms and projections, the latent KV norm and compact store, the
// indexer key store, scores and top-k, the low-rank query and indexed
// attention, dense attention over keys and values expanded through k_b
// and v_b, the output projection and residual, the router, the routed and
// shared experts. The caches hold 24 seeded rows first, so the indexer's 16
// rows are a real choice among 25 to 56; 8 tokens are decoded one at a time
// (each in one command batch) and 32 run as one batch.
#include <cmath>
#include <set>

#include "glm_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_dense_attention.h"
#include "keel/gpu/keel_gpu_glm_indexed_attention.h"
#include "keel/gpu/keel_gpu_glm_indexer.h"
#include "keel/gpu/keel_gpu_glm_kv.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_glm_router.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_norms.h"

namespace glm_chain_test {

using keel_gpu_test::DeviceTensor;

// cache_cap must hold the seeded rows and the largest run: 24 + 32 = 56 of 64 rows are used.
// max_tokens sizes each working tensor, so a longer batch needs it raised, and cache_cap too once
// prefix plus the batch passes 64.
constexpr std::uint32_t layer_index = 6, prefix = 24, cache_cap = 64, max_tokens = 32;
// These constants go both to the GPU calls and, through the params tensor, to the reference, so
// changing one here keeps the two sides in step.
constexpr float rms_eps = 1e-5f, indexer_eps = 1e-6f, expert_scale = 2.5f;

// What a run of the layer produced, token-major.
struct LayerRun {
    // Values are appended token after token, so eight one-token runs leave the same layout as a
    // single batch of eight, and check() can treat both alike.
    std::vector<float> out, heads, dense, router_weights;
    std::vector<std::int32_t> selected, experts;
};

class GlmChain : public keel_gpu_test::GlmBlobs {
protected:
    // The order matters: the file's data offsets are known only once the metadata and tensors have
    // been added, the weights can be used only after the file is mapped, and seeding needs both
    // the mapping and the allocated tensors.
    void SetUp() override {
        GlmBlobs::SetUp();
        start();
        writer_.set("general.architecture", fixtures::GgufValue::str("glm-dsa"));
        writer_.set("general.alignment", fixtures::GgufValue::u32(64));
        fixtures::addKeelGlmLayerTensors(writer_, geometry_, layer_index);
        offsets_ = fixtures::ggufDataOffsets(writer_);
        const std::filesystem::path path = root_ / "glm_layer.gguf";
        writer_.write(path);
        keel_gpu_test::mapModelFile(path, fd_, map_, size_);
        allocate();
        seed_caches();
    }

    // Turns a short weight name into the layer's full tensor name, for example "attn_q_a.weight"
    // into "blk.6.attn_q_a.weight".
    static std::string name(const std::string& weight) { return "blk." + std::to_string(layer_index) + "." + weight; }
    // The kernels take the mapped file plus a byte offset rather than a tensor for each weight,
    // and w() supplies that offset.
    std::uint64_t w(const std::string& weight) const { return offset(name(weight)); }
    std::uint32_t type(const std::string& weight) { return static_cast<std::uint32_t>(tensor(name(weight)).type); }

    // Members are initialised in declaration order, so rot and qk must stay ahead of nope, which
    // is computed from them. A query or key head of qk values is nope unrotated values followed by
    // rot rotary ones.
    const std::uint32_t E = geometry_.embd, H = geometry_.heads, L = geometry_.kvLora, rot = geometry_.rot, qk = geometry_.keyMla,
                        nope = qk - rot, V = geometry_.valueMla, raw_dim = geometry_.keyLength, q_lora = geometry_.qLora,
                        idx_heads = geometry_.indexerHeads, idx_dim = geometry_.indexerDim, top_k = geometry_.indexerTopK,
                        experts = geometry_.experts, used = geometry_.expertsUsed, ff = geometry_.ffExp;
    // One set of rotary parameters serves the query, the indexer, both attentions and the dense
    // rows, and it is also passed to the reference. Rows seeded under one set and queried under
    // another would not match.
    const keel_gpu_test::GlmRope rope_;
    // Scales the indexer's scores by one over the square root of the total query width; 4 heads of
    // 16 values, say, would give 1/8.
    const float idx_scale = 1.0f / std::sqrt(static_cast<float>(idx_heads * idx_dim));

    // The tensors are released here rather than left to the destructor, because the destructor
    // runs only after TearDown has finished.
    void TearDown() override {
        owned_.clear();
        GlmBlobs::TearDown();
    }

    // Device tensors, freed before the runtime is torn down.
    std::vector<std::unique_ptr<DeviceTensor>> owned_;
    // Each tensor sits behind its own unique_ptr, so the returned reference, and the pointers kept
    // from it, stay valid when the vector grows and moves its elements.
    DeviceTensor& alloc(std::uint64_t bytes) { return *owned_.emplace_back(std::make_unique<DeviceTensor>(bytes)); }
    // Room for max_tokens rows of 4-byte elements. The same size serves int32 ids: selected_ with
    // 16 ids a token takes 4 * 32 * 16 = 2048 bytes.
    DeviceTensor& rows(std::uint64_t floats) { return alloc(4ull * max_tokens * floats); }

    // The caches (compact latent, rotary and indexer rows, the dense key
    // and value rows, all F16) and the working tensors of up to max_tokens
    // tokens, allocated once the runtime is up.
    DeviceTensor *latent_ = nullptr, *rope_cache_ = nullptr, *indexer_ = nullptr, *keys_ = nullptr, *values_ = nullptr;
    DeviceTensor *cur_ = nullptr, *attn_norm_ = nullptr, *q_rank_ = nullptr, *q_norm_ = nullptr, *kv_raw_ = nullptr, *kv_norm_ = nullptr,
                 *q_ = nullptr, *idx_k_ = nullptr, *idx_q_ = nullptr, *idx_w_ = nullptr, *scores_ = nullptr, *selected_ = nullptr,
                 *qk_low_ = nullptr, *lora_ = nullptr, *heads_ = nullptr, *k_nope_ = nullptr, *value_ = nullptr, *dense_ = nullptr,
                 *attn_out_ = nullptr, *after_ = nullptr, *ffn_norm_ = nullptr, *logits_ = nullptr, *experts_ = nullptr,
                 *router_w_ = nullptr, *probs_ = nullptr, *mid_ = nullptr, *routed_ = nullptr, *sh_gate_ = nullptr, *sh_up_ = nullptr,
                 *sh_mid_ = nullptr, *shared_ = nullptr, *out_ = nullptr;
    // Host copies of the seeded compact rows, kept so that the reference starts from the same
    // values as the GPU caches.
    std::vector<float> seeded_latent_, seeded_rope_, seeded_keys_;
    void allocate() {
        // The caches use 2 bytes a value because they hold halves, and they are sized by cache_cap
        // rows, not by max_tokens like the working tensors below.
        latent_ = &alloc(2ull * cache_cap * L);
        rope_cache_ = &alloc(2ull * cache_cap * rot);
        indexer_ = &alloc(2ull * cache_cap * idx_dim);
        keys_ = &alloc(2ull * cache_cap * H * qk);
        values_ = &alloc(2ull * cache_cap * H * V);
        cur_ = &rows(E);
        attn_norm_ = &rows(E);
        q_rank_ = &rows(q_lora);
        q_norm_ = &rows(q_lora);
        kv_raw_ = &rows(raw_dim);
        kv_norm_ = &rows(L);
        q_ = &rows(H * qk);
        idx_k_ = &rows(idx_dim);
        idx_q_ = &rows(idx_heads * idx_dim);
        idx_w_ = &rows(idx_heads);
        // Sized for the whole cache capacity for each token, so the visible rows, at most 56 here,
        // fit in whatever batch is run.
        scores_ = &rows(cache_cap);
        selected_ = &rows(top_k);
        qk_low_ = &rows(H * L);
        lora_ = &rows(H * L);
        heads_ = &rows(H * V);
        k_nope_ = &rows(H * nope);
        value_ = &rows(H * V);
        dense_ = &rows(H * V);
        attn_out_ = &rows(E);
        after_ = &rows(E);
        ffn_norm_ = &rows(E);
        logits_ = &rows(experts);
        experts_ = &rows(used);
        router_w_ = &rows(used);
        probs_ = &rows(experts);
        // Holds one ff-wide intermediate row for each expert a token uses; the batch expert call
        // is given the same used * ff as its row width.
        mid_ = &rows(used * ff);
        routed_ = &rows(E);
        sh_gate_ = &rows(ff);
        sh_up_ = &rows(ff);
        sh_mid_ = &rows(ff);
        shared_ = &rows(E);
        out_ = &rows(E);
    }

    // The initialiser is positional, so its order must follow the struct: the mapping, three
    // offsets, three types, then for each weight the bytes of one expert and the bytes of one row.
    // Gate and up have ff rows of E values, while down has E rows of ff values, which is why its
    // two factors are swapped.
    keel_glm_expert_blobs blobs() {
        // Bytes of one row of n values in the weight's own type. In Q8_0, 32 values take 34 bytes,
        // so a row of 64 takes 68, where F32 would take 256. For a block type n must be a whole
        // number of blocks.
        const auto row = [&](const std::string& weight, std::uint64_t n) { return ggml_row_size(static_cast<ggml_type>(type(weight)), n); };
        return {map_,
                size_,
                w("ffn_gate_exps.weight"),
                w("ffn_up_exps.weight"),
                w("ffn_down_exps.weight"),
                type("ffn_gate_exps.weight"),
                type("ffn_up_exps.weight"),
                type("ffn_down_exps.weight"),
                row("ffn_gate_exps.weight", E) * ff,
                row("ffn_gate_exps.weight", E),
                row("ffn_up_exps.weight", E) * ff,
                row("ffn_up_exps.weight", E),
                row("ffn_down_exps.weight", ff) * E,
                row("ffn_down_exps.weight", ff)};
    }

    // Multiplies n rows of `in` values by a weight from the mapped file, giving n rows of out_dim
    // values. The kernel follows the weight's stored type: F32 has its own, and the rest go to the
    // Q8_0 one, so a weight passed here must be one of those two. Callers expect 1 on success.
    int matmul(DeviceTensor& out, const std::string& weight, std::uint64_t in, std::uint64_t out_dim, DeviceTensor& x, std::uint32_t n) {
        if (type(weight) == keel_gguf_f32) return keel_gpu_matmul_f32_tensor(out.t, map_, size_, w(weight), in, out_dim, x.t, n);
        return keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, w(weight), in, out_dim, x.t, n);
    }

    // Seeded rows 0 .. prefix - 1 of the compact caches, and the dense rows
    // expanded from them through k_b and v_b.
    void seed_caches() {
        seeded_latent_ = fixtures::keelGlmGpuCache(prefix, L, 81, true);
        seeded_rope_ = fixtures::keelGlmGpuCache(prefix, rot, 82, true);
        seeded_keys_ = fixtures::keelGlmGpuCache(prefix, idx_dim, 83, true);
        fill_cache(*latent_, seeded_latent_, true);
        fill_cache(*rope_cache_, seeded_rope_, true);
        fill_cache(*indexer_, seeded_keys_, true);
        // Rebuilds the row layout that the attn_kv_a_mqa projection gives in a real run: L latent
        // values, then rot rotary ones. Row 2, for instance, starts at 2 * raw_dim and its rotary
        // part at 2 * raw_dim + L.
        std::vector<float> raw(std::size_t{prefix} * raw_dim);
        for (std::uint32_t r = 0; r < prefix; ++r) {
            std::copy_n(seeded_latent_.begin() + r * L, L, raw.begin() + r * raw_dim);
            std::copy_n(seeded_rope_.begin() + r * rot, rot, raw.begin() + r * raw_dim + L);
        }
        // Scratch tensors for the prefix rows only; they are freed when the function returns, and
        // what outlasts them is the dense rows written to keys_ and values_.
        DeviceTensor latent(4ull * prefix * L), raw_t(4ull * raw.size()), k_nope(4ull * prefix * H * nope), value(4ull * prefix * H * V);
        latent.write(seeded_latent_);
        raw_t.write(raw);
        // The seeded latent goes straight into the projections, without the latent norm, because
        // the compact cache holds latents that are already normalised: encode_layer stores them
        // after that norm.
        ASSERT_EQ(keel_gpu_glm_k_b_project_typed_tensor(k_nope.t, latent.t, map_, size_, w("attn_k_b.weight"), type("attn_k_b.weight"), prefix,
                                                        L, nope, H),
                  1);
        ASSERT_EQ(matmul(value, "attn_v_b.weight", L, H * V, latent, prefix), 1);
        ASSERT_EQ(build_dense(raw_t, k_nope, value, 0, prefix), 1);
    }

    // Writes dense key and value rows pos0 to pos0 + n - 1. The unrotated key part comes from
    // k_nope, the rotary part from raw after its first L values. Seeding and encode_layer share
    // this call, so old and new rows are built the same way.
    int build_dense(DeviceTensor& raw, DeviceTensor& k_nope, DeviceTensor& value, std::uint32_t pos0, std::uint32_t n) {
        return keel_gpu_glm_build_kv_cache_tensor(keys_->t, values_->t, raw.t, k_nope.t, value.t, pos0, n, cache_cap, rope_.freq_base,
                                                  rope_.freq_scale, rope_.ext_factor, rope_.attn_factor, rope_.beta_fast, rope_.beta_slow, H,
                                                  raw_dim, L, nope, rot, V, rope_.n_ctx_orig, true);
    }

    // The layer for n tokens at pos0 (cur_ holds their rows): one token
    // takes the decode forms, more the batch forms.
    void encode_layer(std::uint32_t pos0, std::uint32_t n) {
        const bool one = n == 1;
        // The new tokens' own rows count as visible, since they are stored before they are read:
        // the first decoded token sees 24 + 1 = 25 rows, and the batch of 32 reaches 56.
        const std::uint32_t rows_seen = pos0 + n;
        // The first token of a run sees the fewest rows, pos0 + 1, so checking that one covers the
        // later tokens as well.
        ASSERT_LE(top_k, pos0 + 1) << "every token chooses among more rows than it keeps";
        // Attention norm, query and latent KV.
        ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(attn_norm_->t, cur_->t, map_, size_, w("attn_norm.weight"), E, n, rms_eps), 1);
        ASSERT_EQ(matmul(*q_rank_, "attn_q_a.weight", E, q_lora, *attn_norm_, n), 1);
        ASSERT_EQ(matmul(*kv_raw_, "attn_kv_a_mqa.weight", E, raw_dim, *attn_norm_, n), 1);
        // Needed in the decode case too, although the combined call below normalises the latent
        // again for the cache: the dense path later expands its keys and values from kv_norm_.
        ASSERT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(kv_norm_->t, kv_raw_->t, map_, size_, w("attn_kv_a_norm.weight"), n, raw_dim, L, rms_eps), 1);
        if (one) {
            // The decode form does three jobs in one call: it normalises the query, normalises the
            // latent, and stores the latent and rotary parts at row pos0. The batch branch does
            // the same in two calls and reads the latent from kv_norm_. Either way q_norm_ must be
            // filled before the query projections below.
            ASSERT_EQ(keel_gpu_glm_qkv_norm_store_compact_kv_tensor(q_norm_->t, q_rank_->t, map_, size_, w("attn_q_a_norm.weight"), q_lora,
                                                                    latent_->t, rope_cache_->t, rms_eps, kv_raw_->t, w("attn_kv_a_norm.weight"),
                                                                    pos0, 1, cache_cap, raw_dim, L, rot, 1),
                      1);
        } else {
            ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(q_norm_->t, q_rank_->t, map_, size_, w("attn_q_a_norm.weight"), q_lora, n, rms_eps), 1);
            ASSERT_EQ(keel_gpu_glm_store_compact_kv_tensor(latent_->t, rope_cache_->t, kv_norm_->t, kv_raw_->t, pos0, n, cache_cap, raw_dim, L, rot, 1),
                      1);
        }
        ASSERT_EQ(matmul(*q_, "attn_q_b.weight", q_lora, H * qk, *q_norm_, n), 1);
        // Rotates the last rot values of each query head in place. It must run exactly once and
        // before both attentions, since both read q_.
        ASSERT_EQ(keel_gpu_glm_rope_tail_tensor(q_->t, n, H, qk, rot, pos0, rope_.n_ctx_orig, rope_.freq_base, rope_.freq_scale, rope_.ext_factor,
                                                rope_.attn_factor, rope_.beta_fast, rope_.beta_slow),
                  1);
        // Indexer: the new keys, the scores of every visible row, the top rows.
        ASSERT_EQ(matmul(*idx_k_, "indexer.attn_k.weight", E, idx_dim, *cur_, n), 1);
        // Has to precede the scoring, which reads rows_seen rows and so includes the ones written
        // here.
        ASSERT_EQ(keel_gpu_glm_store_indexer_k_tensor(indexer_->t, idx_k_->t, map_, size_, w("indexer.k_norm.weight"), w("indexer.k_norm.bias"),
                                                      pos0, n, indexer_eps, rope_.freq_base, rope_.freq_scale, rope_.ext_factor,
                                                      rope_.attn_factor, rope_.beta_fast, rope_.beta_slow, cache_cap, idx_dim, rot,
                                                      rope_.n_ctx_orig, 1),
                  1);
        ASSERT_EQ(matmul(*idx_q_, "indexer.attn_q_b.weight", q_lora, idx_heads * idx_dim, *q_norm_, n), 1);
        ASSERT_EQ(keel_gpu_glm_indexer_rope_tail_tensor(idx_q_->t, n, idx_heads, idx_dim, rot, pos0, rope_.n_ctx_orig, rope_.freq_base,
                                                        rope_.freq_scale, rope_.ext_factor, rope_.attn_factor, rope_.beta_fast, rope_.beta_slow),
                  1);
        ASSERT_EQ(matmul(*idx_w_, "indexer.proj.weight", E, idx_heads, *cur_, n), 1);
        if (one) {
            ASSERT_EQ(keel_gpu_glm_indexer_score_one_tensor(scores_->t, idx_q_->t, idx_w_->t, indexer_->t, rows_seen, idx_heads, idx_dim, 1, idx_scale),
                      1);
        } else {
            // Unlike the decode form, the batch form needs pos0: token t may see only rows up to
            // pos0 + t, although the score rows are all rows_seen wide. With pos0 at 24, token 0
            // sees 25 of the 56 rows.
            ASSERT_EQ(keel_gpu_glm_indexer_scores_batch_tensor(scores_->t, idx_q_->t, idx_w_->t, indexer_->t, rows_seen, n, pos0, idx_heads,
                                                               idx_scale, idx_dim, 1),
                      1);
        }
        // Leaves top_k row ids for each token in selected_, which the attention below uses to
        // index the compact caches.
        ASSERT_EQ(keel_gpu_indexer_topk_tensor(selected_->t, scores_->t, rows_seen, n, top_k), 1);
        // Indexed attention over the chosen rows.
        const std::uint32_t kb = type("attn_k_b.weight"), vb = type("attn_v_b.weight");
        if (one) {
            // Takes the query through k_b instead of expanding the keys: q · (K l) equals (Kᵀ q) ·
            // l, so the unrotated part of a score can be taken directly against the cached latent
            // rows.
            ASSERT_EQ(keel_gpu_glm_qk_lowrank_typed_tensor(qk_low_->t, q_->t, map_, size_, w("attn_k_b.weight"), kb, H, L, nope, qk), 1);
            ASSERT_EQ(keel_gpu_glm_attention_indexed_decode_typed_tensor(heads_->t, q_->t, qk_low_->t, latent_->t, rope_cache_->t, map_, size_,
                                                                         w("attn_v_b.weight"), rope_.freq_base, rope_.freq_scale,
                                                                         rope_.ext_factor, rope_.attn_factor, rope_.beta_fast, rope_.beta_slow,
                                                                         vb, selected_->t, top_k, cache_cap, 1, H, L, nope, rot, V,
                                                                         rope_.n_ctx_orig),
                      1);
        } else {
            ASSERT_EQ(keel_gpu_glm_qk_lowrank_typed_batch_tensor(qk_low_->t, q_->t, map_, size_, w("attn_k_b.weight"), kb, n, H, L, nope, qk), 1);
            // The batch form stops at the weighted sum of latent rows, L values a head, and the
            // next call takes it through v_b. The decode form is given v_b and fills heads_
            // itself. As v_b is linear, projecting the sum equals summing projected values.
            ASSERT_EQ(keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(lora_->t, q_->t, qk_low_->t, latent_->t, rope_cache_->t, selected_->t, n,
                                                                             top_k, rope_.freq_base, rope_.freq_scale, rope_.ext_factor,
                                                                             rope_.attn_factor, rope_.beta_fast, rope_.beta_slow, cache_cap, 1, H,
                                                                             L, nope, rot, rope_.n_ctx_orig),
                      1);
            ASSERT_EQ(keel_gpu_glm_value_project_typed_batch_heads_tensor(heads_->t, lora_->t, map_, size_, w("attn_v_b.weight"), vb, n, H, L, V),
                      1);
        }
        // Dense attention over every row, keys and values expanded from the latent.
        ASSERT_EQ(keel_gpu_glm_k_b_project_typed_tensor(k_nope_->t, kv_norm_->t, map_, size_, w("attn_k_b.weight"), kb, n, L, nope, H), 1);
        ASSERT_EQ(matmul(*value_, "attn_v_b.weight", L, H * V, *kv_norm_, n), 1);
        // Must come before the dense attention, which reads the new tokens' own rows from keys_
        // and values_.
        ASSERT_EQ(build_dense(*kv_raw_, *k_nope_, *value_, pos0, n), 1);
        const auto dense = one ? keel_gpu_glm_attention_full_tensor : keel_gpu_glm_attention_flash_tensor;
        // dense_ ends here: it is compared with the reference by itself, and only the indexed
        // result in heads_ goes on through the layer.
        ASSERT_EQ(dense(dense_->t, q_->t, keys_->t, values_->t, pos0, n, rows_seen, cache_cap, H, qk, V, true), 1);
        // Output projection, residual, router and experts.
        ASSERT_EQ(matmul(*attn_out_, "attn_output.weight", H * V, E, *heads_, n), 1);
        // Both branches must leave the residual sum in after_ as well as its norm in ffn_norm_,
        // because the final sum starts from after_. The decode form does the addition and the norm
        // in one call.
        if (one) {
            ASSERT_EQ(keel_gpu_add_rms_norm_weight_tensor(ffn_norm_->t, after_->t, cur_->t, attn_out_->t, map_, size_, w("ffn_norm.weight"), E, rms_eps),
                      1);
        } else {
            ASSERT_EQ(keel_gpu_add_tensor(after_->t, cur_->t, attn_out_->t, n * E), 1);
            ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(ffn_norm_->t, after_->t, map_, size_, w("ffn_norm.weight"), E, n, rms_eps), 1);
        }
        ASSERT_EQ(matmul(*logits_, "ffn_gate_inp.weight", E, experts, *ffn_norm_, n), 1);
        const keel_glm_expert_blobs b = blobs();
        if (one) {
            // The router fills experts_ and router_w_, which the expert call right after it reads,
            // so the two must stay in this order.
            ASSERT_EQ(keel_gpu_glm_router_select_tensor(experts_->t, router_w_->t, probs_->t, map_, size_, w("exp_probs_b.bias"), logits_->t, experts,
                                                        expert_scale, used),
                      1);
            ASSERT_EQ(keel_gpu_glm_routed_moe_one_tensor(routed_->t, mid_->t, b, E, ff, E, experts_->t, router_w_->t, experts, used, layer_index,
                                                         ffn_norm_->t),
                      1);
        } else {
            ASSERT_EQ(keel_gpu_glm_router_select_batch_tensor(experts_->t, router_w_->t, probs_->t, map_, size_, w("exp_probs_b.bias"), logits_->t,
                                                              experts, expert_scale, used, n),
                      1);
            ASSERT_EQ(keel_gpu_glm_routed_moe_batch_tensor(routed_->t, mid_->t, b, E, ff, E, experts_->t, router_w_->t, experts, used, layer_index,
                                                           ffn_norm_->t, n, used * ff),
                      1);
        }
        ASSERT_EQ(matmul(*sh_gate_, "ffn_gate_shexp.weight", E, ff, *ffn_norm_, n), 1);
        ASSERT_EQ(matmul(*sh_up_, "ffn_up_shexp.weight", E, ff, *ffn_norm_, n), 1);
        // The shared expert's gated unit works value by value over all tokens at once, hence the
        // count n * ff.
        ASSERT_EQ(keel_gpu_swiglu_tensor(sh_mid_->t, sh_gate_->t, sh_up_->t, n * ff, 0.0f, 1.0f), 1);
        ASSERT_EQ(matmul(*shared_, "ffn_down_shexp.weight", ff, E, *sh_mid_, n), 1);
        // The residual is after_, the value before the feed-forward norm, to which the routed and
        // shared results are added.
        ASSERT_EQ(keel_gpu_add3_tensor(out_->t, after_->t, routed_->t, shared_->t, n * E), 1);
    }

    // Runs the layer in one command batch and appends what it produced.
    void run(std::uint32_t pos0, std::uint32_t n, LayerRun& got) {
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        encode_layer(pos0, n);
        // A failed ASSERT inside encode_layer returns only from that function, so the command
        // batch is closed here even then. The results are read only after this point, once the
        // batch has ended.
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
        append(got.out, out_->read(std::size_t{n} * E));
        append(got.heads, heads_->read(std::size_t{n} * H * V));
        append(got.dense, dense_->read(std::size_t{n} * H * V));
        append(got.router_weights, router_w_->read(std::size_t{n} * used));
        // The row and expert ids are 32-bit integers, so they are read as raw bytes into int32
        // vectors instead of through the float path used above.
        std::vector<std::int32_t> ids(std::size_t{n} * top_k), chosen(std::size_t{n} * used);
        EXPECT_TRUE(keel_gpu_tensor_read(selected_->t, 0, ids.data(), 4 * ids.size()));
        EXPECT_TRUE(keel_gpu_tensor_read(experts_->t, 0, chosen.data(), 4 * chosen.size()));
        append(got.selected, ids);
        append(got.experts, chosen);
    }

    // A weight for the reference, shaped as its GGUF dims reversed.
    void add_weight(fixtures::SafetensorsWriter& in, const std::string& weight) {
        const fixtures::GgufTensor& t = tensor(name(weight));
        // GGUF lists the fastest-varying dimension first and the reference's arrays list it last:
        // a matrix stored as {E, ff} becomes {ff, E}. The data itself needs no reordering.
        std::vector<std::int64_t> shape(t.dims.rbegin(), t.dims.rend());
        in.addF32(weight, shape, values(name(weight)));
    }

    struct Expected {
        std::vector<double> scores, probs, router_weights, heads, dense, out;
    };
    // The GPU's own row and expert choices are handed to the reference, so that a near tie decided
    // the other way does not make the later results incomparable. The choices are judged
    // separately, against the scores returned for all candidates.
    Expected reference_layer(const std::vector<float>& x, std::uint32_t n, const LayerRun& got) {
        fixtures::SafetensorsWriter in;
        in.addF32("x", {n, E}, x);
        in.addF32("latent", {prefix, L}, seeded_latent_);
        in.addF32("k_rope", {prefix, rot}, seeded_rope_);
        in.addF32("indexer_keys", {prefix, idx_dim}, seeded_keys_);
        for (const char* weight :
             {"attn_norm.weight", "attn_q_a.weight", "attn_q_a_norm.weight", "attn_q_b.weight", "attn_kv_a_mqa.weight", "attn_kv_a_norm.weight",
              "attn_k_b.weight", "attn_v_b.weight", "attn_output.weight", "indexer.attn_k.weight", "indexer.attn_q_b.weight",
              "indexer.k_norm.weight", "indexer.k_norm.bias", "indexer.proj.weight", "ffn_norm.weight", "ffn_gate_inp.weight",
              "exp_probs_b.bias", "ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight", "ffn_gate_shexp.weight",
              "ffn_up_shexp.weight", "ffn_down_shexp.weight"})
            add_weight(in, weight);
        in.addI32("selected", {n, top_k}, got.selected);
        in.addI32("experts", {n, used}, got.experts);
        // The reference reads these by position: the rotary parameters first, then the two
        // epsilons, the expert count and the expert scale.
        std::vector<float> params = rope_.params(prefix);
        params.insert(params.end(), {rms_eps, indexer_eps, static_cast<float>(used), expert_scale});
        in.addF32("params", {static_cast<std::int64_t>(params.size())}, params);
        // The sizes must follow the order in which the reference writes its results and the order
        // of `parts` below. For 8 tokens the scores take 8 * 32 = 256 values, for 32 tokens 32 *
        // 56 = 1792.
        const std::size_t rows = prefix + n, sizes[] = {std::size_t{n} * rows, std::size_t{n} * experts, std::size_t{n} * used,
                                                        std::size_t{n} * H * V, std::size_t{n} * H * V, std::size_t{n} * E};
        std::size_t total = 0;
        for (std::size_t s : sizes) total += s;
        const std::vector<double> all = reference("glm_layer", in, total);
        Expected e;
        std::vector<double>* parts[] = {&e.scores, &e.probs, &e.router_weights, &e.heads, &e.dense, &e.out};
        std::size_t at = 0;
        // Cuts the flat result into consecutive pieces; with 8 tokens the scores are values 0 to
        // 255 and the probabilities start at 256.
        for (std::size_t i = 0; i < std::size(parts); ++i) {
            parts[i]->assign(all.begin() + at, all.begin() + at + sizes[i]);
            at += sizes[i];
        }
        return e;
    }

    // Each token's choice of `k` among `count` candidates is a top-k of the
    // reference's scores: distinct, visible, and no candidate left out scores
    // above a chosen one by more than `tol` of the token's largest score.
    static void expect_top(const std::vector<std::int32_t>& chosen, std::size_t k, const std::vector<double>& scores, std::size_t count,
                           const std::vector<double>& bias, double tol, const std::string& what) {
        const std::size_t tokens = chosen.size() / k;
        for (std::size_t t = 0; t < tokens; ++t) {
            // The bias belongs to a candidate, not to a token, so it is indexed by r alone. The
            // indexer passes an empty one, which counts as zero.
            const auto score = [&](std::size_t r) { return scores[t * count + r] + (bias.empty() ? 0.0 : bias[r]); };
            // The set is ordered, so a size below k shows a repeated id, and its first and last
            // elements are enough for the range check.
            std::set<std::int32_t> set(chosen.begin() + t * k, chosen.begin() + (t + 1) * k);
            ASSERT_EQ(set.size(), k) << what << " token " << t << " chose a row twice";
            ASSERT_GE(*set.begin(), 0) << what;
            ASSERT_LT(*set.rbegin(), static_cast<std::int32_t>(count)) << what;
            // Only finite scores count towards the scale: one infinite score of an invisible row
            // would make the margin infinite and the final comparison meaningless.
            double scale = 0, lowest_in = INFINITY, highest_out = -INFINITY;
            for (std::size_t r = 0; r < count; ++r)
                if (std::isfinite(score(r))) scale = std::max(scale, std::fabs(score(r)));
            for (std::size_t r = 0; r < count; ++r) {
                const double s = score(r);
                if (set.contains(static_cast<std::int32_t>(r))) {
                    ASSERT_TRUE(std::isfinite(s)) << what << " token " << t << " chose row " << r << ", which it cannot see";
                    lowest_in = std::min(lowest_in, s);
                } else {
                    // A row scored minus infinity leaves highest_out unchanged. If no candidate is
                    // left out, highest_out stays at minus infinity and the comparison holds.
                    highest_out = std::max(highest_out, s);
                }
            }
            // With a largest score of 2 and a tol of 1e-3, a row left out may beat the weakest
            // chosen one by up to 0.002.
            EXPECT_GE(lowest_in, highest_out - tol * scale) << what << " token " << t;
        }
    }

    // Bounds on the attention heads (indexed and dense) and the layer's
    // output, relative to each result's largest value.
    struct Tolerance {
        // The tests fill this by position as {heads, dense, out}, so reordering the fields would
        // silently swap the bounds.
        double heads, dense, out;
    };
    void check(const std::vector<float>& x, std::uint32_t n, const LayerRun& got, Tolerance tol) {
        const Expected e = reference_layer(x, n, got);
        const std::size_t rows = prefix + n;
        // The selection's scores pass F16 keys; the router's probabilities
        // follow the whole attention half, so a near tie may go either way
        // within these margins.
        expect_top(got.selected, top_k, e.scores, rows, {}, 1e-3, "indexer top-k");
        // The reference returns probabilities without the bias, so it is added in expect_top to
        // rank the experts by the biased value.
        const std::vector<float> bias = values(name("exp_probs_b.bias"));
        expect_top(got.experts, used, e.probs, experts, std::vector<double>(bias.begin(), bias.end()), 1e-3, "router");
        expect_near(got.router_weights, e.router_weights, 1e-4, 0, "router weights");
        expect_near(got.heads, e.heads, tol.heads, 0, "indexed attention heads");
        expect_near(got.dense, e.dense, tol.dense, 0, "dense attention heads");
        expect_near(got.out, e.out, tol.out, 0, "layer output");
    }

    // A fixed seed gives the same n rows of E values on every run, so the bounds are always tested
    // on the same input.
    std::vector<float> inputs(std::uint32_t n, std::uint64_t seed) { return fixtures::seededFloats(seed, std::size_t{n} * E, 1.0f); }
};

TEST_F(GlmChain, EightDecodedTokensEqualTheReferenceLayer) {
    const std::uint32_t n = 8;
    const std::vector<float> x = inputs(n, 301);
    LayerRun got;
    // Each token is written to the first row of cur_ before its command batch begins, and runs at
    // position 24 + t. The caches carry over between steps, so the last token sees 32 rows: the 24
    // seeded, the 7 decoded before it and its own.
    for (std::uint32_t t = 0; t < n; ++t) {
        cur_->write(std::vector<float>(x.begin() + t * E, x.begin() + (t + 1) * E));
        run(prefix + t, 1, got);
    }
    // The decode forms compute in F32 over the caches' half values, which the
    // reference rounds alike (1.5e-5 seen); a dense key or value computed
    // from the GPU's F32 latent may round to the neighbouring half (3e-4
    // seen, a half's relative step is 4.9e-4).
    check(x, n, got, {1e-4, 1.5e-3, 1e-4});
}

TEST_F(GlmChain, AThirtyTwoTokenBatchEqualsTheReferenceLayer) {
    const std::uint32_t n = max_tokens;
    const std::vector<float> x = inputs(n, 302);
    LayerRun got;
    cur_->write(x);
    // Fills rows 24 to 55 in one go. The fixture is set up anew for each test, so the caches hold
    // only the seeded rows at this point.
    run(prefix, n, got);
    // The batch forms stage latent rows, queries and weights as half (the
    // vector attention kernels, the matrix value projection, FlashAttention's
    // tiles): 7e-4 seen on the heads, 2e-4 on the output.
    check(x, n, got, {3e-3, 3e-3, 1e-3});
}

}  // namespace glm_chain_test
