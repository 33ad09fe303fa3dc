// Hyper-connection operations on lavapipe against keel's CPU HC pre and
// post, and the fused and four-stream kernels against the general ones.
#include <fcntl.h>
#include <ggml.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/keel_variant.h"

namespace hc_test {

using keel_gpu_test::GpuTest;
using keel_gpu_test::download;
using keel_gpu_test::expect_near_all;
using keel_gpu_test::upload;

// E is not a multiple of 64, nor is H * E = 400, so kernels that work in groups of 64 elements
// meet a partly filled last group.
constexpr std::uint32_t H = 4, E = 100, mix = H * (H + 2);
constexpr float eps = 1e-6f, rms_eps = 1e-6f;
// Both the number of norm weights in Params and the row width of the output norm test. The tests
// that work on rows of E use only the first 100 weights.
constexpr std::uint64_t norm_width = 4096;

// Values lie in [lo, hi). The generator is rebuilt on each call, so equal arguments give equal
// data within a run; tests that compare two paths rely on this.
std::vector<float> seeded(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> v(n);
    for (float& f : v) f = value(random);
    return v;
}

// The model's HC parameters as the GPU reads them, in a mapped file: the
// scales, the base row of four streams and of two, and norm weights.
struct Params {
    // Byte offsets into the file, which must not overlap. The four-stream base takes 96 bytes from
    // 64 to 160, the two-stream base 32 bytes from 256 to 288, and the norm weights 16384 bytes
    // from 1024 to 17408, well inside size.
    static constexpr std::uint64_t scale = 0, base4 = 64, base2 = 256, norm = 1024, size = 65536;
    std::vector<float> values = std::vector<float>(size / 4, 0.0f);
    Params() {
        const std::vector<float> s = {0.7f, 1.3f, 2.1f};
        std::copy(s.begin(), s.end(), values.begin() + scale / 4);
        // The four-stream base needs mix = 24 values and the two-stream one 2 * (2 + 2) = 8. The
        // norm weights stay between 0.5 and 1.5, so none of them wipes out its column.
        const std::vector<float> b4 = seeded(mix, 1), b2 = seeded(8, 2), w = seeded(norm_width, 3, 0.5f, 1.5f);
        std::copy(b4.begin(), b4.end(), values.begin() + base4 / 4);
        std::copy(b2.begin(), b2.end(), values.begin() + base2 / 4);
        std::copy(w.begin(), w.end(), values.begin() + norm / 4);
    }
    // Takes a byte offset, as the GPU calls do, and turns it into a float index: base4 = 64
    // becomes element 16. The offset must be a multiple of 4.
    const float* at(std::uint64_t offset) const { return values.data() + offset / 4; }
};

class HcTest : public GpuTest {
protected:
    // The Sinkhorn round count is not set here, because cpu_pre sets it on each call. The struct
    // saved first includes that field, so TearDown undoes this change too.
    void SetUp() override {
        GpuTest::SetUp();
        saved_ = keel_active_variant;
        keel_active_variant.n_hc = H;
        keel_active_variant.n_embd = E;
        keel_active_variant.rms_eps = rms_eps;
        start();
        const std::filesystem::path path = root_ / "params.bin";
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes it. The file therefore has its full length before it is opened and mapped
        // below.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(params_.values.data()), Params::size);
        fd_ = ::open(path.c_str(), O_RDONLY);
        map_ = ::mmap(nullptr, Params::size, PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(map_, MAP_FAILED);
        ASSERT_TRUE(keel_gpu_set_model_map_range(map_, Params::size, 0, Params::size, Params::size));
    }
    void TearDown() override {
        // Also undoes the round count that cpu_pre leaves in the global variant.
        keel_active_variant = saved_;
        GpuTest::TearDown();
        ::munmap(map_, Params::size);
        ::close(fd_);
    }
    Params params_;
    void* map_ = nullptr;
    int fd_ = -1;
    keel_model_variant saved_{};
};

// keel's CPU HC pre of `rows` tokens: the logits the projection gives
// (the GPU's mixing rows) and x, post and C per token.
struct CpuPre {
    // Packed rows without gaps: per token mix logits, E values of x, H post weights and H x H
    // values of C.
    std::vector<float> logits, x, post, comb;
};
// Builds its own small model in memory with the same scales and base as the mapped file, so its
// results can be compared with GPU calls that read the file. It changes the global variant and
// relies on the fixture to restore it.
CpuPre cpu_pre(const std::vector<float>& states, std::uint32_t rows, const Params& p, std::uint32_t iterations) {
    keel_active_variant.n_sinkhorn_iter = iterations;
    // H * E * mix = 400 * 24 = 9600 half floats. The seed is fixed, so every call projects with
    // the same weights. With inputs normalised to an RMS of about 1, weights within 0.05 give
    // logits of a typical size of 0.6.
    std::vector<std::uint16_t> fn(std::size_t{H} * E * mix);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> w(-0.05f, 0.05f);
    for (std::uint16_t& f : fn) f = ggml_fp32_to_fp16(w(random));
    // A model in memory: the F16 projection, then the scales and base.
    std::vector<std::uint8_t> blob(2 * fn.size() + 4 * (3 + mix));
    // The blob holds 19200 bytes of projection, 12 bytes of scales and 96 bytes of base, 19308 in
    // all. The offsets set below must follow this layout: scales at 19200, base at 19212.
    std::memcpy(blob.data(), fn.data(), 2 * fn.size());
    std::memcpy(blob.data() + 2 * fn.size(), p.at(Params::scale), 12);
    std::memcpy(blob.data() + 2 * fn.size() + 12, p.at(Params::base4), 4 * mix);
    keel_model model{};
    model.base = blob.data();
    model.size = blob.size();
    // The projection's offset stays 0, since it lies at the start of the blob.
    keel_tensor fn_t{}, scale_t{}, base_t{};
    fn_t.type = KEEL_TYPE_F16;
    fn_t.n_dims = 2;
    fn_t.dims[0] = std::uint64_t{H} * E;
    fn_t.dims[1] = mix;
    scale_t.offset = 2 * fn.size();
    base_t.offset = 2 * fn.size() + 12;
    CpuPre out{std::vector<float>(rows * mix), std::vector<float>(rows * E), std::vector<float>(rows * H), std::vector<float>(rows * H * H)};
    std::vector<float> tmp(H * E);
    for (std::uint32_t t = 0; t < rows; ++t) {
        const float* state = states.data() + std::size_t{t} * H * E;
        // The norm runs over all H * E values of the token at once, not stream by stream, and uses
        // no weights.
        keel_rms_norm_row(tmp.data(), state, nullptr, H * E, rms_eps);
        matvec_dense_task task{out.logits.data() + t * mix, fn.data(), tmp.data(), std::uint64_t{H} * E};
        matvec_f16_worker(&task, 0, mix);
        // tmp is passed on as scratch space, so the logits have to be taken from it before this
        // call. The next token's norm fills it anew.
        hc_pre_from_state_one_scratch(&model, &fn_t, &scale_t, &base_t, state, out.x.data() + t * E, out.post.data() + t * H,
                                      out.comb.data() + t * H * H, tmp.data(), true);
    }
    return out;
}

// The device's exp, tanh, division and square root against the CPU's,
// through 20 Sinkhorn rounds whose steps are normalisations (errors do not
// grow): the split values (below 2) and the sums of four streams
// (|state| <= 1, fused multiply-adds in the CPU's order) agree within a few
// roundings, 1e-6; the normalised rows (up to about 3.5) within 3e-6.
TEST_F(HcTest, SplitAndWeightedSumFollowKeelsHcPreOverOneTwoAndSevenRows) {
    // A single round leaves C unconverged, so a difference in the order of the row and column
    // steps would show there, while after 20 rounds it could be hidden by convergence.
    for (const std::uint32_t iterations : {1u, 20u}) {
        for (const std::uint32_t rows : {1u, 2u, 7u}) {
            // The seed depends on the row count only, so both round counts see the same states for
            // a given number of rows.
            const std::vector<float> states = seeded(std::size_t{rows} * H * E, 40 + rows);
            const CpuPre want = cpu_pre(states, rows, params_, iterations);
            keel_gpu_tensor mixes = upload(want.logits), state = upload(states);
            // The calls below take no row count, so the output sizes carry it: 7 rows make a split
            // of 4 * 7 * 24 = 672 bytes.
            keel_gpu_tensor split = keel_gpu_tensor_alloc(4 * rows * mix), fused_split = keel_gpu_tensor_alloc(4 * rows * mix);
            keel_gpu_tensor x = keel_gpu_tensor_alloc(4 * rows * E), fused_x = keel_gpu_tensor_alloc(4 * rows * E);
            keel_gpu_tensor normed = keel_gpu_tensor_alloc(4 * rows * E), norm_x = keel_gpu_tensor_alloc(4 * rows * E);
            ASSERT_EQ(keel_gpu_hc_split_sinkhorn_tensor(split, mixes, map_, Params::size, Params::scale, Params::base4, H, iterations, eps), 1);
            ASSERT_EQ(keel_gpu_hc_weighted_sum_split_tensor(x, state, split, E, H), 1);
            ASSERT_EQ(keel_gpu_hc_split_weighted_sum_tensor(fused_x, fused_split, mixes, state, map_, Params::size, Params::scale, Params::base4,
                                                            eps, E, H, iterations),
                      1);
            // Writes fused_split again, so the split compared below is the one from this call. Its
            // sum goes to norm_x, apart from fused_x of the call before.
            ASSERT_EQ(keel_gpu_hc_split_weighted_sum_norm_tensor(norm_x, normed, fused_split, mixes, state, map_, Params::size, Params::scale, eps,
                                                                 rms_eps, Params::base4, Params::norm, E, H, iterations),
                      1);
            for (keel_gpu_tensor s : {split, fused_split}) {
                const std::vector<float> got = download(s);
                std::vector<float> post, comb;
                for (std::uint32_t t = 0; t < rows; ++t) {
                    // In row 1 the post weights are floats 28 to 31 and C is 32 to 47. The pre
                    // weights at the row's start are checked through the weighted sums.
                    post.insert(post.end(), got.begin() + t * mix + H, got.begin() + t * mix + 2 * H);
                    comb.insert(comb.end(), got.begin() + t * mix + 2 * H, got.begin() + (t + 1) * mix);
                }
                expect_near_all(post, want.post, 1e-6f, "post");
                expect_near_all(comb, want.comb, 1e-6f, "comb");
            }
            for (keel_gpu_tensor s : {x, fused_x, norm_x}) expect_near_all(download(s), want.x, 1e-6f, "weighted sum");
            std::vector<float> want_normed(rows * E);
            for (std::uint32_t t = 0; t < rows; ++t) {
                // The CPU norm starts from the CPU's x rather than the GPU's, so the tolerance
                // covers the error of the sum as well as that of the norm.
                keel_rms_norm_row(want_normed.data() + t * E, want.x.data() + t * E, params_.at(Params::norm), E, rms_eps);
            }
            expect_near_all(download(normed), want_normed, 3e-6f, "norm");
            for (keel_gpu_tensor t : {mixes, state, split, fused_split, x, fused_x, normed, norm_x}) keel_gpu_tensor_free(t);
        }
    }
}

TEST_F(HcTest, VeryNegativePreLogitsGiveEpsAsPreWeights) {
    std::vector<float> logits = seeded(2 * mix, 5);
    // Only the first H logits of each row change, elements 0 to 3 and 24 to 27; those for post and
    // C stay as seeded. Even the smallest scale, 0.7, takes -1e4 to about -7000, far past the
    // point where a float exponential reaches its limit.
    for (std::uint32_t t = 0; t < 2; ++t) std::fill(logits.begin() + t * mix, logits.begin() + t * mix + H, -1e4f);
    keel_gpu_tensor mixes = upload(logits), state = upload(seeded(2 * H * E, 6));
    keel_gpu_tensor split = keel_gpu_tensor_alloc(4 * 2 * mix), fused = keel_gpu_tensor_alloc(4 * 2 * mix), x = keel_gpu_tensor_alloc(4 * 2 * E);
    // Two rows, counted from the 192-byte output.
    ASSERT_EQ(keel_gpu_hc_split_sinkhorn_tensor(split, mixes, map_, Params::size, Params::scale, Params::base4, H, 20, eps), 1);
    ASSERT_EQ(keel_gpu_hc_split_weighted_sum_tensor(x, fused, mixes, state, map_, Params::size, Params::scale, Params::base4, eps, E, H, 20), 1);
    for (keel_gpu_tensor s : {split, fused}) {
        const std::vector<float> got = download(s);
        for (std::uint32_t t = 0; t < 2; ++t) {
            // The comparison is exact: the bounded part of the weight has become 0, so the added
            // eps is all that is left, with no rounding in between.
            for (std::uint32_t h = 0; h < H; ++h) EXPECT_EQ(got[t * mix + h], eps);
        }
    }
    for (keel_gpu_tensor t : {mixes, state, split, fused, x}) keel_gpu_tensor_free(t);
}

// The general expand kernel over the same record, dispatched directly.
std::vector<float> general_expand(keel_gpu_tensor block, keel_gpu_tensor residual, keel_gpu_tensor split, std::uint32_t rows) {
    keel_gpu_tensor out = keel_gpu_tensor_alloc(4 * rows * H * E);
    const std::uint64_t w = 4 * E;
    // After the three sizes come strides in bytes: 4 per float, w = 400 per row of E, H * w = 1600
    // per token of four streams. Post and C both step by 4 * mix = 96 from token to token, because
    // they are read in place from the packed split rows.
    const keel_metal_args_dsv4_hc_expand args{E, H, rows, 4, w, 4, w, 4, w, H * w, 4, 4 * mix, 4, 4 * H, 4 * mix, 4, w, H * w, 0};
    EXPECT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    EXPECT_TRUE(cb->set_bytes(0, &args, sizeof args));
    cb->bind_buffer(1, block->buffer, block->offset);
    cb->bind_buffer(2, residual->buffer, residual->offset);
    // Post starts H floats into the record, 16 bytes, and C starts 2 * H floats in, 32 bytes.
    // These are added to the tensor's own offset in its buffer.
    cb->bind_buffer(3, split->buffer, split->offset + 4 * H);
    cb->bind_buffer(4, split->buffer, split->offset + 8 * H);
    // Slot 5 gets the block a second time, as there is no tensor to add here; the output is
    // compared with the expand that adds none.
    cb->bind_buffer(5, block->buffer, block->offset);
    cb->bind_buffer(6, out->buffer, out->offset);
    // One group covers 64 elements and the count is rounded up: 400 elements need (400 + 63) / 64
    // = 7 groups, the last with only 16 elements to do. The second dimension gives one set of
    // groups per token.
    cb->dispatch(*keel_gpu_get_pipeline("kernel_dsv4_hc_expand"), {(H * E + 63) / 64, rows, 1}, "test expand");
    // The batch is ended before the output is read back, so that the read finds the dispatch's
    // results.
    EXPECT_TRUE(keel_gpu_end_commands());
    std::vector<float> v = download(out);
    keel_gpu_tensor_free(out);
    return v;
}

// Fused multiply-adds on both sides, the CPU grouping the four streams'
// terms in pairs: within a few roundings, 2e-6, for values up to about 3.
TEST_F(HcTest, ExpandFollowsKeelsHcPostAndTheFourStreamKernelGivesTheGeneralBits) {
    constexpr std::uint32_t rows = 3;
    const std::vector<float> blocks = seeded(rows * E, 8), adds = seeded(rows * E, 9), states = seeded(rows * H * E, 10);
    // Random factors serve as post and C here. Expand only multiplies with them, so C need not be
    // doubly stochastic.
    std::vector<float> splits = seeded(rows * mix, 11, 0.0f, 1.0f);
    keel_gpu_tensor block = upload(blocks), add = upload(adds), residual = upload(states), split = upload(splits);
    keel_gpu_tensor out = keel_gpu_tensor_alloc(4 * rows * H * E), out_add = keel_gpu_tensor_alloc(4 * rows * H * E);
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    ASSERT_EQ(keel_gpu_hc_expand_split_tensor(out, block, residual, split, E, H), 1);
    // The global points at a local vector, so it is cleared right after the one call of interest.
    // The expand with add below is therefore not recorded.
    gpu::dispatch_trace = nullptr;
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].kernel, "kernel_dsv4_hc_expand4");
    ASSERT_EQ(keel_gpu_hc_expand_add_split_tensor(out_add, block, add, residual, split, E, H), 1);
    const std::vector<float> got = download(out), got_add = download(out_add);
    const std::vector<float> general = general_expand(block, residual, split, rows);
    // Bits rather than a tolerance: choosing the four-stream kernel must not change any result.
    EXPECT_EQ(std::memcmp(got.data(), general.data(), 4 * got.size()), 0);
    std::vector<float> want(got.size()), want_add(got.size()), y(E);
    for (std::uint32_t t = 0; t < rows; ++t) {
        const float* s = splits.data() + t * mix;
        // Within a split row s, post begins at s + 4 and C at s + 8; the pre weights before them
        // play no part in the expand.
        hc_post_one(want.data() + t * H * E, blocks.data() + t * E, states.data() + t * H * E, s + H, s + 2 * H, E, H);
        // hc_post_one has no argument for a second block, so the sum is formed first. This matches
        // the GPU call, where the added tensor is part of the block before post scales it.
        for (std::uint32_t d = 0; d < E; ++d) y[d] = blocks[t * E + d] + adds[t * E + d];
        hc_post_one(want_add.data() + t * H * E, y.data(), states.data() + t * H * E, s + H, s + 2 * H, E, H);
    }
    expect_near_all(got, want, 2e-6f, "expand");
    expect_near_all(got_add, want_add, 2e-6f, "expand add");
    for (keel_gpu_tensor t : {block, add, residual, split, out, out_add}) keel_gpu_tensor_free(t);
}

