/*
 * Runs a one-token mixture-of-experts call on the GPU twice over, straight from the mapped model
 * and then with expert streaming on, and requires bit-identical outputs. The fixture owns the
 * mapping and one set of tensors that each call reuses, so a result must be read before the next
 * call overwrites it. A helper submits six expert ids and records the dispatched kernels and the
 * stderr text, from which the tests tell which path ran. Reference outputs are taken before
 * streaming starts, and environment switches take effect through an explicit reread.
 */
#include <cmath>
#include <cstring>
#include <optional>

#include "keel/gpu/keel_gpu_moe.h"
#include "stream_support.h"

namespace moe_stream_test {

using keel_gpu_test::MappedFile;
using keel_gpu_test::stream_files;

// The streaming model's block-2 experts (IQ2_XXS gate and up, Q2_K down)
// through the one-token routed MoE, with and without the expert cache.
class MoeStream : public keel_gpu_test::StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        file.emplace(stream_files().model);
        ASSERT_TRUE(keel_gpu_set_model_map_range(file->base(), file->size(), 0, file->size(), 0));
        layer = file->layer(2, 16, 2);
        x = keel_gpu_tensor_alloc(4 * 256);
        // Six slots per call: one 32-bit id and one float weight each, while the scratch tensors
        // hold 256 floats for each slot.
        ids = keel_gpu_tensor_alloc(4 * 6);
        weights = keel_gpu_tensor_alloc(4 * 6);
        gate = keel_gpu_tensor_alloc(4 * 6 * 256);
        up = keel_gpu_tensor_alloc(4 * 6 * 256);
        mid = keel_gpu_tensor_alloc(4 * 6 * 256);
        down_out = keel_gpu_tensor_alloc(4 * 6 * 256);
        out = keel_gpu_tensor_alloc(4 * 256);
        // The weights sum to 1 and follow slot order, so a swapped id changes the output. The sine
        // input is the same in each run, which the bit comparisons need.
        std::vector<float> xv(256), wv = {0.3f, 0.2f, 0.2f, 0.1f, 0.1f, 0.1f};
        for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(0.37f * static_cast<float>(i));
        keel_gpu_tensor_write(x, 0, xv.data(), 4 * xv.size());
        keel_gpu_tensor_write(weights, 0, wv.data(), 4 * wv.size());
    }
    // Tensors go first, then the base fixture, and the mapping last, because the GPU side was
    // given its address range in SetUp.
    void TearDown() override {
        for (keel_gpu_tensor t : {x, ids, weights, gate, up, mid, down_out, out}) keel_gpu_tensor_free(t);
        StreamTest::TearDown();
        file.reset();
    }
    // Writes the ids, runs the call and keeps its kernels and stderr for the test to inspect. The
    // returned vector is meant for calls outside a batch; tests that open a batch ignore it and
    // read `out` again after ending the batch.
    std::vector<float> moe(const std::vector<std::int32_t>& selected) {
        keel_gpu_tensor_write(ids, 0, selected.data(), 4 * selected.size());
        std::vector<gpu::TracedDispatch> trace;
        // The trace is a local vector behind a global pointer, so the pointer must be cleared
        // before this function returns.
        gpu::dispatch_trace = &trace;
        ::testing::internal::CaptureStderr();
        // Types 16 and 10 are ggml's numbers for IQ2_XXS and Q2_K. Each expert matrix has 256
        // rows, hence the division by 256 for row bytes; the later 16 and 6 are the experts in the
        // layer and the experts used.
        const int rc = keel_gpu_routed_moe_one_tensor(out, gate, up, mid, down_out, file->base(), file->size(), layer.gate_offset, 10.0f,
                                                     layer.up_offset, layer.down_offset, 16, 10, layer.gate_bytes, layer.gate_bytes / 256,
                                                     layer.down_bytes, layer.down_bytes / 256, 256, 256, 256, ids, weights, 16, 6, x, nullptr,
                                                     layer.layer, false);
        const std::string err = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
        last_err = err;
        gpu::dispatch_trace = nullptr;
        EXPECT_EQ(rc, 1) << err;
        kernels.clear();
        for (const gpu::TracedDispatch& d : trace) kernels.push_back(d.kernel);
        first_kernel = trace.empty() ? "" : trace.front().kernel;
        std::vector<float> v(256);
        EXPECT_TRUE(keel_gpu_tensor_read(out, 0, v.data(), 4 * v.size()));
        return v;
    }
    // Compares bytes, so 0.0 and -0.0 count as different. The length comes from `a`, and `b` must
    // be at least as long.
    static bool same_bits(const std::vector<float>& a, const std::vector<float>& b) { return std::memcmp(a.data(), b.data(), 4 * a.size()) == 0; }
    // Optional so that SetUp can map the file after the base fixture is up and TearDown can unmap
    // it after the base has gone down.
    std::optional<MappedFile> file;
    std::string first_kernel;  // of the last call
    std::vector<std::string> kernels;
    std::string last_err;
    keel_gpu_stream_expert_layer layer{};
    keel_gpu_tensor x, ids, weights, gate, up, mid, down_out, out;
};

