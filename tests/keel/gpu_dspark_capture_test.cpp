// The DSpark target-hidden capture in the DeepSeek-V4 GPU graph on
// lavapipe, and the draft-cache window: the buffers a DSpark engine's
// session is made with, the current capture slot by slot and through the
// token driver against each target layer's own output, the prefill capture
// of a chunk and of one past the verify rows, the batch notes, the start of
// a verification and its stale checkpoint, the checkpoint rule, and the
// window's end test and row claims.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/tensor_reads.h"

namespace gpu_dspark_capture_test {

using keel_gpu_test::read_floats;

using keel_test::stderrOf;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// make_unique value-initializes the graph, so the capture starts off and the window empty, and the
// bookkeeping tests need no device. The struct is deleted without keel_gpu_graph_free, so a test
// must not give such a graph buffers.
std::unique_ptr<keel_gpu_graph> emptyGraph() { return std::make_unique<keel_gpu_graph>(); }

// Both calls run on the same graph, the question before the claim, so a question that changed the
// window would show up in the claim's result.
TEST(DsparkWindow, TheEndTestAndRowClaimsKeepTheRingsInvariants) {
    const u32 top = 0xffffffffu;
    struct Case {
        const char* name;
        // Braced in the order capacity, head, start, rows. {4, 1, 5, 3} holds positions 5 to 7 in
        // a ring of four, with position 5 in slot 5 % 4 = 1, and so ends at 8.
        keel_gpu_dspark_window window;
        u32 position;
        // The two answers differ for an empty window: it ends at whatever position is asked, but a
        // claim is refused because there is no row to append to.
        bool ends, claims;
        keel_gpu_dspark_window after;  // when claimed
    };
    // A full {4, 1, 5, 4} holds 5 to 8. Claiming 9 reuses slot 9 % 4 = 1, where 5 was, so start
    // becomes 6 and head 2 while rows stays 4. In the last case start + rows is 0xfffffffe + 3,
    // which wraps to 1 in 32 bits, so position 1 must still be refused.
    const Case cases[] = {
        {"an empty window ends at 0", {4, 0, 0, 0}, 0, true, false, {}},
        {"an empty window ends at 7", {4, 0, 0, 0}, 7, true, false, {}},
        {"an empty window ends at the last position", {4, 0, 0, 0}, top, true, false, {}},
        {"a window without capacity", {0, 0, 0, 0}, 3, true, false, {}},
        {"a full window drops its oldest row", {4, 1, 5, 4}, 9, true, true, {4, 2, 6, 4}},
        {"a window with room grows", {4, 1, 5, 3}, 8, true, true, {4, 1, 5, 4}},
        {"a position past the end", {4, 1, 5, 3}, 9, false, false, {}},
        {"a position before the end", {4, 1, 5, 4}, 8, false, false, {}},
        {"a head that is not the start's slot", {4, 2, 5, 3}, 8, false, false, {}},
        {"a head past the ring", {4, 4, 4, 1}, 5, false, false, {}},
        {"more rows than the ring", {4, 1, 5, 5}, 10, false, false, {}},
        {"an end past 32 bits", {4, (top - 1) % 4, top - 1, 3}, 1, false, false, {}},
    };
    for (const Case& c : cases) {
        auto g = emptyGraph();
        g->dspark_cache = c.window;
        EXPECT_EQ(keel_gpu_graph_dspark_cache_ends_at(g.get(), c.position), c.ends) << c.name;
        EXPECT_EQ(keel_gpu_graph_dspark_cache_claim_appended_row(g.get(), c.position), c.claims) << c.name;
        // A refused claim has to leave the window exactly as it was, malformed or not, which is
        // why the expected value falls back to the input.
        const keel_gpu_dspark_window want = c.claims ? c.after : c.window;
        const keel_gpu_dspark_window& got = g->dspark_cache;
        EXPECT_EQ(got.capacity, want.capacity) << c.name;
        EXPECT_EQ(got.head, want.head) << c.name;
        EXPECT_EQ(got.start, want.start) << c.name;
        EXPECT_EQ(got.rows, want.rows) << c.name;
    }
}

// A capture of three targets with no buffers, for the bookkeeping alone.
std::unique_ptr<keel_gpu_graph> bookkeepingGraph() {
    auto g = emptyGraph();
    // Set by hand because configuring the capture would allocate its buffers. With three targets
    // the full mask is 0b111 and slot 3 is out of range.
    g->dspark.enabled = true;
    g->dspark.target_count = 3;
    return g;
}

TEST(DsparkCaptureNotes, ABatchCompletesWhenEverySlotNotesTheSamePass) {
    auto g = bookkeepingGraph();
    keel_gpu_dspark_capture& c = g->dspark;
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_batch_note_slot(g.get(), 0, 7, 3));
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_batch_note_slot(g.get(), 2, 7, 3));
    // Slots 0 and 2 give the mask 0b101. Completion depends on the whole mask and not on the
    // highest slot, so the order in which slots are noted does not matter.
    EXPECT_FALSE(c.batch_complete);
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_batch_note_slot(g.get(), 1, 7, 3));
    EXPECT_EQ(c.batch_mask, 0b111u);
    EXPECT_TRUE(c.batch_complete);
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_batch_note_slot(g.get(), 3, 7, 3));

    // Slots of one pass that disagree on the start or the rows.
    for (const auto& [start, rows] : {std::pair<u32, u32>{8, 3}, {7, 4}}) {
        auto h = bookkeepingGraph();
        EXPECT_TRUE(keel_gpu_graph_dspark_capture_batch_note_slot(h.get(), 0, 7, 3));
        // Slot 0 noted start 7 with 3 rows. A slot that disagrees on either value drops the whole
        // batch, slot 0 included, so rows of two different passes cannot be taken for one.
        EXPECT_FALSE(keel_gpu_graph_dspark_capture_batch_note_slot(h.get(), 1, start, rows));
        EXPECT_EQ(h->dspark.batch_mask, 0u);
        EXPECT_EQ(h->dspark.batch_start, 0u);
        EXPECT_EQ(h->dspark.batch_row_count, 0u);
        EXPECT_FALSE(h->dspark.batch_complete);
    }
}

