// The GLM graph under SSD streaming over the `keel-glm-stream` file (a
// dense lead, Q4_K, Q4_K, IQ2_XXS/Q2_K and Q2_K layers of 128 experts):
// decode, token-major and batched prefill under a cache budget that evicts
// give the resident graph's logits (the batch also its caches) bit for bit,
// through the static decode map and through per-layer maps, with the
// resident-prefix layer never touching the cache; a session's sync taking
// the batch branch under streaming; past top-k the next-token cycle's
// tokens, drafts and logits those of the resident cycle; the asynchronous
// load giving the synchronous bits; the prefill layer maps and their trace,
// whole layers from the full-layer token count on; the prefill's last
// router picks seeding the cache, also from a batched prefill; the
// full-layer and token-major rules; the streamed FFN's timing report at exit.
#include <cstring>
#include <map>
#include <sstream>

#include "../keel/keel_test_support.h"
#include "child_run.h"
#include "dense_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "gpu_test_support.h"
#include "glm_files.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_prefill.h"
#include "keel/gpu/keel_gpu_glm_stream_maps.h"
#include "keel/gpu/keel_gpu_glm_stream_seed.h"
#include "keel/gpu/keel_gpu_glm_token_prefill.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace glm_stream_test {

using u32 = std::uint32_t;

// Layers 0 to 4 are bound and allocated throughout, so loops over `normal_layers` and the literal
// indices 1 to 4 in the checks name the same layers. `ctx` is the position count of the graphs
// made by `graph()` and of most sessions; a longer prompt needs its own context, as the 17-token
// one below does.
constexpr u32 normal_layers = 5, ctx = 16;
// Two streamed layers of 8 picks a token each against 10 cache slots.
constexpr u32 evicting_budget = 10;

// A switch record read from `values` alone.
base::Switches switches_of(const std::map<std::string, std::string>& values) {
    // An absent name gives null and a present one its text, even when empty. The difference
    // matters: several switches below are turned on by {name, ""}. The returned pointer belongs to
    // `values`, so the map has to outlive the read; a temporary map in the same expression does.
    return base::readSwitches([&](const char* name) -> const char* {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    });
}

// One progress report as the callback received it; the defaulted equality lets a test compare the
// whole sequence, order and repeats included.
struct Progress {
    std::string label;
    std::uint64_t done, total;
    bool operator==(const Progress&) const = default;
};
// Kept at namespace scope because the callback is a plain function and the test passes it a null
// context. Reports accumulate, so clear this before the run whose reports are to be compared.
std::vector<Progress> heard;
int hear(void*, const char* label, std::uint64_t done, std::uint64_t total) {
    heard.push_back({label, done, total});
    return 0;
}

