// GLM's routed experts of a decode token under SSD streaming, over 192
// experts (the largest blob lavapipe maps at once): cold loads, a warm cache's split, the early load's ids and an
// id past the experts, each against the mapped-model kernels' bits.
#include <random>
#include <set>
#include <sstream>

#include "glm_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_glm_moe_stream.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_testing.h"

namespace keel_gpu_test {
namespace glm_moe_stream_test {

// Computes routed experts twice, from the mapped model and through the streaming expert cache, and
// requires the two outputs to be equal to the bit. The fixture turns streaming on with a budget of
// 32 and hands over the model's file descriptor; run() and run_batch() then choose the path for
// each call. The tests look into the cache between runs to see which experts were loaded. Cache,
// modes and environment switches outlive a single fixture, so SetUp and TearDown reset the first
// two and a test that sets a switch must have it read again.
constexpr std::uint32_t experts = 192;

class GlmMoeStream : public GlmBlobs {
protected:
    void SetUp() override {
        GlmBlobs::SetUp();
        start();
        map_blobs(experts);
        // The modes are reset before streaming is set up, because this assignment would wipe the
        // streaming flag if it came later.
        keel_gpu_modes() = {};
        keel_gpu_stream_expert_cache_clear_all();
        ::testing::internal::CaptureStderr();
        // What the two setters print is captured and dropped.
        keel_gpu_set_ssd_streaming(1);
        keel_gpu_set_streaming_expert_cache_budget(32);
        ::testing::internal::GetCapturedStderr();
        keel_gpu_set_model_fd(fd_);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        x_.resize(geometry_.embd);
        for (float& v : x_) v = d(rng);
        // All experts get the same weight of 0.2.
        w_.assign(geometry_.expertsUsed, 0.2f);
    }
    void TearDown() override {
        // The descriptor is withdrawn and the cache emptied before the base class tears down the
        // blobs they refer to.
        keel_gpu_set_model_fd(-1);
        keel_gpu_stream_expert_cache_clear_all();
        keel_gpu_modes() = {};
        GlmBlobs::TearDown();
    }
    keel_glm_expert_blobs blobs(const std::string& t) {
        const std::string p = "exps." + t + ".";
        // The gate's type stands for up and down too, so a blob set must use one type for all
        // three.
        const auto type = static_cast<std::uint32_t>(tensor(p + "gate").type);
        const std::uint64_t gate_row = ggml_row_size(static_cast<ggml_type>(type), geometry_.embd);
        const std::uint64_t down_row = ggml_row_size(static_cast<ggml_type>(type), geometry_.ffExp);
        // Gate and up hold ffExp rows of embd values and down holds embd rows of ffExp values,
        // which is why down has its own row and expert sizes. The fields are filled by position.
        return {map_,     size_, offset(p + "gate"), offset(p + "up"), offset(p + "down"), type, type, type, gate_row * geometry_.ffExp, gate_row,
                gate_row * geometry_.ffExp, gate_row, down_row * geometry_.embd, down_row};
    }
    // The token's output over `ids` in an open batch; empty when the call fails.
    std::vector<float> run(const keel_glm_expert_blobs& b, const std::vector<std::int32_t>& ids, bool no_streaming, std::uint32_t layer = 5) {
        const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd;
        DeviceTensor dx(4 * in), dsel(4 * used), dw(4 * used), mid(4ull * used * geometry_.ffExp), out(4 * in);
        dx.write(x_);
        dw.write(w_);
        EXPECT_TRUE(keel_gpu_tensor_write(dsel.t, 0, ids.data(), 4 * ids.size()));
        EXPECT_TRUE(keel_gpu_begin_commands());
        // The result is kept and not asserted at once, so that the batch is closed even when the
        // call fails.
        const int ok =
            keel_gpu_glm_routed_moe_one_tensor(out.t, mid.t, b, in, geometry_.ffExp, in, dsel.t, dw.t, experts, used, layer, dx.t, no_streaming);
        EXPECT_TRUE(keel_gpu_end_commands());
        if (ok != 1) return {};
        return out.read(in);
    }
    // A batch's output through keel_gpu_glm_routed_moe_batch_tensor (mid F16
    // rows when `f16_mid`) in an open batch, streamed or not.
    std::vector<float> run_batch(const keel_glm_expert_blobs& b, const std::vector<std::int32_t>& ids, std::uint32_t tokens, bool streamed) {
        const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd;
        std::vector<float> x(std::size_t{tokens} * in);
        // Token k gets the fixture's input scaled by 1 + 0.01k, so token 3 uses 1.03. A result
        // placed in another token's row would then differ.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = x_[i % in] * (1.0f + 0.01f * float(i / in));
        DeviceTensor dx(4 * x.size()), dsel(4 * ids.size()), dw(4 * ids.size()), mid(4ull * tokens * used * geometry_.ffExp), out(4ull * tokens * in);
        dx.write(x);
        dw.write(std::vector<float>(ids.size(), 0.2f));
        EXPECT_TRUE(keel_gpu_tensor_write(dsel.t, 0, ids.data(), 4 * ids.size()));
        // Here the mode flag picks the path, as the batch call has no argument for it. It stays
        // set until the batch has ended and then goes back to 1, the state SetUp left.
        keel_gpu_modes().ssd_streaming = streamed ? 1 : 0;
        EXPECT_TRUE(keel_gpu_begin_commands());
        const int ok = keel_gpu_glm_routed_moe_batch_tensor(out.t, mid.t, b, in, geometry_.ffExp, in, dsel.t, dw.t, experts, used, 5, dx.t, tokens,
                                                            used * geometry_.ffExp);
        EXPECT_TRUE(keel_gpu_end_commands());
        keel_gpu_modes().ssd_streaming = 1;
        EXPECT_EQ(ok, 1);
        return out.read(std::size_t{tokens} * in);
    }
    std::vector<float> x_, w_;
};

std::uint32_t cached(std::uint32_t layer, const std::vector<std::int32_t>& ids) {
    std::uint32_t n = 0;
    // An id given twice counts twice, and ids index the entries unchecked, so they must be valid
    // expert numbers.
    for (std::int32_t id : ids) n += keel_gpu_stream_cache().entries[layer][id].valid;
    return n;
}

TEST_F(GlmMoeStream, StreamedExpertsGiveTheMappedModelsBits) {
    for (const std::string type : {"q4_k", "q2_k"}) {
        keel_gpu_stream_expert_cache_clear_all();
        keel_gpu_modes().stream_expert_bytes = 0;  // each type's experts have their own size
        const keel_glm_expert_blobs b = blobs(type);
        // Unsorted, and including 0 and 191, the first and last experts.
        const std::vector<std::int32_t> cold = {150, 7, 191, 42, 0, 99, 120, 12};
        // The mapped run goes first: the next check needs a cache that is still empty, and the
        // streamed run fills it.
        const std::vector<float> want = run(b, cold, true);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(cached(5, cold), 0u) << "the mapped-model path loads nothing";
        EXPECT_EQ(run(b, cold, false), want) << type << " cold";
        EXPECT_EQ(cached(5, cold), 8u);
        EXPECT_EQ(keel_gpu_stream_load_preparations(), 0u) << "the streaming-load counter is raised only while the experts are prepared";
        // Two of eight missing: loaded before the kernels run.
        const std::vector<std::int32_t> two = {150, 7, 191, 42, 0, 99, 100, 101};
        EXPECT_EQ(run(b, two, false), run(b, two, true)) << type << " two missing";
    }
}

TEST_F(GlmMoeStream, AWarmCacheSplitsThreeMissingExpertsAndGivesTheSameBits) {
    const keel_glm_expert_blobs b = blobs("q4_k");
    // Three rounds load experts 0 to 23, which stays under the budget of 32.
    for (std::int32_t first = 0; first < 24; first += 8) {
        std::vector<std::int32_t> warm(8);
        for (std::int32_t i = 0; i < 8; ++i) warm[i] = first + i;
        ASSERT_FALSE(run(b, warm, false).empty());
    }
    for (int t = 0; t < 4; ++t) keel_gpu_stream_expert_cache_note_decode_token();
    ASSERT_GE(keel_gpu_stream_expert_cache_current_count(), 16u);
    // Experts 1 to 5 are warm and 170 to 172 are not, giving the five hits and three misses
    // asserted next.
    const std::vector<std::int32_t> ids = {1, 2, 3, 4, 5, 170, 171, 172};
    ASSERT_EQ(cached(5, ids), 5u);
    const std::vector<float> want = run(b, ids, true);
    EXPECT_EQ(run(b, ids, false), want);
    EXPECT_EQ(cached(5, ids), 8u);
    // The unsplit form of the same selection.
    for (std::int32_t id : {180, 181, 182}) ASSERT_EQ(keel_gpu_stream_cache().entries[5][id].valid, 0);
    // 170 to 172 are now cached, so three other experts are needed to have three misses again.
    const std::vector<std::int32_t> again = {1, 2, 3, 4, 5, 180, 181, 182};
    ::setenv("KEEL_METAL_DISABLE_GLM_STREAMING_EXPERT_SPLIT", "1", 1);
    // The switch only takes effect once it has been read again after setenv.
    reread_switches();
    EXPECT_EQ(run(b, again, false), run(b, again, true));
    ::unsetenv("KEEL_METAL_DISABLE_GLM_STREAMING_EXPERT_SPLIT");
}

TEST_F(GlmMoeStream, AnEarlyLoadsIdsSkipTheReadbackAndAnIdPastTheExpertsFails) {
    const keel_glm_expert_blobs b = blobs("q4_k");
    const std::vector<std::int32_t> ids = {9, 8, 7, 6, 5, 4, 3, 2};
    // Up has no size of its own here; blobs() gives it the same size as gate.
    const keel_gpu_stream_expert_layer layer{map_, size_, 5, experts, b.gate_offset, b.up_offset, b.down_offset, b.gate_expert_bytes, b.down_expert_bytes};
    DeviceTensor early(4 * 8);
    ASSERT_TRUE(keel_gpu_tensor_write(early.t, 0, ids.data(), 32));
    ASSERT_TRUE(keel_gpu_begin_commands());
    // The early load has a batch of its own, closed before run() opens another. It names the same
    // layer and ids that run() will ask for.
    ASSERT_EQ(keel_gpu_glm_stream_expert_cache_begin_selected_load_tensor(&layer, early.t, 8), 1);
    ASSERT_TRUE(keel_gpu_end_commands());
    const std::vector<float> streamed = run(b, ids, false);
    std::uint32_t left[8];
    // Taking the pending ids returns 0 because the streamed call has already used them up.
    EXPECT_EQ(keel_gpu_glm_stream_selected_prefetch_take(&layer, 8, left), 0) << "the call took the early load's ids";
    EXPECT_EQ(cached(5, ids), 8u);
    EXPECT_EQ(streamed, run(b, ids, true));
    ::testing::internal::CaptureStderr();
    // 192 is the first id past the end, since the experts are 0 to 191.
    EXPECT_TRUE(run(b, {1, 2, 3, 192, 5, 6, 7, 8}, false).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal GLM routed MoE selected expert id 192 is outside 0..191\n");
    EXPECT_EQ(keel_gpu_stream_load_preparations(), 0u) << "a failed preparation lowers the streaming-load counter too";
}

TEST_F(GlmMoeStream, TheStageProfileOfAStreamedTokenNamesTheAddressKernels) {
    const keel_glm_expert_blobs b = blobs("q4_k");
    const std::vector<std::int32_t> ids = {30, 31, 32, 33, 34, 35, 36, 37};
    const std::vector<float> want = run(b, ids, true);
    ::setenv("KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE", "5", 1);
    reread_switches();
    ::testing::internal::CaptureStderr();
    // Profiling must not change the result, so the output is still compared bit for bit.
    EXPECT_EQ(run(b, ids, false), want);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE");
    reread_switches();
    const std::string head =
        "keel: Metal GLM routed MoE one stage layer=5 tokens=1 experts=8 gate=q4_k down=q4_k pair=q4_stream_addr_swiglu down_path=q4_stream_addr_down_simd ";
    std::istringstream lines(err);
    std::vector<std::string> stages;
    for (std::string line; std::getline(lines, line);) {
        // Anything else written to stderr meanwhile is passed over.
        if (!line.starts_with("keel: Metal GLM routed MoE one stage")) continue;
        ASSERT_TRUE(line.starts_with(head) && line.ends_with(" ms")) << line;
        // The stage name is the text between the fixed head and the next equals sign. A line going
        // on with "pair=0.5 ms" gives "pair"; the time varies between runs and is ignored.
        stages.push_back(line.substr(head.size(), line.find('=', head.size()) - head.size()));
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"pair", "down"})) << err;
}

TEST_F(GlmMoeStream, AStreamedBatchMakesItsExpertsResidentAndGivesTheMappedBits) {
    struct Case {
        const char* type;
        std::uint32_t tokens;  // 4: the per-slot address kernels; 96: the grouped-address form
    };
    for (const Case c : {Case{"q2_k", 4}, Case{"q4_k", 96}}) {
        keel_gpu_stream_expert_cache_clear_all();
        keel_gpu_modes().stream_expert_bytes = 0;
        const keel_glm_expert_blobs b = blobs(c.type);
        std::vector<std::int32_t> ids(std::size_t{c.tokens} * geometry_.expertsUsed);
        // With eight experts a token, the first token gets 0, 5, 10, 15, 20, 1, 6, 11 and the
        // second starts at 41 % 24 = 17. Ids repeat across tokens but not within one, and at most
        // 24 different ones fit the budget of 32.
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>((i * 5 + i / 8) % 24);
        const std::vector<float> mapped = run_batch(b, ids, c.tokens, false);
        EXPECT_EQ(run_batch(b, ids, c.tokens, true), mapped) << c.type << " " << c.tokens << " tokens";
        // Each expert must be loaded once however many tokens choose it. The count is exact only
        // because the cache was cleared at the start of the case.
        EXPECT_EQ(keel_gpu_stream_cache().layer_count[5], std::set<std::int32_t>(ids.begin(), ids.end()).size()) << c.type;
    }
}

}  // namespace glm_moe_stream_test
}  // namespace keel_gpu_test
