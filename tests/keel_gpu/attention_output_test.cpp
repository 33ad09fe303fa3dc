/*
 * Runs the two-stage attention output projection on the device and compares it with float64
 * products. The first stage multiplies the heads of each group by that group's block of Wo_a and
 * gives low; the second multiplies the joined low rows by Wo_b and gives out. The fixture maps a
 * small weight file, and the tests pass offsets into it along with device tensors, read low and
 * out back, and check kernel names through a trace. Switches come from environment variables, so a
 * change takes a reread before the next call and has to be undone before the test ends.
 */
#include <cstdlib>
#include <regex>

#include "dense_support.h"
#include "keel/gpu/keel_gpu_attention_output.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace attention_output_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Rounding;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// One group takes 256 head values to 64 low values; with 8 groups a token has 2048 head values and
// a low row of 512, which the second stage takes to 96.
constexpr std::uint64_t group_in = 256, rank = 64, out_dim = 96;

class AttentionOutput : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        DenseFile::SetUp();
        start();
        // The mapping comes last, after the device is started. It fills in the offsets that the
        // tests pass to the entries, so no weight offset may be read before this point.
        map_weights(weights);
    }
    // Wo_a and Wo_b of `groups` groups.
    const Weight& wo_a(std::uint32_t groups) const { return weights[groups == 1 ? 0 : groups == 3 ? 2 : 4]; }
    // Both accessors treat a count other than 1 or 3 as 8 groups, so a new group count needs its
    // own pair in the list and its own branch in both.
    const Weight& wo_b(std::uint32_t groups) const { return weights[groups == 1 ? 1 : groups == 3 ? 3 : 5]; }
    // Runs the batch entry; checks low per group against Wo_a's float64
    // product and out against Wo_b's float64 product of that low.
    void check(std::uint32_t groups, std::uint32_t n_tok, const std::vector<std::string>& kernels, Rounding low_rounding) {
        const std::string what = std::to_string(groups) + " groups x " + std::to_string(n_tok);
        const std::vector<float> heads = activations(group_in * groups * n_tok, groups + n_tok);
        const std::uint64_t low_width = rank * groups;
        // spare is a single float and stands in for both tensors after low. The call has to
        // succeed with that, so these paths cannot demand real room there.
        DeviceTensor dh(4 * heads.size()), low(4 * low_width * n_tok), out(4 * out_dim * n_tok), spare(4);
        dh.write(heads);
        // The trace has to exist before the call, because the kernel names compared below are the
        // dispatches it collected.
        Trace trace;
        ASSERT_EQ(keel_gpu_attention_output_q8_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, wo_a(groups).offset, wo_b(groups).offset,
                                                            group_in, rank, groups, out_dim, dh.t, n_tok),
                  1)
            << what;
        // This stops the test on a count mismatch, since the loop below indexes the dispatches by
        // the expected list.
        ASSERT_EQ(trace.dispatches.size(), kernels.size()) << what;
        for (std::size_t i = 0; i < kernels.size(); ++i) EXPECT_EQ(trace.dispatches[i].kernel, kernels[i]) << what;
        const std::vector<float> got_low = low.read(low_width * n_tok);
        for (std::uint32_t g = 0; g < groups; ++g) {
            Weight block = wo_a(groups);
            block.out = rank;
            // Wo_a holds the groups' blocks one after another, rank rows each, so group 2 starts
            // 128 rows in. With out cut to rank, the copy describes that block alone.
            block.offset += g * rank * block.row_bytes();
            std::vector<float> x(group_in * n_tok), y(rank * n_tok);
            for (std::uint32_t t = 0; t < n_tok; ++t) {
                // Heads lie as [token][group][value] while the product wants one group's rows back
                // to back. With 8 groups, token 1 of group 2 starts at (8 + 2) * 256 = 2560 and
                // goes to x at 256.
                std::copy_n(heads.begin() + (t * groups + g) * group_in, group_in, x.begin() + t * group_in);
                std::copy_n(got_low.begin() + (t * groups + g) * rank, rank, y.begin() + t * rank);
            }
            expect_product(block, x, n_tok, y, low_rounding, what + " low group " + std::to_string(g));
        }
        // Beyond 16 tokens the second stage runs as matrix tiles, which round through half floats
        // and need the wider tolerance. So 31 tokens pair a low checked as f32 sums with an out
        // checked as half staged.
        const bool tiles = n_tok > 16;
        // The second stage is judged on the low the device produced, not on an exact one, so
        // rounding from the first stage does not count against it.
        expect_product(wo_b(groups), got_low, n_tok, out.read(out_dim * n_tok), tiles ? Rounding::half_staged : Rounding::f32_sums, what + " out");
    }
    // The order is fixed: Q8_0 pairs for 1, 3 and 8 groups at 0 to 5, then the Q4_K pair for 8
    // groups at 6 and 7. The accessors and the Q4_K tests use these indices directly.
    std::vector<Weight> weights = {{GgmlType::Q8_0, group_in, rank},     {GgmlType::Q8_0, rank, out_dim},     {GgmlType::Q8_0, group_in, rank * 3},
                                   {GgmlType::Q8_0, rank * 3, out_dim}, {GgmlType::Q8_0, group_in, rank * 8}, {GgmlType::Q8_0, rank * 8, out_dim},
                                   {GgmlType::Q4_K, group_in, rank * 8}, {GgmlType::Q4_K, rank * 8, out_dim}};
};