// Holds one opened model and one engine that a test switches between resident and streaming runs.
// The usual order is start(), then resident() or streaming(), then graph() or a session, because
// both take the streaming state the engine has at that moment. The reference logits are taken
// resident first and compared after the switch.
class GlmStream : public keel_gpu_test::GpuTest {
protected:
    // Neither starts the GPU nor maps the model: each test calls start() itself, which lets the
    // last one do so inside a child process, and picks its own mapping afterwards.
    void SetUp() override {
        GpuTest::SetUp();
        model_.emplace(keel_gpu_test::glm_gpu_file(keel_gpu_test::GlmCopy::stream));
        // Runs before the weights are bound and before the vocabulary size is read from the active
        // variant.
        config_validate_model(model_->get());
        engine_->model = *model_->get();
        engine_->backend = KEEL_BACKEND_METAL;
        engine_->gpu_ready = true;
        weights_bind(&engine_->weights, model_->get(), 0, normal_layers - 1, true);
        n_vocab_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        // Graphs live until here, so a test can hold a resident and a streaming graph side by side
        // without freeing either.
        for (keel_gpu_glm_graph* g : graphs_) keel_gpu_glm_graph_free(g);
        // The descriptor, the expert cache, the modes and the resident-layer count are global
        // state, not members of the fixture. Left as they are, a streaming test would hand its
        // budget and prefix to the next test in the process.
        keel_gpu_set_model_fd(-1);
        keel_gpu_stream_expert_cache_clear_all();
        keel_gpu_modes() = {};
        keel_glm_full_resident_layers = 0;
        GpuTest::TearDown();
    }
    // The whole file mapped, nothing streamed.
    void resident() {
        // Resets the modes as a whole, so a test that wants the quality setting has to make it
        // after this call, not before.
        keel_gpu_modes() = {};
        engine_->ssd_streaming = false;
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, engine_->model.size,
                                                 engine_->model.max_tensor_bytes));
    }
    // Streaming as the engine sets it up: the mode, the budget, the expert
    // size and the descriptor; the first `prefix` routed layers resident.
    void streaming(u32 budget, u32 prefix) {
        // Call this before graph() or a session create, since the engine's flag set at the end
        // decides whether the graph streams. It leaves the model mapping alone; narrow_map() is a
        // separate step for tests that need it. The stderr of the two setters is swallowed to keep
        // the test output readable.
        keel_test::stderrOf([&] {
            keel_gpu_set_ssd_streaming(1);
            keel_gpu_set_streaming_expert_cache_budget(budget);
        });
        // One expert size serves the whole cache, so a layer whose experts have another size
        // cannot go through it; the Q2_K layer 4 is mapped whole for that reason in the prefill
        // tests.
        std::uint64_t bytes = 0;
        ASSERT_TRUE(keel_streaming_routed_expert_bytes(&engine_->weights, &bytes));
        keel_gpu_set_streaming_expert_cache_expert_bytes(bytes);
        keel_gpu_set_model_fd(engine_->model.fd);
        // Layer 0 is dense, so a prefix of 1 keeps layer 1 resident and leaves the streaming to
        // layers 2 and up; with 0, layer 1 streams as well.
        keel_glm_full_resident_layers = prefix;
        engine_->ssd_streaming = true;
    }
    // Only the file's first page mapped, so a streamed run reads no more
    // than the spans it installs (an install the views already cover
    // changes nothing).
    void narrow_map() {
        // Take resident results before this call: afterwards the views cover just the first 4096
        // bytes until a streamed run installs its spans or resident() maps the file again.
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, 4096, 4096));
    }
    keel_gpu_glm_graph* graph() {
        // Allocated on the heap so that the pointer a test holds stays good while `graphs_` grows.
        auto* g = new keel_gpu_glm_graph{};
        bool made = false;
        const std::string err = keel_test::stderrOf([&] {
            // The streaming flag is read from the engine here, once; a later resident() or
            // streaming() does not turn an existing graph into the other kind.
            made = keel_gpu_glm_graph_alloc_slice(g, engine_.get(), &engine_->weights, ctx, engine_->ssd_streaming, false, 0, 0,
                                                  normal_layers - 1, true, true);
        });
        EXPECT_TRUE(made) << err;
        graphs_.push_back(g);
        return g;
    }
    std::vector<float> forward(keel_gpu_glm_graph* g, std::int32_t token, u32 pos) {
        // Steps on one graph have to go through the positions in order from 0, since each token
        // attends to the cache rows the earlier ones wrote. The check is an EXPECT because a fatal
        // assertion cannot be used in a function that returns a value.
        std::vector<float> logits(n_vocab_);
        EXPECT_TRUE(keel_gpu_glm_forward_token(g, engine_.get(), &engine_->weights, token, nullptr, pos, nullptr, logits.data(), false))
            << "pos " << pos;
        return logits;
    }

    // The batched prefill of `tokens` from `pos` with the last row's logits.
    std::vector<float> prefill(keel_gpu_glm_graph* g, const std::vector<std::int32_t>& tokens, u32 pos) {
        std::vector<float> logits(n_vocab_);
        // The tokens go in as one batch, with no split here, so the vector's length is the token
        // count that the full-layer rule sees.
        EXPECT_TRUE(keel_gpu_glm_forward_indexed_tokens(g, engine_.get(), &engine_->weights, tokens.data(), nullptr, pos,
                                                        static_cast<u32>(tokens.size()), nullptr, logits.data(), nullptr, nullptr, 0, 0, 0));
        return logits;
    }
    // Every layer's compact latent, rotary and indexer rows 0..rows-1 as bytes.
    static std::vector<std::vector<std::uint8_t>> cache_rows(const keel_gpu_glm_graph* g, u32 rows) {
        // Reads raw bytes, so two runs compare bit for bit with no float tolerance. An element
        // takes 2 bytes: 4 rows of a cache of width w give 8w bytes.
        const keel_model_variant& v = keel_active_variant;
        std::vector<std::vector<std::uint8_t>> out;
        for (u32 il = 0; il < normal_layers; ++il) {
            const std::pair<keel_gpu_tensor, u32> caches[] = {{g->layer_kv_lora_cache[il], v.kv_lora_rank},
                                                              {g->layer_k_rope_cache[il], v.n_rot},
                                                              {g->layer_indexer_key_cache[il], v.indexer_head_dim}};
            for (const auto& [t, width] : caches) {
                // A layer without one of the caches adds no entry at all, so positions in the
                // result line up between two runs only if both graphs hold the same set of caches.
                if (t == nullptr) continue;
                std::vector<std::uint8_t>& bytes = out.emplace_back(2ull * rows * width);
                EXPECT_TRUE(keel_gpu_tensor_read(t, 0, bytes.data(), bytes.size()));
            }
        }
        return out;
    }
    // A GLM session of the engine brought to `ids` with the sync's branch
    // trace; its logits and its graph's caches.
    struct Synced {
        // Everything here is a copy, so a result outlives its session and a resident one can be
        // compared after the engine has switched to streaming.
        std::string trace;
        std::vector<float> logits;
        std::vector<std::vector<std::uint8_t>> caches;
    };
    Synced sync(const std::vector<std::int32_t>& ids) {
        Synced out;
        // The logits and the caches belong to the session, hence both are copied out before it is
        // freed. A session that could not be made leaves the result empty, with the failure
        // already recorded.
        keel_session* s = synced_session(ids, ctx, &out.trace);
        if (s == nullptr) return out;
        out.logits.assign(s->logits, s->logits + n_vocab_);
        out.caches = cache_rows(&s->glm.gpu, static_cast<u32>(ids.size()));
        keel_session_free(s);
        return out;
    }
    // A GLM session of `context` positions brought to `ids` (the caller
    // frees it), the sync's stderr in `trace`; null when either fails.
    keel_session* synced_session(const std::vector<std::int32_t>& ids, u32 context, std::string* trace) {
        keel_session* s = nullptr;
        EXPECT_EQ(keel_session_create(&s, engine_.get(), static_cast<int>(context)), 0);
        if (s == nullptr) return nullptr;
        keel_tokens prompt{};
        for (std::int32_t id : ids) keel_tokens_push(&prompt, id);
        char error[256] = {};
        // Starts as a failure so that only a sync that really returned 0 counts as success.
        int result = -1;
        *trace = keel_test::stderrOf([&] { result = keel_session_sync(s, &prompt, error, sizeof error); });
        keel_tokens_free(&prompt);
        EXPECT_EQ(result, 0) << error << *trace;
        // Ownership passes to the caller on success alone; on failure the session is freed here,
        // so a null result leaves nothing to release.
        if (result == 0) return s;
        keel_session_free(s);
        return nullptr;
    }

    // Declared before the engine and so destroyed after it: the engine holds a copy of this
    // model's record, whose base pointer and descriptor refer to the opened file. It is optional
    // because the file is opened in SetUp, not at construction.
    std::optional<keel_test::OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
    std::vector<keel_gpu_glm_graph*> graphs_;
    u32 n_vocab_ = 0;
};

