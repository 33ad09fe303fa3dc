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
#include "glm_files.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "glm_reference_forward.h"
#include "keel/keel_weights.h"
#include "llama_shim/llama_shim.h"

namespace glm_graph_test {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using fixtures::GgmlType;

// ---------------------------------------------------------------------------
// Sizes.

struct SizeCase {
    // The context and the streaming flag are the inputs; the fields after them are the sizes
    // expected from that pair.
    u32 ctx;
    bool streaming;
    u32 work_cap, prefill_chunk, score_rows;
};

TEST(GlmGraphSize, WorkCapChunkAndScoreRowsFollowTheContext) {
    // The score rows follow from 256 MiB / 4 bytes = 67,108,864 floats divided by the context:
    // 65,536 gives 1,024 and 100,000 gives 671. The result is held between 1 and the smaller of
    // 2,048 and the context, which the last two rows show: 2,048 would allow 32,768 rows, and
    // 100,000,000 would allow none.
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
        // The compact cache has a row for each position of the context, even where the work
        // buffers are capped far lower.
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
    // Describes the model twice, once in the global variant and once as weight records, because
    // the graph reads both. The old variant is saved before the body overwrites it, so the global
    // can be put back when the record goes.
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
        // These are ggml's type numbers, 8 for Q8_0 and 0 for F32; the expert tensors below use 12
        // for Q4_K and 14 for Q6_K.
        const u32 q8 = 8, f32 = 0;
        w_.token_embd = t(q8, {E, g.vocab});
        w_.output_norm = t(f32, {E});
        w_.output = t(q8, {E, g.vocab});
        // Stops before the next-n layers, whose records stay null. The sum on the left avoids a
        // subtraction of unsigned numbers that could wrap.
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
            // All normal layers get indexer tensors here, yet the allocation test finds indexer
            // keys on layers 0 and 6 alone. Which layers run an indexer is therefore not decided
            // by whether these tensors are present.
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
                // A dense layer leaves its router and expert records null, and a routed layer
                // below leaves the dense ones null.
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
    // The variant is shared by the whole process, so a test that ended without restoring it would
    // pass this geometry on to later tests.
    ~GlmRecord() { keel_active_variant = saved_; }
    // A copy would restore the global a second time, and its weights would point into the tensors
    // of the record it was copied from.
    GlmRecord(const GlmRecord&) = delete;
    GlmRecord& operator=(const GlmRecord&) = delete;

    // A tensor of `type` and `dims` (no data: nothing reads it).
    const keel_tensor* t(u32 type, std::initializer_list<u64> dims) {
        // A deque does not move its elements when it grows at the end, so the pointers already
        // stored in the weights stay valid. A vector would invalidate them when it reallocates.
        keel_tensor& k = store_.emplace_back();
        k.type = type;
        // The rank comes from the length of the list, so a tensor with the right number of
        // elements but the wrong rank can be built, as the 2-D attn_k_b case does.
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
    // Applied to a fresh and valid record just before the allocation, so each case differs from a
    // good model in one respect; cases about the slice or context change nothing here.
    std::function<void(GlmRecord&)> change;
    // The slice bounds are inclusive, so 0 and 7 are the whole of the 8 normal layers.
    u32 ctx, first, last;
    std::string line;
};

TEST(GlmGraphChecks, EachFaultPrintsItsLineAndAllocatesNothing) {
    // The partial head case uses the slice 0:6, which does not ask for the head, and shows that a
    // half-present head is refused even there. Removing both head tensors is a different fault,
    // reported once the slice includes the last layer. The 2-D attn_k_b keeps the element count
    // and loses a dimension.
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
        {"Q6_K routed gate", [](GlmRecord& r) { r.weights().layers[4].ffn_gate_exps = r.t(14, {256, 256, 16}); }, 64, 0, 7,
         "keel: GLM Metal graph found unexpected sparse FFN layout in layer 4\n"},
        {"slice 0:8 of 8", [](GlmRecord&) {}, 64, 0, 8, "keel: GLM Metal graph found invalid layer slice 0:8 for 8 normal layers\n"},
        {"slice 5:4", [](GlmRecord&) {}, 64, 5, 4, "keel: GLM Metal graph found invalid layer slice 5:4 for 8 normal layers\n"},
        {"ctx above the model's", [](GlmRecord&) {}, 8193, 0, 7, "keel: GLM context 8193 exceeds model context 8192\n"},
    };
    for (const CheckCase& c : cases) {
        // Built anew in each pass, because the change edits the weights and the next case must not
        // inherit it.
        GlmRecord record;
        c.change(record);
        keel_gpu_glm_graph g{};
        // Starts as true so that the check below passes only if the allocation call really
        // returned false.
        bool ok = true;
        const std::string err = keel_test::stderrOf([&] {
            ok = keel_gpu_glm_graph_alloc_slice(&g, record.engine(), &record.weights(), c.ctx, false, false, 0, c.first, c.last,
                                                c.first == 0, c.last == 7);
        });
        EXPECT_FALSE(ok) << c.what;
        // The whole of stderr is compared, so a second complaint after the first would fail the
        // case too.
        EXPECT_EQ(err, c.line) << c.what;
        // The working tensor and the first cache of the slice are still null, which shows that the
        // checks ran ahead of the allocations.
        EXPECT_EQ(g.cur, nullptr) << c.what;
        EXPECT_EQ(g.layer_kv_lora_cache[c.first < 8 ? c.first : 0], nullptr) << c.what;
    }
}

// KEEL_GLM_LOGIT_DUMP: the first call of the process writes the logits,
// later ones nothing; no file to open is skipped without a line.
TEST(GlmGraphLogitDump, OnlyTheFirstPrefillOfTheProcessWritesItsLogits) {
    GlmRecord record;
    fixtures::TempDir dir;
    // Both values are exact in binary, so the file can be compared for equality, and they differ,
    // so a later overwrite would show.
    const std::vector<float> first(keel_active_variant.n_vocab, 1.5f), second(keel_active_variant.n_vocab, -2.0f);
    ::setenv("KEEL_GLM_LOGIT_DUMP", (dir.path() / "missing" / "logits.f32").c_str(), 1);
    std::optional<base::ScopedSwitches> switches(base::readSwitches(std::getenv));
    // The folder does not exist and the open fails. The next call still writes its file, so a
    // failed open does not use up the one dump of the process.
    EXPECT_EQ(keel_test::stderrOf([&] { keel_gpu_glm_debug_dump_prefill_logits(first.data()); }), "");
    const std::filesystem::path path = dir.path() / "logits.f32";
    ::setenv("KEEL_GLM_LOGIT_DUMP", path.c_str(), 1);
    // emplace ends the old switch scope before it starts the new one, so the two never overlap.
    switches.emplace(base::readSwitches(std::getenv));
    EXPECT_EQ(keel_test::stderrOf([&] { keel_gpu_glm_debug_dump_prefill_logits(first.data()); }),
              "keel: prefill logits dumped to " + path.string() + "\n");
    // A call with other numbers prints nothing, and the file read below still holds the first set.
    EXPECT_EQ(keel_test::stderrOf([&] { keel_gpu_glm_debug_dump_prefill_logits(second.data()); }), "");
    std::vector<float> read(first.size());
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(read.data()), static_cast<std::streamsize>(4 * read.size()));
    EXPECT_TRUE(file.good());
    // The read above proves that at least n_vocab floats are there, and this proves that nothing
    // follows them.
    EXPECT_EQ(file.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(read, first);
    ::unsetenv("KEEL_GLM_LOGIT_DUMP");
}

class GlmGraphAlloc : public keel_gpu_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start();
    }
    void TearDown() override {
        // The refusal hook is global, so it is cleared before the base teardown; left in place it
        // would make allocations fail in later tests.
        keel_gpu_glm_graph_refuse_alloc_for_testing(nullptr);
        GpuTest::TearDown();
    }
    bool alloc(keel_gpu_glm_graph& g, std::string& err, u32 ctx = 64) {
        bool ok = false;
        // The log lines are collected on success as well as on failure, since one test compares
        // the normal output and the other searches the errors.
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
    // The score scratch is 64 rows of 64 floats, 16,384 bytes, which prints as 0.02 MiB; the cache
    // is small enough to round to 0.00 GiB.
    EXPECT_EQ(err,
              "keel: GLM graph using compact DSA KV only; expanded full-attention KV cache is skipped\n"
              "keel: GLM graph allocating compact DSA cache: rows=64 logical_ctx=64 kv_layers=8 indexer_layers=2 f16 0.00 GiB\n"
              "keel: GLM compact indexed prefill chunk=64 score_rows=64 score_scratch=0.02 MiB\n");
    // The latent width 512 plus 64 rotary columns.
    EXPECT_EQ(g.kv_a_rows, 576u);
    EXPECT_EQ(g.ffn_width, 512u);        // the dense layer's, above ff_exp
    EXPECT_EQ(g.ffn_mid_width, 2048u);   // 8 experts of 256
    EXPECT_TRUE(g.has_embedding && g.has_output);
    EXPECT_FALSE(g.iq2_experts);
    EXPECT_EQ(g.routed_gate, nullptr);
    EXPECT_NE(g.batch_ffn_out, nullptr);
    for (u32 il = 0; il < 8; ++il) {
        EXPECT_NE(g.layer_kv_lora_cache[il], nullptr) << il;
        // 64 rows of 64 rotary columns at 2 bytes each, so this cache is held as F16.
        EXPECT_EQ(keel_gpu_tensor_bytes(g.layer_k_rope_cache[il]), 2u * 64 * 64) << il;
        EXPECT_EQ(g.layer_indexer_key_cache[il] != nullptr, il == 0 || il == 6) << il;
    }
    // The capacity is fixed at allocation and this call checks it without growing it: row count 64
    // is the last that fits, 65 is refused with a message, and zero rows or a null graph are
    // refused too.
    EXPECT_TRUE(keel_gpu_glm_graph_ensure_compact_cache(&g, 64));
    EXPECT_EQ(keel_test::stderrOf([&] { EXPECT_FALSE(keel_gpu_glm_graph_ensure_compact_cache(&g, 65)); }),
              "keel: GLM compact DSA cache capacity 64 is smaller than required row 65 (ctx=64, full_cap=64)\n");
    EXPECT_FALSE(keel_gpu_glm_graph_ensure_compact_cache(&g, 0));
    EXPECT_FALSE(keel_gpu_glm_graph_ensure_compact_cache(nullptr, 1));
    keel_gpu_glm_graph_free(&g);
    // Freeing clears the pointers and the context, so the struct reads as empty and can be freed
    // again or allocated anew.
    EXPECT_EQ(g.cur, nullptr);
    EXPECT_EQ(g.layer_kv_lora_cache[0], nullptr);
    EXPECT_EQ(g.ctx, 0u);
}