TEST_F(AttentionOutput, EachPathOfTheLowProjectionAndTheSecondStage) {
    check(8, 31, {"kernel_dsv4_attn_out_low_q8_0_f32", "kernel_mul_mm_q8_0_f32"}, Rounding::f32_sums);
    ::setenv("KEEL_METAL_DISABLE_ATTN_OUT_LOW_DIRECT", "", 1);
    reread_switches();
    // Same shape as the check before it with the direct kernel switched off: the low stage falls
    // back to the id kernel, and the second stage stays as it was.
    check(8, 31, {"kernel_mul_mv_id_q8_0_f32", "kernel_mul_mm_q8_0_f32"}, Rounding::f32_sums);
    ::unsetenv("KEEL_METAL_DISABLE_ATTN_OUT_LOW_DIRECT");
    reread_switches();
    check(3, 100, {"kernel_mul_mv_id_q8_0_f32", "kernel_mul_mm_q8_0_f32"}, Rounding::f32_sums);  // no map kernel for 3 groups
    // At 96 tokens the low stage moves to id tiles, which adds a dispatch for the map in front, so
    // three kernels are expected and low is checked as half staged.
    check(8, 96, {"kernel_mul_mm_id_map0_ne20_8", "kernel_mul_mm_id_q8_0_f32", "kernel_mul_mm_q8_0_f32"}, Rounding::half_staged);
    check(1, 1, {"kernel_dsv4_attn_out_low_q8_0_f32", "kernel_mul_mv_q8_0_f32"}, Rounding::f32_sums);
}

TEST_F(AttentionOutput, TheQ4KBatchTakesTheQ4KIdTilesThenItsSecondStage) {
    const std::uint32_t groups = 8, n_tok = 32;
    const Weight& a = weights[6];
    const Weight& b = weights[7];
    const std::vector<float> heads = activations(group_in * groups * n_tok, 7);
    DeviceTensor dh(4 * heads.size()), low(4 * rank * groups * n_tok), out(4 * out_dim * n_tok), spare(4);
    dh.write(heads);
    Trace trace;
    ASSERT_EQ(keel_gpu_attention_output_q4_K_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, a.offset, b.offset, keel_gguf_q4_k, group_in,
                                                          rank, groups, out_dim, dh.t, n_tok),
              1);
    ASSERT_EQ(trace.dispatches.size(), 3u);
    // The first of the three dispatches is counted but not named here; the two that multiply
    // weights are pinned.
    EXPECT_EQ(trace.dispatches[1].kernel, "kernel_mul_mm_id_q4_K_f32");
    EXPECT_EQ(trace.dispatches[2].kernel, "kernel_mul_mm_q4_K_f32");
    const std::vector<float> got_low = low.read(rank * groups * n_tok);
    for (std::uint32_t g = 0; g < groups; ++g) {
        Weight block = a;
        block.out = rank;
        block.offset += g * rank * block.row_bytes();
        std::vector<float> x(group_in * n_tok), y(rank * n_tok);
        for (std::uint32_t t = 0; t < n_tok; ++t) {
            std::copy_n(heads.begin() + (t * groups + g) * group_in, group_in, x.begin() + t * group_in);
            std::copy_n(got_low.begin() + (t * groups + g) * rank, rank, y.begin() + t * rank);
        }
        expect_product(block, x, n_tok, y, Rounding::half_staged, "Q4_K low group " + std::to_string(g));
    }
    expect_product(b, got_low, n_tok, out.read(out_dim * n_tok), Rounding::half_staged, "Q4_K out");
    // The buffers were sized for 32 tokens, so room is no reason to refuse 31: the entry takes 32
    // tokens and turns down 31.
    EXPECT_EQ(keel_gpu_attention_output_q4_K_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, a.offset, b.offset, keel_gguf_q4_k, group_in,
                                                          rank, groups, out_dim, dh.t, 31),
              0);
}

