// The Riro-Zadu transformer's positions, time angles, latent packing, noise,
// token-count check and load order on the tiny pack.
#include <gtest/gtest.h>

#include <cmath>

#include "models/model.h"
#include "riro_zadu_support.h"
#include "support.h"

namespace riro_zadu_dit_test {

using diffusion_test::LogCapture;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;
using riro_zadu_test::randomNormal;
using riro_zadu_test::RiroPack;

// Angles per token: 0 to 7 encode the frame, 8 to 35 the row and 36 to 63 the column.
constexpr int kPairs = 64;

// Frame, row and column positions of each token: the first angle of each
// section (its frequency is 1).
struct Positions {
    std::vector<float> frame, row, column;
};

// Picks three angles out of each token's run of 64. If the call fails, the loop does not start and
// the vectors stay empty, so a size check in the caller catches it.
Positions positionsOf(std::uint32_t frames, std::uint32_t h, std::uint32_t w) {
    auto angles = riro_zadu::ditRopeAngles(frames, h, w);
    EXPECT_TRUE(angles);
    Positions p;
    for (std::size_t at = 0; angles && at < angles->size(); at += kPairs) {
        p.frame.push_back((*angles)[at]);
        p.row.push_back((*angles)[at + 8]);
        p.column.push_back((*angles)[at + 36]);
    }
    return p;
}

TEST(RiroZaduDit, RowAndColumnPositionsAreCentred) {
    const Positions square = positionsOf(1, 64, 64);
    ASSERT_EQ(square.row.size(), 4096u);
    for (int r = 0; r < 64; ++r) {
        // Tokens run row by row, so token r · 64 opens row r, while tokens 0 to 63 walk the
        // columns of the first row. Positions go from −32 to 31.
        EXPECT_EQ(square.row[r * 64], r - 32);
        EXPECT_EQ(square.column[r], r - 32);
    }
    EXPECT_EQ(square.frame, std::vector<float>(4096, 0.0f));
    // An odd length puts its extra position on the negative side: five rows start at −(5 − 2) =
    // −3, four rows at −(4 − 2) = −2.
    EXPECT_EQ(positionsOf(1, 5, 1).row, (std::vector<float>{-3, -2, -1, 0, 1}));
    EXPECT_EQ(positionsOf(1, 4, 1).row, (std::vector<float>{-2, -1, 0, 1}));
}

// A target and three references of 2 × 3 tokens: the fourth frame is at
// frame position 3 with the target's rows and columns.
TEST(RiroZaduDit, ReferenceFramesFollowTheTargetAtFramePositions) {
    auto angles = riro_zadu::ditRopeAngles(4, 2, 3);
    ASSERT_TRUE(angles);
    ASSERT_EQ(angles->size(), 24u * kPairs);
    for (int token = 0; token < 6; ++token) {
        const float* target = angles->data() + token * kPairs;
        // Each frame holds six tokens, so the fourth begins at token 3 · 6 = 18.
        const float* fourth = angles->data() + (18 + token) * kPairs;
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(target[k], 0.0f);
            // The frequency falls from 1 by powers of 10000 over the eight frame angles. At k = 4
            // it is 10000^(−0.5) = 0.01, so frame 3 gives 0.03.
            EXPECT_FLOAT_EQ(fourth[k], static_cast<float>(3 * std::pow(10000.0, -2.0 * k / 16)));
        }
        // The other 56 angles must be identical, not merely close: a reference differs from the
        // target by its frame position alone.
        EXPECT_EQ(std::vector<float>(fourth + 8, fourth + kPairs), std::vector<float>(target + 8, target + kPairs));
    }
}

TEST(RiroZaduDit, TimeIsRoundedToBfloat16UnlessTheComputeTypeIsFloat32) {
    const std::vector<double> rounded = riro_zadu::timeAngles(0.3f, 128, mx::bfloat16);
    // The nearest bfloat16 to 0.3 is 0.30078125, and the scale of 1000 is applied after the
    // rounding.
    EXPECT_EQ(rounded[0], 300.78125);
    const float phi5 = static_cast<float>(std::exp(-std::log(10000.0) * 5 / 128));
    const float phi5Bf16 = valuesOf(mx::astype(mx::array(phi5), mx::bfloat16))[0];
    // The frequency is rounded to bfloat16 as well, but the product is taken in double. Rounding
    // the product instead would give another value.
    EXPECT_EQ(rounded[5], 0.30078125 * phi5Bf16 * 1000.0);
    const std::vector<double> exact = riro_zadu::timeAngles(0.3f, 128, mx::float32);
    EXPECT_EQ(exact[0], static_cast<double>(0.3f) * 1000.0);
    // Here the time is only as coarse as float32, and the frequency keeps its double precision.
    EXPECT_DOUBLE_EQ(exact[5], static_cast<double>(0.3f) * std::exp(-std::log(10000.0) * 5 / 128) * 1000.0);
}

TEST(RiroZaduDit, PackingIsRowMajorAndUnpackingUndoesIt) {
    const mx::array x = randomNormal({1, 128, 3, 5}, 41);
    const mx::array tokens = riro_zadu::packLatents(x);
    EXPECT_EQ(tokens.shape(), (mx::Shape{1, 15, 128}));
    const std::vector<float> xs = valuesOf(x), ts = valuesOf(tokens);
    // Row 2, column 4 is token 2 · 5 + 4 = 14. Its channel 7 sits at 14 · 128 + 7 = 1799 in the
    // packed array, and at 7 · 15 + 14 = 119 in the source, where each channel is a plane of 15
    // values.
    EXPECT_EQ(ts[(2 * 5 + 4) * 128 + 7], xs[7 * 15 + 2 * 5 + 4]);
    // contiguous gives the unpacked array plain row-major storage before the bits are compared.
    EXPECT_TRUE(sameBits(mx::contiguous(riro_zadu::unpackLatents(tokens, 3, 5)), x));
}

