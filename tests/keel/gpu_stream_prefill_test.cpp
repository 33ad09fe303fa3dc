// DeepSeek-V4 prefill under SSD streaming on lavapipe, on the 128-expert
// streaming file with a narrow attention: a layer-major chunk that maps each layer, preads it ahead
// and seeds the expert cache from its router picks under a budget that
// evicts gives the resident run's logits bit for bit; a short prompt on a
// Flash engine runs the one-token decode position by position, giving the
// resident decode's bits; a layer slice of several tokens and the slice
// after it, chained through the hidden rows, run the same streaming steps
// over their ranges with the resident bits; and a session's
// creation warms the cache from the hotlist, which the chunks' own seeding
// then finds full, and whose experts the prefill's picks hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_graph_slice.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_hotlist.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "cpu_session.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_stream_prefill_test {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Twelve tokens stay below Flash's decode-style limit of 18, so one prompt can take either route:
// position by position by default, layer-major once the limit is switched to 0. The file has six
// layers, so loops over the cache's entries stop before layer 5.
constexpr u32 kTokens = 12, kUsed = 6, kCachedLayers = 5;  // the last layer's Q4_K experts are mapped, not cached

// The defaults describe a resident engine, so open({}) gives the reference side of a comparison.
// The tests fill this with designated initializers, which must follow the declaration order; a
// field moved here breaks them.
struct Options {
    bool streaming = false, quality = false, no_hotlist = false;
    // The budget counts experts, not bytes.
    u32 budget = 0, preload = 0;
};