TEST_F(AttentionOutput, TheDecodeLowProjectionAndTheMessages) {
    const std::vector<float> heads = activations(group_in * 3, 5);
    // The decode entry and the batch entry write to separate low tensors, so that their bits can
    // be compared afterwards.
    DeviceTensor dh(4 * heads.size()), low(4 * rank * 3), batch_low(4 * rank * 3), out(4 * out_dim), spare(4);
    dh.write(heads);
    ASSERT_EQ(keel_gpu_attention_output_low_q8_tensor(low.t, map_, size_, wo_a(3).offset, group_in, rank, 3, dh.t), 1);
    ASSERT_EQ(keel_gpu_attention_output_q8_batch_tensor(out.t, batch_low.t, spare.t, spare.t, map_, size_, wo_a(3).offset, wo_b(3).offset, group_in,
                                                        rank, 3, out_dim, dh.t, 1),
              1);
    const std::vector<float> a = low.read(rank * 3), b = batch_low.read(rank * 3);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 4 * a.size()), 0);
    ::testing::internal::CaptureStderr();
    // Each of the four refused calls in this capture spoils one argument, and their messages are
    // compared as one text, so the order of the calls matters. Here a group width of 100 is not a
    // whole number of 32-value Q8_0 blocks.
    EXPECT_EQ(keel_gpu_attention_output_q8_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, wo_a(3).offset, wo_b(3).offset, 100, rank, 3,
                                                        out_dim, dh.t, 1),
              0);
    // Only 8 bytes of the file are left after this Wo_b offset, far less than the matrix needs.
    EXPECT_EQ(keel_gpu_attention_output_q8_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, wo_a(3).offset, size_ - 8, group_in, rank, 3,
                                                        out_dim, dh.t, 1),
              0);
    // Two tokens are asked of tensors that hold one.
    EXPECT_EQ(keel_gpu_attention_output_q8_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, wo_a(3).offset, wo_b(3).offset, group_in, rank,
                                                        3, out_dim, dh.t, 2),
              0);
    EXPECT_EQ(keel_gpu_attention_output_low_q8_tensor(low.t, map_, size_, size_, group_in, rank, 3, dh.t), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal attention output batch received invalid q8 dimensions\n"
              "keel: Metal attention output batch weights are outside the mapped model\n"
              "keel: Metal attention output batch received undersized buffers\n"
              "keel: Metal attention output low weights are outside the mapped model\n");
    // Equal sizes and offsets to those the q8 entry accepted above, yet the f16 entry returns 0.
    // The call comes after the capture was read, so its output is not part of the compared text.
    EXPECT_EQ(keel_gpu_attention_output_q8_batch_f16_tensor(out.t, low.t, spare.t, spare.t, map_, size_, wo_a(3).offset, wo_b(3).offset, group_in,
                                                            rank, 3, out_dim, dh.t, 1),
              0);
}

