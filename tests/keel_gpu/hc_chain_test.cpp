// The hyper-connection chain of one layer's attention half on lavapipe: a
// 64-token prompt of the tiny DeepSeek-V4 file embedded into four streams,
// split, reduced, normalised and expanded on the GPU, against keel's CPU
// HC pre (hc_pre_norm_batch_worker) and post (hc_post_one) on the same rows.
#include <fcntl.h>
#include <ggml.h>
#include <gguf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fixtures/keel_models.h"
#include "gpu_test_support.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/keel_variant.h"

namespace {

using keel_gpu_test::GpuTest;

// A split row packs mix floats per token: H pre weights, H post weights, then the H x H matrix C.
// With H = 4 that is 24 floats: pre at 0 to 3, post at 4 to 7, C at 8 to 23.
constexpr std::uint32_t n_tokens = 64, H = 4, mix = H * (H + 2), iterations = 20;
constexpr float eps = 1e-6f, rms_eps = 1e-6f;

// The tensor is sized from the vector and belongs to the caller, who frees it. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value.
keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

// The element count comes from the tensor's byte size, so a 256-byte tensor gives 64 floats; use
// it on float tensors only.
std::vector<float> download(keel_gpu_tensor t) {
    std::vector<float> v(keel_gpu_tensor_bytes(t) / 4);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 0, v.data(), 4 * v.size()));
    return v;
}

// The size check comes first because the loop indexes both vectors by want's length. Its ASSERT
// leaves this helper only, so the calling test goes on to its next comparison.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::fmax(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tolerance) << what;
}

class HcChain : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        const fixtures::KeelDsv4Geometry g = fixtures::keelTinyDsv4Geometry();
        E = g.embd;
        V = g.vocab;
        // The variant is a global shared with other tests in the process, so the whole struct is
        // kept here and put back in TearDown.
        saved_ = keel_active_variant;
        keel_active_variant.n_hc = H;
        keel_active_variant.n_embd = E;
        keel_active_variant.rms_eps = rms_eps;
        // The CPU pre takes no round count as an argument and finds it here; the GPU calls get the
        // same constant passed in. The two must agree or the splits differ.
        keel_active_variant.n_sinkhorn_iter = iterations;
        const std::filesystem::path path = root_ / "dsv4.gguf";
        fixtures::writeKeelDsv4(path, g, fixtures::KeelData::seeded, true);
        // The parameters are no_alloc = true and no ggml context: only the metadata is read, and
        // the tensor data is reached later through the mapping.
        gguf_context* gguf = gguf_init_from_file(path.c_str(), {true, nullptr});
        ASSERT_NE(gguf, nullptr);
        for (auto& [name, tensor] : {std::pair{"token_embd.weight", &embd_}, std::pair{"blk.0.hc_attn_fn.weight", &fn_},
                                     std::pair{"blk.0.hc_attn_scale.weight", &scale_}, std::pair{"blk.0.hc_attn_base.weight", &base_},
                                     std::pair{"blk.0.attn_norm.weight", &norm_}}) {
            const std::int64_t id = gguf_find_tensor(gguf, name);
            ASSERT_GE(id, 0) << name;
            // gguf counts a tensor's offset from the start of the data section. Adding the
            // section's own offset gives a position from the start of the file: a section at 4096
            // and a tensor at 256 give 4352. This fits the mapping, which starts at byte 0.
            tensor->offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
        }
        gguf_free(gguf);
        // Only the projection gets a type and dimensions; the other four tensors carry just their
        // offset. It maps one token's H streams, flattened to H x E values, to one mixing row of
        // mix values.
        fn_.type = KEEL_TYPE_F16;
        fn_.n_dims = 2;
        fn_.dims[0] = std::uint64_t{H} * E;
        fn_.dims[1] = mix;
        fd_ = ::open(path.c_str(), O_RDONLY);
        size_ = std::filesystem::file_size(path);
        // One mapping serves both sides: the GPU calls take map_ with file offsets, and the CPU
        // code adds the same offsets to bytes().
        map_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        ASSERT_NE(map_, MAP_FAILED);
        start_on({"kernel_get_rows_f16", "kernel_repeat_f32", "kernel_dsv4_hc_split_sinkhorn", "kernel_dsv4_hc_weighted_sum",
                  "kernel_dsv4_hc_split_weighted_sum_norm4", "kernel_dsv4_hc_expand"});
        ASSERT_TRUE(keel_gpu_set_model_map_range(map_, size_, 0, size_, size_));
    }
    // The base teardown runs before the unmapping, since the mapping was registered with the GPU
    // side in SetUp.
    void TearDown() override {
        keel_active_variant = saved_;
        GpuTest::TearDown();
        ::munmap(map_, size_);
        ::close(fd_);
    }
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(map_); }
    std::uint32_t E = 0, V = 0;
    keel_tensor embd_{}, fn_{}, scale_{}, base_{}, norm_{};
    void* map_ = nullptr;
    std::uint64_t size_ = 0;
    int fd_ = -1;
    keel_model_variant saved_{};
};