TEST_F(GlmGraphAlloc, EveryFailedTensorIsNamedThenEverythingIsFreed) {
    // The hook receives the name of the tensor as the allocating code spells it, so a renamed
    // field must be renamed here as well. Two names are refused in one run to show that the
    // allocator goes on after the first failure and reports both.
    keel_gpu_glm_graph_refuse_alloc_for_testing(
        [](const char* name) { return std::string(name) == "g->cur" || std::string(name) == "g->batch_indexer_scores"; });
    keel_gpu_glm_graph g{};
    std::string err;
    EXPECT_FALSE(alloc(g, err));
    EXPECT_NE(err.find("keel: GLM Metal graph could not allocate g->cur\n"), std::string::npos) << err;
    EXPECT_NE(err.find("keel: GLM Metal graph could not allocate g->batch_indexer_scores\n"), std::string::npos) << err;
    // These tensors were not refused, so finding them null shows that a failed allocation also
    // releases what it had obtained.
    EXPECT_EQ(g.next, nullptr);
    EXPECT_EQ(g.logits, nullptr);
    EXPECT_EQ(g.layer_kv_lora_cache[0], nullptr);

    // A cache ends the loop at the first failure, naming its tier.
    keel_gpu_glm_graph_refuse_alloc_for_testing([](const char* name) { return std::string(name) == "g->layer_k_rope_cache[il]"; });
    // Uses the same graph again, which relies on the failed attempt above having left it empty.
    EXPECT_FALSE(alloc(g, err));
    EXPECT_NE(err.find("keel: GLM graph could not allocate g->layer_k_rope_cache[il] on tier 0\n"), std::string::npos) << err;
    // Looks for a second failure line straight after the first, which is what a loop that went on
    // to the next layer would print.
    EXPECT_EQ(err.find("could not allocate g->layer_k_rope_cache[il] on tier 0\nkeel: GLM graph could not"), std::string::npos) << err;
    EXPECT_EQ(g.cur, nullptr);
    EXPECT_EQ(g.layer_kv_lora_cache[0], nullptr);
}