// Compares two streamed routes with one set of resident logits: a direct token-major prefill over
// the static decode map, then a session's sync over per-layer maps. The resident steps have to
// come first, since streaming() changes state that both routes share.
TEST_F(GlmStream, DecodeAndTokenMajorPrefillGiveTheResidentBitsUnderABudgetThatEvicts) {
    start();
    const std::vector<std::int32_t> ids = {72, 101, 108};
    resident();
    std::vector<std::vector<float>> want;
    keel_gpu_glm_graph* plain = graph();
    for (u32 pos = 0; pos < ids.size(); ++pos) want.push_back(forward(plain, ids[pos], pos));

    // The static decode map: three tokens token-major (each a decode step,
    // the head on the last).
    streaming(evicting_budget, 1);
    keel_gpu_glm_graph* g = graph();
    ASSERT_TRUE(g->ssd_streaming);
    std::vector<float> logits(n_vocab_);
    heard.clear();
    ASSERT_TRUE(keel_gpu_glm_prefill_token_major(g, engine_.get(), &engine_->weights, ids.data(), 0, 3, logits.data(), hear, nullptr, 10, 0, 3));
    // With 10, 0 and 3 passed in, the total is 13 and the reports run 11, 12, 12: the last repeats
    // the one before and stops one short of the total.
    EXPECT_EQ(heard, (std::vector<Progress>{{"prefill_display", 11, 13}, {"prefill_display", 12, 13}, {"prefill_display", 12, 13}}));
    EXPECT_TRUE(g->static_decode_map_ready);
    EXPECT_EQ(logits, want[2]) << "token-major prefill";
    // A reference to the live counters, good for reading straight after the prefill; a test that
    // needs a difference copies the record first.
    const keel_gpu_stream_expert_stats& stats = keel_gpu_stream_cache().stats;
    EXPECT_GT(stats.layer_misses[2], 0u) << "the first streamed layer loads its picks";
    // Hits and misses are summed because either would show that the layer went to the cache; zero
    // misses alone could also mean that its experts were found there.
    EXPECT_EQ(stats.layer_hits[1] + stats.layer_misses[1], 0u) << "the resident-prefix layer never asks the cache";
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[1], 0u);

    // Per-layer maps, no resident prefix, through a session's sync, which
    // takes the whole prompt token-major.
    ::setenv("KEEL_METAL_DISABLE_STREAMING_STATIC_DECODE_MAP", "", 1);
    ::setenv("KEEL_GLM_SYNC_TRACE", "1", 1);
    // Switches are read into a record, so a changed environment has no effect until this call, and
    // unsetting them takes the same call again further down.
    reread_switches();
    streaming(evicting_budget, 0);
    keel_session* s = nullptr;
    ASSERT_EQ(keel_session_create(&s, engine_.get(), ctx), 0);
    keel_tokens prompt{};
    for (std::int32_t id : ids) keel_tokens_push(&prompt, id);
    char error[256] = {};
    int result = -1;
    const std::string trace = keel_test::stderrOf([&] { result = keel_session_sync(s, &prompt, error, sizeof error); });
    ::unsetenv("KEEL_METAL_DISABLE_STREAMING_STATIC_DECODE_MAP");
    ::unsetenv("KEEL_GLM_SYNC_TRACE");
    reread_switches();
    EXPECT_EQ(result, 0) << error;
    // The 3 tokens are within the default token-major limit of 64, so one chunk from position 0
    // takes the whole prompt and asks for logits.
    EXPECT_NE(trace.find("branch=full_compact_token_major pos=0 chunk=3 logits=1"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("branch=full_decode"), std::string::npos) << trace;
    EXPECT_EQ(s->tokens.length, 3);
    EXPECT_FALSE(s->glm.gpu.static_decode_map_ready);
    EXPECT_EQ(std::memcmp(s->logits, want[2].data(), 4ull * n_vocab_), 0) << "per-layer maps";
    // Layer 1 had no misses after the first half of the test, when it was the resident prefix, so
    // a miss counted now comes from this sync.
    EXPECT_GT(keel_gpu_stream_cache().stats.layer_misses[1], 0u) << "without a resident prefix layer 1 streams";
    EXPECT_GT(keel_gpu_stream_cache().stats.evictions, 0u) << "the budget evicts";
    keel_tokens_free(&prompt);
    keel_session_free(s);
}

