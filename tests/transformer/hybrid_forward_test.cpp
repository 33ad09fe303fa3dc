// The hybrid state-space forward ("lfm2", "nemotron_h") against a float
// reference, and its sequence state across calls.
#include <gtest/gtest.h>

#include "array_checks.h"
#include "hybrid_reference.h"
#include "mx/ops.h"
#include "transformer/hybrid_forward.h"
#include "transformer/state_space_mixers.h"

namespace hybrid_forward_test {

using dense_test::promptTokens;
using dense_test::relativeError;
using dense_test::rows;
using dense_test::tokenArray;
using hybrid_test::Seq;
using hybrid_test::Vec;

using dense_test::Sequence;

// Takes the spec by value, so the change lands on a copy and a variant can be written inline in
// the case list.
fixtures::HybridModelSpec with(fixtures::HybridModelSpec d, auto change) {
    change(d);
    return d;
}

// Holds its own spec, which matters because the reference forward keeps a reference to it instead
// of a copy.
struct Case {
    const char* name;
    fixtures::HybridModelSpec desc;
};

// A wrong clip, a missing bias or norm scale, or a rotary embedding taken or
// left out against the configuration, all move the logits by far more
// than the bf16 rounding the tolerance covers (the mixer's own float32 test
// below holds the group layouts to float precision).
std::vector<Case> cases() {
    using fixtures::HybridModelSpec;
    // Each variant changes one field of a base spec, so the traced case name points straight at
    // the feature that broke.
    return {
        {"lfm2 bf16", fixtures::tinyLfm2Spec()},
        {"lfm2 4-bit", with(fixtures::tinyLfm2Spec(), [](HybridModelSpec& d) { d.quant_bits = 4; })},
        {"lfm2 without ffn_norm", with(fixtures::tinyLfm2Spec(), [](HybridModelSpec& d) { d.ffn_norm = false; })},
        {"nemotron_h bf16", fixtures::tinyNemotronHSpec()},
        {"nemotron_h 4-bit", with(fixtures::tinyNemotronHSpec(), [](HybridModelSpec& d) { d.quant_bits = 4; })},
        {"nemotron_h clipped time step",
         with(fixtures::tinyNemotronHSpec(), [](HybridModelSpec& d) { d.time_step_limit = {{0.0, 0.05}}; })},
        {"nemotron_h without conv bias", with(fixtures::tinyNemotronHSpec(), [](HybridModelSpec& d) { d.conv_bias = false; })},
        {"nemotron_h with rotary attention",
         with(fixtures::tinyNemotronHSpec(), [](HybridModelSpec& d) { d.position_embedding_type = "rope"; })},
    };
}

// Bounds the relative error wherever a loaded model's logits are compared, against the reference
// or against another run of the same model.
constexpr double kTolerance = 0.03;

TEST(HybridForward, PrefillMatchesFloatReference) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto loaded = hybrid_test::loadHybrid(c.desc);
        ASSERT_TRUE(loaded);
        const std::vector<int> ids = promptTokens(40, static_cast<int>(loaded->config.vocab_size));
        Sequence seq(loaded->model);
        // The range is half open and one row of logits comes back per token, so this yields 40
        // rows to set against the reference's 40.
        const Seq got = seq.step(loaded->model, ids, 0, 40);
        const Seq want = hybrid_test::Reference{c.desc, loaded->weights}.logits(ids);
        EXPECT_LT(relativeError(got, want), kTolerance);
        // The position counts every token, whatever the first layer's kind.
        EXPECT_EQ(seq.position, 40u);
    }
}

// Guards the clipped case above from passing without testing anything. If the limit hardly moved
// the logits, a forward that ignored it would still match the reference.
TEST(HybridForward, ClippedTimeStepChangesTheOutput) {
    auto d = fixtures::tinyNemotronHSpec();
    auto plain = hybrid_test::loadHybrid(d);
    // The cap binds whenever the raw input plus bias is above about -2.97, where softplus reaches
    // 0.05, so ordinary inputs are clipped.
    d.time_step_limit = {{0.0, 0.05}};
    auto clipped = hybrid_test::loadHybrid(d);
    ASSERT_TRUE(plain && clipped);
    const std::vector<int> ids = promptTokens(12, static_cast<int>(plain->config.vocab_size));
    Sequence a(plain->model), b(clipped->model);
    // The bound is over three times kTolerance, so a forward that skipped the clip could not slip
    // under the tolerance of the reference test.
    EXPECT_GT(relativeError(a.step(plain->model, ids, 0, 12), b.step(clipped->model, ids, 0, 12)), 0.1);
}

