// The Qwen3.5 configuration records: defaults, the rotary parameters, the
// rotary width, the rule that picks linear-attention layers, and refusals.
#include <gtest/gtest.h>

#include "encoders/qwen35_config.h"
#include "fixtures/temp_dir.h"

namespace qwen35_config_test {

using qwen35_config::Qwen35Config;
using qwen35_config::Qwen35TextConfig;

// Holds the keys without their braces, so that a test can append more keys before closing the
// object or nest the whole under text_config.
const char* const kSixKeys = R"("vocab_size": 100, "hidden_size": 64, "intermediate_size": 96,
                                 "num_hidden_layers": 8, "num_attention_heads": 2, "num_key_value_heads": 1)";

nlohmann::json object(const std::string& text) { return nlohmann::json::parse(text); }

// The extra text follows the last of the six keys, so it must start with a comma. A refused config
// is recorded as a failure and replaced by a default record, since ASSERT cannot be used in a
// function that returns a value.
Qwen35TextConfig text(const std::string& extra = "") {
    auto c = Qwen35TextConfig::fromJson(object(std::string("{") + kSixKeys + extra + "}"));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().detail);
    return c ? *c : Qwen35TextConfig{};
}

TEST(Qwen35Config, SixKeysTakeEveryDefault) {
    const Qwen35TextConfig c = text();
    EXPECT_EQ(c.vocabSize, 100);
    EXPECT_EQ(c.numHiddenLayers, 8);
    // The head width has a default of its own and is not hidden_size / num_attention_heads, which
    // would be 64 / 2 = 32.
    EXPECT_EQ(c.headDim, 256);
    // 256 * 0.25 = 64. The default sections below add up to half of that, 11 + 11 + 10 = 32.
    EXPECT_EQ(c.rotaryDim(), 64);
    EXPECT_EQ(c.maxPositionEmbeddings, 262144);
    EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-6f);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_FALSE(c.attentionBias);
    EXPECT_TRUE(c.layerTypes.empty());
    EXPECT_EQ(c.fullAttentionInterval, 4);
    EXPECT_EQ(c.linearConvKernelDim, 4);
    EXPECT_EQ(c.linearNumKeyHeads, 16);
    EXPECT_EQ(c.linearNumValueHeads, 32);
    EXPECT_EQ(c.linearKeyHeadDim, 128);
    EXPECT_EQ(c.linearValueHeadDim, 128);
    EXPECT_FLOAT_EQ(c.ropeTheta, 1e7f);
    EXPECT_FLOAT_EQ(c.partialRotaryFactor, 0.25f);
    EXPECT_EQ(c.mropeSectionSizes, (std::vector<std::int64_t>{11, 11, 10}));
    EXPECT_EQ(c.eosTokenId, 248044);
}

// A rope_parameters object that sets one value must not reset or require the others.
TEST(Qwen35Config, EachRotaryParameterDefaultsOnItsOwn) {
    const Qwen35TextConfig theta = text(R"(, "rope_parameters": {"rope_theta": 5000000, "rope_type": "default"})");
    EXPECT_FLOAT_EQ(theta.ropeTheta, 5e6f);
    EXPECT_FLOAT_EQ(theta.partialRotaryFactor, 0.25f);
    EXPECT_EQ(theta.mropeSectionSizes, (std::vector<std::int64_t>{11, 11, 10}));
    const Qwen35TextConfig sections = text(R"(, "rope_parameters": {"mrope_section": [3, 3, 2]}, "rope_theta": 5)");
    EXPECT_EQ(sections.mropeSectionSizes, (std::vector<std::int64_t>{3, 3, 2}));
    EXPECT_FLOAT_EQ(sections.ropeTheta, 1e7f);  // no flat key at this level
}

TEST(Qwen35Config, TheRotaryWidthIsTruncated) {
    // 130 * 0.25 = 32.5 becomes 32, and in the next case 25 * 0.1 = 2.5 becomes 2.
    EXPECT_EQ(text(R"(, "head_dim": 130)").rotaryDim(), 32);
    EXPECT_EQ(text(R"(, "head_dim": 25, "rope_parameters": {"partial_rotary_factor": 0.1})").rotaryDim(), 2);
}

