// The DeepSeek-V4 GPU prefill drivers on lavapipe: how a range is cut into
// chunks, the forms of one chunk (one command batch, one a layer, two a
// layer under the split profile) giving the same bits, the embedding
// upload's two paths, the one-time kernel warm-up, the decode-style choice
// and its token-by-token range, a multi-chunk prompt against the
// token-by-token decode and keel's CPU prefill, cancels, failures and the
// prefill policy switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_session.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/cpu/keel_prefill.h"
#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_prefill_stats.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/tensor_reads.h"

namespace gpu_graph_prefill_test {

using keel_gpu_test::max_abs_diff;
using keel_gpu_test::read_floats;
using keel_gpu_test::read_halves;

using keel_test::stderrOf;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Records every dispatch while it lives.
struct Trace {
    std::vector<gpu::TracedDispatch> dispatches;
    Trace() { gpu::dispatch_trace = &dispatches; }
    ~Trace() { gpu::dispatch_trace = nullptr; }
};

// A prompt as the drivers take it, owning its ids.
struct Prompt {
    std::vector<std::int32_t> ids;
    keel_tokens tokens{};
    explicit Prompt(std::vector<std::int32_t> v) : ids(std::move(v)) {
        tokens = {ids.data(), static_cast<std::int32_t>(ids.size()), static_cast<std::int32_t>(ids.size())};
    }
    const keel_tokens* get() const { return &tokens; }
};

// What hooks saw: (stage, position) pairs in order, and the cancel's
// answers (asked in order: true from the given call on).
struct Hooks {
    std::vector<std::pair<std::string, u64>> calls;
    int cancel_from = -1;
    int cancel_asked = 0;
    static int note(void* user, const char* stage, u64 done, u64 total) {
        auto* h = static_cast<Hooks*>(user);
        h->calls.emplace_back(stage, done);
        (void)total;
        return 0;
    }
    static int cancel(void* user) {
        auto* h = static_cast<Hooks*>(user);
        const int asked = h->cancel_asked++;
        return h->cancel_from >= 0 && asked >= h->cancel_from ? 1 : 0;
    }
    std::size_t count(const std::string& stage) const {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == stage; }));
    }
};

// The tiny file (6 layers: ratios 0, 0, 4, 128, 4, 128; window 8; top-k 4)
// with a narrow attention (8 heads, a 128-row output: these tests compare
// the GPU with itself, and none of it rests on Flash's attention widths) on
// the GPU backend, and a graph of the fixture's context and chunk.
class GpuGraphPrefill : public ::testing::Test {
protected:
    virtual const std::string& file() const { return keel_test::narrowHeadsDsv4File(); }
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        switches_.emplace(base::readSwitches(std::getenv));
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        keel_engine_options o{};
        o.model_path = file().c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        const std::string err = stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine_, &o), 0); });
        ASSERT_NE(engine_, nullptr) << err;
        model_ = {engine_->model.base, engine_->model.size};
        ASSERT_TRUE(alloc(&graph_, kCtx, kChunk));
        logits_.resize(keel_active_variant.n_vocab);
    }
    void TearDown() override {
        keel_gpu_graph_free(&graph_);
        if (engine_ != nullptr) keel_engine_close(engine_);
        keel_gpu_use_product_kernels_for_testing();
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    bool alloc(keel_gpu_graph* g, u32 ctx, u32 chunk, u32 raw_cap = 0) {
        if (raw_cap == 0) raw_cap = keel_graph_raw_rows(ctx, chunk);
        return keel_gpu_graph_alloc_raw_cap(g, &engine_->weights, &engine_->weights.layers[0], raw_cap, ctx, chunk, false, nullptr);
    }
    // A fresh prefill of the whole prompt through the chunked range.
    bool prefill(keel_gpu_graph* g, const Prompt& p, float* logits, Hooks* hooks = nullptr, std::uint8_t* cancelled = nullptr) {
        if (!keel_gpu_graph_reset_prefill_state(g)) return false;
        return keel_gpu_graph_prefill_chunked_range(g, model_, &engine_->weights, p.get(), 0, static_cast<u32>(p.ids.size()), logits,
                                                    hooks != nullptr ? Hooks::note : nullptr, hooks, hooks != nullptr ? Hooks::note : nullptr,
                                                    hooks, nullptr, hooks != nullptr ? Hooks::cancel : nullptr, hooks, cancelled);
    }
    // One layer-major chunk of the whole prompt from position 0.
    bool chunk(const Prompt& p, float* logits, Hooks* display = nullptr) {
        if (!keel_gpu_graph_reset_prefill_state(&graph_)) return false;
        return keel_gpu_graph_prefill_layer_major(&graph_, model_, &engine_->weights, p.get(), 0, static_cast<u32>(p.ids.size()), logits, false,
                                                  nullptr, display != nullptr ? Hooks::note : nullptr, display);
    }
    // Every layer's ring rows and compressed and indexer rows, and the counts.
    struct Caches {
        std::vector<std::vector<float>> raw, comp, index;
        std::vector<u32> comp_rows, index_rows;
        bool operator==(const Caches&) const = default;
    };
    Caches caches(const keel_gpu_graph& g, u32 positions) const {
        const keel_model_variant& v = keel_active_variant;
        Caches c;
        for (u32 l = 0; l < v.n_layer; ++l) {
            c.raw.push_back(read_floats(g.raw_kv[l], u64{std::min(positions, g.raw_cap)} * v.head_dim));
            c.comp_rows.push_back(g.comp_rows[l]);
            c.index_rows.push_back(g.index_rows[l]);
            c.comp.push_back(g.comp_rows[l] != 0 ? read_halves(g.comp_kv[l], u64{g.comp_rows[l]} * v.head_dim) : std::vector<float>{});
            c.index.push_back(g.index_rows[l] != 0 ? read_floats(g.index_k[l], u64{g.index_rows[l]} * v.indexer_head_dim)
                                                   : std::vector<float>{});
        }
        return c;
    }
    static Prompt prompt(std::size_t n) { return Prompt(keel_test::promptOf(n, 7)); }

    static constexpr u32 kCtx = 512, kChunk = 64;
    fixtures::TempDir home_;
    std::optional<base::ScopedSwitches> switches_;
    keel_engine* engine_ = nullptr;
    keel_gpu_model model_{};
    keel_gpu_graph graph_{};
    std::vector<float> logits_;
};