// Long selections take the split attention, with 32-row blocks up to 1,024
// rows and 128-row blocks above.
TEST(GlmForwardAttention, TheSplitFormTakesLongSelectionsOfShapesItServes) {
    struct Case {
        u32 k, top_k, heads, lora, rot, rows;
    };
    // An expected 0 means the split form is not used. A selection of 512 stays with the other form
    // and 513 is the first to split; 1,024 still takes 32-row blocks and 1,025 takes 128. The 19
    // blocks in the last row come from 600 / 32 rounded up.
    const Case cases[] = {
        {512, 2048, 64, 512, 64, 0},   {513, 2048, 64, 512, 64, 32},  {1024, 2048, 64, 512, 64, 32},
        {1025, 2048, 64, 512, 64, 128}, {2048, 2048, 64, 512, 64, 128}, {600, 4096, 64, 512, 64, 0},
        {600, 2048, 60, 512, 64, 0},   {600, 2048, 64, 256, 64, 0},   {600, 2048, 64, 512, 32, 0},
        {700, 600, 64, 512, 64, 0},  // 22 blocks of 32 rows, more than the 19 the partials hold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_glm_attention_split_rows(c.k, c.top_k, c.heads, c.lora, c.rot), c.rows)
            << c.k << " of " << c.top_k << ", " << c.heads << " heads, latent " << c.lora << ", rotary " << c.rot;
    }
}

