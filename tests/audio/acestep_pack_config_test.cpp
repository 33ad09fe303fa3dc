// The sizes the ACE-Step loader reads from a pack's tensors: a tensor set of
// the published model's shapes gives the published record, the tiny pack's
// gives the tiny record, a tensor that disagrees is named with both shapes
// and one the generator needs and the pack lacks is named.
#include <gtest/gtest.h>

#include "acestep_support.h"
#include "audio/acestep.h"
#include "fixtures/acestep_config.h"
#include "models/model.h"

namespace acestep_pack_config_test {

using weight_map::WeightMap;

// Puts two functions through their paces in order: packConfig turns the shapes in a model map and
// a text encoder map into a Config, and checkPackShapes then holds the maps to a Config and gives
// the name of a tensor that is absent or of another size. The maps are either filled by hand with
// zeros or loaded from a tiny pack. Where a loaded pack is broken on purpose, its Config is
// derived before the first edit, so that the altered tensor is judged by the intact pack's sizes,
// and a case in a loop puts its tensor back before the next one runs.
void put(WeightMap& map, const std::string& name, mx::Shape shape) {
    map.map.insert_or_assign(name, mx::zeros(shape));
}

// The tensors of an attention layer that the sizes are read from.
void attention(WeightMap& map, const std::string& prefix, int hidden, int heads, int kvHeads, int headDim) {
    // Weights are stored {outputs, inputs}. For hidden 2560, 32 heads, 8 key/value heads and
    // headDim 128, this one is {4096, 2560} and the key and value ones are {1024, 2560}.
    put(map, prefix + ".q_proj.weight", {heads * headDim, hidden});
    put(map, prefix + ".k_proj.weight", {kvHeads * headDim, hidden});
    put(map, prefix + ".v_proj.weight", {kvHeads * headDim, hidden});
    put(map, prefix + ".o_proj.weight", {hidden, heads * headDim});
    // The projections hold only the products heads * headDim and kvHeads * headDim. The length of
    // these two norms is what states headDim by itself, so that 4096 can be read as 32 heads of
    // 128.
    put(map, prefix + ".q_norm.weight", {headDim});
    put(map, prefix + ".k_norm.weight", {headDim});
}

// The layer counts 32, 8, 4 and 28 are in no shape; they show only in how far the numbered names
// run.
TEST(AceStepPackConfig, PublishedShapesGiveThePublishedRecord) {
    WeightMap model, text;
    put(model, "silence_latent", {1, 15000, 64});
    put(model, "decoder.norm_out.weight", {2560});
    for (int i = 0; i < 32; ++i)
        attention(model, "decoder.layers." + std::to_string(i) + ".self_attn", 2560, 32, 8, 128);
    put(model, "encoder.lyric_encoder.norm.weight", {2048});
    for (int i = 0; i < 8; ++i)
        attention(model, "encoder.lyric_encoder.layers." + std::to_string(i) + ".self_attn", 2048, 16, 8, 128);
    for (int i = 0; i < 4; ++i)
        attention(model, "encoder.timbre_encoder.layers." + std::to_string(i) + ".self_attn", 2048, 16, 8, 128);
    put(text, "embed_tokens.weight", {151669, 1024});
    for (int i = 0; i < 28; ++i) attention(text, "layers." + std::to_string(i) + ".self_attn", 1024, 16, 8, 128);

    // A default Config is the published record, so a size that was merely left at its default
    // would match here as well. The tiny pack below, whose sizes differ, tells the two apart.
    EXPECT_EQ(acestep::packConfig(model, text), acestep::Config{});
    // Only the tensors the sizes come from: the first the generator needs besides them is named.
    auto checked = acestep::checkPackShapes(model, text, acestep::Config{});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().name, "MissingAceStepWeight");
    EXPECT_EQ(checked.error().detail, "encoder.text_projector.weight");
}

TEST(AceStepPackConfig, TheTinyPackGivesTheTinyRecordButItsBand) {
    // At 4 bits MLX packs eight values into a 32-bit word, so a row of 64 inputs is stored 8 wide.
    // The expected record does not depend on bits: the stored width has to be turned back into the
    // layer's.
    for (const int bits : {0, 4}) {
        acestep_test::Pack pack({.quantBits = bits});
        auto model = acestep::loadFileWeights(pack.path(), "model.safetensors");
        auto text = model::loadWeightsOpt(pack.path() + "/text_encoder", false);
        ASSERT_TRUE(model && text);
        acestep::Config expected = fixtures::acestepTinyConfig();
        expected.slidingWindow = acestep::Config{}.slidingWindow;  // config.json's, not the tensors'
        const acestep::Config derived = acestep::packConfig(*model, *text);
        EXPECT_EQ(derived, expected) << bits << " bits";
        // The derived record carries the default window and not the tiny one, and the pack still
        // passes, since the window shapes no tensor.
        EXPECT_TRUE(acestep::checkPackShapes(*model, *text, derived)) << bits << " bits";
    }
}

