// A model folder's companion files, the folder-name pooling rule and the user-turn marker.
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "models/model.h"

namespace model_companion_test {

namespace fs = std::filesystem;
using fixtures::writeFile;

// A model folder built on disk for one test. tmp must be declared before dir, because members are
// initialised in declaration order and dir is a path inside tmp.
struct Folder {
    fixtures::TempDir tmp;
    fs::path dir;
    explicit Folder(const std::string& config, const std::string& name = "model") : dir(tmp / name) {
        writeFile(dir / "config.json", config);
    }
    void add(const std::string& file, const std::string& bytes) const { writeFile(dir / file, bytes); }
    // Reports a parse error as a test failure and then goes on with a default config, since the
    // fatal ASSERT macros cannot be used in a function that returns a value. Tests that expect an
    // error call model::parseConfig themselves.
    model::ModelConfig parse() const {
        auto cfg = model::parseConfig(dir.string());
        EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().name);
        return cfg.value_or(model::ModelConfig{});
    }
};

TEST(Companions, OnlyConfigJson) {
    // The temporary Folder lives until the end of this statement, which is long enough because
    // parse() returns the config by value.
    model::ModelConfig gemma = Folder(R"({"model_type":"gemma3"})").parse();
    EXPECT_FALSE(gemma.temperature);
    // These sampling values come from the model type alone, since the folder has no
    // generation_config.json; the llama folder below ends up with no top_k.
    EXPECT_EQ(gemma.top_k, 64u);
    EXPECT_EQ(gemma.top_p, 0.95f);
    EXPECT_FALSE(gemma.pooling);
    EXPECT_EQ(gemma.max_image_tokens, 0u);
    EXPECT_TRUE(gemma.from_folder);
    model::ModelConfig qwen_vl = Folder(R"({"model_type":"qwen3_5","vision_config":{}})").parse();
    EXPECT_EQ(qwen_vl.min_pixels, 0u);
    EXPECT_EQ(qwen_vl.max_pixels, 0u);
    // A vision_config on this model type brings a default image token limit, while the pixel
    // bounds stay at 0, which stands for unset.
    EXPECT_EQ(qwen_vl.max_image_tokens, 4096u);
    EXPECT_FALSE(Folder(R"({"model_type":"llama"})").parse().top_k);
}

TEST(Companions, ConfigJsonErrors) {
    fixtures::TempDir tmp;
    EXPECT_EQ(model::parseConfig((tmp / "missing").string()).error().name, "FileNotFound");
    // Creates a directory where the file should be, so the path exists but cannot be read as a
    // file.
    fs::create_directories(tmp / "dir" / "config.json");
    EXPECT_EQ(model::parseConfig((tmp / "dir").string()).error().name, "IsDir");
    // The content is valid JSON of 10 MiB plus 2 bytes, so its length is the sole reason to refuse
    // it.
    writeFile(tmp / "big" / "config.json", "{" + std::string(10 * 1024 * 1024, ' ') + "}");
    EXPECT_EQ(model::parseConfig((tmp / "big").string()).error().name, "StreamTooLong");
    writeFile(tmp / "bad" / "config.json", R"({"quantization":{"bits":7}})");
    // Captures the error output of this case to keep it out of the test log; the matching Get call
    // ends the capture and drops the text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(model::parseConfig((tmp / "bad").string()).error().name, "UnsupportedQuantBits");
    testing::internal::GetCapturedStderr();
}

