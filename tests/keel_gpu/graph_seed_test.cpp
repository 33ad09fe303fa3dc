// Seeding a DeepSeek-V4 graph's streaming expert cache on the 128-expert
// streaming file: which layers expect it, the hotlist seeding (a file, the
// built-in table, the skip once the cache holds its preload), the capture
// of a chunk's last router picks on the GPU and the seeding from them; the
// experts seeded are hits afterwards.
#include <algorithm>
#include <fstream>
#include <numeric>
#include <set>
#include <vector>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_seed.h"
#include "keel/gpu/keel_gpu_stream_seed.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "stream_graph_support.h"

namespace graph_seed_test {

using keel_gpu_test::kExpertBytes;

// Lets the seeding tests look straight into the process-wide expert cache and build the layer
// description the cache takes. A test seeds through the graph, checks which ids are present, then
// asks the cache for the same experts and compares the hit and read counters.
class GraphSeedTest : public keel_gpu_test::StreamGraphTest {
protected:
    // Reads the entry's valid flag directly rather than asking the cache for the expert, so
    // looking does not move the hit and miss counters compared later.
    static bool cached(std::uint32_t layer, std::uint32_t expert) { return keel_gpu_stream_cache().entries[layer][expert].valid != 0; }
    // The experts of `layer` found in the cache.
    static std::set<std::uint32_t> cached_ids(std::uint32_t layer) {
        std::set<std::uint32_t> out;
        for (std::uint32_t e = 0; e < keel_stream_experts; ++e)
            if (cached(layer, e)) out.insert(e);
        return out;
    }
    // The fields are filled by position: three tensor offsets but only two sizes, so the order
    // here must follow the struct's declaration. The result refers to the mapping through
    // model_.base.
    keel_gpu_stream_expert_layer descriptor(std::uint32_t layer) const {
        const keel_layer_weights& l = weights_.layers[layer];
        return {model_.base, model_.size, layer, 128, l.ffn_gate_exps->offset, l.ffn_up_exps->offset, l.ffn_down_exps->offset,
                keel_gpu_test::kGateBytes, keel_gpu_test::kDownBytes};
    }
};

TEST_F(GraphSeedTest, LayersExpectSeedingOnlyWhenTheirExpertsStreamThroughTheCache) {
    // Layer 5 is the one exception among the file's six layers: its experts are mapped rather than
    // cached, so there is nothing to seed.
    for (std::uint32_t l = 0; l < 6; ++l) EXPECT_EQ(keel_gpu_graph_seed_layer_expected(&graph_, &weights_.layers[l]), l != 5) << l;
    // Each condition is flipped alone and put back before the next, so a false result can only
    // come from the condition under test.
    graph_.strict = true;
    EXPECT_FALSE(keel_gpu_graph_seed_layer_expected(&graph_, &weights_.layers[0]));
    graph_.strict = false;
    graph_.ssd_streaming = false;
    EXPECT_FALSE(keel_gpu_graph_seed_layer_expected(&graph_, &weights_.layers[0]));
    graph_.ssd_streaming = true;
    // The switches are given the value "0" and still stop the seeding, so what counts is that they
    // are set and not what they say.
    for (const char* off : {"KEEL_METAL_MOE_WRITE_CLAMPED_ACT", "KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION",
                            "KEEL_METAL_DISABLE_IQ2_SELECTED_EXPERT_VIEWS"}) {
        const base::ScopedSwitches s(fixtures::switchesWith(off, "0"));
        EXPECT_FALSE(keel_gpu_graph_seed_layer_expected(&graph_, &weights_.layers[0])) << off;
    }
    // Layer 0 was accepted with the fixture's expert count; one expert fewer is enough to refuse
    // it.
    keel_active_variant.n_expert = 127;
    EXPECT_FALSE(keel_gpu_graph_seed_layer_expected(&graph_, &weights_.layers[0]));
}

TEST_F(GraphSeedTest, AHotlistFileSeedsItsLayersAndTheSeededExpertsAreHits) {
    stream(64);
    const std::string path = (root_ / "hot.txt").string();
    // Five rows hold four distinct pairs, because layer 1 expert 7 comes twice: loaded=4. Layer
    // 5's pair is loaded but not seeded, which leaves layers 1 and 2 and three experts in the log
    // line.
    std::ofstream(path) << "# keel expert hotlist v1\n1 7 9 0.5\n1 100 4 0.25\n2 3 2 0\n5 1 8 1\n1 7 3 0\n";
    const base::ScopedSwitches s(
        fixtures::switchesWith({{"KEEL_METAL_STREAMING_EXPERT_HOTLIST", path.c_str()}, {"KEEL_METAL_STREAMING_EXPERT_HOTLIST_PROFILE", ""}}));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(keel_gpu_graph_seed_from_hotlist(&graph_, &model_, &weights_));
    const std::string line = ::testing::internal::GetCapturedStderr();
    // Only the start of the line is compared, since the time that follows differs from run to run.
    EXPECT_TRUE(line.starts_with("keel: streaming expert hotlist seed source=" + path + " preload=64 loaded=4 layers=2 experts=3 time="))
        << line;
    EXPECT_EQ(cached_ids(1), (std::set<std::uint32_t>{7, 100}));
    EXPECT_EQ(cached_ids(2), (std::set<std::uint32_t>{3}));
    EXPECT_TRUE(cached_ids(5).empty()) << "layer 5's experts are mapped, not cached";
    // The repeated row for expert 7 carries 3; the hotness stays at 9, neither overwritten by 3
    // nor added up to 12.
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][7], 9u);
    // miss_pread counts bytes, so three seeded experts account for three times kExpertBytes. The
    // value is kept to show that the later selection adds nothing to it.
    const std::uint64_t read = keel_gpu_stream_cache().stats.miss_pread;
    EXPECT_EQ(read, 3 * kExpertBytes);
    // A router selection of seeded experts hits and reads nothing.
    const keel_gpu_stream_expert_layer l1 = descriptor(1);
    const std::uint32_t picks[2] = {100, 7};
    const std::uint64_t hits = keel_gpu_stream_cache().stats.hits;
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l1, picks, 2), 1);
    EXPECT_EQ(keel_gpu_stream_cache().stats.hits, hits + 2);
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, read);
}