// A checkpoint of 0 stands for none, which is why a token count of 0 gives the same result as an
// invalid timeline.
TEST(DsparkCaptureNotes, TheCheckpointIsTheTokenCountOfAValidCompleteCapture) {
    struct Case {
        const char* name;
        bool valid;
        u32 tokens;
        bool complete;
        u32 checkpoint;
    };
    const Case cases[] = {
        {"valid and complete", true, 5, true, 5},
        {"the timeline invalid", false, 5, true, 0},
        {"no tokens", true, 0, true, 0},
        {"a capture missing a layer", true, 5, false, 0},
    };
    for (const Case& c : cases) {
        auto g = bookkeepingGraph();
        keel_gpu_dspark_capture& cap = g->dspark;
        cap.current_mask = c.complete ? 0b111 : 0b011;
        cap.current_complete = c.complete;
        // The old checkpoint is 2, which is neither of the expected results 5 and 0, so a call
        // that left it alone would fail in every case. The batch fields are filled for the same
        // reason.
        cap.checkpoint = 2;
        cap.batch_mask = 0b111;
        cap.batch_complete = true;
        cap.batch_start = 3;
        cap.batch_row_count = 2;
        keel_gpu_graph_dspark_note_checkpoint(g.get(), c.valid, c.tokens);
        EXPECT_EQ(cap.checkpoint, c.checkpoint) << c.name;
        // The checkpoint and the notes stand or fall together: when no checkpoint can be set, both
        // the current and the batch capture are cleared.
        const bool kept = c.checkpoint != 0;
        EXPECT_EQ(cap.current_mask, kept ? 0b111u : 0u) << c.name;
        EXPECT_EQ(cap.batch_mask, kept ? 0b111u : 0u) << c.name;
        EXPECT_EQ(cap.batch_row_count, kept ? 2u : 0u) << c.name;
    }
    // With the capture off the call must do nothing at all. The arguments are ones that would
    // clear an enabled capture, yet the checkpoint stays 2.
    auto off = bookkeepingGraph();
    off->dspark.enabled = false;
    off->dspark.checkpoint = 2;
    keel_gpu_graph_dspark_note_checkpoint(off.get(), false, 0);
    EXPECT_EQ(off->dspark.checkpoint, 2u);
}