// ---------------------------------------------------------------------------
// The forward of `keel-glm-gpu` and its Q4_K dense-gate copy.

constexpr u32 normal_layers = 8, top_k = 16;

// Opens a model file, binds its weights to an engine and starts the GPU, then hands out graphs
// over that engine. A test calls open() first, then graph(), then runs tokens in order of
// position, since each token attends to the cache rows that earlier ones wrote.
class GlmForward : public keel_gpu_test::GpuTest {
protected:
    void open(bool q4k_gate = false) {
        path_ = keel_gpu_test::glm_gpu_file(q4k_gate ? keel_gpu_test::GlmCopy::q4k_gate : keel_gpu_test::GlmCopy::plain);
        model_.emplace(path_);
        config_validate_model(model_->get());
        // The engine gets a copy of the model record, while the file behind its base pointer
        // belongs to model_. model_ therefore has to stay open for as long as the engine or a
        // graph is in use.
        engine_->model = *model_->get();
        weights_bind(&engine_->weights, model_->get(), 0, normal_layers - 1, true);
        start();
        // Registers the whole file from offset 0, so any tensor bound above lies inside the range
        // the GPU can see.
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, engine_->model.size, engine_->model.max_tensor_bytes));
        n_vocab_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        // Graphs go before the base teardown, while the GPU is still up. One that a test has
        // already freed is empty by now, so a second free finds nothing to release.
        for (keel_gpu_glm_graph& g : graphs_) keel_gpu_glm_graph_free(&g);
        keel_gpu_glm_forward_trace_flushes_for_testing(nullptr);
        GpuTest::TearDown();
    }
    // A graph of layers first..last for `ctx` positions.
    keel_gpu_glm_graph& graph(u32 first = 0, u32 last = normal_layers - 1, u32 ctx = 64) {
        // A deque keeps earlier references valid when another graph is added, which the test with
        // two slices needs.
        keel_gpu_glm_graph& g = graphs_.emplace_back();
        std::string err;
        bool ok = false;
        err = keel_test::stderrOf([&] {
            // The embedding is asked for when the slice starts at layer 0 and the head when it
            // ends at the last layer, so a middle slice works on hidden rows at both ends.
            ok = keel_gpu_glm_graph_alloc_slice(&g, engine_.get(), &engine_->weights, ctx, false, false, 0, first, last, first == 0,
                                                last + 1 == normal_layers);
        });
        EXPECT_TRUE(ok) << err;
        return g;
    }
    std::vector<float> step(keel_gpu_glm_graph& g, std::int32_t token, u32 pos) {
        std::vector<float> logits(n_vocab_);
        // Gives the token by its id with no hidden row, so it suits a graph that has both the
        // embedding and the head.
        EXPECT_TRUE(keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, token, nullptr, pos, nullptr, logits.data(), false))
            << "pos " << pos;
        return logits;
    }

    // The reference forward of `tokens` with the GPU's selections of layers
    // 0 and 6 (n x top_k each): each indexer layer's scores (n x n), then
    // the logits (n x n_vocab).
    std::vector<double> reference(const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t> (&selected)[2]) {
        return keel_gpu_test::glm_reference_forward(root_, path_, tokens, selected[0], selected[1], normal_layers, top_k, n_vocab_);
    }

    std::filesystem::path path_;
    // Optional so that a test can close one file and open another with the same fixture.
    std::optional<keel_test::OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
    std::deque<keel_gpu_glm_graph> graphs_;
    u32 n_vocab_ = 0;
};

