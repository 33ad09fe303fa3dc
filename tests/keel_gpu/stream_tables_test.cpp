/*
 * Exercises the address tables through which GPU kernels find streamed expert weights, comparing
 * what kernels read with the bytes of the mapped file. Most tests map a file, start streaming on
 * it, describe a layer and then load experts or prepare a table. The tables are indexed by expert
 * id and hold 64-bit device addresses, with 0 for an id that has none. The cache, its statistics
 * and the mode switches are global state, so the order of calls within a test matters. The path
 * predicates are checked without a file, by setting the cache count directly.
 */
#include <numeric>
#include <regex>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_tables.h"
#include "stream_support.h"

namespace stream_tables_test {

using keel_gpu_test::MappedFile;
using keel_gpu_test::stream_files;
using keel_gpu_test::StreamTest;

// The ASSERT in load returns from load alone, so a failed load is recorded but the calling test
// runs on.
class TablesTest : public StreamTest {
protected:
    // The synchronous load of `ids` of the 384-expert layer as cache layer `layer`.
    static void load(const keel_gpu_stream_expert_layer& l, const std::vector<std::uint32_t>& ids, keel_gpu_stream_expert_entry** entries) {
        std::vector<std::uint64_t> gate, up, down;
        for (std::uint32_t id : ids) {
            // An expert's weights lie at the tensor's offset plus id times the size of one expert.
            // Up uses gate_bytes as its stride, and the load call likewise takes one size for
            // both.
            gate.push_back(l.gate_offset + id * l.gate_bytes);
            up.push_back(l.up_offset + id * l.gate_bytes);
            down.push_back(l.down_offset + id * l.down_bytes);
        }
        // The mask sets one bit per position in ids, not per expert id: three ids give (1 << 3) -
        // 1 = 7. The list must stay shorter than 32 ids, because shifting a 32-bit value by 32 is
        // undefined.
        ASSERT_EQ(keel_gpu_stream_expert_cache_load_selected_missing(l.map_base, l.map_size, l.layer, ids.data(), l.n_expert,
                                                                     static_cast<std::uint32_t>(ids.size()), gate.data(), up.data(), down.data(),
                                                                     l.gate_bytes, l.down_bytes, (1u << ids.size()) - 1, entries),
                  1);
    }
    // The bytes are copied into a host string before both tensors are freed, so the result
    // outlives them. The caller owns nothing afterwards.
    std::string read_through(const std::vector<std::uint32_t>& ids, const keel_gpu_buffer_ref& gate, const keel_gpu_buffer_ref& up,
                             const keel_gpu_buffer_ref& down) {
        keel_gpu_tensor id_tensor = nullptr;
        keel_gpu_tensor out = encode_read(ids, gate, up, down, &id_tensor);
        const std::string bytes = tensor_bytes(out);
        keel_gpu_tensor_free(out);
        keel_gpu_tensor_free(id_tensor);
        return bytes;
    }
    // Reads the table through its host mapping with no bounds check, so id must be below the
    // table's slot count.
    static std::uint64_t slot(const keel_gpu_buffer_ref& table, std::uint32_t id) { return static_cast<const std::uint64_t*>(table->mapped)[id]; }
};

TEST_F(TablesTest, KernelsReadTheFilesBytesThroughEveryTable) {
    MappedFile file(stream_files().layer);
    stream(file, 64);
    const keel_gpu_stream_expert_layer l = file.layer(0, 384, 3);
    // The ids are out of order and include 383, the last of 384, so a table filled by load order
    // rather than by id would give the wrong bytes.
    const std::vector<std::uint32_t> ids = {5, 383, 200};
    keel_gpu_stream_expert_entry* entries[3] = {};
    load(l, ids, entries);
    keel_gpu_stream_tables cache;
    ASSERT_TRUE(keel_gpu_stream_expert_cache_addr_buffers(3, &cache.gate, &cache.up, &cache.down));
    EXPECT_EQ(read_through(ids, cache.gate, cache.up, cache.down), file_heads(file, l, ids));

    // The compact tables are indexed by position in entries: index 0 stands for expert 5, 1 for
    // 383 and 2 for 200. Reading {0, 1, 2} must therefore give the same bytes as reading the real
    // ids through the cache's tables. Slot 3, just past the last entry, must be zero.
    keel_gpu_stream_compact_buffers compact;
    ASSERT_TRUE(keel_gpu_stream_compact_addr_prepare(3, entries, 3, &compact));
    EXPECT_EQ(slot(compact.gate, 3), 0u);
    // The id buffer holds 0 to 5 as little-endian 32-bit values, more than the three entries in
    // use. The explicit length 24 keeps the string from ending at its first zero byte.
    EXPECT_EQ(std::string(static_cast<const char*>(compact.ids->mapped), 24),
              std::string("\0\0\0\0\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0\5\0\0\0", 24));
    EXPECT_EQ(read_through({0, 1, 2}, compact.gate, compact.up, compact.down), file_heads(file, l, ids));

    EXPECT_EQ(keel_gpu_stream_full_expert_addr_table_prepare(l, nullptr, nullptr), 0);  // not switched on
    const base::ScopedSwitches full_tables(fixtures::switchesWith("KEEL_METAL_ENABLE_STREAMING_FULL_EXPERT_ADDR_TABLE", ""));
    keel_gpu_stream_tables full;
    const keel_gpu_stream_full_expert_addr_entry* record = nullptr;
    ASSERT_TRUE(keel_gpu_stream_full_expert_addr_table_prepare(l, &full, &record));
    EXPECT_EQ(full.gate, cache.gate);  // the full table writes the cache's tables
    // Experts 0 and 7 were not loaded above while 383 was, so the full table has to give addresses
    // for experts outside the cache too.
    const std::vector<std::uint32_t> uncached = {0, 7, 383};
    EXPECT_EQ(read_through(uncached, full.gate, full.up, full.down), file_heads(file, l, uncached));
}

TEST_F(TablesTest, AFullTableOfSixteenExpertsLeavesTheRestZero) {
    MappedFile file(stream_files().model);
    stream(file, 64);
    const base::ScopedSwitches full_tables(fixtures::switchesWith("KEEL_METAL_ENABLE_STREAMING_FULL_EXPERT_ADDR_TABLE", ""));
    const keel_gpu_stream_expert_layer l = file.layer(2, 16, 2);
    keel_gpu_stream_tables t;
    const keel_gpu_stream_full_expert_addr_entry* r = nullptr;
    ASSERT_TRUE(keel_gpu_stream_full_expert_addr_table_prepare(l, &t, &r));
    // A view may begin before the tensor, so expert 0's address is the view's device address plus
    // the inner offset. Expert 15 then lies 15 expert sizes further on.
    const std::uint64_t gate = gpu::device_address(*r->gate_view) + r->gate_inner;
    const std::uint64_t down = gpu::device_address(*r->down_view) + r->down_inner;
    EXPECT_EQ(slot(t.gate, 0), gate);
    EXPECT_EQ(slot(t.gate, 15), gate + 15 * l.gate_bytes);
    EXPECT_EQ(slot(t.down, 15), down + 15 * l.down_bytes);
    // The OR of three addresses is zero exactly when all three are. ASSERT stops at the first bad
    // slot instead of reporting hundreds.
    for (std::uint32_t i = 16; i < 384; ++i) ASSERT_EQ(slot(t.gate, i) | slot(t.up, i) | slot(t.down, i), 0u) << i;
    // The copy is taken before the second prepare because that call sets r again; comparing
    // afterwards shows that the view was reused.
    const keel_gpu_buffer_ref kept = r->gate_view;
    ASSERT_TRUE(keel_gpu_stream_full_expert_addr_table_prepare(l, &t, &r));
    EXPECT_EQ(r->gate_view, kept);  // the same tensors: the same views
}

TEST_F(TablesTest, TheValidatorReportsMissesAndInvalidIdsInABatchAndAlone) {
    MappedFile file(stream_files().layer);
    stream(file, 64);
    const keel_gpu_stream_expert_layer l = file.layer(0, 384, 0);
    keel_gpu_stream_expert_entry* entry[1] = {};
    load(l, {5}, entry);
    keel_gpu_stream_tables t;
    ASSERT_TRUE(keel_gpu_stream_expert_cache_addr_buffers(0, &t.gate, &t.up, &t.down));
    // Result masks use the position in this list. Id 5 is loaded, 400 is outside 0..383 and sets
    // bit 1 (value 2), and 9 is in range but not loaded and sets bit 2 (value 4). An invalid id is
    // not counted as a miss as well.
    const std::int32_t ids[3] = {5, 400, 9};
    keel_gpu_tensor id_tensor = keel_gpu_tensor_alloc(12);
    keel_gpu_tensor_write(id_tensor, 0, ids, 12);
    for (bool batch : {true, false}) {
        SCOPED_TRACE(batch);
        if (batch) ASSERT_TRUE(keel_gpu_begin_commands());
        keel_gpu_stream_validation v{};
        ASSERT_TRUE(keel_gpu_stream_expert_cache_validate_selected(id_tensor, t, 384, 3, &v));
        EXPECT_EQ(v.ok, 0u);
        EXPECT_EQ(v.invalid_mask, 2u);
        EXPECT_EQ(v.miss_mask, 4u);
        EXPECT_EQ(std::vector<std::int32_t>(v.ids, v.ids + 6), (std::vector<std::int32_t>{5, 400, 9, -1, -1, -1}));
        EXPECT_EQ(keel_gpu_commands_active() != 0, batch);  // a batch is reopened
        if (batch) ASSERT_TRUE(keel_gpu_end_commands());
    }
    keel_gpu_stream_validation all{};
    // With a count of 1 just the loaded id 5 is examined, so the same tensor now passes, and
    // ids[1] reads -1 although the tensor holds 400 there.
    ASSERT_TRUE(keel_gpu_stream_expert_cache_validate_selected(id_tensor, t, 384, 1, &all));
    EXPECT_EQ(all.ok, 1u);
    EXPECT_EQ(all.ids[1], -1);
    EXPECT_EQ(keel_gpu_stream_expert_cache_validate_selected(id_tensor, t, 384, 7, &all), 0);
    keel_gpu_tensor_free(id_tensor);
}

TEST_F(TablesTest, PathPredicates) {
    ::testing::internal::CaptureStderr();
    keel_gpu_set_ssd_streaming(1);
    ::testing::internal::GetCapturedStderr();
    keel_gpu_set_streaming_expert_cache_budget(100);
    // Three tokens are one short: with 50 of 100 experts cached both predicates still answer 0,
    // and the fourth token turns them on. At 49 the masked path is refused again.
    for (int i = 0; i < 3; ++i) keel_gpu_stream_expert_cache_note_decode_token();
    keel_gpu_stream_cache().count = 50;  // as if 50 experts were cached
    EXPECT_EQ(keel_gpu_stream_expert_addr_table_kernel_requested(), 0);
    EXPECT_EQ(keel_gpu_stream_expert_masked_addr_requested(), 0);
    keel_gpu_stream_expert_cache_note_decode_token();
    EXPECT_EQ(keel_gpu_stream_expert_addr_table_kernel_requested(), 1);
    EXPECT_EQ(keel_gpu_stream_expert_masked_addr_requested(), 1);
    keel_gpu_stream_cache().count = 49;
    EXPECT_EQ(keel_gpu_stream_expert_masked_addr_requested(), 0);
    // The count was set by hand with no entries behind it, so it goes back to 0 before anything
    // else relies on it.
    keel_gpu_stream_cache().count = 0;

    struct Case {
        std::uint32_t budget, tokens, experts, used, gate_type, down_type;
        int enabled;
    };
    // The first row is accepted, and the refused rows at 384 experts each change one value of it:
    // tokens, budget, used experts or gate type. With 256 experts, 300 tokens still pass and 780
    // do not.
    for (const Case& c : {Case{400, 300, 384, 6, 16, 10, 1}, Case{400, 900, 384, 6, 16, 10, 0}, Case{200, 300, 384, 6, 16, 10, 0},
                          Case{400, 1, 384, 6, 16, 10, 0}, Case{400, 300, 256, 6, 16, 10, 1}, Case{400, 780, 256, 6, 16, 10, 0},
                          Case{400, 300, 384, 8, 16, 10, 0}, Case{400, 300, 384, 6, 12, 10, 0}}) {
        keel_gpu_set_streaming_expert_cache_budget(c.budget);
        EXPECT_EQ(keel_gpu_stream_prefill_batch_selected_addr_enabled(c.tokens, c.experts, c.used, c.gate_type, c.down_type), c.enabled)
            << c.budget << " " << c.tokens << " " << c.experts;
    }
    keel_gpu_set_streaming_expert_cache_budget(400);
    {
        // The switch lifts the token limit: 900 tokens were refused in the table above with the
        // same other values. The block ends its effect before the quality checks.
        const base::ScopedSwitches forced(fixtures::switchesWith("KEEL_METAL_ENABLE_STREAMING_PREFILL_BATCH_SELECTED_ADDR", ""));
        EXPECT_EQ(keel_gpu_stream_prefill_batch_selected_addr_enabled(900, 384, 6, 16, 10), 1);
    }
    // Quality mode refuses the call that the first row accepts. It is switched off again so that
    // the last refusal below comes from the token bound.
    keel_gpu_set_quality(1);
    EXPECT_EQ(keel_gpu_stream_prefill_batch_selected_addr_enabled(300, 384, 6, 16, 10), 0);
    keel_gpu_set_quality(0);
    // The number is read up to the first non-digit, giving 250, and 300 tokens then exceed it.
    const base::ScopedSwitches bounded(fixtures::switchesWith("KEEL_METAL_STREAMING_PREFILL_BATCH_SELECTED_ADDR_MAX", "250tokens"));
    EXPECT_EQ(keel_gpu_stream_prefill_batch_selected_addr_auto_max(384), 250u);
    EXPECT_EQ(keel_gpu_stream_prefill_batch_selected_addr_enabled(300, 384, 6, 16, 10), 0);
}

TEST_F(TablesTest, ABatchMakesItsExpertsResidentAndCountsRepeatsAsHits) {
    MappedFile file(stream_files().layer);
    stream(file, 400);
    const keel_gpu_stream_expert_layer l = file.layer(0, 384, 1);
    // 40 tokens all choose expert 7; their other 200 choices are distinct.
    std::vector<std::uint32_t> ids;
    // The distinct ids run from 100 to 299, inside the layer's 384 experts and clear of 7. With
    // expert 7 that makes 201 unique ids among 240 choices.
    std::uint32_t next = 100;
    for (int t = 0; t < 40; ++t) {
        ids.push_back(7);
        for (int k = 0; k < 5; ++k) ids.push_back(next++);
    }
    keel_gpu_tensor id_tensor = keel_gpu_tensor_alloc(4 * ids.size());
    keel_gpu_tensor_write(id_tensor, 0, ids.data(), 4 * ids.size());
    std::vector<keel_gpu_stream_expert_entry*> entries(384);
    keel_gpu_stream_batch_result r{};
    ASSERT_TRUE(keel_gpu_stream_expert_cache_prepare_selected_batch(l, id_tensor, 40, 6, entries.data(), &r));
    EXPECT_EQ(r.unique_count, 201u);
    EXPECT_EQ(r.addressed_count, 201u);
    // Hotness and use count grow with every choice of expert 7, so both reach 40. Its first choice
    // is a miss and the other 39 are hits.
    EXPECT_EQ(keel_gpu_stream_cache().hotness[1][7], 40u);
    EXPECT_EQ(keel_gpu_stream_cache().stats.hits, 39u);
    EXPECT_EQ(entries[0], &keel_gpu_stream_cache().entries[1][7]);
    EXPECT_EQ(entries[0]->use_count, 40u);
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[1], 201u);
    expect_holds(file, l, 7);
    expect_holds(file, l, 299);
    EXPECT_EQ(r.tables.gate, keel_gpu_stream_cache().addr_tables[1][0]);

    // Index 13 is the second choice of the third token, and 384 is one past the last valid id. The
    // refused batch also leaves the layer empty, dropping the 201 experts cached by the batch
    // before it.
    ids[13] = 384;
    keel_gpu_tensor_write(id_tensor, 0, ids.data(), 4 * ids.size());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_stream_expert_cache_prepare_selected_batch(l, id_tensor, 40, 6, entries.data(), &r), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal streaming batch selected expert id 384 is outside 0..383 at layer 1\n");
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[1], 0u);
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    keel_gpu_tensor_free(id_tensor);
}

}  // namespace stream_tables_test
