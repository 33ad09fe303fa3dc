// The family table against the config reader and discovery: every word a
// row lists selects that row and no other, parses to the row's name and
// stack, and is a supported model type.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "models/families.h"
#include "models/model.h"
#include "models/model_discovery.h"

namespace families_test {

// A config.json with the word and a geometry every family block accepts.
model::ModelConfig parseWord(std::string_view word) {
    const nlohmann::json root = {{"model_type", word},   {"hidden_size", 64},         {"num_attention_heads", 2},
                                 {"num_key_value_heads", 1}, {"head_dim", 32}, {"num_hidden_layers", 2}};
    auto cfg = model::parseConfigFromJson(root.dump());
    EXPECT_TRUE(cfg.has_value()) << word << ": " << (cfg ? "" : cfg.error().name + " " + cfg.error().detail);
    return cfg.value_or(model::ModelConfig{});
}

void expectSelects(const model::Family& family, std::string_view word) {
    SCOPED_TRACE(std::string(word));
    EXPECT_EQ(model::familyForWord(word), &family) << "the word selects another row";
    EXPECT_TRUE(model_discovery::isSupportedModelType(word));
    const model::ModelConfig cfg = parseWord(word);
    EXPECT_EQ(cfg.model_type, family.name);
    EXPECT_EQ(&model::familyOf(cfg), &family);
    EXPECT_EQ(cfg.is_hybrid, family.stack == model::Stack::hybrid);
    EXPECT_EQ(cfg.embedding_only, family.stack == model::Stack::encoder);
}

TEST(FamilyTable, EveryWordSelectsItsRowAndParsesToIt) {
    for (const model::Family& family : model::familyTable()) {
        ASSERT_NE(family.config_block, nullptr) << family.name;
        for (std::string_view word : family.words)
            if (!word.empty()) expectSelects(family, word);
        if (!family.word_prefix.empty()) expectSelects(family, std::string(family.word_prefix) + "-any-suffix");
    }
}

TEST(FamilyTable, ANameIsAWordOfItsOwnRowAndOtherWordsAreGeneric) {
    for (const model::Family& family : model::familyTable()) {
        if (family.name == "unknown") continue;
        EXPECT_EQ(model::familyForWord(family.name), &family) << family.name;
        EXPECT_EQ(&model::familyNamed(family.name), &family) << family.name;
    }
    // A word no row lists: the generic decoder, not a supported type.
    for (std::string_view word : {"Qwen3", "gemma4_assistant", "qwen3_5_moe_text_x", ""}) {
        EXPECT_EQ(model::familyForWord(word), nullptr) << word;
        EXPECT_EQ(model::familyNamed(word).name, "unknown") << word;
    }
    EXPECT_EQ(parseWord("Qwen3").model_type, "unknown");
    EXPECT_FALSE(model_discovery::isSupportedModelType("Qwen3"));
}

}  // namespace families_test
