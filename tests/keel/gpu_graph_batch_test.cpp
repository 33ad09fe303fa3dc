// The DeepSeek-V4 GPU layer over a batch of prompt tokens on lavapipe, held
// to the one-token decode layer run token by token over the same inputs:
// the attention half's output and caches (raw ring, compressed and indexer
// rows) and counts, the batch kinds the trace shows (raw window, static
// mixed, the indexer's selection, compressor replay or token steps), the
// whole layer's output and router picks, a small ring, the refused batches,
// the stage profiles and the QKV-norm switch; then the activation
// statistics of a layer batch and the prefill power limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_attention_batch.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn_batch.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_layer_batch.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_prefill_stats.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/child_run.h"
#include "../keel_gpu/tensor_reads.h"

namespace gpu_graph_batch_test {

using keel_gpu_test::read_floats;
using keel_gpu_test::read_halves;

using keel_test::stderrOf;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The largest difference over the largest value of `want`.
double rel_error(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::fmax(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
        largest = std::fmax(largest, std::fabs(static_cast<double>(want[i])));
    }
    return largest == 0.0 ? worst : worst / largest;
}

// Records every dispatch while it lives.
struct Trace {
    std::vector<gpu::TracedDispatch> dispatches;
    Trace() { gpu::dispatch_trace = &dispatches; }
    ~Trace() { gpu::dispatch_trace = nullptr; }
};

// How many dispatches carry `label`.
std::size_t count_label(const std::vector<gpu::TracedDispatch>& trace, const std::string& label) {
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const gpu::TracedDispatch& d) { return d.label == label; }));
}

// Set once this process encodes a batch layer: the once-read QKV-norm
// switch is then read, and forked children inherit its value.
bool batch_encoded = false;

class GpuGraphBatch : public ::testing::Test {
protected:
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        switches_.emplace(base::readSwitches(std::getenv));
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        keel_engine_options o{};
        o.model_path = keel_test::tinyDsv4File().c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        const std::string err = stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine_, &o), 0); });
        ASSERT_NE(engine_, nullptr) << err;
        model_ = {engine_->model.base, engine_->model.size};
        ASSERT_TRUE(alloc(&batch_));
        ASSERT_TRUE(alloc(&decode_));
    }
    void TearDown() override {
        keel_gpu_graph_free(&batch_);
        keel_gpu_graph_free(&decode_);
        if (engine_ != nullptr) keel_engine_close(engine_);
        keel_gpu_use_product_kernels_for_testing();
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    bool alloc(keel_gpu_graph* g) {
        return keel_gpu_graph_alloc_raw_cap(g, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(kCtx, kChunk), kCtx,
                                            kChunk, false, nullptr);
    }
    const keel_layer_weights* layer(u32 l) const { return &engine_->weights.layers[l]; }
    u64 hc_width() const { return u64{keel_active_variant.n_hc} * keel_active_variant.n_embd; }

    // Seeded layer inputs of `n` tokens (the HC streams) and their ids.
    std::vector<float> states(u32 n, u32 seed) const {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<float> s(n * hc_width());
        for (float& x : s) x = d(rng);
        return s;
    }
    static std::int32_t token(u32 t) { return static_cast<std::int32_t>((7 + 13 * t) % 200); }

    // One batch of the attention half (or the whole layer) of `n` tokens at
    // `pos`, fed rows `pos` .. of `input`.
    bool run_batch(u32 l, u32 pos, u32 n, const std::vector<float>& input, bool whole) {
        const u64 HC = hc_width();
        std::vector<std::int32_t> ids(n);
        for (u32 t = 0; t < n; ++t) ids[t] = token(pos + t);
        if (!keel_gpu_tensor_write(batch_.workspace.batch_hc_cur, 0, input.data() + pos * HC, 4 * n * HC) ||
            !keel_gpu_tensor_write(batch_.workspace.batch_tokens, 0, ids.data(), 4ull * n) || !keel_gpu_begin_commands()) {
            return false;
        }
        batch_encoded = true;
        const bool ok = whole ? keel_gpu_graph_encode_layer_batch(&batch_, model_, layer(l), l, pos, n)
                              : keel_gpu_graph_encode_layer_attention_batch(&batch_, model_, layer(l), l, pos, n);
        return keel_gpu_end_commands() != 0 && ok;
    }
    // The decode over tokens `pos` .. pos + n - 1 in one command batch:
    // each token's output (hc_attn_post, or hc_next for the whole layer) and
    // router picks, copied out on the GPU after its step.
    bool run_decode(u32 l, u32 pos, u32 n, const std::vector<float>& input, bool whole, std::vector<float>* out,
                    std::vector<std::int32_t>* picks, std::vector<float>* attn_out = nullptr) {
        const u64 HC = hc_width(), E = keel_active_variant.n_embd, used = keel_active_variant.n_expert_used;
        keel_gpu_tensor in = keel_gpu_tensor_alloc(4 * n * HC), got = keel_gpu_tensor_alloc(4 * n * HC);
        keel_gpu_tensor ids = keel_gpu_tensor_alloc(4 * n * used), attn = keel_gpu_tensor_alloc(4 * n * E);
        bool ok = in != nullptr && got != nullptr && ids != nullptr && attn != nullptr &&
                  keel_gpu_tensor_write(in, 0, input.data() + pos * HC, 4 * n * HC) && keel_gpu_begin_commands();
        keel_gpu_layer_stages unprofiled{};
        for (u32 t = 0; ok && t < n; ++t) {
            const u32 p = pos + t, n_raw = keel_gpu_graph_decode_raw_rows(0, p, decode_.raw_cap);
            ok = keel_gpu_tensor_copy(decode_.hc_cur, 0, in, 4 * t * HC, 4 * HC) &&
                 (whole ? keel_gpu_graph_encode_decode_layer(&decode_, model_, layer(l), l, p, n_raw, token(p))
                        : keel_gpu_graph_encode_decode_layer_attention(&decode_, model_, layer(l), l, p, n_raw, unprofiled)) &&
                 keel_gpu_tensor_copy(got, 4 * t * HC, whole ? decode_.hc_next : decode_.hc_attn_post, 0, 4 * HC) &&
                 keel_gpu_tensor_copy(attn, 4 * t * E, decode_.attn_out, 0, 4 * E) &&
                 (!whole || keel_gpu_tensor_copy(ids, 4 * t * used, decode_.moe_topk, 0, 4 * used));
        }
        ok = keel_gpu_end_commands() != 0 && ok;
        if (ok) {
            *out = read_floats(got, 0, n * HC);
            if (attn_out != nullptr) *attn_out = read_floats(attn, 0, n * E);
            if (picks != nullptr) {
                picks->resize(n * used);
                ok = keel_gpu_tensor_read(ids, 0, picks->data(), 4 * n * used) != 0;
            }
        }
        for (keel_gpu_tensor t : {in, got, ids, attn}) {
            if (t != nullptr) keel_gpu_tensor_free(t);
        }
        return ok;
    }

    static constexpr u32 kCtx = 256, kChunk = 128;
    fixtures::TempDir home_;
    std::optional<base::ScopedSwitches> switches_;
    keel_engine* engine_ = nullptr;
    keel_gpu_model model_{};
    keel_gpu_graph batch_{}, decode_{};
};