// Seeded printable byte tokens.
std::vector<std::int32_t> prompt_of(std::size_t n, u32 seed) {
    std::vector<std::int32_t> tokens;
    // A linear congruential generator that relies on 32-bit wrap-around. The upper bits are used
    // because the low bits of such a generator repeat quickly; the remainder by 90 gives 32 to
    // 121, all printable ASCII.
    for (u32 x = seed; tokens.size() < n;) {
        x = x * 1103515245u + 12345u;
        tokens.push_back(static_cast<std::int32_t>(32 + (x >> 16) % 90));
    }
    return tokens;
}

// On a tie the lowest token id wins, because max_element returns the first of equal maxima.
std::int32_t argmax(const std::vector<float>& v) { return static_cast<std::int32_t>(std::max_element(v.begin(), v.end()) - v.begin()); }

// The largest |a - b| over the largest |b|.
double relative_gap(const std::vector<float>& a, const float* b, std::size_t n) {
    // Errors are measured against the largest value of b and not entry by entry, so logits near
    // zero do not inflate the result. With a = {1, 2} and b = {1, 4} the gap is 2 / 4 = 0.5. b
    // needs at least one value other than zero.
    double diff = 0, scale = 0;
    for (std::size_t i = 0; i < n; ++i) {
        diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - b[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(b[i])));
    }
    return diff / scale;
}

// The gap between the best and second-best logits.
double top_two_gap(const float* v, std::size_t n) {
    // Works on a copy because the caller's logits must keep their token order, and needs at least
    // two entries.
    std::vector<float> sorted(v, v + n);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    return sorted[0] - sorted[1];
}

// At namespace scope because the trace callback captures nothing and has to write somewhere it can
// reach; tests clear it before they count.
std::vector<u32> flushes;