// Command buffers completed while `body` runs.
template <typename Body>
u64 batches_of(Body&& body) {
    const u64 before = keel_gpu_completed_serial();
    body();
    return keel_gpu_completed_serial() - before;
}

// The chunks a range is cut into.
std::vector<u32> chunks_of(u32 start, u32 count, u32 chunk, u32 raw_cap, u32 window) {
    std::vector<u32> out;
    for (u32 pos = start, step; (step = keel_gpu_graph_prefill_step(start, pos, start + count, chunk, raw_cap, window)) != 0; pos += step) {
        out.push_back(step);
    }
    return out;
}

TEST(GpuGraphPrefillChunks, FreshRangesTakeWholeChunksResumedOnesRealignAndLaterChunksLeaveTheWindow) {
    struct Case {
        const char* name;
        u32 start, count, chunk, raw_cap, window;
        std::vector<u32> chunks;
    };
    const Case cases[] = {
        {"fresh 10,000 at 4,096", 0, 10000, 4096, 4352, 128, {4096, 4096, 1808}},
        {"resumed at 5,000 with a 4,352-row ring", 5000, 10000, 4096, 4352, 128, {3192, 4096, 2712}},
        {"resumed on a chunk boundary", 8192, 100, 4096, 4352, 128, {100}},
        // A chunk after position 0 holds at most ring - window + 1 tokens.
        {"fresh 150 at 64 over a 64-row ring", 0, 150, 64, 64, 8, {64, 57, 29}},
        {"Pro's ring and chunk after 8,192", 8192, 9000, 8192, 8192, 128, {8065, 127, 808}},
        {"resumed at 100 over a 64-row ring", 100, 60, 64, 64, 8, {28, 32}},
        {"a chunk longer than the ring at 0", 0, 100, 128, 64, 8, {100}},
        {"one token", 0, 1, 64, 256, 8, {1}},
        {"nothing left", 5, 0, 64, 256, 8, {}},
        {"no chunk", 0, 10, 0, 256, 8, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(chunks_of(c.start, c.count, c.chunk, c.raw_cap, c.window), c.chunks) << c.name;
}

TEST(GpuGraphPrefillForms, OneBatchUnlessAHookCollectorProfileStreamOrPowerLimitWantsLayers) {
    struct Case {
        u32 count;
        bool display, collector, split, streaming;
        int power;
        bool one_batch;
    };
    const Case cases[] = {
        {31, true, false, false, false, 100, true},    {32, true, false, false, false, 100, false},
        {2048, false, false, false, false, 100, true}, {2049, false, false, false, false, 100, false},
        {8, false, true, false, false, 100, false},    {8, false, false, true, false, 100, false},
        {8, false, false, false, true, 100, false},    {8, false, false, false, false, 50, false},
        {8, false, false, false, false, 99, false},    {8, false, false, false, false, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_graph_prefill_in_one_batch(c.count, c.display, c.collector, c.split, c.streaming, c.power), c.one_batch)
            << c.count << " display " << c.display << " collector " << c.collector << " split " << c.split << " streaming " << c.streaming
            << " power " << c.power;
    }
}

struct FormCase {
    const char* name;
    const char* env;  // a switch set for the case, or null
    bool collector;
    int power;
    u64 batches;  // the embedding, 6 layers (two batches each when split) and the head
};

std::vector<timespec>* g_waits = nullptr;
void record_wait(const timespec* t) { g_waits->push_back(*t); }

// The forms of one chunk differ only in where batches end: their logits and
// caches are the bits of the chunk in one batch.
TEST_F(GpuGraphPrefill, EveryFormOfAChunkGivesTheOneBatchBits) {
    const keel_model_variant& v = keel_active_variant;
    const u32 n = 8;
    const Prompt p = prompt(n);
    std::vector<float> want(logits_.size());
    ASSERT_EQ(batches_of([&] { ASSERT_TRUE(chunk(p, want.data())); }), 1u);
    const Caches want_caches = caches(graph_, n);
    const FormCase cases[] = {
        {"the split profile", "KEEL_METAL_GRAPH_PREFILL_SPLIT_PROFILE", false, 100, 14},
        {"a collector", nullptr, true, 100, 8},
        {"power 50", nullptr, false, 50, 8},
    };
    std::vector<timespec> waits;
    g_waits = &waits;
    keel_gpu_set_power_sleep_for_testing(record_wait);
    for (const FormCase& c : cases) {
        if (c.env != nullptr) ::setenv(c.env, "", 1);
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        if (c.env != nullptr) ::unsetenv(c.env);
        keel_imatrix_collector collector = keel_imatrix_collector_make(v.n_layer, v.n_embd, v.n_expert_used, graph_.n_ff, kChunk);
        graph_.power_percent = c.power;
        waits.clear();
        Hooks display;
        std::string err;
        const u64 batches = batches_of([&] {
            err = stderrOf([&] {
                ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&graph_));
                ASSERT_TRUE(keel_gpu_graph_prefill_layer_major(&graph_, model_, &engine_->weights, p.get(), 0, n, logits_.data(), false,
                                                               c.collector ? &collector : nullptr, Hooks::note, &display));
            });
        });
        graph_.power_percent = 100;
        EXPECT_EQ(batches, c.batches) << c.name;
        EXPECT_TRUE(logits_ == want) << c.name;
        EXPECT_TRUE(caches(graph_, n) == want_caches) << c.name;
        // The start, each layer's share of the chunk, the end.
        const std::vector<std::pair<std::string, u64>> want_calls = {{"prefill_display", 0}, {"prefill_display", 1}, {"prefill_display", 2},
                                                                     {"prefill_display", 4}, {"prefill_display", 5}, {"prefill_display", 6},
                                                                     {"prefill_display", 8}};
        EXPECT_EQ(display.calls, want_calls) << c.name;
        EXPECT_EQ(collector.batches, c.collector ? v.n_layer : 0u) << c.name;
        EXPECT_EQ(waits.size(), c.power == 50 ? v.n_layer : 0u) << c.name;
        if (c.env != nullptr) {
            EXPECT_NE(err.find("keel: metal layer-major prefill embed encode="), std::string::npos) << err;
            EXPECT_NE(err.find("keel: metal layer-major prefill layer 5 attn encode="), std::string::npos) << err;
            EXPECT_NE(err.find("keel: gpu layer-major prefill head encode="), std::string::npos) << err;
            EXPECT_NE(err.find("keel: gpu layer-major prefill total tokens=8 "), std::string::npos) << err;
        }
    }
    keel_gpu_set_power_sleep_for_testing(nullptr);
    g_waits = nullptr;
    // The head on row 3: the logits of the chunk's first 4 tokens.
    base::Switches sw = base::switches();
    sw.keel_metal_graph_output_row = "3";
    std::optional<base::ScopedSwitches> row(sw);
    ASSERT_TRUE(chunk(p, logits_.data()));
    row.reset();
    EXPECT_FALSE(logits_ == want);
    const std::vector<float> row3 = logits_;
    ASSERT_TRUE(chunk(prompt(4), logits_.data()));
    EXPECT_LE(max_abs_diff(row3, logits_), 1e-3f);
}

