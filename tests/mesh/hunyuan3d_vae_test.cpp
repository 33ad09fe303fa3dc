// The shape volume decoder against the torch reference (latent tokens and
// the logits of a batch of points), its load's refusals, and the ball pack's
// geometry decoder, whose logit tells inside from outside.
#include <gtest/gtest.h>

#include "mesh/hunyuan3d_vae.h"
#include "mx/random.h"
#include "support.h"

namespace hunyuan3d_vae_test {

using mesh_test::Pack;
using mesh_test::relativeError;
using mesh_test::valuesOf;

// One batch of 16 tokens with 4 channels, fixed by the seed.
mx::array latents(std::uint64_t seed) {
    return mx::random::normal({1, 16, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// One batch of m points, uniform between −1 and 1 on each axis.
mx::array points(int m, std::uint64_t seed) {
    return mx::random::uniform(mx::array(-1.0f), mx::array(1.0f), {1, m, 3}, mx::float32, mx::random::key(seed));
}

TEST(ShapeVae, TokensAndLogitsMatchTorch) {
    const Pack pack;
    fixtures::OutputCapture log(2);
    auto vae = hunyuan3d::loadVae(pack.config, pack.path());
    const std::string text = log.finish();
    ASSERT_TRUE(vae) << vae.error().name << " " << vae.error().detail;
    EXPECT_NE(text.find("[hy3d] ShapeVAE decoder ready (1 blocks + geo)\n"), std::string::npos) << text;
    EXPECT_EQ(vae->geo.queryProj.weight.shape(), (mx::Shape{51, 32})) << "3 + 6 · 8 inputs";
    const mx::array z = latents(2), p = points(9, 3);
    auto tokens = vae->decodeLatents(z);
    ASSERT_TRUE(tokens) << tokens.error().detail;
    EXPECT_EQ(tokens->shape(), (mx::Shape{1, 16, 32}));
    // Keys and values are computed once from the tokens and then serve any number of point
    // batches; both chunks below use them.
    auto kv = vae->geoDecodePrepare(*tokens);
    ASSERT_TRUE(kv);
    // Two heads of 16 make up the token width of 32, over 16 tokens.
    EXPECT_EQ(kv->keys.shape(), (mx::Shape{1, 2, 16, 16}));
    auto logits = vae->geoDecodeChunk(*kv, p);
    ASSERT_TRUE(logits) << logits.error().detail;
    EXPECT_EQ(logits->shape(), (mx::Shape{1, 9, 1}));
    EXPECT_EQ(logits->dtype(), mx::float32);

    // The outputs come back in the order of the names asked for: tokens first, then logits.
    const auto expected = mesh_test::reference("vae", pack.path(), {{"latents", z}, {"points", p}}, {"tokens", "logits"});
    EXPECT_LT(relativeError(valuesOf(*tokens), valuesOf(expected[0])), 0.01);
    EXPECT_LT(relativeError(valuesOf(*logits), valuesOf(expected[1])), 0.01);

    // A batch of one point must keep all three dimensions.
    auto one = vae->geoDecodeChunk(*kv, points(1, 4));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->shape(), (mx::Shape{1, 1, 1}));
}

TEST(ShapeVae, WithoutBlocksTheTokensAreTheLiftedLatents) {
    const Pack pack({.vaeLayers = 0});
    auto vae = hunyuan3d::loadVae(pack.config, pack.path());
    ASSERT_TRUE(vae);
    EXPECT_TRUE(vae->blocks.empty());
    const mx::array z = latents(5);
    auto tokens = vae->decodeLatents(z);
    ASSERT_TRUE(tokens);
    // Exact equality: with no blocks, decoding has to be this one projection, with nothing applied
    // before or after it.
    EXPECT_EQ(valuesOf(*tokens), valuesOf(vae->postKl.forward(z)));
}

TEST(ShapeVae, LoadFailsOnTooManyFrequenciesAndNamesAMissingNorm) {
    // This pack has a gap of its own, yet the first load below fails on its configuration: the
    // frequency count is checked before the missing tensor is reported.
    const Pack pack({.omitted = {"blocks.0.attn.k_norm.bias"}});
    hunyuan3d::Config config = pack.config;
    // Changed in a copy; the second load uses the pack's own count and so gets as far as the
    // tensors.
    config.numFreqs = 33;
    fixtures::OutputCapture log(2);
    auto freqs = hunyuan3d::loadVae(config, pack.path());
    auto missing = hunyuan3d::loadVae(pack.config, pack.path());
    const std::string text = log.finish();
    ASSERT_FALSE(freqs);
    EXPECT_EQ(freqs.error().name, "BadHy3dConfig");
    EXPECT_NE(text.find("num_freqs 33"), std::string::npos) << text;
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingHy3dWeight");
    EXPECT_NE(text.find("[hy3d] MISSING WEIGHT: blocks.0.attn.k_norm.bias\n"), std::string::npos) << text;
}

TEST(ShapeVae, ABlockCountPastTheTensorsEndsAtTheFirstMissingBlock) {
    const Pack pack;
    hunyuan3d::Config config = pack.config;
    // The pack holds block 0 alone. A loader that reserved room for the stated count up front
    // would run out of memory before it found block 1 missing.
    config.vaeDecoderLayers = 4000000000u;
    fixtures::OutputCapture log(2);
    auto vae = hunyuan3d::loadVae(config, pack.path());
    EXPECT_NE(log.finish().find("[hy3d] MISSING WEIGHT: blocks.1.ln1.weight\n"), std::string::npos);
    ASSERT_FALSE(vae);
    EXPECT_EQ(vae.error().text(), "MissingHy3dWeight: blocks.1.ln1.weight");
}

TEST(ShapeVae, TheBallPackIsPositiveExactlyInsideItsSurface) {
    const Pack pack({.ball = true});
    auto vae = hunyuan3d::loadVae(pack.config, pack.path());
    ASSERT_TRUE(vae);
    auto tokens = vae->decodeLatents(latents(8));
    ASSERT_TRUE(tokens);
    auto kv = vae->geoDecodePrepare(*tokens);
    ASSERT_TRUE(kv);
    // The cube from −1 to 1 reaches past the surface, so the points fall on both sides of it.
    const mx::array p = points(400, 9);
    auto logits = vae->geoDecodeChunk(*kv, p);
    ASSERT_TRUE(logits);
    const std::vector<float> xyz = valuesOf(p), out = valuesOf(*logits);
    int inside = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The field the ball pack encodes. At the origin it is 3 − 2.7 = 0.3, inside; along an
        // axis it reaches zero where the cosine is 0.7, at about 0.795.
        const float field = std::cos(xyz[3 * i]) + std::cos(xyz[3 * i + 1]) + std::cos(xyz[3 * i + 2]) - 2.7f;
        if (std::fabs(field) < 0.01f) continue;  // within float16 rounding of the surface
        // The sign is compared, not the value, so the logit may be scaled.
        EXPECT_EQ(out[i] > 0, field > 0) << "point " << i;
        inside += field > 0;
    }
    // Guards the loop above against proving nothing: the solid fills about a quarter of the cube,
    // so near 100 of the 400 points should lie inside.
    EXPECT_GT(inside, 50);
    EXPECT_LT(inside, 350);
}

}  // namespace hunyuan3d_vae_test
