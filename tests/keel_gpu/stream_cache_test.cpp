/*
 * Exercises the streaming expert cache through its bookkeeping: installs, lookups, budgets,
 * hotness, victim choice, in-flight stamps and address tables. Experts are installed directly in
 * fresh storage, so no test waits for a file read. After each step the tests read the shared cache
 * state itself, which a lookup would alter. An entry can be stamped as in flight only while a
 * command batch is open, so the tests about stamps begin one first.
 */
#include <algorithm>
#include <future>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_storage.h"
#include "stream_support.h"

namespace stream_cache_test {

using keel_gpu_test::kDownBytes;
using keel_gpu_test::kGateBytes;
using keel_gpu_test::StreamTest;

// A layer descriptor over a stand-in mapping: these tests read nothing.
const std::uint8_t fake_map[4096] = {};
// 16 experts per layer, with all gates first, then all ups, then all downs. Up has the size of
// gate, so the ups start 16 gate sizes after the gates and the downs 32 after them. Expert 3's
// gate is at 1000 + 3 * kGateBytes.
keel_gpu_stream_expert_layer fake_layer(std::uint32_t layer) {
    return {fake_map, sizeof fake_map, layer, 16, 1000, 1000 + 16 * kGateBytes, 1000 + 32 * kGateBytes, kGateBytes, kDownBytes};
}

// Wraps the long cache calls so that a test names just a descriptor and an expert.
class CacheTest : public StreamTest {
protected:
    void on(std::uint32_t budget) {
        ::testing::internal::CaptureStderr();
        // Streaming is switched on before the budget is set. Whatever the two calls print is
        // dropped here, so later captures hold only the text of the step under test.
        keel_gpu_set_ssd_streaming(1);
        keel_gpu_set_streaming_expert_cache_budget(budget);
        ::testing::internal::GetCapturedStderr();
    }
    // Installs expert `id` of `l` in fresh storage, as a finished load would
    // (after noting the expert size, as every caller does first).
    keel_gpu_stream_expert_entry* put(const keel_gpu_stream_expert_layer& l, std::uint32_t id) {
        // The first noted size is the one the cache works with from then on; another size is
        // declined.
        EXPECT_TRUE(keel_gpu_stream_expert_cache_note_expert_size(l.gate_bytes, l.down_bytes));
        keel_gpu_stream_expert_buffers b;
        // Fills b with storage for one expert, which the install below hands to the entry.
        EXPECT_TRUE(keel_gpu_stream_expert_cache_prepare_load_buffers(l.layer, id, l.layer, nullptr, 0, l.gate_bytes, l.down_bytes, false, &b));
        return keel_gpu_stream_expert_cache_install_loaded(l.map_base, l.map_size, l.layer, id, l.gate_offset + id * l.gate_bytes,
                                                           l.up_offset + id * l.gate_bytes, l.down_offset + id * l.down_bytes,
                                                           l.gate_bytes, l.down_bytes, b);
    }
    // The gate size can be overridden to ask for an expert of another size. The offsets still come
    // from the descriptor, so the size is the one thing that differs.
    keel_gpu_stream_expert_entry* peek(const keel_gpu_stream_expert_layer& l, std::uint32_t id, std::uint64_t gate_bytes = kGateBytes) {
        return keel_gpu_stream_expert_cache_peek(l.map_base, l.map_size, l.layer, id, l.n_expert, l.gate_offset + id * l.gate_bytes,
                                                 l.up_offset + id * l.gate_bytes, l.down_offset + id * l.down_bytes, gate_bytes, l.down_bytes);
    }
    // Reads the table directly. A peek would count as a use and change which entry is oldest.
    static bool cached(std::uint32_t layer, std::uint32_t id) { return keel_gpu_stream_cache().entries[layer][id].valid != 0; }
};

TEST_F(CacheTest, BudgetZeroMissesEveryLookupAndStoresNothing) {
    on(0);
    const keel_gpu_stream_expert_layer l = fake_layer(2);
    EXPECT_EQ(peek(l, 3), nullptr);
    const std::uint32_t ids[2] = {3, 7};
    keel_gpu_stream_expert_entry* entries[2] = {};
    const std::uint64_t gate[2] = {l.gate_offset + 3 * kGateBytes, l.gate_offset + 7 * kGateBytes};
    // The gate offsets serve for all three parts, as nothing gets loaded. This loader returns 0
    // with the cache off, while starting a selected load returns 1.
    EXPECT_EQ(keel_gpu_stream_expert_cache_load_selected_missing(l.map_base, l.map_size, 2, ids, 16, 2, gate, gate, gate, kGateBytes,
                                                                 kDownBytes, 3, entries),
              0);
    EXPECT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, ids, 2), 1);
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    // Lookups with the cache off count neither as hits nor as misses.
    EXPECT_EQ(keel_gpu_stream_cache().stats.hits + keel_gpu_stream_cache().stats.misses, 0u);
}