TEST(GpuGraphPrefillForms, TheHeadRowIsTheSwitchsRowBelowTheCountElseTheLast) {
    struct Case {
        const char* text;
        u32 count, row;
    };
    const Case cases[] = {{nullptr, 8, 7}, {"", 8, 7}, {"3", 8, 3}, {"0", 8, 0}, {"7", 8, 7}, {"8", 8, 7},
                          {"99", 8, 7},    {"x", 8, 7}, {"2x", 8, 2}, {"-1", 8, 7}, {"0", 1, 0}};
    for (const Case& c : cases) {
        base::Switches sw = base::switches();
        sw.keel_metal_graph_output_row = c.text ? std::optional<std::string>(c.text) : std::nullopt;
        base::ScopedSwitches scoped(sw);
        EXPECT_EQ(keel_gpu_graph_prefill_head_row(c.count), c.row) << (c.text ? c.text : "unset") << " of " << c.count;
    }
}

// With a display hook 31 tokens still run in one batch (the hook at the
// start and the end), 32 run layer by layer (the hook after every layer)
// with the one batch's bits.
TEST_F(GpuGraphPrefill, ADisplayHookSplitsChunksOf32TokensIntoLayers) {
    ASSERT_TRUE(keel_gpu_graph_warmup_prefill_kernels(&graph_, model_, &engine_->weights, kChunk));  // its batch out of the count
    Hooks display;
    EXPECT_EQ(batches_of([&] { ASSERT_TRUE(chunk(prompt(31), logits_.data(), &display)); }), 1u);
    EXPECT_EQ(display.calls, (std::vector<std::pair<std::string, u64>>{{"prefill_display", 0}, {"prefill_display", 31}}));
    const Prompt p = prompt(32);
    std::vector<float> want(logits_.size());
    ASSERT_EQ(batches_of([&] { ASSERT_TRUE(chunk(p, want.data())); }), 1u);
    const Caches want_caches = caches(graph_, 32);
    display.calls.clear();
    EXPECT_EQ(batches_of([&] { ASSERT_TRUE(chunk(p, logits_.data(), &display)); }), 8u);
    EXPECT_EQ(display.calls.size(), 7u);
    EXPECT_TRUE(logits_ == want);
    EXPECT_TRUE(caches(graph_, 32) == want_caches);
}

