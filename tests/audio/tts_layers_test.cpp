// The talker and predictor layers: causal prefills, a cached step against
// the full pass, fused against plain kernels, and quantized projections
// against the product of their dequantized weights.
#include <gtest/gtest.h>

#include "audio/tts_layers.h"
#include "audio/tts_model.h"
#include "base/switches.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace tts_layers_test {

// Values come back as float32 in row order whatever the type and layout. A slice or transpose can
// have strides, so the copy is made contiguous before its buffer is read straight through, and
// eval() has to run first because a lazy array has no data yet.
std::vector<float> hostOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Largest absolute difference between elements at the same flat index. Sizes are compared but
// shapes are not, and a size mismatch records a failure while the loop stops at the shorter array.
float maxDiff(const mx::array& a, const mx::array& b) {
    const auto x = hostOf(a), y = hostOf(b);
    EXPECT_EQ(x.size(), y.size());
    float d = 0.0f;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) d = std::max(d, std::abs(x[i] - y[i]));
    return d;
}

// Positions start to stop − 1 of a [1, positions, width] array. The position axis stays even for
// one row, so the result can go straight into a stack call.
mx::array rows(const mx::array& x, int start, int stop) { return mx::slice(x, {0, start, 0}, {1, stop, x.shape(2)}); }

// Returns null after a failed load. The check here is EXPECT because ASSERT cannot be used in a
// function that returns a value, so callers must assert the pointer before using it.
std::unique_ptr<tts::TtsModel> load(const fixtures::TempDir& dir, const std::string& name,
                                    const fixtures::TtsPackSpec& spec) {
    fixtures::writeTtsPack(dir / name, spec);
    auto model = tts::loadModel((dir / name).string());
    EXPECT_TRUE(model) << model.error().text();
    return model ? std::move(*model) : nullptr;
}