TEST_F(CacheTest, AnotherExpertSizeIsDeclinedSilently) {
    on(8);
    const keel_gpu_stream_expert_layer l = fake_layer(0);
    // This install settles the expert size for the process state; the calls below differ from it
    // by a byte or two.
    ASSERT_NE(put(l, 1), nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(peek(l, 1, kGateBytes + 1), nullptr);
    // A budget of 0 tells the caller to do without the cache for that size.
    EXPECT_EQ(keel_gpu_stream_expert_cache_budget_for_expert_size(kGateBytes + 1, kDownBytes), 0u);
    EXPECT_EQ(keel_gpu_stream_expert_cache_note_expert_size(kGateBytes, kDownBytes + 2), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(keel_gpu_stream_expert_cache_budget_for_expert_size(kGateBytes, kDownBytes), 8u);
    // The declined sizes must not have dropped or changed the entry already there.
    EXPECT_NE(peek(l, 1), nullptr);
    ::testing::internal::CaptureStderr();
    // An expert is two gate-sized parts and one down. Here that is 2 * (2^63 - 1) + 2 = 2^64, one
    // more than 64 bits can hold.
    EXPECT_EQ(keel_gpu_stream_expert_cache_note_expert_size(UINT64_MAX / 2, 2), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal streaming expert cache byte size overflow\n");
}

TEST_F(CacheTest, VictimsGoByHotnessThenOldestUseAndSpareTheSelectionInItsLayerOnly) {
    // Well above the five experts installed here, so no install evicts anything and each eviction
    // below comes from an explicit prune.
    on(30);
    const keel_gpu_stream_expert_layer a = fake_layer(4), b = fake_layer(9);
    for (std::uint32_t id : {0u, 1u, 2u, 3u}) ASSERT_NE(put(a, id), nullptr);
    ASSERT_NE(put(b, 2), nullptr);
    const std::uint32_t hot[2] = {0, 3};
    keel_gpu_stream_expert_cache_note_selected_hotness(4, hot, 2);  // 1 and 2 stay coldest in layer 4
    ASSERT_NE(peek(a, 1), nullptr);                                 // 1 used after 2: 2 is older
    const std::uint32_t selection[1] = {2};
    // Layer 4 keeps at most 3: its oldest cold expert goes.
    keel_gpu_stream_expert_cache_prune_layer(4, 3, 1, nullptr, 0);
    EXPECT_FALSE(cached(4, 2));
    EXPECT_TRUE(cached(4, 1));
    // Expert 2 comes back as the most recently used of the cold ones.
    ASSERT_NE(put(a, 2), nullptr);
    // With 2 selected in layer 4 it is spared there; layer 9's expert 2 (as
    // cold, installed earlier) is not.
    keel_gpu_modes().stream_cache_budget = 4;
    // Five entries against a budget of 4. Experts 0 and 3 are hot and 2 is spared in layer 4,
    // which leaves expert 1 there and layer 9's expert 2. The latter was installed before the peek
    // at expert 1, so it is older and goes.
    keel_gpu_stream_expert_cache_prune_global(4, selection, 1);
    EXPECT_TRUE(cached(4, 2));
    EXPECT_FALSE(cached(9, 2));
    EXPECT_TRUE(cached(4, 1));
    // Now one more has to go, and expert 1 is the coldest that isn't spared.
    keel_gpu_modes().stream_cache_budget = 3;
    keel_gpu_stream_expert_cache_prune_global(4, selection, 1);
    EXPECT_TRUE(cached(4, 2));
    EXPECT_FALSE(cached(4, 1));
    // The three are layer 4's expert 2, layer 9's expert 2 and layer 4's expert 1. Experts 0, 2
    // and 3 of layer 4 remain.
    EXPECT_EQ(keel_gpu_stream_cache().stats.evictions, 3u);
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 3u);
}

// The victim rule written out plainly: every candidate sorted by hotness,
// use sequence and scan position.
keel_gpu_stream_victims reference_victims(const keel_gpu_stream_victim_query& q, std::uint32_t wanted) {
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    // Tuples compare from left to right, so the field order is the rule: lowest hotness, then
    // lowest use sequence, then layer and expert, which also identify the victim.
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t>> ranked;
    // A layer number at or past the end means the whole cache.
    const bool one_layer = q.only_layer < keel_stream_layers;
    for (std::uint32_t l = 0; l < keel_stream_layers; ++l) {
        for (std::uint32_t e = 0; e < keel_stream_experts; ++e) {
            const keel_gpu_stream_expert_entry& entry = c.entries[l][e];
            // The expert limit applies only to a one-layer query; a scan of the whole cache
            // ignores it.
            if (entry.valid == 0 || (one_layer && (l != q.only_layer || e >= q.expert_limit))) continue;
            // An excluded id protects that expert in the exclusion layer alone, not the same
            // number in other layers.
            if (l == q.exclusion_layer && std::count(q.exclusion_ids, q.exclusion_ids + q.exclusion_count, e) != 0) continue;
            // Storage can be reused only if both sizes match.
            if (q.same_storage && (entry.gate_bytes != q.gate_bytes || entry.down_bytes != q.down_bytes)) continue;
            if (keel_gpu_stream_entry_in_flight(entry)) continue;
            ranked.emplace_back(c.hotness[l][e], c.use_sequences[l][e], l, e);
        }
    }
    std::sort(ranked.begin(), ranked.end());
    keel_gpu_stream_victims v{};
    // The count is the smallest of three: what was asked for, 8, and the candidates found. Asking
    // for 9 with 12 candidates gives 8, and with none v stays zeroed.
    for (; v.count < std::min<std::size_t>({wanted, 8, ranked.size()}); ++v.count) {
        v.layer[v.count] = std::get<2>(ranked[v.count]);
        v.expert[v.count] = std::get<3>(ranked[v.count]);
    }
    return v;
}

TEST_F(CacheTest, VictimScansMatchThePlainRuleOverRandomStates) {
    on(keel_stream_max_budget);
    // A fixed seed, so a failure comes back with the same round and query.
    std::mt19937 rng(108);
    auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    // Four layers of 16 experts make 64 places for 300 operations a round, so installs, uses and
    // drops meet on the same entries often.
    const std::uint32_t layers[] = {0, 1, 2, 79};
    // Without an open batch the default branch below could not mark anything as in flight.
    ASSERT_TRUE(keel_gpu_begin_commands());
    for (int round = 0; round < 6; ++round) {
        for (int op = 0; op < 300; ++op) {
            const keel_gpu_stream_expert_layer l = fake_layer(layers[below(4)]);
            const std::uint32_t id = below(16);
            switch (below(6)) {
                case 0: put(l, id); break;
                case 1: peek(l, id); break;
                case 2: keel_gpu_stream_expert_cache_note_selected_hotness(l.layer, &id, 1); break;
                case 3: keel_gpu_stream_expert_cache_clear_entry_internal(l.layer, id, false, nullptr); break;
                case 4:
                    // Now and then 16 decode tokens: every hotness halves.
                    if (below(8) == 0) {
                        for (int t = 0; t < 16; ++t) keel_gpu_stream_expert_cache_note_decode_token();
                    }
                    break;
                default: {
                    keel_gpu_stream_expert_entry* e = &keel_gpu_stream_cache().entries[l.layer][id];
                    // The entry may be empty at this point, and just a valid one is marked. A mask
                    // of 0 takes the whole list, here one entry.
                    if (e->valid != 0) keel_gpu_stream_expert_cache_mark_entries_inflight(&e, 1, 0);
                }
            }
        }
        for (int query = 0; query < 40; ++query) {
            const std::uint32_t exclusion[3] = {below(16), below(16), below(16)};
            const bool one_layer = below(2) == 0;
            // Mixes the edge cases: 0 to 3 excluded ids that may repeat, a down size that no entry
            // has in a third of the queries, one layer or the whole cache, and an expert limit
            // from 0 to 16.
            const keel_gpu_stream_victim_query q{layers[below(4)], exclusion, below(4), below(2) == 0, kGateBytes,
                                                 below(3) == 0 ? kDownBytes + 1 : kDownBytes, one_layer ? layers[below(4)] : keel_stream_layers,
                                                 below(17)};
            const std::uint32_t wanted = below(10);
            const keel_gpu_stream_victims got = keel_gpu_stream_find_victims(q, wanted), want = reference_victims(q, wanted);
            // Stops on a different count, as the loop below would otherwise compare unused places.
            ASSERT_EQ(got.count, want.count) << "round " << round << " query " << query;
            for (std::uint32_t k = 0; k < want.count; ++k) {
                EXPECT_EQ(got.layer[k], want.layer[k]) << "round " << round << " query " << query << " victim " << k;
                EXPECT_EQ(got.expert[k], want.expert[k]) << "round " << round << " query " << query << " victim " << k;
            }
        }
        // Clearing the hotness makes many entries equal, so the use sequence decides more often in
        // the last two rounds.
        if (round == 3) keel_gpu_stream_expert_cache_reset_route_hotness();
        // Half the rounds begin with nothing in flight.
        if (round % 2 == 0) {
            // Rounds 1, 3 and 5 start after a flush; rounds 2 and 4 carry over the marks of the
            // round before.
            ASSERT_TRUE(keel_gpu_flush_commands());
        }
    }
    EXPECT_TRUE(keel_gpu_end_commands());
}

TEST_F(CacheTest, HotnessHalvesEverySixteenTokensAndALateUpdateCatchesUp) {
    on(8);
    keel_gpu_stream_expert_cache_note_decode_token();  // sets the ageing mark
    const std::uint32_t ids[1] = {5};
    for (int i = 0; i < 8; ++i) keel_gpu_stream_expert_cache_note_selected_hotness(1, ids, 1);
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][5], 8u);
    // Moving the counter by hand skips the ageing that a noted token would do, so the next hotness
    // update has to make up for it.
    keel_gpu_stream_cache().decode_tokens += 32;  // 32 tokens counted without ageing
    keel_gpu_stream_expert_cache_note_selected_hotness(1, ids, 1);
    // Two periods of 16 tokens passed: 8 becomes 4, then 2, and the new selection makes it 3.
    // Adding before ageing would give 9 / 4 = 2.
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][5], 8u / 4 + 1);
    // Fifteen tokens are one short of a period, so nothing changes until the next one. Then 3 / 2
    // rounds down to 1.
    for (int i = 0; i < 15; ++i) keel_gpu_stream_expert_cache_note_decode_token();
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][5], 3u);
    keel_gpu_stream_expert_cache_note_decode_token();
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][5], 1u);
    // An id past the table must be passed over and not written out of bounds.
    const std::uint32_t out_of_range[1] = {384};
    keel_gpu_stream_expert_cache_note_selected_hotness(1, out_of_range, 1);
    keel_gpu_stream_expert_cache_reset_route_hotness();
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][5], 0u);
}

