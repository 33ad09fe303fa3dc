// The GLM graph: its sizes, the checks of the weights it is made for (on
// weight records the test builds), its allocation and release; the
// one-token forward of the `keel-glm-gpu` file through the whole model
// against llama.cpp (below top-k, where both attend every earlier
// position) and the float64 reference forward (tests/keel/glm_reference.py
// glm_forward) past it; the flushes of a token's batch; and the FFN paths
// of the dense layer.
#include <cmath>
#include <deque>
#include <functional>
#include <set>

#include "../keel/keel_test_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "fixtures/safetensors_writer.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "llama_shim/llama_shim.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using fixtures::GgmlType;

// ---------------------------------------------------------------------------
// Sizes.

struct SizeCase {
    u32 ctx;
    bool streaming;
    u32 work_cap, prefill_chunk, score_rows;
};

TEST(GlmGraphSize, WorkCapChunkAndScoreRowsFollowTheContext) {
    const SizeCase cases[] = {
        {65536, true, 4096, 4096, 1024},   // streaming from 65,536 on keeps 4,096
        {32768, true, 8192, 4096, 2048},   // streaming below it: 8,192
        {32768, false, 4096, 4096, 2048},  // resident: 4,096
        {100000, false, 4096, 4096, 671},  // 256 MiB of scores hold 671 rows
        {2048, true, 2048, 2048, 2048},    // held to the context
        {100000000, false, 4096, 4096, 1},
    };
    for (const SizeCase& c : cases) {
        keel_gpu_glm_graph g{};
        keel_gpu_glm_graph_size(&g, c.ctx, c.streaming);
        EXPECT_EQ(g.work_cap, c.work_cap) << c.ctx << (c.streaming ? " streaming" : "");
        EXPECT_EQ(g.compact_rows, c.ctx);
        EXPECT_EQ(g.prefill_chunk, c.prefill_chunk) << c.ctx;
        EXPECT_EQ(g.score_rows, c.score_rows) << c.ctx;
        EXPECT_FALSE(g.full_attention);
    }
}

// ---------------------------------------------------------------------------
// Checks and allocation on weight records the test builds, at the widths of
// `keel-glm-gpu` (8 normal layers, the first dense, indexers on 0 and 6).

class GlmRecord {
public:
    GlmRecord() : saved_(keel_active_variant) {
        const fixtures::KeelGlmGeometry g = fixtures::keelGpuGlmGeometry();
        keel_model_variant& v = keel_active_variant;
        v.arch = KEEL_ARCH_GLM;
        v.n_layer = g.layers;
        v.n_nextn_layer = g.nextn;
        v.n_embd = g.embd;
        v.n_vocab = g.vocab;
        v.n_head = g.heads;
        v.key_length_mla = g.keyMla;
        v.value_length_mla = g.valueMla;
        v.kv_lora_rank = g.kvLora;
        v.n_rot = g.rot;
        v.q_lora_rank = g.qLora;
        v.n_indexer_head = g.indexerHeads;
        v.indexer_head_dim = g.indexerDim;
        v.indexer_top_k = g.indexerTopK;
        v.n_expert = g.experts;
        v.n_expert_used = g.expertsUsed;
        v.n_ff_exp = g.ffExp;
        v.n_dense_lead = g.denseLead;
        v.n_ctx_orig = g.contextLength;
        const u32 E = g.embd, Q = g.qLora, H = g.heads, L = g.kvLora;
        const u32 q8 = 8, f32 = 0;
        w_.token_embd = t(q8, {E, g.vocab});
        w_.output_norm = t(f32, {E});
        w_.output = t(q8, {E, g.vocab});
        for (u32 il = 0; il + g.nextn < g.layers; ++il) {
            keel_layer_weights& l = w_.layers[il];
            l.attn_norm = t(f32, {E});
            l.attn_q_a = t(q8, {E, Q});
            l.attn_q_a_norm = t(f32, {Q});
            l.attn_q_b = t(q8, {Q, u64{g.keyMla} * H});
            l.attn_kv_a_mqa = t(q8, {E, L + g.rot});
            l.attn_kv_a_norm = t(f32, {L});
            l.attn_k_b = t(q8, {g.keyMla - g.rot, L, H});
            l.attn_v_b = t(q8, {L, g.valueMla, H});
            l.attn_output = t(q8, {u64{g.valueMla} * H, E});
            l.indexer_attn_q_b = t(q8, {Q, u64{g.indexerDim} * g.indexerHeads});
            l.indexer_attn_k = t(q8, {E, g.indexerDim});
            l.indexer_k_norm = t(f32, {g.indexerDim});
            l.indexer_k_norm_bias = t(f32, {g.indexerDim});
            l.indexer_proj = t(f32, {E, g.indexerHeads});
            l.ffn_norm = t(f32, {E});
            if (il < g.denseLead) {
                l.ffn_gate = t(q8, {E, g.ff});
                l.ffn_up = t(q8, {E, g.ff});
                l.ffn_down = t(q8, {g.ff, E});
                continue;
            }
            l.ffn_gate_inp = t(f32, {E, g.experts});
            l.exp_probs_b = t(f32, {g.experts});
            l.ffn_gate_exps = t(12, {E, g.ffExp, g.experts});
            l.ffn_up_exps = t(12, {E, g.ffExp, g.experts});
            l.ffn_down_exps = t(14, {g.ffExp, E, g.experts});
            l.ffn_gate_shexp = t(q8, {E, g.ffExp});
            l.ffn_up_shexp = t(q8, {E, g.ffExp});
            l.ffn_down_shexp = t(q8, {g.ffExp, E});
        }
    }
    ~GlmRecord() { keel_active_variant = saved_; }
    GlmRecord(const GlmRecord&) = delete;
    GlmRecord& operator=(const GlmRecord&) = delete;

