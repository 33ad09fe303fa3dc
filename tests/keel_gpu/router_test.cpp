/*
 * Runs the GPU router on logits built from fixed seeds and compares the chosen experts and their
 * weights with a reference worked out on the CPU. SetUp writes a small GGUF file with two biases
 * and an expert table, then maps it; the tests hand the router that mapping and byte offsets into
 * it. Each test sets environment switches, calls route, which records the experts, weights and
 * dispatched kernel names, and passes the result to expect_reference or expect_weights. Switches
 * must be set before route is called and cleared between paths, because they live in the process
 * environment.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "dense_support.h"
#include "keel/cpu/keel_routing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_router.h"

namespace router_test {

using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;

// Experts picked per token. The router's outputs, the table rows and the reference all step by it,
// so token t owns slots 6t to 6t + 5.
constexpr std::uint32_t used = 6;
constexpr std::uint32_t hash_rows = 40;

// A model file holding a 256- and a 384-wide bias and a token-to-expert table.
class Router : public keel_gpu_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start_on({"kernel_unary_f32_f32_4", "kernel_unary_f32_f32", "kernel_bin_fuse_f32_f32_f32", "kernel_get_rows_i32", "kernel_get_rows_f32"});
        bias256 = values(256, 5, 0.5f);
        bias384 = values(384, 6, 0.5f);
        for (std::uint32_t r = 0; r < hash_rows; ++r) {
            // The ids within a row are distinct, since i * 11 reaches at most 55 before the wrap
            // at 256. Row 17 starts at 629 % 256 = 117 and runs 117, 128, 139, 150, 161, 172.
            for (std::uint32_t i = 0; i < used; ++i) table.push_back(static_cast<std::int32_t>((r * 37 + i * 11) % 256));
        }
        fixtures::GgufWriter writer;
        // Has to agree with the rounding to 64 in the offset loop below, or the computed offsets
        // would miss the tensors' data.
        writer.set("general.alignment", fixtures::GgufValue::u32(64));
        writer.addTensorF32("bias256", {256}, bias256);
        writer.addTensorF32("bias384", {384}, bias384);
        writer.addTensorI32("table", {used, hash_rows}, table);
        // Taken after all three tensors are added, because the header describes them and its size
        // fixes where the data begins.
        std::uint64_t at = writer.header().size();
        for (std::uint64_t* offset : {&bias256_offset, &bias384_offset, &table_offset}) {
            *offset = at;
            // Each tensor's size is rounded up to 64 bytes to find the next one. The biases take
            // 1024 and 1536 bytes and the table 40 * 6 * 4 = 960, all multiples of 64 already, so
            // the table lies 2560 bytes after the first bias.
            at += (writer.tensors()[offset == &bias256_offset ? 0 : offset == &bias384_offset ? 1 : 2].byteSize() + 63) / 64 * 64;
        }
        writer.write(root_ / "router.gguf");
        keel_gpu_test::mapModelFile(root_ / "router.gguf", fd_, map_, size_);
    }
    void TearDown() override {
        // Runs before the munmap below, so the GPU side is shut down while the model mapping that
        // the router calls were given still exists.
        keel_gpu_cleanup();
        keel_gpu_set_quality(0);
        for (const char* v : switch_names) ::unsetenv(v);
        // The null and -1 defaults of these members let TearDown run even when SetUp stopped
        // before the file was mapped.
        if (map_ != nullptr) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
        GpuTest::TearDown();
    }
    // Uniform values in [-spread, spread) from a fixed seed, so a repeated call gives the same
    // vector and different router paths can be compared on equal input.
    static std::vector<float> values(std::size_t n, unsigned seed, float spread) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(-spread, spread);
        std::vector<float> v(n);
        for (float& x : v) x = d(gen);
        return v;
    }
    // Adds one switch to whatever is already set; callers that want it alone call clear_switches
    // first.
    void set_switch(const char* name) {
        ::setenv(name, "1", 1);
        reread_switches();
    }
    void clear_switches() {
        for (const char* v : switch_names) ::unsetenv(v);
        reread_switches();
    }

    // What one route call produced: ids and weights hold six entries per token, token after token,
    // and kernels lists the dispatches in the order they were traced.
    struct Result {
        std::vector<std::int32_t> ids;
        std::vector<float> weights;
        std::vector<std::string> kernels;
        int rc = 0;
    };
    // One token (or, with `tokens`, a batch of them) through the router.
    Result route(const std::vector<float>& logits, std::uint32_t n_expert, float scale, bool has_bias, bool hash_mode, std::uint32_t token,
                 const std::vector<std::int32_t>& tokens = {}) {
        // An empty token list selects the single-token entry point, any other list the batch one.
        // The batch call takes its ids from the tok tensor and does not receive the token
        // argument.
        const std::uint32_t n = tokens.empty() ? 1 : static_cast<std::uint32_t>(tokens.size());
        DeviceTensor dl(4ull * n * n_expert), probs(4ull * n * n_expert), sel(4ull * n * used), w(4ull * n * used), tok(4ull * n);
        dl.write(logits);
        // Both outputs are poisoned before the call, so the comparisons do not rest on whatever
        // the fresh buffers happened to hold.
        sel.poison();
        w.poison();
        Result r;
        {
            // The trace covers just the router call: its dispatches are copied out before the
            // block ends, and the tensors are read back afterwards.
            Trace trace;
            // Every expert count other than 256 gets the 384-wide bias, so a new count would need
            // a bias tensor of its own here and in expect_reference.
            const std::uint64_t bias = n_expert == 256 ? bias256_offset : bias384_offset;
            if (tokens.empty()) {
                r.rc = keel_gpu_router_select_tensor(sel.t, w.t, probs.t, map_, size_, bias, table_offset, hash_rows, scale, token, n_expert, used, 1,
                                                     0, has_bias, hash_mode, dl.t);
            } else {
                EXPECT_TRUE(keel_gpu_tensor_write(tok.t, 0, tokens.data(), 4ull * n));
                r.rc = keel_gpu_router_select_batch_tensor(sel.t, w.t, probs.t, map_, size_, bias, table_offset, hash_rows, scale, 1, 0, has_bias,
                                                           hash_mode, dl.t, tok.t, n_expert, used, n);
            }
            for (const gpu::TracedDispatch& d : trace.dispatches) r.kernels.push_back(d.kernel);
        }
        // The outputs are read back even when the router refused the call, so ids and weights mean
        // something only if rc is 1.
        r.ids.resize(n * used);
        EXPECT_TRUE(keel_gpu_tensor_read(sel.t, 0, r.ids.data(), 4ull * n * used));
        r.weights = w.read(n * used);
        return r;
    }
    // The experts and weights the router's rule gives, in double for the
    // weights; `margin` is the gap between the sixth and seventh scores.
    void expect_reference(const Result& got, const std::vector<float>& logits, std::uint32_t n_expert, float scale, bool has_bias,
                          const std::string& what) {
        const std::size_t n = got.ids.size() / used;
        for (std::size_t t = 0; t < n; ++t) {
            std::vector<float> p(n_expert), score(n_expert);
            const std::vector<float>& bias = n_expert == 256 ? bias256 : bias384;
            for (std::uint32_t e = 0; e < n_expert; ++e) {
                // The bias enters the score that ranks the experts but not p, which the weights
                // are built from. Mixing the two would give wrong weights whenever has_bias is
                // set.
                p[e] = keel_router_probability(logits[t * n_expert + e]);
                score[e] = has_bias ? p[e] + bias[e] : p[e];
            }
            std::vector<std::int32_t> order(n_expert);
            std::iota(order.begin(), order.end(), 0);
            // Descending by score, with equal scores left in ascending expert order by the stable
            // sort.
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
            const std::vector<std::int32_t> ids(got.ids.begin() + t * used, got.ids.begin() + (t + 1) * used);
            // When the sixth and seventh scores lie within 1e-5, rounding may decide which of them
            // gets in, so the ids are not compared for that token. Otherwise both the set and its
            // order must match.
            const float margin = score[order[used - 1]] - score[order[used]];
            if (margin > 1e-5f) EXPECT_EQ(ids, std::vector<std::int32_t>(order.begin(), order.begin() + used)) << what << " token " << t;
            // Uses the experts the router itself picked, not the reference order, so the weights
            // are still checked when the margin is too small to compare ids.
            expect_weights(got, t, ids, p, scale, what);
        }
    }
    // Recomputes each weight as p / sum * scale over the token's six experts, so above the floor
    // they add up to scale. With six equal probabilities and scale 1.5 each weight is 0.25.
    static void expect_weights(const Result& got, std::size_t t, const std::vector<std::int32_t>& ids, const std::vector<float>& p, float scale,
                               const std::string& what) {
        double sum = 0;
        for (std::int32_t e : ids) sum += p[e];
        // The same floor the router applies, 2^-14; without it six zero probabilities would make
        // the expected weight 0 / 0.
        sum = std::max(sum, 6.103515625e-5);
        for (std::uint32_t i = 0; i < used; ++i) {
            const double want = p[ids[i]] / sum * scale;
            // The tolerance is relative, 2e-6 of the expected weight, plus 1e-9 so that a weight
            // of zero still has some room.
            EXPECT_NEAR(got.weights[t * used + i], want, 2e-6 * std::fabs(want) + 1e-9) << what << " slot " << i;
        }
    }

    std::vector<float> bias256, bias384;
    std::vector<std::int32_t> table;
    // Byte offsets from the start of the file, which is also the start of the mapping.
    std::uint64_t bias256_offset = 0, bias384_offset = 0, table_offset = 0;
    int fd_ = -1;
    void* map_ = nullptr;
    std::uint64_t size_ = 0;
    // Clearing and TearDown unset exactly these names, so a switch that a test sets must be listed
    // here or it would carry over into later tests.
    static constexpr const char* switch_names[] = {"KEEL_METAL_DISABLE_ROUTER_SELECT_FUSION", "KEEL_METAL_ENABLE_ROUTER_SIMD_FINALIZE",
                                                   "KEEL_METAL_ENABLE_ROUTER_SIMD_WEIGHTS_FUSION", "KEEL_METAL_DISABLE_M3_ROUTER_SIMD_FINALIZE",
                                                   "KEEL_METAL_ENABLE_ROUTER_WEIGHTS_BATCH_FUSION"};
};

// The nine dispatches expected with a bias when no fused kernel applies. Without a bias there is
// nothing to add to the probabilities and one dispatch drops out, leaving eight.
const std::vector<std::string> generic_chain = {"kernel_unary_f32_f32_4", "kernel_unary_f32_f32_4", "kernel_bin_fuse_f32_f32_f32",
                                                "kernel_argsort_f32_i32_desc", "kernel_get_rows_f32", "kernel_sum_rows_f32_f32",
                                                "kernel_unary_f32_f32", "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32"};

TEST_F(Router, EachPathTakesItsKernelsAndPicksTheTopScoresWithNormalisedWeights) {
    struct Case {
        const char* name;
        const char* env;  // null: none
        std::uint32_t n_expert;
        float scale;
        std::vector<std::string> kernels;
    };
    // The 256-expert, scale 1.5 shape takes the fused kernels and the switches choose among them.
    // Changing either the scale or the expert count is enough to fall back to the generic chain.
    const std::vector<Case> cases = {
        {"fused", nullptr, 256, 1.5f, {"kernel_dsv4_softplus_sqrt_f32_4", "kernel_dsv4_router_finalize_one", "kernel_dsv4_router_weights_one"}},
        {"simd finalize",
         "KEEL_METAL_ENABLE_ROUTER_SIMD_FINALIZE",
         256,
         1.5f,
         {"kernel_dsv4_softplus_sqrt_f32_4", "kernel_dsv4_router_finalize_one_simd", "kernel_dsv4_router_weights_one"}},
        {"simd weights", "KEEL_METAL_ENABLE_ROUTER_SIMD_WEIGHTS_FUSION", 256, 1.5f,
         {"kernel_dsv4_softplus_sqrt_f32_4", "kernel_dsv4_router_finalize_weights_one_simd"}},
        {"simd forbidden",
         "KEEL_METAL_DISABLE_M3_ROUTER_SIMD_FINALIZE",
         256,
         1.5f,
         {"kernel_dsv4_softplus_sqrt_f32_4", "kernel_dsv4_router_finalize_one", "kernel_dsv4_router_weights_one"}},
        {"no fusion",
         "KEEL_METAL_DISABLE_ROUTER_SELECT_FUSION",
         256,
         1.5f,
         {"kernel_dsv4_softplus_sqrt_f32_4", "kernel_bin_fuse_f32_f32_f32", "kernel_argsort_f32_i32_desc", "kernel_dsv4_router_weights_one"}},
        {"scale 1.25", nullptr, 256, 1.25f, generic_chain},
        {"384 experts", nullptr, 384, 1.5f, generic_chain},
    };
    for (const Case& c : cases) {
        // A switch from the previous case would otherwise still be set and choose the kernels for
        // this one.
        clear_switches();
        if (c.env != nullptr) set_switch(c.env);
        const std::vector<float> logits = values(c.n_expert, 21, 4.0f);
        const Result r = route(logits, c.n_expert, c.scale, true, false, 0);
        ASSERT_EQ(r.rc, 1) << c.name;
        EXPECT_EQ(r.kernels, c.kernels) << c.name;
        expect_reference(r, logits, c.n_expert, c.scale, true, c.name);
    }
    // Quality mode keeps the generic chain for the common shape.
    clear_switches();
    keel_gpu_set_quality(1);
    const std::vector<float> logits = values(256, 22, 4.0f);
    const Result q = route(logits, 256, 1.5f, false, false, 0);
    ASSERT_EQ(q.rc, 1);
    // Eight dispatches, because this call passes no bias. TearDown puts the quality setting back
    // to 0.
    EXPECT_EQ(q.kernels.size(), generic_chain.size() - 1);
    expect_reference(q, logits, 256, 1.5f, false, "quality");
}

TEST_F(Router, TiedScoresGiveTheSameExpertsInTheSameOrderOnEveryPath) {
    // Four distinct logits over 256 experts: long runs of equal scores.
    std::vector<float> logits(256);
    // Since 7 is 3 modulo 4, experts 0, 1, 2, 3 get logits 0, 3, 2, 1 and the pattern repeats. The
    // top value 3 goes to the 64 experts 1, 5, 9 and so on, so all six picks come out of one tie.
    for (std::uint32_t e = 0; e < 256; ++e) logits[e] = static_cast<float>((e * 7) % 4);
    std::vector<std::vector<std::int32_t>> picks;
    for (const char* env : {"", "KEEL_METAL_ENABLE_ROUTER_SIMD_FINALIZE", "KEEL_METAL_ENABLE_ROUTER_SIMD_WEIGHTS_FUSION",
                            "KEEL_METAL_DISABLE_ROUTER_SELECT_FUSION"}) {
        clear_switches();
        if (*env != '\0') set_switch(env);
        const Result r = route(logits, 256, 1.5f, false, false, 0);
        ASSERT_EQ(r.rc, 1) << env;
        picks.push_back(r.ids);
        for (std::int32_t e : r.ids) EXPECT_EQ((e * 7) % 4, 3) << env;
    }
    clear_switches();
    // Scale 1.25 brings in the generic chain as a fifth path. The scale affects the weights and
    // not the ranking, so its ids must equal the others.
    const Result generic = route(logits, 256, 1.25f, false, false, 0);
    picks.push_back(generic.ids);
    for (const auto& p : picks) EXPECT_EQ(p, picks[0]);
}

TEST_F(Router, HashLayersTakeTheTableRowIgnoreTheBiasAndWeighTheRowsProbabilities) {
    const std::vector<float> logits = values(256, 31, 4.0f);
    std::vector<float> p(256);
    for (std::uint32_t e = 0; e < 256; ++e) p[e] = keel_router_probability(logits[e]);
    for (const char* env : {"", "KEEL_METAL_DISABLE_ROUTER_SELECT_FUSION"}) {
        clear_switches();
        if (*env != '\0') set_switch(env);
        for (float scale : {1.5f, 1.25f}) {
            // The bias is passed on purpose: hash mode must take row 17 as it stands, and the
            // weights must come from the plain probabilities of its experts.
            const Result r = route(logits, 256, scale, true, true, 17);
            ASSERT_EQ(r.rc, 1);
            const std::vector<std::int32_t> row(table.begin() + 17 * used, table.begin() + 18 * used);
            EXPECT_EQ(r.ids, row) << env << scale;
            expect_weights(r, 0, row, p, scale, std::string("hash ") + env);
        }
    }
    // A token at the table's end is refused silently.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(route(logits, 256, 1.5f, false, true, hash_rows).rc, 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()), "");
    // Batches read their token ids from the tensor.
    const std::vector<std::int32_t> tokens = {3, 0, 39};
    std::vector<float> batch;
    // Every token gets the same logits, which lets the one vector p serve as the reference for all
    // three.
    for (int t = 0; t < 3; ++t) batch.insert(batch.end(), logits.begin(), logits.end());
    const Result b = route(batch, 256, 1.5f, true, true, 0, tokens);
    ASSERT_EQ(b.rc, 1);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const std::vector<std::int32_t> row(table.begin() + tokens[t] * used, table.begin() + (tokens[t] + 1) * used);
        EXPECT_EQ(std::vector<std::int32_t>(b.ids.begin() + t * used, b.ids.begin() + (t + 1) * used), row);
        expect_weights(b, t, row, p, 1.5f, "hash batch");
    }
}

TEST_F(Router, SelectedProbabilitiesSummingBelowTheFloorAreDividedByIt) {
    // softplus(-40) rounds to 0 in F32 (log of 1 + e^-40): every p is 0, the
    // sum is floored at 2^-14 and the weights are 0, never NaN, on every path.
    const std::vector<float> logits(256, -40.0f);
    std::vector<std::vector<std::int32_t>> picks;
    for (const char* env : {"", "KEEL_METAL_ENABLE_ROUTER_SIMD_WEIGHTS_FUSION"}) {
        for (float scale : {1.5f, 1.25f}) {
            clear_switches();
            if (*env != '\0') set_switch(env);
            const Result r = route(logits, 256, scale, false, false, 0);
            ASSERT_EQ(r.rc, 1);
            picks.push_back(r.ids);
            // Compares the bits, so a negative zero fails as well as a NaN; a float comparison
            // would accept -0.0 as 0.
            for (float w : r.weights) EXPECT_EQ(std::bit_cast<std::uint32_t>(w), 0u) << env << " " << scale;
        }
    }
    for (const auto& p : picks) EXPECT_EQ(p, picks[0]);
}

TEST_F(Router, BatchWeightsOfTheFusedKernelMatchTheGenericChain) {
    const std::vector<float> logits = values(256 * 5, 41, 4.0f);
    // With hash mode off these ids do not choose experts; the list being non-empty is what sends
    // route to the batch entry point with five tokens.
    const std::vector<std::int32_t> tokens = {0, 1, 2, 3, 4};
    const Result generic = route(logits, 256, 1.5f, true, false, 0, tokens);
    ASSERT_EQ(generic.rc, 1);
    // The generic chain gathers the selected probabilities token by token, hence five get-rows
    // dispatches for five tokens.
    EXPECT_EQ(std::count(generic.kernels.begin(), generic.kernels.end(), "kernel_get_rows_f32"), 5);
    EXPECT_EQ(generic.kernels.back(), "kernel_bin_fuse_f32_f32_f32");
    expect_reference(generic, logits, 256, 1.5f, true, "generic batch");
    set_switch("KEEL_METAL_ENABLE_ROUTER_WEIGHTS_BATCH_FUSION");
    const Result fused = route(logits, 256, 1.5f, true, false, 0, tokens);
    ASSERT_EQ(fused.rc, 1);
    EXPECT_EQ(fused.kernels.back(), "kernel_dsv4_router_weights_batch");
    // The switch changes how the weights are computed, so the selection has to stay identical.
    EXPECT_EQ(fused.ids, generic.ids);
    expect_reference(fused, logits, 256, 1.5f, true, "fused batch");
}

TEST_F(Router, RefusalsAndTheOverride) {
    const std::vector<float> logits = values(256, 51, 4.0f);
    // Six ids need 24 bytes; small has 20, one id short.
    DeviceTensor dl(4 * 256), probs(4 * 256), sel(4 * used), w(4 * used), small(4 * 5);
    dl.write(logits);
    // Runs one single-token selection and returns its result code with what it printed, so each
    // refusal is checked together with its message.
    const auto one = [&](keel_gpu_tensor selected, std::uint32_t groups, std::uint32_t group_used) {
        ::testing::internal::CaptureStderr();
        const int rc = keel_gpu_router_select_tensor(selected, w.t, probs.t, map_, size_, bias256_offset, 0, 0, 1.5f, 0, 256, used, groups,
                                                     group_used, true, false, dl.t);
        return std::make_pair(rc, keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()));
    };
    EXPECT_EQ(one(sel.t, 2, 0), std::make_pair(0, std::string("keel: Metal router group gating is not part of this DeepSeek V4 path\n")));
    EXPECT_EQ(one(sel.t, 1, 0), std::make_pair(1, std::string()));
    EXPECT_EQ(one(small.t, 1, 0), std::make_pair(0, std::string("keel: Metal router select received undersized buffers\n")));
    ::testing::internal::CaptureStderr();
    // Two tokens need 2048 bytes of logits and 48 bytes of ids, twice what these tensors hold. The
    // token tensor is not the cause, as 20 bytes hold five ids.
    EXPECT_EQ(keel_gpu_router_select_batch_tensor(sel.t, w.t, probs.t, map_, size_, bias256_offset, 0, 0, 1.5f, 1, 0, true, false, dl.t, small.t,
                                                  256, used, 2),
              0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal router batch select received undersized buffers\n");

    const std::int32_t ids[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::int32_t taken[8];
    EXPECT_EQ(keel_gpu_routed_moe_set_selected_override(ids, 6), 1);
    // Nine ids and a null pointer with a count are both refused, and neither disturbs the six
    // stored just before, which the next take still returns.
    EXPECT_EQ(keel_gpu_routed_moe_set_selected_override(ids, 9), 0);
    EXPECT_EQ(keel_gpu_routed_moe_set_selected_override(nullptr, 3), 0);
    EXPECT_EQ(keel_gpu_routed_moe_take_selected_override(taken), 6u);
    EXPECT_EQ(std::vector<std::int32_t>(taken, taken + 6), std::vector<std::int32_t>(ids, ids + 6));
    // Taking the override also clears it, so a second take finds none.
    EXPECT_EQ(keel_gpu_routed_moe_take_selected_override(taken), 0u);
    EXPECT_EQ(keel_gpu_routed_moe_set_selected_override(ids, 2), 1);
    // A null pointer with a count of zero is accepted and drops the two ids set on the line above.
    EXPECT_EQ(keel_gpu_routed_moe_set_selected_override(nullptr, 0), 1);
    EXPECT_EQ(keel_gpu_routed_moe_take_selected_override(taken), 0u);
}

}  // namespace router_test
