// The streaming steps of a layer-major prefill chunk on the 128-expert
// streaming file: how a chunk plans its page-in, the batched
// selected-address choice, the driver's job queue running pread jobs a layer
// ahead (or none, read-ahead alone), the read-ahead over a batch's picked
// experts in runs, where the shared expert runs while those pages come in,
// and the page-in (pread) and madvise jobs over the picks.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_stream_prefill.h"
#include "keel/gpu/keel_gpu_selected_profile.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "stream_graph_support.h"
#include "../keel/keel_test_support.h"

namespace graph_stream_prefill_test {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Runs = std::vector<keel_gpu_expert_run>;

// Turns a list of ids into one flag per expert, the form the run builder takes. An id must be
// below n, as the index is not checked; an empty list gives n false flags.
std::vector<bool> picked_of(std::initializer_list<u32> ids, u32 n = 16) {
    std::vector<bool> p(n, false);
    for (const u32 id : ids) p[id] = true;
    return p;
}

TEST(StreamSelectedRuns, PickedExpertsRunUpwardBridgingAtMostTheGap) {
    // A run is its first expert and its length. With 3, 5 and 6 picked, gap 0 stops at hole 4 and
    // gives {3, 1} and {5, 2}; gap 1 bridges it and gives {3, 4}, experts 3 to 6. Between 2 and 9
    // lie six holes, within a gap of 8; between 0 and 15 lie fourteen, too many.
    const struct {
        std::vector<bool> picked;
        u32 gap;
        Runs want;
    } cases[] = {
        {picked_of({3, 5, 6}), 0, {{3, 1}, {5, 2}}},
        {picked_of({3, 5, 6}), 1, {{3, 4}}},
        {picked_of({3, 6}), 1, {{3, 1}, {6, 1}}},  // two holes in a row end the run
        {picked_of({3, 6}), 2, {{3, 4}}},
        {picked_of({0, 15}), 8, {{0, 1}, {15, 1}}},
        {picked_of({2, 9}), 8, {{2, 8}}},
        {picked_of({}), 8, {}},
        {picked_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), 0, {{0, 16}}},
        {picked_of({14}), 3, {{14, 1}}},  // trailing holes are not taken
    };
    for (const auto& c : cases) EXPECT_EQ(keel_gpu_stream_selected_runs(c.picked, c.gap), c.want) << "gap " << c.gap;
}

TEST(StreamSelectedRuns, TheGapIsAWholeNumberCappedAt8) {
    // Text that is not wholly a number counts as 0: "2x" is not read as 2, and "-1" does not wrap
    // to a large unsigned value. 9 is lowered to 8.
    const struct {
        const char* text;
        u32 want;
    } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"8", 8}, {"9", 8}, {"2x", 0}, {"-1", 0}};
    for (const auto& c : cases) {
        // Starts from the switches in force and replaces a single field, so the other settings
        // stay the same from case to case. The scope ends with each pass of the loop.
        base::Switches sw = base::switches();
        sw.keel_prefill_selected_readahead_gap = c.text ? std::optional<std::string>(c.text) : std::nullopt;
        const base::ScopedSwitches scoped(sw);
        EXPECT_EQ(keel_gpu_stream_prefill_selected_readahead_gap(), c.want) << (c.text ? c.text : "unset");
    }
}