TEST_F(GraphSeedTest, TheBuiltInTableFillsThePreloadOnceThenSeedingSkips) {
    stream(40);
    // The built-in table is chosen by the variant, so Flash is set while the file's own shape of 6
    // layers by 128 experts stays in force.
    keel_active_variant.variant = KEEL_VARIANT_FLASH;  // the file's layers and experts, Flash's table
    const base::ScopedSwitches s(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_HOTLIST_PROFILE", ""));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(keel_gpu_graph_seed_from_hotlist(&graph_, &model_, &weights_));
    const std::string first = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first.starts_with("keel: streaming expert hotlist seed source=built-in-flash preload=40 loaded=40 layers=")) << first;
    // loaded=40 counts table pairs, including any for layer 5. If 3 of the 40 were layer 5's, 37
    // experts would be cached, hence a bound and not an equality.
    std::uint32_t in_cache = keel_gpu_stream_expert_cache_current_count();
    EXPECT_GT(in_cache, 0u);
    EXPECT_LE(in_cache, 40u);
    EXPECT_TRUE(cached_ids(5).empty());
    // The first pair of the table inside 6 layers of 128 experts is (0, 0).
    EXPECT_TRUE(cached(0, 0));
    // The cache holds less than the preload (layer 5's share is not cached):
    // seed again, then the preload is reached once the cap allows no more.
    graph_.preload_cap = in_cache;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(keel_gpu_graph_seed_from_hotlist(&graph_, &model_, &weights_));
    // The skip line carries no time, so it can be compared whole; preload and current both equal
    // in_cache.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: streaming expert hotlist seed skipped preload=" + std::to_string(in_cache) + " current=" + std::to_string(in_cache) + "\n");
    // Switched off, or asked not to: nothing at all.
    keel_gpu_stream_expert_cache_clear_all();
    graph_.no_hotlist_seeding = true;
    ASSERT_TRUE(keel_gpu_graph_seed_from_hotlist(&graph_, &model_, &weights_));
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
}