// The GPU's exp, tanh, division and square root against the CPU's: each
// step is a normalisation, so through 20 Sinkhorn rounds the split values
// (below 2) stay within a few roundings, 1e-6; the reduced rows (fused
// multiply-adds in the same order) within 1e-6, the normalised and the
// expanded rows (values up to about 3) within 3e-6.
TEST_F(HcChain, APromptsEmbeddingSplitSumAndExpandFollowKeelsCpuHc) {
    std::vector<std::int32_t> ids(n_tokens);
    std::mt19937 random(64);
    // The modulo keeps each id inside the vocabulary, so every row lookup stays within the
    // embedding table.
    for (std::int32_t& id : ids) id = static_cast<std::int32_t>(random() % V);
    keel_gpu_tensor tokens = keel_gpu_tensor_alloc(4 * n_tokens);
    ASSERT_TRUE(keel_gpu_tensor_write(tokens, 0, ids.data(), 4 * n_tokens));
    keel_gpu_tensor state = keel_gpu_tensor_alloc(4ull * n_tokens * H * E);
    ASSERT_EQ(keel_gpu_embed_tokens_hc_tensor(state, tokens, map_, size_, embd_.offset, V, n_tokens, E, H), 1);
    const std::vector<float> states = download(state);

    // The same rows on the host: each token's F16 row widened, four times.
    std::vector<float> want_states(states.size());
    const auto* table = reinterpret_cast<const ggml_fp16_t*>(bytes() + embd_.offset);
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        for (std::uint32_t h = 0; h < H; ++h) {
            // Row t * H + h is stream h of token t, so token 2, stream 1 is row 9. The table index
            // does not depend on h, which makes the four streams equal.
            for (std::uint32_t d = 0; d < E; ++d) want_states[(t * H + h) * E + d] = ggml_fp16_to_fp32(table[std::size_t(ids[t]) * E + d]);
        }
    }
    // Widening F16 to F32 is exact, so the bits must match. From here on the GPU's states are the
    // input of both sides, and later differences come from the HC steps alone.
    ASSERT_EQ(std::memcmp(states.data(), want_states.data(), 4 * states.size()), 0);

    // keel's CPU HC pre of the rows, and the mixing rows its projection makes.
    keel_model model{};
    model.base = bytes();
    model.size = size_;
    std::vector<float> x(n_tokens * E), normed(n_tokens * E), post(n_tokens * H), comb(n_tokens * H * H), logits(n_tokens * mix), tmp(H * E);
    hc_pre_norm_batch_task pre{&model, &fn_, &scale_, &base_, &norm_, states.data(), nullptr, x.data(), normed.data(), post.data(), comb.data(),
                               std::uint64_t{H} * E, H};
    // The worker is called directly over the full row range, so all tokens are done when it
    // returns.
    hc_pre_norm_batch_worker(&pre, 0, n_tokens);
    // The CPU pre does not hand out its mixing rows, but the GPU split starts from them. They are
    // rebuilt here: an RMS norm without weights over the H x E values of a token, then the F16
    // projection.
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        keel_rms_norm_row(tmp.data(), states.data() + std::size_t{t} * H * E, nullptr, H * E, rms_eps);
        matvec_dense_task task{logits.data() + t * mix, bytes() + fn_.offset, tmp.data(), std::uint64_t{H} * E};
        matvec_f16_worker(&task, 0, mix);
    }

    keel_gpu_tensor mixes = upload(logits), split = keel_gpu_tensor_alloc(4 * n_tokens * mix), fused_split = keel_gpu_tensor_alloc(4 * n_tokens * mix);
    keel_gpu_tensor sum = keel_gpu_tensor_alloc(4 * n_tokens * E), fused_sum = keel_gpu_tensor_alloc(4 * n_tokens * E);
    keel_gpu_tensor norm_out = keel_gpu_tensor_alloc(4 * n_tokens * E);
    ASSERT_EQ(keel_gpu_hc_split_sinkhorn_tensor(split, mixes, map_, size_, scale_.offset, base_.offset, H, iterations, eps), 1);
    // Reads the split written by the call before, so the order matters. The fused call below makes
    // its own split, sum and norm from mixes and state.
    ASSERT_EQ(keel_gpu_hc_weighted_sum_split_tensor(sum, state, split, E, H), 1);
    ASSERT_EQ(keel_gpu_hc_split_weighted_sum_norm_tensor(fused_sum, norm_out, fused_split, mixes, state, map_, size_, scale_.offset, eps, rms_eps,
                                                         base_.offset, norm_.offset, E, H, iterations),
              1);
    for (keel_gpu_tensor s : {split, fused_split}) {
        const std::vector<float> got = download(s);
        std::vector<float> got_post, got_comb;
        for (std::uint32_t t = 0; t < n_tokens; ++t) {
            // For token 1 this takes floats 28 to 31 as post and 32 to 47 as C. The pre weights
            // are not compared directly; they show in the weighted sums below.
            got_post.insert(got_post.end(), got.begin() + t * mix + H, got.begin() + t * mix + 2 * H);
            got_comb.insert(got_comb.end(), got.begin() + t * mix + 2 * H, got.begin() + (t + 1) * mix);
        }
        expect_near_all(got_post, post, 1e-6f, "post");
        expect_near_all(got_comb, comb, 1e-6f, "comb");
    }
    expect_near_all(download(sum), x, 1e-6f, "weighted sum");
    expect_near_all(download(fused_sum), x, 1e-6f, "fused weighted sum");
    expect_near_all(download(norm_out), normed, 3e-6f, "normed");

    // The expand of the half's output (here the normalised rows) back into four streams.
    keel_gpu_tensor out = keel_gpu_tensor_alloc(4ull * n_tokens * H * E);
    ASSERT_EQ(keel_gpu_hc_expand_split_tensor(out, norm_out, state, split, E, H), 1);
    // The CPU expand takes the GPU's normalised rows but the CPU's own post and C, so the
    // tolerance below also has to absorb the difference between the two splits.
    const std::vector<float> block = download(norm_out);
    std::vector<float> want_out(states.size());
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        hc_post_one(want_out.data() + std::size_t{t} * H * E, block.data() + t * E, states.data() + std::size_t{t} * H * E, post.data() + t * H,
                    comb.data() + t * H * H, E, H);
    }
    expect_near_all(download(out), want_out, 3e-6f, "expand");
    for (keel_gpu_tensor t : {tokens, state, mixes, split, fused_split, sum, fused_sum, norm_out, out}) keel_gpu_tensor_free(t);
}

}  // namespace