TEST_F(MoeStream, ResidentExpertsLoadNothingMissingOnesLoadAndTheBitsStayTheBlobs) {
    const std::vector<std::int32_t> first = {3, 7, 0, 15, 9, 4}, second = {3, 7, 12, 15, 9, 1};
    // Both references are taken before stream() turns the cache on; taken later they would compare
    // the cached path with itself.
    const std::vector<float> blob_first = moe(first), blob_second = moe(second);
    EXPECT_EQ(first_kernel, "kernel_mul_mv_id_iq2_xxs_pair_swiglu_f32");
    stream(*file, 64);
    // Held by reference, so the checks below see the live counter: 6 after the cold call, still 6
    // after the repeat, then 8.
    const keel_gpu_stream_expert_stats& stats = keel_gpu_stream_cache().stats;
    EXPECT_TRUE(same_bits(moe(first), blob_first));
    EXPECT_EQ(first_kernel, "kernel_mul_mv_slots6_iq2_xxs_pair_swiglu_f32");
    EXPECT_EQ(stats.misses, 6u);
    for (std::int32_t id : first) expect_holds(*file, layer, static_cast<std::uint32_t>(id));
    // All six resident: nothing loads.
    EXPECT_TRUE(same_bits(moe(first), blob_first));
    EXPECT_EQ(stats.misses, 6u);
    // Two missing: loaded before the call encodes.
    EXPECT_TRUE(same_bits(moe(second), blob_second));
    // The second list shares 3, 7, 15 and 9 with the first, so just 12 and 1 are new: 6 + 2 = 8.
    EXPECT_EQ(stats.misses, 8u);
    for (std::int32_t id : {12, 1}) expect_holds(*file, layer, static_cast<std::uint32_t>(id));

    // Inside a batch every entry used carries the serial of the batch that
    // records the experts' work (the readback opened it).
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    moe(first);
    // Taken after the call, since the readback inside it replaces the batch opened above; a serial
    // taken earlier would belong to the closed batch.
    const std::uint64_t serial = keel_gpu_recording_serial();
    for (std::int32_t id : first) EXPECT_EQ(keel_gpu_stream_cache().entries[layer.layer][id].batch_stamp, serial) << id;
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    std::vector<float> v(256);
    ASSERT_TRUE(keel_gpu_tensor_read(out, 0, v.data(), 4 * v.size()));
    EXPECT_TRUE(same_bits(v, blob_first));
}