// Holds one engine, one graph and one session at a time. open() closes whatever was open, so a
// test that compares two engines keeps the first one's logits in a vector before it opens the
// second.
class GpuStreamPrefill : public ::testing::Test {
protected:
    void SetUp() override {
        // The home comes before the switches: the next line takes a snapshot of the environment,
        // and a variable set after it would not be in there.
        keel_gpu_child::use_validated_home(home_.path());
        switches_.emplace(base::readSwitches(std::getenv));
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        // The variant is process-wide and several tests overwrite it, so the value found here is
        // put back in TearDown().
        saved_ = keel_active_variant;
    }
    void TearDown() override {
        // Closing comes first, so that validation errors raised while the session, graph and
        // engine are released are still in the count checked below.
        close();
        keel_active_variant = saved_;
        keel_gpu_use_product_kernels_for_testing();
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    // Returns a bool because a gtest ASSERT cannot be used in a function with a return value;
    // callers wrap the call in ASSERT_TRUE to stop there. The engine's stderr is captured and
    // shown only if no engine came back.
    bool open(const Options& opt) {
        close();
        keel_engine_options o{};
        o.model_path = keel_test::narrowStream128File().c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        o.ssd_streaming = opt.streaming;
        o.expert_cache_experts = opt.budget;
        o.quality = opt.quality;
        o.no_hotlist_seed = opt.no_hotlist;
        o.hotlist_preload = opt.preload;
        const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine_, &o), 0); });
        EXPECT_NE(engine_, nullptr) << err;
        return engine_ != nullptr;
    }
    // Releases in reverse order of dependence: the session and the graph were made from the
    // engine's weights, so the engine goes last. Pointers are nulled because this runs repeatedly,
    // from open() and again from TearDown(). graph_ is freed without a check, often after a helper
    // has already freed it.
    void close() {
        if (session_ != nullptr) keel_session_free(session_);
        session_ = nullptr;
        keel_gpu_graph_free(&graph_);
        if (engine_ != nullptr) keel_engine_close(engine_);
        engine_ = nullptr;
    }
    // A borrowed view of the engine's model, good only until close().
    keel_gpu_model model() const { return {engine_->model.base, engine_->model.size}; }
    // A fresh prefill of the prompt through the chunked range on `g`.
    bool prefill(keel_gpu_graph* g, std::vector<float>& logits) {
        logits.assign(keel_active_variant.n_vocab, 0.0f);
        // promptOf gets the same arguments here as in decode_logits() and slice(), so the logits
        // of all routes belong to one prompt and can be compared.
        const std::vector<std::int32_t> ids = keel_test::promptOf(kTokens, 7);
        // The token struct only borrows the ids, hence the const_cast; the vector has to outlive
        // the call below.
        const keel_tokens prompt{const_cast<std::int32_t*>(ids.data()), static_cast<std::int32_t>(ids.size()),
                                 static_cast<std::int32_t>(ids.size())};
        // If the reset fails, the prefill is not run and the logits stay at the zeros assigned
        // above.
        return keel_gpu_graph_reset_prefill_state(g) &&
               keel_gpu_graph_prefill_chunked_range(g, model(), &engine_->weights, &prompt, 0, kTokens, logits.data(), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // The prompt's logits on a graph of the engine's own.
    std::vector<float> graph_logits() {
        // The fixture's own graphs all use the same 256 and 64, so a resident and a streaming run
        // do not differ in their buffer sizes.
        EXPECT_TRUE(keel_gpu_graph_alloc_raw_cap(&graph_, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(256, 64), 256,
                                                 64, false, nullptr));
        // The allocation is not told about streaming, so the flag is copied by hand before the
        // first evaluation.
        graph_.ssd_streaming = engine_->ssd_streaming;
        std::vector<float> logits;
        EXPECT_TRUE(prefill(&graph_, logits));
        keel_gpu_graph_free(&graph_);
        return logits;
    }
    // The prompt's logits from the one-token decode, position by position,
    // on a graph of the engine's own.
    std::vector<float> decode_logits() {
        EXPECT_TRUE(keel_gpu_graph_alloc_raw_cap(&graph_, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(256, 64), 256,
                                                 64, false, nullptr));
        graph_.ssd_streaming = engine_->ssd_streaming;
        std::vector<float> logits(keel_active_variant.n_vocab, 0.0f);
        const std::vector<std::int32_t> ids = keel_test::promptOf(kTokens, 7);
        EXPECT_TRUE(keel_gpu_graph_reset_prefill_state(&graph_));
        // Each token builds on the state left by the ones before it, so the order is fixed. Only p
        // = 11 satisfies p + 1 == kTokens and asks for logits; positions 0 to 10 pass null.
        for (u32 p = 0; p < kTokens; ++p)
            EXPECT_TRUE(keel_gpu_graph_eval_token(&graph_, model(), &engine_->weights, ids[p], p, p + 1 == kTokens ? logits.data() : nullptr));
        keel_gpu_graph_free(&graph_);
        return logits;
    }
    // The prompt through layers first..last on graph_ (allocated by the
    // caller), from the embeddings or `in`'s rows, into `out`'s rows and,
    // with `logits`, the last row's logits.
    bool slice(u32 first, u32 last, const std::vector<float>* in, std::vector<float>& out, std::vector<float>* logits) {
        std::vector<u32> ids;
        for (const std::int32_t t : keel_test::promptOf(kTokens, 7)) ids.push_back(static_cast<u32>(t));
        // One row for each token, n_hc * n_embd floats wide. The u64 factor comes first so the
        // whole product is computed in 64 bits.
        out.assign(u64{kTokens} * keel_active_variant.n_hc * keel_active_variant.n_embd, 0.0f);
        if (logits != nullptr) logits->assign(keel_active_variant.n_vocab, 0.0f);
        // The span holds bare pointers into the vectors, so these must be sized before it is built
        // and not resized until the call returns. The ids are passed even when the rows come from
        // `in`.
        const keel_gpu_slice_span span{ids.data(), kTokens, 0, first, last, in != nullptr ? in->data() : nullptr, out.data(),
                                       logits != nullptr ? logits->data() : nullptr};
        return keel_gpu_graph_eval_slice_batch(&graph_, model(), &engine_->weights, span);
    }
    // The reset happens here and not in slice(), so two chained slices run on one prepared state
    // and the second does not wipe what the first left.
    bool alloc_graph() {
        const bool ok = keel_gpu_graph_alloc_raw_cap(&graph_, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(256, 64),
                                                     256, 64, false, nullptr);
        graph_.ssd_streaming = engine_->ssd_streaming;
        return ok && keel_gpu_graph_reset_prefill_state(&graph_);
    }
    // Sums the mapped spans layer by layer, as a lower bound for the bytes a streaming run must
    // read. One vector serves all the queries and its items are the caller's to free, once, at the
    // end.
    u64 all_layer_bytes() const {
        model_map_span_vec v{};
        u64 bytes = 0;
        for (u32 l = 0; l < keel_active_variant.n_layer; ++l) {
            EXPECT_TRUE(weights_model_map_spans(&engine_->weights, l, l, false, &v));
            bytes += model_map_span_vec_bytes(&v);
        }
        std::free(v.items);
        return bytes;
    }
    // Compares bytes rather than values, so 0.0 and -0.0 count as different and a NaN equals
    // itself if its bits match. The size check comes first and keeps memcmp inside both buffers.
    static bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
    }

    fixtures::TempDir home_;
    // Optional because the switches can only be read once SetUp() has prepared the home. Members
    // are destroyed in reverse order, so this scope ends before home_ goes.
    std::optional<base::ScopedSwitches> switches_;
    keel_model_variant saved_{};
    keel_engine* engine_ = nullptr;
    keel_session* session_ = nullptr;
    keel_gpu_graph graph_{};
};