TEST_F(GlmForward, APromptAndGreedyStepsKeepLlamaCppsLogitsAndTokensAndFlushEveryFourLayers) {
    open();
    keel_gpu_glm_graph& g = graph();
    flushes.clear();
    keel_gpu_glm_forward_trace_flushes_for_testing([](u32 layer) { flushes.push_back(layer); });
    vantor_llama_set_threads(4);
    char err[512] = {};
    vantor_llama_engine* llama = vantor_llama_open(path_.c_str(), 0, err, sizeof err);
    ASSERT_NE(llama, nullptr) << err;
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(llama, 64, 0, 0, err, sizeof err);
    ASSERT_NE(session, nullptr) << err;
    // Twelve prompt tokens and four generated ones end at position 15, which sees 16 rows. That
    // equals top-k, so the selection leaves nothing out and the comparison with full attention is
    // fair.
    const std::vector<std::int32_t> prompt = prompt_of(12, 7);
    ASSERT_EQ(vantor_llama_session_sync(session, prompt.data(), 12, err, sizeof err), 0) << err;
    std::vector<float> logits;
    // Each pass overwrites the logits, so what remains after the loop is the prediction that
    // follows the last prompt token.
    for (u32 pos = 0; pos < prompt.size(); ++pos) logits = step(g, prompt[pos], pos);
    // Both read the same Q8_0 rows; llama.cpp quantises the activations of
    // its products to Q8_0 where keel keeps them F32, which over 8 layers
    // moves the logits by 1.2e-2 to 2.5e-2 of the largest (the float64
    // reference stays within 2e-4 of keel's).
    constexpr double bound = 4e-2;
    int counted = 0;
    for (u32 pos = 12; pos < 16; ++pos) {
        const float* want = vantor_llama_session_logits(session);
        ASSERT_NE(want, nullptr);
        const double gap = relative_gap(logits, want, n_vocab_);
        EXPECT_LE(gap, bound) << "pos " << pos;
        // Both sides are fed llama.cpp's choice, so a different pick by the graph at a near tie
        // does not send the two down different texts.
        const std::int32_t next = vantor_llama_session_argmax(session);
        double scale = 0;
        for (u32 i = 0; i < n_vocab_; ++i) scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
        // Each logit may move by bound * scale, so two of them can close a gap of twice that. With
        // a largest logit of 10 the allowed shift is 0.4, and the token is compared only when the
        // leader is ahead by more than 0.8.
        if (top_two_gap(want, n_vocab_) > 2 * bound * scale) {
            EXPECT_EQ(argmax(logits), next) << "pos " << pos;
            ++counted;
        }
        ASSERT_EQ(vantor_llama_session_eval(session, next, err, sizeof err), 0) << err;
        logits = step(g, next, pos);
    }
    // Without this the token check could be skipped at every step and the test would still pass.
    EXPECT_GE(counted, 2) << "too few steps clear of a near tie to count";
    vantor_llama_session_free(session);
    vantor_llama_close(llama);
    // Every token's batch was flushed once, after the fourth of 8 layers.
    EXPECT_EQ(flushes, std::vector<u32>(16, 3));
    // "0" never flushes, 3 flushes after layers 3 and 6 of 8; a token
    // without logits never flushes.
    const std::pair<const char*, std::vector<u32>> intervals[] = {{"0", {}}, {"3", {2, 5}}, {"-3", {}}};
    for (const auto& [value, want] : intervals) {
        ::setenv("KEEL_GLM_DECODE_FLUSH_INTERVAL", value, 1);
        // The variable changes in each pass, so the switches are reread before the step; the step
        // itself runs at position 16 each time and rewrites the same cache row.
        reread_switches();
        flushes.clear();
        step(g, 40, 16);
        EXPECT_EQ(flushes, want) << value;
    }
    flushes.clear();
    EXPECT_TRUE(keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, 40, nullptr, 17, nullptr, nullptr, false));
    EXPECT_TRUE(flushes.empty());
    ::unsetenv("KEEL_GLM_DECODE_FLUSH_INTERVAL");
}

// Each token's choice of `k` rows is a top-k of the reference's scores:
// distinct, visible, and no row left out scores above a chosen one by more
// than `tol` of the token's largest score.
void expect_top(const std::vector<std::int32_t>& chosen, u32 k, const std::vector<double>& scores, u32 count, double tol, const std::string& what) {
    // The set removes duplicates and sorts, so its size shows a repeated row, and its first and
    // last elements are enough to check the range.
    std::set<std::int32_t> set(chosen.begin(), chosen.end());
    ASSERT_EQ(set.size(), k) << what << " chose a row twice";
    ASSERT_GE(*set.begin(), 0) << what;
    ASSERT_LT(*set.rbegin(), static_cast<std::int32_t>(count)) << what << " chose a row it cannot see";
    // The infinite starting values cover the case where all visible rows are chosen: highest_out
    // stays at minus infinity and the comparison holds.
    double scale = 0, lowest_in = INFINITY, highest_out = -INFINITY;
    for (u32 r = 0; r < count; ++r) scale = std::max(scale, std::fabs(scores[r]));
    for (u32 r = 0; r < count; ++r) {
        if (set.contains(static_cast<std::int32_t>(r)))
            lowest_in = std::min(lowest_in, scores[r]);
        else
            highest_out = std::max(highest_out, scores[r]);
    }
    // With a largest score of 2 and tol 1e-3, a row left out may beat a chosen one by up to 0.002,
    // which lets near ties fall either way.
    EXPECT_GE(lowest_in, highest_out - tol * scale) << what;
}