// Which attention a batch takes and how its compressor runs, as the trace
// shows them.
enum class Kind { raw, static_mixed, indexer };
enum class Compressor { none, pooled, stepped };

struct AttentionCase {
    const char* name;
    u32 layer;
    std::vector<u32> chunks;  // batch sizes, the first from position 0
    Kind kind;                // of the last batch
    Compressor compressor;    // of the last batch
    std::vector<u32> rows;    // compressed rows after each batch
    const char* env = nullptr;  // a switch set for the case
};
void PrintTo(const AttentionCase& c, std::ostream* os) { *os << c.name; }

class GpuGraphAttentionBatch : public GpuGraphBatch, public ::testing::WithParamInterface<AttentionCase> {};

// The batch against the decode run token by token over the same inputs.
// The fresh batch's kernels stage queries and raw rows as F16 and pool
// compressed rows in one pass, the decode attends F32 queries: the
// attention output within 2 % of its largest value (measured up to 0.47 %,
// resumed batches 1e-5), the HC state after it within 1 % (0.24 %), cached
// rows within an FP8 step (below), counts exact. A token that sees more
// compressed rows than top-k attends only the indexer's choice, which the
// decode (attending every row) does not make: only its selection is
// checked.
TEST_P(GpuGraphAttentionBatch, FollowsTheDecodeTokenByToken) {
    const AttentionCase& c = GetParam();
    if (c.env != nullptr) ::setenv(c.env, "1", 1);
    base::ScopedSwitches scoped(base::readSwitches(std::getenv));
    if (c.env != nullptr) ::unsetenv(c.env);
    const keel_model_variant& v = keel_active_variant;
    const u32 l = c.layer, ratio = keel_layer_compress_ratio[l], D = v.head_dim, I = v.indexer_head_dim;
    u32 total = 0;
    for (u32 n : c.chunks) total += n;
    const std::vector<float> input = states(total, 17 + l);
    std::vector<float> want, want_attn;
    ASSERT_TRUE(run_decode(l, 0, total, input, false, &want, nullptr, &want_attn));
    const u64 HC = hc_width(), E = v.n_embd;
    u32 pos = 0;
    Trace trace;
    for (std::size_t b = 0; b < c.chunks.size(); ++b) {
        const u32 n = c.chunks[b];
        trace.dispatches.clear();
        ASSERT_TRUE(run_batch(l, pos, n, input, false)) << c.name << ", batch " << b;
        EXPECT_EQ(batch_.comp_rows[l], c.rows[b]) << c.name << ", batch " << b;
        const std::vector<float> got = read_floats(batch_.workspace.batch_hc_attn_out, 0, n * HC);
        const std::vector<float> got_attn = read_floats(batch_.workspace.batch_attn_out, 0, n * E);
        for (u32 t = 0; t < n; ++t) {
            const u32 p = pos + t;
            if (ratio == 4 && (p + 1) / 4 > v.indexer_top_k) continue;
            const std::vector<float> g(got.begin() + t * HC, got.begin() + (t + 1) * HC);
            const std::vector<float> w(want.begin() + p * HC, want.begin() + (p + 1) * HC);
            EXPECT_LE(rel_error(g, w), 1e-2) << c.name << ", position " << p;
            const std::vector<float> ga(got_attn.begin() + t * E, got_attn.begin() + (t + 1) * E);
            const std::vector<float> wa(want_attn.begin() + p * E, want_attn.begin() + (p + 1) * E);
            EXPECT_LE(rel_error(ga, wa), 2e-2) << c.name << ", position " << p;
        }
        pos += n;
    }
    // The last batch's kind.
    const std::vector<gpu::TracedDispatch>& d = trace.dispatches;
    const bool indexed = count_label(d, "indexed mixed attention") != 0;
    EXPECT_EQ(indexed, c.kind == Kind::indexer) << c.name;
    EXPECT_EQ(count_label(d, "indexer prefill scores") != 0, indexed) << c.name;
    const std::size_t pools = count_label(d, "compressor KEEL softmax pool") + count_label(d, "compressor ratio4 direct pool");
    const std::size_t steps = count_label(d, "compressor one-row store");
    switch (c.compressor) {
        case Compressor::none: EXPECT_EQ(pools + steps, 0u) << c.name; break;
        case Compressor::pooled: EXPECT_EQ(steps, 0u) << c.name; break;
        case Compressor::stepped: EXPECT_GE(steps, c.chunks.back()) << c.name; break;
    }
    // Counts and caches.
    EXPECT_EQ(batch_.comp_rows[l], decode_.comp_rows[l]) << c.name;
    EXPECT_EQ(batch_.index_rows[l], decode_.index_rows[l]) << c.name;
    // Rows rounded to FP8 (blocks of 64 under one scale) after products
    // that round differently: a value near a rounding boundary may land one
    // E4M3 step away (an eighth of its size, or a share of its block's
    // largest for small values): at most 5 % of them (measured up to 3.4 %),
    // the rest within half rounding.
    const auto within_fp8_step = [&](const std::vector<float>& g, const std::vector<float>& w, const char* what) {
        std::size_t apart = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            float block = 0.0f;
            for (std::size_t j = i / 64 * 64; j < std::min(w.size(), i / 64 * 64 + 64); ++j) block = std::fmax(block, std::fabs(w[j]));
            const float d = std::fabs(g[i] - w[i]);
            EXPECT_LE(d, 0.13f * std::fmax(std::fabs(g[i]), std::fabs(w[i])) + 0.02f * block) << c.name << ", " << what << " value " << i;
            if (d > std::fabs(w[i]) * 0x1p-10f) ++apart;
        }
        EXPECT_LE(apart, w.size() / 20 + 1) << c.name << ", " << what;
    };
    const u32 ring = std::min(total, batch_.raw_cap);
    within_fp8_step(read_floats(batch_.raw_kv[l], 0, u64{ring} * D), read_floats(decode_.raw_kv[l], 0, u64{ring} * D), "raw");
    if (ratio != 0) {
        const u64 rows = batch_.comp_rows[l];
        within_fp8_step(read_halves(batch_.comp_kv[l], rows * D), read_halves(decode_.comp_kv[l], rows * D), "compressed");
    }
    if (ratio == 4) {
        const u64 rows = batch_.index_rows[l];
        within_fp8_step(read_floats(batch_.index_k[l], 0, rows * I), read_floats(decode_.index_k[l], 0, rows * I), "indexer");
    }
    if (c.kind == Kind::indexer) {
        // Each token picks top-k distinct rows among those it sees (or all
        // of them when it sees no more than top-k).
        const u32 k = v.indexer_top_k, first = total - c.chunks.back();
        std::vector<std::int32_t> ids(u64{c.chunks.back()} * k);
        ASSERT_TRUE(keel_gpu_tensor_read(batch_.index_topk, 0, ids.data(), 4 * ids.size()));
        for (u32 t = 0; t < c.chunks.back(); ++t) {
            const u32 visible = (first + t + 1) / 4;
            std::set<std::int32_t> seen;
            for (u32 j = 0; j < k; ++j) {
                const std::int32_t id = ids[u64{t} * k + j];
                if (id >= 0 && static_cast<u32>(id) < visible) seen.insert(id);
            }
            EXPECT_EQ(seen.size(), std::min(visible, k)) << c.name << ", position " << first + t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GpuGraphAttentionBatch,
    ::testing::Values(AttentionCase{"raw_fresh", 0, {12}, Kind::raw, Compressor::none, {0}},
                      AttentionCase{"raw_resumed", 0, {6, 5}, Kind::raw, Compressor::none, {0, 0}},
                      AttentionCase{"ratio128_unaligned", 3, {4, 3}, Kind::raw, Compressor::stepped, {0, 0}},
                      // Three rows, no more than top-k: static mixed.
                      AttentionCase{"ratio4_static_mixed", 2, {12}, Kind::static_mixed, Compressor::pooled, {3}},
                      // Six rows, more than top-k: the indexer's selection.
                      AttentionCase{"ratio4_indexer", 2, {24}, Kind::indexer, Compressor::pooled, {6}},
                      AttentionCase{"ratio4_resumed_aligned", 2, {8, 8}, Kind::static_mixed, Compressor::pooled, {2, 4}},
                      AttentionCase{"ratio4_resumed_unaligned", 2, {6, 5}, Kind::static_mixed, Compressor::stepped, {1, 2}},
                      AttentionCase{"ratio4_aligned_stepped_by_switch", 2, {8, 8}, Kind::static_mixed, Compressor::stepped, {2, 4},
                                    "KEEL_CUDA_NO_COMPRESSOR_PREFILL_BATCH"},
                      AttentionCase{"ratio4_resumed_indexer", 4, {16, 8}, Kind::indexer, Compressor::pooled, {4, 6}}),
    [](const ::testing::TestParamInfo<AttentionCase>& info) { return std::string(info.param.name); });

// Past the decode's reach here (a token costs about 0.1 s on lavapipe), a
// window of 128 closing inside a resumed, unaligned batch: a fresh
// 100-token batch stores no compressed row, the 28 tokens after it step
// the compressor token by token and close row 0 at position 127, as one
// fresh 128-token batch pools it. Outputs within 1 % of the largest value,
// the row within an FP8 step.
TEST_F(GpuGraphBatch, Ratio128WindowClosingInAResumedBatchIsTheFreshBatchsRow) {
    const u32 l = 3, D = keel_active_variant.head_dim;
    ASSERT_EQ(keel_layer_compress_ratio[l], 128u);
    const u64 HC = hc_width();
    const std::vector<float> input = states(128, 5);
    ASSERT_TRUE(run_batch(l, 0, 100, input, false));
    EXPECT_EQ(batch_.comp_rows[l], 0u);
    Trace trace;
    ASSERT_TRUE(run_batch(l, 100, 28, input, false));
    EXPECT_GE(count_label(trace.dispatches, "compressor one-row store"), 28u);
    EXPECT_EQ(batch_.comp_rows[l], 1u);
    const std::vector<float> resumed = read_floats(batch_.workspace.batch_hc_attn_out, 0, 28 * HC);
    const std::vector<float> row = read_halves(batch_.comp_kv[l], D);
    // The same tokens in one fresh batch, on the other graph.
    std::swap(batch_, decode_);
    ASSERT_TRUE(run_batch(l, 0, 128, input, false));
    EXPECT_EQ(batch_.comp_rows[l], 1u);
    const std::vector<float> fresh = read_floats(batch_.workspace.batch_hc_attn_out, 100 * HC, 28 * HC);
    for (u32 t = 0; t < 28; ++t) {
        const std::vector<float> g(resumed.begin() + t * HC, resumed.begin() + (t + 1) * HC);
        const std::vector<float> w(fresh.begin() + t * HC, fresh.begin() + (t + 1) * HC);
        EXPECT_LE(rel_error(g, w), 1e-2) << "position " << 100 + t;
    }
    const std::vector<float> want = read_halves(batch_.comp_kv[l], D);
    float block = 0.0f;
    for (float x : want) block = std::fmax(block, std::fabs(x));
    for (u32 i = 0; i < D; ++i) {
        EXPECT_LE(std::fabs(row[i] - want[i]), 0.13f * std::fmax(std::fabs(row[i]), std::fabs(want[i])) + 0.02f * block) << i;
    }
}

struct LayerCase {
    const char* name;
    u32 layer;
    std::vector<u32> chunks;
};
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class GpuGraphLayerBatch : public GpuGraphBatch, public ::testing::WithParamInterface<LayerCase> {};

// The whole layer (attention and feed-forward halves, then the state swap)
// against the decode layer token by token: each token's output within 1 %
// of its largest value (measured up to 0.33 %, on the grouped experts'
// F16 rows), the router's picks equal.
TEST_P(GpuGraphLayerBatch, FollowsTheDecodeLayerTokenByToken) {
    const LayerCase& c = GetParam();
    const keel_model_variant& v = keel_active_variant;
    const u64 HC = hc_width(), used = v.n_expert_used;
    u32 total = 0;
    for (u32 n : c.chunks) total += n;
    const std::vector<float> input = states(total, 31 + c.layer);
    std::vector<float> want;
    std::vector<std::int32_t> want_ids;
    ASSERT_TRUE(run_decode(c.layer, 0, total, input, true, &want, &want_ids));
    u32 pos = 0;
    for (u32 n : c.chunks) {
        ASSERT_TRUE(run_batch(c.layer, pos, n, input, true)) << c.name << ", position " << pos;
        const std::vector<float> got = read_floats(batch_.workspace.batch_hc_cur, 0, n * HC);
        std::vector<std::int32_t> ids(n * used);
        ASSERT_TRUE(keel_gpu_tensor_read(batch_.workspace.batch_router_selected, 0, ids.data(), 4 * ids.size()));
        for (u32 t = 0; t < n; ++t) {
            const u32 p = pos + t;
            const std::vector<float> g(got.begin() + t * HC, got.begin() + (t + 1) * HC);
            const std::vector<float> w(want.begin() + p * HC, want.begin() + (p + 1) * HC);
            EXPECT_LE(rel_error(g, w), 1e-2) << c.name << ", position " << p;
            std::vector<std::int32_t> a(ids.begin() + t * used, ids.begin() + (t + 1) * used);
            std::vector<std::int32_t> b(want_ids.begin() + p * used, want_ids.begin() + (p + 1) * used);
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << c.name << ", position " << p;
        }
        pos += n;
    }
}

// Expert types by layer: Q8_0, Q2_K, Q4_K, IQ2_XXS, Q2_K, Q4_K; layers 0 to
// 2 hash-routed. From 32 rows the routed experts run grouped by expert.
INSTANTIATE_TEST_SUITE_P(Layers, GpuGraphLayerBatch,
                         ::testing::Values(LayerCase{"q8_hash", 0, {7}}, LayerCase{"q2k_hash_grouped", 1, {32}},
                                           LayerCase{"q4k_ratio4_resumed", 2, {8, 4}}, LayerCase{"iq2_ratio128_resumed", 3, {6, 5}},
                                           LayerCase{"q4k_ratio128", 5, {10}}),
                         [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

// A batch of no token or more than the chunk encodes nothing; a dense
// projection the encoders refuse, or a compressed cache too small for the
// batch's rows, fail the layer with their lines.
TEST_F(GpuGraphBatch, RefusedBatchesFailWithTheirLines) {
    batch_encoded = true;
    const std::vector<float> input = states(kChunk + 1, 3);
    ASSERT_TRUE(keel_gpu_begin_commands());
    for (u32 n : {0u, kChunk + 1}) {
        EXPECT_FALSE(keel_gpu_graph_encode_layer_attention_batch(&batch_, model_, layer(0), 0, 0, n)) << n;
        EXPECT_FALSE(keel_gpu_graph_encode_layer_ffn_batch(&batch_, model_, layer(0), 0, 0, n)) << n;
    }
    ASSERT_TRUE(keel_gpu_end_commands());
    // A Q5_K attn_q_a.
    keel_layer_weights q5k = *layer(0);
    keel_tensor q_a = *q5k.attn_q_a;
    q_a.type = 13;
    q5k.attn_q_a = &q_a;
    ASSERT_TRUE(keel_gpu_tensor_write(batch_.workspace.batch_hc_cur, 0, input.data(), 4 * 4 * hc_width()));
    ASSERT_TRUE(keel_gpu_begin_commands());
    std::string err = stderrOf([&] { EXPECT_FALSE(keel_gpu_graph_encode_layer_batch(&batch_, model_, &q5k, 0, 0, 4)); });
    EXPECT_EQ(err, "keel: gpu layer 0 attention batch encode failed\n");
    ASSERT_TRUE(keel_gpu_synchronize());
    // Three rows of a 12-token batch into a cache of two.
    batch_.comp_cap[2] = 2;
    ASSERT_TRUE(keel_gpu_begin_commands());
    err = stderrOf([&] { EXPECT_FALSE(keel_gpu_graph_encode_layer_batch(&batch_, model_, layer(2), 2, 0, 12)); });
    EXPECT_EQ(err,
              "keel: Metal layer-major compressed KV cache capacity exceeded at layer 2\n"
              "keel: gpu layer 2 attention batch encode failed\n");
    EXPECT_EQ(batch_.comp_rows[2], 0u);
    ASSERT_TRUE(keel_gpu_synchronize());
}

// Every value of a dump file.
template <typename T>
std::vector<T> file_values(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), sizeof(T) * v.size());
    return v;
}

// The collector's sums: a plain loop over the layer batch's dumped FFN
// input rows, routed intermediate rows (F16 on the grouped path of 32 rows,
// widened by the dump) and ids, in the same order, so equal to the bit; ids
// outside the experts count nowhere; a batch past the capacity is refused.
TEST_F(GpuGraphBatch, StatisticsSumEachSelectedExpertsSquares) {
    const keel_model_variant& v = keel_active_variant;
    const u32 l = 1, n = 32, E = v.n_embd, used = v.n_expert_used, F = batch_.n_ff;
    const std::string prefix = (home_.path() / "dump").string();
    ::setenv("KEEL_METAL_GRAPH_DUMP_PREFIX", prefix.c_str(), 1);
    ::setenv("KEEL_METAL_GRAPH_DUMP_NAME", "ffn_norm,ffn_moe_topk,ffn_moe_weighted_swiglu", 1);
    ::setenv("KEEL_METAL_GRAPH_DUMP_LAYER", "1", 1);
    std::optional<base::ScopedSwitches> dumps(base::readSwitches(std::getenv));
    for (const char* name : {"KEEL_METAL_GRAPH_DUMP_PREFIX", "KEEL_METAL_GRAPH_DUMP_NAME", "KEEL_METAL_GRAPH_DUMP_LAYER"}) ::unsetenv(name);
    keel_gpu_graph_debug_reset_for_testing();
    std::string err;
    err = stderrOf([&] { ASSERT_TRUE(run_batch(l, 0, n, states(n, 41), true)); });
    dumps.reset();
    keel_gpu_graph_debug_reset_for_testing();
    ASSERT_TRUE(batch_.workspace.batch_moe_mid_f16);
    EXPECT_NE(err.find("keel: dumped ffn_moe_weighted_swiglu layer 1 pos 0 to " + prefix + "_ffn_moe_weighted_swiglu-1_pos0.bin\n"),
              std::string::npos)
        << err;
    const std::vector<float> x = file_values<float>(prefix + "_ffn_norm-1_pos0.bin");
    const std::vector<float> mid = file_values<float>(prefix + "_ffn_moe_weighted_swiglu-1_pos0.bin");
    std::vector<std::int32_t> ids = file_values<std::int32_t>(prefix + "_ffn_moe_topk-1_pos0.i32");
    ASSERT_EQ(x.size(), u64{n} * E);
    ASSERT_EQ(mid.size(), u64{n} * used * F);
    ASSERT_EQ(ids.size(), u64{n} * used);
    // Two slots of the first token out of range.
    ids[0] = -1;
    ids[1] = static_cast<std::int32_t>(v.n_expert);
    ASSERT_TRUE(keel_gpu_tensor_write(batch_.workspace.batch_router_selected, 0, ids.data(), 4 * ids.size()));
    keel_imatrix_collector c = keel_imatrix_collector_make(v.n_layer, E, used, F, n);
    ASSERT_TRUE(keel_imatrix_collect_layer_batch(&c, &batch_, l, n));
    std::vector<float> in_sums(u64{v.n_expert} * E), mid_sums(u64{v.n_expert} * F);
    std::vector<std::int32_t> counts(v.n_expert);
    for (u32 t = 0; t < n; ++t) {
        for (u32 s = 0; s < used; ++s) {
            const std::int32_t e = ids[u64{t} * used + s];
            if (e < 0 || e >= static_cast<std::int32_t>(v.n_expert)) continue;
            for (u32 i = 0; i < E; ++i) in_sums[u64{e} * E + i] += x[u64{t} * E + i] * x[u64{t} * E + i];
            for (u32 i = 0; i < F; ++i) {
                const float a = mid[(u64{t} * used + s) * F + i];
                mid_sums[u64{e} * F + i] += a * a;
            }
            ++counts[e];
        }
    }
    const u64 base = u64{l} * keel_imatrix_expert_slots;
    for (u32 e = 0; e < v.n_expert; ++e) {
        EXPECT_EQ(c.input_counts[base + e], counts[e]) << e;
        EXPECT_EQ(c.mid_counts[base + e], counts[e]) << e;
        EXPECT_TRUE(std::equal(in_sums.begin() + u64{e} * E, in_sums.begin() + u64{e + 1} * E, c.input_sums.begin() + (base + e) * E)) << e;
        EXPECT_TRUE(std::equal(mid_sums.begin() + u64{e} * F, mid_sums.begin() + u64{e + 1} * F, c.mid_sums.begin() + (base + e) * F)) << e;
    }
    EXPECT_EQ(c.hits, n * used - 2);
    EXPECT_EQ(c.rows, n);
    EXPECT_EQ(c.batches, 1u);
    // Nothing lands on the other layers.
    EXPECT_TRUE(std::all_of(c.input_counts.begin(), c.input_counts.begin() + base, [](std::int32_t k) { return k == 0; }));
    EXPECT_FALSE(keel_imatrix_collect_layer_batch(&c, &batch_, l, n + 1));
    EXPECT_EQ(c.batches, 1u);
}

std::vector<timespec>* power_waits = nullptr;
void record_wait(const timespec* t) { power_waits->push_back(*t); }

// The power limit's waits through the sleep seam: at 50 % a first 10 ms
// layer waits 10 ms, a second sample of 20 ms smooths to 11.25 ms; samples
// that are not positive keep the smoothed time; 100 %, 0 % or a layer past
// the model never wait; seconds and nanoseconds split exactly.
TEST(GpuGraphPower, WaitsFollowTheSmoothedLayerTime) {
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant.n_layer = 43;
    std::vector<timespec> waits;
    power_waits = &waits;
    keel_gpu_set_power_sleep_for_testing(record_wait);
    keel_gpu_graph g{};
    const auto waited = [&](u32 layer, double seconds) {
        waits.clear();
        keel_gpu_graph_power_note_prefill_layer(&g, layer, seconds);
        return waits.empty() ? -1L : static_cast<long>(waits[0].tv_sec) * 1000000000L + waits[0].tv_nsec;
    };
    g.power_percent = 50;
    EXPECT_EQ(waited(3, 0.010), 10000000L);
    EXPECT_EQ(waited(3, 0.020), 11250000L);
    EXPECT_EQ(waited(3, 0.0), 11250000L);
    EXPECT_EQ(waited(3, std::nan("")), 11250000L);
    EXPECT_EQ(waited(4, -1.0), -1L);  // nothing measured yet
    EXPECT_EQ(waited(5, 2.5), 2500000000L);
    EXPECT_EQ(waits[0].tv_sec, 2);
    EXPECT_EQ(waits[0].tv_nsec, 500000000L);
    EXPECT_EQ(waited(43, 0.010), -1L);
    g.power_percent = 75;
    EXPECT_EQ(waited(6, 0.012), 4000000L);
    for (int p : {100, 0, -5}) {
        g.power_percent = p;
        EXPECT_EQ(waited(7, 0.010), -1L) << p;
    }
    keel_gpu_set_power_sleep_for_testing(nullptr);
    power_waits = nullptr;
    keel_active_variant = saved;
}

// A 16-row ring (window 8) under a fresh 40-token batch keeps its last 16
// rows, at their slots, and the next batch of 8 attends as it does over the
// default ring, to the bit; a resumed batch longer than the ring is refused.
TEST_F(GpuGraphBatch, ASmallRingKeepsAFreshBatchsLastRows) {
    const u32 l = 0, D = keel_active_variant.head_dim;
    const u64 HC = hc_width();
    keel_gpu_graph small{};
    ASSERT_TRUE(keel_gpu_graph_alloc_raw_cap(&small, &engine_->weights, layer(0), 16, kCtx, kChunk, false, nullptr));
    ASSERT_EQ(small.raw_cap, 16u);
    const std::vector<float> input = states(48, 23);
    std::vector<std::vector<float>> outputs;
    for (keel_gpu_graph* g : {&batch_, &small}) {
        std::swap(batch_, *g);
        EXPECT_TRUE(run_batch(l, 0, 40, input, false));
        if (g == &small) {
            // Slot p mod 16 holds position p's row, half-rounded.
            const std::vector<float> rows = read_floats(batch_.workspace.batch_kv, 24 * D, 16 * D);
            const std::vector<float> ring = read_floats(batch_.raw_kv[l], 0, 16 * D);
            for (u32 p = 24; p < 40; ++p) {
                for (u32 i = 0; i < D; ++i) {
                    const float want = rows[(p - 24) * D + i], got = ring[(p % 16) * D + i];
                    ASSERT_LE(std::fabs(got - want), std::fabs(want) * 0x1p-11f) << "position " << p << ", value " << i;
                }
            }
        }
        EXPECT_TRUE(run_batch(l, 40, 8, input, false));
        outputs.push_back(read_floats(batch_.workspace.batch_hc_attn_out, 0, 8 * HC));
        std::swap(batch_, *g);
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
    ASSERT_TRUE(keel_gpu_begin_commands());
    const std::string err = stderrOf([&] { EXPECT_FALSE(keel_gpu_graph_encode_layer_attention_batch(&small, model_, layer(l), l, 48, 17)); });
    ASSERT_TRUE(keel_gpu_end_commands());
    EXPECT_EQ(err, "keel: gpu layer 0 resumed attention batch of 17 tokens exceeds the 16-row raw ring\n");
    keel_gpu_graph_free(&small);
}

// The layer stage profile of layer 2 and the query path's profile end the
// batch at each stage with one line, in the halves' order, and leave the
// layer's bits as they were.
TEST_F(GpuGraphBatch, StageProfileTimesEachStageAndKeepsTheBits) {
    const u32 l = 2, n = 12;
    const std::vector<float> input = states(n, 13);
    ASSERT_TRUE(run_batch(l, 0, n, input, true));
    const std::vector<float> want = read_floats(batch_.workspace.batch_hc_cur, 0, n * hc_width());
    ::setenv("KEEL_METAL_LAYER_STAGE_PROFILE", "2", 1);
    ::setenv("KEEL_METAL_Q_STAGE_PROFILE", "0", 1);  // on by presence
    base::ScopedSwitches scoped(base::readSwitches(std::getenv));
    ::unsetenv("KEEL_METAL_LAYER_STAGE_PROFILE");
    ::unsetenv("KEEL_METAL_Q_STAGE_PROFILE");
    std::swap(batch_, decode_);
    std::string err;
    err = stderrOf([&] { ASSERT_TRUE(run_batch(l, 0, n, input, true)); });
    EXPECT_TRUE(read_floats(batch_.workspace.batch_hc_cur, 0, n * hc_width()) == want);
    std::vector<std::string> stages;
    const std::string head = "keel: metal layer stage part=";
    for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        const std::size_t end = err.find('\n', at);
        const std::string line = err.substr(at + head.size(), end - at - head.size());
        const std::size_t eq = line.rfind('=');
        ASSERT_NE(line.find(" layer=2 pos=0 tokens=12 "), std::string::npos) << line;
        stages.push_back(line.substr(0, line.find(' ')) + ":" + line.substr(line.rfind(' ', eq) + 1, eq - line.rfind(' ', eq) - 1));
    }
    const std::vector<std::string> expected = {
        "attn:hc_pre",  "attn:norm", "attn:q_path",    "attn:kv_path",         "attn:compressor_prefill", "attn:compressor_commit",
        "attn:compressor_refresh", "attn:compressor", "attn:indexer_setup", "attn:attention", "attn:inv_rope",
        "attn:output_proj", "attn:hc_post", "ffn:hc_pre", "ffn:norm", "ffn:router", "ffn:routed_moe", "ffn:shared_gate_up", "ffn:shared_down",
        "ffn:hc_post"};
    EXPECT_EQ(stages, expected) << err;
    std::vector<std::string> q_stages;
    const std::string q_head = "keel: metal Q path stage layer=2 pos=0 tokens=12 ";
    for (std::size_t at = err.find(q_head); at != std::string::npos; at = err.find(q_head, at + 1)) {
        q_stages.push_back(err.substr(at + q_head.size(), err.find('=', at + q_head.size()) - at - q_head.size()));
    }
    EXPECT_EQ(q_stages, (std::vector<std::string>{"pre_q", "q_a", "q_a_norm", "q_b", "head_norm", "rope"})) << err;
}

// A 12-token batch of layer 2 in a child process (the QKV-norm switch is
// read once): its HC output into `out`, and the exit status 3 when the
// fused q/kv norm kernel ran.
struct QkvRun : GpuGraphBatch {
    void TestBody() override {}
    int run(const std::filesystem::path& out) {
        SetUp();
        if (::testing::Test::HasFatalFailure()) return 2;
        Trace trace;
        const u32 n = 12;
        const bool ok = run_batch(2, 0, n, states(n, 9), false);
        const std::vector<float> got = read_floats(batch_.workspace.batch_hc_attn_out, 0, n * hc_width());
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), 4 * got.size());
        const bool fused = std::any_of(trace.dispatches.begin(), trace.dispatches.end(),
                                       [](const gpu::TracedDispatch& d) { return d.kernel == "kernel_dsv4_qkv_rms_norm_f32_4"; });
        TearDown();
        if (!ok || ::testing::Test::HasFailure()) return 1;
        return fused ? 3 : 0;
    }
};
int qkv_child(const char* value, const std::filesystem::path& out) {
    if (value != nullptr) ::setenv("KEEL_METAL_DISABLE_QKV_NORM_FUSION", value, 1);
    QkvRun run;
    return run.run(out);
}