TEST(Companions, GenerationConfig) {
    Folder whole(R"({"model_type":"gemma3"})");
    // 2.0, 1 and 1000 are accepted as they stand, and the integer 1 is taken for a floating-point
    // field.
    whole.add("generation_config.json", R"({"temperature":2.0,"top_p":1,"top_k":1000})");
    model::ModelConfig cfg = whole.parse();
    EXPECT_EQ(cfg.temperature, 2.0f);
    EXPECT_EQ(cfg.top_p, 1.0f);
    EXPECT_EQ(cfg.top_k, 1000u);

    Folder out_of_range(R"({"model_type":"gemma3"})");
    // Values out of range are dropped one by one: temperature stays unset, while top_k and top_p
    // keep the defaults of the model type.
    out_of_range.add("generation_config.json", R"({"temperature":2.5,"top_p":0,"top_k":0})");
    cfg = out_of_range.parse();
    EXPECT_FALSE(cfg.temperature);
    EXPECT_EQ(cfg.top_k, 64u);
    EXPECT_EQ(cfg.top_p, 0.95f);

    Folder qwen(R"({"model_type":"qwen3"})");
    // A value of the wrong type costs just that field, so top_k is still taken from the same file.
    qwen.add("generation_config.json", R"({"top_k":50,"top_p":"x"})");
    cfg = qwen.parse();
    EXPECT_EQ(cfg.top_k, 50u);
    EXPECT_EQ(cfg.top_p, 0.95f);

    Folder broken(R"({"model_type":"llama"})");
    // JSON that is cut off does not fail the parse; the file is ignored as a whole, including the
    // temperature that comes before the break.
    broken.add("generation_config.json", R"({"temperature":0.5,)");
    EXPECT_FALSE(broken.parse().temperature);
}

// For this model type, temperature 1.0 together with top_p 1.0 is replaced by a temperature of
// 0.6, with top_p left at 1.0. A temperature of 1.0 on its own is kept, so the rule needs both
// values in the file.
TEST(Companions, DeepseekWildSignature) {
    const char* config = R"({"model_type":"deepseek_v4","num_key_value_heads":1})";
    Folder both(config);
    both.add("generation_config.json", R"({"temperature":1.0,"top_p":1.0})");
    model::ModelConfig cfg = both.parse();
    EXPECT_EQ(cfg.temperature, 0.6f);
    EXPECT_EQ(cfg.top_p, 1.0f);
    Folder temp_only(config);
    temp_only.add("generation_config.json", R"({"temperature":1.0})");
    EXPECT_EQ(temp_only.parse().temperature, 1.0f);
}

TEST(Companions, SentenceEmbeddingPooling) {
    Folder cls(R"({"model_type":"bert"})");
    // With both flags true, cls wins over mean.
    cls.add("1_Pooling/config.json", R"({"pooling_mode_cls_token":true,"pooling_mode_mean_tokens":true})");
    EXPECT_EQ(cls.parse().pooling, model::Pooling::cls);

    Folder max(R"({"model_type":"bert"})");
    max.add("1_Pooling/config.json", R"({"pooling_mode_max_tokens":true,"pooling_mode_cls_token":false})");
    // A pooling mode that is not supported fails the whole parse, unlike a bad value in
    // generation_config.json, which is skipped.
    EXPECT_EQ(model::parseConfig(max.dir.string()).error().name, "UnsupportedPoolingMode");

    // No pooling_mode_ key: the folder name decides.
    Folder named(R"({"model_type":"bert"})", "bge-small-en");
    named.add("1_Pooling/config.json", R"({"word_embedding_dimension":384})");
    EXPECT_EQ(named.parse().pooling, model::Pooling::cls);

    // config.json's own pooling_mode keeps the pooling file from being read.
    Folder own(R"({"model_type":"bert","pooling_mode":"mean"})");
    // The max mode in this file would end in UnsupportedPoolingMode if it were read, so a
    // successful parse proves that it was skipped.
    own.add("1_Pooling/config.json", R"({"pooling_mode_max_tokens":true})");
    EXPECT_EQ(own.parse().pooling, model::Pooling::mean);
}