// The mean of each row's n_hc streams of n_embd values.
std::vector<float> streamMeans(const std::vector<float>& streams, u32 n_hc, u32 n_embd) {
    // The input is laid out by row, then stream, then value. With 4 streams of 2 values, 16 inputs
    // give 4 outputs, and value 0 of row 1 is the mean of inputs 8, 10, 12 and 14.
    std::vector<float> out(streams.size() / n_hc, 0.0f);
    for (std::size_t r = 0; r < out.size() / n_embd; ++r)
        for (u32 i = 0; i < n_embd; ++i) {
            // Summed in double so that the reference's own rounding stays far below the 1e-6 share
            // that expectClose allows.
            double sum = 0;
            for (u32 h = 0; h < n_hc; ++h) sum += streams[(r * n_hc + h) * n_embd + i];
            out[r * n_embd + i] = static_cast<float>(sum / n_hc);
        }
    return out;
}

// The bound is relative to the largest expected magnitude, not to each value, so entries near zero
// that come from cancelling streams do not need an impossible precision. The size check returns
// early and keeps the loop inside both vectors.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        largest = std::fmax(largest, std::fabs(want[i]));
        worst = std::fmax(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    // Two buffers of zeros would agree perfectly, so an expected result that is all zero counts as
    // a failure of the test's own data.
    EXPECT_GT(largest, 0.0) << what;
    EXPECT_LE(worst, 1e-6 * largest) << what;
}

// The tiny file opened on the GPU backend with a DSpark support model
// beside it (3 stages, block 4, target layers 1, 3 and 5), validation on.
class DsparkCapture : public ::testing::Test {
protected:
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        switches_.emplace(base::readSwitches(std::getenv));
        const std::string support = (home_.path() / "dspark.gguf").string();
        fixtures::writeKeelSupportDspark(support, fixtures::keelTinyDsv4Geometry(), {}, fixtures::KeelData::holes);
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        keel_engine_options o{};
        o.model_path = keel_test::tinyDsv4File().c_str();
        // The path belongs to a local string, so this pointer is good for the open below but not
        // after SetUp returns.
        o.support_path = support.c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        const std::string err = stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine_, &o), 0); });
        ASSERT_NE(engine_, nullptr) << err;
        ASSERT_EQ(engine_->support_kind, KEEL_SUPPORT_DSPARK) << err;
        // Only the base address and size of the engine's model are copied here, so model_ can be
        // used no longer than the engine stays open.
        model_ = {engine_->model.base, engine_->model.size};
    }
    // Runs even when SetUp stopped at a failed assertion, hence the null test. Graphs go before
    // the engine whose weights they were made from, and the validation errors are counted last so
    // that those raised during release are included.
    void TearDown() override {
        for (keel_gpu_graph* g : graphs_) keel_gpu_graph_free(g);
        if (engine_ != nullptr) keel_engine_close(engine_);
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    // A graph of 256 positions and chunks of `chunk`, freed at the end; with
    // `holder`, sharing its workspace.
    keel_gpu_graph* graph(u32 chunk = 32, keel_gpu_graph* holder = nullptr) {
        // A graph is kept in two lists: owned_ deletes the struct, while graphs_ names those whose
        // GPU buffers still have to be freed. A test can therefore free the buffers early and
        // clear graphs_ without leaving a dangling struct.
        auto* g = new keel_gpu_graph{};
        owned_.emplace_back(g);
        graphs_.push_back(g);
        const keel_weights* w = &engine_->weights;
        const bool made = holder != nullptr
                              ? keel_gpu_graph_alloc_shared(g, holder, w, &w->layers[0], keel_graph_raw_rows(256, chunk), 256, chunk, false)
                              : keel_gpu_graph_alloc_raw_cap(g, w, &w->layers[0], keel_graph_raw_rows(256, chunk), 256, chunk, false, nullptr);
        EXPECT_TRUE(made);
        return g;
    }
    keel_gpu_graph* configured(u32 chunk = 32, keel_gpu_graph* holder = nullptr) {
        keel_gpu_graph* g = graph(chunk, holder);
        EXPECT_TRUE(keel_gpu_graph_configure_dspark_capture(g, &engine_->dspark));
        return g;
    }
    // Decodes `token` at `pos` through the token driver (no head).
    void decode(keel_gpu_graph* g, std::int32_t token, u32 pos) {
        // Position 0 starts a new timeline, so the state of an earlier decode on the same graph is
        // reset first. This is what lets a test decode the same token at 0 repeatedly.
        if (pos == 0) {
            ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(g));
        }
        ASSERT_TRUE(keel_gpu_begin_commands());
        ASSERT_TRUE(keel_gpu_graph_encode_token(g, model_, &engine_->weights, token, pos, false, false));
        // The encoded work is finished only here, so results may be read back after decode returns
        // but not between begin and end.
        ASSERT_TRUE(keel_gpu_end_commands());
    }

    fixtures::TempDir home_;
    std::optional<base::ScopedSwitches> switches_;
    keel_engine* engine_ = nullptr;
    keel_gpu_model model_{};
    std::vector<std::unique_ptr<keel_gpu_graph>> owned_;
    std::vector<keel_gpu_graph*> graphs_;
};

