// Krea's conditioner, transformer pieces and autoencoder blocks on the tiny
// pack and on hand-made inputs: what the prompt layout's positions and
// padding do to the condition, the masks, rotary tables and patch order, and
// the convolutions, normalisation and resampling of the autoencoder.
#include <gtest/gtest.h>

#include "diffusion/krea_conditioner.h"
#include "diffusion/krea_dit.h"
#include "diffusion/krea_vae.h"
#include "diffusion/tower_layer.h"
#include "krea_support.h"
#include "models/model.h"
#include "mx/conv.h"
#include "mx/random.h"
#include "support.h"

namespace krea_components_test {

using diffusion_test::LogCapture;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;
using krea_test::Pack;

// 546 ids: 200 real tokens, padding, the 5 suffix tokens (real).
struct Prompt {
    std::vector<std::int32_t> ids = std::vector<std::int32_t>(546, 151643);
    std::vector<std::int32_t> mask = std::vector<std::int32_t>(546, 0);
    Prompt() {
        for (int i = 0; i < 200; ++i) {
            // 37 shares no factor with 280, so the 200 ids all differ and lie between 3 and 282: i
            // = 1 gives 40, and i = 8 gives 3 + 296 % 280 = 19.
            ids[i] = 3 + (i * 37) % 280;
            mask[i] = 1;
        }
        for (int i = 541; i < 546; ++i) {
            ids[i] = 280 + i - 541;
            mask[i] = 1;
        }
    }
};

// Axis 1 is the position in the prompt; the range is half-open, so (0, 512) is the whole
// condition.
mx::array rows(const mx::array& cond, int from, int to) { return krea::sliceAxis(cond, 1, from, to); }

TEST(KreaConditioner, PrefixedAndUnprefixedFoldersGiveTheSameCondition) {
    Pack plain, prefixed({.languageModelPrefix = true});
    auto a = krea::loadConditioner(plain.path(), plain.geometry().conditioner);
    auto b = krea::loadConditioner(prefixed.path(), prefixed.geometry().conditioner);
    ASSERT_TRUE(a && b);
    const Prompt p;
    auto ca = a->encode(p.ids, p.mask), cb = b->encode(p.ids, p.mask);
    ASSERT_TRUE(ca && cb);
    // Of the 546 positions the first 34 are dropped, which leaves 512 rows, each with 12 states of
    // width 128.
    EXPECT_EQ(ca->shape(), (mx::Shape{1, 512, 12, 128}));
    // The prefix changes how tensors are named, not what they hold, so even the bits must agree.
    EXPECT_TRUE(sameBits(*ca, *cb));
}

TEST(KreaConditioner, DroppedPositionsStillCountAndPaddingReachesNoOtherRow) {
    Pack pack;
    auto c = krea::loadConditioner(pack.path(), pack.geometry().conditioner);
    ASSERT_TRUE(c);
    const Prompt p;
    auto base = c->encode(p.ids, p.mask);
    ASSERT_TRUE(base);

    Prompt early = p;
    // Position 20 is among the 34 dropped ones, yet later rows attend to it. Cutting the prompt
    // before the layers run, in place of cutting their output, would break this.
    early.ids[20] = 7;  // a dropped position: its own state never reaches the output
    auto changed = c->encode(early.ids, early.mask);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(sameBits(rows(*changed, 0, 512), rows(*base, 0, 512)));

    Prompt padded = p;
    const int position = 300;  // padding, output row 300 − 34
    padded.ids[position] = 11;
    auto other = c->encode(padded.ids, padded.mask);
    ASSERT_TRUE(other);
    // Output row 266. Rows before it are shielded by the causal order, rows after it, the suffix
    // among them, by the padding mask; both are needed for the two equalities below.
    const int row = position - 34;
    EXPECT_TRUE(sameBits(rows(*other, 0, row), rows(*base, 0, row)));
    EXPECT_TRUE(sameBits(rows(*other, row + 1, 512), rows(*base, row + 1, 512)));
    EXPECT_FALSE(sameBits(rows(*other, row, row + 1), rows(*base, row, row + 1))) << "its own row is computed";
}

TEST(KreaConditioner, MaskHidesFutureAndPaddingKeysOnly) {
    const std::vector<std::int32_t> mask = {1, 1, 0, 1};
    // Row is the query, column the key, flattened. Key 2 is padding and hidden from every query,
    // its own included, so entry 2 · 4 + 2 = 10 is the one place on the diagonal that is not 0.
    const std::vector<float> m = valuesOf(diffusion::paddedCausalMask(mask, mx::bfloat16));
    ASSERT_EQ(m.size(), 16u);
    const float x = -1.0e9f;  // as bfloat16 rounds it
    const float hidden = valuesOf(mx::astype(mx::array(x), mx::bfloat16))[0];
    const std::vector<float> expected = {0, hidden, hidden, hidden,  //
                                         0, 0,      hidden, hidden,  //
                                         0, 0,      hidden, hidden,  // a padding row sees the real tokens before it
                                         0, 0,      hidden, 0};
    EXPECT_EQ(m, expected);
}

TEST(KreaConditioner, MissingTablesAndLayersFailWithTheirFullNames) {
    Pack noTable({.languageModelPrefix = true, .omitted = {"language_model.embed_tokens.weight"}});
    LogCapture log;
    auto a = krea::loadConditioner(noTable.path(), noTable.geometry().conditioner);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().name, "MissingKreaWeight");
    // Without the prefixed table the names are looked up unprefixed.
    EXPECT_NE(log.standardError().find("[krea] MISSING WEIGHT: embed_tokens.weight\n"), std::string::npos);

