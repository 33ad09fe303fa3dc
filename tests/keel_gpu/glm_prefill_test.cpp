// The batched GLM prefill over the `keel-glm-gpu` file (top-k 16, 8
// layers): chunks below and past top-k leave the compact and indexer
// caches and the last logits of the token-by-token forward; a chunk
// straddling top-k is refused; a big chunk commits after every layer; the
// dense FFN's fused and separate batch paths against the float64 reference
// forward (tests/keel/glm_reference.py glm_forward); the chunked batch
// product's cuts and rows; the resume threshold; the indexer warm-up.
#include <cmath>
#include <deque>
#include <fstream>

#include <ggml.h>

#include "../keel/keel_test_support.h"
#include "dense_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "fixtures/safetensors_writer.h"
#include "gpu_test_support.h"
#include "glm_files.h"
#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_ffn_batch.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_prefill.h"
#include "keel/keel_engine.h"
#include "keel/keel_expert_profile.h"
#include "keel/keel_variant.h"
#include "glm_reference_forward.h"
#include "keel/keel_weights.h"

namespace glm_prefill_test {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 normal_layers = 8, top_k = 16;

// Seeded printable byte tokens.
std::vector<std::int32_t> prompt_of(std::size_t n, u32 seed) {
    std::vector<std::int32_t> tokens;
    for (u32 x = seed; tokens.size() < n;) {
        x = x * 1103515245u + 12345u;
        tokens.push_back(static_cast<std::int32_t>(32 + (x >> 16) % 90));
    }
    return tokens;
}

// The largest |a - b| over the largest |b|.
double relative_gap(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0, scale = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - b[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(b[i])));
    }
    return diff / scale;
}

class GlmPrefill : public keel_gpu_test::GpuTest {
protected:
    void open(bool q4k_gate = false) {
        path_ = keel_gpu_test::glm_gpu_file(q4k_gate ? keel_gpu_test::GlmCopy::q4k_gate : keel_gpu_test::GlmCopy::plain);
        model_.emplace(path_);
        config_validate_model(model_->get());
        engine_->model = *model_->get();
        weights_bind(&engine_->weights, model_->get(), 0, normal_layers - 1, true);
        start();
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, engine_->model.size,
                                                 engine_->model.max_tensor_bytes));
        n_vocab_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        for (keel_gpu_glm_graph& g : graphs_) keel_gpu_glm_graph_free(&g);
        keel_gpu_glm_prefill_trace_commits_for_testing(nullptr);
        GpuTest::TearDown();
    }
    keel_gpu_glm_graph& graph(u32 ctx = 64) {
        keel_gpu_glm_graph& g = graphs_.emplace_back();
        bool ok = false;
        const std::string err = keel_test::stderrOf([&] {
            ok = keel_gpu_glm_graph_alloc_slice(&g, engine_.get(), &engine_->weights, ctx, false, false, 0, 0, normal_layers - 1, true, true);
        });
        EXPECT_TRUE(ok) << err;
        return g;
    }
    bool chunk(keel_gpu_glm_graph& g, const std::vector<std::int32_t>& tokens, u32 pos, u32 n, float* logits) {
        return keel_gpu_glm_forward_indexed_tokens(&g, engine_.get(), &engine_->weights, tokens.data() + pos, nullptr, pos, n, nullptr,
                                                   logits, nullptr, nullptr, 0, 0, 0);
    }
    bool step(keel_gpu_glm_graph& g, std::int32_t token, u32 pos, float* logits) {
        return keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, token, nullptr, pos, nullptr, logits, false);
    }
    // Rows first..first+rows-1 of an F16 cache as floats.
    static std::vector<float> cache_rows(keel_gpu_tensor cache, u32 first, u32 rows, u32 width) {
        std::vector<std::uint16_t> halves(u64{rows} * width);
        EXPECT_TRUE(keel_gpu_tensor_read(cache, 2ull * first * width, halves.data(), 2 * halves.size()));
        std::vector<float> out(halves.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = keel_fp16_to_fp32(halves[i]);
        return out;
    }
    // Every layer's compact rows (and indexer keys) first..first+rows-1 of
    // `a` against `b`: the largest difference within `bound` of the rows'
    // largest value.
    void expect_caches_near(const keel_gpu_glm_graph& a, const keel_gpu_glm_graph& b, u32 first, u32 rows, double bound) {
        const keel_model_variant& v = keel_active_variant;
        for (u32 il = 0; il < normal_layers; ++il) {
            const std::pair<const char*, std::pair<keel_gpu_tensor, keel_gpu_tensor>> caches[] = {
                {"latent", {a.layer_kv_lora_cache[il], b.layer_kv_lora_cache[il]}},
                {"rope", {a.layer_k_rope_cache[il], b.layer_k_rope_cache[il]}},
                {"indexer", {a.layer_indexer_key_cache[il], b.layer_indexer_key_cache[il]}},
            };
            for (const auto& [name, pair] : caches) {
                if (pair.first == nullptr) continue;
                const u32 width = name[0] == 'l' ? v.kv_lora_rank : name[0] == 'r' ? v.n_rot : v.indexer_head_dim;
                const std::vector<float> got = cache_rows(pair.first, first, rows, width), want = cache_rows(pair.second, first, rows, width);
                EXPECT_LE(relative_gap(got, want), bound) << name << " cache of layer " << il << ", rows " << first << " on";
            }
        }
    }

    // The reference forward of `tokens` below top-k (every row attends every
    // earlier one): the logits of its last position.
    std::vector<double> reference_last_logits(const std::vector<std::int32_t>& tokens) {
        const std::vector<std::int32_t> none(tokens.size() * top_k);
        const std::vector<double> all = keel_gpu_test::glm_reference_forward(root_, path_, tokens, none, none, normal_layers, top_k, n_vocab_);
        return {all.end() - n_vocab_, all.end()};
    }

    std::filesystem::path path_;
    std::optional<keel_test::OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
    std::deque<keel_gpu_glm_graph> graphs_;
    u32 n_vocab_ = 0;
};

