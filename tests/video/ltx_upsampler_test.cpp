// The LTX latent upsamplers against the torch reference, their frame rule
// and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ltx_networks_support.h"
#include "video/ltx_upsampler.h"

namespace ltx_upsampler_test {

using ltxtest::seeded;
using testing::HasSubstr;

// The map is read on first use and then shared by the tests of this program, which is why a test
// that needs different weights works on a copy.
const ltx_video::Component& spatial() {
    static const ltx_video::Component map = ltxtest::load("spatial_upscaler_x2_v1_1.safetensors");
    return map;
}
const ltx_video::Component& temporal() {
    static const ltx_video::Component map = ltxtest::load("temporal_upscaler_x2_v1_0.safetensors");
    return map;
}

TEST(LtxUpsampler, BothNetworksMatchTheReference) {
    // One latent feeds both networks. The spatial one doubles height and width and keeps the 16
    // frames; the temporal one keeps the size and gives 2 · 16 − 1 = 31 frames.
    const mx::array latent = seeded({1, 128, 16, 16, 24}, 31);
    auto wide = ltx_video::upsampleLatentX2(spatial(), latent);
    ASSERT_TRUE(wide) << wide.error().text();
    EXPECT_EQ(wide->shape(), (mx::Shape{1, 128, 16, 32, 48}));
    ltxtest::expectClose(*wide, ltxtest::reference("upsample", {{"latent", latent}}, "latent", "spatial"), 1e-4);
    auto longer = ltx_video::upsampleLatentTemporalX2(temporal(), latent);
    ASSERT_TRUE(longer) << longer.error().text();
    EXPECT_EQ(longer->shape(), (mx::Shape{1, 128, 31, 16, 24}));
    ltxtest::expectClose(*longer, ltxtest::reference("upsample", {{"latent", latent}}, "latent", "temporal"), 1e-4);
}

// The frame rule 2n − 1 at its lower end: a single latent frame gives 2 · 1 − 1 = 1, so a still
// image does not grow into a clip.
TEST(LtxUpsampler, OneFrameStaysOne) {
    auto out = ltx_video::upsampleLatentTemporalX2(temporal(), seeded({1, 128, 1, 2, 3}, 32));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->shape(), (mx::Shape{1, 128, 1, 2, 3}));
}

TEST(LtxUpsampler, Refusals) {
    const mx::array latent = seeded({1, 128, 2, 2, 2}, 33);
    const std::string bias = std::string(ltx_video::kSpatialUpsamplerPrefix) + "initial_norm.bias";
    // The error's detail must be the full key with its prefix, since that is what a user has to
    // look for in the file.
    auto missing = ltx_video::upsampleLatentX2(ltxtest::without(spatial(), bias), latent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingUpsamplerWeight");
    EXPECT_EQ(missing.error().detail, bias);

    fixtures::TempDir dir;
    // Loading does not judge the sizes, so this file is accepted by loadComponent and the refusal
    // comes when the network is run.
    fixtures::writeLtxUpsampler(dir.path() / "wide.safetensors", false, {.upsamplerMiddle = 48});
    auto wideMap = ltx_video::loadComponent((dir.path() / "wide.safetensors").string());
    ASSERT_TRUE(wideMap);
    EXPECT_EQ(ltx_video::upsampleLatentX2(*wideMap, latent).error().name, "MlxError");

    // Both networks take a batch of one; a batch of two comes back as an error value instead of an
    // exception.
    EXPECT_EQ(ltx_video::upsampleLatentX2(spatial(), seeded({2, 128, 1, 2, 2}, 34)).error().name, "MlxError");
    EXPECT_EQ(ltx_video::upsampleLatentTemporalX2(temporal(), seeded({2, 128, 1, 2, 2}, 34)).error().name, "MlxError");

    // The entry is replaced in a copy, because spatial() hands out the map that the other tests
    // use.
    ltx_video::Component narrow = spatial();
    // The last dimension of an MLX convolution kernel is its input width, here set to 16. This
    // kind of misfit is reported by tensor name and shape, unlike the batch error above.
    narrow.map.insert_or_assign(std::string(ltx_video::kSpatialUpsamplerPrefix) + "final_conv.weight",
                                mx::zeros({128, 3, 3, 3, 16}));
    auto refused = ltx_video::upsampleLatentX2(narrow, latent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "WeightShapeMismatch");
    EXPECT_THAT(refused.error().detail, HasSubstr("final_conv.weight has shape [128, 3, 3, 3, 16]"));
}

}  // namespace ltx_upsampler_test