TEST_F(CacheTest, EntriesInTheOpenBatchAreNeitherPrunedNorReplaced) {
    on(3);
    const keel_gpu_stream_expert_layer l = fake_layer(3);
    keel_gpu_stream_expert_entry* held[2] = {put(l, 0), put(l, 1)};
    ASSERT_NE(put(l, 2), nullptr);
    // With no batch open there is no serial to stamp with, so the call returns 0.
    EXPECT_EQ(keel_gpu_stream_expert_cache_mark_entries_inflight(held, 2, 0), 0);  // no buffer is recording
    ASSERT_TRUE(keel_gpu_begin_commands());
    // The mask picks expert 0 alone; expert 1 stays free to be evicted.
    ASSERT_EQ(keel_gpu_stream_expert_cache_mark_entries_inflight(held, 2, 0b01), 1);
    keel_gpu_modes().stream_cache_budget = 1;
    // The layer is over its limit but its one candidate is stamped, so the prune gives up and
    // leaves all three entries.
    keel_gpu_stream_expert_cache_prune_layer(3, 1, 1, nullptr, 0);  // expert 0 is the layer's only candidate
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[3], 3u);
    // The budget is 1. Experts 1 and 2 go, and expert 0 stays because of its stamp.
    keel_gpu_stream_expert_cache_prune_global(3, nullptr, 0);
    EXPECT_TRUE(cached(3, 0));
    EXPECT_FALSE(cached(3, 1));
    EXPECT_FALSE(cached(3, 2));

    // On the service thread: storage passes it over and an install over it declines.
    auto install_over = [&](const keel_gpu_stream_expert_buffers& b) {
        // The offsets 1, 2 and 3 differ from those of the descriptor, so the gate offset shows
        // which install an entry came from.
        return keel_gpu_stream_expert_cache_install_loaded(l.map_base, l.map_size, 3, 0, 1, 2, 3, kGateBytes, kDownBytes, b);
    };
    keel_gpu_stream_expert_buffers b;
    // Needs a thread of its own, since the cache treats the thread that registers itself as the
    // service thread differently. That thread must not flush a batch the main thread is recording.
    auto service = std::async(std::launch::async, [&] {
        keel_gpu_stream_expert_cache_note_service_thread();
        const bool stored = keel_gpu_stream_expert_cache_prepare_load_buffers(3, 5, 3, nullptr, 0, kGateBytes, kDownBytes, true, &b) != 0;
        // The declined install leaves b as it was filled, and the main thread uses it again below.
        // Waiting on the future first keeps the two from touching b at once.
        return stored && install_over(b) == nullptr;
    });
    EXPECT_TRUE(service.get());
    EXPECT_TRUE(cached(3, 0));
    EXPECT_EQ(keel_gpu_stream_cache().entries[3][0].gate_offset, l.gate_offset);
    // The service thread must have left the open batch alone.
    EXPECT_TRUE(keel_gpu_commands_active());
    // On this thread the install flushes the batch, waits, and replaces it.
    const std::uint64_t stamp = held[0]->batch_stamp;
    keel_gpu_stream_expert_entry* replaced = install_over(b);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->gate_offset, 1u);
    // The stamp was read before the install. A completed serial that has reached it shows that the
    // work using the old entry was finished before the replacement.
    EXPECT_GE(keel_gpu_completed_serial(), stamp);
    // The flush opens a new batch, so the caller can go on recording.
    EXPECT_TRUE(keel_gpu_commands_active());
    EXPECT_TRUE(keel_gpu_end_commands());
}