// Products of up to 16 rows keep their activations in F32, as the one-row
// products do: the caches they fill differ from the token-by-token ones by
// about half an F16 rounding step of their largest value (4.9e-4; up to
// 6.5e-4 seen after 8 layers). Larger products stage activations and weights in F16 tiles,
// which moves the rows after them by up to 6e-3 and the logits by 4e-3.
constexpr double small_bound = 1e-3, large_bound = 1e-2;

// 33 tokens as 16 + 17 from a fresh graph, and as 8 token-by-token steps,
// a chunk of 8 up to top-k and one of 17 (one row past the products that
// keep F32 inputs); both against 33 steps.
TEST_F(GlmPrefill, ChunksBelowAndPastTopKLeaveTheTokenByTokenCachesAndLogits) {
    open();
    constexpr u32 n = 33, past = n - top_k;
    const std::vector<std::int32_t> tokens = prompt_of(n, 5);
    keel_gpu_glm_graph& steps = graph();
    std::vector<float> want(n_vocab_);
    for (u32 pos = 0; pos < n; ++pos) ASSERT_TRUE(step(steps, tokens[pos], pos, pos + 1 == n ? want.data() : nullptr)) << pos;

    keel_gpu_glm_graph& fresh = graph();
    std::vector<float> got(n_vocab_);
    ASSERT_TRUE(chunk(fresh, tokens, 0, 16, nullptr));
    ASSERT_TRUE(chunk(fresh, tokens, 16, past, got.data()));
    expect_caches_near(fresh, steps, 0, 16, small_bound);
    expect_caches_near(fresh, steps, 16, past, large_bound);
    EXPECT_LE(relative_gap(got, want), large_bound);

    keel_gpu_glm_graph& resumed = graph();
    for (u32 pos = 0; pos < 8; ++pos) ASSERT_TRUE(step(resumed, tokens[pos], pos, nullptr));
    EXPECT_FALSE(chunk(resumed, tokens, 8, 16, nullptr)) << "a chunk from 8 to 24 straddles top-k";
    ASSERT_TRUE(chunk(resumed, tokens, 8, 8, nullptr));
    expect_caches_near(resumed, steps, 0, 16, small_bound);
    ASSERT_TRUE(chunk(resumed, tokens, 16, past, got.data()));
    expect_caches_near(resumed, steps, 16, past, large_bound);
    EXPECT_LE(relative_gap(got, want), large_bound);
}