TEST(TtsLayers, PrefillsAreCausalAndACachedStepEqualsTheFullPass) {
    fixtures::TempDir dir;
    fixtures::TtsPackSpec spec;
    // Float32 weights keep rounding small enough for the 1e-5 and 1e-4 bounds below.
    spec.bf16 = false;
    auto m = load(dir, "voice", spec);
    ASSERT_TRUE(m);
    const tts::StackConfig talker = tts::talkerStack(*m);
    mx::array x = mx::random::normal({1, 7, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
    for (int t : {2, 5}) {
        // One cache takes t + 1 rows in a single call. The other takes t rows and then one more,
        // so the two paths share no state.
        tts::StackCache full(m->talkerLayers.size()), prefix(m->talkerLayers.size());
        mx::array all = tts::qwenStackCached(rows(x, 0, t + 1), m->talkerLayers, m->talkerNorm, talker, full);
        mx::array head = tts::qwenStackCached(rows(x, 0, t), m->talkerLayers, m->talkerNorm, talker, prefix);
        // With t = 2 the full pass sees rows 0 to 2 and the prefix sees rows 0 and 1. Rows 0 and 1
        // must agree, which fails if attention reaches forward to row 2.
        EXPECT_LT(maxDiff(rows(all, 0, t), head), 1e-5f) << "a later position changed an earlier row, T = " << t;
        EXPECT_EQ(prefix.position(), static_cast<std::uint64_t>(t));
        // The step is given row t alone, so it has to find the earlier rows in the cache and count
        // its own position from there. A wrong offset or a lost key shows up as a difference from
        // row t of the full pass.
        mx::array step = tts::qwenStackCached(rows(x, t, t + 1), m->talkerLayers, m->talkerNorm, talker, prefix);
        EXPECT_EQ(prefix.position(), static_cast<std::uint64_t>(t + 1));
        EXPECT_LT(maxDiff(step, rows(all, t, t + 1)), 1e-4f) << "T = " << t;
        // The uncached stack is the same function.
        EXPECT_LT(maxDiff(tts::qwenStackForward(rows(x, 0, t + 1), m->talkerLayers, m->talkerNorm, talker), all), 1e-4f);
        EXPECT_EQ(prefix.kv.layers[1].len, static_cast<std::uint64_t>(t + 1));
        // The third axis is room, not use: 3 or 6 positions are held here, and it is 256 both
        // times.
        EXPECT_EQ(prefix.kv.layers[1].k.shape(), (mx::Shape{1, 2, 256, 32}));
    }
}

TEST(TtsLayers, CachedStepsWriteTheirKeysInPlace) {
    fixtures::TempDir dir;
    auto m = load(dir, "voice", fixtures::TtsPackSpec{});
    ASSERT_TRUE(m);
    const tts::StackConfig talker = tts::talkerStack(*m);
    mx::array x = mx::astype(mx::random::normal({1, 12, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3)), mx::bfloat16);
    tts::StackCache cache(m->talkerLayers.size());
    mx::array prefill = tts::qwenStackCached(rows(x, 0, 8), m->talkerLayers, m->talkerNorm, talker, cache);
    // The buffers have addresses to compare after evaluation, so this must come before storage()
    // is first called.
    prefill.eval();
    // Looks the entry up again on each call, because a step may put another array in its place.
    // The uint16_t type matches the width of bfloat16, and the pointers are compared, not read
    // through.
    auto storage = [&](std::size_t layer) {
        const kv::KVEntry& e = cache.kv.layers[layer];
        return std::pair{e.k.data<std::uint16_t>(), e.v.data<std::uint16_t>()};
    };
    const auto first = storage(0), last = storage(m->talkerLayers.size() - 1);
    for (int t = 8; t < 12; ++t) {
        // Evaluating inside the loop makes each write happen before its addresses are checked.
        tts::qwenStackCached(rows(x, t, t + 1), m->talkerLayers, m->talkerNorm, talker, cache).eval();
        EXPECT_EQ(storage(0), first) << "step " << t << " copied the cache of layer 0";
        EXPECT_EQ(storage(m->talkerLayers.size() - 1), last) << "step " << t << " copied the cache of the last layer";
    }
    EXPECT_EQ(cache.position(), 12u);
    // Rewound, the cache takes a new sequence into the same buffers.
    cache.rewind();
    EXPECT_EQ(cache.position(), 0u);
    mx::array again = tts::qwenStackCached(rows(x, 0, 8), m->talkerLayers, m->talkerNorm, talker, cache);
    // Exact equality is meant: the same eight rows go in again, and keys left over from positions
    // 8 to 11 must not reach the result.
    EXPECT_EQ(maxDiff(again, prefill), 0.0f);
    EXPECT_EQ(storage(0), first);
    EXPECT_EQ(cache.position(), 8u);
}

TEST(TtsLayers, FusedAndPlainKernelsAgree) {
    // Heads of 128 in bfloat16: the shape the fused query/key norm and rotation take.
    fixtures::TempDir dir;
    fixtures::TtsPackSpec spec;
    spec.geometry.heads = 2;
    spec.geometry.kvHeads = 1;
    spec.geometry.headDim = 128;
    spec.speakerEncoder = false;
    auto m = load(dir, "wide", spec);
    ASSERT_TRUE(m);
    const tts::StackConfig talker = tts::talkerStack(*m);
    mx::array x = mx::astype(mx::random::normal({1, 5, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(4)), mx::bfloat16);
    // A new cache per call means that the prefill of four rows and the step at position 4 are both
    // built under the switches in force at that moment.
    auto stepAfterPrefill = [&] {
        tts::StackCache cache(m->talkerLayers.size());
        tts::qwenStackCached(rows(x, 0, 4), m->talkerLayers, m->talkerNorm, talker, cache);
        return tts::qwenStackCached(rows(x, 4, 5), m->talkerLayers, m->talkerNorm, talker, cache);
    };
    const mx::array fused = stepAfterPrefill();
    // The three settings with at least one fused kernel off. The reference above uses the switches
    // as they stood on entry.
    for (auto [qk, add] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
        base::Switches s = base::switches();
        s.qk_norm_rope_fused = qk;
        s.tts_add_rmsnorm = add;
        // The object needs a name: a temporary would end at the semicolon, before the comparison
        // runs.
        base::ScopedSwitches scoped(s);
        // Neighbouring bfloat16 values just above 1 are 1/128, about 0.008, apart, so the bound is
        // about ten such steps.
        EXPECT_LT(maxDiff(stepAfterPrefill(), fused), 0.08f) << "qk " << qk << " add " << add;
    }
}

TEST(TtsLayers, AQuantizedProjectionIsTheProductOfItsDequantizedWeight) {
    fixtures::TempDir dir;
    fixtures::TtsPackSpec spec;
    spec.quantBits = 4;
    spec.speakerEncoder = false;
    auto m = load(dir, "q4", spec);
    ASSERT_TRUE(m);
    mx::array x = mx::astype(mx::random::normal({1, 3, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(2)), mx::bfloat16);
    for (const tts::TtsLinear* l : {&m->talkerLayers[0].o, &m->talkerLayers[1].down}) {
        ASSERT_TRUE(l->quantized());
        // The dequantized weight has its outputs as rows, [out, 128], so it is transposed before x
        // multiplies it from the left.
        mx::array w = mx::dequantize(l->weight, *l->scales, l->biases, static_cast<int>(l->groupSize),
                                     static_cast<int>(l->bits), "affine");
        mx::array dense = mx::matmul(mx::astype(x, mx::float32), mx::transpose(mx::astype(w, mx::float32), {1, 0}));
        EXPECT_LT(maxDiff(tts::linearForward(*l, x), dense), 0.05f);
    }
    // A bias is added only where the layer has one.
    const tts::TtsLinear& fc1 = m->textFc1;
    ASSERT_TRUE(fc1.bias.has_value());
    mx::array in = mx::astype(mx::random::normal({1, 2, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(6)), mx::bfloat16);
    // A copy, so clearing the bias leaves the model's own layer as it was.
    tts::TtsLinear bare = fc1;
    bare.bias.reset();
    EXPECT_LT(maxDiff(tts::linearForward(fc1, in), mx::add(tts::linearForward(bare, in), *fc1.bias)), 0.02f);
}

}  // namespace tts_layers_test