TEST(Companions, PoolingFromDirName) {
    // The name is matched without regard to case, and which names count depends on the model type:
    // the bge prefix means cls for bert but nothing for llama.
    EXPECT_EQ(model::poolingFromDirName("bge-base-en", "bert"), model::Pooling::cls);
    EXPECT_EQ(model::poolingFromDirName("MXBAI-EMBED-large", "bert"), model::Pooling::cls);
    EXPECT_EQ(model::poolingFromDirName("plain-bert", "bert"), std::nullopt);
    EXPECT_EQ(model::poolingFromDirName("Qwen3-EMBEDDING-0.6B", "qwen3"), model::Pooling::last_token);
    EXPECT_EQ(model::poolingFromDirName("Qwen3-0.6B", "qwen3"), std::nullopt);
    EXPECT_EQ(model::poolingFromDirName("bge-base", "llama"), std::nullopt);
    // This name has 260 characters and contains the word that matches above, yet it gives no
    // pooling because of its length.
    EXPECT_EQ(model::poolingFromDirName(std::string(250, 'x') + "-embedding", "qwen3"), std::nullopt);
    Folder trailing(R"({"model_type":"qwen3"})", "Qwen3-Embedding-4B");
    // The trailing slashes must be removed before the folder name is taken, or the last path
    // component would be empty and no rule would match.
    auto cfg = model::parseConfig(trailing.dir.string() + "//");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->pooling, model::Pooling::last_token);
}

TEST(Companions, ImageProcessorLimits) {
    const char* qwen = R"({"model_type":"qwen3_5","vision_config":{}})";
    Folder kept(qwen);
    kept.add("preprocessor_config.json", R"({"min_pixels":3136,"max_pixels":1003520})");
    model::ModelConfig cfg = kept.parse();
    EXPECT_EQ(cfg.min_pixels, 3136u);
    EXPECT_EQ(cfg.max_pixels, 1003520u);
    EXPECT_EQ(cfg.max_image_tokens, 4096u);

    Folder inverted(qwen);
    // A minimum above the maximum clears both bounds, and the 9 in the same file is not taken
    // either: the limit stays at 4,096.
    inverted.add("preprocessor_config.json", R"({"min_pixels":2000000,"max_pixels":1000,"max_image_tokens":9})");
    cfg = inverted.parse();
    EXPECT_EQ(cfg.min_pixels, 0u);
    EXPECT_EQ(cfg.max_pixels, 0u);
    EXPECT_EQ(cfg.max_image_tokens, 4096u);

    // The first file wins; the second fills what is unset; "size" stands in for missing bounds.
    Folder two(qwen);
    // processor_config.json is read first, so its 100 (from shortest_edge) and 300 stand against
    // the 5 and 7 of the second file. The maximum is still unset at that point and is filled with
    // 5,000.
    two.add("processor_config.json", R"({"image_processor":{"size":{"shortest_edge":100},"max_image_tokens":300}})");
    two.add("preprocessor_config.json", R"({"min_pixels":5,"max_pixels":5000,"max_image_tokens":7})");
    cfg = two.parse();
    EXPECT_EQ(cfg.min_pixels, 100u);
    EXPECT_EQ(cfg.max_pixels, 5000u);
    EXPECT_EQ(cfg.max_image_tokens, 300u);

    // Bounds from different files that cross are both cleared.
    Folder crossed(qwen);
    // Each file is valid by itself; 9,000 above 10 shows up after merging, so the order of the
    // bounds has to be checked on the combined result.
    crossed.add("processor_config.json", R"({"min_pixels":9000})");
    crossed.add("preprocessor_config.json", R"({"max_pixels":10})");
    cfg = crossed.parse();
    EXPECT_EQ(cfg.min_pixels, 0u);
    EXPECT_EQ(cfg.max_pixels, 0u);

    Folder text_only(R"({"model_type":"llama"})");
    // Without a vision model the pixel bounds stay at 0, even if the folder has an image processor
    // file.
    text_only.add("preprocessor_config.json", R"({"min_pixels":3136})");
    EXPECT_EQ(text_only.parse().min_pixels, 0u);
}

// Encodes each marker to one id per character, like a tokenizer without merges.
base::Result<std::vector<std::uint32_t>> perCharacter(std::string_view text) {
    std::vector<std::uint32_t> ids;
    for (char c : text) ids.push_back(static_cast<unsigned char>(c));
    return ids;
}