// The GPU gather (from KEEL_METAL_GPU_BATCH_EMBED_MIN tokens, here 0) gives
// the host's rows bit for bit; below the threshold nothing is dispatched.
TEST_F(GpuGraphPrefill, GpuEmbeddingGatherEqualsTheHostRows) {
    const u64 H = keel_active_variant.n_hc, E = keel_active_variant.n_embd;
    const Prompt p = prompt(12);
    keel_gpu_tensor tokens = graph_.workspace.batch_tokens, hc = graph_.workspace.batch_hc_cur;
    for (u32 start : {0u, 5u}) {
        for (u32 count : {1u, 7u}) {
            ASSERT_TRUE(keel_gpu_graph_upload_prompt_tokens(tokens, p.get(), start, count));
            Trace host_trace;
            ASSERT_TRUE(keel_gpu_graph_upload_prompt_embeddings_hc(hc, tokens, model_, &engine_->weights, p.get(), start, count));
            EXPECT_TRUE(host_trace.dispatches.empty());
            const std::vector<float> host = read_floats(hc, count * H * E);
            ASSERT_TRUE(keel_gpu_tensor_fill_f32(hc, count * H * E, 0.0f));
            base::Switches sw = base::switches();
            sw.keel_metal_gpu_batch_embed_min = "0";
            base::ScopedSwitches scoped(sw);
            Trace gpu_trace;
            ASSERT_TRUE(keel_gpu_graph_upload_prompt_embeddings_hc(hc, tokens, model_, &engine_->weights, p.get(), start, count));
            EXPECT_FALSE(gpu_trace.dispatches.empty());
            EXPECT_TRUE(read_floats(hc, count * H * E) == host) << start << " " << count;
            // The rows repeat token by token: every stream holds the row.
            for (u64 h = 1; h < H; ++h) EXPECT_TRUE(std::equal(host.begin(), host.begin() + E, host.begin() + h * E)) << h;
        }
    }
    EXPECT_FALSE(keel_gpu_graph_upload_prompt_tokens(tokens, p.get(), 10, 3));
    EXPECT_FALSE(keel_gpu_graph_upload_prompt_embeddings_hc(hc, tokens, model_, &engine_->weights, p.get(), 13, 0));
}

// 8 tokens warm nothing; 9 encode the layer-0 HC projection (its scale and
// product kernels), once per process.
TEST_F(GpuGraphPrefill, KernelWarmupRunsOnceForAChunkOfMoreThanEightTokens) {
    keel_gpu_graph_prefill_warmup_reset_for_testing();
    std::size_t projection = 0;
    const auto dispatched = [&](u32 n) {
        Trace trace;
        const u64 before = keel_gpu_completed_serial();
        EXPECT_TRUE(keel_gpu_graph_warmup_prefill_kernels(&graph_, model_, &engine_->weights, n));
        EXPECT_LE(keel_gpu_completed_serial() - before, 1u);
        return trace.dispatches.size();
    };
    EXPECT_EQ(dispatched(8), 0u);
    {
        // What one projection over 9 rows dispatches, in a batch of its own.
        Trace trace;
        ASSERT_TRUE(keel_gpu_hc_rms_scale_project_f16_tensor(graph_.workspace.batch_hc_mix, graph_.workspace.batch_hc_rms_scale, model_.map,
                                                             model_.size, engine_->weights.layers[0].hc_attn_fn->offset,
                                                             keel_active_variant.n_hc * keel_active_variant.n_embd,
                                                             keel_active_variant.n_hc * (keel_active_variant.n_hc + 2),
                                                             graph_.workspace.batch_hc_cur, keel_active_variant.rms_eps, 9));
        projection = trace.dispatches.size();
    }
    ASSERT_GT(projection, 0u);
    EXPECT_EQ(dispatched(9), projection);
    EXPECT_EQ(dispatched(9), 0u);
    keel_gpu_graph_prefill_warmup_reset_for_testing();
    {
        base::Switches sw = base::switches();
        sw.keel_metal_no_prefill_kernel_warmup = true;
        base::ScopedSwitches scoped(sw);
        EXPECT_EQ(dispatched(64), 0u);
    }
    graph_.ssd_streaming = true;
    EXPECT_EQ(dispatched(64), 0u);
    graph_.ssd_streaming = false;
    EXPECT_EQ(dispatched(64), projection);
}

// Refused ranges do nothing: no dispatch, no hook.
TEST_F(GpuGraphPrefill, RefusedRangesDoNothing) {
    const Prompt p = prompt(10);
    Hooks hooks;
    std::uint8_t cancelled = 0;
    Trace trace;
    struct Range {
        u32 start, count;
    };
    for (const Range r : {Range{0, 0}, Range{0, 11}, Range{10, 1}, Range{11, 0}, Range{4, 7}}) {
        EXPECT_FALSE(keel_gpu_graph_prefill_chunked_range(&graph_, model_, &engine_->weights, p.get(), r.start, r.count, logits_.data(),
                                                          Hooks::note, &hooks, Hooks::note, &hooks, nullptr, Hooks::cancel, &hooks,
                                                          &cancelled))
            << r.start << "+" << r.count;
        EXPECT_FALSE(keel_gpu_graph_prefill_layer_major(&graph_, model_, &engine_->weights, p.get(), r.start, r.count, logits_.data(), false,
                                                        nullptr, Hooks::note, &hooks))
            << r.start << "+" << r.count;
    }
    const Prompt long_prompt = prompt(kChunk + 1);
    EXPECT_FALSE(keel_gpu_graph_prefill_layer_major(&graph_, model_, &engine_->weights, long_prompt.get(), 0, kChunk + 1, nullptr, false,
                                                    nullptr, nullptr, nullptr));
    for (u32 n : {0u, kChunk + 1}) {
        EXPECT_FALSE(keel_gpu_graph_prefill_raw_swa(&graph_, model_, &engine_->weights, long_prompt.get(), n, logits_.data(), false, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr))
            << n;
    }
    EXPECT_FALSE(keel_gpu_graph_prefill_raw_swa(&graph_, model_, &engine_->weights, p.get(), 11, logits_.data(), false, nullptr, nullptr,
                                                nullptr, nullptr, nullptr));
    EXPECT_TRUE(trace.dispatches.empty());
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_EQ(hooks.cancel_asked, 0);
    EXPECT_EQ(cancelled, 0);
}