TEST(AceStepPackConfig, ATensorThatDisagreesIsNamedWithBothShapes) {
    acestep_test::Pack pack;
    auto model = acestep::loadFileWeights(pack.path(), "model.safetensors");
    auto text = model::loadWeightsOpt(pack.path() + "/text_encoder", false);
    ASSERT_TRUE(model && text);
    const acestep::Config config = acestep::packConfig(*model, *text);
    struct Case {
        WeightMap* map;
        std::string name;
        mx::Shape shape;
        std::string takes;
    };
    // Each shape keeps the right number of dimensions and changes exactly one of them, so the size
    // is at fault and not the rank: 96 for 128 in down_proj, 48 for 64 in proj_out.
    const Case cases[] = {
        {&*model, "decoder.layers.3.cross_attn.o_proj.weight", {64, 32}, "[64, 64]"},
        {&*model, "decoder.layers.0.mlp.down_proj.weight", {64, 96}, "[64, 128]"},
        {&*model, "encoder.timbre_encoder.layers.1.self_attn.k_norm.weight", {8}, "[16]"},
        {&*model, "decoder.proj_out.weight", {64, 2, 48}, "[64, 2, 64]"},
        {&*text, "layers.1.self_attn.v_proj.weight", {32, 32}, "[16, 32]"},
    };
    for (const Case& c : cases) {
        // Copied by value, because put replaces the entry that find points to. Copying an
        // mx::array shares its buffer and duplicates no data.
        const mx::array kept = *c.map->find(c.name);
        put(*c.map, c.name, c.shape);
        auto checked = acestep::checkPackShapes(*model, *text, config);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().name, "WeightShapeMismatch");
        EXPECT_EQ(checked.error().detail, "tensor " + c.name + " has shape " + weight_map::shapeText(c.shape) +
                                              "; the layer takes " + c.takes);
        // Without this the next case would run on a pack with two wrong tensors, and the error
        // could name the earlier one.
        c.map->map.insert_or_assign(c.name, kept);
    }
}

TEST(AceStepPackConfig, ATensorTheGeneratorNeedsAndThePackLacksIsNamed) {
    for (const int bits : {0, 4}) {
        acestep_test::Pack pack({.quantBits = bits});
        auto model = acestep::loadFileWeights(pack.path(), "model.safetensors");
        auto text = model::loadWeightsOpt(pack.path() + "/text_encoder", false);
        ASSERT_TRUE(model && text);
        const acestep::Config config = acestep::packConfig(*model, *text);
        const std::pair<WeightMap*, std::string> cases[] = {
            {&*model, "decoder.layers.3.cross_attn.k_norm.weight"},
            {&*model, "encoder.lyric_encoder.layers.1.post_attention_layernorm.weight"},
            {&*model, "decoder.condition_embedder.weight"},
            {&*text, "layers.1.mlp.up_proj.weight"},
            {&*text, "norm.weight"},
        };
        for (const auto& [map, name] : cases) {
            const mx::array kept = *map->find(name);
            map->map.erase(name);
            auto checked = acestep::checkPackShapes(*model, *text, config);
            ASSERT_FALSE(checked) << name;
            EXPECT_EQ(checked.error().name, "MissingAceStepWeight");
            // A missing tensor's detail is its bare name, whereas a wrong shape gives a whole
            // sentence.
            EXPECT_EQ(checked.error().detail, name);
            map->map.insert_or_assign(name, kept);
        }
        // MLX keeps a quantized layer as weight, scales and biases, so losing the biases alone
        // must be noticed. Nothing is put back here, as this is the last use of the loaded maps.
        if (bits == 4) {  // a quantized layer without its biases
            const std::string biases = "decoder.layers.0.mlp.gate_proj.biases";
            ASSERT_NE(model->find(biases), nullptr);
            model->map.erase(biases);
            auto checked = acestep::checkPackShapes(*model, *text, config);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().detail, biases);
        }
    }
}

}  // namespace acestep_pack_config_test