TEST_F(AttentionOutput, TheQ4KDecodeSliceProjectsOnlyItsGroups) {
    const Weight& a = weights[6];  // 8 groups
    const std::uint32_t group_start = 5, n_slice = 3;
    const std::vector<float> heads = activations(group_in * n_slice, 9);
    DeviceTensor dh(4 * heads.size()), low(4 * rank * n_slice);
    dh.write(heads);
    Trace trace;
    // The offset is that of the whole matrix; the entry itself skips to group 5. The heads and low
    // tensors hold just the three groups of the slice.
    ASSERT_EQ(keel_gpu_attention_output_low_q4_K_slice_tensor(low.t, map_, size_, a.offset, group_in, rank, group_start, n_slice, dh.t), 1);
    ASSERT_EQ(trace.dispatches.size(), 1u);
    EXPECT_EQ(trace.dispatches[0].kernel, "kernel_dsv4_attn_out_low_q4_K_f32");
    const std::vector<float> got = low.read(rank * n_slice);
    for (std::uint32_t s = 0; s < n_slice; ++s) {
        Weight block = a;
        block.out = rank;
        // Weights are indexed by the absolute group and heads and low by the place in the slice:
        // slice 0 reads rows from 5 * 64 = 320 on, but heads from 0.
        block.offset += (group_start + s) * rank * block.row_bytes();
        const std::vector<float> x(heads.begin() + s * group_in, heads.begin() + (s + 1) * group_in);
        const std::vector<float> y(got.begin() + s * rank, got.begin() + (s + 1) * rank);
        expect_product(block, x, 1, y, Rounding::f32_sums, "slice group " + std::to_string(group_start + s));
    }
    ::testing::internal::CaptureStderr();
    // Five calls are refused but three messages are expected, so two refusals have to stay silent.
    // The width of 128 here is half a Q4_K block of 256 values.
    EXPECT_EQ(keel_gpu_attention_output_low_q4_K_slice_tensor(low.t, map_, size_, a.offset, 128, rank, 0, n_slice, dh.t), 0);
    // Room for two groups of 64 rows is left in the file, and three are asked for.
    EXPECT_EQ(keel_gpu_attention_output_low_q4_K_slice_tensor(low.t, map_, size_, size_ - a.row_bytes() * rank * 2, group_in, rank, 0, n_slice, dh.t),
              0);
    EXPECT_EQ(keel_gpu_attention_output_low_q4_K_slice_tensor(low.t, map_, size_, a.offset, group_in, rank, group_start, n_slice + 1, dh.t), 0);
    // The start is about 2^54 groups; times 64 rows of 144 bytes it passes 2^64, so an unchecked
    // product would wrap to a small offset.
    EXPECT_EQ(keel_gpu_attention_output_low_q4_K_slice_tensor(low.t, map_, size_, a.offset, group_in, rank, ~std::uint64_t{0} / 1024, 1, dh.t), 0);
    EXPECT_EQ(keel_gpu_attention_output_low_q4_K_slice_tensor(low.t, map_, size_, a.offset, group_in, rank, 0, 0, dh.t), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal attention output low received invalid Q4_K dimensions\n"
              "keel: Metal Q4 attention output low weights are outside the mapped model\n"
              "keel: Metal Q4 attention output low received undersized buffers\n");
}

// With the stage profile each stage runs in a batch of its own: the results
// are there before the caller's batch ends, which is open again afterwards;
// without an open batch none is left open.
TEST_F(AttentionOutput, TheStageProfileTimesEachStageAlone) {
    ::setenv("KEEL_METAL_ATTN_OUT_STAGE_PROFILE", "0", 1);
    // The variable is set to "0" and the stage lines are still expected: being set is what counts,
    // not the value.
    reread_switches();
    const std::uint32_t groups = 8, n_tok = 40;
    const std::vector<float> heads = activations(group_in * groups * n_tok, 3);
    DeviceTensor dh(4 * heads.size()), low(4 * rank * groups * n_tok), out(4 * out_dim * n_tok), spare(4);
    dh.write(heads);
    // The match covers the whole captured text, so an extra line, a missing one or a swapped order
    // fails.
    const std::regex lines("keel: Metal attention output stage tokens=40 low_proj=[0-9]+\\.[0-9]{3} ms\n"
                           "keel: Metal attention output stage tokens=40 out_proj=[0-9]+\\.[0-9]{3} ms\n");
    for (const bool batch : {true, false}) {
        // Both rounds share the output tensor; without the poison, results of the first could pass
        // for those of the second.
        out.poison();
        if (batch) {
            ASSERT_EQ(keel_gpu_begin_commands(), 1);
        }
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_attention_output_q8_batch_tensor(out.t, low.t, spare.t, spare.t, map_, size_, wo_a(groups).offset, wo_b(groups).offset,
                                                            group_in, rank, groups, out_dim, dh.t, n_tok),
                  1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(err, lines)) << err;
        EXPECT_EQ(keel_gpu_commands_active(), batch ? 1 : 0);
        expect_product(wo_b(groups), low.read(rank * groups * n_tok), n_tok, out.read(out_dim * n_tok), Rounding::half_staged,
                       batch ? "in a batch" : "alone");
        if (batch) {
            ASSERT_EQ(keel_gpu_end_commands(), 1);
        }
    }
    ::unsetenv("KEEL_METAL_ATTN_OUT_STAGE_PROFILE");
}

}  // namespace attention_output_test