TEST_F(MoeStream, ThreeMissingInAWarmCrowdedCacheSplitAroundTheirLoads) {
    // The two fills load experts 0 to 11 into a budget of 16. In the mixed list slots 0 to 2 are
    // then resident and slots 3 to 5 missing, which gives the masks 0b000111 = 0x07 and 0b111000 =
    // 0x38 in the profile line.
    const std::vector<std::int32_t> fill_a = {0, 1, 2, 3, 4, 5}, fill_b = {6, 7, 8, 9, 10, 11}, mixed = {0, 1, 2, 12, 13, 14};
    const std::vector<float> blob = moe(mixed);
    stream(*file, 16);
    moe(fill_a);
    moe(fill_b);
    // Warm and crowded: past three decode tokens with half the budget held.
    for (int i = 0; i < 4; ++i) keel_gpu_stream_expert_cache_note_decode_token();
    // Half of the 16-entry budget is 8; with fewer entries held the cache would not count as
    // crowded and the split would not be exercised.
    ASSERT_GE(keel_gpu_stream_expert_cache_current_count(), 8u);
    // The resident slots' pair, the flush, then the loaded slots' pair and the sum.
    ::setenv("KEEL_METAL_STREAMING_EXPERT_SPLIT_PROFILE", "1", 1);
    reread_switches();
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    moe(mixed);
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    ::unsetenv("KEEL_METAL_STREAMING_EXPERT_SPLIT_PROFILE");
    reread_switches();
    EXPECT_NE(last_err.find("keel: Metal streaming expert split layer=2 resident=0x07 missing=0x38 resident_submit="), std::string::npos)
        << last_err;
    // The pair kernel runs once for each mask, but the sum runs once, after both halves have
    // filled their slots.
    EXPECT_EQ(kernels, (std::vector<std::string>{"kernel_mul_mv_addr_iq2_xxs_pair_swiglu_masked_f32", "kernel_mul_mv_addr_iq2_xxs_pair_swiglu_masked_f32",
                                                 "kernel_mul_mv_addr_q2_K_sum6_masked_f32"}));
    std::vector<float> v(256);
    ASSERT_TRUE(keel_gpu_tensor_read(out, 0, v.data(), 4 * v.size()));
    EXPECT_TRUE(same_bits(v, blob));
    for (std::int32_t id : {12, 13, 14}) expect_holds(*file, layer, static_cast<std::uint32_t>(id));
}

TEST_F(MoeStream, TheHitValidatorHandsItsIdsToTheAddressKernels) {
    // Running the first list leaves 12 and 1 as the two misses of the second.
    const std::vector<std::int32_t> first = {3, 7, 0, 15, 9, 4}, second = {3, 7, 12, 15, 9, 1};
    const std::vector<float> blob_second = moe(second);
    ::setenv("KEEL_METAL_ENABLE_STREAMING_EXPERT_HIT_VALIDATOR", "1", 1);
    reread_switches();
    stream(*file, 64);
    moe(first);
    // Two of the six missing: the validator's ids, then their loads, inside a batch.
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    moe(second);
    // Fatal on purpose: the next two lines index the vector.
    ASSERT_GE(kernels.size(), 2u);
    EXPECT_EQ(kernels[0], "kernel_stream_expert_cache_validate");
    EXPECT_EQ(kernels[1], "kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32");
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    ::unsetenv("KEEL_METAL_ENABLE_STREAMING_EXPERT_HIT_VALIDATOR");
    reread_switches();
    std::vector<float> v(256);
    ASSERT_TRUE(keel_gpu_tensor_read(out, 0, v.data(), 4 * v.size()));
    EXPECT_TRUE(same_bits(v, blob_second));
    for (std::int32_t id : {12, 1}) expect_holds(*file, layer, static_cast<std::uint32_t>(id));
}