// A small graph for the driver's own behaviour (chunk 8).
class GpuGraphPrefillSmallChunk : public GpuGraphPrefill {
protected:
    void SetUp() override {
        GpuGraphPrefill::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(alloc(&small_, kCtx, 8));
    }
    void TearDown() override {
        keel_gpu_graph_free(&small_);
        GpuGraphPrefill::TearDown();
    }
    keel_gpu_graph small_{};
};

// The cancel is asked before and after every chunk: answering yes after the
// first gives success, the flag, and the first chunk's positions alone.
// Every chunk gets the logits when a progress hook is set.
TEST_F(GpuGraphPrefillSmallChunk, ACancelAfterTheFirstChunkKeepsJustThatChunk) {
    const Prompt p = prompt(12);
    Hooks hooks;
    hooks.cancel_from = 1;  // no before the first chunk, yes after it
    std::uint8_t cancelled = 0;
    std::fill(logits_.begin(), logits_.end(), 0.0f);
    ASSERT_TRUE(prefill(&small_, p, logits_.data(), &hooks, &cancelled));
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(hooks.cancel_asked, 2);
    EXPECT_EQ(hooks.count("prefill_chunk"), 2u);
    EXPECT_EQ(hooks.calls.front(), (std::pair<std::string, u64>{"prefill_chunk", 0}));
    EXPECT_NE(std::find(hooks.calls.begin(), hooks.calls.end(), std::pair<std::string, u64>{"prefill_chunk", 8}), hooks.calls.end());
    // Two ratio-4 rows (positions 0-7) and nothing past them.
    EXPECT_EQ(small_.comp_rows[2], 2u);
    EXPECT_EQ(small_.index_rows[2], 2u);
    const std::vector<float> after_cancel = logits_;
    // The same chunk alone: its logits.
    const Prompt first(std::vector<std::int32_t>(p.ids.begin(), p.ids.begin() + 8));
    ASSERT_TRUE(prefill(&small_, first, logits_.data()));
    EXPECT_TRUE(logits_ == after_cancel);
    // Uncancelled: every chunk reports, the last one's logits stay.
    Hooks all;
    cancelled = 0;
    ASSERT_TRUE(prefill(&small_, p, logits_.data(), &all, &cancelled));
    EXPECT_EQ(cancelled, 0);
    std::vector<u64> chunk_at;
    for (const auto& [stage, pos] : all.calls) {
        if (stage == "prefill_chunk") chunk_at.push_back(pos);
    }
    EXPECT_EQ(chunk_at, (std::vector<u64>{0, 8, 12}));
    EXPECT_EQ(all.cancel_asked, 4);
    EXPECT_EQ(small_.comp_rows[2], 3u);
    const std::vector<float> whole = logits_;
    ASSERT_TRUE(prefill(&small_, p, logits_.data()));
    EXPECT_TRUE(logits_ == whole);
}

// A lost device at a chunk's wait: the driver synchronises (nothing left in
// flight) and fails; the next prefill gives the fault-free logits.
TEST_F(GpuGraphPrefillSmallChunk, AFailedWaitFailsTheRangeAndTheNextPrefillWorks) {
    const Prompt p = prompt(12);
    std::vector<float> want(logits_.size());
    ASSERT_TRUE(prefill(&small_, p, want.data()));
    keel_gpu_fail_next_wait_for_testing();
    const std::string err = stderrOf([&] { EXPECT_FALSE(prefill(&small_, p, logits_.data())); });
    EXPECT_NE(err.find("keel: Metal "), std::string::npos) << err;
    EXPECT_EQ(keel_gpu_commands_active(), 0);
    EXPECT_EQ(keel_gpu_pending_count(), 0u);
    ASSERT_TRUE(prefill(&small_, p, logits_.data()));
    EXPECT_TRUE(logits_ == want);
}