TEST_F(HcTest, TwoStreamsTakeTheGeneralKernelsAndFollowTheCpu) {
    // With two streams a split row has 2 * 4 = 8 floats: pre at 0 and 1, post at 2 and 3, C at 4
    // to 7.
    constexpr std::uint32_t h = 2, rows = 5, m2 = h * (h + 2);
    const std::vector<float> blocks = seeded(rows * E, 12), states = seeded(rows * h * E, 13);
    std::vector<float> post = seeded(rows * h, 14, 0.0f, 2.0f), comb = seeded(rows * h * h, 15, 0.0f, 1.0f);
    keel_gpu_tensor block = upload(blocks), residual = upload(states), post_t = upload(post), comb_t = upload(comb);
    keel_gpu_tensor out = keel_gpu_tensor_alloc(4 * rows * h * E);
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    // This form takes post and C as separate tight tensors, not as one packed split, so their rows
    // are 2 and 4 floats long.
    ASSERT_EQ(keel_gpu_hc_expand_tensor(out, block, residual, post_t, comb_t, E, h), 1);
    gpu::dispatch_trace = nullptr;
    // Uses at() so that an empty trace throws and fails the test instead of reading past the end.
    EXPECT_EQ(trace.at(0).kernel, "kernel_dsv4_hc_expand");
    std::vector<float> want(rows * h * E);
    for (std::uint32_t t = 0; t < rows; ++t) {
        hc_post_one(want.data() + t * h * E, blocks.data() + t * E, states.data() + t * h * E, post.data() + t * h, comb.data() + t * h * h, E, h);
    }
    expect_near_all(download(out), want, 2e-6f, "two-stream expand");
    // The split of two streams reads its own base row; every row's C stays
    // doubly stochastic after 20 rounds.
    keel_gpu_tensor mixes = upload(seeded(rows * m2, 16)), split = keel_gpu_tensor_alloc(4 * rows * m2);
    ASSERT_EQ(keel_gpu_hc_split_sinkhorn_tensor(split, mixes, map_, Params::size, Params::scale, Params::base2, h, 20, eps), 1);
    const std::vector<float> s = download(split);
    for (std::uint32_t t = 0; t < rows; ++t) {
        const float* c = s.data() + t * m2 + 2 * h;
        // The rounds alternate between the two directions of C. The one normalised last sums to 1
        // up to rounding, hence 1e-5; the other only converges towards 1, hence the looser 1e-3
        // for neighbouring elements.
        EXPECT_NEAR(c[0] + c[2], 1.0f, 1e-5f);
        EXPECT_NEAR(c[1] + c[3], 1.0f, 1e-5f);
        EXPECT_NEAR(c[0] + c[1], 1.0f, 1e-3f);
    }
    for (keel_gpu_tensor t : {block, residual, post_t, comb_t, out, mixes, split}) keel_gpu_tensor_free(t);
}