TEST_F(GraphSeedTest, ACaptureKeepsTheChunksLastRowsAndSeedsThemAsSelections) {
    stream(200);
    constexpr std::uint32_t kTokens = 30, kUsed = 6;
    // Room for 6 layers of 64 rows of 6 ids at 4 bytes each. A layer's block is 1536 bytes, so
    // layer 2 starts at byte 3072 however many rows are captured.
    graph_.workspace.prefill_seed_selected = keel_gpu_tensor_alloc(6ull * 64 * kUsed * 4);
    graph_.workspace.batch_router_selected = keel_gpu_tensor_alloc(kTokens * kUsed * 4);
    std::vector<std::int32_t> picks(kTokens * kUsed);
    // Gives neighbouring tokens different rows, so a capture off by one row shows. Token 29 picks
    // 75, 94, 113, 4, 23 and 42.
    for (std::uint32_t t = 0; t < kTokens; ++t)
        for (std::uint32_t i = 0; i < kUsed; ++i) picks[t * kUsed + i] = static_cast<std::int32_t>((t * 7 + i * 19) % 128);
    ASSERT_TRUE(keel_gpu_tensor_write(graph_.workspace.batch_router_selected, 0, picks.data(), picks.size() * 4));
    // Filled with -1, which is no expert id, so a slot the capture did not write cannot pass for a
    // pick of expert 0.
    ASSERT_TRUE(keel_gpu_tensor_write(graph_.workspace.prefill_seed_selected, 0, std::vector<std::int32_t>(6 * 64 * kUsed, -1).data(),
                                      6ull * 64 * kUsed * 4));

    struct Case {
        const char* k;
        std::uint32_t rows;
    };
    // The row count is limited by the chunk's 30 tokens, and text that is not a whole number gives
    // 1 row, as does no value. The case of 4 must stay last: the checks after the loop use its
    // captured rows.
    for (const Case c : {Case{"100", 30}, Case{"5x", 1}, Case{nullptr, 1}, Case{"4", 4}}) {
        const base::ScopedSwitches s(
            fixtures::switchesWith({{"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""}, {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K", c.k}}));
        // The capture is encoded into this batch, so the block may be read back only after the
        // commands have ended.
        ASSERT_TRUE(keel_gpu_begin_commands());
        ASSERT_TRUE(keel_gpu_graph_capture_prefill_seed(&graph_, 2, kTokens));
        ASSERT_TRUE(keel_gpu_end_commands());
        EXPECT_EQ(graph_.workspace.prefill_seed_rows, c.rows) << (c.k ? c.k : "unset");
        std::vector<std::int32_t> block(c.rows * kUsed);
        ASSERT_TRUE(keel_gpu_tensor_read(graph_.workspace.prefill_seed_selected, 2ull * 64 * kUsed * 4, block.data(), block.size() * 4));
        // The rows are the chunk's last ones in token order: with 4 rows, the 24 ids of tokens 26
        // to 29.
        EXPECT_EQ(block, std::vector<std::int32_t>(picks.end() - c.rows * kUsed, picks.end())) << (c.k ? c.k : "unset");
    }
    // K 0 captures nothing; without the switch nothing is captured either.
    {
        const base::ScopedSwitches s(
            fixtures::switchesWith({{"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""}, {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K", "0"}}));
        EXPECT_TRUE(keel_gpu_graph_capture_prefill_seed(&graph_, 2, kTokens));
        // The count is still 4 from the last case, yet seeding under K 0 leaves the cache empty:
        // leftover rows are not used.
        EXPECT_EQ(graph_.workspace.prefill_seed_rows, 4u);
        EXPECT_TRUE(keel_gpu_graph_seed_from_prefill(&graph_, &model_, &weights_));
        EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    }
    EXPECT_TRUE(keel_gpu_graph_capture_prefill_seed(&graph_, 2, kTokens));

    // Seeding from the 4 rows captured for layer 2, copied to the other
    // cached layers (layer 5 is not seeded).
    for (std::uint32_t l : {0u, 1u, 3u, 4u}) {
        ASSERT_TRUE(keel_gpu_tensor_write(graph_.workspace.prefill_seed_selected, std::uint64_t{l} * 64 * kUsed * 4,
                                          picks.data() + (kTokens - 4) * kUsed, 4 * kUsed * 4));
    }
    const base::ScopedSwitches s(
        fixtures::switchesWith({{"KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED", ""}, {"KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_PROFILE", ""}}));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(keel_gpu_graph_seed_from_prefill(&graph_, &model_, &weights_));
    const std::string line = ::testing::internal::GetCapturedStderr();
    // Five layers with 4 rows each make rows=20.
    EXPECT_TRUE(line.starts_with("keel: Metal streaming prefill expert-cache seed k=4 layers=5 rows=20 time=")) << line;
    // These 24 ids are all distinct, so five layers need 120 entries, which fit the 200 given to
    // stream().
    std::set<std::uint32_t> want(picks.end() - 4 * kUsed, picks.end());
    for (std::uint32_t l = 0; l < 5; ++l) EXPECT_EQ(cached_ids(l), want) << l;
    EXPECT_TRUE(cached_ids(5).empty());
    // Seeded experts are hits.
    const std::uint64_t hits = keel_gpu_stream_cache().stats.hits, read = keel_gpu_stream_cache().stats.miss_pread;
    const keel_gpu_stream_expert_layer l3 = descriptor(3);
    // The array is one row wide but the count passed is 1, so only the first id, 42, is looked up.
    // Expert 0 was not seeded; reading the padding would change the counters.
    const std::uint32_t again[6] = {static_cast<std::uint32_t>(picks.back()), 0, 0, 0, 0, 0};
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l3, again, 1), 1);
    EXPECT_EQ(keel_gpu_stream_cache().stats.hits, hits + 1);
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, read);
}

}  // namespace graph_seed_test