TEST(UserTurnMarker, OpenerOrderAndCap) {
    std::string seen;
    // Stores the marker text it is given and returns three fixed ids, so the choice of marker is
    // checked apart from real tokenizing.
    auto recording = [&](std::string_view text) -> base::Result<std::vector<std::uint32_t>> {
        seen = std::string(text);
        return std::vector<std::uint32_t>{7, 8, 9};
    };
    model::ModelConfig cfg;
    // The template holds two openers, and the later one in the text is chosen: a fixed order of
    // preference decides, not the position.
    ASSERT_TRUE(cfg.populateUserTurnMarker(recording, "{{'<|im_start|>'}} ... <start_of_turn>"));
    EXPECT_EQ(seen, "<start_of_turn>user\n");
    EXPECT_EQ(cfg.user_turn_count, 3);
    EXPECT_EQ(cfg.user_turn_ids[2], 9u);

    ASSERT_TRUE(cfg.populateUserTurnMarker(recording, "<|start_header_id|>"));
    EXPECT_EQ(seen, "<|start_header_id|>user<|end_header_id|>\n\n");

    // "<|im_start|>user\n" is 17 characters: over the cap of 16, so nothing changes.
    model::ModelConfig capped;
    testing::internal::CaptureStderr();
    // A marker that is too long is not an error: the call succeeds, logs a line and leaves the
    // config as it was.
    ASSERT_TRUE(capped.populateUserTurnMarker(perCharacter, "<|im_start|>"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(capped.user_turn_count, 0);
    EXPECT_NE(log.find("user turn marker '<|im_start|>user\n' encoded to 17 tokens (cap 16); skipping"),
              std::string::npos);

    // No opener: the encoder is never called.
    seen.clear();
    ASSERT_TRUE(cfg.populateUserTurnMarker(recording, "{{ messages }}"));
    EXPECT_TRUE(seen.empty());

    auto failing = [](std::string_view) -> base::Result<std::vector<std::uint32_t>> { return base::fail("Bad"); };
    // An error from the encoder is passed on to the caller unchanged.
    EXPECT_EQ(cfg.populateUserTurnMarker(failing, "<|turn>").error().name, "Bad");
}


TEST(UserTurnMarker, RealChatTemplates) {
    struct Case {
        const char* file;
        const char* marker;  // empty: no opener, nothing encoded
    };
    const Case cases[] = {
        {"gemma4.jinja", "<|turn>user\n"},
        {"google-gemma-2-2b-it.jinja", "<start_of_turn>user\n"},
        {"Qwen-Qwen3-0.6B.jinja", "<|im_start|>user\n"},
        {"meta-llama-Llama-3.1-8B-Instruct.jinja", "<|start_header_id|>user<|end_header_id|>\n\n"},
        {"openai-gpt-oss-120b.jinja", "<|start|>user<|message|>"},
        {"mistralai-Mistral-Nemo-Instruct-2407.jinja", ""},
    };
    for (const Case& c : cases) {
        std::string templ = fixtures::readFile(fs::path(VANTOR_TEST_DATA_DIR) / "chat-templates" / c.file);
        // An empty template has no opener and would wrongly satisfy the row with the empty marker,
        // so the test stops here first.
        ASSERT_FALSE(templ.empty()) << c.file;
        std::string seen;
        // Each row gets its own config and seen string, so a count of 0 cannot be confused with
        // ids left over from the row before.
        model::ModelConfig cfg;
        auto result = cfg.populateUserTurnMarker(
            [&](std::string_view text) -> base::Result<std::vector<std::uint32_t>> {
                seen = std::string(text);
                return std::vector<std::uint32_t>{1, 2};
            },
            templ);
        ASSERT_TRUE(result);
        EXPECT_EQ(seen, c.marker) << c.file;
        // The encoder returns two ids, so the count is 2 if it ran and 0 if no opener was found.
        EXPECT_EQ(cfg.user_turn_count, seen.empty() ? 0 : 2) << c.file;
    }
}

}  // namespace model_companion_test
