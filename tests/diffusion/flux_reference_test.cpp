// The FLUX.2-klein text encoder, transformer and autoencoder on the tiny
// pack against tests/diffusion/flux_reference.py: the same safetensors read
// and dequantized by torch, computed in float32. Our activations are
// bfloat16, so each stage has a tolerance on the relative error
// ‖ours − torch‖ / ‖torch‖ well below what a wrong operation gives.
#include <gtest/gtest.h>

#include <cstdlib>

#include "diffusion/flux_autoencoder.h"
#include "diffusion/flux_backend.h"
#include "diffusion/flux_text_encoder.h"
#include "diffusion/flux_transformer.h"
#include "fixtures/torch_reference.h"
#include "models/model.h"
#include "mx/io.h"
#include "mx/random.h"
#include "support.h"
#include "tokenizer/tokenizer.h"

namespace flux_reference_test {

using diffusion_test::Pack;
using diffusion_test::relativeError;
using diffusion_test::valuesOf;

using Tensors = fixtures::ReferenceInputs;

// Runs one stage of the reference on the pack and returns its named output.
mx::array reference(const std::string& stage, const Pack& pack, const Tensors& inputs, const std::string& output) {
    const mx::SafetensorsFile file =
        fixtures::runTorchReference("diffusion/flux_reference.py", stage, pack.dir.path(), pack.path(), inputs);
    return fixtures::referenceOutput(file, output);
}

mx::array randomBf16(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed)), mx::bfloat16);
}

std::vector<flux::PositionId> gridIds(int t, int h, int w) {
    std::vector<flux::PositionId> ids;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ids.push_back({t, r, c, 0});
    return ids;
}

mx::array idArray(const std::vector<flux::PositionId>& ids) {
    return mx::array(ids.front().data(), {static_cast<int>(ids.size()), 4}, mx::int32);
}

TEST(FluxReference, TextConditioningAgreesWithTorch) {
    Pack pack;
    auto tokenizer = tokenizer::loadTokenizerAny(pack.path() + "/tokenizer");
    ASSERT_TRUE(tokenizer);
    const flux::PromptTokens tokens = flux::promptTokens(*tokenizer, "a red fox in the snow, watercolor", 512);
    auto encoder = flux::loadTextEncoder(pack.path());
    ASSERT_TRUE(encoder) << encoder.error().name;
    const std::array<std::uint32_t, 3> layers = {8, 17, 26};
    auto cond = flux::encodeConditioning(*encoder, tokens, layers);
    ASSERT_TRUE(cond) << cond.error().detail;
    EXPECT_EQ(cond->shape(), (mx::Shape{1, 512, 192}));
    EXPECT_EQ(cond->dtype(), mx::bfloat16);

    const mx::array expected = reference("encoder", pack,
                                         {{"ids", mx::array(tokens.ids.data(), {512})},
                                          {"mask", mx::array(tokens.mask.data(), {512})}},
                                         "cond");
    ASSERT_EQ(expected.shape(), cond->shape());
    // 27 bfloat16 layers: about 1.8 % apart; a wrong rotary layout gives 27 %.
    EXPECT_LT(relativeError(valuesOf(*cond), valuesOf(expected)), 0.03);
}

// One transformer call on a 4 × 4 image grid with the given reference
// grids appended (ids (10·k, row, column, 0)), against torch.
void checkTransformer(const std::vector<std::pair<int, int>>& references) {
    Pack pack;
    auto dit = flux::loadDit(pack.path());
    ASSERT_TRUE(dit) << dit.error().name;
    const mx::array text = randomBf16({1, 512, 192}, 3, 0.5f);
    std::vector<flux::PositionId> textIds;
    for (int j = 0; j < 512; ++j) textIds.push_back({0, 0, 0, j});
    std::vector<flux::PositionId> ids = gridIds(0, 4, 4);
    for (std::size_t k = 0; k < references.size(); ++k) {
        auto more = gridIds(10 * static_cast<int>(k + 1), references[k].first, references[k].second);
        ids.insert(ids.end(), more.begin(), more.end());
    }
    const int rows = static_cast<int>(ids.size());
    const mx::array image = randomBf16({1, rows, 128}, 7 + rows);
    auto velocity = dit->forward(image, text, ids, 700.5f, textIds);
    ASSERT_TRUE(velocity) << velocity.error().detail;
    EXPECT_EQ(velocity->shape(), (mx::Shape{1, rows, 128}));

    const mx::array expected = reference("transformer", pack,
                                         {{"image", image}, {"text", text}, {"image_ids", idArray(ids)},
                                          {"text_ids", idArray(textIds)}, {"t", mx::array({700.5f})}},
                                         "velocity");
    ASSERT_EQ(expected.shape(), velocity->shape());
    // About 0.6 % apart; a rotary base of 10000 in place of 2000 gives 1.4 %,
    // gating the attention with the scale in place of the gate 7 %.
    EXPECT_LT(relativeError(valuesOf(*velocity), valuesOf(expected)), 0.01);
}

TEST(FluxReference, TransformerAgreesWithTorch) { checkTransformer({}); }

TEST(FluxReference, TransformerWithTwoReferenceLatentsAgreesWithTorchAndReturnsEveryRow) {
    checkTransformer({{4, 4}, {2, 3}});
}

struct Autoencoder {
    Pack pack;
    flux::VaeEncoder encoder;
    flux::Vae decoder;

    Autoencoder() {
        auto map = model::loadWeightsOpt(pack.path() + "/vae", false);
        EXPECT_TRUE(map);
        auto e = flux::loadVaeEncoder(*map);
        auto d = flux::loadVae(*map);
        EXPECT_TRUE(e && d);
        encoder = std::move(*e);
        decoder = std::move(*d);
    }
};

TEST(FluxReference, AutoencoderEncodeAgreesWithTorch) {
    Autoencoder vae;
    const mx::array image = mx::random::uniform({1, 3, 64, 64}, mx::float32, mx::random::key(11));
    auto latent = vae.encoder.encode(image);
    ASSERT_TRUE(latent) << latent.error().detail;
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 128, 4, 4}));
    EXPECT_EQ(latent->dtype(), mx::float32);
    const mx::array expected = reference("encode", vae.pack, {{"image", image}}, "latent");
    ASSERT_EQ(expected.shape(), latent->shape());
    // About 1.6 % apart.
    EXPECT_LT(relativeError(valuesOf(*latent), valuesOf(expected)), 0.025);
}

TEST(FluxReference, AutoencoderDecodeAgreesWithTorch) {
    Autoencoder vae;
    const mx::array tokens = mx::random::normal({1, 16, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(12));
    auto rgb = vae.decoder.decode(tokens, 4, 4);
    ASSERT_TRUE(rgb) << rgb.error().detail;
    EXPECT_EQ(rgb->shape(), (mx::Shape{1, 3, 64, 64}));
    EXPECT_EQ(rgb->dtype(), mx::float32);
    const mx::array expected = reference("decode", vae.pack, {{"tokens", tokens}, {"grid", mx::array({4, 4})}}, "rgb");
    ASSERT_EQ(expected.shape(), rgb->shape());
    // About 1.4 % apart.
    EXPECT_LT(relativeError(valuesOf(*rgb), valuesOf(expected)), 0.02);
}

}  // namespace flux_reference_test
