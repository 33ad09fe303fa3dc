/*
 * Runs a streamed expert cache through whole decode steps and checks both what the GPU read and
 * what the memory report prints. A seeded generator picks the experts, so a run can be repeated.
 * Each step opens one command batch, takes every layer through peek, load, address table and
 * prune, encodes a read for it, and compares the bytes with the model file only after the batch
 * has ended. Both tests share that path and then look at the cache's global counters, the second
 * one through the text of the report.
 */
#include <random>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_memory_report.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "stream_support.h"

namespace stream_chain_test {

using keel_gpu_test::MappedFile;
using keel_gpu_test::stream_files;
using keel_gpu_test::StreamTest;

// One step asks for 6 layers x 6 experts = 36 distinct pairs against a budget of 20, so the cache
// cannot keep a whole step, while the 6 experts of a single layer fit easily.
constexpr std::uint32_t kLayers = 6, kUsed = 6, kExperts = 16, kBudget = 20;

// Six distinct experts of sixteen, from a seeded generator.
std::vector<std::uint32_t> selection(std::mt19937& rng) {
    std::vector<std::uint32_t> all(kExperts);
    for (std::uint32_t i = 0; i < kExperts; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(kUsed);
    return all;
}

// Eight decode steps over six layers, each layer as the routed-expert
// operations drive the cache, in one batch per step whose kernels read the
// selected experts through the layer's address tables.
class ChainTest : public StreamTest {
protected:
    // Returns void because the ASSERT macros leave the function with a plain return. They end this
    // function only, not the test that called it.
    void decode_steps(MappedFile& file) {
        std::mt19937 rng(108);
        for (int step = 0; step < 8; ++step) {
            SCOPED_TRACE(step);
            ASSERT_TRUE(keel_gpu_begin_commands());
            keel_gpu_stream_expert_cache_note_decode_token();
            // Output and id tensors are kept until the batch has ended, since the outputs hold
            // nothing to compare before then.
            std::vector<std::pair<keel_gpu_tensor, keel_gpu_tensor>> reads;
            std::vector<std::string> want;
            for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
                const keel_gpu_stream_expert_layer l = file.layer(layer, kExperts, layer);
                const std::vector<std::uint32_t> ids = selection(rng);
                ASSERT_EQ(keel_gpu_stream_expert_cache_budget_for_expert_size(l.gate_bytes, l.down_bytes), kBudget);
                keel_gpu_stream_expert_cache_note_selected_hotness(layer, ids.data(), kUsed);
                keel_gpu_stream_expert_entry* entries[kUsed] = {};
                std::uint64_t gate[kUsed], up[kUsed], down[kUsed];
                std::uint32_t missing = 0;
                for (std::uint32_t i = 0; i < kUsed; ++i) {
                    // Experts lie back to back in each tensor, so expert 3's gate starts at
                    // gate_offset + 3 * gate_bytes. Gate and up share one size; down has its own.
                    gate[i] = l.gate_offset + ids[i] * l.gate_bytes;
                    up[i] = l.up_offset + ids[i] * l.gate_bytes;
                    down[i] = l.down_offset + ids[i] * l.down_bytes;
                    entries[i] = keel_gpu_stream_expert_cache_peek(l.map_base, l.map_size, layer, ids[i], kExperts, gate[i], up[i], down[i],
                                                                   l.gate_bytes, l.down_bytes);
                    // Bit i stands for the position in the selection, not for the expert id: with
                    // ids {9, 2, ...} and only expert 2 absent, the mask is 0b10.
                    if (entries[i] == nullptr) missing |= 1u << i;
                }
                // The early load starts after the mask was taken, so experts it is already reading
                // still count as missing, and the load that follows finishes it and fills their
                // entries.
                ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, ids.data(), kUsed), 1);
                ASSERT_EQ(keel_gpu_stream_expert_cache_load_selected_missing(l.map_base, l.map_size, layer, ids.data(), kExperts, kUsed, gate, up,
                                                                             down, l.gate_bytes, l.down_bytes, missing, entries),
                          1);
                for (std::uint32_t i = 0; i < kUsed; ++i) {
                    ASSERT_NE(entries[i], nullptr);
                    const keel_gpu_stream_expert_entry& e = *entries[i];
                    // Table slots go by layer and expert id, and have to be set before the kernel
                    // that looks its experts up through them runs.
                    ASSERT_TRUE(keel_gpu_stream_expert_cache_set_addr_slot(layer, ids[i], {e.gate, e.up, e.down, e.gate_in, e.up_in, e.down_in}));
                }
                // Both prunes receive the selection just loaded, because the read encoded below
                // still needs those experts. The budget is checked after the second one.
                keel_gpu_stream_expert_cache_prune_layer(layer, kExperts, kUsed, ids.data(), kUsed);
                keel_gpu_stream_expert_cache_prune_global(layer, ids.data(), kUsed);
                EXPECT_LE(keel_gpu_stream_expert_cache_current_count(), kBudget);
                // The batch stays open over all layers, so later layers load and prune while this
                // layer's read may not have run yet. A slot refilled too early would show up as
                // wrong bytes in the comparison after the batch.
                ASSERT_TRUE(keel_gpu_stream_expert_cache_mark_entries_inflight(entries, kUsed, 0));
                keel_gpu_buffer_ref tables[3];
                ASSERT_TRUE(keel_gpu_stream_expert_cache_addr_buffers(layer, &tables[0], &tables[1], &tables[2]));
                keel_gpu_tensor id_tensor = nullptr;
                keel_gpu_tensor out = encode_read(ids, tables[0], tables[1], tables[2], &id_tensor);
                reads.emplace_back(out, id_tensor);
                want.push_back(file_heads(file, l, ids));
            }
            ASSERT_TRUE(keel_gpu_end_commands());
            for (std::size_t k = 0; k < reads.size(); ++k) {
                // One read is pushed per layer, in order, so k is also the layer number.
                EXPECT_EQ(tensor_bytes(reads[k].first), want[k]) << "layer " << k;
                keel_gpu_tensor_free(reads[k].first);
                keel_gpu_tensor_free(reads[k].second);
            }
        }
    }
};