TEST_F(GpuStreamPrefill, WithQualityOnAStreamingLayerMajorChunkGivesTheResidentBitsUnderAnEvictingBudget) {
    ASSERT_TRUE(open({.quality = true}));
    const std::vector<float> resident = graph_logits();
    // Every layer's picks of the whole chunk seed a cache of 64 experts.
    const base::ScopedSwitches seed(fixtures::switchesWith({{"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""},
                                                            {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K", "12"},
                                                            {"KEEL_METAL_STREAMING_PREFILL_SELECTED_PROFILE", ""}}));
    // The budget of 64 is a tenth of the 5 x 128 = 640 experts in the cached layers, which is what
    // forces evictions. The switches above are already in force when the engine opens.
    ASSERT_TRUE(open({.streaming = true, .quality = true, .budget = 64}));
    // A copy, not a reference: the counters live in a process-wide cache and keep moving, so only
    // the difference over the run means anything.
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    const u64 read_before = keel_test::rchar();
    std::vector<float> streamed;
    const std::string err = keel_test::stderrOf([&] { streamed = graph_logits(); });
    EXPECT_TRUE(same_bits(streamed, resident));
    // Each layer's picks profiled after its batch, then the chunk's summary.
    std::size_t lines = 0;
    // Advancing by one after a match keeps find() from returning the same line again. Six lines
    // are expected, since the mapped last layer is profiled too.
    for (std::size_t at = 0; (at = err.find("keel: Metal streaming prefill selected profile layer=", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, keel_active_variant.n_layer) << err;
    EXPECT_NE(err.find("keel: Metal streaming prefill selected profile summary layers=6 "), std::string::npos) << err;
    // A lower bound only, as other reads in the same interval, such as experts loaded into the
    // cache, may add to the count.
    EXPECT_GE(keel_test::rchar() - read_before, all_layer_bytes()) << "every layer preread";
    const keel_gpu_stream_expert_stats& after = keel_gpu_stream_cache().stats;
    EXPECT_GT(after.evictions, before.evictions);
    EXPECT_GT(after.misses, before.misses);
}

TEST_F(GpuStreamPrefill, AStreamingDecodeStyleLimitOf0PrefillsLayerMajorWithTheResidentBits) {
    ASSERT_TRUE(open({}));
    const std::vector<float> resident = graph_logits();
    ASSERT_TRUE(open({.streaming = true, .budget = 96}));
    keel_active_variant.variant = KEEL_VARIANT_FLASH;  // Flash's decode-style limit of 18 over the file
    keel_gpu_graph g{};
    g.ssd_streaming = true;
    // The choice needs just the streaming flag, the weights and the token count, so `g` is never
    // allocated. 12 tokens are within the limit of 18, while the switch below lowers the limit to
    // 0 and turns the same question to false.
    EXPECT_TRUE(keel_gpu_graph_use_streaming_decode_prefill(&g, &engine_->weights, kTokens));
    const base::ScopedSwitches layer_major(fixtures::switchesWith("KEEL_METAL_STREAMING_DECODE_PREFILL_MAX", "0"));
    EXPECT_FALSE(keel_gpu_graph_use_streaming_decode_prefill(&g, &engine_->weights, kTokens));
    EXPECT_TRUE(same_bits(graph_logits(), resident));
}

TEST_F(GpuStreamPrefill, AStreamingFlashEngineWithoutALimitSwitchPrefills12TokensDecodeStyleWithTheResidentDecodeBits) {
    ASSERT_TRUE(open({}));
    keel_active_variant.variant = KEEL_VARIANT_FLASH;
    // The reference is the one-token decode, not graph_logits(): a batched prefill may round
    // differently, and the streaming run below goes position by position.
    const std::vector<float> resident = decode_logits();
    ASSERT_TRUE(open({.streaming = true, .budget = 96}));
    keel_active_variant.variant = KEEL_VARIANT_FLASH;  // the file's IQ2_XXS experts: a limit of 18
    const base::ScopedSwitches profile(fixtures::switchesWith("KEEL_METAL_GRAPH_PREFILL_PROFILE", ""));
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    std::vector<float> streamed;
    const std::string err = keel_test::stderrOf([&] { streamed = graph_logits(); });
    // Equal logits alone would not show which route ran; this profile line does.
    EXPECT_NE(err.find("keel: gpu decode-style streaming prefill start=0 tokens=12 "), std::string::npos) << err;
    EXPECT_TRUE(same_bits(streamed, resident));
    EXPECT_GT(keel_gpu_stream_cache().stats.evictions, before.evictions) << "the budget evicts";
}

TEST_F(GpuStreamPrefill, TheBatchedSelectedAddressPathReadsThePicksThroughTheCacheCloseToTheResidentLogits) {
    ASSERT_TRUE(open({}));
    const std::vector<float> resident = graph_logits();
    const base::ScopedSwitches forced(fixtures::switchesWith("KEEL_METAL_ENABLE_STREAMING_PREFILL_BATCH_SELECTED_ADDR", ""));
    ASSERT_TRUE(open({.streaming = true, .budget = 128}));
    std::vector<gpu::TracedDispatch> trace;
    // The global points at a local vector, so it must be null again before the vector goes out of
    // scope. It is set just around the streamed run, leaving the resident dispatches out of the
    // count.
    gpu::dispatch_trace = &trace;
    const u64 misses = keel_gpu_stream_cache().stats.misses;
    const std::vector<float> streamed = graph_logits();
    gpu::dispatch_trace = nullptr;
    u32 addr = 0;
    for (const gpu::TracedDispatch& d : trace) addr += d.kernel == "kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32" ? 1 : 0;
    EXPECT_EQ(addr, kCachedLayers) << "each IQ2_XXS layer's batch through the address tables";
    EXPECT_GT(keel_gpu_stream_cache().stats.misses, misses);
    // Fatal, because the loop below indexes both vectors by the resident size.
    ASSERT_EQ(streamed.size(), resident.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < resident.size(); ++i) worst = std::max(worst, std::fabs(streamed[i] - resident[i]));
    EXPECT_LT(worst, 1e-3f);
}

// The labels and spans of the streaming installs.
struct Install {
    std::string label;
    std::vector<std::pair<u64, u64>> spans;
    // Compares the label and the spans in order, so comparing two lists of installs also checks
    // their sequence.
    bool operator==(const Install&) const = default;
};
// Global because the observer is a plain function pointer with no user argument; a test clears it
// before use.
std::vector<Install> g_installs;
// Copies the spans out and frees nothing, since the vector belongs to the caller. A null label
// becomes an empty string, as std::string cannot be built from null.
void record_install(const char* label, const model_map_span_vec& v) {
    Install i{label != nullptr ? label : "", {}};
    for (u32 k = 0; k < v.count; ++k) i.spans.push_back({v.items[k].start, v.items[k].end});
    g_installs.push_back(i);
}
// Builds the expected counterpart of a recorded install by asking the weights directly. Here the
// query fills a vector of our own, so its items are freed.
Install install_of(const char* label, const std::function<bool(model_map_span_vec*)>& query) {
    model_map_span_vec v{};
    EXPECT_TRUE(query(&v)) << label;
    Install i{label, {}};
    for (u32 k = 0; k < v.count; ++k) i.spans.push_back({v.items[k].start, v.items[k].end});
    std::free(v.items);
    return i;
}

TEST_F(GpuStreamPrefill, WithQualityOnTwoChainedSeveralTokenSlicesStreamTheirRangesWithTheResidentBits) {
    // The ranges are layers 0 to 2 and 3 to 5, so the back slice includes the mapped last layer.
    constexpr u32 kMid = 2, kLast = 5;
    ASSERT_TRUE(open({.quality = true}));
    std::vector<float> rows, out, logits;
    ASSERT_TRUE(alloc_graph());
    ASSERT_TRUE(slice(0, kMid, nullptr, rows, nullptr));
    ASSERT_TRUE(slice(kMid + 1, kLast, &rows, out, &logits));
    keel_gpu_graph_free(&graph_);

    const base::ScopedSwitches seed(fixtures::switchesWith(
        {{"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""}, {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K", "12"}}));
    ASSERT_TRUE(open({.streaming = true, .quality = true, .budget = 64}));
    const keel_weights* w = &engine_->weights;
    ASSERT_TRUE(alloc_graph());
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    const u64 read_before = keel_test::rchar();
    // Observing starts after the graph is allocated, so the list holds only what the two slices
    // install.
    keel_gpu_stream_observe_installs_for_testing(record_install);
    g_installs.clear();
    std::vector<float> s_rows, s_out, s_logits;
    ASSERT_TRUE(slice(0, kMid, nullptr, s_rows, nullptr));
    // The front slice seeded its own layers' picks, none of the back's.
    u32 front = 0, back = 0;
    for (u32 l = 0; l <= kLast; ++l)
        for (u32 e = 0; e < keel_active_variant.n_expert; ++e) (l <= kMid ? front : back) += keel_gpu_stream_cache().entries[l][e].valid;
    EXPECT_GT(front, 0u);
    EXPECT_EQ(back, 0u);
    // Fed with the streamed front rows, not the resident ones, so the whole chain is under test.
    ASSERT_TRUE(slice(kMid + 1, kLast, &s_rows, s_out, &s_logits));
    keel_gpu_stream_observe_installs_for_testing(nullptr);
    keel_gpu_graph_free(&graph_);

    EXPECT_TRUE(same_bits(s_rows, rows));
    EXPECT_TRUE(same_bits(s_out, out));
    EXPECT_TRUE(same_bits(s_logits, logits));
    // The embedding, each layer of the two ranges, the head; nothing else.
    std::vector<Install> want{install_of("token embedding", [&](model_map_span_vec* v) { return weights_model_map_token_spans(w, v); })};
    for (u32 l = 0; l <= kLast; ++l)
        want.push_back(install_of("layer", [&](model_map_span_vec* v) { return weights_model_map_spans(w, l, l, false, v); }));
    want.push_back(install_of("output head", [&](model_map_span_vec* v) { return weights_model_map_output_spans(w, v); }));
    // Eight installs in order: the embedding, six layers, the head. The front slice must therefore
    // not install the head, nor the back slice the embedding.
    EXPECT_EQ(g_installs, want);
    EXPECT_GE(keel_test::rchar() - read_before, all_layer_bytes()) << "every layer preread";
    const keel_gpu_stream_expert_stats& after = keel_gpu_stream_cache().stats;
    EXPECT_GT(after.misses, before.misses);
    EXPECT_GT(after.evictions, before.evictions);
}

// How many of Flash's built-in pairs, in table order, fall inside the
// file's cached layers before the first that falls on its last layer.
u32 flash_pairs_in_cached_layers(u32 n_layer, u32 n_expert) {
    std::set<std::pair<u32, u32>> seen;
    for (const keel_hotlist_pair& p : keel_stream_hotlist_builtin(KEEL_VARIANT_FLASH)) {
        // Pairs outside the file are skipped without ending the count, but the first one on layer
        // 5 ends it. With six layers, the pairs (2,7), (40,1), (3,9), (5,0) give 2. The set counts
        // a repeated pair once.
        if (p.layer >= n_layer || p.expert >= n_expert) continue;
        if (p.layer >= kCachedLayers) break;
        seen.insert({p.layer, p.expert});
    }
    return static_cast<u32>(seen.size());
}

TEST_F(GpuStreamPrefill, SessionCreationFillsTheCacheTheChunksThenSkipAndThePicksHitTheSeededExperts) {
    // This first open only brings in the file's layer and expert counts, which the preload is
    // computed from; the engine under test is the one opened after that.
    ASSERT_TRUE(open({.streaming = true, .budget = 96}));
    keel_active_variant.variant = KEEL_VARIANT_FLASH;  // Flash's built-in hotlist over the file
    // At most 60, below the budget of 96, so the whole preload fits and the cache count can be
    // compared with it exactly.
    const u32 preload = std::min(60u, flash_pairs_in_cached_layers(keel_active_variant.n_layer, keel_active_variant.n_expert));
    ASSERT_GT(preload, 0u);
    ASSERT_TRUE(open({.streaming = true, .budget = 96, .preload = preload}));
    keel_active_variant.variant = KEEL_VARIANT_FLASH;
    // The limit of 0 matters here: on Flash the 12 tokens would otherwise go decode-style, and
    // this test is about the chunk's own seeding.
    const base::ScopedSwitches s(fixtures::switchesWith({{"KEEL_METAL_STREAMING_EXPERT_HOTLIST_PROFILE", ""},
                                                         {"KEEL_METAL_STREAMING_DECODE_PREFILL_MAX", "0"},
                                                         {"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""}}));
    const std::string created = keel_test::stderrOf([&] { ASSERT_EQ(keel_session_create(&session_, engine_, 256), 0); });
    const std::string p = std::to_string(preload);
    EXPECT_NE(created.find("keel: streaming expert hotlist seed source=built-in-flash preload=" + p + " loaded=" + p + " "), std::string::npos)
        << created;
    ASSERT_EQ(keel_gpu_stream_expert_cache_current_count(), preload);
    // Collected before the prefill, which may bring further experts into the cache.
    std::set<std::pair<u32, u32>> seeded;
    for (u32 l = 0; l < kCachedLayers; ++l)
        for (u32 e = 0; e < keel_active_variant.n_expert; ++e)
            if (keel_gpu_stream_cache().entries[l][e].valid != 0) seeded.insert({l, e});
    const u64 hits = keel_gpu_stream_cache().stats.hits;
    std::vector<float> logits;
    const std::string chunk = keel_test::stderrOf([&] { EXPECT_TRUE(prefill(&session_->graph, logits)); });
    // The chunk's seeding finds as many experts cached as the preload asks for and does nothing
    // more.
    EXPECT_NE(chunk.find("keel: streaming expert hotlist seed skipped preload=" + p + " current=" + p + "\n"), std::string::npos) << chunk;
    // The chunk's last picks of each cached layer: those seeded at creation hit.
    std::vector<std::int32_t> picks(u64{keel_active_variant.n_layer} * 64 * kUsed);
    ASSERT_NE(keel_gpu_tensor_read(session_->graph.workspace.prefill_seed_selected, 0, picks.data(), 4 * picks.size()), 0);
    u64 want_hits = 0;
    // Each layer has a block of 64 rows of six picks, and the block's first row is read: layer 2,
    // k = 3 is index 2 * 384 + 3 = 771.
    for (u32 l = 0; l < kCachedLayers; ++l)
        for (u32 k = 0; k < kUsed; ++k) want_hits += seeded.count({l, static_cast<u32>(picks[u64{l} * 64 * kUsed + k])});
    EXPECT_EQ(keel_gpu_stream_cache().stats.hits - hits, want_hits);
    // Without this, the equality above would also hold for zero hits on both sides.
    EXPECT_GT(want_hits, 0u);
}

TEST_F(GpuStreamPrefill, SessionsOfAnEngineWithoutHotlistSeedingOrWithQualityLeaveTheCacheEmpty) {
    const struct {
        const char* name;
        Options options;
    } cases[] = {
        {"no hotlist seeding", {.streaming = true, .no_hotlist = true, .budget = 96}},
        {"quality: strict, no layer seeds", {.streaming = true, .quality = true, .budget = 96}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(open(c.options));
        // Flash has a built-in hotlist, as the session test above shows, so an empty cache comes
        // from the options and not from a lack of pairs to load.
        keel_active_variant.variant = KEEL_VARIANT_FLASH;
        ASSERT_EQ(keel_session_create(&session_, engine_, 256), 0) << c.name;
        EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u) << c.name;
        EXPECT_EQ(session_->graph.strict, c.options.quality) << c.name;
        EXPECT_EQ(session_->graph.no_hotlist_seeding, c.options.no_hotlist) << c.name;
    }
}

}  // namespace gpu_stream_prefill_test