TEST_F(DsparkCapture, ConfigurationMakesTheBuffersTheSupportModelAsksFor) {
    const keel_model_variant& v = keel_active_variant;
    ASSERT_EQ(engine_->dspark.target_layer_count, 3u);
    ASSERT_EQ(engine_->dspark.block_size, 4u);
    // Taken before the first graph exists and compared again at the end of the test, once every
    // graph has been freed, to catch a buffer that outlives its graph.
    const u64 live = keel_gpu_tensor_stats_read().live_count;
    keel_gpu_graph* g = configured(32);
    const keel_gpu_dspark_capture& c = g->dspark;
    ASSERT_TRUE(c.enabled);
    EXPECT_EQ(c.target_count, 3u);
    EXPECT_EQ(std::vector<u32>(c.target_layers, c.target_layers + 3), (std::vector<u32>{1, 3, 5}));
    EXPECT_EQ(c.block_size, 4u);
    EXPECT_EQ(c.row_capacity, 32u);
    // E is the bytes of one row of floats and H the number of streams. The factor 5 in the sizes
    // below is the block of 4 plus the seed's row, so the draft positions take 5 * 4 = 20 bytes
    // and the draft token ids 4 * 4 = 16.
    const u64 E = 4ull * v.n_embd, H = v.n_hc;
    const struct {
        const char* name;
        keel_gpu_tensor t;
        u64 bytes;
    } sizes[] = {
        {"current rows", c.current_rows, 3 * E},        {"batch rows", c.batch_rows, 3 * 32 * E},
        {"stacked rows", c.stacked_rows, 3 * 5 * E},    {"seed row", c.seed_row, E},
        {"seed pre-norm row", c.seed_pre_norm, E},      {"draft token ids", c.draft_token_ids, 16},
        {"embedded drafts", c.draft_embedded, 4 * H * E}, {"seed streams", c.seed_streams, H * E},
        {"stage input", c.stage_input, 5 * H * E},      {"final output", c.final_output, 4 * H * E},
        {"draft positions", c.draft_positions, 20},
    };
    for (const auto& s : sizes) {
        ASSERT_NE(s.t, nullptr) << s.name;
        EXPECT_EQ(keel_gpu_tensor_bytes(s.t), s.bytes) << s.name;
    }
    ASSERT_EQ(c.stage_cache_count, 3u);
    // Each stage has a ring of raw_cap rows of head_dim floats, the same capacity the draft-cache
    // window is given.
    for (u32 s = 0; s < 3; ++s) EXPECT_EQ(keel_gpu_tensor_bytes(c.stage_caches[s]), 4ull * g->raw_cap * v.head_dim) << s;
    EXPECT_EQ(c.stage_caches[3], nullptr);
    EXPECT_EQ(g->dspark_cache.capacity, g->raw_cap);
    // A mean over four streams weighs each by 1/4. The second buffer repeats those weights for
    // each of the 32 rows, so that a whole chunk can be averaged at once.
    EXPECT_EQ(read_floats(c.stream_mean_weights, 0, H), std::vector<float>(H, 0.25f));
    EXPECT_EQ(read_floats(c.row_stream_mean_weights, 0, 32 * H), std::vector<float>(32 * H, 0.25f));

    // What other support records give.
    struct Case {
        const char* name;
        u32 targets, block, stages;
        bool ok, enabled, drafts;
    };
    // Having no targets is accepted and leaves the capture off, while nine are refused. A block of
    // 0 or 17 still captures but gets no draft buffers. Without stages the draft buffers exist,
    // but there are no stage caches and the window has no capacity.
    const Case cases[] = {
        {"no target layers", 0, 4, 3, true, false, false}, {"nine target layers", 9, 4, 3, false, false, false},
        {"block 0", 3, 0, 3, true, true, false},           {"block 17", 3, 17, 3, true, true, false},
        {"no stages", 3, 4, 0, true, true, true},
    };
    for (const Case& k : cases) {
        // A copy, so that the changed counts do not reach the engine's own record, which the check
        // of the stream count uses afterwards.
        dspark_weights w = engine_->dspark;
        w.target_layer_count = k.targets;
        w.block_size = k.block;
        w.stage_count = k.stages;
        keel_gpu_graph* h = graph(32);
        EXPECT_EQ(keel_gpu_graph_configure_dspark_capture(h, &w), k.ok) << k.name;
        EXPECT_EQ(h->dspark.enabled, k.enabled) << k.name;
        EXPECT_EQ(h->dspark.current_rows != nullptr, k.enabled) << k.name;
        EXPECT_EQ(h->dspark.draft_positions != nullptr, k.drafts) << k.name;
        EXPECT_EQ(h->dspark.stage_cache_count, k.drafts && k.stages != 0 ? k.stages : 0) << k.name;
        EXPECT_EQ(h->dspark_cache.capacity, k.drafts && k.stages != 0 ? h->raw_cap : 0) << k.name;
    }
    // Streams outside 1..4 are refused before anything is made.
    keel_gpu_graph* wide = graph(32);
    // The variant is global, so the stream count is put back directly after the call, before
    // anything else reads it.
    const u32 streams = keel_active_variant.n_hc;
    keel_active_variant.n_hc = 5;
    EXPECT_FALSE(keel_gpu_graph_configure_dspark_capture(wide, &engine_->dspark));
    keel_active_variant.n_hc = streams;
    EXPECT_EQ(wide->dspark.current_rows, nullptr);
    for (keel_gpu_graph* h : graphs_) keel_gpu_graph_free(h);
    // Emptied so that TearDown does not free the same graphs a second time.
    graphs_.clear();
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_count, live);
}

