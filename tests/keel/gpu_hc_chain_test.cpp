// The hyper-connection chain of one layer's attention half on lavapipe: a
// 64-token prompt of the tiny DeepSeek-V4 file, opened on the GPU backend
// with test kernel lists, embedded into four streams, split, reduced,
// normalised and expanded on the GPU, against keel's CPU HC pre
// (hc_pre_norm_batch_worker) and post (hc_post_one) on the same rows.
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_kernels.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/gpu_test_support.h"

namespace gpu_hc_chain_test {

using keel_gpu_test::download;
using keel_gpu_test::expect_near_all;
using keel_gpu_test::upload;

// With H at 4, mix is 4 * 6 = 24 floats per token. The checks below read floats 4 to 7 as the post
// weights and 8 to 23 as the 4x4 comb matrix.
constexpr std::uint32_t n_tokens = 64, H = 4, mix = H * (H + 2);

// Names are compared through name_len, so a longer name that merely starts the same does not
// match. A missing name records a non-fatal failure and returns null, which the caller has to
// check before using the tensor.
const keel_tensor* tensor_named(const keel_model& model, const std::string& name) {
    for (std::uint64_t i = 0; i < model.n_tensors; ++i) {
        if (std::string(model.tensors[i].name, model.tensors[i].name_len) == name) return &model.tensors[i];
    }
    ADD_FAILURE() << name;
    return nullptr;
}

// The tiny file opened on the GPU backend with the chain's kernels; the
// variant row installed by the open gives the widths and epsilons.
class HcChain : public ::testing::Test {
protected:
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        // The environment is read at this point, so a variable meant to affect the switches has to
        // be set before this line.
        switches_.emplace(base::readSwitches(std::getenv));
        fixtures::writeKeelDsv4(home_ / "dsv4.gguf", geometry_, fixtures::KeelData::seeded, true);
        ASSERT_TRUE(keel_stage_kernel_sources());
        std::vector<keel_gpu_required_kernel> kernels;
        // Filters the startup list by name and keeps its order. A name absent from that list is
        // dropped without an error here.
        for (const keel_gpu_required_kernel& k : keel_gpu_startup_kernels) {
            for (const char* name : {"kernel_get_rows_f16", "kernel_repeat_f32", "kernel_dsv4_hc_split_sinkhorn", "kernel_dsv4_hc_weighted_sum",
                                     "kernel_dsv4_hc_split_weighted_sum_norm4", "kernel_dsv4_hc_expand"}) {
                if (k.name == name) kernels.push_back(k);
            }
        }
        // The reduced list has to be in place before the engine opens; TearDown puts the product
        // list back.
        keel_gpu_set_required_kernels_for_testing(kernels);
        // The options hold a bare pointer into this string, so it is a fixture member that
        // outlives the engine, not a temporary.
        path_ = (home_ / "dsv4.gguf").string();
        keel_engine_options o{};
        o.model_path = path_.c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        // A failed ASSERT inside the lambda leaves only the lambda. The null check after it is
        // what stops SetUp, and it prints the captured stderr.
        const std::string err = keel_test::stderrOf([&] { ASSERT_EQ(keel_engine_open(&engine_, &o), 0); });
        ASSERT_NE(engine_, nullptr) << err;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the engine may still be
        // null here.
        if (engine_ != nullptr) keel_engine_close(engine_);
        keel_gpu_use_product_kernels_for_testing();
        // Read after the close, so validation errors raised while closing count too.
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    const fixtures::KeelDsv4Geometry geometry_ = fixtures::keelTinyDsv4Geometry();
    // Members are destroyed after TearDown, in reverse order, so the directory outlasts both the
    // engine and the switches.
    fixtures::TempDir home_;
    std::optional<base::ScopedSwitches> switches_;
    std::string path_;
    keel_engine* engine_ = nullptr;
};

TEST_F(HcChain, APromptsEmbeddingSplitSumAndExpandFollowKeelsCpuHc) {
    const keel_model& model = engine_->model;
    const keel_tensor *embd = tensor_named(model, "token_embd.weight"), *fn = tensor_named(model, "blk.0.hc_attn_fn.weight");
    const keel_tensor *scale = tensor_named(model, "blk.0.hc_attn_scale.weight"), *base = tensor_named(model, "blk.0.hc_attn_base.weight");
    const keel_tensor* norm = tensor_named(model, "blk.0.attn_norm.weight");
    ASSERT_TRUE(embd != nullptr && fn != nullptr && scale != nullptr && base != nullptr && norm != nullptr);
    const std::uint32_t E = keel_active_variant.n_embd, V = keel_active_variant.n_vocab, iterations = keel_active_variant.n_sinkhorn_iter;
    const float eps = keel_active_variant.hc_eps, rms_eps = keel_active_variant.rms_eps;
    // H sizes the buffers at compile time, so a model with another stream count must stop the test
    // here.
    ASSERT_EQ(keel_active_variant.n_hc, H);
    const void* map = model.base;
    const std::uint64_t size = model.size;
    std::vector<std::int32_t> ids(n_tokens);
    // A fixed seed gives the same ids on every run; the remainder keeps them in 0..V-1, and
    // repeats are allowed.
    std::mt19937 random(64);
    for (std::int32_t& id : ids) id = static_cast<std::int32_t>(random() % V);
    keel_gpu_tensor tokens = keel_gpu_tensor_alloc(4 * n_tokens);
    ASSERT_TRUE(keel_gpu_tensor_write(tokens, 0, ids.data(), 4 * n_tokens));
    keel_gpu_tensor state = keel_gpu_tensor_alloc(4ull * n_tokens * H * E);
    ASSERT_EQ(keel_gpu_embed_tokens_hc_tensor(state, tokens, map, size, embd->offset, V, n_tokens, E, H), 1);
    // These downloaded rows also feed the CPU path, so both sides start from the same bits.
    const std::vector<float> states = download(state);

    // The same rows on the host: each token's F16 row widened, four times.
    std::vector<float> want_states(states.size());
    const auto* table = reinterpret_cast<const ggml_fp16_t*>(model.base + embd->offset);
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        for (std::uint32_t h = 0; h < H; ++h) {
            // Rows are ordered by token, then stream: token 2, stream 1 starts at (2 * 4 + 1) * E
            // = 9 * E. The cast makes the table index 64-bit.
            for (std::uint32_t d = 0; d < E; ++d) want_states[(t * H + h) * E + d] = ggml_fp16_to_fp32(table[std::size_t(ids[t]) * E + d]);
        }
    }
    // Widening F16 to F32 is exact, so the bytes must match without a tolerance.
    ASSERT_EQ(std::memcmp(states.data(), want_states.data(), 4 * states.size()), 0);

