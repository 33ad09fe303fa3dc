// The Krea conditioner, transformer and autoencoder on the tiny pack against
// tests/diffusion/krea_reference.py: the same safetensors read (and
// dequantized) by torch and computed in float32. Our conditioner and
// transformer run in bfloat16, the autoencoder in float32, so each stage has
// a tolerance on the relative error ‖ours − torch‖ / ‖torch‖ well below what
// a wrong operation gives.
#include <gtest/gtest.h>

#include <cstdlib>

#include "diffusion/krea_conditioner.h"
#include "diffusion/krea_dit.h"
#include "diffusion/krea_engine.h"
#include "diffusion/krea_vae.h"
#include "krea_support.h"
#include "models/model.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "fixtures/torch_reference.h"
#include "support.h"

namespace krea_reference_test {

using diffusion_test::relativeError;
using diffusion_test::valuesOf;
using krea_test::Pack;

using Tensors = fixtures::ReferenceInputs;

// Runs one stage of the reference on the pack and returns its named output.
mx::array reference(const std::string& stage, const Pack& pack, const Tensors& inputs, const std::string& output) {
    const mx::SafetensorsFile file =
        fixtures::runTorchReference("diffusion/krea_reference.py", stage, pack.dir.path(), pack.path(), inputs);
    return fixtures::referenceOutput(file, output);
}

mx::array ints(const std::vector<std::int32_t>& v) { return mx::array(v.data(), {static_cast<int>(v.size())}); }

TEST(KreaReference, ConditionAgreesWithTorch) {
    Pack pack;
    auto conditioner = krea::loadConditioner(pack.path(), pack.geometry().conditioner);
    ASSERT_TRUE(conditioner) << conditioner.error().name;
    auto tokenizer = tokenizer::loadTokenizerAny(pack.path() + "/tokenizer");
    ASSERT_TRUE(tokenizer);
    const krea::PromptTokens t = krea::promptTokens(*tokenizer, "a red fox in the snow, watercolor");
    auto cond = conditioner->encode(t.ids, t.mask);
    ASSERT_TRUE(cond) << cond.error().detail;
    EXPECT_EQ(cond->shape(), (mx::Shape{1, 512, 12, 128}));
    EXPECT_EQ(cond->dtype(), mx::bfloat16);
    const mx::array expected = reference("conditioner", pack, {{"ids", ints(t.ids)}, {"mask", ints(t.mask)}}, "cond");
    ASSERT_EQ(expected.shape(), cond->shape());
    // 36 bfloat16 layers: about 1.6 % apart; the interleaved rotary form in place of the halves gives 45 %.
    const double error = relativeError(valuesOf(*cond), valuesOf(expected));
    EXPECT_LT(error, 0.03) << error;
}

TEST(KreaReference, TransformerWithPaddedTextAgreesWithTorchAndGivesTheImageRows) {
    Pack pack;
    auto map = model::loadWeightsOpt(pack.path(), false);
    ASSERT_TRUE(map);
    auto dit = krea::loadDit(*map, pack.geometry().dit);
    ASSERT_TRUE(dit) << dit.error().name;
    const int rows = 4, cols = 6, n = rows * cols, text = 512;
    std::vector<std::int32_t> valid(text, 0);
    std::fill(valid.begin(), valid.begin() + 150, 1);
    valid[text - 1] = valid[text - 2] = 1;  // the suffix is real
    std::vector<std::int32_t> joint = valid;
    joint.resize(text + n, 1);
    const mx::array x = mx::random::normal({1, n, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const mx::array c =
        mx::astype(mx::random::normal({1, text, 12, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(4)), mx::bfloat16);
    const float sigma = 0.7f;
    auto v = dit->forward(x, c, sigma, krea::buildRopeTables(text, rows, cols, 1000.0f), krea::buildOuterMask(joint),
                          krea::buildOuterMask(valid));
    ASSERT_TRUE(v) << v.error().detail;
    EXPECT_EQ(v->shape(), (mx::Shape{1, n, 64}));

    const mx::array expected = reference(
        "transformer", pack,
        {{"x", x}, {"c", c}, {"sigma", mx::array({sigma})}, {"valid", ints(valid)}, {"grid", mx::array({rows, cols})}},
        "velocity");
    ASSERT_EQ(expected.shape(), v->shape());
    // About 0.7 % apart; swapping the modulation's scale and shift gives 6.5 %.
    const double error = relativeError(valuesOf(*v), valuesOf(expected));
    EXPECT_LT(error, 0.015) << error;
}

struct Autoencoder {
    Pack pack;
    krea::VaeEncoder encoder;
    krea::Vae decoder;

    Autoencoder() {
        auto map = model::loadWeightsOpt(pack.path() + "/vae", false);
        EXPECT_TRUE(map);
        auto e = krea::loadVaeEncoder(*map);
        auto d = krea::loadVae(*map);
        EXPECT_TRUE(e && d);
        encoder = std::move(*e);
        decoder = std::move(*d);
    }
};

TEST(KreaReference, AutoencoderEncodeAgreesWithTorch) {
    Autoencoder vae;
    const mx::array image = mx::subtract(
        mx::multiply(mx::random::uniform({1, 3, 1, 64, 64}, mx::float32, mx::random::key(11)), 2.0f), 1.0f);
    auto latent = vae.encoder.encode(image);
    ASSERT_TRUE(latent) << latent.error().detail;
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 16, 8, 8}));
    EXPECT_EQ(latent->dtype(), mx::float32);
    const mx::array expected = reference("encode", vae.pack, {{"image", image}}, "latent");
    ASSERT_EQ(expected.shape(), latent->shape());
    // Both in float32: about 6e-7 apart; padding time after the frame in place of before gives 0.7.
    const double error = relativeError(valuesOf(*latent), valuesOf(expected));
    EXPECT_LT(error, 1e-4) << error;
}

TEST(KreaReference, AutoencoderDecodeAgreesWithTorchWithinMinusOneToOne) {
    Autoencoder vae;
    const mx::array z = mx::random::normal({1, 16, 8, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(12));
    auto rgb = vae.decoder.decode(z);
    ASSERT_TRUE(rgb) << rgb.error().detail;
    EXPECT_EQ(rgb->shape(), (mx::Shape{1, 3, 64, 64}));
    const std::vector<float> values = valuesOf(*rgb);
    EXPECT_GE(*std::min_element(values.begin(), values.end()), -1.0f);
    EXPECT_LE(*std::max_element(values.begin(), values.end()), 1.0f);
    const mx::array expected = reference("decode", vae.pack, {{"z", z}}, "rgb");
    ASSERT_EQ(expected.shape(), rgb->shape());
    const double error = relativeError(values, valuesOf(expected));
    EXPECT_LT(error, 1e-4) << error;
}

}  // namespace krea_reference_test