// The whole prompt in one chunk: up to the prefill chunk, from position 0.
TEST_F(GpuGraphPrefillSmallChunk, TheSingleChunkEntryTakesUpToTheChunkAndGivesTheChunkedBits) {
    const Prompt p = prompt(8);
    std::vector<float> want(logits_.size());
    ASSERT_TRUE(prefill(&small_, p, want.data()));
    ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&small_));
    ASSERT_TRUE(keel_gpu_graph_prefill_raw_swa(&small_, model_, &engine_->weights, p.get(), 8, logits_.data(), false, nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
    EXPECT_TRUE(logits_ == want);
    const Prompt nine = prompt(9);
    EXPECT_FALSE(keel_gpu_graph_prefill_raw_swa(&small_, model_, &engine_->weights, nine.get(), 9, logits_.data(), false, nullptr, nullptr,
                                                nullptr, nullptr, nullptr));
}

// A compressed cache too small for a fresh chunk's rows (context 16: six
// ratio-4 rows) fails at layer 2 with the encoder's line; the next prefill
// on a graph that fits works.
TEST_F(GpuGraphPrefill, ACompressedCacheTooSmallForTheChunkFailsAtLayer2) {
    keel_gpu_graph small{};
    ASSERT_TRUE(alloc(&small, 16, 64));
    const Prompt p = prompt(28);
    const std::string err = stderrOf([&] { EXPECT_FALSE(prefill(&small, p, logits_.data())); });
    EXPECT_EQ(err,
              "keel: Metal layer-major compressed KV cache capacity exceeded at layer 2\n"
              "keel: gpu layer 2 attention batch encode failed\n"
              "keel: gpu whole-prefill layer 2 encode failed\n");
    EXPECT_EQ(keel_gpu_commands_active(), 0);
    keel_gpu_graph_free(&small);
    const Prompt ok = prompt(8);
    ASSERT_TRUE(prefill(&graph_, ok, logits_.data()));
    EXPECT_EQ(graph_.comp_rows[2], 2u);
}

// Decode-style prefill: the choice's table, then a streaming-flagged graph
// prefilling token by token, bit for bit the one-token decode.
TEST(GpuGraphPrefillChoice, StreamingGraphsPrefillShortRangesDecodeStyle) {
    const keel_model_variant saved = keel_active_variant;
    keel_tensor q4k{}, q2k{};
    q4k.type = 12;
    q2k.type = 10;
    keel_weights flash_q4k{}, flash_q2k{};
    flash_q4k.layers[0].ffn_gate_exps = flash_q4k.layers[0].ffn_up_exps = flash_q4k.layers[0].ffn_down_exps = &q4k;
    flash_q2k.layers[0].ffn_gate_exps = flash_q2k.layers[0].ffn_up_exps = &q4k;
    flash_q2k.layers[0].ffn_down_exps = &q2k;
    struct Case {
        const char* name;
        u32 variant;
        const keel_weights* weights;
        bool streaming;
        int quality;
        const char* max;  // KEEL_METAL_STREAMING_DECODE_PREFILL_MAX, or null
        bool disable;
        u32 count;
        bool decode_style;
    };
    const Case cases[] = {
        {"Flash Q4_K at 64", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, nullptr, false, 64, true},
        {"Flash Q4_K at 65", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, nullptr, false, 65, false},
        {"Flash Q2_K down at 18", KEEL_VARIANT_FLASH, &flash_q2k, true, 0, nullptr, false, 18, true},
        {"Flash Q2_K down at 19", KEEL_VARIANT_FLASH, &flash_q2k, true, 0, nullptr, false, 19, false},
        {"Pro at 18", KEEL_VARIANT_PRO, &flash_q4k, true, 0, nullptr, false, 18, true},
        {"Pro at 19", KEEL_VARIANT_PRO, &flash_q4k, true, 0, nullptr, false, 19, false},
        {"another file", KEEL_VARIANT_DSV4_OTHER, &flash_q4k, true, 0, nullptr, false, 1, false},
        {"not streaming", KEEL_VARIANT_FLASH, &flash_q4k, false, 0, nullptr, false, 12, false},
        {"quality", KEEL_VARIANT_FLASH, &flash_q4k, true, 1, nullptr, false, 12, false},
        {"disabled", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "99", true, 12, false},
        {"max 0", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "0", false, 12, false},
        {"max 12 at 12", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "12", false, 12, true},
        {"max 12 at 13", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "12", false, 13, false},
        {"max 12x on another file", KEEL_VARIANT_DSV4_OTHER, &flash_q4k, true, 0, "12x", false, 12, true},
        {"max -5", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "-5", false, 1, false},
        {"max huge", KEEL_VARIANT_DSV4_OTHER, &flash_q4k, true, 0, "99999999999", false, 4294967295u, true},
        {"max without digits", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "abc", false, 64, true},
        {"max empty", KEEL_VARIANT_FLASH, &flash_q4k, true, 0, "", false, 65, false},
    };
    const int quality = keel_gpu_modes().quality_mode;
    for (const Case& c : cases) {
        keel_active_variant.variant = c.variant;
        keel_gpu_modes().quality_mode = c.quality;
        base::Switches sw = base::switches();
        sw.keel_metal_streaming_decode_prefill_max = c.max ? std::optional<std::string>(c.max) : std::nullopt;
        sw.keel_metal_disable_streaming_decode_prefill = c.disable;
        base::ScopedSwitches scoped(sw);
        keel_gpu_graph g{};
        g.ssd_streaming = c.streaming;
        EXPECT_EQ(keel_gpu_graph_use_streaming_decode_prefill(&g, c.weights, c.count), c.decode_style) << c.name;
    }
    keel_gpu_modes().quality_mode = quality;
    keel_active_variant = saved;
}

TEST_F(GpuGraphPrefill, AStreamingGraphPrefillsTokenByTokenAsTheDecodeDoes) {
    const u32 n = 4;
    const Prompt p = prompt(n);
    std::vector<float> want(logits_.size());
    ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&graph_));
    for (u32 pos = 0; pos < n; ++pos) {
        ASSERT_TRUE(keel_gpu_graph_eval_token(&graph_, model_, &engine_->weights, p.ids[pos], pos, pos + 1 == n ? want.data() : nullptr));
    }
    const Caches want_caches = caches(graph_, n);
    base::Switches sw = base::switches();
    sw.keel_metal_streaming_decode_prefill_max = "4";
    base::ScopedSwitches scoped(sw);
    graph_.ssd_streaming = true;
    Hooks hooks;
    std::uint8_t cancelled = 0;
    ASSERT_TRUE(prefill(&graph_, p, logits_.data(), &hooks, &cancelled));
    EXPECT_TRUE(logits_ == want);
    EXPECT_TRUE(caches(graph_, n) == want_caches);
    // Progress at the start and after the last token, display per token, the
    // cancel before and after each.
    EXPECT_EQ(hooks.calls, (std::vector<std::pair<std::string, u64>>{{"prefill_chunk", 0},
                                                                       {"prefill_display", 0},
                                                                       {"prefill_display", 1},
                                                                       {"prefill_display", 2},
                                                                       {"prefill_display", 3},
                                                                       {"prefill_chunk", 4},
                                                                       {"prefill_display", 4}}));
    EXPECT_EQ(hooks.cancel_asked, 8);
    // The single-chunk entry too, unless the cold switch keeps it layer-major.
    ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&graph_));
    ASSERT_TRUE(keel_gpu_graph_prefill_raw_swa(&graph_, model_, &engine_->weights, p.get(), n, logits_.data(), false, nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
    EXPECT_TRUE(logits_ == want);
    sw.keel_metal_disable_streaming_cold_decode_prefill = true;
    base::ScopedSwitches cold(sw);
    ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&graph_));
    ASSERT_TRUE(keel_gpu_graph_prefill_raw_swa(&graph_, model_, &engine_->weights, p.get(), n, logits_.data(), false, nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
    EXPECT_FALSE(logits_ == want);
    graph_.ssd_streaming = false;
}

TEST(GpuGraphPrefillPolicy, ResumeThresholdAndSelectedAddressBoundsFollowTheirText) {
    struct Resume {
        const char* text;
        u32 value;
    };
    for (const Resume& r : {Resume{nullptr, 4}, Resume{"", 4}, Resume{"0", 4294967295u}, Resume{"-3", 4294967295u}, Resume{"12x", 12},
                            Resume{"x", 4}, Resume{"4294967301", 5}, Resume{" 7", 7}}) {
        base::Switches sw = base::switches();
        sw.keel_metal_resume_prefill_min = r.text ? std::optional<std::string>(r.text) : std::nullopt;
        base::ScopedSwitches scoped(sw);
        EXPECT_EQ(keel_gpu_graph_resume_prefill_min_tokens(), r.value) << (r.text ? r.text : "unset");
    }
    const keel_model_variant saved = keel_active_variant;
    struct Bound {
        u32 variant;
        const char *max, *min;
        u32 want_max, want_min;
    };
    const Bound bounds[] = {
        {KEEL_VARIANT_FLASH, nullptr, nullptr, 760, 2},
        {KEEL_VARIANT_PRO, nullptr, nullptr, 800, 2},
        {KEEL_VARIANT_GLM, nullptr, nullptr, 0, 0},
        {KEEL_VARIANT_DSV4_OTHER, nullptr, nullptr, 0, 0},
        {KEEL_VARIANT_FLASH, "0", "-4", 0, 0},
        {KEEL_VARIANT_FLASH, "5000000000", "9", 4294967295u, 9},
        {KEEL_VARIANT_DSV4_OTHER, "300x", "3", 300, 3},
    };
    for (const Bound& b : bounds) {
        keel_active_variant.variant = b.variant;
        base::Switches sw = base::switches();
        sw.keel_stream_prefill_batch_addr_max = b.max ? std::optional<std::string>(b.max) : std::nullopt;
        sw.keel_stream_prefill_batch_addr_min = b.min ? std::optional<std::string>(b.min) : std::nullopt;
        base::ScopedSwitches scoped(sw);
        EXPECT_EQ(keel_gpu_graph_stream_prefill_batch_selected_addr_auto_max(), b.want_max) << b.variant << " " << (b.max ? b.max : "unset");
        EXPECT_EQ(keel_gpu_graph_stream_prefill_batch_selected_addr_auto_min(), b.want_min) << b.variant << " " << (b.min ? b.min : "unset");
    }
    keel_active_variant = saved;
}


// The Q4_K copy of the top-k 64 file, where the GPU and keel's CPU agree
// closely enough to hold their logits to a bound. Keel serves one model a
// process at a time: the CPU's prefills of the tests' prompts run before
// the GPU engine opens.
class GpuGraphPrefillQ4k : public GpuGraphPrefill {
protected:
    static constexpr u32 kMultiChunk = 72, kRingPrompt = 130;
    const std::string& file() const override { return keel_test::tinyDsv4K64Q4kFile(); }
    void SetUp() override {
        for (u32 n : {kMultiChunk, kRingPrompt}) {
            keel_test::CpuSession cpu(fixtures::keelTinyDsv4K64Geometry(true), 512);
            ASSERT_TRUE(cpu.open()) << cpu.openError();
            keel_engine* e = cpu.engine();
            std::vector<float>& out = cpu_[n];
            out.resize(keel_active_variant.n_vocab);
            const Prompt p = prompt(n);
            prefill_layer_major_cpu(out.data(), e, &e->weights, cpu.cache(), p.get(), e->dir_steering, e->dir_steering_attn,
                                    e->dir_steering_ffn);
        }
        GpuGraphPrefill::SetUp();
    }
    std::map<u32, std::vector<float>> cpu_;
};

// Rows rounded to FP8 (blocks of 64 under one scale) after products that
// round differently (the batch's F16 queries and grouped products, the
// decode's F32 rows): each within half rounding of the other's value, or
// one E4M3 step away for at most 5 % of them.
void expect_within_fp8_step(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t apart = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        float block = 0.0f;
        for (std::size_t j = i / 64 * 64; j < std::min(want.size(), i / 64 * 64 + 64); ++j) block = std::fmax(block, std::fabs(want[j]));
        const float d = std::fabs(got[i] - want[i]);
        EXPECT_LE(d, 0.13f * std::fmax(std::fabs(got[i]), std::fabs(want[i])) + 0.02f * block) << what << " value " << i;
        if (d > std::fabs(want[i]) * 0x1p-10f) ++apart;
    }
    EXPECT_LE(apart, want.size() / 20 + 1) << what;
}