TEST_F(CacheTest, InFlightStampsFollowTheMaskRules) {
    on(4);
    const keel_gpu_stream_expert_layer l = fake_layer(0);
    // The gap in the middle lets the cases tell a null entry that is selected from one that is
    // masked out.
    keel_gpu_stream_expert_entry* e[3] = {put(l, 0), nullptr, put(l, 2)};
    ASSERT_TRUE(keel_gpu_begin_commands());
    struct Case {
        std::uint32_t count, mask;
        int result;
    };
    // No entries give 0. A mask of 0 means the whole list, which then fails on the null. 0b101
    // steps around the null and 0b010 picks nothing else. In the last case bit 2 lies past the
    // count of 1, and the result is still 1.
    for (const Case& c : {Case{0, 0, 0}, Case{3, 0, 0}, Case{3, 0b101, 1}, Case{3, 0b010, 0}, Case{1, 0b100, 1}}) {
        EXPECT_EQ(keel_gpu_stream_expert_cache_mark_entries_inflight(e, c.count, c.mask), c.result) << c.count << " " << c.mask;
    }
    EXPECT_TRUE(keel_gpu_stream_entry_in_flight(*e[0]));
    EXPECT_TRUE(keel_gpu_end_commands());
    // The stamp itself isn't cleared here: the entry stops being in flight because its batch has
    // completed.
    EXPECT_FALSE(keel_gpu_stream_entry_in_flight(*e[0]));
    // A wrap of the serial numbering forgets every stamp.
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_stream_expert_cache_mark_entries_inflight(e, 1, 0), 1);
    // The flush uses up the last serial, so numbering starts over. An old stamp would then compare
    // wrongly with the new serials, which is why it is set back to 0, meaning none.
    keel_gpu_set_next_serial_for_testing(UINT64_MAX);
    EXPECT_TRUE(keel_gpu_flush_commands());
    EXPECT_EQ(e[0]->batch_stamp, 0u);
    EXPECT_TRUE(keel_gpu_end_commands());
}

