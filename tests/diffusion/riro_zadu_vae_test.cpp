// The Riro-Zadu latent codec on the tiny pack against
// tests/diffusion/riro_zadu_reference.py (the same tensors in torch's
// channels-first float32 convolutions): decoding through padded attention
// windows, the time embedding and cosine basis, the clamp of denormImage,
// and the encoder's moments; and the loads a pack's tensors refuse.
#include <gtest/gtest.h>

#include <algorithm>

#include "diffusion/riro_zadu_vae.h"
#include "models/model.h"
#include "riro_zadu_support.h"
#include "support.h"

namespace riro_zadu_vae_test {

using diffusion_test::LogCapture;
using diffusion_test::relativeError;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;
using riro_zadu_test::randomNormal;
using riro_zadu_test::reference;
using riro_zadu_test::RiroPack;

weight_map::WeightMap vaeMap(const RiroPack& pack) {
    auto map = model::loadWeightsOpt(pack.path() + "/vae", false);
    EXPECT_TRUE(map) << map.error().name;
    return map ? std::move(*map) : weight_map::WeightMap{};
}

TEST(RiroZaduVae, DecodingAThreeByFiveLatentAgreesWithTorchAndOnlyDenormClamps) {
    RiroPack pack;
    const weight_map::WeightMap map = vaeMap(pack);
    auto decoder = riro_zadu::loadVaeDecoder(map, fixtures::riroZaduVaeGeometry());
    ASSERT_TRUE(decoder) << decoder.error().name << " " << decoder.error().detail;
    // 3 × 5 positions: every window of the latent stage is padded from 3 × 5 to 32 × 32.
    const mx::array latent = randomNormal({1, 128, 3, 5}, 5);
    auto image = decoder->decode(latent);
    ASSERT_TRUE(image) << image.error().detail;
    EXPECT_EQ(image->shape(), (mx::Shape{1, 3, 48, 80}));
    EXPECT_EQ(image->dtype(), mx::float32);
    auto again = decoder->decode(latent);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameBits(*image, *again)) << "decoding is deterministic";

    const auto expected = reference("vae_decode", pack, {{"latent", latent}}, {"image", "t0", "basis"});
    ASSERT_EQ(expected[0].shape(), image->shape());
    // About 2e-6 apart; zeros in place of the edge values in the padded
    // windows give 40 %, pixel-major features 88 %.
    EXPECT_LT(relativeError(valuesOf(*image), valuesOf(expected[0])), 1e-4);
    auto t0 = riro_zadu::buildTimestepT0(map, "pipeline.t_embedder");
    ASSERT_TRUE(t0);
    EXPECT_LT(relativeError(valuesOf(*t0), valuesOf(expected[1])), 1e-5);
    EXPECT_LT(relativeError(riro_zadu::cosineBasis(), valuesOf(expected[2])), 1e-6);

    // The decoder leaves values outside [−1, 1]; only denormImage clamps.
    const std::vector<float> raw = valuesOf(*image);
    ASSERT_TRUE(std::ranges::any_of(raw, [](float v) { return v < -1.0f; }));
    ASSERT_TRUE(std::ranges::any_of(raw, [](float v) { return v > 1.0f; }));
    const std::vector<float> denormed = valuesOf(riro_zadu::denormImage(*image));
    for (std::size_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ(denormed[i], std::clamp(raw[i] * 0.5f + 0.5f, 0.0f, 1.0f)) << i;
}

TEST(RiroZaduVae, EncoderMomentsOfASixtyFourPixelImageAgreeWithTorch) {
    RiroPack pack;
    auto encoder = riro_zadu::loadVaeEncoder(vaeMap(pack), fixtures::riroZaduVaeGeometry());
    ASSERT_TRUE(encoder) << encoder.error().name << " " << encoder.error().detail;
    const mx::array image =
        mx::random::uniform(mx::array(-1.0f), mx::array(1.0f), {1, 64, 64, 3}, mx::float32, mx::random::key(6));
    auto moments = encoder->encode(image);
    ASSERT_TRUE(moments) << moments.error().detail;
    EXPECT_EQ(moments->shape(), (mx::Shape{1, 4, 4, 256}));
    const mx::array expected = reference("vae_encode", pack, {{"image", image}}, {"moments"})[0];
    ASSERT_EQ(expected.shape(), moments->shape());
    // About 1e-6 apart; the head blocks' depthwise convolution without
    // padding gives moments of another shape.
    EXPECT_LT(relativeError(valuesOf(*moments), valuesOf(expected)), 1e-4);

    auto odd = encoder->encode(mx::zeros({1, 40, 64, 3}));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().name, "MlxError");
}

TEST(RiroZaduVae, AMissingOrMisshapenTensorIsNamedAndFailsTheLoad) {
    RiroPack pack({.omitted = {"pipeline.dec_net.res_blocks.2.mlp.0.bias", "student.dconv_encoder.blocks.1.ca.1.weight"}});
    const weight_map::WeightMap map = vaeMap(pack);
    LogCapture log;
    auto decoder = riro_zadu::loadVaeDecoder(map, fixtures::riroZaduVaeGeometry());
    auto encoder = riro_zadu::loadVaeEncoder(map, fixtures::riroZaduVaeGeometry());
    riro_zadu::VaeGeometry wide = fixtures::riroZaduVaeGeometry();
    wide.dicoWidth = 64;  // the pack's DiCo blocks are 32 wide
    auto misshapen = riro_zadu::loadVaeDecoder(map, wide);
    ASSERT_FALSE(decoder);
    ASSERT_FALSE(encoder);
    ASSERT_FALSE(misshapen);
    EXPECT_EQ(decoder.error().name, "MissingRiroZaduWeight");
    EXPECT_EQ(encoder.error().name, "MissingRiroZaduWeight");
    EXPECT_EQ(misshapen.error().name, "WeightShapeMismatch");
    const std::string& lines = log.standardError();
    EXPECT_NE(lines.find("[rirozadu] MISSING VAE WEIGHT: pipeline.dec_net.res_blocks.2.mlp.0.bias\n"), std::string::npos);
    EXPECT_NE(lines.find("[rirozadu] MISSING VAE WEIGHT: student.dconv_encoder.blocks.1.ca.1.weight\n"),
              std::string::npos);
    EXPECT_NE(lines.find("[rirozadu] WEIGHT SHAPE MISMATCH: tensor pipeline.s_embedder.proj2.weight has shape [32, 160, 1, 1]"),
              std::string::npos)
        << lines;
}

}  // namespace riro_zadu_vae_test