struct QkvValue {
    const char* value;
    bool fused;
};
void PrintTo(const QkvValue& q, std::ostream* os) { *os << "'" << q.value << "'"; }

class GpuGraphQkvNormSwitch : public ::testing::TestWithParam<QkvValue> {};

// On when set, non-empty and not exactly 0: then the two separate norms run,
// with the fused kernel's bits. The children must start from a process
// that has not read the switch (ctest runs each test alone).
TEST_P(GpuGraphQkvNormSwitch, ChoosesTheNormsAndKeepsTheBits) {
    if (batch_encoded) GTEST_SKIP() << "this process has read the once-read switch already";
    const QkvValue& q = GetParam();
    fixtures::TempDir home;
    const auto bytes = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] { return qkv_child(q.value, home / "got.bin"); });
    ASSERT_EQ(child.status, q.fused ? 3 : 0) << child.err;
    // The default here, after the child has forked.
    ASSERT_EQ(qkv_child(nullptr, home / "want.bin"), 3);
    batch_encoded = true;
    const std::string want = bytes(home / "want.bin");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(bytes(home / "got.bin") == want);
}

INSTANTIATE_TEST_SUITE_P(Values, GpuGraphQkvNormSwitch,
                         ::testing::Values(QkvValue{"1", false}, QkvValue{"00", false}, QkvValue{"0", true}, QkvValue{"", true}),
                         [](const ::testing::TestParamInfo<QkvValue>& info) { return std::to_string(info.index); });

}  // namespace gpu_graph_batch_test