TEST_F(HcTest, SizesThatAreNoWholeRowsAndOutOfRangeParameters) {
    keel_gpu_tensor state = upload(std::vector<float>(4 * H * E, 1.0f)), weights = upload(std::vector<float>(4 * H, 0.25f));
    // ragged has 1204 bytes: three rows of 400 and one float more. That is a multiple neither of a
    // token row, 400 bytes, nor of a three-stream row, 1200 bytes, so it trips both size checks.
    keel_gpu_tensor ragged = keel_gpu_tensor_alloc(4 * E * 3 + 4), split = keel_gpu_tensor_alloc(4 * mix);
    struct Case {
        // A plain function pointer accepts only lambdas without captures. That is why the
        // fixture's mapping comes in as an argument, while E, H and eps are namespace constants.
        int (*call)(keel_gpu_tensor, keel_gpu_tensor, keel_gpu_tensor, keel_gpu_tensor, void*);
        const char* line;
    };
    const Case cases[] = {
        {[](keel_gpu_tensor r, keel_gpu_tensor s, keel_gpu_tensor w, keel_gpu_tensor, void*) { return keel_gpu_hc_weighted_sum_tensor(r, s, w, E, H); },
         "keel: Metal HC weighted sum output size is not a whole token row\n"},
        {[](keel_gpu_tensor r, keel_gpu_tensor s, keel_gpu_tensor, keel_gpu_tensor sp, void*) { return keel_gpu_hc_expand_split_tensor(r, s, s, sp, E, 3); },
         "keel: Metal HC expand split output size is not a whole HC token row\n"},
        {[](keel_gpu_tensor, keel_gpu_tensor s, keel_gpu_tensor, keel_gpu_tensor sp, void* map) {
             // The scale offset equals the mapped size, so the scales would start just past the
             // last byte.
             return keel_gpu_hc_split_sinkhorn_tensor(sp, sp, map, Params::size, Params::size, Params::base4, H, 20, eps);
         },
         "keel: Metal HC split parameter range is outside the mapped model\n"},
        {[](keel_gpu_tensor, keel_gpu_tensor s, keel_gpu_tensor w, keel_gpu_tensor, void*) {
             // The output is exactly one row, 400 bytes, and so passes the whole-row check. The
             // fault lies in the state argument: weights has 64 bytes, where four streams of one
             // row need 1600.
             keel_gpu_tensor one_short = keel_gpu_tensor_alloc(4 * E);
             const int r = keel_gpu_hc_weighted_sum_tensor(one_short, w, w, E, H);
             keel_gpu_tensor_free(one_short);
             return r;
         },
         "keel: Metal HC weighted sum received undersized activation buffers\n"},
    };
    for (const Case& c : cases) {
        std::vector<gpu::TracedDispatch> trace;
        gpu::dispatch_trace = &trace;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(ragged, state, weights, split, map_), 0);
        EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()), c.line);
        gpu::dispatch_trace = nullptr;
        // A refused call must stop before it encodes anything, besides returning 0 and printing
        // its single line.
        EXPECT_TRUE(trace.empty()) << c.line;
    }
    for (keel_gpu_tensor t : {state, weights, ragged, split}) keel_gpu_tensor_free(t);
}

