// The Riro-Zadu text encoder's mask and rotary tables, and its load from the
// tiny pack: a missing tensor and a misshapen one.
#include <gtest/gtest.h>

#include <cmath>

#include "diffusion/tower_layer.h"
#include "mx/memory.h"
#include "riro_zadu_support.h"
#include "support.h"

namespace riro_zadu_text_encoder_test {

using diffusion_test::LogCapture;
using diffusion_test::valuesOf;
using riro_zadu_test::RiroPack;

constexpr float kMasked = -1e9f;

TEST(RiroZaduTextEncoder, MaskBlanksFutureAndMaskedKeys) {
    const std::vector<std::int32_t> keyMask = {1, 0, 1, 1};
    const mx::array mask = diffusion::paddedCausalMask(keyMask, mx::float32);
    EXPECT_EQ(mask.shape(), (mx::Shape{1, 1, 4, 4}));
    const std::vector<float> v = valuesOf(mask);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(v[i * 4 + j], j <= i && j != 1 ? 0.0f : kMasked) << "row " << i << ", column " << j;

    // No key allowed at all: the whole row is masked. In bfloat16 the value is −1e9 rounded.
    const mx::array blank = diffusion::paddedCausalMask(std::vector<std::int32_t>{0, 1, 1}, mx::bfloat16);
    EXPECT_EQ(blank.dtype(), mx::bfloat16);
    const std::vector<float> b = valuesOf(blank);
    const float rounded = valuesOf(mx::astype(mx::array(kMasked), mx::bfloat16))[0];
    EXPECT_EQ(std::vector<float>(b.begin(), b.begin() + 3), std::vector<float>(3, rounded));
    EXPECT_EQ(std::vector<float>(b.begin() + 3, b.end()), (std::vector<float>{rounded, 0, rounded, rounded, 0, 0}));
}

TEST(RiroZaduTextEncoder, RotaryTablesRepeatTheAnglesInBothHalves) {
    const riro_zadu::TextEncoderGeometry g;
    const riro_zadu::RotaryTables one = riro_zadu::buildTeRope(1, g, mx::bfloat16);
    EXPECT_EQ(one.cos.shape(), (mx::Shape{1, 128}));
    EXPECT_EQ(one.cos.dtype(), mx::bfloat16);
    EXPECT_EQ(valuesOf(one.cos), std::vector<float>(128, 1.0f));
    EXPECT_EQ(valuesOf(one.sin), std::vector<float>(128, 0.0f));

    const riro_zadu::RotaryTables three = riro_zadu::buildTeRope(3, g, mx::float32);
    const std::vector<float> c = valuesOf(three.cos), s = valuesOf(three.sin);
    for (int k : {0, 1, 17, 63}) {
        const double angle = 2 * std::pow(5000000.0, -2.0 * k / 128);
        for (int column : {k, k + 64}) {
            EXPECT_FLOAT_EQ(c[2 * 128 + column], static_cast<float>(std::cos(angle))) << column;
            EXPECT_FLOAT_EQ(s[2 * 128 + column], static_cast<float>(std::sin(angle))) << column;
        }
    }
}

TEST(RiroZaduTextEncoder, AMissingTensorIsNamedAndNothingStaysLoaded) {
    const std::string missing = "model.language_model.layers.2.mlp.down_proj.weight";
    RiroPack pack({.omitted = {missing}});
    const std::size_t before = mx::get_active_memory();
    LogCapture log;
    auto encoder = riro_zadu::loadTextEncoder(pack.path(), mx::bfloat16, pack.textGeometry());
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().name, "MissingRiroZaduWeight");
    EXPECT_EQ(encoder.error().detail, missing);
    EXPECT_NE(log.standardError().find("[rirozadu] MISSING VAE WEIGHT: " + missing + "\n"), std::string::npos)
        << log.standardError();
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(RiroZaduTextEncoder, ATensorOfAnotherShapeIsNamedWithBothShapes) {
    const std::string name = "model.language_model.layers.1.self_attn.k_proj.weight";
    RiroPack pack({.transposed = {name}});
    LogCapture log;
    auto encoder = riro_zadu::loadTextEncoder(pack.path(), mx::bfloat16, pack.textGeometry());
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().name, "WeightShapeMismatch");
    EXPECT_EQ(encoder.error().detail, "tensor " + name + " has shape [64, 32]; the layer takes [32, 64]");
    EXPECT_NE(log.standardError().find("[rirozadu] WEIGHT SHAPE MISMATCH: tensor " + name + " has shape [64, 32]; the layer takes [32, 64]\n"),
              std::string::npos)
        << log.standardError();

    // The geometry, not the pack, decides: a record with another MLP width rejects a good pack.
    RiroPack good;
    riro_zadu::TextEncoderGeometry wider = good.textGeometry();
    wider.intermediate = 256;
    auto rejected = riro_zadu::loadTextEncoder(good.path(), mx::bfloat16, wider);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().detail, "tensor model.language_model.layers.0.mlp.gate_proj.weight has shape [128, 64]; the layer takes [256, 64]");
}

}  // namespace riro_zadu_text_encoder_test