    // A tensor far down the stack: its absence has to fail the load, not surface later in
    // encode().
    Pack noLayer({.omitted = {"layers.35.mlp.down_proj.weight"}});
    LogCapture again;
    auto b = krea::loadConditioner(noLayer.path(), noLayer.geometry().conditioner);
    ASSERT_FALSE(b);
    EXPECT_NE(again.standardError().find("[krea] MISSING WEIGHT: layers.35.mlp.down_proj.weight"), std::string::npos);
}

// Unlike the conditioner's mask this one has no causal order: token 0 sees token 2. A place is
// open only if query and key are both real, so the padded row is hidden throughout; being finite,
// such a row still gives a finite softmax, where minus infinity would give NaN.
TEST(KreaDit, OuterMaskHidesEveryPaddedKeyAndQuery) {
    const std::vector<std::int32_t> valid = {1, 0, 1};
    const std::vector<float> m = valuesOf(krea::buildOuterMask(valid));
    const float x = valuesOf(mx::astype(mx::array(-1.0e9f), mx::bfloat16))[0];
    EXPECT_EQ(m, (std::vector<float>{0, x, 0, x, x, x, 0, x, 0}));
}

TEST(KreaDit, RopeTablesLeaveTextUnrotatedAndPlaceImageTokensByRowAndColumn) {
    const int text = 3, h = 2, w = 3;
    const krea::RopeTables t = krea::buildRopeTables(text, h, w, 1000.0f);
    ASSERT_EQ(t.cos.shape(), (mx::Shape{text + h * w, 64}));
    const std::vector<float> c = valuesOf(t.cos), s = valuesOf(t.sin);
    // Text tokens stand at position 0 on every axis, and an angle of 0 means cosine 1 and sine 0.
    for (int j = 0; j < text * 64; ++j) {
        EXPECT_EQ(c[j], 1.0f);
        EXPECT_EQ(s[j], 0.0f);
    }
    // Index 3 + 3 + 2 = 8. Its 64 entries split by axis into 16, 24 and 24: the first axis stays
    // at 0 for the image, entries 16 to 39 turn with the row and 40 to 63 with the column.
    const int token = text + 1 * w + 2;  // row 1, column 2
    for (int k = 0; k < 16; ++k) EXPECT_EQ(s[token * 64 + k], 0.0f);
    for (int k = 0; k < 24; ++k) {
        // The frequency falls from 1 at k = 0 by way of 1000^(−1/2), about 0.0316, at k = 12. The
        // angle is the position times this: 1 · f for the row, 2 · f for the column.
        const double f = std::pow(1000.0, -2.0 * k / 48.0);
        EXPECT_FLOAT_EQ(s[token * 64 + 16 + k], static_cast<float>(std::sin(1 * f)));
        EXPECT_FLOAT_EQ(c[token * 64 + 40 + k], static_cast<float>(std::cos(2 * f)));
    }
}

