// The FLUX.2 transformer against the torch reference written from the same
// formulas (tests/flux2/flux2_reference.py), on the tiny forward
// geometry loaded from its BFL-layout folder: the joint attention, both block
// kinds, and the whole model's three forwards for klein and dev.
#include <gtest/gtest.h>

#include "flux2/zedu2_attention.h"
#include "flux2/zedu2_single_transformer_block.h"
#include "flux2/zedu2_transformer_block.h"
#include "flux2_forward_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace transformer_reference_test {

using pictrel_test::ForwardFolder;
using pictrel_test::relativeError;
using zedu2_rope::RotaryTables;

// Upper bound on relativeError in each comparison with the reference. The model and the reference
// round differently, so equality cannot be asked for.
constexpr float kTolerance = 1e-4f;

// The explicit key ties the sample to its shape and seed alone, so adding or moving a call does
// not change the other inputs. Two inputs of one shape need different seeds to differ.
mx::array seededNormal(const mx::Shape& shape, int seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Tables of 3 text rows then a 2 × 2 image grid: every row distinct.
RotaryTables sevenRows(zedu2_transformer::Zedu2Transformer2DModel& model) {
    // Joining 3 text ids and 2 × 2 = 4 image ids along axis 0 gives 7 rows, the combined length of
    // c and x below. Text has to come first, since the joint sequence is indexed in that order.
    return model.posEmbed()(
        mx::concatenate({zedu2_rope::generateTextPositionIDs(3), zedu2_rope::generateImagePositionIDs(2, 2)}, 0));
}

template <class Block>
Block& firstBlock(zedu2_transformer::Zedu2Transformer2DModel& model, const char* list) {
    // The cast to a reference throws std::bad_cast when the first child is of another type, which
    // fails the test instead of returning a null. The result refers into the model, so the model
    // has to outlive it.
    return dynamic_cast<Block&>(*model.child_list(list).at(0));
}

TEST(TransformerReference, JointAttentionAndBothBlockKinds) {
    const ForwardFolder folder(false);
    auto model = folder.load();
    const RotaryTables tables = sevenRows(*model);
    const int width = folder.geometry().width();
    const mx::array x = seededNormal({1, 4, width}, 1), c = seededNormal({1, 3, width}, 2);

    // The single block takes one joined sequence, so h has 3 + 4 = 7 rows to match the tables.
    const mx::array h = seededNormal({1, 7, width}, 3);
    zedu2_transformer_block::Modulations imgMod, txtMod;
    fixtures::ReferenceInputs in = {{"x", x}, {"c", c}, {"h", h}, {"cos", tables.cos}, {"sin", tables.sin}};
    // k picks the modulation set and j the array within it. For k = 1, j = 2 the seeds are 15 and
    // 25 and the names img5 and txt5, so no two arrays share a seed.
    for (int k = 0; k < 2; ++k) {
        std::vector<mx::array> i, t;
        for (int j = 0; j < 3; ++j) {
            i.push_back(mx::multiply(seededNormal({1, width}, 10 + 3 * k + j), 0.5f));
            t.push_back(mx::multiply(seededNormal({1, width}, 20 + 3 * k + j), 0.5f));
            in.emplace_back("img" + std::to_string(3 * k + j), i.back());
            in.emplace_back("txt" + std::to_string(3 * k + j), t.back());
        }
        imgMod.push_back({i[0], i[1], i[2]});
        txtMod.push_back({t[0], t[1], t[2]});
    }
    // The single block is given one set, the second image set. It must stay the same set that is
    // passed to the block at the end of the test.
    in.insert(in.end(), {{"mod0", imgMod[1].shift}, {"mod1", imgMod[1].scale}, {"mod2", imgMod[1].gate}});
    const auto expected = folder.reference("blocks", in);

    // The joint attention with St = 3 and Si = 4: image rows take table rows 3…6.
    auto& block = firstBlock<zedu2_transformer_block::Zedu2TransformerBlock>(*model, "transformerBlocks");
    // The attention runs on x and c directly, without modulation, so an error here is told apart
    // from one in the surrounding block. It returns the image part first.
    const auto [img, txt] = block.child_as<zedu2_attention::Zedu2Attention>("attn")(x, c, tables);
    EXPECT_EQ(img.shape(), (mx::Shape{1, 4, width}));
    EXPECT_EQ(txt.shape(), (mx::Shape{1, 3, width}));
    EXPECT_LE(relativeError(img, fixtures::referenceOutput(expected, "img")), kTolerance);
    EXPECT_LE(relativeError(txt, fixtures::referenceOutput(expected, "txt")), kTolerance);

    // The block returns the text part first, the reverse of the attention, so swapping these names
    // would compare the wrong streams.
    const auto [c2, x2] = block(x, c, tables, imgMod, txtMod);
    EXPECT_LE(relativeError(c2, fixtures::referenceOutput(expected, "c")), kTolerance);
    EXPECT_LE(relativeError(x2, fixtures::referenceOutput(expected, "x")), kTolerance);

    auto& single = firstBlock<zedu2_single_transformer_block::Zedu2SingleTransformerBlock>(*model,
                                                                                          "singleTransformerBlocks");
    EXPECT_LE(relativeError(single(h, std::nullopt, tables, {imgMod[1]}), fixtures::referenceOutput(expected, "h")),
              kTolerance);
}

// The parameter is the dev flag: false runs the klein folder, true the dev folder.
class WholeModel : public testing::TestWithParam<bool> {};

TEST_P(WholeModel, ForwardExtractionAndCachedPassMatchTheReference) {
    const bool dev = GetParam();
    const ForwardFolder folder(dev);
    auto model = folder.load();
    const auto in = folder.inputs();
    fixtures::ReferenceInputs refIn;
    // The reference gets each named input as float32, ids included, while the model is given the
    // folder's inputs as they come.
    for (const char* name : {"hiddenStates", "encoderHiddenStates", "timestep", "guidance", "imgIds", "txtIds",
                             "reference", "refIds"})
        refIn.emplace_back(name, mx::astype(folder.input(name), mx::float32));
    const auto expected = folder.reference("model", refIn);

    const auto forward = (*model)(in);
    ASSERT_TRUE(forward.has_value()) << forward.error().detail;
    EXPECT_EQ(forward->shape(), (mx::Shape{1, 6, 128}));
    EXPECT_LE(relativeError(*forward, fixtures::referenceOutput(expected, "forward")), kTolerance);

    // The reference tokens take part in this pass, yet the result still has the 6 rows of the
    // plain forward.
    auto extracted = model->forwardKVExtract(in, folder.input("reference"), folder.input("refIds"));
    ASSERT_TRUE(extracted.has_value()) << extracted.error().detail;
    EXPECT_EQ(extracted->first.shape(), (mx::Shape{1, 6, 128}));
    EXPECT_LE(relativeError(extracted->first, fixtures::referenceOutput(expected, "extract")), kTolerance);
    EXPECT_EQ(extracted->second.layerCount(), 4);
    EXPECT_EQ(extracted->second.doubleStreamEntry(1)->keys.shape(), (mx::Shape{1, 2, 4, 32}));

    // This pass gets no reference tokens, only the cache filled by the extraction above, so the
    // two calls must run in this order. Its output has its own expected array.
    const auto cached = model->forwardKVCached(in, extracted->second);
    ASSERT_TRUE(cached.has_value()) << cached.error().detail;
    EXPECT_LE(relativeError(*cached, fixtures::referenceOutput(expected, "cached")), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(KleinAndDev, WholeModel, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dev" : "klein"; });

}  // namespace transformer_reference_test