TEST(StreamSelectedForm, TheSharedReadAheadThenMadviseThenPageInEachByItsSwitches) {
    using F = keel_gpu_stream_selected_form;
    constexpr const char* kEnableShared = "KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD_SHARED";
    constexpr const char* kDisableShared = "KEEL_METAL_DISABLE_STREAMING_PREFILL_SELECTED_READAHEAD_SHARED";
    constexpr const char* kEnable = "KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD";
    constexpr const char* kDisable = "KEEL_METAL_DISABLE_STREAMING_PREFILL_SELECTED_READAHEAD";
    constexpr const char* kPagein = "KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_PAGEIN";
    constexpr const char* kNoPagein = "KEEL_METAL_DISABLE_STREAMING_PREFILL_SELECTED_PAGEIN";
    constexpr const char* kMadvise = "KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_MADVISE";
    constexpr const char* kNoMadvise = "KEEL_METAL_DISABLE_STREAMING_PREFILL_SELECTED_MADVISE";
    // The shared form wins over madvise, and madvise over page-in. Enabling the shared form also
    // turns on the plain read-ahead: with its own disable switch set, the form falls to none but
    // the picks are still advised before the routed experts. The plain disable switch stops both.
    const struct {
        std::vector<std::pair<std::string_view, const char*>> switches;
        bool streaming;
        F form;
        bool before_routed;  // the picks advised before the routed experts
    } cases[] = {
        {{}, true, F::none, false},
        {{{kEnable, ""}}, true, F::none, true},
        {{{kEnableShared, ""}}, true, F::readahead_shared, false},
        {{{kEnableShared, "0"}}, true, F::readahead_shared, false},  // presence alone
        {{{kEnableShared, ""}, {kEnable, ""}}, true, F::readahead_shared, false},
        {{{kEnableShared, ""}, {kDisableShared, ""}}, true, F::none, true},
        {{{kEnableShared, ""}, {kDisable, ""}}, true, F::none, false},
        {{{kEnableShared, ""}}, false, F::none, false},
        {{{kPagein, ""}}, true, F::pagein, false},
        {{{kPagein, ""}, {kNoPagein, ""}}, true, F::none, false},
        {{{kMadvise, ""}}, true, F::madvise, false},
        {{{kMadvise, ""}, {kPagein, ""}}, true, F::madvise, false},
        {{{kMadvise, ""}, {kPagein, ""}, {kNoMadvise, ""}}, true, F::pagein, false},
        {{{kMadvise, ""}, {kEnable, ""}}, true, F::madvise, true},
        {{{kMadvise, ""}, {kEnableShared, ""}}, true, F::readahead_shared, false},
        {{{kPagein, ""}}, false, F::none, false},
    };
    for (const auto& c : cases) {
        // A case's own switches are answered first and other names come from the environment, so a
        // case only overrides what it lists. A missing variable must stay null, since a set but
        // empty one counts as present.
        const base::ScopedSwitches s(base::readSwitches([&](const char* variable) {
            for (const auto& [name, value] : c.switches)
                if (name == variable) return value;
            return static_cast<const char*>(std::getenv(variable));
        }));
        // The graph is zeroed apart from ssd_streaming, so these two choices are made without
        // weights, a cache or a model.
        keel_gpu_graph g{};
        g.ssd_streaming = c.streaming;
        std::string name;
        for (const auto& [variable, value] : c.switches) name += std::string(variable) + "=" + value + " ";
        // The form and the advice before the routed experts are separate answers: with madvise and
        // the plain read-ahead both enabled, the form is madvise and the advice is also given.
        EXPECT_EQ(keel_gpu_stream_prefill_selected_form(&g), c.form) << name << c.streaming;
        EXPECT_EQ(keel_gpu_stream_prefill_selected_readahead_before_routed(&g), c.before_routed) << name << c.streaming;
    }
}

