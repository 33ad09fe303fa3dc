// The Riro-Zadu text encoder, vision tower and transformer on the tiny pack,
// dense and 4-bit, against tests/diffusion/riro_zadu_reference.py: the same
// safetensors read (and unpacked) by torch and computed in float32. Our
// activations are bfloat16, so each network has a tolerance on the relative
// error ‖ours − torch‖ / ‖torch‖ well below what a wrong operation gives.
#include <gtest/gtest.h>

#include "diffusion/tower_layer.h"
#include "models/model.h"
#include "mx/fast.h"
#include "riro_zadu_support.h"
#include "support.h"

namespace riro_zadu_reference_test {

using diffusion_test::relativeError;
using diffusion_test::valuesOf;
using riro_zadu_test::randomNormal;
using riro_zadu_test::reference;
using riro_zadu_test::RiroPack;

class RiroZaduReference : public testing::TestWithParam<int> {
protected:
    RiroPack pack{{.bits = GetParam()}};
};

TEST_P(RiroZaduReference, TextEncoderAgreesWithTorch) {
    auto encoder = riro_zadu::loadTextEncoder(pack.path(), mx::bfloat16, pack.textGeometry());
    ASSERT_TRUE(encoder) << encoder.error().name << " " << encoder.error().detail;
    // Only the stored form of the linear layers differs between the packs.
    EXPECT_EQ(encoder->linear(2, "mlp.down_proj").scales.has_value(), GetParam() != 0);
    EXPECT_EQ(encoder->linear(2, "mlp.down_proj").weightTransposed, GetParam() == 0);
    constexpr int kTokens = 24;
    std::vector<std::int32_t> ids, keyMask(kTokens, 1);
    for (int i = 0; i < kTokens; ++i) ids.push_back((i * 97 + 13) % pack.spec.vocabRows);
    keyMask[0] = keyMask[kTokens - 2] = keyMask[kTokens - 1] = 0;

    const mx::array idArray(ids.data(), {kTokens});
    mx::array h = mx::reshape(mx::take(encoder->embedTokens, idArray, 0), {1, kTokens, pack.spec.textHidden});
    const mx::array mask = diffusion::paddedCausalMask(keyMask, mx::bfloat16);
    const riro_zadu::RotaryTables rope = riro_zadu::buildTeRope(kTokens, encoder->geometry, mx::bfloat16);
    for (std::size_t i = 0; i < encoder->layers.size(); ++i) h = encoder->layerForward(i, h, mask, rope);
    EXPECT_EQ(h.dtype(), mx::bfloat16);
    const mx::array out = mx::fast::rms_norm(h, encoder->norm, 1e-6f);
    EXPECT_EQ(out.dtype(), mx::float32);

    const mx::array expected = reference("text_encoder", pack,
                                         {{"ids", idArray}, {"key_mask", mx::array(keyMask.data(), {kTokens})}},
                                         {"hidden"})[0];
    ASSERT_EQ(expected.shape(), out.shape());
    // About 0.8 % apart (1 % at 4 bits); a rotary base of 1e6 in place of
    // 5e6 gives 6 %, interleaved pairs 40 %, ignoring the key mask 46 %.
    EXPECT_LT(relativeError(valuesOf(out), valuesOf(expected)), 0.015);
}

TEST_P(RiroZaduReference, VisionTowerAgreesWithTorch) {
    auto map = model::loadWeightsOpt(pack.textEncoderFolder(), false);
    ASSERT_TRUE(map);
    const riro_zadu::VisionConfig config = pack.visionConfig();
    auto tower = riro_zadu::loadVisionTower(*map, config, mx::bfloat16);
    ASSERT_TRUE(tower) << tower.error().name << " " << tower.error().detail;
    const std::vector<riro_zadu::VisionGrid> grids = {{1, 4, 6}, {2, 2, 4}};
    const mx::array patches = randomNormal({40, riro_zadu::kPatchValues}, 21);
    auto out = tower->forward(patches, grids);
    ASSERT_TRUE(out) << out.error().detail;
    const std::vector<std::int32_t> grid = {1, 4, 6, 2, 2, 4};
    const std::vector<std::int32_t> taps(config.deepStackTaps.begin(), config.deepStackTaps.end());
    const auto expected = reference("vision", pack,
                                    {{"patches", patches},
                                     {"grids", mx::array(grid.data(), {2, 3})},
                                     {"taps", mx::array(taps.data(), {3})},
                                     {"heads", mx::array({config.heads})}},
                                    {"main", "deep0", "deep1", "deep2"});
    const std::array<mx::array, 4> ours = {out->main, out->deepStack[0], out->deepStack[1], out->deepStack[2]};
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "main" : "deep-stack " + std::to_string(i - 1));
        EXPECT_EQ(ours[i].shape(), (mx::Shape{10, pack.spec.textHidden}));
        EXPECT_EQ(ours[i].dtype(), mx::bfloat16);
        ASSERT_EQ(expected[i].shape(), ours[i].shape());
        // About 0.8 % apart; one window over all frames gives 26 % or more,
        // rows and columns swapped in the rotary tables 16 %, the nearest
        // position row in place of the bilinear blend 17 %.
        EXPECT_LT(relativeError(valuesOf(ours[i]), valuesOf(expected[i])), 0.015);
    }
}

// A target frame and three reference frames of 2 × 3 tokens.
TEST_P(RiroZaduReference, TransformerAgreesWithTorchOverATargetAndThreeReferences) {
    auto map = model::loadWeightsOpt(pack.transformerFolder(), false);
    ASSERT_TRUE(map);
    auto dit = riro_zadu::loadDit(*map, pack.ditGeometry(), mx::bfloat16);
    ASSERT_TRUE(dit) << dit.error().name << " " << dit.error().detail;
    const mx::array latents = randomNormal({1, 24, 128}, 31);
    const mx::array text = randomNormal({1, 7, pack.spec.textHidden}, 32);
    auto velocity = dit->forward(latents, text, 4, 2, 3, 0.3f);
    ASSERT_TRUE(velocity) << velocity.error().detail;
    EXPECT_EQ(velocity->shape(), (mx::Shape{1, 24, 128}));
    EXPECT_EQ(velocity->dtype(), mx::bfloat16);
    const std::vector<std::int32_t> grid = {4, 2, 3};
    const mx::array expected = reference("transformer", pack,
                                         {{"latents", latents}, {"text", text},
                                          {"grid", mx::array(grid.data(), {3})}, {"t", mx::array({0.3f})}},
                                         {"velocity"})[0];
    ASSERT_EQ(expected.shape(), velocity->shape());
    // About 0.6 % apart; the time not rounded to bfloat16 gives 7 %, frames
    // left unrotated 1.3 %, the final scale and shift swapped 43 %.
    EXPECT_LT(relativeError(valuesOf(*velocity), valuesOf(expected)), 0.01);
}

INSTANTIATE_TEST_SUITE_P(DenseAnd4Bit, RiroZaduReference, testing::Values(0, 4),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Dense") : std::string("Q4");
                         });

}  // namespace riro_zadu_reference_test