// Layers 0-5 and 6-7 as two slices (the hidden row handed from one to the
// other), so the selections of both indexer layers can be read back; to
// position 27 against the reference forward (12 positions past top-k, the
// last choosing 16 of 28 rows).
TEST_F(GlmForward, PastTopKTheSelectionsAndLogitsEqualTheReferenceForward) {
    open();
    keel_gpu_glm_graph& front = graph(0, 5);
    keel_gpu_glm_graph& back = graph(6, 7);
    constexpr u32 n = 28;
    std::vector<std::int32_t> tokens = prompt_of(12, 11);
    std::vector<float> logits, hidden(keel_active_variant.n_embd);
    std::vector<std::int32_t> selected[2] = {std::vector<std::int32_t>(n * top_k), std::vector<std::int32_t>(n * top_k)};
    for (u32 pos = 0; pos < n; ++pos) {
        // Past the prompt the next token is the greedy choice from the last n_vocab_ logits, those
        // of the previous position. It is appended before either slice runs, and the full list
        // later drives the reference.
        if (pos >= tokens.size()) tokens.push_back(argmax(std::vector<float>(logits.end() - n_vocab_, logits.end())));
        ASSERT_TRUE(keel_gpu_glm_forward_token(&front, engine_.get(), &engine_->weights, tokens[pos], nullptr, pos, hidden.data(), nullptr,
                                               false));
        // Read straight after the slice ran, because the next token's selection goes into the same
        // tensor.
        ASSERT_TRUE(keel_gpu_tensor_read(front.indexer_selected, 0, &selected[0][pos * top_k], 4 * top_k));
        // The vector grows before the address of its new part is taken, as resizing may move the
        // storage.
        logits.resize(logits.size() + n_vocab_);
        // The back slice starts from the hidden row the front slice wrote, so the token id plays
        // no part and is given as 0.
        ASSERT_TRUE(keel_gpu_glm_forward_token(&back, engine_.get(), &engine_->weights, 0, hidden.data(), pos, nullptr,
                                               &logits[pos * n_vocab_], false));
        ASSERT_TRUE(keel_gpu_tensor_read(back.indexer_selected, 0, &selected[1][pos * top_k], 4 * top_k));
    }

    // The reference attends with the GPU's own selections, so a different choice at a near tie
    // does not spill into the logits. The selections are judged separately against the scores it
    // returns.
    const std::vector<double> want = reference(tokens, selected);
    // Earlier positions see at most 16 rows and have nothing to leave out; position 16 is the
    // first with a real choice, 16 of 17.
    for (u32 pos = top_k; pos < n; ++pos) {
        for (u32 i = 0; i < 2; ++i) {
            // Takes the visible part of one row of scores. For the second indexer layer at
            // position 20 the row starts at 784 + 20 * 28 = 1344 and 21 scores are read, for rows
            // 0 to 20.
            const std::vector<double> scores(want.begin() + i * n * n + pos * n, want.begin() + i * n * n + pos * n + pos + 1);
            const std::vector<std::int32_t> chosen(selected[i].begin() + pos * top_k, selected[i].begin() + (pos + 1) * top_k);
            expect_top(chosen, top_k, scores, pos + 1, 1e-3, "layer " + std::to_string(i * 6) + " pos " + std::to_string(pos));
        }
    }
    // The logits of every position, of each position's largest value: the
    // F16 caches are rounded alike in the reference (1.7e-4 seen).
    for (u32 pos = 0; pos < n; ++pos) {
        const std::vector<float> got(logits.begin() + pos * n_vocab_, logits.begin() + (pos + 1) * n_vocab_);
        double diff = 0, scale = 0;
        for (u32 i = 0; i < n_vocab_; ++i) {
            // The logits follow the two score blocks of 28 * 28, so they begin at 1568.
            const double w = want[2 * n * n + pos * n_vocab_ + i];
            diff = std::max(diff, std::fabs(got[i] - w));
            scale = std::max(scale, std::fabs(w));
        }
        EXPECT_LE(diff, 1e-3 * scale) << "pos " << pos;
    }
}