// The GPU against itself and keel's CPU differ by their rounding (FP8 and
// 8-bit products in their own places): logits (here at most 0.95 in size)
// stay within this. Measured on lavapipe: the chunked prompt 3e-7 from the
// decode and 8.2e-4 from the CPU, the 64-row ring 7e-6 from the default
// ring and 6.7e-4 from the CPU.
constexpr float kLogitBound = 0.01f;

// 72 tokens at chunk 64 (a fresh chunk of 64, a resumed one of 8) against
// the first chunk followed by the token-by-token decode of the last 8, and
// against keel's CPU prefill: the first chunk's rows equal, the resumed
// chunk's within an FP8 step of the decode's, counts exact, last logits
// within the bound of both.
TEST_F(GpuGraphPrefillQ4k, AMultiChunkPromptFollowsTheDecodeAndKeelsCpuPrefill) {
    const keel_model_variant& v = keel_active_variant;
    const u32 n = kMultiChunk, first = 64;
    const Prompt p = prompt(n);
    Hooks hooks;
    ASSERT_TRUE(prefill(&graph_, p, logits_.data(), &hooks));
    std::vector<u64> chunk_at;
    for (const auto& [stage, pos] : hooks.calls) {
        if (stage == "prefill_chunk") chunk_at.push_back(pos);
    }
    EXPECT_EQ(chunk_at, (std::vector<u64>{0, 64, 72}));
    keel_gpu_graph decode{};
    ASSERT_TRUE(alloc(&decode, kCtx, kChunk));
    std::vector<float> decoded(logits_.size());
    ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&decode));
    ASSERT_TRUE(keel_gpu_graph_prefill_layer_major(&decode, model_, &engine_->weights, p.get(), 0, first, nullptr, false, nullptr, nullptr,
                                                   nullptr));
    for (u32 pos = first; pos < n; ++pos) {
        ASSERT_TRUE(keel_gpu_graph_eval_token(&decode, model_, &engine_->weights, p.ids[pos], pos, pos + 1 == n ? decoded.data() : nullptr));
    }
    const Caches got = caches(graph_, n), want = caches(decode, n);
    EXPECT_EQ(got.comp_rows, want.comp_rows);
    EXPECT_EQ(got.index_rows, want.index_rows);
    EXPECT_EQ(got.comp_rows[2], n / 4);
    for (u32 l = 0; l < v.n_layer; ++l) {
        const std::string layer = "layer " + std::to_string(l);
        const u64 D = v.head_dim, I = v.indexer_head_dim;
        const auto split = [](const std::vector<float>& rows, u64 at) {
            return std::pair{std::vector<float>(rows.begin(), rows.begin() + std::min<u64>(at, rows.size())),
                             std::vector<float>(rows.begin() + std::min<u64>(at, rows.size()), rows.end())};
        };
        const auto [raw_first, raw_rest] = split(got.raw[l], first * D);
        const auto [want_raw_first, want_raw_rest] = split(want.raw[l], first * D);
        EXPECT_TRUE(raw_first == want_raw_first) << layer;
        expect_within_fp8_step(raw_rest, want_raw_rest, layer + " raw");
        const u32 ratio = keel_layer_compress_ratio[l];
        if (ratio == 0 || got.comp_rows[l] != want.comp_rows[l]) continue;
        const auto [comp_first, comp_rest] = split(got.comp[l], first / ratio * D);
        const auto [want_comp_first, want_comp_rest] = split(want.comp[l], first / ratio * D);
        EXPECT_TRUE(comp_first == want_comp_first) << layer;
        expect_within_fp8_step(comp_rest, want_comp_rest, layer + " compressed");
        if (ratio != 4) continue;
        const auto [index_first, index_rest] = split(got.index[l], first / ratio * I);
        const auto [want_index_first, want_index_rest] = split(want.index[l], first / ratio * I);
        EXPECT_TRUE(index_first == want_index_first) << layer;
        expect_within_fp8_step(index_rest, want_index_rest, layer + " indexer");
    }
    const std::vector<float>& cpu = cpu_.at(n);
    EXPECT_LE(max_abs_diff(logits_, decoded), kLogitBound);
    EXPECT_LE(max_abs_diff(logits_, cpu), kLogitBound);
    keel_gpu_graph_free(&decode);
}