TEST_F(CacheTest, AddressSlotsFollowInstallsAndDrops) {
    on(4);
    const keel_gpu_stream_expert_layer l = fake_layer(6);
    keel_gpu_stream_expert_entry* e = put(l, 7);
    ASSERT_NE(e, nullptr);
    keel_gpu_buffer_ref tables[3];
    ASSERT_TRUE(keel_gpu_stream_expert_cache_addr_buffers(6, &tables[0], &tables[1], &tables[2]));
    // Each table is an array of 64-bit device addresses indexed by expert: table 0 for gates, 1
    // for ups, 2 for downs.
    auto slot = [&](int k, std::uint32_t id) { return static_cast<const std::uint64_t*>(tables[k]->mapped)[id]; };
    // Parts may start inside a larger buffer, so the slot holds the buffer's address plus the
    // part's offset in it.
    EXPECT_EQ(slot(0, 7), gpu::device_address(*e->gate) + e->gate_in);
    EXPECT_EQ(slot(1, 7), gpu::device_address(*e->up) + e->up_in);
    EXPECT_EQ(slot(2, 7), gpu::device_address(*e->down) + e->down_in);
    // 0 marks an expert that isn't cached.
    EXPECT_EQ(slot(0, 6), 0u);
    keel_gpu_stream_expert_cache_clear_layer(6);
    // A slot left behind after the drop would point a kernel at storage that may be reused.
    EXPECT_EQ(slot(0, 7), 0u);
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[6], 0u);
    {
        // Limited to this scope, so the switch is back to its earlier state once the install is
        // done.
        const base::ScopedSwitches no_tables(fixtures::switchesWith("KEEL_METAL_DISABLE_STREAMING_EXPERT_ADDR_TABLE", ""));
        ASSERT_NE(put(l, 8), nullptr);
    }
    // The expert was installed, but with the tables switched off its slot isn't written.
    EXPECT_EQ(slot(0, 8), 0u);
}

}  // namespace stream_cache_test