TEST_F(DsparkCapture, TheCurrentCaptureCompletesAtTheLastTargetOnly) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph* g = configured();
    std::vector<float> streams(std::size_t{v.n_hc} * v.n_embd);
    // Multiples of 1/8 from -6 to 6.5 are exact in a float, so the input itself adds no rounding.
    // The step of 37 modulo 101 makes neighbouring values differ, for example -6 and then -1.375,
    // and a mean over the wrong elements shows.
    for (std::size_t i = 0; i < streams.size(); ++i) streams[i] = static_cast<float>((i * 37) % 101) * 0.125f - 6.0f;
    keel_gpu_tensor source = keel_gpu_tensor_alloc(4 * streams.size());
    ASSERT_TRUE(keel_gpu_tensor_write(source, 0, streams.data(), 4 * streams.size()));
    ASSERT_TRUE(keel_gpu_begin_commands());
    const u32 masks[] = {0b001, 0b011, 0b111};
    for (u32 slot = 0; slot < 3; ++slot) {
        EXPECT_TRUE(keel_gpu_graph_dspark_capture_hc(g, source, slot));
        EXPECT_EQ(g->dspark.current_mask, masks[slot]);
        EXPECT_EQ(g->dspark.current_complete, slot == 2) << slot;
    }
    // Slot 3 lies past the three targets, and the next call has no source. Both are refused after
    // the capture is complete, and the rows read below must still be intact.
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_hc(g, source, 3));
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_hc(g, nullptr, 0));
    ASSERT_TRUE(keel_gpu_end_commands());
    const std::vector<float> mean = streamMeans(streams, v.n_hc, v.n_embd);
    for (u32 slot = 0; slot < 3; ++slot) expectClose(read_floats(g->dspark.current_rows, u64{slot} * v.n_embd, v.n_embd), mean, "slot");
    keel_gpu_tensor_free(source);
}

