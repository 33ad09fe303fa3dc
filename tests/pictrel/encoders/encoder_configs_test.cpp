// The configuration records of the Qwen3 models and the Qwen3-VL tower.
#include <gtest/gtest.h>

#include "encoders/qwen3_config.h"
#include "encoders/qwen3vl_config.h"
#include "fixtures/temp_dir.h"

namespace encoder_configs_test {

using qwen3_config::Qwen3GenerationConfig;
using qwen3_config::Qwen3TextConfig;
using qwen3vl_config::Qwen3VLTextConfig;

// Members without the surrounding braces, so a test can close the object at once or append more
// keys first. The numbers matter: 2560 / 32 gives the head width of 80 checked below.
const char* const kSevenKeys =
    R"("vocab_size": 100, "hidden_size": 2560, "intermediate_size": 64, "num_hidden_layers": 2,
       "num_attention_heads": 32, "num_key_value_heads": 8, "max_position_embeddings": 512)";

nlohmann::json object(const std::string& text) { return nlohmann::json::parse(text); }

TEST(Qwen3Config, SevenKeysTakeEveryDefaultAndTheHeadWidthIsWrittenBack) {
    auto c = Qwen3TextConfig::fromJson(object(std::string("{") + kSevenKeys + "}"));
    ASSERT_TRUE(c.has_value()) << c.error().detail;
    EXPECT_FLOAT_EQ(c->rmsNormEps, 1e-6f);
    EXPECT_FLOAT_EQ(c->ropeTheta, 1000000.0f);
    EXPECT_FALSE(c->tieWordEmbeddings);
    EXPECT_EQ(c->hiddenAct, "silu");
    EXPECT_FALSE(c->attentionBias);
    EXPECT_EQ(c->attentionDropout, 0.0f);
    // With no head_dim in the input the width is derived, 2560 / 32 = 80; a stated head_dim, as in
    // the second parse below, takes precedence.
    EXPECT_EQ(c->headDim, 80);
    const nlohmann::ordered_json written = c->toJson();
    // The seven given keys, the six defaults checked above and head_dim make 14.
    EXPECT_EQ(written.size(), 14u);
    EXPECT_EQ(written["head_dim"], 80);
    // ordered_json keeps insertion order, so begin() is the key written first. A plain json object
    // would sort its keys and put an attention key here.
    EXPECT_EQ(written.begin().key(), "vocab_size");

    auto stated = Qwen3TextConfig::fromJson(object(std::string("{") + kSevenKeys + R"(, "head_dim": 128})"));
    ASSERT_TRUE(stated.has_value());
    EXPECT_EQ(stated->headDim, 128);
    EXPECT_EQ(Qwen3TextConfig::qwen3_4B.headDim, 80);
    EXPECT_EQ(Qwen3TextConfig::qwen3_8B.hiddenSize, 4096);

    // Absent required keys and a string in place of a number both end in the same error name, so
    // callers need not tell them apart.
    for (const char* bad : {R"({"vocab_size": 100})", R"({"vocab_size": "100"})"}) {
        auto failed = Qwen3TextConfig::fromJson(object(bad));
        ASSERT_FALSE(failed.has_value()) << bad;
        EXPECT_EQ(failed.error().name, "decodingError");
    }
    // A default covers only an absent key: an optional key that is present with the wrong type
    // fails the whole decode.
    auto wrongType = Qwen3TextConfig::fromJson(object(std::string("{") + kSevenKeys + R"(, "rope_theta": "big"})"));
    EXPECT_FALSE(wrongType.has_value());
}

TEST(Qwen3Config, TheGenerationRecordWritesAPadIdOnlyWhenItHasOne) {
    auto c = Qwen3GenerationConfig::fromJson(object(R"({"bos_token_id": 1, "eos_token_id": 2})"));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->padTokenId, std::nullopt);
    // An absent id is left out of the output altogether, not written as null.
    EXPECT_FALSE(c->toJson().contains("pad_token_id"));
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "generation_config.json", R"({"bos_token_id": 1, "eos_token_id": 2, "pad_token_id": 3})");
    // This load takes the folder and finds generation_config.json in it, unlike the Qwen3-VL load
    // below, which takes the path of the file itself.
    auto loaded = Qwen3GenerationConfig::load(dir.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->padTokenId, 3);
    EXPECT_EQ(loaded->toJson()["pad_token_id"], 3);
    EXPECT_EQ(Qwen3GenerationConfig::qwen3Default.eosTokenId, 151645);
}

