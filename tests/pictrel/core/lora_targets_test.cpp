// The LoRA adapters of training on the tiny forward transformer: what each
// selection injects and under which file keys, that a fresh injection
// predicts what the base does, the scale switches, unfreezing, and the keyed
// initial values.
#include <gtest/gtest.h>

#include "core/lora_targets.h"
#include "lora_training_models.h"

namespace lora_targets_test {

using lora_targets::LoRATargetBlocks;
using pictrel_test::ForwardFolder;

TEST(LoRATargets, AllOnTwoPlusTwoBlocksGivesFiftySixKeysAndTheBasePrediction) {
    const ForwardFolder folder(false);
    auto model = pictrel_test::loadAs(folder);
    const auto in = folder.inputs();
    const mx::array before = *(*model)(in);
    std::int64_t baseParameters = 0;
    for (const auto& [path, p] : mx::nn::flatten(model->parameters())) baseParameters += p.size();

    const auto log = pictrel_test::logOf([&] {
        ASSERT_TRUE(lora_targets::applyLoRA(*model, 4, 8.0f, LoRATargetBlocks::all, mx::random::key(1)).has_value());
    });
    const auto params = lora_targets::getLoRAParameters(*model);
    EXPECT_EQ(params.size(), 56u);
    EXPECT_EQ(params.at("transformer_blocks.1.attn.to_out.0.lora_A.weight").shape(), (mx::Shape{4, 64}));
    EXPECT_EQ(params.at("single_transformer_blocks.0.attn.to_out.lora_B.weight").shape(), (mx::Shape{64, 4}));
    EXPECT_EQ(params.at("transformer_blocks.0.ff_context.linear_out.lora_A.weight").shape(), (mx::Shape{4, 192}));
    EXPECT_EQ(params.at("single_transformer_blocks.1.attn.to_qkv_mlp.lora_B.weight").shape(), (mx::Shape{576, 4}));
    EXPECT_EQ(params.count("transformer_blocks.0.attn.to_out.lora_A.weight"), 0u);
    const mx::array& a = params.at("transformer_blocks.0.attn.to_q.lora_A.weight");
    EXPECT_EQ(a.dtype(), mx::bfloat16);  // the base weights' dtype
    EXPECT_LE(mx::max(mx::abs(a)).item<float>(), 1.0f / 8.0f);
    EXPECT_GT(mx::max(mx::abs(a)).item<float>(), 0.05f);

    std::int64_t loraParameters = lora_targets::loraParameterCount(*model);
    EXPECT_TRUE(pictrel_test::hasLine(log, "[Zedu2] [Transformer] Applied LoRA with rank 4: 56 LoRA layers, " +
                                               std::to_string(baseParameters + loraParameters) +
                                               " trainable parameters"));
    EXPECT_TRUE(pictrel_test::bitEqual(*(*model)(in), before));
}

struct SelectionCase {
    const char* name;
    LoRATargetBlocks targets;
    std::size_t keys;
};

TEST(LoRATargets, EachSelectionInjectsItsPositions) {
    const ForwardFolder folder(false);
    const SelectionCase cases[] = {
        {"attention", LoRATargetBlocks::attentionOnly, 40},
        {"attention with output", LoRATargetBlocks::attentionWithOutput, 40},
        {"double blocks 0 and 2 (past the end)", {std::vector<int>{0, 2}, std::nullopt, true, true}, 24 + 8},
        {"no double block", {std::vector<int>{}, std::nullopt, true, true}, 8},
        {"single block 1, no output projections", {std::nullopt, std::vector<int>{1}, false, false}, 24 + 2},
    };
    for (const auto& c : cases) {
        auto model = pictrel_test::injected(folder, c.targets);
        const auto params = lora_targets::getLoRAParameters(*model);
        EXPECT_EQ(params.size(), c.keys) << c.name;
    }
    auto attention = pictrel_test::injected(folder, LoRATargetBlocks::attentionOnly);
    const auto keys = lora_targets::getLoRAParameters(*attention);
    EXPECT_TRUE(keys.contains("transformer_blocks.0.attn.to_add_out.lora_B.weight"));
    EXPECT_FALSE(keys.contains("transformer_blocks.0.ff.activation.proj.lora_A.weight"));
}

TEST(LoRATargets, DisableSilencesTheAttentionAdaptersOnly) {
    const ForwardFolder folder(false);
    auto model = pictrel_test::injected(folder);
    const auto in = folder.inputs();
    const mx::array base = *(*model)(in);
    pictrel_test::setLoraB(*model, "attn", 0.5f);
    EXPECT_GT(pictrel_test::maxAbsDifference(*(*model)(in), base), 0.0f);

    lora_targets::disableLoRA(*model);
    EXPECT_TRUE(pictrel_test::bitEqual(*(*model)(in), base));  // attention adapters add nothing
    pictrel_test::setLoraB(*model, ".ff", 0.5f);
    EXPECT_GT(pictrel_test::maxAbsDifference(*(*model)(in), base), 0.0f);  // feed-forward ones still do

    int off = 0, on = 0;
    for (const auto& [path, adapter] : pictrel_test::allAdapters(*model))
        (adapter->loraScale() == 0.0f ? off : on) += 1;
    EXPECT_EQ(off, 8 * 2 + 2 * 2);  // the attention positions of two double and two single blocks
    EXPECT_EQ(on, 4 * 2);           // the feed-forward ones

    lora_targets::setAllLoRAScales(*model, 5.0f);
    lora_targets::restoreLoRAScales(*model);
    for (const auto& [path, adapter] : pictrel_test::allAdapters(*model)) {
        EXPECT_EQ(adapter->loraScale(), 2.0f) << path;  // rank 4, alpha 8
        EXPECT_EQ(adapter->originalLoraScale(), 2.0f) << path;
    }
}

TEST(LoRATargets, WithoutAlphaTheScaleIsOne) {
    const ForwardFolder folder(false);
    auto model = folder.load();
    ASSERT_TRUE(lora_targets::applyLoRA(*model, 4, std::nullopt, LoRATargetBlocks::attentionOnly, mx::random::key(1)));
    for (const auto& [path, adapter] : pictrel_test::allAdapters(*model)) EXPECT_EQ(adapter->loraScale(), 1.0f) << path;
}

TEST(LoRATargets, AfterFreezeAndUnfreezeOnlyTheAdapterMatricesTrain) {
    const ForwardFolder folder(false);
    auto model = pictrel_test::injected(folder);
    model->freeze();
    EXPECT_TRUE(mx::nn::flatten(model->trainable_parameters()).empty());
    lora_targets::unfreezeLoRAParameters(*model);
    const auto trainable = mx::nn::flatten(model->trainable_parameters());
    EXPECT_EQ(trainable.size(), 56u);
    for (const auto& [path, p] : trainable)
        EXPECT_TRUE(path.ends_with(".loraA") || path.ends_with(".loraB")) << path;
}

TEST(LoRATargets, InitialValuesComeFromTheKeyInInjectionOrder) {
    const ForwardFolder folder(false);
    auto a = pictrel_test::injected(folder, LoRATargetBlocks::all, 7);
    auto b = pictrel_test::injected(folder, LoRATargetBlocks::all, 7);
    auto c = pictrel_test::injected(folder, LoRATargetBlocks::all, 8);
    const auto pa = lora_targets::getLoRAParameters(*a), pb = lora_targets::getLoRAParameters(*b),
               pc = lora_targets::getLoRAParameters(*c);
    const std::string q = "transformer_blocks.0.attn.to_q.lora_A.weight", k = "transformer_blocks.0.attn.to_k.lora_A.weight";
    for (const auto& [key, value] : pa) EXPECT_TRUE(pictrel_test::bitEqual(value, pb.at(key))) << key;
    EXPECT_FALSE(pictrel_test::bitEqual(pa.at(q), pc.at(q)));
    EXPECT_FALSE(pictrel_test::bitEqual(mx::slice(pa.at(q), {0, 0}, {4, 64}), mx::slice(pa.at(k), {0, 0}, {4, 64})));
}

TEST(LoRATargets, AQuantizedLayerIsRefusedAndNothingChanges) {
    const ForwardFolder folder(false);
    auto model = folder.load();
    mx::nn::quantize(*model, 32, 8);
    const auto before = mx::nn::flatten(model->parameters()).size();
    const auto applied = lora_targets::applyLoRA(*model, 4, 8.0f, LoRATargetBlocks::all, mx::random::key(1));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().name, "invalidConfiguration");
    EXPECT_NE(applied.error().detail.find("transformerBlocks.0.attn.toQ is quantized"), std::string::npos);
    EXPECT_EQ(mx::nn::flatten(model->parameters()).size(), before);
    EXPECT_TRUE(lora_targets::getLoRAParameters(*model).empty());
}

}  // namespace lora_targets_test