TEST_F(DsparkCapture, TheTokenDriverCapturesEachTargetLayersOutput) {
    keel_model_variant& v = keel_active_variant;
    ASSERT_EQ(v.n_layer, 6u);
    keel_gpu_graph* g = configured();
    decode(g, 42, 0);
    EXPECT_EQ(g->dspark.current_mask, 0b111u);
    EXPECT_TRUE(g->dspark.current_complete);
    // Read now, because the decodes in the loop below write their captures into the same rows.
    const std::vector<float> captured = read_floats(g->dspark.current_rows, 0, 3ull * v.n_embd);

    // Each target layer's output: the same token through the model cut
    // after that layer, whose last state is then that layer's output; each
    // token starts its mask afresh.
    const u32 layers = v.n_layer;
    const u32 targets[] = {1, 3, 5}, masks[] = {0b001, 0b011, 0b111};
    for (u32 t = 0; t < 3; ++t) {
        // For target layer 3 the model runs layers 0 to 3, so the targets 1 and 3 are captured and
        // the mask is 0b011. The count is restored straight after the decode, and a failed
        // assertion inside decode returns only from that helper, so the restore still happens.
        v.n_layer = targets[t] + 1;
        decode(g, 42, 0);
        v.n_layer = layers;
        EXPECT_EQ(g->dspark.current_mask, masks[t]);
        EXPECT_EQ(g->dspark.current_complete, t == 2);
        const std::vector<float> out = read_floats(g->hc_cur, 0, u64{v.n_hc} * v.n_embd);
        expectClose(std::vector<float>(captured.begin() + t * v.n_embd, captured.begin() + (t + 1) * v.n_embd),
                    streamMeans(out, v.n_hc, v.n_embd), "target layer " + std::to_string(targets[t]));
    }
}

