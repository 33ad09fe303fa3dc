// GLM's router and per-slot routed experts on the GPU against the float64
// reference, over the fixture's expert blobs.
#include <random>
#include <cstring>
#include <sstream>

#include "glm_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_glm_router.h"
#include "keel/gpu/keel_gpu_kernels.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace keel_gpu_test {
namespace glm_router_moe_test {

// Values fall in [-scale, scale). The generator is rebuilt on each call, so one seed gives the
// same values each time, and a shorter request is the start of a longer one. Calls that need
// independent inputs, such as x and w in one test, must therefore pass different seeds.
std::vector<float> seeded(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

class GlmRouterMoe : public GlmBlobs {
protected:
    // The base set-up has to come first. The helpers and tests below read map_, size_ and
    // geometry_ without checking them, so all three must be set by the time this returns.
    void SetUp() override {
        GlmBlobs::SetUp();
        start();
        map_blobs();
    }
    // One routing result, row after row by token: `selected` and `weights` hold tokens * used
    // entries, so slot s of token t is at t * used + s, while `probs` holds one entry per expert,
    // tokens * n in all.
    struct Routed {
        std::vector<std::int32_t> selected;
        std::vector<float> weights, probs;
    };
    // Routes `tokens` rows of logits (one-token form for a single row).
    Routed route(const std::vector<float>& logits, std::uint32_t tokens, std::uint32_t used, std::uint64_t bias_offset, int* result = nullptr) {
        const std::uint32_t n = geometry_.experts;
        // Sizes are in bytes, 4 for each float or int32. The 4ull widens the product to 64 bits
        // before the 32-bit counts are multiplied.
        DeviceTensor dl(4 * logits.size()), sel(4ull * tokens * used), w(4ull * tokens * used), p(4ull * tokens * n);
        dl.write(logits);
        // The weight scale of 2.5 must equal the second of the "params" handed to the reference,
        // or the weights would differ by a constant factor.
        const int ok = tokens == 1 ? keel_gpu_glm_router_select_tensor(sel.t, w.t, p.t, map_, size_, bias_offset, dl.t, n, 2.5f, used)
                                   : keel_gpu_glm_router_select_batch_tensor(sel.t, w.t, p.t, map_, size_, bias_offset, dl.t, n, 2.5f, used, tokens);
        if (result != nullptr) *result = ok;
        Routed r{std::vector<std::int32_t>(tokens * used), w.read(tokens * used), p.read(tokens * n)};
        EXPECT_TRUE(keel_gpu_tensor_read(sel.t, 0, r.selected.data(), 4 * r.selected.size()));
        return r;
    }
    // The gate name supplies both the gate and up matrices and the down name only the down matrix,
    // so a test can pair any gate type with any down type. The up strides are copied from the
    // gate's, which holds only while both have the same type. The returned list is positional and
    // must keep the struct's field order.
    keel_glm_expert_blobs blobs(const std::string& gate, const std::string& down) {
        const auto type = [&](const std::string& name) { return static_cast<std::uint32_t>(tensor(name).type); };
        // Gate and up have ffExp rows of embd values, and down is the transpose shape, embd rows
        // of ffExp values. An expert's stride is the row bytes times the rows: for Q4_K, 256
        // values pack into one 144-byte block, so 256 such rows make 36864 bytes.
        const std::uint64_t gate_row = ggml_row_size(static_cast<ggml_type>(type(gate + ".gate")), geometry_.embd);
        const std::uint64_t down_row = ggml_row_size(static_cast<ggml_type>(type(down + ".down")), geometry_.ffExp);
        return {map_,
                size_,
                offset(gate + ".gate"),
                offset(gate + ".up"),
                offset(down + ".down"),
                type(gate + ".gate"),
                type(gate + ".up"),
                type(down + ".down"),
                gate_row * geometry_.ffExp,
                gate_row,
                gate_row * geometry_.ffExp,
                gate_row,
                down_row * geometry_.embd,
                down_row};
    }
    // The routed output and mid rows of `tokens` tokens (one-token form for one).
    std::pair<std::vector<float>, std::vector<float>> moe(const keel_glm_expert_blobs& b, const std::vector<float>& x,
                                                          const std::vector<std::int32_t>& ids, const std::vector<float>& w, std::uint32_t tokens,
                                                          bool batch) {
        const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd, mid_dim = geometry_.ffExp;
        // The mid buffer has a separate row of mid_dim floats for each token and slot. The grouped
        // path stores two bytes a value instead, which is why its test allocates its own buffers
        // rather than calling this helper.
        DeviceTensor dx(4 * x.size()), dsel(4 * ids.size()), dw(4 * w.size()), mid(4ull * tokens * used * mid_dim), out(4ull * tokens * in);
        dx.write(x);
        dw.write(w);
        EXPECT_TRUE(keel_gpu_tensor_write(dsel.t, 0, ids.data(), 4 * ids.size()));
        // Marks the buffer before the dispatch, so that the zeros expected in an absent expert's
        // mid row must have been written by the kernel and can't be left over from allocation.
        mid.poison();
        // `batch` picks the entry point, not the token count, so a caller must pass false only
        // with one token: the one-token form takes no count. The 3 is the layer index, the same
        // one the stage profile prints as layer=3. The batch form's last argument is the distance
        // between two tokens' mid rows, in values.
        const int ok = batch ? keel_gpu_glm_routed_moe_batch_direct_scalar_q4_tensor(out.t, mid.t, b, in, mid_dim, in, dsel.t, dw.t, geometry_.experts,
                                                                                     used, 3, dx.t, tokens, used * mid_dim)
                             : keel_gpu_glm_routed_moe_one_tensor(out.t, mid.t, b, in, mid_dim, in, dsel.t, dw.t, geometry_.experts, used, 3, dx.t);
        EXPECT_EQ(ok, 1);
        return {out.read(std::size_t{tokens} * in), mid.read(std::size_t{tokens} * used * mid_dim)};
    }
};

TEST_F(GlmRouterMoe, TheRouterMatchesTheReferenceInBothForms) {
    const std::uint32_t n = geometry_.experts, used = geometry_.expertsUsed, tokens = 3;
    const std::vector<float> logits = seeded(std::size_t{tokens} * n, 11, 4.0f);  // both signs of the sigmoid's branches
    const Routed batch = route(logits, tokens, used, offset("exp_probs_b"));
    fixtures::SafetensorsWriter in;
    in.addF32("logits", {tokens, n}, logits);
    in.addF32("bias", {n}, values("exp_probs_b"));
    in.addF32("params", {2}, {float(used), 2.5f});
    // The reference returns three blocks end to end: ids, weights, probabilities. With 3 tokens, 8
    // used and 16 experts that is 3 * (16 + 16) = 96 doubles: ids at 0 to 23, weights at 24 to 47
    // and probabilities at 48 to 95.
    const std::vector<double> want = reference("glm_router", in, std::size_t{tokens} * (2 * used + n));
    // The ids arrive as doubles, which hold small integers exactly, so the cast back is exact.
    // Order counts too: the same experts in other slots would fail.
    for (std::size_t i = 0; i < batch.selected.size(); ++i) EXPECT_EQ(batch.selected[i], static_cast<int>(want[i])) << i;
    const std::size_t k = batch.selected.size();
    expect_near(batch.weights, std::vector<double>(want.begin() + k, want.begin() + 2 * k), 1e-6, 1e-7, "router weights");
    expect_near(batch.probs, std::vector<double>(want.begin() + 2 * k, want.end()), 1e-6, 1e-7, "router probabilities");
    // Each token alone, through the exact view and the ordinary one, gives the batch's bits.
    for (const bool ordinary : {false, true}) {
        // The first pass runs without the variable being set here, the second with it set. The
        // change has to come before reread_switches(), which is what makes the running process
        // pick it up.
        if (ordinary) ::setenv("KEEL_METAL_DISABLE_DECODE_ROUTER_BIAS_EXACT_VIEWS", "1", 1);
        reread_switches();
        for (std::uint32_t t = 0; t < tokens; ++t) {
            const Routed one = route(std::vector<float>(logits.begin() + t * n, logits.begin() + (t + 1) * n), 1, used, offset("exp_probs_b"));
            EXPECT_EQ(one.selected, std::vector<std::int32_t>(batch.selected.begin() + t * used, batch.selected.begin() + (t + 1) * used));
            // Compares bytes rather than values, so even a 0.0 against a -0.0 would fail. The
            // one-token and batch routers must do the same arithmetic in the same order to pass.
            EXPECT_EQ(std::memcmp(one.weights.data(), batch.weights.data() + t * used, 4 * used), 0) << t << " " << ordinary;
        }
    }
    ::unsetenv("KEEL_METAL_DISABLE_DECODE_ROUTER_BIAS_EXACT_VIEWS");
}

TEST_F(GlmRouterMoe, TiesGoToTheLowerExpertAndTinySumsUseTheFloor) {
    // A model of zeros: every bias is 0, so equal logits give equal scores.
    const std::filesystem::path zeros = root_ / "zeros.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file has its full 4096 bytes before it is mapped below.
    std::ofstream(zeros, std::ios::binary) << std::string(4096, '\0');
    int fd = -1;
    void* map = nullptr;
    std::uint64_t size = 0;
    mapModelFile(zeros, fd, map, size);
    const std::uint32_t n = geometry_.experts;
    // Works like route() but on the zero file, with a bias offset of 64, well inside its 4096
    // bytes. The scale of 1 leaves the normalised weights as they are, so the floor can be read
    // off them directly.
    const auto route_zeros = [&](const std::vector<float>& logits, std::uint32_t used) {
        DeviceTensor dl(4 * n), sel(4 * used), w(4 * used), p(4 * n);
        dl.write(logits);
        EXPECT_EQ(keel_gpu_glm_router_select_tensor(sel.t, w.t, p.t, map, size, 64, dl.t, n, 1.0f, used), 1);
        std::vector<std::int32_t> ids(used);
        EXPECT_TRUE(keel_gpu_tensor_read(sel.t, 0, ids.data(), 4 * used));
        return std::make_pair(ids, w.read(used));
    };
    std::vector<float> logits(n, 0.0f);
    for (std::uint32_t e : {12u, 3u, 9u}) logits[e] = 2.0f;
    // The three raised experts score sigmoid(2), about 0.88, and the rest 0.5. Among equals the
    // lower id comes first, so the raised ones come out as 3, 9, 12 whatever order they were set
    // in, and the two slots left go to 0 and 1.
    EXPECT_EQ(route_zeros(logits, 5).first, (std::vector<std::int32_t>{3, 9, 12, 0, 1}));
    // Each probability is about 4.2e-18, so eight of them sum to about 3.4e-17, far below the
    // floor of 2^-14 (6.1e-5). The divisor is then the floor and each weight is about 7e-14;
    // dividing by the true sum would give 1/8.
    const auto [ids, weights] = route_zeros(std::vector<float>(n, -40.0f), 8);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The form exp(x) / (1 + exp(x)) suits negative logits: the numerator keeps the tiny value in
    // full precision, while 1 - 1 / (1 + exp(x)) would round to 0 in float.
    const float p = std::exp(-40.0f) / (1.0f + std::exp(-40.0f));
    for (float w : weights) EXPECT_FLOAT_EQ(w, p / 6.103515625e-5f);
    // Has to run before the munmap: the router was given this mapping's address, and GPU state
    // that still refers to it must not outlive the pages.
    keel_gpu_cleanup();
    ::munmap(map, size);
    ::close(fd);
}

TEST_F(GlmRouterMoe, RouterCountsAreChecked) {
    // Holds 512 floats, enough for 257 experts, so the first refusal below comes from the expert
    // count and not from a short buffer. The second asks for no experts at all.
    DeviceTensor big(4 * 512);
    EXPECT_EQ(keel_gpu_glm_router_select_tensor(big.t, big.t, big.t, map_, size_, offset("exp_probs_b"), big.t, 257, 1.0f, 8), 0);
    EXPECT_EQ(keel_gpu_glm_router_select_tensor(big.t, big.t, big.t, map_, size_, offset("exp_probs_b"), big.t, 16, 1.0f, 0), 0);
    DeviceTensor small(16);
    ::testing::internal::CaptureStderr();
    // The 16-byte buffers are too short for everything here: the logits of two tokens over 16
    // experts alone need 2 * 16 * 4 = 128 bytes.
    EXPECT_EQ(keel_gpu_glm_router_select_batch_tensor(small.t, small.t, small.t, map_, size_, offset("exp_probs_b"), small.t, 16, 1.0f, 8, 2), 0);
    // Sixteen bias floats take 64 bytes but start 8 bytes before the end of the mapping, so 56 of
    // them would lie outside. The buffers are ample, which leaves the range as the only reason to
    // refuse. The text compared below also fixes the order of these two calls.
    EXPECT_EQ(keel_gpu_glm_router_select_tensor(big.t, big.t, big.t, map_, size_, size_ - 8, big.t, 16, 1.0f, 8), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal GLM batch router received undersized buffers\n"
              "keel: Metal GLM router bias range is outside the mapped model\n");
}

TEST_F(GlmRouterMoe, TheOneTokenStageProfileTimesThePairAndTheDownOfItsLayersInsideABatch) {
    const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd, mid_dim = geometry_.ffExp;
    const std::vector<float> x = seeded(in, 70), w = seeded(used, 71);
    const std::vector<std::int32_t> ids = {3, 1, 15, 0, 6, 7, 9, 2};
    const keel_glm_expert_blobs b = blobs("exps.q4_k", "exps.q6_k");
    // The unprofiled result, taken before any profile variable is set. Each case must reproduce it
    // exactly.
    const std::vector<float> plain = moe(b, x, ids, w, 1, false).first;
    // A null `layers` or `filter` means the variable is unset, which is a different case from set
    // but empty. `stages` lists the expected stage names in the order they are printed.
    struct Case {
        const char *enable, *layers, *filter;
        bool batch;
        std::vector<std::string> stages;
    };
    // The calls run as layer 3, so "2,3" and "all" include it and "4-9" does not. An empty enable
    // text counts as on, and " off " counts as off despite its spaces. The filter matches part of
    // a stage name: "dow" keeps down and drops pair, and an empty filter keeps both.
    const Case cases[] = {
        {"1", nullptr, nullptr, true, {"pair", "down"}},
        {"", nullptr, nullptr, true, {"pair", "down"}},
        {"1", nullptr, nullptr, false, {}},       // no batch open
        {"2,3", nullptr, nullptr, true, {"pair", "down"}},  // the enable text as a layer list
        {"1", "4-9", nullptr, true, {}},
        {"1", "all", nullptr, true, {"pair", "down"}},
        {" off ", nullptr, nullptr, true, {}},
        {"1", nullptr, "dow", true, {"down"}},
        {"1", nullptr, "", true, {"pair", "down"}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string("enable '") + c.enable + "' layers " + (c.layers != nullptr ? c.layers : "unset") + " filter " +
                                 (c.filter != nullptr ? c.filter : "unset") + (c.batch ? " in a batch" : " alone");
        ::setenv("KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE", c.enable, 1);
        // A null value removes the variable, so that a setting from the previous case can't carry
        // over into this one.
        for (auto [name, value] : {std::pair{"KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE_LAYER", c.layers}, {"KEEL_METAL_GLM_MOE_STAGE_PROFILE_FILTER", c.filter}}) {
            if (value != nullptr) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        reread_switches();
        DeviceTensor dx(4ull * in), dsel(4ull * used), dw(4ull * used), mid(4ull * used * mid_dim), out(4ull * in);
        dx.write(x);
        dw.write(w);
        EXPECT_TRUE(keel_gpu_tensor_write(dsel.t, 0, ids.data(), 4 * ids.size()));
        ::testing::internal::CaptureStderr();
        if (c.batch) EXPECT_EQ(keel_gpu_begin_commands(), 1);
        EXPECT_EQ(keel_gpu_glm_routed_moe_one_tensor(out.t, mid.t, b, in, mid_dim, in, dsel.t, dw.t, geometry_.experts, used, 3, dx.t), 1) << what;
        if (c.batch) EXPECT_EQ(keel_gpu_end_commands(), 1);
        // The captured text is collected only after the batch has ended, so that lines printed
        // while it is being ended are counted too.
        std::istringstream err(::testing::internal::GetCapturedStderr());
        std::vector<std::string> stages;
        const std::string head =
            "keel: Metal GLM routed MoE one stage layer=3 tokens=1 experts=8 gate=q4_k down=q6_k pair=q4_pair2_simd_swiglu down_path=q6_down_simd ";
        for (std::string line; std::getline(err, line);) {
            // An unexpected line of any kind ends the test here, before the parsing below relies
            // on the prefix and on an '=' after it.
            ASSERT_TRUE(line.starts_with(head) && line.ends_with(" ms")) << what << ": " << line;
            // After the prefix comes the stage, '=' and the time. For a tail of "pair=0.12 ms" the
            // stage is the 4 characters before '=', and stod starts just after it and stops at the
            // space, giving 0.12.
            const std::string stage = line.substr(head.size(), line.find('=', head.size()) - head.size());
            const double ms = std::stod(line.substr(head.size() + stage.size() + 1));
            EXPECT_GE(ms, 0.0) << what;
            stages.push_back(stage);
        }
        EXPECT_EQ(stages, c.stages) << what;
        EXPECT_EQ(out.read(in), plain) << what << ": the profile changes the batching, not the bits";
    }
    for (const char* name :
         {"KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE", "KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE_LAYER", "KEEL_METAL_GLM_MOE_STAGE_PROFILE_FILTER"})
        ::unsetenv(name);
    // Needed after the variables are removed, or the last case's profile settings would stay in
    // force for later tests in the same process.
    reread_switches();
}

TEST_F(GlmRouterMoe, EachGateAndDownTypeMatchesTheReference) {
    const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd, mid_dim = geometry_.ffExp;
    const std::vector<float> x = seeded(in, 50);
    const std::vector<std::int32_t> ids = {3, -1, 15, 0, 16, 7, 9, 2};  // an absent id and one past the experts
    const std::vector<float> w = seeded(used, 51);
    const std::vector<std::string> gates = {"exps.q2_k", "exps.q4_k", "exps.q5_k"}, downs = {"exps.q2_k", "exps.q4_k", "exps.q5_k", "exps.q6_k"};
    fixtures::SafetensorsWriter inputs;
    inputs.addF32("x", {1, in}, x);
    inputs.addI32("selected", {1, used}, ids);
    inputs.addF32("weights", {1, used}, w);
    for (std::size_t g = 0; g < gates.size(); ++g) {
        // The reference gets each matrix as plain floats, in the order experts, rows, columns,
        // while the GPU reads the quantised blob itself. Gate and up are numbered by g and down by
        // d, and the reference forms the pairs.
        inputs.addF32("gate" + std::to_string(g), {geometry_.experts, mid_dim, in}, values(gates[g] + ".gate"));
        inputs.addF32("up" + std::to_string(g), {geometry_.experts, mid_dim, in}, values(gates[g] + ".up"));
    }
    for (std::size_t d = 0; d < downs.size(); ++d) inputs.addF32("down" + std::to_string(d), {geometry_.experts, in, mid_dim}, values(downs[d] + ".down"));
    // One gate and down pair takes `in` output values followed by used * mid_dim mid values. Pairs
    // are laid out with the gate as the outer index: gate 1 with down 2 is block 1 * 4 + 2 = 6 of
    // the 12.
    const std::size_t each = in + std::size_t{used} * mid_dim;
    const std::vector<double> want = reference("glm_routed_moe_types", inputs, gates.size() * downs.size() * each);
    for (std::size_t g = 0; g < gates.size(); ++g) {
        for (std::size_t d = 0; d < downs.size(); ++d) {
            const auto [out, mid] = moe(blobs(gates[g], downs[d]), x, ids, w, 1, false);
            const auto first = want.begin() + static_cast<std::ptrdiff_t>((g * downs.size() + d) * each);
            const std::string what = gates[g] + " gate, " + downs[d] + " down";
            expect_near(out, std::vector<double>(first, first + in), 1e-5, 1e-6, what + " out");
            expect_near(mid, std::vector<double>(first + in, first + static_cast<std::ptrdiff_t>(each)), 1e-5, 1e-7, what + " mid");
            // Slots 1 and 4 hold the ids -1 and 16, which name no expert. Their mid rows must be
            // exactly zero, not merely within tolerance, since the down step still has those rows
            // in its input.
            for (std::uint32_t s : {1u, 4u}) {
                for (std::uint32_t r = 0; r < mid_dim; ++r) ASSERT_EQ(mid[s * mid_dim + r], 0.0f) << what << " slot " << s;
            }
        }
    }
}

TEST_F(GlmRouterMoe, ThePerSlotBatchGivesEveryTokenTheOneTokenResult) {
    const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd, tokens = 3;
    const std::vector<float> x = seeded(std::size_t{tokens} * in, 60);
    // Eight ids for each token. The second token names expert 5 twice, so each slot must count by
    // itself with its own weight, and the third has an absent id in slot 6.
    const std::vector<std::int32_t> ids = {3, 1, 15, 0, 4, 7, 9, 2, 5, 5, 6, 8, 10, 11, 12, 13, 14, 0, 1, 2, 3, 4, -1, 6};
    const std::vector<float> w = seeded(std::size_t{tokens} * used, 61);
    for (const std::string gate : {"exps.q4_k", "exps.q2_k"}) {
        const keel_glm_expert_blobs b = blobs(gate, "exps.q6_k");
        const std::vector<float> batch = moe(b, x, ids, w, tokens, true).first;
        for (std::uint32_t t = 0; t < tokens; ++t) {
            // Cuts token t's row out of each input: `in` values of x, and `used` ids and weights.
            // Only the outputs are compared, and they must agree bit for bit.
            const std::vector<float> one = moe(b, std::vector<float>(x.begin() + t * in, x.begin() + (t + 1) * in),
                                               std::vector<std::int32_t>(ids.begin() + t * used, ids.begin() + (t + 1) * used),
                                               std::vector<float>(w.begin() + t * used, w.begin() + (t + 1) * used), 1, false)
                                               .first;
            EXPECT_EQ(std::memcmp(one.data(), batch.data() + t * in, 4 * in), 0) << gate << " token " << t;
        }
    }
}

TEST_F(GlmRouterMoe, TheGroupedPathNeedsAMapArityAndNinetySixTokens) {
    const auto q2 = static_cast<std::uint32_t>(fixtures::GgmlType::Q2_K), q4 = static_cast<std::uint32_t>(fixtures::GgmlType::Q4_K);
    const auto q5 = static_cast<std::uint32_t>(fixtures::GgmlType::Q5_K), q6 = static_cast<std::uint32_t>(fixtures::GgmlType::Q6_K);
    struct Case {
        std::uint32_t gate, up, down, used, tokens;
        bool grouped;
    };
    // The first three cases move one condition at a time: 95 tokens is one too few, 96 is enough,
    // and 7 experts instead of 8 shuts the path again. The last two fail on types: gate and up
    // differ, or a Q6_K gate, although Q6_K is accepted as a down type.
    for (const Case c : {Case{q4, q4, q6, 8, 95, false}, Case{q4, q4, q6, 8, 96, true}, Case{q4, q4, q6, 7, 96, false}, Case{q2, q2, q2, 8, 96, true},
                         Case{q5, q5, q4, 8, 256, true}, Case{q4, q2, q4, 8, 96, false}, Case{q6, q6, q6, 8, 96, false}}) {
        EXPECT_EQ(keel_gpu_glm_routed_moe_batch_grouped_available(c.gate, c.up, c.down, c.used, c.tokens), c.grouped)
            << c.gate << "/" << c.down << " " << c.used << " experts, " << c.tokens << " tokens";
    }
    // Quality mode is process-wide state, so it is put back to 0 below; otherwise later tests
    // would lose the grouped path.
    keel_gpu_set_quality(1);
    EXPECT_FALSE(keel_gpu_glm_routed_moe_batch_grouped_available(q4, q4, q6, 8, 96)) << "quality mode";
    keel_gpu_set_quality(0);
}

TEST_F(GlmRouterMoe, TheGroupedBatchIsThePerSlotBatchWithinF16Mid) {
    const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd, mid_dim = geometry_.ffExp, tokens = 96;
    const std::vector<float> x = seeded(std::size_t{tokens} * in, 70);
    std::vector<std::int32_t> ids(std::size_t{tokens} * used);
    // Spreads the work evenly. As 7 shares no factor with 16, a token's eight ids are distinct,
    // and i / used shifts the pattern from token to token: token 0 gets 0, 7, 14, 5, 12, 3, 10, 1
    // and token 1 starts at (56 + 1) % 16 = 9. Over 96 tokens each expert fills 48 slots.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>((i * 7 + i / used) % geometry_.experts);
    const std::vector<float> w = seeded(ids.size(), 71);
    for (const std::string gate : {"exps.q4_k", "exps.q2_k"}) {
        const keel_glm_expert_blobs b = blobs(gate, "exps.q5_k");
        const std::vector<float> per_slot = moe(b, x, ids, w, tokens, true).first;
        // The mid buffer has 2 bytes a value, for half floats, where moe() gives 4. This rounding
        // of the mid values is why the comparison below uses a much wider tolerance than those
        // against the reference.
        DeviceTensor dx(4 * x.size()), dsel(4 * ids.size()), dw(4 * w.size()), mid(2ull * tokens * used * mid_dim), out(4ull * tokens * in);
        dx.write(x);
        dw.write(w);
        EXPECT_TRUE(keel_gpu_tensor_write(dsel.t, 0, ids.data(), 4 * ids.size()));
        out.poison();
        ASSERT_EQ(keel_gpu_glm_routed_moe_batch_tensor(out.t, mid.t, b, in, mid_dim, in, dsel.t, dw.t, geometry_.experts, used, 3, dx.t, tokens,
                                                       used * mid_dim),
                  1);
        expect_near(out.read(per_slot.size()), std::vector<double>(per_slot.begin(), per_slot.end()), 2e-3, 1e-5, gate + " grouped");
    }
}

TEST_F(GlmRouterMoe, ExpertShapesAndStridesAreChecked) {
    // 8192 bytes hold one token's mid values, 8 slots of 256 floats, the largest buffer these
    // calls need. A refusal therefore comes from the one thing each call gets wrong.
    DeviceTensor big(4 * 8 * 256);
    keel_glm_expert_blobs b = blobs("exps.q4_k", "exps.q4_k");
    EXPECT_EQ(keel_gpu_glm_routed_moe_one_tensor(big.t, big.t, b, 256, 256, 256, big.t, big.t, 16, 0, 3, big.t), 0) << "no experts used";
    keel_glm_expert_blobs mixed = b;
    mixed.up_type = static_cast<std::uint32_t>(fixtures::GgmlType::Q2_K);
    EXPECT_EQ(keel_gpu_glm_routed_moe_one_tensor(big.t, big.t, mixed, 256, 256, 256, big.t, big.t, 16, 8, 3, big.t), 0) << "gate and up differ";
    keel_glm_expert_blobs stride = b;
    // An expert's stride must equal its row bytes times its rows; one byte more breaks that while
    // the types remain valid.
    stride.down_expert_bytes += 1;
    DeviceTensor small(16);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_glm_routed_moe_one_tensor(big.t, big.t, stride, 256, 256, 256, big.t, big.t, 16, 8, 3, big.t), 0);
    // The blobs are the unchanged ones here and only the output is short: 16 bytes where 256
    // floats need 1024.
    EXPECT_EQ(keel_gpu_glm_routed_moe_one_tensor(small.t, big.t, b, 256, 256, 256, big.t, big.t, 16, 8, 3, big.t), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal GLM routed MoE received inconsistent expert strides\n"
              "keel: Metal GLM routed MoE received undersized activation buffers\n");
}

// The mid rows of `tokens` tokens from one dispatch of the pair kernel
// `name` (`rows` a threadgroup), gate and up bound as the model's views.
std::vector<float> pair_mid(const char* name, std::uint32_t rows, const keel_glm_expert_blobs& b, const keel_metal_glm_routed_moe_args& a,
                            const std::vector<float>& x, const std::vector<std::int32_t>& ids, const std::vector<float>& w) {
    const std::size_t mid_values = std::size_t{a.n_tokens} * a.n_expert_used * a.mid_dim;
    DeviceTensor dx(4 * x.size()), dsel(4 * ids.size()), dw(4 * w.size()), mid(4 * mid_values);
    dx.write(x);
    dw.write(w);
    EXPECT_TRUE(keel_gpu_tensor_write(dsel.t, 0, ids.data(), 4 * ids.size()));
    mid.poison();
    keel_gpu_window gate{}, up{};
    // The window spans the experts' whole range, not just the chosen ones, because the kernel
    // finds an expert by its id times the stride. The view has its own buffer and offset, and both
    // must be passed on when binding.
    EXPECT_TRUE(keel_gpu_model_window(b.model_map, b.model_size, b.gate_offset, b.gate_expert_bytes * a.n_total_expert, "gate", &gate));
    EXPECT_TRUE(keel_gpu_model_window(b.model_map, b.model_size, b.up_offset, b.up_expert_bytes * a.n_total_expert, "up", &up));
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(name);
    EXPECT_NE(pipeline, nullptr) << name;
    // A function that returns a value can't use ASSERT, so the failure is recorded above and this
    // return keeps the null pipeline from being dereferenced.
    if (pipeline == nullptr) return {};
    EXPECT_EQ(keel_gpu_encode_on_current(name, [&](gpu::CommandBuffer& cb) {
                  // The slot numbers are the contract with each kernel passed in by name:
                  // arguments, gate, up, x, ids, weights, mid, from 0 to 6. The landed and the new
                  // kernels must agree on it to share this function.
                  if (!cb.set_bytes(0, &a, sizeof a)) return false;
                  cb.bind_buffer(1, gate.buffer, gate.offset);
                  cb.bind_buffer(2, up.buffer, up.offset);
                  keel_gpu_bind_tensor(cb, 3, dx.t);
                  keel_gpu_bind_tensor(cb, 4, dsel.t);
                  keel_gpu_bind_tensor(cb, 5, dw.t);
                  keel_gpu_bind_tensor(cb, 6, mid.t);
                  // One threadgroup covers `rows` mid rows of one slot of one token: with 256 rows
                  // and 4 a group, that is 64 groups across. `rows` must match the kernel and
                  // divide mid_dim, since the integer division would drop a remainder.
                  cb.dispatch(*pipeline, {a.mid_dim / rows, a.n_expert_used, a.n_tokens}, name);
                  return true;
              }),
              1);
    return mid.read(mid_values);
}

TEST_F(GlmRouterMoe, TheFourRowAndMappedPairKernelsGiveTheLandedPairsBits) {
    const std::uint32_t used = geometry_.expertsUsed, in = geometry_.embd, mid_dim = geometry_.ffExp, tokens = 2;
    const std::vector<float> x = seeded(std::size_t{tokens} * in, 80);
    const std::vector<std::int32_t> ids = {3, -1, 15, 0, 16, 7, 9, 2, 5, 5, 6, 8, 10, 11, 12, 13};  // an absent id and one past the experts
    const std::vector<float> w = seeded(std::size_t{tokens} * used, 81);
    // `landed` is the kernel whose bits are taken as right and `kernel` the one held to them. Each
    // has its own row count, because the two may split the same mid rows into groups of different
    // sizes.
    struct Case {
        const char* gate;
        const char* landed;
        std::uint32_t landed_rows;
        const char* kernel;
        std::uint32_t rows;
    };
    const Case cases[] = {
        {"exps.q4_k", "kernel_glm_q4_K_pair_swiglu2_f32", 2, "kernel_glm_q4_K_pair_swiglu_f32", 4},
        {"exps.q4_k", "kernel_glm_q4_K_pair_swiglu2_f32", 2, "kernel_glm_q4_K_pair_swiglu2_mapped_f32", 2},
        {"exps.q4_k", "kernel_glm_q4_K_pair_swiglu2_f32", 2, "kernel_glm_q4_K_pair_swiglu2_mapped_row_f32", 1},
        {"exps.q5_k", "kernel_glm_q5_K_pair_swiglu_f32", 8, "kernel_glm_q5_K_pair_swiglu_mapped_f32", 8},
        {"exps.q5_k", "kernel_glm_q5_K_pair_swiglu_f32", 8, "kernel_glm_q5_K_pair_swiglu_mapped_row_f32", 1},
    };
    for (const Case& c : cases) {
        const keel_glm_expert_blobs b = blobs(c.gate, "exps.q6_k");
        // A positional list, so its order must follow the struct. The kernels receive the same
        // strides and types that blobs() worked out, and both runs share one set of arguments.
        const keel_metal_glm_routed_moe_args a{in, mid_dim, in, geometry_.experts, used, tokens, used * mid_dim, b.down_type, 0, 0, 0,
                                               b.gate_expert_bytes, b.gate_row_bytes, b.up_expert_bytes, b.up_row_bytes, b.down_expert_bytes,
                                               b.down_row_bytes};
        const std::vector<float> want = pair_mid(c.landed, c.landed_rows, b, a, x, ids, w);
        const std::vector<float> got = pair_mid(c.kernel, c.rows, b, a, x, ids, w);
        // Stops before memcmp could read past the shorter result, as when one of the two pipelines
        // was not found and its result is empty.
        ASSERT_EQ(got.size(), want.size()) << c.kernel;
        EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * got.size()), 0) << c.kernel;
        // Slot 1 of the first token has the id -1, so its mid row must be zero. The check after
        // the loop on slot 0, a real expert, rules out two kernels agreeing only because both
        // wrote zeros.
        for (std::uint32_t r = 0; r < mid_dim; ++r) ASSERT_EQ(got[mid_dim + r], 0.0f) << c.kernel << " absent slot";
        EXPECT_NE(got[0], 0.0f) << c.kernel;
    }
}

TEST_F(GlmRouterMoe, TheHotListsKernelsOfDenseAttentionTheRouterAndTheExpertsBuild) {
    int found = 0;
    for (const keel_gpu_hot_kernel& k : keel_gpu_hot_kernels) {
        const std::string name = k.name;
        // Picks names by exact match or by prefix; the last clause takes the kernels of the
        // quantised types, which have "_K_" somewhere after "kernel_glm_q".
        const bool ours = name == "kernel_glm_router_select_one" || name.starts_with("kernel_glm_build_kv_cache") ||
                          name == "kernel_glm_attention_full" || name.starts_with("kernel_glm_fill_selected_range") ||
                          (name.starts_with("kernel_glm_q") && name.find("_K_") != std::string::npos);
        if (!ours) continue;
        ++found;
        EXPECT_NE(keel_gpu_get_pipeline(k.name), nullptr) << name;
    }
    // Pins how many names match, so that a renamed or dropped kernel can't slip past the filter
    // unnoticed. Adding or removing a matching entry in the hot list means changing this number
    // too.
    EXPECT_EQ(found, 26);
}

}  // namespace glm_router_moe_test
}  // namespace keel_gpu_test