    // A tensor of `type` and `dims` (no data: nothing reads it).
    const keel_tensor* t(u32 type, std::initializer_list<u64> dims) {
        keel_tensor& k = store_.emplace_back();
        k.type = type;
        k.n_dims = static_cast<u32>(dims.size());
        std::copy(dims.begin(), dims.end(), k.dims);
        return &k;
    }
    keel_weights& weights() { return w_; }
    const keel_engine* engine() const { return engine_.get(); }

private:
    keel_model_variant saved_;
    std::deque<keel_tensor> store_;
    keel_weights w_{};
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();  // no machine facts: the guard passes
};

struct CheckCase {
    const char* what;
    std::function<void(GlmRecord&)> change;
    u32 ctx, first, last;
    std::string line;
};

TEST(GlmGraphChecks, EachFaultPrintsItsLineAndAllocatesNothing) {
    const CheckCase cases[] = {
        {"F16 embedding", [](GlmRecord& r) { r.weights().token_embd = r.t(1, {256, r.weights().token_embd->dims[1]}); }, 64, 0, 7,
         "keel: GLM Metal graph found unexpected token embedding layout\n"},
        {"no embedding for layer 0", [](GlmRecord& r) { r.weights().token_embd = nullptr; }, 64, 0, 7,
         "keel: GLM Metal graph layer slice requires token embeddings\n"},
        {"partial head", [](GlmRecord& r) { r.weights().output = nullptr; }, 64, 0, 6,
         "keel: GLM Metal graph found partial output head\n"},
        {"no head for the last layer", [](GlmRecord& r) { r.weights().output = r.weights().output_norm = nullptr; }, 64, 0, 7,
         "keel: GLM Metal graph layer slice requires the output head\n"},
        {"2-D attn_k_b", [](GlmRecord& r) { r.weights().layers[3].attn_k_b = r.t(8, {192, 512 * 64}); }, 64, 0, 7,
         "keel: GLM Metal graph found unexpected attention layout in layer 3\n"},
        {"Q6_K dense gate", [](GlmRecord& r) { r.weights().layers[0].ffn_gate = r.t(14, {256, 512}); }, 64, 0, 7,
         "keel: GLM Metal graph found unexpected dense FFN layout in layer 0\n"},
        {"no router bias", [](GlmRecord& r) { r.weights().layers[5].exp_probs_b = nullptr; }, 64, 0, 7,
         "keel: GLM Metal graph found unexpected sparse FFN layout in layer 5\n"},
        {"slice 0:8 of 8", [](GlmRecord&) {}, 64, 0, 8, "keel: GLM Metal graph found invalid layer slice 0:8 for 8 normal layers\n"},
        {"slice 5:4", [](GlmRecord&) {}, 64, 5, 4, "keel: GLM Metal graph found invalid layer slice 5:4 for 8 normal layers\n"},
        {"ctx above the model's", [](GlmRecord&) {}, 8193, 0, 7, "keel: GLM context 8193 exceeds model context 8192\n"},
    };
    for (const CheckCase& c : cases) {
        GlmRecord record;
        c.change(record);
        keel_gpu_glm_graph g{};
        bool ok = true;
        const std::string err = keel_test::stderrOf([&] {
            ok = keel_gpu_glm_graph_alloc_slice(&g, record.engine(), &record.weights(), c.ctx, false, false, 0, c.first, c.last,
                                                c.first == 0, c.last == 7);
        });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(err, c.line) << c.what;
        EXPECT_EQ(g.cur, nullptr) << c.what;
        EXPECT_EQ(g.layer_kv_lora_cache[c.first < 8 ? c.first : 0], nullptr) << c.what;
    }
}