TEST_F(MoeStream, TheSelectedViewsProfileLineFollowsItsLayerFilter) {
    stream(*file, 64);
    // Hides the fixture's `ids` tensor within this test; moe() still writes the tensor. The values
    // reappear in slot order in the expected line.
    const std::vector<std::int32_t> ids = {3, 7, 0, 15, 9, 4};
    const std::string head = "keel: Metal selected views layer=2 path=iq2/q2 mode=stream-cache ids=readback experts=3,7,0,15,9,4 ";
    ::setenv("KEEL_METAL_SELECTED_PROFILE", "1", 1);
    struct Case {
        const char* layer;  // null: unset
        bool printed;
    };
    // Unset and empty both mean no filter. "2" names the layer being run, "3" names another one,
    // and "x" is not a number and matches no layer.
    for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"2", true}, Case{"3", false}, Case{"x", false}}) {
        if (c.layer != nullptr) {
            ::setenv("KEEL_METAL_SELECTED_PROFILE_LAYER", c.layer, 1);
        } else {
            ::unsetenv("KEEL_METAL_SELECTED_PROFILE_LAYER");
        }
        reread_switches();
        moe(ids);
        EXPECT_EQ(last_err.find(head) != std::string::npos, c.printed) << (c.layer != nullptr ? c.layer : "unset") << ": " << last_err;
    }
    ::unsetenv("KEEL_METAL_SELECTED_PROFILE");
    ::unsetenv("KEEL_METAL_SELECTED_PROFILE_LAYER");
    reread_switches();
}

TEST_F(MoeStream, TheFullAddressTableReadsTheRoutersIdsOnTheGpu) {
    const std::vector<std::int32_t> ids = {3, 7, 0, 15, 9, 4};
    const std::vector<float> blob = moe(ids);
    ::setenv("KEEL_METAL_ENABLE_STREAMING_FULL_EXPERT_ADDR_TABLE", "1", 1);
    reread_switches();
    stream(*file, 64);
    // No readback: the batch stays the one that was open.
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    const std::uint64_t serial = keel_gpu_recording_serial();
    moe(ids);
    // An unchanged serial shows that the ids were not read back on the host, as a readback would
    // have ended this batch and opened another.
    EXPECT_EQ(keel_gpu_recording_serial(), serial);
    EXPECT_EQ(first_kernel, "kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32");
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    ::unsetenv("KEEL_METAL_ENABLE_STREAMING_FULL_EXPERT_ADDR_TABLE");
    reread_switches();
    std::vector<float> v(256);
    ASSERT_TRUE(keel_gpu_tensor_read(out, 0, v.data(), 4 * v.size()));
    EXPECT_TRUE(same_bits(v, blob));
    // No id reached the host during the call, so no lookup was made there that could count a miss.
    EXPECT_EQ(keel_gpu_stream_cache().stats.misses, 0u);
}

TEST_F(MoeStream, CompactTablesOfTheSixEntriesGiveTheBlobsBits) {
    const std::vector<std::int32_t> ids = {3, 7, 0, 15, 9, 4};
    const std::vector<float> blob = moe(ids);
    // The first two switches select the compact path; the profile switch is there for the mode
    // text checked in `last_err`.
    for (const char* v : {"KEEL_METAL_ENABLE_STREAMING_EXPERT_ADDR_TABLE", "KEEL_METAL_ENABLE_STREAMING_COMPACT_ADDR", "KEEL_METAL_SELECTED_PROFILE"}) {
        ::setenv(v, "1", 1);
    }
    reread_switches();
    stream(*file, 64);
    const std::vector<float> compact = moe(ids);
    for (const char* v : {"KEEL_METAL_ENABLE_STREAMING_EXPERT_ADDR_TABLE", "KEEL_METAL_ENABLE_STREAMING_COMPACT_ADDR", "KEEL_METAL_SELECTED_PROFILE"}) {
        ::unsetenv(v);
    }
    reread_switches();
    EXPECT_EQ(kernels, (std::vector<std::string>{"kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32", "kernel_mul_mv_addr_q2_K_sum6_f32"}));
    EXPECT_NE(last_err.find("path=iq2/q2 mode=stream-compact-addr ids=readback"), std::string::npos) << last_err;
    EXPECT_TRUE(same_bits(compact, blob));
}

}  // namespace moe_stream_test