// Adds the measures the prefill tests compare against: how many bytes a layer's spans hold, and
// which jobs the chunk's queue has in flight. The tests step a chunk through begin, before and
// after each layer, and end, looking at the queue between the calls.
class GraphStreamPrefillTest : public keel_gpu_test::StreamGraphTest {
protected:
    // Bytes of a layer's full spans.
    u64 layer_bytes(u32 layer) const {
        // The helper allocates v.items, which is released here with free once the bytes are
        // summed. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
        // returns a value.
        model_map_span_vec v{};
        EXPECT_TRUE(weights_model_map_spans(&weights_, layer, layer, false, &v));
        const u64 bytes = model_map_span_vec_bytes(&v);
        std::free(v.items);
        return bytes;
    }
    // Whether a queued record is running `layer`'s job.
    static bool queued(const keel_gpu_stream_prefill_chunk& c, u32 layer) {
        // Both the active flag and the layer number must match; a layer number left in an inactive
        // slot is not a running job.
        for (u32 i = 0; i < 4; ++i)
            if (c.queue.active[i] && c.queue.layers[i] == layer) return true;
        return false;
    }
    // Counts active slots whatever layer they hold, so an expected count of 0 or 1 also catches a
    // job for the wrong layer.
    static u32 running(const keel_gpu_stream_prefill_chunk& c) {
        u32 n = 0;
        for (u32 i = 0; i < 5; ++i) n += c.queue.active[i] ? 1 : 0;
        return n;
    }
};