    // keel's CPU HC pre of the rows, and the mixing rows its projection makes.
    std::vector<float> x(n_tokens * E), normed(n_tokens * E), post(n_tokens * H), comb(n_tokens * H * H), logits(n_tokens * mix), tmp(H * E);
    hc_pre_norm_batch_task pre{&model, fn, scale, base, norm, states.data(), nullptr, x.data(), normed.data(), post.data(), comb.data(),
                               std::uint64_t{H} * E, H};
    hc_pre_norm_batch_worker(&pre, 0, n_tokens);
    // The pre task has no output for the raw projection, so it is rebuilt here: one unweighted RMS
    // norm over the token's H * E values together, then the fn matrix, giving 24 logits.
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        keel_rms_norm_row(tmp.data(), states.data() + std::size_t{t} * H * E, nullptr, H * E, rms_eps);
        matvec_dense_task task{logits.data() + t * mix, model.base + fn->offset, tmp.data(), std::uint64_t{H} * E};
        matvec_f16_worker(&task, 0, mix);
    }

    keel_gpu_tensor mixes = upload(logits), split = keel_gpu_tensor_alloc(4 * n_tokens * mix), fused_split = keel_gpu_tensor_alloc(4 * n_tokens * mix);
    keel_gpu_tensor sum = keel_gpu_tensor_alloc(4 * n_tokens * E), fused_sum = keel_gpu_tensor_alloc(4 * n_tokens * E);
    keel_gpu_tensor norm_out = keel_gpu_tensor_alloc(4 * n_tokens * E);
    // Has to run before the weighted sum and the expand, which both read split.
    ASSERT_EQ(keel_gpu_hc_split_sinkhorn_tensor(split, mixes, map, size, scale->offset, base->offset, H, iterations, eps), 1);
    ASSERT_EQ(keel_gpu_hc_weighted_sum_split_tensor(sum, state, split, E, H), 1);
    // One call repeats the split and sum and adds the norm. It writes to its own buffers, so both
    // routes are checked against the same CPU values.
    ASSERT_EQ(keel_gpu_hc_split_weighted_sum_norm_tensor(fused_sum, norm_out, fused_split, mixes, state, map, size, scale->offset, eps, rms_eps,
                                                         base->offset, norm->offset, E, H, iterations),
              1);
    for (keel_gpu_tensor s : {split, fused_split}) {
        const std::vector<float> got = download(s);
        std::vector<float> got_post, got_comb;
        for (std::uint32_t t = 0; t < n_tokens; ++t) {
            // For token 1 the row starts at 24, so post is 28 to 31 and comb is 32 to 47.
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
    // The CPU expand takes the GPU's normalised rows but the CPU's post and comb, so its tolerance
    // also absorbs the small differences in the split.
    const std::vector<float> block = download(norm_out);
    std::vector<float> want_out(states.size());
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        hc_post_one(want_out.data() + std::size_t{t} * H * E, block.data() + t * E, states.data() + std::size_t{t} * H * E, post.data() + t * H,
                    comb.data() + t * H * H, E, H);
    }
    expect_near_all(download(out), want_out, 3e-6f, "expand");
    for (keel_gpu_tensor t : {tokens, state, mixes, split, fused_split, sum, fused_sum, norm_out, out}) keel_gpu_tensor_free(t);
}

}  // namespace gpu_hc_chain_test