// Reads the chosen mapping from the trace line, layer by layer, and then checks how the static-map
// record is cleared and kept. No forward runs here; the maps are called directly.
TEST_F(GlmStream, APrefillLayerMapsItsDecodeSpansOnlyWhenTheCacheTakesTheLayersExperts) {
    start();
    streaming(evicting_budget, 0);
    keel_gpu_glm_graph* g = graph();
    struct Row {
        u32 layer, tokens;
        bool full;
        const char* mode;
    };
    // Layer 2 appears three times to separate the causes: 8 tokens go through the cache, a single
    // token maps the layer whole, and the `full` flag overrides the cache choice that the same 8
    // tokens would get.
    const Row rows[] = {
        {0, 8, false, "decode-expert-cache"},  // dense
        {2, 8, false, "decode-expert-cache"},  // Q4_K at the cache's expert size
        {2, 1, false, "full-layer"},           // one token
        {3, 8, false, "full-layer"},           // IQ2_XXS: no address-table layout
        {4, 8, false, "full-layer"},           // Q2_K: another expert size
        {2, 8, true, "full-prefill"},
    };
    ::setenv("KEEL_METAL_STREAMING_MAP_TRACE", "1", 1);
    reread_switches();
    for (const Row& r : rows) {
        bool ok = false;
        const std::string err = keel_test::stderrOf([&] {
            ok = keel_gpu_glm_stream_map_prefill_layer(g, &engine_->model, &engine_->weights, r.layer, r.tokens, r.full);
        });
        EXPECT_TRUE(ok) << err;
        // For the fourth row this builds "keel: GLM SSD prefill map layer=3 tokens=8
        // mode=full-layer" and a newline; the newline keeps a longer mode name from matching.
        const std::string line = "keel: GLM SSD prefill map layer=" + std::to_string(r.layer) + " tokens=" + std::to_string(r.tokens) +
                                 " mode=" + r.mode + "\n";
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    ::setenv("KEEL_METAL_STREAMING_MAP_TRACE", "0", 1);
    // This switch looks at its value, unlike those for which being present is enough: "0" turns
    // the trace off.
    reread_switches();
    // Set by hand so that the check below sees the prefill map clear it; a record that was already
    // false would prove nothing.
    g->static_decode_map_ready = true;
    std::string err = keel_test::stderrOf([&] { keel_gpu_glm_stream_map_prefill_layer(g, &engine_->model, &engine_->weights, 2, 8, false); });
    ::unsetenv("KEEL_METAL_STREAMING_MAP_TRACE");
    reread_switches();
    EXPECT_EQ(err, "") << "\"0\" traces nothing";
    EXPECT_FALSE(g->static_decode_map_ready) << "every map clears the static-map record";

    // The static decode map keeps its record unless told not to.
    EXPECT_TRUE(keel_gpu_glm_stream_map_static_decode(g, &engine_->model, &engine_->weights));
    EXPECT_TRUE(g->static_decode_map_ready);
    {
        // The record is true from the call just before, so finding it false shows that this map
        // cleared it although the map itself succeeded. The inner block ends the switch's life
        // before the last checks.
        const base::ScopedSwitches scoped(switches_of({{"KEEL_METAL_DISABLE_STREAMING_STATIC_MAP_STATE_CACHE", ""}}));
        EXPECT_TRUE(keel_gpu_glm_stream_map_static_decode(g, &engine_->model, &engine_->weights));
        EXPECT_FALSE(g->static_decode_map_ready);
    }

    // A graph that does not stream maps nothing and succeeds.
    keel_gpu_glm_graph plain{};
    // A value-initialised graph has its streaming flag off. The null model and weights in the
    // second call show that the flag is tested before either is used.
    EXPECT_TRUE(keel_gpu_glm_stream_map_prefill_layer(&plain, &engine_->model, &engine_->weights, 2, 8, true));
    EXPECT_TRUE(keel_gpu_glm_stream_map_token(&plain, nullptr, nullptr));
}

// Writes known picks into the graph's batch tensor instead of running a prefill, so the experts
// that should end up in the cache can be worked out by hand.
TEST_F(GlmStream, APrefillsLastRouterPicksSeedTheStreamedLayersOfTheCache) {
    start();
    // 32 slots hold the 16 experts to be seeded with room to spare, so no eviction can disturb the
    // counts.
    streaming(32, 1);
    keel_gpu_glm_graph* g = graph();
    // Five tokens' picks of 8: token t picks 8t .. 8t + 7.
    std::vector<std::int32_t> picks(5 * 8);
    for (std::size_t i = 0; i < picks.size(); ++i) picks[i] = static_cast<std::int32_t>(i);
    ASSERT_TRUE(keel_gpu_tensor_write(g->batch_router_selected, 0, picks.data(), 4 * picks.size()));
    // Plays the end of a prefill under the given switches and returns what the seeding printed.
    // The capture is recorded between begin and end of the commands; the seeding comes after the
    // end because it needs the picks that those commands copy.
    const auto capture = [&](const std::map<std::string, std::string>& env) {
        const base::ScopedSwitches scoped(switches_of(env));
        EXPECT_TRUE(keel_gpu_begin_commands());
        // Layer 1 is captured too, although it is the resident prefix, so that the later check on
        // it tests the seeding's own choice of layers.
        for (u32 il : {1u, 2u}) EXPECT_TRUE(keel_gpu_glm_capture_prefill_seed(g, il, 5));
        EXPECT_TRUE(keel_gpu_end_commands());
        std::string err;
        err = keel_test::stderrOf([&] { EXPECT_TRUE(keel_gpu_glm_seed_from_prefill(g, &engine_->model, &engine_->weights)); });
        return err;
    };
    // Counts the valid entries of one layer for the experts `first` to `last`, both included.
    const auto cached = [](u32 il, std::int32_t first, std::int32_t last) {
        u32 n = 0;
        for (std::int32_t e = first; e <= last; ++e) n += keel_gpu_stream_cache().entries[il][e].valid;
        return n;
    };
    const std::string seed = "KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", k = "KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K";
    // The two runs with seeding off come before the real one, since they are judged by an empty
    // cache. A row count alone does not enable seeding, and enabling it with a count of 0 does
    // nothing either.
    EXPECT_EQ(capture({{k, "2"}}), "") << "seeding off";
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    EXPECT_EQ(capture({{seed, ""}, {k, "0"}}), "");
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u) << "K 0 is off";
    EXPECT_FALSE(g->prefill_seed_captured[2]);

    const std::string err = capture({{seed, ""}, {k, "2"}, {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_PROFILE", ""}});
    // Two layers were captured but the report says layers=1, as the resident layer 1 is left out.
    EXPECT_NE(err.find("keel: GLM streaming prefill expert-cache seed k=2 layers=1 rows=2 time="), std::string::npos) << err;
    EXPECT_EQ(g->prefill_seed_rows, 2u);
    // K 2 of five tokens means tokens 3 and 4: their picks run from 8 * 3 = 24 to 8 * 4 + 7 = 39,
    // which makes 16 experts.
    EXPECT_EQ(cached(2, 24, 39), 16u) << "the last two tokens' picks";
    EXPECT_EQ(cached(2, 0, 23), 0u);
    EXPECT_EQ(cached(1, 0, 39), 0u) << "the resident prefix is not seeded";
    // The total equals layer 2's own count, so no other layer received an entry.
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 16u);
}

// Syncs the same prompt resident and then streamed, comparing logits and caches, and repeats the
// streamed run as a direct prefill with a resident prefix and the seed capture on. The trace check
// on both syncs matters: a fall back to token-major would leave the batch branch untested.
TEST_F(GlmStream, BatchedPrefillGivesTheResidentBitsUnderABudgetThatEvictsAndSeedsTheCache) {
    start();
    const std::vector<std::int32_t> ids = {72, 101, 108, 108};
    // The session's sync takes the batch branch, not token-major, with the
    // token-major limit at 0.
    ::setenv("KEEL_GLM_SYNC_TRACE", "1", 1);
    ::setenv("KEEL_METAL_GLM_STREAMING_TOKEN_PREFILL_MAX", "0", 1);
    reread_switches();
    resident();
    // Follows resident() because that resets the modes; the streamed runs make the same setting,
    // so both sides compute under the same one.
    keel_gpu_set_quality(1);
    const Synced want = sync(ids);
    const std::string batch_branch = "branch=full_indexed pos=0 chunk=4 logits=1";
    EXPECT_NE(want.trace.find(batch_branch), std::string::npos) << want.trace;

    // Layers 1 and 2 read their picks through the cache (3 and 4 are mapped
    // whole); together they pick more experts than the cache holds, so the
    // second layer evicts the first's.
    constexpr u32 budget = 16;
    streaming(budget, 0);
    keel_gpu_set_quality(1);
    narrow_map();
    // A copy, while `after` below is a reference to the live counters; with two references the
    // differences would always be zero.
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    const Synced got = sync(ids);
    const keel_gpu_stream_expert_stats& after = keel_gpu_stream_cache().stats;
    ::unsetenv("KEEL_GLM_SYNC_TRACE");
    ::unsetenv("KEEL_METAL_GLM_STREAMING_TOKEN_PREFILL_MAX");
    reread_switches();
    EXPECT_NE(got.trace.find(batch_branch), std::string::npos) << got.trace;
    EXPECT_EQ(std::memcmp(got.logits.data(), want.logits.data(), 4ull * n_vocab_), 0) << "last logits";
    EXPECT_EQ(got.caches, want.caches) << "compact and indexer caches";
    // Four tokens of 8 picks ask for up to 32 experts a layer, against 16 slots for both layers
    // together.
    EXPECT_GT(after.misses - before.misses, budget) << "more experts loaded than the cache holds";
    EXPECT_GT(after.evictions, before.evictions);
    for (u32 il : {1u, 2u}) EXPECT_GT(after.layer_misses[il], before.layer_misses[il]) << "layer " << il;
    // Layer 3's type has no address-table layout and layer 4's experts differ in size from the
    // cache's, so neither may add a miss.
    for (u32 il : {3u, 4u}) EXPECT_EQ(after.layer_misses[il], before.layer_misses[il]) << "layer " << il << " is mapped whole";

    // A resident prefix of one layer and the capture on: the same bits, layer
    // 1 never asks the cache, and the last two tokens' picks of layer 2 are
    // in the cache after the prefill.
    keel_gpu_stream_expert_cache_clear_all();
    // The cache is emptied before this because the earlier run streamed layer 1; entries left from
    // it would break the check that layer 1 holds none.
    streaming(budget, 1);
    keel_gpu_set_quality(1);
    narrow_map();
    keel_gpu_glm_graph* g = graph();
    // Copied as a baseline because clearing the cache is not relied on to zero the counters; the
    // layer 1 check compares sums with this one.
    const keel_gpu_stream_expert_stats start_stats = keel_gpu_stream_cache().stats;
    std::vector<float> logits;
    {
        // The capture switches cover the prefill alone, and the block restores the record before
        // the checks.
        const base::ScopedSwitches scoped(switches_of({{"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""},
                                                       {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K", "2"}}));
        logits = prefill(g, ids, 0);
    }
    EXPECT_EQ(std::memcmp(logits.data(), want.logits.data(), 4ull * n_vocab_), 0) << "with a resident prefix";
    const keel_gpu_stream_expert_stats& now = keel_gpu_stream_cache().stats;
    EXPECT_EQ(now.layer_hits[1] + now.layer_misses[1], start_stats.layer_hits[1] + start_stats.layer_misses[1])
        << "the resident-prefix layer never asks the cache";
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[1], 0u);
    ASSERT_EQ(g->prefill_seed_rows, 2u);
    EXPECT_TRUE(g->prefill_seed_captured[2]);
    const u32 used = keel_active_variant.n_expert_used;
    std::vector<std::int32_t> picks(2ull * used);
    // The tensor keeps 64 rows of 4-byte ids per layer, so layer 2 starts at 2 * 64 * 4 * used:
    // with 8 picks a token that is byte 4096, and the two rows read from there take 64 bytes.
    ASSERT_TRUE(keel_gpu_tensor_read(g->prefill_seed_router_selected, 2ull * 64 * 4 * used, picks.data(), 4 * picks.size()));
    // Checked pick by pick and not by a count, because two tokens may pick the same expert, which
    // then takes one slot.
    for (std::int32_t e : picks) EXPECT_EQ(keel_gpu_stream_cache().entries[2][e].valid, 1) << "expert " << e;
}

// Runs one prompt just below the count and one exactly at it, so the trace shows both sides of the
// threshold.
TEST_F(GlmStream, ABatchedPrefillMapsWholeLayersFromTheFullLayerTokenCountAndReadsNoExpertThroughTheCache) {
    // The count is 64 by default (the rules below); 4 here keeps the chunks short.
    start();
    const std::vector<std::int32_t> ids = {72, 101, 108, 111};
    resident();
    keel_gpu_set_quality(1);
    // Each prefill gets a new graph because each starts at position 0 with empty caches.
    const std::vector<float> want = prefill(graph(), ids, 0);
    streaming(evicting_budget, 0);
    keel_gpu_set_quality(1);
    narrow_map();
    ::setenv("KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER_MIN_TOKENS", "4", 1);
    ::setenv("KEEL_METAL_STREAMING_MAP_TRACE", "1", 1);
    reread_switches();
    std::vector<float> four;
    const std::string short_trace = keel_test::stderrOf([&] { prefill(graph(), {ids.begin(), ids.end() - 1}, 0); });
    // Taken between the two runs: the three-token one does load experts through the cache, and its
    // misses must not count against the four-token one.
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    const std::string full_trace = keel_test::stderrOf([&] { four = prefill(graph(), ids, 0); });
    const keel_gpu_stream_expert_stats& after = keel_gpu_stream_cache().stats;
    ::unsetenv("KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER_MIN_TOKENS");
    ::unsetenv("KEEL_METAL_STREAMING_MAP_TRACE");
    reread_switches();
    const auto line = [](u32 il, u32 n, const char* mode) {
        return "keel: GLM SSD prefill map layer=" + std::to_string(il) + " tokens=" + std::to_string(n) + " mode=" + mode + "\n";
    };
    for (u32 il : {0u, 1u, 2u}) EXPECT_NE(short_trace.find(line(il, 3, "decode-expert-cache")), std::string::npos) << short_trace;
    for (u32 il : {3u, 4u}) EXPECT_NE(short_trace.find(line(il, 3, "full-layer")), std::string::npos) << short_trace;
    // At the count even layers 1 and 2, which fit the cache, are mapped whole, and so is the dense
    // layer 0.
    for (u32 il = 0; il < normal_layers; ++il) EXPECT_NE(full_trace.find(line(il, 4, "full-prefill")), std::string::npos) << full_trace;
    EXPECT_EQ(std::memcmp(four.data(), want.data(), 4ull * n_vocab_), 0) << "whole layers give the resident bits";
    EXPECT_EQ(after.hits + after.misses, before.hits + before.misses) << "whole layers read their mapped experts";
}

// Runs the same cycles in a resident and a streamed session and compares what they commit, the
// draft each cycle leaves and the final logits.
TEST_F(GlmStream, PastTopKTheNextTokenCycleCommitsTheResidentCyclesTokensAndLogits) {
    // Past top-k both cycles verify through the batched prefill, so their
    // bits agree; the prompt is batched in both (the token-major limit at 0).
    start();
    engine_->glm_mtp = true;
    // The timing output is what carries the "verify2" line that the run counts, so without it
    // `verified` would stay 0.
    engine_->glm_cycle_timing = true;
    std::vector<std::int32_t> prompt(17);
    // The product is reduced before 60 is added: i = 6 gives 42 % 41 = 1 and so 61. As 7 and 41
    // share no factor, the 17 ids are distinct and lie between 60 and 100.
    for (u32 i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int32_t>(60 + 7 * i % 41);
    constexpr int cycles = 2;
    struct Run {
        std::vector<std::int32_t> committed, drafts;
        std::vector<float> logits;
        std::size_t verified = 0;
    };
    const auto run = [&]() {
        Run r;
        std::string trace;
        // A context of 32 takes the 17 prompt tokens and two cycles of at most 2 tokens each, 21
        // in all, which `ctx` could not.
        keel_session* s = synced_session(prompt, 32, &trace);
        if (s == nullptr) return r;
        for (int c = 0; c < cycles; ++c) {
            std::int32_t out[2] = {-1, -1};
            char error[256] = {};
            int n = 0;
            // Each cycle starts from the best token of the logits that the sync or the previous
            // cycle left in the session.
            const std::int32_t pick = keel_session_argmax(s);
            const std::string err = keel_test::stderrOf([&] { n = keel_session_glm_spec_cycle(s, pick, out, 2, error, sizeof error); });
            EXPECT_GE(n, 1) << error << err;
            // Only the first `n` slots count: a cycle commits one token, or two when there is room
            // and a draft holds.
            for (int i = 0; i < n; ++i) r.committed.push_back(out[i]);
            r.verified += err.find("keel: glm mtp cycle: verify2") != std::string::npos ? 1 : 0;
            // -1 stands for no draft ready, so comparing the two lists also compares whether a
            // draft was there.
            r.drafts.push_back(s->glm_mtp_draft_ready != 0 ? s->glm_mtp_draft : -1);
        }
        r.logits.assign(s->logits, s->logits + n_vocab_);
        keel_session_free(s);
        return r;
    };
    ::setenv("KEEL_METAL_GLM_STREAMING_TOKEN_PREFILL_MAX", "0", 1);
    reread_switches();
    resident();
    keel_gpu_set_quality(1);
    const Run want = run();
    streaming(evicting_budget, 0);
    keel_gpu_set_quality(1);
    narrow_map();
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    const Run got = run();
    ::unsetenv("KEEL_METAL_GLM_STREAMING_TOKEN_PREFILL_MAX");
    reread_switches();
    // No draft exists before the first cycle, so two cycles can verify just one.
    EXPECT_EQ(want.verified, static_cast<std::size_t>(cycles - 1)) << "every cycle after the first verifies a draft";
    EXPECT_EQ(got.verified, want.verified);
    EXPECT_EQ(got.committed, want.committed);
    EXPECT_EQ(got.drafts, want.drafts) << "the next-n head's drafts";
    EXPECT_EQ(std::memcmp(got.logits.data(), want.logits.data(), 4ull * n_vocab_), 0);
    EXPECT_GT(keel_gpu_stream_cache().stats.evictions, before.evictions);
}

// Pure rule checks: no fixture, model or GPU start is needed.
TEST(GlmStreamRules, FullLayerPrefillMapsFromTheMinimumTokens) {
    struct Row {
        std::map<std::string, std::string> env;
        bool streaming;
        u32 tokens;
        bool full;
    };
    const std::string min = "KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER_MIN_TOKENS";
    // Without a usable number the minimum is 64: "0" and "x8" both leave 63 tokens below it. "8x"
    // reads as 8, and 4294967296, one past the 32-bit range, still lets 64 tokens map whole. The
    // enabling switch drops the minimum to a single token, and the disabling one wins over it even
    // with the value "0". Without streaming the answer is no at 4096 tokens.
    const Row rows[] = {
        {{}, true, 63, false},
        {{}, true, 64, true},
        {{}, false, 4096, false},
        {{{min, "0"}}, true, 63, false},
        {{{min, "0"}}, true, 64, true},
        {{{min, "8x"}}, true, 8, true},
        {{{min, "8x"}}, true, 7, false},
        {{{min, "x8"}}, true, 63, false},
        {{{min, "4294967296"}}, true, 64, true},
        {{{"KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER", "1"}}, true, 1, true},
        {{{"KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER", "1"}, {"KEEL_METAL_DISABLE_GLM_STREAMING_PREFILL_FULL_LAYER", "0"}}, true, 64, false},
    };
    for (const Row& r : rows) {
        // Each row gets a record built from its own map alone, so neither the process environment
        // nor the previous row leaks in.
        const base::ScopedSwitches scoped(switches_of(r.env));
        EXPECT_EQ(keel_gpu_glm_stream_prefill_full_layer_enabled(r.streaming, r.tokens), r.full)
            << (r.env.empty() ? "" : r.env.begin()->second) << " tokens " << r.tokens;
    }
}

TEST(GlmStreamRules, TokenMajorPrefillTakesShortChunksThatFitBeforeTheWorkCap) {
    // Only the streaming flag, the work cap and, later, the strict flag are set: the rule is
    // tested on a graph with no tensors behind it.
    keel_gpu_glm_graph g{};
    g.ssd_streaming = true;
    g.work_cap = 4096;
    struct Row {
        std::map<std::string, std::string> env;
        u32 pos, tokens;
        bool taken;
    };
    const std::string metal_max = "KEEL_METAL_GLM_STREAMING_TOKEN_PREFILL_MAX", max = "KEEL_GLM_STREAMING_TOKEN_PREFILL_MAX";
    // The limit is 64 unless a switch changes it. The first name takes precedence, so 100 tokens
    // pass although the second says 8; when the first is empty the second applies and 9 are
    // refused. "8tokens" reads as 8, "abc" leaves 64, and the oversized number does not raise the
    // limit, as 65 are still refused. The disabling switches work by presence, even with "0".
    const Row rows[] = {
        {{}, 0, 64, true},
        {{}, 0, 65, false},
        {{}, 0, 0, false},
        {{}, 4096 - 16, 20, false},  // 16 positions left
        {{}, 4096 - 16, 16, true},
        {{}, 4096, 1, false},
        {{{"KEEL_GLM_DISABLE_STREAMING_TOKEN_PREFILL", ""}}, 0, 1, false},
        {{{"KEEL_METAL_GLM_DISABLE_STREAMING_TOKEN_PREFILL", "0"}}, 0, 1, false},
        {{{metal_max, "0"}}, 0, 1, false},
        {{{metal_max, "100"}, {max, "8"}}, 0, 100, true},
        {{{metal_max, ""}, {max, "8"}}, 0, 9, false},
        {{{max, "8tokens"}}, 0, 8, true},
        {{{max, "abc"}}, 0, 64, true},
        {{{max, "99999999999"}}, 0, 65, false},
    };
    for (const Row& r : rows) {
        const base::ScopedSwitches scoped(switches_of(r.env));
        EXPECT_EQ(keel_gpu_glm_use_streaming_token_prefill(&g, r.pos, r.tokens), r.taken) << "pos " << r.pos << " tokens " << r.tokens;
    }
    // An empty record keeps the environment out of the checks that follow, so the 64 is the
    // built-in default.
    const base::ScopedSwitches none(switches_of({}));
    EXPECT_EQ(keel_gpu_glm_streaming_token_prefill_max_tokens(), 64u);
    g.strict = true;
    // One token at position 0 passes the length and position rules, so the refusal comes from the
    // strict flag; it is cleared again before the streaming flag is tested by itself.
    EXPECT_FALSE(keel_gpu_glm_use_streaming_token_prefill(&g, 0, 1));
    g.strict = false;
    g.ssd_streaming = false;
    EXPECT_FALSE(keel_gpu_glm_use_streaming_token_prefill(&g, 0, 1));
}

// The report is printed when a process exits, so the forwards run in a child whose stderr is
// collected whole and searched afterwards.
TEST_F(GlmStream, TheAsynchronousLoadGivesTheSynchronousBitsAndTheTimingReportPrintsAtExit) {
    ::setenv("KEEL_METAL_GLM_STREAMING_ASYNC_PROFILE", "0", 1);  // presence is enough
    reread_switches();
    // The return value tells which step failed: 1 for the first forward, 2 for the second, 3 for
    // differing logits. The GPU is started inside the child and not before it.
    const keel_gpu_test::Child child = keel_gpu_test::run_child(root_, [&] {
        start();
        streaming(evicting_budget, 1);
        keel_gpu_glm_graph* g = graph();
        std::vector<float> sync(n_vocab_), async(n_vocab_);
        if (!keel_gpu_glm_forward_token(g, engine_.get(), &engine_->weights, 72, nullptr, 0, nullptr, sync.data(), false)) return 1;
        ::setenv("KEEL_METAL_ENABLE_GLM_STREAMING_SELECTED_ASYNC_LOAD", "", 1);
        // The variable was set inside the child after the last reread, so the record is read anew
        // here; it holds for the second forward.
        const base::ScopedSwitches on(base::readSwitches(std::getenv));
        // Repeats the same token at position 0 on the same graph, so the two logit vectors should
        // be equal and only the way of loading differs.
        if (!keel_gpu_glm_forward_token(g, engine_.get(), &engine_->weights, 72, nullptr, 0, nullptr, async.data(), false)) return 2;
        if (sync != async) return 3;
        // Marks where the work ends, so the search below accepts only what is printed after it, at
        // exit.
        std::fputs("-- exit\n", stderr);
        return 0;
    });
    ::unsetenv("KEEL_METAL_GLM_STREAMING_ASYNC_PROFILE");
    reread_switches();
    ASSERT_EQ(child.status, 0) << child.err;
    const std::size_t exit_at = child.err.find("-- exit\n");
    ASSERT_NE(exit_at, std::string::npos) << child.err;
    const std::string after = child.err.substr(exit_at);
    // Layers 2-4 stream (layer 1 is the resident prefix): three synchronous
    // calls a token, but the IQ2_XXS layer 3's asynchronous one the second time.
    EXPECT_NE(after.find("keel: GLM streaming async profile async_calls=1 total="), std::string::npos) << after;
    // Three calls from the first token and two from the second make 5; the sixth is the
    // asynchronous one counted above.
    EXPECT_NE(after.find("keel: GLM streaming sync profile calls=5 total="), std::string::npos) << after;
}

}  // namespace glm_stream_test