TEST_F(GraphStreamPrefillTest, AChunkPlansPreadJobsOneLayerAheadUnlessSwitchedOtherwise) {
    using M = keel_stream_pagein_mode;
    // An empty mode means that no jobs run. Turning the prepare step off removes the default pread
    // jobs, but an explicit touch switch still brings jobs back. With pread alone disabled, the
    // mode falls to madvise.
    const struct {
        const char* name;
        std::vector<std::pair<std::string_view, const char*>> switches;
        bool streaming;
        std::optional<M> mode;
        // The depth is how many layers ahead jobs may run: 9 is lowered to 4, and "2x" falls back
        // to 1. Without overlap the depth is 1 even when 3 is asked for, as no job may run beside
        // a layer.
        u32 depth;
        bool overlap;
    } cases[] = {
        {"defaults", {}, true, M::pread, 1, true},
        {"not streaming", {}, false, std::nullopt, 1, true},
        {"prepare off: read-ahead alone", {{"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREPARE", ""}}, true, std::nullopt, 1, true},
        {"prepare off, touch on", {{"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREPARE", ""}, {"KEEL_METAL_ENABLE_STREAMING_PREFILL_LAYER_PAGEIN", ""}},
         true, M::touch, 1, true},
        {"read-ahead jobs", {{"KEEL_METAL_ENABLE_STREAMING_PREFILL_LAYER_READAHEAD", ""}}, true, M::readahead, 1, true},
        {"pread off", {{"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREAD", ""}}, true, M::madvise, 1, true},
        {"ahead 9", {{"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "9"}}, true, M::pread, 4, true},
        {"ahead 2x", {{"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "2x"}}, true, M::pread, 1, true},
        {"no overlap", {{"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "3"}, {"KEEL_METAL_STREAMING_PREFILL_LAYER_PAGEIN_NO_OVERLAP", ""}},
         true, M::pread, 1, false},
    };
    for (const auto& c : cases) {
        const base::ScopedSwitches s(base::readSwitches([&](const char* variable) {
            for (const auto& [name, value] : c.switches)
                if (name == variable) return value;
            return static_cast<const char*>(std::getenv(variable));
        }));
        // Set for each case, since the graph belongs to the fixture and the "not streaming" case
        // would otherwise carry over into the ones after it.
        graph_.ssd_streaming = c.streaming;
        const keel_gpu_stream_prefill_plan p = keel_gpu_graph_stream_prefill_plan(&graph_, &weights_, 12);
        EXPECT_EQ(p.mode, c.mode) << c.name;
        EXPECT_EQ(p.depth, c.depth) << c.name;
        EXPECT_EQ(p.overlap, c.overlap) << c.name;
        EXPECT_FALSE(p.selected_addr) << c.name;  // the file's bounds are 0
    }
}

TEST_F(GraphStreamPrefillTest, TheBatchedSelectedAddressPathTakes2To760TokensAtABudgetOfTheModelsExperts) {
    keel_active_variant.variant = KEEL_VARIANT_FLASH;  // Flash's bounds over the file's 128 experts
    // Each refused case breaks one condition: 1 and 761 tokens lie just outside the bounds, and a
    // budget of 127 is one short of the model's 128 experts. Forcing lifts the upper bound only,
    // so 761 tokens pass but 1 token still does not. A maximum of 0 turns the path off.
    const struct {
        const char* name;
        u32 budget, tokens;
        const char* max;
        const char* force;
        bool quality, want;
    } cases[] = {
        {"1 token", 128, 1, nullptr, nullptr, false, false},
        {"2 tokens", 128, 2, nullptr, nullptr, false, true},
        {"760 tokens", 200, 760, nullptr, nullptr, false, true},
        {"761 tokens", 128, 761, nullptr, nullptr, false, false},
        {"forced past the bound", 128, 761, nullptr, "", false, true},
        {"forced, 1 token", 128, 1, nullptr, "", false, false},
        {"MAX 0", 128, 2, "0", nullptr, false, false},
        {"budget below the experts", 127, 2, nullptr, nullptr, false, false},
        {"quality", 128, 2, nullptr, nullptr, true, false},
    };
    // The quality mode is process-wide, so it is saved here and put back after the loop; later
    // checks and tests must not inherit a case's value.
    const int quality = keel_gpu_modes().quality_mode;
    for (const auto& c : cases) {
        // The expert budget is set anew for each case, because it is part of what the choice
        // depends on.
        stream(c.budget);
        base::Switches sw = base::switches();
        sw.keel_stream_prefill_batch_addr_max = c.max ? std::optional<std::string>(c.max) : std::nullopt;
        // Forcing goes by presence: the empty text in the table is not null and so counts as
        // forced, while nullptr leaves it off.
        sw.keel_stream_prefill_batch_addr = c.force != nullptr;
        const base::ScopedSwitches scoped(sw);
        keel_gpu_modes().quality_mode = c.quality;
        EXPECT_EQ(keel_gpu_graph_stream_prefill_batch_selected_addr_enabled(&graph_, &weights_, c.tokens), c.want) << c.name;
    }
    keel_gpu_modes().quality_mode = quality;
    // Two tokens at a budget of 128 were accepted in the table, so the two refusals below come
    // from streaming being off and from the address table being disabled.
    stream(128);
    graph_.ssd_streaming = false;
    EXPECT_FALSE(keel_gpu_graph_stream_prefill_batch_selected_addr_enabled(&graph_, &weights_, 2));
    graph_.ssd_streaming = true;
    const base::ScopedSwitches off(fixtures::switchesWith("KEEL_METAL_DISABLE_STREAMING_EXPERT_ADDR_TABLE", ""));
    EXPECT_FALSE(keel_gpu_graph_stream_prefill_batch_selected_addr_enabled(&graph_, &weights_, 2));
}

TEST_F(GraphStreamPrefillTest, DefaultJobsPreadEachLayerOneLayerAheadAndEveryJobIsJoined) {
    stream(128);
    keel_gpu_stream_prefill_chunk c{};
    // Taken before begin, because begin already starts layer 0's job and its reads must be
    // counted.
    const u64 before = keel_test::rchar();
    ASSERT_TRUE(keel_gpu_stream_prefill_begin(&c, &graph_, &model_, &weights_, 12, true));
    ASSERT_EQ(c.plan.mode, keel_stream_pagein_mode::pread);
    // Layer 0 has no earlier layer to be prepared beside, so its job is queued when the chunk
    // begins.
    EXPECT_TRUE(queued(c, 0));
    u64 bytes = 0;
    // For layer 0, before_layer joins job 0 and leaves job 1 in flight; for layer 1 it joins job 1
    // and leaves job 2. At layer 5 there is no next layer, so the queue is empty.
    for (u32 l = 0; l < 6; ++l) {
        ASSERT_TRUE(keel_gpu_stream_prefill_before_layer(&c, l)) << l;
        bytes += layer_bytes(l);
        // The layer's own job must be finished before its work is encoded, or the GPU could reach
        // pages that are still being read.
        EXPECT_FALSE(queued(c, l)) << "layer " << l << " joined before its encode";
        EXPECT_EQ(queued(c, l + 1), l + 1 < 6) << "layer " << l + 1 << " in flight while layer " << l << " runs";
        EXPECT_EQ(running(c), l + 1 < 6 ? 1u : 0u);
        // While the chunk goes through its layers the static decode map is not marked ready; that
        // happens only in map_head, called after the chunk has ended.
        EXPECT_FALSE(graph_.static_decode_map_ready);
        ASSERT_TRUE(keel_gpu_stream_prefill_after_layer(&c, l));
    }
    ASSERT_TRUE(keel_gpu_stream_prefill_end(&c));
    // A lower bound: the six layers' span bytes must at least have been read, and other reads may
    // add to the counter.
    EXPECT_GE(keel_test::rchar() - before, bytes);
    ASSERT_TRUE(keel_gpu_stream_prefill_map_head(&c));
    EXPECT_TRUE(graph_.static_decode_map_ready);
}

TEST_F(GraphStreamPrefillTest, WithoutOverlapTheNextJobStartsAfterTheLayersBatch) {
    stream(128);
    // Another switch name for the same effect as the PAGEIN_NO_OVERLAP one in the plan cases: it
    // keeps jobs from running beside a layer.
    const base::ScopedSwitches s(fixtures::switchesWith("KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_NO_OVERLAP", ""));
    keel_gpu_stream_prefill_chunk c{};
    ASSERT_TRUE(keel_gpu_stream_prefill_begin(&c, &graph_, &model_, &weights_, 12, false));
    ASSERT_TRUE(keel_gpu_stream_prefill_before_layer(&c, 0));
    // before_layer has joined job 0 and started nothing, so the layer runs with no job next to it.
    EXPECT_EQ(running(c), 0u);
    // The next layer's job is started here, once layer 0's batch is over, and not in before_layer
    // as with overlap.
    ASSERT_TRUE(keel_gpu_stream_prefill_after_layer(&c, 0));
    EXPECT_TRUE(queued(c, 1));
    // A chunk that stops here still joins its job.
    ASSERT_TRUE(keel_gpu_stream_prefill_end(&c));
    EXPECT_EQ(running(c), 0u);
}

TEST_F(GraphStreamPrefillTest, WithThePrepareSwitchOffLayersAreOnlyReadAhead) {
    stream(128);
    // Both are needed for this case: the first takes the jobs away, the second asks for the
    // read-ahead that is left.
    const base::ScopedSwitches s(fixtures::switchesWith(
        {{"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREPARE", ""}, {"KEEL_METAL_ENABLE_STREAMING_READAHEAD", ""}}));
    keel_gpu_stream_prefill_chunk c{};
    const u64 before = keel_test::rchar();
    ASSERT_TRUE(keel_gpu_stream_prefill_begin(&c, &graph_, &model_, &weights_, 12, true));
    // With no mode the queue has nothing to start, so no slot becomes active for any of the six
    // layers.
    EXPECT_FALSE(c.plan.mode);
    for (u32 l = 0; l < 6; ++l) {
        ASSERT_TRUE(keel_gpu_stream_prefill_before_layer(&c, l));
        EXPECT_EQ(running(c), 0u);
    }
    ASSERT_TRUE(keel_gpu_stream_prefill_end(&c));
    // The bound is one layer's bytes rather than zero, which leaves room for small unrelated reads
    // while still catching a single layer read in full.
    EXPECT_LT(keel_test::rchar() - before, layer_bytes(0)) << "no layer was read";
}

TEST_F(GraphStreamPrefillTest, ABatchsPicksAreAdvisedInRunsAndAnIdPastTheExpertsFails) {
    stream(128);
    constexpr u32 kTokens = 2, kUsed = 6;
    graph_.workspace.batch_router_selected = keel_gpu_tensor_alloc(kTokens * kUsed * 4);
    // Overwrites the router's picks from the start of the buffer: 2 tokens of 6 ids. A failing
    // ASSERT in a lambda leaves only the lambda, so the test body would go on.
    const auto plant = [&](std::vector<std::int32_t> ids) {
        ASSERT_NE(keel_gpu_tensor_write(graph_.workspace.batch_router_selected, 0, ids.data(), 4 * ids.size()), 0);
    };
    // Twelve picks but only experts 3, 5 and 6. Without a gap they form two runs, 3 and 5 to 6; a
    // gap of 1 bridges expert 4 into a single run.
    plant({3, 5, 6, 6, 5, 3, 5, 3, 6, 3, 5, 6});
    const struct {
        const char* gap;
        const char* want;
    } cases[] = {{"0", "unique=3 ranges=2 gap=0 "}, {"1", "unique=3 ranges=1 gap=1 "}};
    for (const auto& c : cases) {
        const base::ScopedSwitches s(fixtures::switchesWith({{"KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD", ""},
                                                             {"KEEL_METAL_STREAMING_PREFILL_SELECTED_READAHEAD_PROFILE", ""},
                                                             {"KEEL_METAL_STREAMING_PREFILL_SELECTED_READAHEAD_GAP", c.gap}}));
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(keel_gpu_graph_stream_readahead_selected_experts(&graph_, &model_, &weights_.layers[1], 1, kTokens));
        const std::string line = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(line.starts_with("keel: Metal streaming prefill selected readahead layer=1 tokens=2 ")) << line;
        // The wanted text ends in a space, so gap=1 cannot match a longer number such as gap=10.
        EXPECT_NE(line.find(c.want), std::string::npos) << line;
    }
    // One bad id among good ones must fail the whole call. The upper bound is exclusive: 127 is
    // the last valid expert.
    plant({3, 5, 6, 200, 5, 3, 5, 3, 6, 3, 5, 6});
    const base::ScopedSwitches on(fixtures::switchesWith("KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD", ""));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_gpu_graph_stream_readahead_selected_experts(&graph_, &model_, &weights_.layers[1], 1, kTokens));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal streaming prefill selected expert id 200 is outside 0..128 at layer 1\n");
    // Switched off again, nothing is read.
    const base::ScopedSwitches off(fixtures::switchesWith(
        {{"KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD", ""}, {"KEEL_METAL_DISABLE_STREAMING_PREFILL_SELECTED_READAHEAD", ""}}));
    // The buffer still holds id 200, so success here shows that the picks are not even checked
    // once the disable switch overrides the enable switch.
    EXPECT_TRUE(keel_gpu_graph_stream_readahead_selected_experts(&graph_, &model_, &weights_.layers[1], 1, kTokens));
}

TEST_F(GraphStreamPrefillTest, ThePageInFormPreadsThePickedExpertsAndTheMadviseFormAdvisesItsRuns) {
    stream(128);
    constexpr u32 kTokens = 2, kUsed = 6;
    graph_.workspace.batch_router_selected = keel_gpu_tensor_alloc(kTokens * kUsed * 4);
    const auto plant = [&](std::vector<std::int32_t> ids) {
        ASSERT_NE(keel_gpu_tensor_write(graph_.workspace.batch_router_selected, 0, ids.data(), 4 * ids.size()), 0);
    };
    plant({3, 5, 6, 6, 5, 3, 5, 3, 6, 3, 5, 6});
    using F = keel_gpu_stream_selected_form;
    // Here ranges counts file ranges, one for each run in each of the gate, up and down tensors:
    // two runs give 6, and the single run with expert 4 bridged gives 3. The page-in rows ask for
    // a gap of 1 and 4 threads but still get 6 ranges and 1 thread.
    const struct {
        F form;
        const char* gap;
        const char* threads;
        u32 ranges, threads_run;
        const char* line;
    } cases[] = {
        // The page-in form bridges no gap and runs one thread.
        {F::pagein, "1", "4", 6, 1, "keel: Metal streaming prefill selected page-in layer=1 tokens=2 unique=3 ranges=6 "},
        {F::madvise, "0", "4", 6, 4, "keel: Metal streaming prefill selected madvise layer=1 tokens=2 unique=3 ranges=6 "},
        {F::madvise, "1", "", 3, 8, "keel: Metal streaming prefill selected madvise layer=1 tokens=2 unique=3 ranges=3 "},
        {F::madvise, "1", "1", 3, 1, "keel: Metal streaming prefill selected madvise layer=1 tokens=2 unique=3 ranges=3 "},
    };
    for (const auto& c : cases) {
        const base::ScopedSwitches s(fixtures::switchesWith({{"KEEL_METAL_STREAMING_PREFILL_SELECTED_PAGEIN_PROFILE", ""},
                                                             {"KEEL_METAL_STREAMING_PREFILL_SELECTED_PREPARE_GAP", c.gap},
                                                             {"KEEL_METAL_STREAMING_PREFILL_SELECTED_PREPARE_THREADS", c.threads}}));
        keel_gpu_stream_selected_pagein p{};
        // Read before the start call, since the job's threads may begin reading before that call
        // returns.
        const u64 before = keel_test::rchar();
        ASSERT_TRUE(keel_gpu_graph_stream_pagein_selected_start(&graph_, &model_, &weights_.layers[1], 1, kTokens, c.form, &p));
        // After start the job is in flight and owned by p. It must be joined before p goes out of
        // scope at the end of the pass.
        EXPECT_TRUE(p.job.started);
        EXPECT_EQ(p.job.thread_count, c.threads_run);
        ::testing::internal::CaptureStderr();
        // The profile line is written by the join, when the totals are known, so capturing begins
        // only after the start.
        EXPECT_TRUE(keel_gpu_graph_stream_pagein_selected_join(&p));
        const std::string line = ::testing::internal::GetCapturedStderr();
        const u64 read = keel_test::rchar() - before;
        EXPECT_TRUE(line.starts_with(c.line)) << line;
        EXPECT_NE(line.find(" ok=1\n"), std::string::npos) << line;
        // Checked after the join, along with the byte counts, when no thread can still be changing
        // p.
        EXPECT_EQ(p.ranges, c.ranges);
        EXPECT_FALSE(p.job.started) << "joined";
        if (c.form == F::pagein) {
            EXPECT_EQ(p.bytes, 3 * keel_gpu_test::kExpertBytes);
            // A page-in reads exact byte ranges, so the work done equals the work planned, without
            // rounding.
            EXPECT_EQ(p.done, p.bytes);
            EXPECT_GE(read, p.bytes) << "the picked experts' bytes were read";
            EXPECT_NE(line.find(" touched="), std::string::npos) << line;
        } else {
            // With the gap bridged the run covers experts 3 to 6, four experts' bytes for three
            // picks.
            EXPECT_EQ(p.bytes, (c.ranges == 3 ? 4 : 3) * keel_gpu_test::kExpertBytes) << "a bridged expert is advised too";
            // Advice works on whole pages, so rounding the ranges outward can make the advised
            // total larger than the planned one.
            EXPECT_GE(p.done, p.bytes) << "whole pages advised";
            EXPECT_NE(line.find(" advised="), std::string::npos) << line;
        }
    }
    // An id past the experts fails before any thread starts.
    plant({3, 5, 6, 6, 5, 3, 5, 3, 6, 3, 5, -1});
    keel_gpu_stream_selected_pagein p{};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_gpu_graph_stream_pagein_selected_start(&graph_, &model_, &weights_.layers[1], 1, kTokens, F::pagein, &p));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal streaming prefill selected page-in expert id -1 is outside 0..128 at layer 1\n");
    // The ids are checked before the job is created, so a failed start leaves nothing to join.
    EXPECT_FALSE(p.job.started);
}

TEST_F(GraphStreamPrefillTest, TheSelectedProfileCountsEachLayersDistinctPicksAndSumsThemUp) {
    constexpr u32 kTokens = 2, kUsed = 6;
    graph_.workspace.batch_router_selected = keel_gpu_tensor_alloc(kTokens * kUsed * 4);
    const auto plant = [&](std::vector<std::int32_t> ids) {
        ASSERT_NE(keel_gpu_tensor_write(graph_.workspace.batch_router_selected, 0, ids.data(), 4 * ids.size()), 0);
    };
    keel_gpu_selected_profile p{};
    // Resets the totals before the first layer, as they build up over the layer calls that follow.
    keel_gpu_selected_profile_reset(&p);
    const char* label = "Metal streaming prefill selected profile";
    // Returns the result together with the text written to stderr, so a test can check both the
    // success of a layer and its exact line.
    const auto layer = [&](u32 il) {
        ::testing::internal::CaptureStderr();
        const bool ok = keel_gpu_selected_profile_layer(&p, graph_.workspace.batch_router_selected, &weights_.layers[il], il, kTokens, 128,
                                                        kUsed, label);
        return std::make_pair(ok, ::testing::internal::GetCapturedStderr());
    };
    plant({3, 5, 6, 6, 5, 3, 5, 3, 6, 3, 5, 6});
    const auto [ok1, line1] = layer(1);
    ASSERT_TRUE(ok1);
    // The ratio is distinct picks over experts: 3 / 128 = 0.023. Repeated picks do not raise it.
    EXPECT_EQ(line1, "keel: Metal streaming prefill selected profile layer=1 tokens=2 unique=3/128 selected=0.00 GiB full=0.01 GiB ratio=0.023\n");
    plant({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_TRUE(layer(2).first);
    EXPECT_EQ(p.layers, 2u);
    // Layer 1 adds 3 distinct experts and layer 2 adds 12, so the sum is 15, the minimum 3 and the
    // maximum 12.
    EXPECT_EQ(p.unique_sum, 15u);
    EXPECT_EQ(p.min_unique, 3u);
    EXPECT_EQ(p.max_unique, 12u);
    EXPECT_EQ(p.selected_bytes, 15 * keel_gpu_test::kExpertBytes);
    // Each profiled layer counts its 128 experts in full, whatever was picked, so two layers make
    // 256 experts' bytes.
    EXPECT_EQ(p.full_bytes, 2 * 128 * keel_gpu_test::kExpertBytes);
    // Rows counts single picks, repeats included: 2 layers of 2 tokens with 6 picks each.
    EXPECT_EQ(p.rows, 24u);
    ::testing::internal::CaptureStderr();
    keel_gpu_selected_profile_summary(p, label);
    // The average is 15 / 2 = 7.5, and the ratio is taken over the totals: 15 / 256 = 0.059.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal streaming prefill selected profile summary layers=2 avg_unique=7.5 min_unique=3 max_unique=12 selected=0.00 GiB "
              "full=0.01 GiB ratio=0.059 rows=24\n");
    // 128 is the first id past the end, and it comes last, after eleven valid picks. None of those
    // may reach the totals.
    plant({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 128});
    const auto [bad, line] = layer(3);
    EXPECT_FALSE(bad);
    EXPECT_EQ(line, "keel: Metal streaming prefill selected profile expert id 128 is outside 0..128 at layer 3\n");
    EXPECT_EQ(p.layers, 2u) << "a failed layer adds nothing";
    // Nothing profiled, no summary.
    keel_gpu_selected_profile_reset(&p);
    ::testing::internal::CaptureStderr();
    // With no layers counted there is nothing to average, so the summary stays silent instead of
    // printing a line of zeros.
    keel_gpu_selected_profile_summary(p, label);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace graph_stream_prefill_test