// Refusals before any work, and the full-attention entry's lines.
TEST_F(GlmPrefill, RefusesWhatItCannotRunAndTheFullAttentionEntryNamesWhy) {
    open();
    keel_gpu_glm_graph& g = graph(32);
    const std::vector<std::int32_t> tokens = prompt_of(32, 9);
    std::vector<std::int32_t> bad = tokens;
    bad[3] = static_cast<std::int32_t>(n_vocab_);
    std::vector<float> logits(n_vocab_);
    EXPECT_TRUE(keel_gpu_glm_indexed_prefill_batch_ready(&g, 0));
    EXPECT_FALSE(chunk(g, tokens, 0, 0, nullptr)) << "no rows";
    EXPECT_FALSE(keel_gpu_glm_forward_indexed_tokens(&g, engine_.get(), &engine_->weights, tokens.data(), nullptr, 20, 13, nullptr, nullptr,
                                                     nullptr, nullptr, 0, 0, 0))
        << "past the context";
    EXPECT_FALSE(chunk(g, bad, 0, 8, nullptr)) << "an id outside the vocabulary";
    EXPECT_FALSE(chunk(g, tokens, 12, 8, nullptr)) << "12..20 straddles top-k";

    const std::string lines = keel_test::stderrOf([&] {
        EXPECT_FALSE(keel_gpu_glm_forward_tokens(&g, engine_.get(), &engine_->weights, tokens.data(), nullptr, 0, 8, nullptr, logits.data(),
                                                 nullptr, nullptr, 0, 8));
        g.work_cap = 16;
        EXPECT_FALSE(keel_gpu_glm_forward_tokens(&g, engine_.get(), &engine_->weights, tokens.data(), nullptr, 12, 8, nullptr,
                                                 logits.data(), nullptr, nullptr, 0, 8));
        g.work_cap = 32;
    });
    EXPECT_EQ(lines,
              "keel: GLM full-attention prefill was requested without an expanded KV cache\n"
              "keel: GLM Metal full-attention work cap is 16 tokens; requested span [12,20) in ctx 32 needs compact indexed attention\n");
}

std::vector<u32> commits;
std::vector<std::pair<u64, u64>> shown;