// Chunked prefill and prefill followed by decode continue the convolution
// rows, the recurrent state and the keys exactly where the last call left them.
TEST(HybridForward, ChunksAndDecodeContinueTheSequence) {
    for (const char* family : {"lfm2", "nemotron_h"}) {
        SCOPED_TRACE(family);
        // The family is turned into a string first because comparing two character pointers would
        // compare addresses, not text.
        const auto desc = std::string(family) == "lfm2" ? fixtures::tinyLfm2Spec() : fixtures::tinyNemotronHSpec();
        auto loaded = hybrid_test::loadHybrid(desc);
        ASSERT_TRUE(loaded);
        transformer::Transformer& model = loaded->model;
        // With 140 tokens, chunks of 7 fit exactly, while 31 leaves a last chunk of 16 and both 32
        // and 64 leave one of 12. Full and short final chunks are therefore both covered, and
        // std::min stops the last one at n.
        const int n = 140;
        const std::vector<int> ids = promptTokens(n, static_cast<int>(loaded->config.vocab_size));
        Sequence whole(model);
        const Seq once = whole.step(model, ids, 0, n);
        for (int chunk : {7, 31, 32, 64}) {
            SCOPED_TRACE(chunk);
            // A new sequence for each chunk size, since position, convolution rows, recurrent
            // state and keys all carry over between steps of one sequence.
            Sequence seq(model);
            Seq chunked;
            for (int start = 0; start < n; start += chunk)
                for (Vec& row : seq.step(model, ids, start, std::min(n, start + chunk))) chunked.push_back(row);
            EXPECT_LT(relativeError(chunked, once), kTolerance);
            EXPECT_EQ(seq.position, static_cast<std::uint64_t>(n));
        }
        Sequence decode(model);
        // Prefills 137 tokens, then feeds tokens 137, 138 and 139 one at a time. Each single step
        // returns one row, hence the [0], and the joined rows line up with the one-pass run.
        Seq stepped = decode.step(model, ids, 0, n - 3);
        for (int t = n - 3; t < n; ++t) stepped.push_back(decode.step(model, ids, t, t + 1)[0]);
        EXPECT_LT(relativeError(stepped, once), kTolerance);
    }
}

TEST(HybridForward, HiddenStatesAndOwnStateReset) {
    auto loaded = hybrid_test::loadHybrid(fixtures::tinyNemotronHSpec());
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    const std::vector<int> ids = promptTokens(6, static_cast<int>(loaded->config.vocab_size));
    // A context without a table runs on the model's own state.
    transformer::ForwardCtx own;
    // The context still needs a cache for the attention layers' keys; the recurrent and
    // convolution states come from the model itself.
    own.cache = &model.kv_cache;
    // The flag lives on the model, not on the context, so it is cleared right after the call to
    // keep later calls on this model returning logits. With it set, the last dimension is the
    // hidden size instead of the vocabulary.
    model.return_hidden_states = true;
    auto hidden = model.forwardWith(own, tokenArray(ids, 0, 6));
    model.return_hidden_states = false;
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->shape(), (mx::Shape{1, 6, loaded->config.hidden_size}));
    EXPECT_EQ(model.state_position, 6u);
    // Layer 0 of this fixture is a Mamba layer, so its recurrent state must be filled by now.
    // Without this check the loop after the reset could pass on states that were never written.
    EXPECT_TRUE(model.hybrid_states[0].ssm_state.valid());
    ASSERT_TRUE(model.resetCache());
    EXPECT_EQ(model.state_position, 0u);
    for (const kv::HybridState& s : model.hybrid_states) {
        EXPECT_FALSE(s.ssm_state.valid());
        EXPECT_FALSE(s.conv_state.valid());
        EXPECT_FALSE(s.has_conv_state);
    }
    // Bad ids change nothing.
    Sequence seq(model);
    // The id lies outside the fixture's vocabulary. The call has to be refused before the sequence
    // advances, so a caller can go on with the same sequence.
    EXPECT_EQ(model.forwardWith(seq.ctx, mx::array({99999}, {1, 1})).error().name, "InvalidTokenId");
    EXPECT_EQ(seq.position, 0u);
}