TEST_F(HcTest, OutputSumNormRunsOnlyWhenChosenAndThenEqualsTheTwoSteps) {
    const std::vector<float> states = seeded(H * norm_width, 20);
    keel_gpu_tensor state = upload(states), weights = upload({0.1f, 0.2f, 0.3f, 0.4f});
    keel_gpu_tensor sum = keel_gpu_tensor_alloc(4 * norm_width), normed = keel_gpu_tensor_alloc(4 * norm_width);
    keel_gpu_tensor plain = keel_gpu_tensor_alloc(4 * norm_width);
    ::testing::internal::CaptureStderr();
    // With the fusion not chosen the call returns 0 and prints nothing: this is not an error but
    // tells the caller to run the sum and the norm as two steps.
    EXPECT_EQ(keel_gpu_hc_weighted_sum_norm_tensor(sum, normed, state, weights, map_, Params::size, Params::norm, norm_width, rms_eps, H), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()), "");
    ::setenv("KEEL_METAL_ENABLE_OUTPUT_HC_SUM_NORM_FUSION", "", 1);
    // The switches have to be read again after each change of the environment, here and once more
    // after the variable is removed.
    reread_switches();
    // The result is kept and checked only after the switch has been put back, because a failing
    // ASSERT leaves the test at once.
    const int fused = keel_gpu_hc_weighted_sum_norm_tensor(sum, normed, state, weights, map_, Params::size, Params::norm, norm_width, rms_eps, H);
    ::unsetenv("KEEL_METAL_ENABLE_OUTPUT_HC_SUM_NORM_FUSION");
    reread_switches();
    ASSERT_EQ(fused, 1);
    ASSERT_EQ(keel_gpu_hc_weighted_sum_tensor(plain, state, weights, norm_width, H), 1);
    const std::vector<float> got_sum = download(sum);
    EXPECT_EQ(std::memcmp(got_sum.data(), download(plain).data(), 4 * norm_width), 0);
    std::vector<float> want(norm_width);
    // The reference norm starts from the GPU's own sum, already shown to equal the plain one, so
    // only the error of the norm itself counts against the tolerance.
    keel_rms_norm_row(want.data(), got_sum.data(), params_.at(Params::norm), norm_width, rms_eps);
    expect_near_all(download(normed), want, 3e-6f, "output norm");
    for (keel_gpu_tensor t : {state, weights, sum, normed, plain}) keel_gpu_tensor_free(t);
}