TEST(KreaDit, PatchifyPutsEachPatchChannelMajorInRowMajorOrderAndUnpatchifyUndoesIt) {
    const mx::array latent = mx::reshape(mx::arange(0, 16 * 4 * 6), {1, 16, 4, 6});
    const mx::array tokens = krea::patchify(latent, 2);
    ASSERT_EQ(tokens.shape(), (mx::Shape{1, 6, 64}));
    // Each latent value is its own flat index, so one value pins one place. Token 4 begins at
    // latent row 2, column 2; channel 5 in its second row is entry 5 · 4 + 2 = 22 and must hold (5
    // · 4 + 3) · 6 + 2 = 140.
    const std::vector<float> t = valuesOf(tokens), l = valuesOf(latent);
    // Token 4 is patch row 1, column 1; its entry (channel 5, row 1, column 0).
    EXPECT_EQ(t[4 * 64 + 5 * 4 + 1 * 2 + 0], l[(5 * 4 + 3) * 6 + 2]);
    EXPECT_TRUE(sameBits(krea::unpatchify(tokens, 2, 3, 2), latent));
}

// Padded text tokens are keys no query sees, in the refiners and in the
// blocks: what they hold cannot reach the image rows.
TEST(KreaDit, PaddedTextReachesNoImageRow) {
    Pack pack;
    auto map = model::loadWeightsOpt(pack.path(), false);
    ASSERT_TRUE(map);
    auto dit = krea::loadDit(*map, pack.geometry().dit);
    ASSERT_TRUE(dit);
    const int text = 40, rows = 2, cols = 3;
    std::vector<std::int32_t> valid(text, 1);
    // Padding at 20 to 34 with real tokens on both sides, as in the prompt layout, where the
    // suffix follows the padding.
    std::fill(valid.begin() + 20, valid.begin() + 35, 0);
    std::vector<std::int32_t> joint = valid;
    // Text comes first and the image rows are appended as real, 40 + 6 = 46 in all, the same count
    // and order as the rotary tables have.
    joint.resize(text + rows * cols, 1);
    const krea::RopeTables rope = krea::buildRopeTables(text, rows, cols, 1000.0f);
    // Two masks for two sequences: the 40 × 40 one for the refiners, which see text alone, and the
    // 46 × 46 one for the blocks, which see text and image together.
    const mx::array jointMask = krea::buildOuterMask(joint), textMask = krea::buildOuterMask(valid);
    const mx::array x = mx::random::normal({1, rows * cols, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const mx::array c = mx::random::normal({1, text, 12, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    auto velocity = [&](const mx::array& cond) {
        auto v = dit->forward(x, cond, 0.5f, rope, jointMask, textMask);
        EXPECT_TRUE(v);
        return v ? *v : mx::zeros({0});
    };
    const mx::array base = velocity(c);
    const mx::array noise = mx::random::normal({1, 1, 12, 128}, mx::float32, 0.0f, 3.0f, mx::random::key(3));
    auto changedAt = [&](int position) {
        // The update gives a new array and leaves c alone, so each change starts from the same
        // condition and touches one position.
        return mx::slice_update(c, mx::add(krea::sliceAxis(c, 1, position, position + 1), noise), {0, position, 0, 0},
                                {1, position + 1, 12, 128});
    };
    EXPECT_TRUE(sameBits(velocity(changedAt(27)), base));
    // The counter-check: a real position does move the velocity, so the equality above does not
    // come from a condition that is ignored.
    EXPECT_FALSE(sameBits(velocity(changedAt(10)), base));
}

TEST(KreaDit, AMissingTensorFailsTheLoadNamingIt) {
    Pack pack({.omitted = {"blocks.1.attn.qknorm.knorm.scale"}});
    auto map = model::loadWeightsOpt(pack.path(), false);
    // The map loads without complaint; a missing tensor shows only when loadDit asks for it by
    // name.
    ASSERT_TRUE(map);
    LogCapture log;
    auto dit = krea::loadDit(*map, pack.geometry().dit);
    ASSERT_FALSE(dit);
    EXPECT_EQ(dit.error().name, "MissingKreaWeight");
    EXPECT_NE(log.standardError().find("[krea] MISSING WEIGHT: blocks.1.attn.qknorm.knorm.scale"), std::string::npos);
}

// The weight's first axis is the output channels, so the bias has weight[0] entries. Each call
// uses up the keys seed and seed + 1, hence the seeds 1 and 3 below.
krea::Conv conv(const mx::Shape& weight, std::uint64_t seed) {
    return {mx::random::normal(weight, mx::float32, 0.0f, 0.3f, mx::random::key(seed)),
            mx::random::normal({weight[0]}, mx::float32, 0.0f, 0.1f, mx::random::key(seed + 1))};
}

// The causal convolution against the plain 3-D convolution of the padded
// input (all three time taps), for 1 to 4 frames; one frame also equals the
// 2-D convolution with the kernel's last time slice.
TEST(KreaVae, CausalConvolutionMatchesTheFullyPaddedConvolutionAndOneFrameItsLastSlice) {
    const krea::Conv k = conv({8, 3, 3, 3, 5}, 1);
    for (const int frames : {1, 2, 3, 4}) {
        const mx::array x = mx::random::normal({1, frames, 6, 7, 5}, mx::float32, 0.0f, 1.0f, mx::random::key(frames));
        const mx::array y = krea::causalConv3d(x, k, true);
        ASSERT_EQ(y.shape(), (mx::Shape{1, frames, 6, 7, 8}));
        // Two zero frames go before the first and none after the last, so output frame t depends
        // on frames t − 2 to t only and the frame count is kept. The spatial sides get one zero
        // each.
        const mx::array padded = mx::pad(x, {{0, 0}, {2, 0}, {1, 1}, {1, 1}, {0, 0}});
        const mx::array full = mx::add(mx::conv3d(padded, k.weight), k.bias);
        // A tolerance, because the two ways may add the same products in another order and round
        // differently.
        EXPECT_LT(diffusion_test::relativeError(valuesOf(y), valuesOf(full)), 1e-6) << frames;
    }
    const mx::array x = mx::random::normal({1, 1, 6, 7, 5}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
    // With a single frame the two earlier time taps meet only padding, so just slice 2 of the
    // kernel counts. Squeezing its time axis leaves the 2-D weight {8, 3, 3, 5}.
    const krea::Conv last{mx::squeeze(krea::sliceAxis(k.weight, 1, 2, 3), 1), k.bias};
    const mx::array planar = krea::conv2d(mx::reshape(x, {1, 6, 7, 5}), last, 1);
    // Equal bits are asked for here, not closeness: sending one frame through the padded 3-D route
    // could fail by rounding alone.
    EXPECT_TRUE(sameBits(mx::reshape(krea::causalConv3d(x, k, true), {1, 6, 7, 8}), planar));
    const krea::Conv pointwise = conv({8, 1, 1, 1, 5}, 3);
    // A 1 × 1 × 1 kernel needs no padding to keep the 6 × 7 plane, hence the false.
    EXPECT_EQ(krea::causalConv3d(x, pointwise, false).shape(), (mx::Shape{1, 1, 6, 7, 8}));
}

TEST(KreaVae, RmsChannelsNormalisesEachPositionOverItsChannelsAndKeepsZeros) {
    const mx::array gamma = mx::array({1.0f, 2.0f, 0.5f, 1.0f});
    // A position whose channels are all zero has norm 0; an unguarded division would give NaN,
    // which equals nothing and fails here.
    const std::vector<float> zeros = valuesOf(krea::rmsChannels(mx::zeros({1, 1, 2, 2, 4}), gamma));
    EXPECT_EQ(zeros, std::vector<float>(16, 0.0f));
    const mx::array x = mx::reshape(mx::array({3.0f, 0.0f, 4.0f, 0.0f}), {1, 1, 1, 1, 4});
    // Each value is divided by the norm over its channels, then multiplied by √C and its channel's
    // gamma: 3 / 5 · 2 · 1 = 1.2 and 4 / 5 · 2 · 0.5 = 0.8.
    const std::vector<float> y = valuesOf(krea::rmsChannels(x, gamma));
    // ‖x‖ = 5, √C = 2.
    EXPECT_FLOAT_EQ(y[0], 3.0f / 5 * 2);
    EXPECT_FLOAT_EQ(y[2], 4.0f / 5 * 2 * 0.5f);
    EXPECT_EQ(y[1], 0.0f);
}

TEST(KreaVae, DownsamplerPadsOnlyBottomAndRight) {
    // A kernel of ones with no bias makes each output the plain sum of its window, so the sums
    // show where the windows lie.
    const krea::Conv sum{mx::ones({1, 3, 3, 1}), mx::zeros({1})};
    const mx::array x = mx::reshape(mx::arange(1.0, 37.0, mx::float32), {1, 1, 6, 6, 1});
    const mx::array y = krea::downsample(x, sum);
    ASSERT_EQ(y.shape(), (mx::Shape{1, 1, 3, 3, 1}));
    const std::vector<float> v = valuesOf(y), in = valuesOf(x);
    // Cutting the window at 6 stands for zero padding. At (0, 0) the sum is 72; at (4, 4) only 29,
    // 30, 35 and 36 are left, 130 in all.
    auto window = [&](int r0, int c0) {
        float s = 0;
        for (int r = r0; r < std::min(r0 + 3, 6); ++r)
            for (int c = c0; c < std::min(c0 + 3, 6); ++c) s += in[r * 6 + c];
        return s;
    };
    EXPECT_EQ(v[0], window(0, 0));  // no padding above or left
    EXPECT_EQ(v[4], window(2, 2));
    EXPECT_EQ(v[8], window(4, 4));  // the padded row and column add zeros
}

TEST(KreaVae, AZeroLatentBecomesTheChannelMeans) {
    const std::vector<float> m = valuesOf(krea::denormalizeLatents(mx::zeros({1, 16, 2, 3})));
    for (int c = 0; c < 16; ++c)
        for (int i = 0; i < 6; ++i) EXPECT_EQ(m[c * 6 + i], krea::kLatentsMean[c]) << c;
    const mx::array z = mx::random::normal({1, 16, 2, 3}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    // A zero latent tells nothing about scaling. The round trip adds that the two functions undo
    // each other, up to rounding.
    EXPECT_LT(diffusion_test::relativeError(valuesOf(krea::normalizeLatents(krea::denormalizeLatents(z))), valuesOf(z)),
              1e-6);
}

TEST(KreaVae, DecoderAndEncoderLoadFromTheirOwnTensorsAndMapSizes) {
    Pack pack;
    auto map = model::loadWeightsOpt(pack.path() + "/vae", false);
    ASSERT_TRUE(map);
    auto decoder = krea::loadVae(*map);
    auto encoder = krea::loadVaeEncoder(*map);
    ASSERT_TRUE(decoder && encoder);
    // A residual block has a shortcut only where its channel count changes; the block below goes
    // from 16 to 32, this one keeps its width.
    EXPECT_FALSE(decoder->mid0.shortcut);
    EXPECT_TRUE(decoder->up[1].resnets[0].shortcut);  // 16 → 32 channels
    EXPECT_FALSE(decoder->up[3].upsampler);
    // The encoder's stages are one flat list in which an entry need not hold a resnet, so code
    // walking it must check first.
    EXPECT_FALSE(encoder->items[2].resnet);
    // The encoder takes a frame axis, here of length 1, and the latent comes back without it. Each
    // side shrinks by 8: 48 × 32 becomes 6 × 4, and decoding restores it.
    auto z = encoder->encode(mx::zeros({1, 3, 1, 48, 32}));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->shape(), (mx::Shape{1, 16, 6, 4}));
    auto rgb = decoder->decode(*z);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->shape(), (mx::Shape{1, 3, 48, 32}));

    Pack decoderOnly({.vaeEncoder = false});
    auto only = model::loadWeightsOpt(decoderOnly.path() + "/vae", false);
    ASSERT_TRUE(only);
    // The decoder must load from a map with no encoder tensors, while the encoder's load fails on
    // the same map and names what it lacks.
    EXPECT_TRUE(krea::loadVae(*only));
    LogCapture log;
    auto missing = krea::loadVaeEncoder(*only);
    ASSERT_FALSE(missing);
    EXPECT_NE(log.standardError().find("[krea] MISSING WEIGHT: encoder.conv_in.weight"), std::string::npos);
}

}  // namespace krea_components_test