// The first step of a sequence sees K-1 zero rows: its output is the last tap
// times its own input; the next step sees the first input one tap back.
TEST(ShortConvolution, StartsFromZeroRowsAndContinues) {
    auto loaded = hybrid_test::loadHybrid(fixtures::tinyLfm2Spec());
    ASSERT_TRUE(loaded);
    const int C = 4, K = 3;
    // Fills the kernel with 1 to 12, so channel c holds the taps 3c+1, 3c+2 and 3c+3. All taps
    // differ, and a swapped tap or channel shows in the result.
    mx::array w = mx::reshape(mx::arange(1.0, 1.0 + C * K, 1.0, mx::float32), {C, K, 1});
    mx::array x1 = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 1, C});
    mx::array x2 = mx::array({-1.0f, 0.5f, 2.0f, 1.0f}, {1, 1, C});
    // Shared by both calls, which makes their order matter: the second reads the rows that the
    // first left behind.
    kv::HybridState state;
    auto y1 = transformer::conv1dWithCache(loaded->model, x1, w, mx::array(), state, K, false);
    auto y2 = transformer::conv1dWithCache(loaded->model, x2, w, mx::array(), state, K, false);
    ASSERT_TRUE(y1 && y2);
    const std::vector<float> a = blockcheck::toFloats(*y1), b = blockcheck::toFloats(*y2);
    for (int c = 0; c < C; ++c) {
        // For channel 1 the taps are 4, 5 and 6 and the inputs are 2 and 0.5. The first output is
        // 6 * 2 = 12 and the second is 5 * 2 + 6 * 0.5 = 13. The tap 4 still falls on a zero row
        // in both steps.
        const float tap0 = static_cast<float>(c * K + 1), tap1 = tap0 + 1, tap2 = tap0 + 2;
        const float in1 = 1.0f + c, in2 = blockcheck::toFloats(x2)[c];
        EXPECT_FLOAT_EQ(a[c], tap2 * in1) << c;
        EXPECT_FLOAT_EQ(b[c], tap1 * in1 + tap2 * in2) << c;
    }
    EXPECT_TRUE(state.has_conv_state);
    // The state keeps K-1 rows, here two, however many steps have run: exactly the history the
    // next output needs.
    EXPECT_EQ(state.conv_state.shape(), (mx::Shape{1, K - 1, C}));
    EXPECT_FALSE(state.conv_capture.valid());
}

}  // namespace hybrid_forward_test

