// The trainer's settings: defaults, the two modes' raw texts, how a training
// configuration becomes them, and the target-layer selections.
#include <gtest/gtest.h>

#include "core/lora_targets.h"
#include "core/simple_lora_config.h"

namespace simple_lora_config_test {

using simple_lora_config::SimpleLoRAConfig;
using Mode = SimpleLoRAConfig::TimestepSamplingMode;
using Weighting = SimpleLoRAConfig::LossWeightingMode;

TEST(SimpleLoRAConfig, Defaults) {
    // The output folder is the one value without a default here; all the others below are what a
    // caller gets by leaving them alone.
    const SimpleLoRAConfig c("/out");
    EXPECT_EQ(c.outputDir, "/out");
    EXPECT_EQ(c.rank, 32);
    EXPECT_EQ(c.alpha, 32.0f);
    EXPECT_EQ(c.learningRate, 0.0001f);
    EXPECT_EQ(c.weightDecay, 0.0001f);
    EXPECT_EQ(c.maxSteps, 3000);
    EXPECT_EQ(c.timestepSampling, Mode::balanced);
    EXPECT_EQ(c.lossWeighting, Weighting::bellShaped);
    EXPECT_TRUE(c.dopEnabled);
    // This default applies to a directly built configuration. One converted from a training
    // configuration without a class gets "object" instead, as the conversion test shows.
    EXPECT_EQ(c.dopPreservationClass, "person");
    EXPECT_EQ(c.dopEveryNSteps, 1);
    EXPECT_EQ(c.gradientAccumulationSteps, 1);
    EXPECT_EQ(c.controlDropout, 0.0f);
    EXPECT_FALSE(c.triggerWord.has_value());
    EXPECT_EQ(c.saveEveryNSteps, 250);
    EXPECT_EQ(c.validationEveryNSteps, 250);
    EXPECT_EQ(c.validationSeed, 42u);
    EXPECT_EQ(c.validationSteps, 4);
    EXPECT_EQ(c.learningCurveSmoothingWindow, 20);
    EXPECT_TRUE(c.generateLearningCurve);
}

TEST(SimpleLoRAConfig, ModesParseTheirExactRawTexts) {
    // The parser gives back an optional, and comparing it with a plain value is false when it is
    // empty, so these lines check both that the text is known and what it means.
    EXPECT_EQ(Mode::fromRawValue("balanced"), Mode::balanced);
    EXPECT_EQ(Mode::fromRawValue("uniform"), Mode::uniform);
    // Matching is exact: another letter case, a shortened word or an underscore spelling gives no
    // value, and there is no fallback to a default.
    EXPECT_FALSE(Mode::fromRawValue("Balanced").has_value());
    EXPECT_FALSE(Mode::fromRawValue("bell").has_value());
    EXPECT_EQ(Weighting::fromRawValue("bellShaped"), Weighting::bellShaped);
    EXPECT_FALSE(Weighting::fromRawValue("bell_shaped").has_value());
    EXPECT_EQ(Mode(Mode::style).rawValue(), "style");
}

TEST(SimpleLoRAConfig, FromATrainingConfiguration) {
    using lora_training_config::LoRATrainingConfig;
    using lora_training_config::TimestepSampling;
    LoRATrainingConfig base = LoRATrainingConfig::balanced16GB("/data", "/out", "ohwx");
    // Without a step limit the conversion has to derive one from the epochs. It gets no dataset to
    // count, and 7 epochs come out as 700 steps, or 100 per epoch.
    base.maxSteps = std::nullopt;
    base.epochs = 7;
    base.diffOutputPreservation = true;
    // Fields left empty on purpose show which substitutes the conversion uses: "object" for the
    // class and 42 for the validation seed.
    base.diffOutputPreservationClass = std::nullopt;
    base.diffOutputPreservationMultiplier = 0.5f;
    base.diffOutputPreservationEveryNSteps = 3;
    base.validationSeed = std::nullopt;
    base.lossWeighting = lora_training_config::LossWeighting::bellShaped;
    // The two configurations do not share the same set of sampling modes; logitNormal turns into
    // balanced, while content further down keeps its name.
    base.timestepSampling = TimestepSampling::logitNormal;
    base.validationPrompts = {{"a cat", true, false, true, 9, std::nullopt}};
    const SimpleLoRAConfig s = SimpleLoRAConfig::fromTrainingConfig(base);
    EXPECT_EQ(s.outputDir, "/out");
    EXPECT_EQ(s.rank, base.rank);
    EXPECT_EQ(s.maxSteps, 700);
    EXPECT_EQ(s.timestepSampling, Mode::balanced);
    EXPECT_EQ(s.lossWeighting, Weighting::bellShaped);
    EXPECT_TRUE(s.dopEnabled);
    EXPECT_EQ(s.dopPreservationClass, "object");
    EXPECT_EQ(s.dopMultiplier, 0.5f);
    EXPECT_EQ(s.dopEveryNSteps, 3);
    EXPECT_EQ(s.validationSeed, 42u);
    ASSERT_EQ(s.validationPrompts.size(), 1u);
    // The prompt's own seed of 9 is carried over separately from the general validation seed, and
    // its last, empty field stays empty.
    EXPECT_EQ(s.validationPrompts[0], (SimpleLoRAConfig::ValidationPromptConfig{"a cat", true, false, true, 9, {}}));

    LoRATrainingConfig noTrigger = base;
    // Preservation is still switched on in this copy, but without a trigger word the converted
    // setting is off. The multiplier 0.5 and the interval 3 are then not copied either.
    noTrigger.triggerWord = std::nullopt;
    // An explicit limit wins over the epochs: the copy still has 7 of them, yet the result is 12
    // and not 700.
    noTrigger.maxSteps = 12;
    noTrigger.validationSeed = 5;
    noTrigger.timestepSampling = TimestepSampling::content;
    const SimpleLoRAConfig t = SimpleLoRAConfig::fromTrainingConfig(noTrigger);
    EXPECT_FALSE(t.dopEnabled);
    EXPECT_EQ(t.dopMultiplier, 1.0f);  // the defaults stay
    EXPECT_EQ(t.dopEveryNSteps, 1);
    EXPECT_EQ(t.maxSteps, 12);
    EXPECT_EQ(t.validationSeed, 5u);
    EXPECT_EQ(t.timestepSampling, Mode::content);
}

TEST(SimpleLoRAConfig, TargetLayersBecomeSelections) {
    using lora_targets::LoRATargetBlocks;
    using lora_training_config::LoRATargetLayers;
    // Four layer choices are reduced to two selections. Plain attention also gets the output
    // projections, because attentionOnly includes them, and attentionFFN gets the same selection
    // as all.
    EXPECT_EQ(LoRATargetBlocks::fromTargetLayers(LoRATargetLayers::attention), LoRATargetBlocks::attentionOnly);
    EXPECT_EQ(LoRATargetBlocks::fromTargetLayers(LoRATargetLayers::attentionOutput), LoRATargetBlocks::attentionOnly);
    EXPECT_EQ(LoRATargetBlocks::fromTargetLayers(LoRATargetLayers::attentionFFN), LoRATargetBlocks::all);
    EXPECT_EQ(LoRATargetBlocks::fromTargetLayers(LoRATargetLayers::all), LoRATargetBlocks::all);
    EXPECT_TRUE(LoRATargetBlocks::attentionOnly.includesOutputProjections);
    EXPECT_FALSE(LoRATargetBlocks::attentionOnly.includesFFN);
}

}  // namespace simple_lora_config_test