TEST(Qwen3VLConfig, NestedFlatAndFallbackLayouts) {
    const std::string seven = std::string("{") + kSevenKeys + "}";
    const std::string other = R"({"vocab_size": 7, "hidden_size": 8, "intermediate_size": 9, "num_hidden_layers": 1,
                                  "num_attention_heads": 2, "num_key_value_heads": 1, "max_position_embeddings": 16})";
    // One required key short, so decoding this object on its own fails; that is what pushes the
    // loader on to the top level.
    const std::string noVocab = R"({"hidden_size": 8, "intermediate_size": 9, "num_hidden_layers": 1,
                                    "num_attention_heads": 2, "num_key_value_heads": 1, "max_position_embeddings": 16})";
    struct Row {
        std::string file;
        std::int64_t vocab;  // 0: the load fails
    };
    // `other.substr(1)` drops the opening brace, so its members continue the outer object after
    // text_config. In the fourth row the nested object lacks vocab_size, the complete top level is
    // decoded instead, and the vocabulary is 7.
    const Row rows[] = {
        {R"({"text_config": )" + seven + "}", 100},                                    // nested
        {seven, 100},                                                                  // flat
        {R"({"text_config": )" + seven + ", " + other.substr(1), 100},                 // nested wins
        {R"({"text_config": )" + noVocab + ", " + other.substr(1), 7},                 // top level as fallback
        {R"({"text_config": )" + noVocab + R"(, "hidden_size": 8})", 0},               // neither decodes
    };
    fixtures::TempDir dir;
    for (const Row& row : rows) {
        // Each row overwrites the same config.json, so the load below must read the file afresh
        // every time.
        fixtures::writeFile(dir / "config.json", row.file);
        auto c = Qwen3VLTextConfig::load(dir / "config.json");
        if (row.vocab == 0) {
            ASSERT_FALSE(c.has_value()) << row.file;
            // In the failing row both the nested object and the top level lack vocab_size, so the
            // message names that key whichever attempt it reports.
            EXPECT_NE(c.error().detail.find("vocab_size"), std::string::npos) << c.error().detail;
            continue;
        }
        ASSERT_TRUE(c.has_value()) << row.file << ": " << c.error().detail;
        EXPECT_EQ(c->vocabSize, row.vocab) << row.file;
        // Only the rows that decode kSevenKeys have 100. Here the head width defaults to a fixed
        // 128 and is not derived as 2560 / 32 = 80, as Qwen3TextConfig does; the default sections
        // add up to 64, half of it.
        if (row.vocab == 100) {
            EXPECT_EQ(c->headDim, 128);
            EXPECT_EQ(c->mropeSectionSizes, (std::vector<std::int64_t>{24, 20, 20}));
            EXPECT_FLOAT_EQ(c->ropeTheta, 1000000.0f);
            EXPECT_FALSE(c->tieWordEmbeddings);
        }
    }
}

TEST(Qwen3VLConfig, TheRotarySectionsComeFromRopeScaling) {
    struct Row {
        const char* scaling;
        std::vector<std::int64_t> sections;  // empty: the layout fails
    };
    // A missing mrope_section and a null rope_scaling both fall back to the default sections. A
    // rope_scaling that is not an object, or sections that are not a list, fail the decode and do
    // not fall back.
    const Row rows[] = {
        {R"({"rope_type": "default", "mrope_section": [16, 24, 24], "mrope_interleaved": true})", {16, 24, 24}},
        {R"({"rope_type": "default"})", {24, 20, 20}},
        {"null", {24, 20, 20}},
        {R"("default")", {}},
        {R"({"mrope_section": "wide"})", {}},
    };
    for (const Row& row : rows) {
        auto c = Qwen3VLTextConfig::fromJson(object(std::string("{") + kSevenKeys + R"(, "rope_scaling": )" +
                                                    row.scaling + "}"));
        if (row.sections.empty()) {
            EXPECT_FALSE(c.has_value()) << row.scaling;
            continue;
        }
        ASSERT_TRUE(c.has_value()) << row.scaling;
        EXPECT_EQ(c->mropeSectionSizes, row.sections) << row.scaling;
    }
    // A null optional key is accepted like an absent one, while a null vocab_size cannot stand in
    // for the required number.
    EXPECT_TRUE(Qwen3VLTextConfig::fromJson(object(std::string("{") + kSevenKeys + R"(, "rms_norm_eps": null})")));
    EXPECT_FALSE(Qwen3VLTextConfig::fromJson(object(R"({"vocab_size": null})")));
    // The preset has its own theta, five times the 1000000 that a configuration without the key
    // decodes to.
    EXPECT_FLOAT_EQ(Qwen3VLTextConfig::qwen3VL_4B.ropeTheta, 5000000.0f);
}

}  // namespace encoder_configs_test
