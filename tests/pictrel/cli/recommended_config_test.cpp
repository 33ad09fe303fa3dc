// The training configuration evaluate-lora recommends, read back by the
// training command's YAML reader, also with trigger words and dataset paths
// that need quoting.
#include <gtest/gtest.h>

#include "cli/yaml_config_parser.h"
#include "core/lora_recommendation.h"
#include "fixtures/temp_dir.h"

namespace recommended_config_test {

using lora_recommendation::computeRecommendation;
using lora_training_config::LossWeighting;
using lora_training_config::TimestepSampling;
using zedu2_config::Zedu2Model;

// The recommendation's file, written and read through the reader.
base::Result<yaml_config_parser::MappedConfig> readBack(const fixtures::TempDir& dir, const std::string& yaml,
                                                        std::optional<std::string> output) {
    // The file name is fixed, so each call with the same folder replaces the previous file.
    const auto file = dir / "recommended_config.yaml";
    fixtures::writeFile(file, yaml);
    auto parsed = yaml_config_parser::load(file.string());
    // A reading error is passed on unchanged, so callers see it in the same result as a mapping
    // error.
    if (!parsed) return std::unexpected(parsed.error());
    yaml_config_parser::CLIOverrides overrides;
    // The output path comes only from this override, standing in for the command line; with
    // nullopt the mapping has to cope without one.
    overrides.output = std::move(output);
    return yaml_config_parser::toLoRATrainingConfig(*parsed, overrides);
}

TEST(RecommendedConfigTest, TheTrainingReaderTakesTheValuesBack) {
    fixtures::TempDir dir;
    // Apart from the plain first word, each text has something YAML could misread: a colon and
    // space, quotes with a hash, a backslash, a leading dash, an apostrophe or a line break.
    const char* texts[] = {"ohwx", "my cat: toy", "say \"hi\" #1", "C:\\data", "-x", "it's", "two\nlines"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The same text serves as preservation class, trigger word and dataset path, so each pass
        // tests the quoting of three fields. The numbers expected below are the same for every
        // text.
        const auto r = computeRecommendation(6, 5, Zedu2Model::klein9B, true, std::string(text));
        auto mapped = readBack(dir, r.toYAML(Zedu2Model::klein9B, text, text), "/runs/out");
        // The result must hold a value before it is dereferenced, hence an assertion that ends the
        // test.
        ASSERT_TRUE(mapped) << mapped.error().text();
        const auto& c = mapped->config;
        EXPECT_EQ(mapped->modelVariant, Zedu2Model::klein9B);
        EXPECT_EQ(c.rank, 32);
        EXPECT_EQ(c.alpha, 32.0f);
        EXPECT_EQ(c.maxSteps, 750);
        EXPECT_EQ(c.warmupSteps, 75);
        EXPECT_EQ(c.learningRate, 1e-4f);
        EXPECT_EQ(c.lossWeighting, LossWeighting::bellShaped);
        EXPECT_EQ(c.timestepSampling, TimestepSampling::balanced);
        EXPECT_TRUE(c.enableBucketing);
        EXPECT_EQ(c.bucketResolutions, (std::vector<std::int64_t>{512, 768}));
        EXPECT_TRUE(c.gradientCheckpointing);
        EXPECT_TRUE(c.diffOutputPreservation);
        EXPECT_EQ(c.diffOutputPreservationClass, text);
        EXPECT_EQ(c.datasetPath, std::filesystem::absolute(text));  // made absolute by the reader
        EXPECT_EQ(c.triggerWord, text);
    }
    // Other inputs must give another sampling mode and no gradient checkpointing, which shows that
    // these fields follow the recommendation and are not constants.
    const auto content = computeRecommendation(3, 9, Zedu2Model::klein4B, false, {});
    auto mapped = readBack(dir, content.toYAML(Zedu2Model::klein4B, "sks", "./dataset"), "/runs/out");
    ASSERT_TRUE(mapped) << mapped.error().text();
    EXPECT_EQ(mapped->config.timestepSampling, TimestepSampling::content);
    EXPECT_FALSE(mapped->config.gradientCheckpointing);
}

TEST(RecommendedConfigTest, ARunFromItNeedsAnOutputPath) {
    fixtures::TempDir dir;
    const auto r = computeRecommendation(8, 9, Zedu2Model::klein4B, false, {});
    // The same kind of file as above, but with no output override: it can be read, yet it does not
    // describe a complete run.
    auto mapped = readBack(dir, r.toYAML(Zedu2Model::klein4B, "sks", "./dataset"), std::nullopt);
    // The error may be looked at only when there is no value, so this check has to end the test if
    // the mapping succeeds.
    ASSERT_FALSE(mapped);
    EXPECT_NE(mapped.error().detail.find("Output path is required"), std::string::npos) << mapped.error().detail;
}

}  // namespace recommended_config_test