// 8 tokens with logits run as one batch; 9 commit after every layer but
// the last (and the last too when progress is shown), 100 % reported only
// once the head ran.
TEST_F(GlmPrefill, ABigChunkCommitsAfterEveryLayer) {
    open();
    keel_gpu_glm_graph& g = graph(32);
    const std::vector<std::int32_t> tokens = prompt_of(9, 3);
    std::vector<float> logits(n_vocab_);
    keel_gpu_glm_prefill_trace_commits_for_testing([](u32 layer) { commits.push_back(layer); });
    const auto display = [](void*, const char* stage, u64 done, u64 total) {
        EXPECT_STREQ(stage, "prefill_display");
        shown.emplace_back(done, total);
        return 0;
    };
    struct Case {
        u32 n;
        bool with_display;
        std::vector<u32> commits;
    };
    const Case cases[] = {
        {8, false, {}},
        {9, false, {0, 1, 2, 3, 4, 5, 6}},
        {9, true, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        commits.clear();
        shown.clear();
        ASSERT_TRUE(keel_gpu_glm_forward_indexed_tokens(&g, engine_.get(), &engine_->weights, tokens.data(), nullptr, 0, c.n, nullptr,
                                                        logits.data(), c.with_display ? +display : nullptr, nullptr, 10, 0, c.n));
        EXPECT_EQ(commits, c.commits) << c.n << " tokens";
        if (c.with_display) {
            EXPECT_EQ(shown, (std::vector<std::pair<u64, u64>>{{10, 19}, {19, 19}}));
        }
    }
}

// With the expert profiler on, a batched chunk and the token steps after it
// record each routed layer's picks once a token at its position (so every
// routed layer has one adjacent pair fewer than records), dense layers
// none; the last layer's counts are the histogram of its router's ids.
TEST_F(GlmPrefill, TheExpertProfilerRecordsEveryRoutedPickOnceAToken) {
    open();
    keel_gpu_glm_graph& g = graph(32);
    const keel_model_variant& v = keel_active_variant;
    const std::vector<std::int32_t> tokens = prompt_of(10, 5);
    keel_expert_profiler profiler{};
    keel_expert_profiler_start(&profiler, nullptr, nullptr);
    ASSERT_EQ(keel_expert_profiler_current(), &profiler);
    std::vector<u64> last_layer_hist(v.n_expert);
    const auto count = [&](keel_gpu_tensor ids, u32 rows) {
        std::vector<std::int32_t> picks(u64{rows} * v.n_expert_used);
        ASSERT_TRUE(keel_gpu_tensor_read(ids, 0, picks.data(), 4 * picks.size()));
        for (std::int32_t e : picks) ++last_layer_hist.at(static_cast<u32>(e));
    };
    ASSERT_TRUE(chunk(g, tokens, 0, 8, nullptr));
    count(g.batch_router_selected, 8);
    for (u32 pos = 8; pos < 10; ++pos) {
        ASSERT_TRUE(step(g, tokens[pos], pos, nullptr));
        count(g.router_selected, 1);
    }
    const u32 routed = normal_layers - v.n_dense_lead;
    EXPECT_EQ(profiler.layer_records, u64{10} * routed);
    EXPECT_EQ(profiler.selections, u64{10} * routed * v.n_expert_used);
    for (u32 il = 0; il < normal_layers; ++il) {
        const bool dense = il < v.n_dense_lead;
        EXPECT_EQ(profiler.layers[il].records, dense ? 0u : 10u) << "layer " << il;
        EXPECT_EQ(profiler.layers[il].adjacent_pairs, dense ? 0u : 9u) << "layer " << il;
    }
    for (u32 e = 0; e < v.n_expert; ++e) EXPECT_EQ(profiler.layers[normal_layers - 1].counts[e], last_layer_hist[e]) << "expert " << e;
    keel_expert_profiler_free(&profiler);
}

// The dense layer's batch FFN: the fused Q8_0 gate + up + SwiGLU over rows,
// or with a Q4_K gate the products and the SwiGLU apart (the stage trace
// names the path); the last logits within the reference's bound either way.
TEST_F(GlmPrefill, TheDenseBatchFfnFusesQ8GateAndUpAndTakesTheSeparatePathForAQ4kGate) {
    const std::pair<bool, std::vector<std::string>> cases[] = {
        {false, {"dense_gate_up_swiglu=", "dense_down="}},
        {true, {"dense_gate_up=", "dense_swiglu=", "dense_down="}},
    };
    const std::vector<std::int32_t> tokens = prompt_of(8, 21);
    ::setenv("KEEL_METAL_LAYER_STAGE_PROFILE", "1", 1);
    ::setenv("KEEL_METAL_LAYER_STAGE_PROFILE_LAYER", "0", 1);
    for (const auto& [q4k_gate, stages] : cases) {
        open(q4k_gate);
        reread_switches();
        keel_gpu_glm_graph& g = graph(32);
        std::vector<float> logits(n_vocab_);
        const std::string trace = keel_test::stderrOf([&] { EXPECT_TRUE(chunk(g, tokens, 0, 8, logits.data())); });
        std::size_t at = 0;
        for (const std::string& stage : stages) {
            at = trace.find("part=glm_ffn layer=0 pos=0 tokens=8 " + stage, at);
            EXPECT_NE(at, std::string::npos) << stage << " in\n" << trace;
        }
        EXPECT_EQ(trace.find(q4k_gate ? "dense_gate_up_swiglu=" : "dense_gate_up="), std::string::npos) << trace;
        EXPECT_NE(trace.find("part=glm_indexed_attn layer=0 pos=0 tokens=8 indexer_range="), std::string::npos) << trace;
        EXPECT_EQ(trace.find("layer=1 "), std::string::npos) << "only layer 0 is traced";
        const std::vector<double> want = reference_last_logits(tokens);
        double diff = 0, scale = 0;
        for (u32 i = 0; i < n_vocab_; ++i) {
            diff = std::max(diff, std::fabs(logits[i] - want[i]));
            scale = std::max(scale, std::fabs(want[i]));
        }
        EXPECT_LE(diff, 1e-3 * scale) << (q4k_gate ? "Q4_K gate" : "Q8_0 gate");
        for (keel_gpu_glm_graph& each : graphs_) keel_gpu_glm_graph_free(&each);
        graphs_.clear();
        keel_gpu_cleanup();
        model_.reset();
    }
    ::unsetenv("KEEL_METAL_LAYER_STAGE_PROFILE");
    ::unsetenv("KEEL_METAL_LAYER_STAGE_PROFILE_LAYER");
}

// The cuts of a batch product: at most 2,048 rows, and a tail of 1 to 16
// rows after a multiple of 32 on its own.
TEST(GlmProductChunks, CutsAtTwoThousandFortyEightAndKeepsSmallTailsApart) {
    const std::pair<u32, std::vector<u32>> cases[] = {
        {2048, {2048}},           {2049, {2048, 1}}, {4368, {2048, 2048, 256, 16}}, {300, {288, 12}},
        {304, {288, 16}}, {305, {305}},             {255, {255}},      {2047, {2047}},               {4096 + 33, {2048, 2048, 33}},
    };
    for (const auto& [rows, want] : cases) {
        std::vector<u32> got;
        for (u32 left = rows; left > 0; left -= got.back()) got.push_back(keel_gpu_glm_product_chunk_rows(left));
        EXPECT_EQ(got, want) << rows << " rows";
    }
}

// 2,049 and 4,368 rows of layer 0's q_a product (Q8_0, 256 -> 128) through
// the chunks: every row at the cuts equals its float64 product within the
// kernel's rounding.
TEST_F(GlmPrefill, TheChunkedProductComputesEveryRowAcrossItsCuts) {
    open();
    const keel_tensor* w = engine_->weights.layers[0].attn_q_a;
    ASSERT_EQ(w->type, 8u);
    const u32 in = static_cast<u32>(w->dims[0]), out = static_cast<u32>(w->dims[1]);
    std::vector<float> weight(u64{in} * out);
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(static_cast<const std::uint8_t*>(engine_->model.base) + w->offset, weight.data(),
                                                   static_cast<std::int64_t>(weight.size()));
    const keel_gpu_model m{engine_->model.base, engine_->model.size};
    for (const u32 rows : {2049u, 4368u}) {
        std::vector<float> x(u64{rows} * in);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i % 9973)) * (1.0f + static_cast<float>(i / in % 7));
        keel_gpu_test::DeviceTensor xt(4ull * x.size()), yt(4ull * rows * out);
        ASSERT_TRUE(keel_gpu_tensor_write(xt.t, 0, x.data(), 4ull * x.size()));
        const std::vector<float> nan(u64{rows} * out, NAN);
        ASSERT_TRUE(keel_gpu_tensor_write(yt.t, 0, nan.data(), 4ull * nan.size()));
        ASSERT_TRUE(keel_gpu_begin_commands());
        ASSERT_TRUE(keel_gpu_glm_matmul_rows(yt.t, m, w, in, out, xt.t, rows));
        ASSERT_TRUE(keel_gpu_end_commands());
        std::vector<float> y(u64{rows} * out);
        ASSERT_TRUE(keel_gpu_tensor_read(yt.t, 0, y.data(), 4ull * y.size()));
        for (const u32 r : {0u, 2047u, 2048u, 4095u, 4096u, 4351u, 4352u, 4367u}) {
            if (r >= rows) continue;
            for (u32 o = 0; o < out; ++o) {
                double want = 0, scale = 0;
                for (u32 i = 0; i < in; ++i) {
                    want += static_cast<double>(weight[u64{o} * in + i]) * x[u64{r} * in + i];
                    scale += std::fabs(static_cast<double>(weight[u64{o} * in + i]) * x[u64{r} * in + i]);
                }
                ASSERT_NEAR(y[u64{r} * out + o], want, 2e-3 * scale + 1e-6) << rows << " rows, row " << r << ", output " << o;
            }
        }
    }
}