class GlmGraphAlloc : public keel_gpu_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start();
    }
    void TearDown() override {
        keel_gpu_glm_graph_refuse_alloc_for_testing(nullptr);
        GpuTest::TearDown();
    }
    bool alloc(keel_gpu_glm_graph& g, std::string& err, u32 ctx = 64) {
        bool ok = false;
        err = keel_test::stderrOf([&] {
            ok = keel_gpu_glm_graph_alloc_slice(&g, record_.engine(), &record_.weights(), ctx, false, false, 0, 0, 7, true, true);
        });
        return ok;
    }
    GlmRecord record_;
};

TEST_F(GlmGraphAlloc, AllocatesTheSliceWithCachesOnEveryLayerAndIndexerKeysOnItsIndexerLayers) {
    keel_gpu_glm_graph g{};
    std::string err;
    ASSERT_TRUE(alloc(g, err)) << err;
    EXPECT_EQ(err,
              "keel: GLM graph using compact DSA KV only; expanded full-attention KV cache is skipped\n"
              "keel: GLM graph allocating compact DSA cache: rows=64 logical_ctx=64 kv_layers=8 indexer_layers=2 f16 0.00 GiB\n"
              "keel: GLM compact indexed prefill chunk=64 score_rows=64 score_scratch=0.02 MiB\n");
    EXPECT_EQ(g.kv_a_rows, 576u);
    EXPECT_EQ(g.ffn_width, 512u);        // the dense layer's, above ff_exp
    EXPECT_EQ(g.ffn_mid_width, 2048u);   // 8 experts of 256
    EXPECT_TRUE(g.has_embedding && g.has_output);
    EXPECT_FALSE(g.iq2_experts);
    EXPECT_EQ(g.routed_gate, nullptr);
    EXPECT_NE(g.batch_ffn_out, nullptr);
    for (u32 il = 0; il < 8; ++il) {
        EXPECT_NE(g.layer_kv_lora_cache[il], nullptr) << il;
        EXPECT_EQ(keel_gpu_tensor_bytes(g.layer_k_rope_cache[il]), 2u * 64 * 64) << il;
        EXPECT_EQ(g.layer_indexer_key_cache[il] != nullptr, il == 0 || il == 6) << il;
    }
    EXPECT_TRUE(keel_gpu_glm_graph_ensure_compact_cache(&g, 64));
    EXPECT_EQ(keel_test::stderrOf([&] { EXPECT_FALSE(keel_gpu_glm_graph_ensure_compact_cache(&g, 65)); }),
              "keel: GLM compact DSA cache capacity 64 is smaller than required row 65 (ctx=64, full_cap=64)\n");
    EXPECT_FALSE(keel_gpu_glm_graph_ensure_compact_cache(&g, 0));
    EXPECT_FALSE(keel_gpu_glm_graph_ensure_compact_cache(nullptr, 1));
    keel_gpu_glm_graph_free(&g);
    EXPECT_EQ(g.cur, nullptr);
    EXPECT_EQ(g.layer_kv_lora_cache[0], nullptr);
    EXPECT_EQ(g.ctx, 0u);
}

TEST_F(GlmGraphAlloc, EveryFailedTensorIsNamedThenEverythingIsFreed) {
    keel_gpu_glm_graph_refuse_alloc_for_testing(
        [](const char* name) { return std::string(name) == "g->cur" || std::string(name) == "g->batch_indexer_scores"; });
    keel_gpu_glm_graph g{};
    std::string err;
    EXPECT_FALSE(alloc(g, err));
    EXPECT_NE(err.find("keel: GLM Metal graph could not allocate g->cur\n"), std::string::npos) << err;
    EXPECT_NE(err.find("keel: GLM Metal graph could not allocate g->batch_indexer_scores\n"), std::string::npos) << err;
    EXPECT_EQ(g.next, nullptr);
    EXPECT_EQ(g.logits, nullptr);
    EXPECT_EQ(g.layer_kv_lora_cache[0], nullptr);

    // A cache ends the loop at the first failure, naming its tier.
    keel_gpu_glm_graph_refuse_alloc_for_testing([](const char* name) { return std::string(name) == "g->layer_k_rope_cache[il]"; });
    EXPECT_FALSE(alloc(g, err));
    EXPECT_NE(err.find("keel: GLM graph could not allocate g->layer_k_rope_cache[il] on tier 0\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not allocate g->layer_k_rope_cache[il] on tier 0\nkeel: GLM graph could not"), std::string::npos) << err;
    EXPECT_EQ(g.cur, nullptr);
    EXPECT_EQ(g.layer_kv_lora_cache[0], nullptr);
}

}  // namespace