namespace hybrid_forward_test {

// The mixer in float32 (weights and input) against the reference: only the
// order of float32 operations differs.
struct MixerCase {
    const char* name;
    // The group count must divide the head count, since heads are assigned to groups in equal
    // runs: 4 heads in 2 groups gives two heads each.
    int heads, groups;
    // Lower and upper bound of the time step; nullopt leaves it unclipped.
    std::optional<std::pair<double, double>> limit;
    bool bias;
};

TEST(Mamba2Mixer, Float32MatchesReferenceAcrossCalls) {
    const MixerCase cases[] = {{"two heads per group", 4, 2, std::nullopt, true},
                               {"one head per group", 4, 4, std::nullopt, true},
                               {"clipped, no bias", 4, 1, {{0.01, 0.2}}, false}};
    for (const MixerCase& mc : cases) {
        SCOPED_TRACE(mc.name);
        fixtures::HybridModelSpec desc = fixtures::tinyNemotronHSpec();
        desc.mamba_heads = mc.heads;
        desc.n_groups = mc.groups;
        desc.time_step_limit = mc.limit;
        desc.conv_bias = mc.bias;
        const int H = desc.mamba_heads, P = desc.mamba_head_dim, G = desc.n_groups, N = desc.state_size;
        // D_in is the inner width over all heads. W is the width that goes through the
        // convolution: the inner channels plus two blocks of N values per group. The input
        // projection also yields a gate of D_in and one time step per head, hence its D_in + W + H
        // rows below.
        const int D_in = H * P, W = D_in + 2 * G * N, hidden = desc.hidden, K = desc.conv_kernel;

        fixtures::DenseWeights w;
        std::uint64_t seed = 40;
        // Stores one set of floats under the checkpoint name for the reference and returns the
        // same floats as an array for the mixer, so both sides compute from identical weights. The
        // seed advances on each call, which gives every tensor its own values.
        auto put = [&](const std::string& name, std::vector<std::int64_t> shape, float scale, float shift) {
            std::size_t n = 1;
            for (auto d : shape) n *= static_cast<std::size_t>(d);
            std::vector<float> v = fixtures::seededFloats(++seed, n, scale);
            for (float& x : v) x += shift;
            w.values[name] = v;
            mx::Shape s(shape.begin(), shape.end());
            return mx::array(v, s);
        };
        transformer::HybridMamba m;
        // The mixer takes dense projections transposed, while the reference reads the stored
        // layout. Only the array is turned; the floats kept for the reference stay as they were.
        m.in_proj.weight = mx::transpose(put("l.mixer.in_proj.weight", {D_in + W + H, hidden}, 0.3f, 0.0f), {1, 0});
        m.conv1d_weight = put("l.mixer.conv1d.weight", {W, K, 1}, 0.5f, 0.0f);
        // Without a bias the array stays empty, which tells the mixer there is none. The reference
        // goes by desc.conv_bias instead, so the two must be set from the same case.
        if (mc.bias) m.conv1d_bias = put("l.mixer.conv1d.bias", {W}, 0.2f, 0.0f);
        m.a_log = put("l.mixer.A_log", {H}, 1.0f, 0.0f);
        m.d = put("l.mixer.D", {H}, 1.0f, 0.0f);
        m.dt_bias = put("l.mixer.dt_bias", {H}, 1.0f, 0.0f);
        m.norm_weight = put("l.mixer.norm.weight", {D_in}, 0.2f, 1.0f);
        m.out_proj.weight = mx::transpose(put("l.mixer.out_proj.weight", {hidden, D_in}, 0.2f, 0.0f), {1, 0});

        // Not loaded from a folder: the shape settings, epsilon and limits are copied by hand from
        // the spec that the reference uses. A new setting read by the mixer has to be added here
        // too.
        transformer::Transformer model;
        model.config.mamba_num_heads = H;
        model.config.mamba_head_dim = P;
        model.config.ssm_n_groups = G;
        model.config.ssm_state_size = N;
        model.config.ssm_conv_kernel = K;
        model.config.rms_norm_eps = static_cast<float>(desc.norm_eps);
        if (mc.limit) {
            model.config.time_step_min = static_cast<float>(mc.limit->first);
            model.config.time_step_max = static_cast<float>(mc.limit->second);
        }

        const int T = 37;
        const std::vector<float> hv = fixtures::seededFloats(99, static_cast<std::size_t>(T * hidden), 1.0f);
        const mx::array h(hv, {1, T, hidden});
        Seq hs(T);
        for (int t = 0; t < T; ++t) hs[t].assign(hv.begin() + t * hidden, hv.begin() + (t + 1) * hidden);
        // The prefix has to match the names stored by put. The reference handles all 37 positions
        // in one pass, while the mixer gets them in five calls.
        const Seq want = hybrid_test::Reference{desc, w}.mamba(hs, "l.");

        // 33 tokens, then 4 single steps.
        kv::HybridState state;
        Seq got;
        for (auto [from, to] : {std::pair{0, 33}, {33, 34}, {34, 35}, {35, 36}, {36, 37}}) {
            auto out = transformer::mamba2Mixer(model, mx::slice(h, {0, from, 0}, {1, to, hidden}), m, state);
            ASSERT_TRUE(out) << out.error().detail;
            EXPECT_EQ(out->dtype(), mx::float32);
            for (Vec& row : rows(*out)) got.push_back(row);
        }
        // Far tighter than kTolerance, because no bf16 rounding is involved. Errors in group
        // layout or carried state that coarser rounding might hide show up here.
        EXPECT_LT(relativeError(got, want), 1e-4);
        EXPECT_EQ(state.ssm_state.shape(), (mx::Shape{1, H, P, N}));
        EXPECT_EQ(state.ssm_state.dtype(), mx::float32);
    }
}

}  // namespace hybrid_forward_test