TEST_F(DsparkCapture, PrefillCapturesAChunkOrOnlyTheLastRowOfOneLongerThanTheVerifyRows) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph* holder = graph(64);
    keel_gpu_graph* g = configured(32, holder);  // R 32 over a workspace of 64 rows
    // The sharing matters for the 40-row chunk below: it has to fit the workspace of 64 rows while
    // exceeding the 32 rows of this graph's own capture.
    ASSERT_EQ(g->workspace.batch_hc_cur, holder->workspace.batch_hc_cur);
    const u64 stream_row = u64{v.n_hc} * v.n_embd;
    std::vector<float> rows(64 * stream_row);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>((i * 53) % 211) * 0.0625f - 6.5f;
    ASSERT_TRUE(keel_gpu_tensor_write(g->workspace.batch_hc_cur, 0, rows.data(), 4 * rows.size()));
    const std::vector<float> means = streamMeans(rows, v.n_hc, v.n_embd);
    auto meanRows = [&](u64 first, u64 count) {
        return std::vector<float>(means.begin() + first * v.n_embd, means.begin() + (first + count) * v.n_embd);
    };
    keel_gpu_dspark_capture& c = g->dspark;

    ASSERT_TRUE(keel_gpu_begin_commands());
    // The arguments after the graph are layer, first position and row count. A layer that is not a
    // target succeeds without capturing, so a caller can pass every layer. A target with no rows
    // is a failure.
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_prefill_layer(g, 2, 10, 5));  // no target
    EXPECT_EQ(c.current_mask, 0u);
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_prefill_layer(g, 3, 10, 0));
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_prefill_layer(g, 3, 10, 5));
    // Layer 3 is the second target, so it is slot 1 and sets bit 1, whatever its layer number.
    EXPECT_EQ(c.current_mask, 0b010u);
    EXPECT_EQ(c.batch_mask, 0b010u);
    EXPECT_EQ(c.batch_start, 10u);
    EXPECT_EQ(c.batch_row_count, 5u);
    ASSERT_TRUE(keel_gpu_end_commands());
    // A slot's rows are spaced by the capacity of 32 and not by the 5 rows captured, so slot 1
    // begins at row 32. Its current row is the chunk's last, row 4.
    expectClose(read_floats(c.batch_rows, 32ull * v.n_embd, 5ull * v.n_embd), meanRows(0, 5), "slot 1's rows");
    expectClose(read_floats(c.current_rows, v.n_embd, v.n_embd), meanRows(4, 1), "slot 1's current row");

    // Another target of the same pass at another start clears the batch.
    ASSERT_TRUE(keel_gpu_begin_commands());
    // Layer 5 is slot 2 and starts at 11 where slot 1 started at 10. The call reports failure and
    // drops the batch, but the current row is still captured, so the current mask grows to 0b110.
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_prefill_layer(g, 5, 11, 5));
    EXPECT_EQ(c.current_mask, 0b110u);
    EXPECT_EQ(c.batch_mask, 0u);
    EXPECT_EQ(c.batch_row_count, 0u);

    // A chunk of 40 rows, past R: the last row as the current one, no batch.
    keel_gpu_graph_dspark_capture_clear(g);
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_prefill_layer(g, 1, 0, 40));
    EXPECT_EQ(c.current_mask, 0b001u);
    EXPECT_EQ(c.batch_mask, 0u);
    EXPECT_EQ(c.batch_row_count, 0u);
    ASSERT_TRUE(keel_gpu_end_commands());
    // Slot 0's current row comes from row 39, the last of the 40, although the batch could not
    // hold the chunk.
    expectClose(read_floats(c.current_rows, 0, v.n_embd), meanRows(39, 1), "the long chunk's last row");
}

TEST_F(DsparkCapture, AVerificationStartsFromTheCheckpointedCaptureOrClearsAStaleOne) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph* g = configured();
    keel_gpu_dspark_capture& c = g->dspark;
    decode(g, 42, 0);
    keel_gpu_graph_dspark_note_checkpoint(g, true, 1);
    ASSERT_EQ(c.checkpoint, 1u);
    // Kept for comparison, since starting the verification uses up the current capture.
    const std::vector<float> current = read_floats(c.current_rows, 0, 3ull * v.n_embd);
    ASSERT_TRUE(keel_gpu_begin_commands());
    // The checkpoint asked for equals the one noted, so each slot's current row becomes row 0 of
    // its batch rows, ahead of the 4 rows to be verified.
    EXPECT_TRUE(keel_gpu_graph_dspark_capture_verified_suffix_begin(g, 1, 4));
    ASSERT_TRUE(keel_gpu_end_commands());
    for (u32 t = 0; t < 3; ++t)
        EXPECT_EQ(read_floats(c.batch_rows, u64{t} * 32 * v.n_embd, v.n_embd),
                  std::vector<float>(current.begin() + t * v.n_embd, current.begin() + (t + 1) * v.n_embd))
            << t;
    // The capture is used up by the start, so a second verification cannot begin from it. The
    // batch mask stays 0 because the verified rows have not been captured yet.
    EXPECT_EQ(c.current_mask, 0u);
    EXPECT_FALSE(c.current_complete);
    EXPECT_EQ(c.checkpoint, 0u);
    EXPECT_EQ(c.batch_mask, 0u);

    // The next token's capture is checkpointed at 2; a verification that
    // starts from 1 finds it stale, and the rows that do not fit are refused.
    struct Case {
        const char* name;
        u32 checkpoint, rows;
    };
    // Row 0 is taken by the carried row, so 32 further rows would need 33 of the 32 available.
    // With 0xffffffff rows the sum 1 + rows wraps to 0 in 32 bits and must not pass as a fit.
    const Case refused[] = {{"a stale checkpoint", 1, 4}, {"no checkpoint", 0, 4}, {"rows up to R", 2, 32}, {"rows of -1", 2, 0xffffffffu}};
    decode(g, 43, 1);
    keel_gpu_graph_dspark_note_checkpoint(g, true, 2);
    for (const Case& k : refused) {
        // Refilled for each case because a refusal clears everything, and the next case would
        // otherwise pass on fields that were already zero.
        c.current_mask = 0b111;
        c.current_complete = true;
        c.checkpoint = 2;
        c.batch_mask = 0b001;
        c.batch_row_count = 3;
        EXPECT_FALSE(keel_gpu_graph_dspark_capture_verified_suffix_begin(g, k.checkpoint, k.rows)) << k.name;
        EXPECT_EQ(c.current_mask, 0u) << k.name;
        EXPECT_FALSE(c.current_complete) << k.name;
        EXPECT_EQ(c.checkpoint, 0u) << k.name;
        EXPECT_EQ(c.batch_mask, 0u) << k.name;
        EXPECT_EQ(c.batch_row_count, 0u) << k.name;
    }
    // This graph was never configured for the capture, so there is nothing to start from.
    keel_gpu_graph* off = graph();
    EXPECT_FALSE(keel_gpu_graph_dspark_capture_verified_suffix_begin(off, 1, 4));
}