// Evictions are forced by the first step's 36 pairs against 20 places. Over eight steps a layer
// makes 48 picks from 16 experts, so experts do come up again and hits are possible.
TEST_F(ChainTest, DecodeStepsReadTheFileThroughTheCacheWithinItsBudget) {
    MappedFile file(stream_files().model);
    stream(file, kBudget);
    decode_steps(file);
    EXPECT_GT(keel_gpu_stream_cache().stats.evictions, 0u);
    EXPECT_GT(keel_gpu_stream_cache().stats.hits, 0u);
}

// The memory report after the chain: the cache line holds the cache's
// figures, the timing lines the loads, a layer line each layer.
TEST_F(ChainTest, TheMemoryReportAfterTheChainShowsItsFigures) {
    const base::ScopedSwitches timing(
        fixtures::switchesWith({{"KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", ""}, {"KEEL_METAL_STREAMING_EXPERT_LAYER_STATS", ""}}));
    MappedFile file(stream_files().model);
    stream(file, kBudget);
    decode_steps(file);
    // A reference, not a copy: the counters are read after the report was printed, with no load in
    // between.
    const keel_gpu_stream_expert_stats& s = keel_gpu_stream_cache().stats;
    ::testing::internal::CaptureStderr();
    keel_gpu_print_memory_report("after the chain");
    const std::string text = ::testing::internal::GetCapturedStderr();
    char cache[256];
    std::snprintf(cache, sizeof cache, "budget=%u experts entries=%u ", kBudget, keel_gpu_stream_expert_cache_current_count());
    EXPECT_NE(text.find(cache), std::string::npos) << text;
    // The text that follows a number is part of the search, so that misses=12 cannot match a
    // report saying misses=120. The trailing spaces below do the same.
    const std::string figures = "hits=" + std::to_string(s.hits) + " misses=" + std::to_string(s.misses);
    EXPECT_NE(text.find(figures + " hit_rate="), std::string::npos) << text;
    EXPECT_NE(text.find("evictions=" + std::to_string(s.evictions) + " "), std::string::npos) << text;
    EXPECT_GT(s.misses, 0u);
    const std::string loads = "load_calls=" + std::to_string(keel_gpu_stream_timing().load_calls) + " ";
    EXPECT_GT(keel_gpu_stream_timing().load_calls, 0u);
    const std::size_t total = text.find("keel:   streaming expert timing total ");
    const std::size_t delta = text.find("keel:   streaming expert timing delta ");
    ASSERT_NE(total, std::string::npos) << text;
    ASSERT_NE(delta, std::string::npos) << text;
    // This order is what gives the last search its meaning: started at the delta line, it cannot
    // be satisfied by the total line before it.
    EXPECT_LT(total, delta);
    EXPECT_NE(text.find(loads, total), std::string::npos);
    EXPECT_NE(text.find(loads, delta), std::string::npos) << "the first report's delta is the total";
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
        EXPECT_NE(text.find("keel:     layer=" + std::to_string(layer) + " layer_slots=384 cached="), std::string::npos) << layer;
    }
    // Layers 0 to 5 were used, so 6 is the first number that must have no line.
    EXPECT_EQ(text.find("keel:     layer=" + std::to_string(kLayers) + " "), std::string::npos);
}

}  // namespace stream_chain_test
