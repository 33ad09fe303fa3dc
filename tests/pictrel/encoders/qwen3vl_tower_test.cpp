// The Qwen3-VL language tower: text-only positions, the multimodal rotary
// embedding, the tower against the Qwen3 model on the same weights, and the
// loader's choice of tensors.
#include "encoders/qwen3vl_model.h"

#include <gtest/gtest.h>

#include "encoder_models.h"
#include "encoders/flux_debug.h"
#include "fixtures/output_capture.h"
#include "mx/random.h"

namespace qwen3vl_tower_test {

using encoder_test::WrittenEncoder;
using qwen3vl_model::Qwen3VLMRoPE;

// The conversion cuts off fractions, which changes nothing for the small whole positions compared
// here.
std::vector<int> ints(const mx::array& a) {
    const auto f = encoder_test::floats(a);
    return std::vector<int>(f.begin(), f.end());
}

TEST(Qwen3VLMRoPE, TextPositionsAdvanceOnlyTheFirstRow) {
    // The result has shape {3, length} and is read row by row, so the first four numbers are the
    // first row and the eight zeros are the other two.
    EXPECT_EQ(ints(Qwen3VLMRoPE::textOnlyPositionIds(4, 0)), (std::vector<int>{0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    const mx::array one = Qwen3VLMRoPE::textOnlyPositionIds(1, 7);
    EXPECT_EQ(one.shape(), (mx::Shape{3, 1}));
    EXPECT_EQ(one.dtype(), mx::int32);
    // The offset moves the first row only: 7, then two zeros.
    EXPECT_EQ(ints(one), (std::vector<int>{7, 0, 0}));
    // Each adjacent pair (a, b) becomes (-b, a), so (1, 2) gives (-2, 1).
    EXPECT_EQ(encoder_test::floats(Qwen3VLMRoPE::rotateInterleaved(mx::array({1.0f, 2.0f, 3.0f, 4.0f}))),
              (std::vector<float>{-2, 1, -4, 3}));
}

TEST(Qwen3VLMRoPE, SectionsRotateTheirChannelsAndPassTheRest) {
    mx::random::seed(3);
    const int d = 128, length = 5;
    const mx::array x = mx::random::normal({1, 2, length, d});
    const auto xv = encoder_test::floats(x);
    struct Case {
        std::vector<std::int64_t> sections;
        int rotated;  // channels a text position moves
    };
    // A section of n pairs spans 2n channels. The first spans 48, while the later ones take their
    // positions from the zero rows and turn by nothing. The sections 24, 20 and 20 fill all 128
    // channels; 24 and 20 leave the last 40 outside any section, and an empty list leaves out all
    // of them.
    for (const Case& c : {Case{{24, 20, 20}, 48}, Case{{24, 20}, 48}, Case{{}, 0}}) {
        const Qwen3VLMRoPE rope(c.sections, 5000000.0f);
        const auto yv = encoder_test::floats(rope(x, Qwen3VLMRoPE::textOnlyPositionIds(length, 0)));
        for (int h = 0; h < 2; ++h)
            for (int p = 0; p < length; ++p)
                for (int ch = 0; ch < d; ++ch) {
                    // Values lie by head, then position, then channel: head 1, position 2, channel
                    // 3 is (5 + 2) * 128 + 3 = 899.
                    const std::size_t at = (static_cast<std::size_t>(h * length + p)) * d + static_cast<std::size_t>(ch);
                    // Equality is exact here, because a turn by zero multiplies by 1 and adds 0.
                    if (ch >= c.rotated || p == 0) {
                        ASSERT_EQ(yv[at], xv[at]) << c.sections.size() << " channel " << ch << " position " << p;
                    } else {
                        // Pair k of the first section turns by p · base^(−k/24).
                        const int k = ch / 2;
                        // The exponent is divided by the 24 pairs of the section and not by the 64
                        // pairs of the head. Pair 0 turns by p radians, and pair 12 by p /
                        // sqrt(5000000), about 0.00045 p.
                        const double angle = p * std::pow(5000000.0, -k / 24.0);
                        // a is the even channel of the pair and b the odd one, whichever of them
                        // is being checked.
                        const double a = xv[at - ch % 2], b = xv[at - ch % 2 + 1];
                        const double want = ch % 2 == 0 ? a * std::cos(angle) - b * std::sin(angle)
                                                        : b * std::cos(angle) + a * std::sin(angle);
                        ASSERT_NEAR(yv[at], want, 1e-5) << "channel " << ch << " position " << p;
                    }
                }
    }
}

// Rows of each head of width d from (first half, second half) pairs to
// adjacent pairs: row 2j + t takes row t·d/2 + j. Norm weights likewise.
mx::array pairsFromHalves(const mx::array& w, int d) {
    // For d = 4 the rows 0, 1, 2, 3 of a head become 0, 2, 1, 3. Splitting into {heads, 2, d/2},
    // swapping the last two of these axes and reshaping back does this for all heads at once.
    const mx::Shape shape = w.shape();
    const int heads = shape[0] / d;
    mx::Shape split = {heads, 2, d / 2};
    for (std::size_t i = 1; i < shape.size(); ++i) split.push_back(shape[i]);
    std::vector<int> axes = {0, 2, 1};
    // The split put two axes in front of the remaining ones, so axis 1 of a matrix is now axis 3.
    // A one-dimensional norm weight has no such axis and skips the loop.
    for (std::size_t i = 1; i < shape.size(); ++i) axes.push_back(static_cast<int>(i) + 2);
    return mx::reshape(mx::transpose(mx::reshape(w, split), axes), shape);
}

// Qwen3 rotates channel j with channel j + d/2, the tower rotates neighbours. Reordering the rows
// that make queries and keys turns one layout into the other, and since both are reordered alike
// their dot products, and so the logits, stay the same.
TEST(Qwen3VLTower, OneSectionOfHalfAHeadIsTheQwen3ModelWithPairedRows) {
    WrittenEncoder encoder(fixtures::teQwen3UntiedSpec());
    auto qwen3 = encoder_test::loadQwen3(encoder.folder());
    ASSERT_TRUE(qwen3);
    const auto& c = qwen3->config();
    qwen3vl_config::Qwen3VLTextConfig vl;
    vl.vocabSize = c.vocabSize;
    vl.hiddenSize = c.hiddenSize;
    vl.intermediateSize = c.intermediateSize;
    vl.numHiddenLayers = c.numHiddenLayers;
    vl.numAttentionHeads = c.numAttentionHeads;
    vl.numKeyValueHeads = c.numKeyValueHeads;
    vl.headDim = c.headDim;
    vl.rmsNormEps = c.rmsNormEps;
    vl.ropeTheta = c.ropeTheta;
    // One section of headDim / 2 pairs covers the whole head, and it follows the first position
    // row, which is the one that advances for text.
    vl.mropeSectionSizes = {c.headDim / 2};
    qwen3vl_model::Qwen3VLForCausalLM tower(vl);
    std::vector<std::pair<std::string, mx::array>> moved;
    for (auto& [path, value] : mx::nn::flatten(qwen3->parameters())) {
        // Only queries and keys are rotated, so only their projections and norms are reordered.
        // Values and output projections keep their rows.
        const bool rotated = path.find("q_proj") != std::string::npos || path.find("k_proj") != std::string::npos ||
                             path.find("q_norm") != std::string::npos || path.find("k_norm") != std::string::npos;
        moved.emplace_back(path, rotated ? pairsFromHalves(value, static_cast<int>(c.headDim)) : value);
    }
    tower.update(mx::nn::unflatten(moved));

    const mx::array ids = encoder_test::idArray(encoder_test::promptIds(37));
    auto want = qwen3->forward(ids);
    auto got = tower.forward(ids);
    ASSERT_TRUE(want.has_value() && got.has_value());
    const auto d = encoder_test::difference(encoder_test::floats(*got), encoder_test::floats(*want));
    EXPECT_LT(d.worst, 1e-4f * d.scale);
}

TEST(Qwen3VLTower, TheLoaderKeepsTheLanguageTensors) {
    using qwen3vl_model::Qwen3VLForCausalLM;
    EXPECT_EQ(Qwen3VLForCausalLM::languageTensorName("language_model.model.layers.0.mlp.up_proj.weight"),
              "model.layers.0.mlp.up_proj.weight");
    // No name means that the loader leaves the tensor out.
    for (const char* name : fixtures::kQwen3VLSkippedTensors)
        EXPECT_EQ(Qwen3VLForCausalLM::languageTensorName(name), std::nullopt) << name;
    EXPECT_EQ(Qwen3VLForCausalLM::languageTensorName(fixtures::kQwen3VLKeptVisionTensor),
              fixtures::kQwen3VLKeptVisionTensor);

    WrittenEncoder encoder(fixtures::teQwen3VLSpec());
    // The messages looked for below need the debug switch. It is global, so it is turned off again
    // for the tests that follow.
    flux_debug::FluxDebug::setEnabled(true);
    fixtures::OutputCapture out(1);
    auto tower = encoder_test::loadQwen3VL(encoder.folder());
    const std::string log = out.finish();
    flux_debug::FluxDebug::setEnabled(false);
    ASSERT_TRUE(tower);
    EXPECT_TRUE(tower->useTiedWeights);
    EXPECT_EQ(tower->config().mropeSectionSizes, (std::vector<std::int64_t>{4, 2, 2}));
    EXPECT_NE(log.find("skipped 3 vision tensors"), std::string::npos) << log;
    // This vision tensor passes the name filter unchanged, finds no place in the model and has to
    // be reported as unused.
    EXPECT_NE(log.find(std::string("unused tensors: ") + fixtures::kQwen3VLKeptVisionTensor), std::string::npos) << log;

    // A second call after ten cached positions rotates from position 10.
    std::vector<kv_cache::KVCache> caches = tower->createCache();
    const std::vector<std::int32_t> ids = encoder_test::promptIds(11);
    ASSERT_TRUE(tower->forward(encoder_test::idArray({ids.begin(), ids.begin() + 10}), &caches));
    auto step = tower->forward(encoder_test::idArray({ids.back()}), &caches);
    auto whole = tower->forward(encoder_test::idArray(ids));
    ASSERT_TRUE(step && whole);
    // The step returns one row, which is compared with row 10 of the uncached pass. Had the
    // rotation started again from 0, the two would differ.
    const auto d = encoder_test::difference(
        encoder_test::floats(*step),
        encoder_test::floats(mx::slice(*whole, {0, 10, 0}, {1, 11, fixtures::kQwen3VocabSize})));
    EXPECT_LT(d.worst, 1e-4f * d.scale);
}

}  // namespace qwen3vl_tower_test