TEST(RiroZaduDit, NoiseIsAPureFunctionOfTheSeed) {
    const mx::array a = riro_zadu::initNoisePacked(9, 4, 6, mx::bfloat16);
    EXPECT_EQ(a.shape(), (mx::Shape{1, 24, 128}));
    EXPECT_EQ(a.dtype(), mx::bfloat16);
    EXPECT_TRUE(sameBits(a, riro_zadu::initNoisePacked(9, 4, 6, mx::bfloat16)));
    EXPECT_FALSE(sameBits(a, riro_zadu::initNoisePacked(10, 4, 6, mx::bfloat16)));
    // The order is part of the contract: draw in float32 in the unpacked layout, cast, then pack.
    // Drawing directly in token order would put the same seed's values in other places.
    const mx::array plain = mx::random::normal({1, 128, 4, 6}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
    EXPECT_TRUE(sameBits(a, riro_zadu::packLatents(mx::astype(plain, mx::bfloat16))));
}

// Holds the pack and its transformer weights without building the network, so a test can alter the
// map or the geometry first.
struct Transformer {
    explicit Transformer(const fixtures::RiroZaduPackSpec& spec = {}) : pack(spec) {
        auto map = model::loadWeightsOpt(pack.transformerFolder(), false);
        EXPECT_TRUE(map);
        if (map) weights = std::move(*map);
    }
    RiroPack pack;
    weight_map::WeightMap weights;
};

TEST(RiroZaduDit, TimesZeroAndOneRunAndTheTokenCountMustMatchTheGrid) {
    Transformer t;
    auto dit = riro_zadu::loadDit(t.weights, t.pack.ditGeometry(), mx::bfloat16);
    ASSERT_TRUE(dit) << dit.error().detail;
    const mx::array text = randomNormal({1, 5, 64}, 42);
    // Both ends of the time range must give finite output.
    for (float time : {0.0f, 1.0f}) {
        auto v = dit->forward(randomNormal({1, 6, 128}, 43), text, 1, 2, 3, time);
        ASSERT_TRUE(v) << v.error().detail;
        for (float x : valuesOf(*v)) ASSERT_TRUE(std::isfinite(x));
    }
    struct Case {
        int tokens;
        std::uint32_t frames, h, w;
    };
    // Four frames of 2 × 3 need 24 tokens, so 23 and 25 miss by one on either side. The last case
    // offers four tokens for a grid of one.
    for (const Case c : {Case{23, 4, 2, 3}, Case{25, 4, 2, 3}, Case{4, 1, 1, 1}}) {
        auto v = dit->forward(randomNormal({1, c.tokens, 128}, 44), text, c.frames, c.h, c.w, 0.5f);
        ASSERT_FALSE(v) << c.tokens;
        EXPECT_EQ(v.error().name, "MlxError");
    }
}

// Two tensors left out: the one the construction order reaches first is reported.
TEST(RiroZaduDit, TheFirstMissingTensorInConstructionOrderIsReported) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"transformer_blocks.0.attn.norm_added_k.weight", "transformer_blocks.0.img_mod.1.bias"},
        {"proj_out.bias", "txt_norm.weight"},
        {"transformer_blocks.0.attn.to_add_out.weight", "transformer_blocks.0.attn.to_out.0.bias"},
        {"transformer_blocks.0.txt_mlp.net.2.weight", "transformer_blocks.0.attn.add_v_proj.bias"},
        {"norm_out.linear.weight", "time_text_embed.timestep_embedder.linear_2.weight"},
    };
    Transformer t;
    for (const auto& [later, first] : cases) {
        SCOPED_TRACE(first);
        // A copy, so that the two erased tensors are back for the next pair.
        weight_map::WeightMap map = t.weights;
        map.map.erase(later);
        map.map.erase(first);
        LogCapture log;
        auto dit = riro_zadu::loadDit(map, t.pack.ditGeometry(), mx::bfloat16);
        ASSERT_FALSE(dit);
        EXPECT_EQ(dit.error().name, "MissingRiroZaduWeight");
        // Both names are absent, so only the order in which the layers are built decides which one
        // is reported. Moving a layer in the construction changes this result.
        EXPECT_EQ(dit.error().detail, first);
        EXPECT_EQ(log.standardError(), "[rirozadu] MISSING VAE WEIGHT: " + first + "\n");
    }
}

TEST(RiroZaduDit, TheGeometryRecordDecidesTheShapes) {
    // Four-bit weights pack 128 inputs into 128 · 4 / 32 = 16 words per row, which is the 16 in
    // the shape reported below. The row count is not packed, so widening the feed-forward to 512
    // is seen as a mismatch with 256.
    Transformer t({.bits = 4});
    riro_zadu::DitGeometry wider = t.pack.ditGeometry();
    wider.feedForward = 512;
    auto dit = riro_zadu::loadDit(t.weights, wider, mx::bfloat16);
    ASSERT_FALSE(dit);
    EXPECT_EQ(dit.error().name, "WeightShapeMismatch");
    EXPECT_EQ(dit.error().detail, "tensor transformer_blocks.0.img_mlp.net.0.proj.weight has shape [256, 16]; the layer takes "
                                  "[512, 128·bits/32 for bits 2, 3, 4, 5, 6 or 8]");
    riro_zadu::DitGeometry odd = t.pack.ditGeometry();
    // Only the head count changes while the width stays. This is refused as a geometry error and
    // not as a tensor's shape.
    odd.heads = 2;
    auto rejected = riro_zadu::loadDit(t.weights, odd, mx::bfloat16);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().name, "RiroZaduGeometry");
}

}  // namespace riro_zadu_dit_test