// A 64-row ring (window 8) at chunk 64: the prompt of 130 tokens runs 64,
// 57 and 9 tokens so that no chunk's stores overwrite the rows its first
// token reads, and keeps the default ring's logits (64, 64 and 2 tokens)
// within the bound; both follow keel's CPU prefill.
TEST_F(GpuGraphPrefillQ4k, ARingOfTheChunksSizeKeepsTheDefaultRingsLogits) {
    const u32 n = kRingPrompt;
    const Prompt p = prompt(n);
    keel_gpu_graph ring{};
    ASSERT_TRUE(alloc(&ring, kCtx, kChunk, 64));
    ASSERT_EQ(ring.raw_cap, 64u);
    ASSERT_GT(graph_.raw_cap, n);
    std::vector<float> want(logits_.size());
    ASSERT_TRUE(prefill(&graph_, p, want.data()));
    Hooks hooks;
    ASSERT_TRUE(prefill(&ring, p, logits_.data(), &hooks));
    std::vector<u64> chunk_at;
    for (const auto& [stage, pos] : hooks.calls) {
        if (stage == "prefill_chunk") chunk_at.push_back(pos);
    }
    EXPECT_EQ(chunk_at, (std::vector<u64>{0, 64, 121, 130}));
    EXPECT_TRUE(std::equal(ring.comp_rows, ring.comp_rows + keel_active_variant.n_layer, graph_.comp_rows));
    const std::vector<float>& cpu = cpu_.at(n);
    EXPECT_LE(max_abs_diff(logits_, want), kLogitBound);
    EXPECT_LE(max_abs_diff(logits_, cpu), kLogitBound);
    keel_gpu_graph_free(&ring);
}

}  // namespace gpu_graph_prefill_test