TEST_F(DsparkCapture, ASessionIsMadeWithTheCaptureAndItsDecodesCheckpointIt) {
    keel_session* s = nullptr;
    const std::string err = stderrOf([&] { ASSERT_EQ(keel_session_create(&s, engine_, 256), 0); });
    EXPECT_NE(err.find("keel: DSpark target-hidden capture enabled: layers=1,3,5\n"), std::string::npos) << err;
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->graph.dspark.enabled);

    keel_tokens prompt{};
    for (std::int32_t t : {5, 6}) keel_tokens_push(&prompt, t);
    char error[256] = {};
    ASSERT_EQ(keel_session_sync(s, &prompt, error, sizeof error), 0) << error;
    // The checkpoint follows the number of tokens held: 2 after the prompt, then 3 after one
    // evaluated token.
    EXPECT_EQ(s->graph.dspark.checkpoint, 2u);
    EXPECT_TRUE(s->graph.dspark.current_complete);
    ASSERT_EQ(keel_session_eval(s, 8, error, sizeof error), 0) << error;
    EXPECT_EQ(s->graph.dspark.checkpoint, 3u);

    // A fresh prefill empties the window; an invalid timeline clears the capture.
    s->graph.dspark_cache = {s->graph.dspark_cache.capacity, 1, 5, 4};
    // The session holds 5, 6, 8, so a prompt of 9 alone shares no beginning with it and has to be
    // prefilled from scratch. The window was filled by hand above so that its emptying can be
    // seen; its capacity must survive.
    prompt.items[0] = 9;
    prompt.length = 1;
    ASSERT_EQ(keel_session_sync(s, &prompt, error, sizeof error), 0) << error;
    EXPECT_EQ(s->graph.dspark_cache.capacity, s->graph.raw_cap);
    EXPECT_EQ(s->graph.dspark_cache.rows, 0u);
    EXPECT_EQ(s->graph.dspark_cache.start, 0u);
    EXPECT_EQ(s->graph.dspark_cache.head, 0u);
    keel_session_invalidate(s);
    // With the timeline invalid, noting a checkpoint takes the clearing path, so both the
    // checkpoint and the current mask end at 0.
    keel_session_dspark_capture_note_checkpoint(s);
    EXPECT_EQ(s->graph.dspark.checkpoint, 0u);
    EXPECT_EQ(s->graph.dspark.current_mask, 0u);
    keel_tokens_free(&prompt);
    // The session goes before TearDown closes the engine it was created on.
    keel_session_free(s);
}

}  // namespace gpu_dspark_capture_test