// A slice that starts past the indexer layers has no selection to reuse.
TEST_F(GlmForward, ASliceWhoseFirstLayerHasNoIndexerFails) {
    open();
    // Indexers sit on layers 0 and 6, so layer 3 would need the selection of an earlier layer, and
    // this slice has none.
    keel_gpu_glm_graph& g = graph(3, 7);
    std::vector<float> hidden(keel_active_variant.n_embd, 0.5f), logits(n_vocab_);
    ::setenv("KEEL_GLM_TP_DEBUG", "1", 1);
    // The failure lines compared below are printed under this debug switch, so it must be set and
    // reread before the first call.
    reread_switches();
    const std::string err = keel_test::stderrOf([&] {
        EXPECT_FALSE(keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, 0, hidden.data(), 0, nullptr, logits.data(), false));
    });
    EXPECT_EQ(err, "keel: glm forward_token fail pos=0 around layer 3\n");
    // Refusals before any work, each with its reason.
    const std::string guards = keel_test::stderrOf([&] {
        // Token ids end at n_vocab_ - 1 and positions at 63 for a context of 64, so each of the
        // two calls is exactly one past its limit.
        EXPECT_FALSE(keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, static_cast<std::int32_t>(n_vocab_), hidden.data(), 0,
                                                nullptr, nullptr, false));
        EXPECT_FALSE(keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, 0, hidden.data(), 64, nullptr, nullptr, false));
    });
    EXPECT_EQ(guards,
              "keel: glm forward_token fail pos=0: arg guard\n"
              "keel: glm forward_token fail pos=64: arg guard\n");
    ::unsetenv("KEEL_GLM_TP_DEBUG");
}

// The dense layer's FFN: with Q8_0 gate and up the fused gate + up +
// SwiGLU kernel, with a Q4_K gate the two products and the SwiGLU apart
// (the stage trace names the path); the token's logits within the
// reference's bound either way.
TEST_F(GlmForward, TheDenseLayerFusesQ8GateAndUpAndTakesTheSeparatePathForAQ4kGate) {
    const std::pair<bool, std::vector<std::string>> cases[] = {
        {false, {"dense_gate_up_swiglu=", "dense_down="}},
        {true, {"dense_gate_up=", "dense_swiglu=", "dense_down="}},
    };
    ::setenv("KEEL_METAL_DECODE_STAGE_PROFILE", "1", 1);
    ::setenv("KEEL_METAL_DECODE_STAGE_PROFILE_LAYER", "0", 1);
    // Each pass opens its own file and starts the GPU again, so everything the pass set up has to
    // be released at its end.
    for (const auto& [q4k_gate, stages] : cases) {
        open(q4k_gate);
        reread_switches();
        keel_gpu_glm_graph& g = graph();
        std::vector<float> logits;
        const std::string trace = keel_test::stderrOf([&] { logits = step(g, 65, 0); });
        std::size_t at = 0;
        for (const std::string& stage : stages) {
            // Each search starts where the last stage was found, so the stages have to appear in
            // the listed order. The equals sign is part of the search text and keeps dense_gate_up
            // from matching dense_gate_up_swiglu.
            at = trace.find("part=glm_decode_ffn layer=0 pos=0 tokens=1 " + stage, at);
            EXPECT_NE(at, std::string::npos) << stage << " in\n" << trace;
        }
        // Finding the expected stages is not enough; the other path's first stage must be missing
        // too, or both could have run.
        EXPECT_EQ(trace.find(q4k_gate ? "dense_gate_up_swiglu=" : "dense_gate_up="), std::string::npos) << trace;
        EXPECT_EQ(trace.find("layer=1 "), std::string::npos) << "only layer 0 is traced";
        // With a single token the one visible row is 0, so selections filled with zeros are the
        // right ones. The reference returns 1 * 1 scores for each of the two indexer layers, which
        // puts the logits at index 2.
        const std::vector<double> want = reference({65}, {std::vector<std::int32_t>(top_k), std::vector<std::int32_t>(top_k)});
        double diff = 0, scale = 0;
        for (u32 i = 0; i < n_vocab_; ++i) {
            diff = std::max(diff, std::fabs(logits[i] - want[2 + i]));
            scale = std::max(scale, std::fabs(want[2 + i]));
        }
        EXPECT_LE(diff, 1e-3 * scale) << (q4k_gate ? "Q4_K gate" : "Q8_0 gate");
        // The order matters: the graph is freed while the GPU is up, the GPU is shut down while
        // the file is still open, and the file it was given a view of is closed last.
        keel_gpu_glm_graph_free(&g);
        keel_gpu_cleanup();
        model_.reset();
    }
    ::unsetenv("KEEL_METAL_DECODE_STAGE_PROFILE");
    ::unsetenv("KEEL_METAL_DECODE_STAGE_PROFILE_LAYER");
}

}  // namespace glm_graph_test