// sigmoid(pre x scale + base) + eps, the device's exp against the host's.
TEST_F(HcTest, OutputWeightsInOneDispatchGiveTheFourStepsBits) {
    // Only the first of the three scales is used for the output weights. The host reads it from
    // the values that were written to the mapped file.
    const float scale = *params_.at(Params::scale);
    const float* base = params_.at(Params::base4);
    struct Case {
        std::uint32_t n_hc, rows;
        const char* enable;
        const char* kernel;
    };
    // The first two cases differ only in the switch and must give the same bits. The third keeps
    // the switch set but has eight streams and three rows, and still takes the separate steps.
    const Case cases[] = {
        {4, 1, nullptr, "kernel_unary_f32_f32_4"},
        {4, 1, "", "kernel_dsv4_output_hc_weights4"},
        {8, 3, "", "kernel_unary_f32_f32_4"},
    };
    std::vector<float> first;
    for (const Case& c : cases) {
        // The seed is the same for all cases, so both four-stream cases get identical inputs,
        // which the bit comparison below depends on.
        const std::vector<float> pre = seeded(c.n_hc * c.rows, 30, -4.0f, 4.0f);
        keel_gpu_tensor pre_t = upload(pre), out = keel_gpu_tensor_alloc(4 * c.n_hc * c.rows);
        if (c.enable != nullptr) {
            ::setenv("KEEL_METAL_ENABLE_OUTPUT_HC_WEIGHTS4", c.enable, 1);
        } else {
            ::unsetenv("KEEL_METAL_ENABLE_OUTPUT_HC_WEIGHTS4");
        }
        reread_switches();
        std::vector<gpu::TracedDispatch> trace;
        gpu::dispatch_trace = &trace;
        ASSERT_EQ(keel_gpu_output_hc_weights_tensor(out, pre_t, map_, Params::size, Params::scale, Params::base4, c.n_hc, eps), 1);
        gpu::dispatch_trace = nullptr;
        // Checks the last dispatch, because the path of separate steps records several and is told
        // apart by the kernel it ends with.
        EXPECT_EQ(trace.back().kernel, c.kernel);
        const std::vector<float> got = download(out);
        std::vector<float> want(got.size());
        // The base row repeats for every token: with eight streams, element 9 is stream 1 of the
        // second row and uses base[1].
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = 1.0f / (1.0f + std::exp(-(pre[i] * scale + base[i % c.n_hc]))) + eps;
        expect_near_all(got, want, 1e-6f, c.kernel);
        if (c.n_hc == 4 && first.empty()) {
            // Keeps the four floats of the separate steps, the first case, for the one-dispatch
            // case to be held against.
            first = got;
        } else if (c.n_hc == 4) {
            EXPECT_EQ(std::memcmp(got.data(), first.data(), 16), 0);
        }
        keel_gpu_tensor_free(pre_t);
        keel_gpu_tensor_free(out);
    }
    ::unsetenv("KEEL_METAL_ENABLE_OUTPUT_HC_WEIGHTS4");
    // Required but turned off, and a width that is no multiple of 4.
    ::setenv("KEEL_METAL_REQUIRE_OUTPUT_HC_WEIGHTS4", "", 1);
    ::setenv("KEEL_METAL_DISABLE_M3_OUTPUT_HC_WEIGHTS4", "", 1);
    reread_switches();
    keel_gpu_set_device_name_for_testing("Apple M3 Max");
    // Each output holds one whole row, of four and of six floats, and the eight input floats cover
    // both. The sizes are therefore not the reason for the refusals.
    keel_gpu_tensor pre_t = upload(seeded(8, 31)), out = keel_gpu_tensor_alloc(16), six = keel_gpu_tensor_alloc(24);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_output_hc_weights_tensor(out, pre_t, map_, Params::size, Params::scale, Params::base4, 4, eps), 0);
    EXPECT_EQ(keel_gpu_output_hc_weights_tensor(six, pre_t, map_, Params::size, Params::scale, Params::base4, 6, eps), 0);
    // Both calls run under one capture, so the two lines must also appear in the order of the
    // calls.
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: required Metal output HC weights4 kernel was not selected\n"
              "keel: Metal output HC weights requires a multiple-of-4 HC width\n");
    ::unsetenv("KEEL_METAL_REQUIRE_OUTPUT_HC_WEIGHTS4");
    ::unsetenv("KEEL_METAL_DISABLE_M3_OUTPUT_HC_WEIGHTS4");
    // Without this the switches would keep the removed settings and carry them into later calls.
    reread_switches();
    for (keel_gpu_tensor t : {pre_t, out, six}) keel_gpu_tensor_free(t);
}

}  // namespace hc_test
