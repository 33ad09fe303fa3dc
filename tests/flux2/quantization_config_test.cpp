// Precisions of the text encoder and the transformer, presets and estimates.
#include <gtest/gtest.h>

#include "flux2/quantization_config.h"

namespace quantization_config_test {

using quantization_config::MistralQuantization;
using quantization_config::TransformerQuantization;
using quantization_config::Zedu2QuantizationConfig;

// Parsing is an exact, case-sensitive match: a hyphen, a missing "q" or capitals give an empty
// result, not the nearest case.
TEST(QuantizationConfigTest, OnlyRawTextsParse) {
    EXPECT_EQ(MistralQuantization::fromRawValue("8bit"), MistralQuantization::mlx8bit);
    EXPECT_FALSE(MistralQuantization::fromRawValue("8-bit"));
    EXPECT_EQ(TransformerQuantization::fromRawValue("qint8"), TransformerQuantization::qint8);
    EXPECT_FALSE(TransformerQuantization::fromRawValue("int8"));
    EXPECT_FALSE(TransformerQuantization::fromRawValue("INT4"));
    // Going through allCases() makes a newly listed precision prove that its text parses back to
    // itself and that it keeps the group size of 64.
    for (const auto q : TransformerQuantization::allCases()) {
        EXPECT_EQ(TransformerQuantization::fromRawValue(q.rawValue()), q);
        EXPECT_EQ(q.groupSize(), 64);
    }
    EXPECT_EQ(TransformerQuantization(TransformerQuantization::int4).bits(), 4);
}

TEST(QuantizationConfigTest, EstimatesFollowTheLargerNetwork) {
    const Zedu2QuantizationConfig bf16_int4{MistralQuantization::bf16, TransformerQuantization::int4};
    EXPECT_EQ(bf16_int4.estimatedTotalMemoryGB(), 56);
    // With the transformer still at int4, the smaller text encoder alone brings the total from 56
    // down to 27.
    EXPECT_EQ((Zedu2QuantizationConfig{MistralQuantization::mlx6bit, TransformerQuantization::int4}).estimatedTotalMemoryGB(), 27);
    EXPECT_EQ(Zedu2QuantizationConfig::highQuality.estimatedTotalMemoryGB(), 72);
    EXPECT_EQ(Zedu2QuantizationConfig::balanced.estimatedTotalMemoryGB(), 40);
    // Each phase has its own estimate; for this preset image generation is the higher one, 24
    // against 15.
    EXPECT_EQ(Zedu2QuantizationConfig::ultraMinimal.textEncodingPhaseMemoryGB(), 15);
    EXPECT_EQ(Zedu2QuantizationConfig::ultraMinimal.imageGenerationPhaseMemoryGB(), 24);
    // Two names stand for one preset, so changing the values of only one of them fails here.
    EXPECT_EQ(Zedu2QuantizationConfig::memoryEfficient, Zedu2QuantizationConfig::minimal);
    EXPECT_EQ(Zedu2QuantizationConfig::defaultConfig(), Zedu2QuantizationConfig::balanced);
}

TEST(QuantizationConfigTest, JsonFormNeedsBothKeys) {
    const nlohmann::json encoded = Zedu2QuantizationConfig::balanced.toJson();
    // The JSON library keeps object keys sorted, so the dumped text is stable whatever order the
    // keys were set in.
    EXPECT_EQ(encoded.dump(), R"({"textEncoder":"8bit","transformer":"qint8"})");
    EXPECT_EQ(Zedu2QuantizationConfig::fromJson(encoded), Zedu2QuantizationConfig::balanced);
    // Three ways to fail: a key left out, a number where text is expected, and a text that is no
    // raw value.
    for (const nlohmann::json& bad : {nlohmann::json{{"textEncoder", "8bit"}}, nlohmann::json{{"textEncoder", "8bit"}, {"transformer", 8}},
                                      nlohmann::json{{"textEncoder", "8-bit"}, {"transformer", "qint8"}}}) {
        const auto decoded = Zedu2QuantizationConfig::fromJson(bad);
        // The assertion has to come first, because error() may be read only when decoding failed.
        ASSERT_FALSE(decoded) << bad.dump();
        EXPECT_EQ(decoded.error().name, "decodingError");
    }
}

TEST(QuantizationConfigTest, DescriptionNamesBothAndTheTotal) {
    // The figure at the end is the total estimate, the same 40 that the estimates test expects for
    // this preset.
    EXPECT_EQ(Zedu2QuantizationConfig::balanced.description(), "Zedu2QuantizationConfig(text: 8bit, transformer: qint8, ~40GB)");
}

}  // namespace quantization_config_test