// A layer with an entry in layer_types is linear only if that entry is exactly "linear_attention";
// other strings, even one with a capital L, count as full attention and are not refused. A layer
// past the end of the list is full when its index plus one is a multiple of the interval.
TEST(Qwen35Config, LayerTypesDecideTheirLayersAndTheIntervalTheRest) {
    struct Row {
        std::string extra;
        std::vector<bool> linear;
    };
    // With the default interval of 4, layers 3 and 7 are full. In the second row the list settles
    // layers 0 and 1, then interval 2 makes layer 2 linear and layer 3 full: the count runs from
    // the first layer, not from the end of the list. In the last row interval 1 makes layers 3 and
    // 4 full but leaves the listed linear layers alone.
    const Row rows[] = {
        {"", {true, true, true, false, true, true, true, false}},
        {R"(, "layer_types": ["linear_attention", "full_attention"], "full_attention_interval": 2)",
         {true, false, true, false}},
        {R"(, "layer_types": ["Linear_attention", "linear_attention"])", {false, true, true, false}},
        {R"(, "layer_types": ["linear_attention", "sliding_attention", "linear_attention"], "full_attention_interval": 1)",
         {true, false, true, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.extra);
        const Qwen35TextConfig c = text(row.extra);
        for (std::size_t i = 0; i < row.linear.size(); ++i)
            EXPECT_EQ(c.isLinearLayer(static_cast<std::int64_t>(i)), row.linear[i]) << "layer " << i;
    }
}

TEST(Qwen35Config, TheWholeFileNeedsBothRecords) {
    fixtures::TempDir dir;
    // This string and the vision one are members without outer braces, so the cases below can
    // combine them or leave one out.
    const std::string textConfig = std::string(R"("text_config": {)") + kSixKeys + "}";
    const std::string vision = R"("vision_config": {"depth": 1, "hidden_size": 32, "num_heads": 2})";
    fixtures::writeFile(dir / "config.json", "{" + textConfig + ", " + vision + R"(, "image_token_id": 7})");
    auto whole = Qwen35Config::load(dir / "config.json");
    ASSERT_TRUE(whole.has_value()) << whole.error().detail;
    EXPECT_EQ(whole->textConfig.hiddenSize, 64);
    EXPECT_EQ(whole->visionConfig.depth, 1);
    // From here on, values absent from the file come from defaults; only image_token_id is set at
    // the top level.
    EXPECT_EQ(whole->visionConfig.patchSize, 16);
    EXPECT_EQ(whole->visionConfig.outHiddenSize, 2560);
    EXPECT_EQ(whole->imageTokenId, 7);
    EXPECT_EQ(whole->videoTokenId, 248057);
    EXPECT_EQ(whole->visionStartTokenId, 248053);
    EXPECT_EQ(whole->visionEndTokenId, 248054);

    // The last three cases hold a value of the wrong type: a list for the end token, a number
    // among the layer types and a number for the rotary parameters. Such a value is an error and
    // does not fall back to the default.
    const std::string failing[] = {
        "{" + textConfig + "}",                                                     // no vision_config
        "{" + vision + "}",                                                         // no text_config
        "{" + textConfig + R"(, "vision_config": {"depth": 1, "hidden_size": 32}})",  // no num_heads
        R"({"text_config": {"vocab_size": 100}, )" + vision + "}",                  // a required key missing
        std::string(R"({"text_config": {)") + kSixKeys + R"(, "eos_token_id": [1, 2]}, )" + vision + "}",
        std::string(R"({"text_config": {)") + kSixKeys + R"(, "layer_types": ["linear_attention", 3]}, )" + vision + "}",
        std::string(R"({"text_config": {)") + kSixKeys + R"(, "rope_parameters": 5}, )" + vision + "}",
    };
    for (const std::string& file : failing) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Qwen35Config::fromJson(object(file)).error().name, "decodingError");
    }
    // An explicit null counts as an absent key for these optional entries, so the head width is
    // 256 again, whereas the number 5 for rope_parameters was refused above.
    auto nulls = Qwen35Config::fromJson(object(
        std::string(R"({"text_config": {)") + kSixKeys + R"(, "head_dim": null, "rope_parameters": null}, )" + vision + "}"));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->textConfig.headDim, 256);
    // A file that cannot be read has its own error name, distinct from that of a file with bad
    // contents.
    EXPECT_EQ(Qwen35Config::load(dir / "missing.json").error().name, "fileReadError");
}

}  // namespace qwen35_config_test