TEST_F(GlmPrefill, TheResumeThresholdFollowsTheDeepSeekRule) {
    const std::pair<const char*, u32> cases[] = {{nullptr, 4}, {"", 4}, {"0", 0xffffffffu}, {"-3", 0xffffffffu}, {"12abc", 12},
                                                 {"abc", 4},   {"1", 1}};
    for (const auto& [value, want] : cases) {
        if (value == nullptr)
            ::unsetenv("KEEL_GLM_RESUME_PREFILL_MIN");
        else
            ::setenv("KEEL_GLM_RESUME_PREFILL_MIN", value, 1);
        reread_switches();
        EXPECT_EQ(keel_gpu_glm_resume_prefill_min_tokens(), want) << (value != nullptr ? value : "unset");
    }
    ::unsetenv("KEEL_GLM_RESUME_PREFILL_MIN");
    reread_switches();
}

// The warm-up after a 5-token prefill writes row 5 of each indexer layer's
// key cache (the key of a zero row: its norm's bias, the rotary part turned
// at 5) and nothing else; at the context it does nothing.
TEST_F(GlmPrefill, TheIndexerWarmUpStoresOneKeyAtTheNextPositionOfEachIndexerLayer) {
    open();
    keel_gpu_glm_graph& g = graph(16);
    const keel_model_variant& v = keel_active_variant;
    const u32 K = v.indexer_head_dim;
    const std::vector<std::uint16_t> marks(16ull * K, 0x3c00);  // 1.0
    for (u32 il = 0; il < normal_layers; ++il)
        if (g.layer_indexer_key_cache[il] != nullptr) ASSERT_TRUE(keel_gpu_tensor_write(g.layer_indexer_key_cache[il], 0, marks.data(), 2 * marks.size()));
    ASSERT_TRUE(keel_gpu_glm_warm_compact_indexer_after_prefill(&g, engine_.get(), &engine_->weights, 5));
    ASSERT_TRUE(keel_gpu_glm_warm_compact_indexer_after_prefill(&g, engine_.get(), &engine_->weights, 16));
    u32 warmed = 0;
    for (u32 il = 0; il < normal_layers; ++il) {
        if (g.layer_indexer_key_cache[il] == nullptr) continue;
        ++warmed;
        const std::vector<float> rows = cache_rows(g.layer_indexer_key_cache[il], 0, 16, K);
        const keel_tensor* bias = engine_->weights.layers[il].indexer_k_norm_bias;
        const auto* b = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(engine_->model.base) + bias->offset);
        for (u32 r = 0; r < 16; ++r) {
            for (u32 i = r == 5 ? v.n_rot : 0; i < K; ++i) {
                const float want = r == 5 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(b[i])) : 1.0f;
                ASSERT_EQ(rows[u64{r} * K + i], want) << "layer " << il << ", row " << r << ", value " << i;
            }
        }
        double turned = 0;
        for (u32 i = 0; i < v.n_rot; ++i) turned += std::fabs(rows[5ull * K + i] - b[i]);
        EXPECT_GT(turned, 0) << "the rotary part of layer " << il << " is turned at position 5";
    }
    EXPECT_EQ(warmed, 2u);
}

}  // namespace glm_prefill_test
