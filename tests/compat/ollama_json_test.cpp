// The Ollama dialect's small pieces: string escaping, model objects and their
// digest, the time text and model-name resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/ollama_json.h"

namespace ollama_json_test {

TEST(OllamaJson, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
        {"\f\b\x1f", R"("\u000c\u0008\u001f")"},
        {"line\r\nend", R"("line\r\nend")"},
        {"\x7f caf\xC3\xA9 \xFF", "\"\x7f caf\xC3\xA9 \xEF\xBF\xBD\""},  // broken UTF-8 becomes U+FFFD
    };
    for (const Case& c : cases) {
        std::string out;
        ollama::writeJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(OllamaJson, Iso8601Times) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // A negative time is held at the epoch. The leap-year cases are the two kinds of century: 2000
    // has a February 29, while in 2100 the millisecond after February 28 is already March 1. The
    // last case is the end of the four-digit years.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-5, "1970-01-01T00:00:00.000Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(ollama::formatIso8601(c.ms), c.text) << c.ms;
}

TEST(OllamaJson, QuantizationWordsInOrder) {
    struct Case {
        const char* name;
        const char* level;
    };
    // The result is a word from the name, not the whole suffix: "Q4_K_M" gives "Q4". With two
    // candidates one is chosen, "BF16" over "nvfp4". Spelling can be normalised, as "8BIT" gives
    // "8bit", and a "q" without digits gives nothing.
    const Case cases[] = {
        {"Qwen3-4B-BF16-nvfp4", "BF16"}, {"model-Q4_K_M.gguf", "Q4"}, {"gemma-3", ""},
        {"q8-4bit", "4bit"},             {"x-NVFP4", "NVFP4"},        {"m-8BIT", "8bit"},
        {"q", ""},                       {"Q8", "Q8"},
    };
    for (const Case& c : cases) EXPECT_EQ(ollama::quantizationLevelOf(c.name), c.level) << c.name;
}

TEST(OllamaJson, TagModelObjects) {
    http::ModelSummary model;
    model.name = "org/m-4bit";
    model.path = "/models/m.gguf";
    model.arch = "llama";
    model.bytesOnDisk = 42;
    const ollama::TagEntry entry = ollama::tagEntryOf(model);
    EXPECT_EQ(entry.format, "gguf");
    EXPECT_EQ(entry.family, "llama");

    std::string listed;
    // With the last argument false, expires_at and size_vram are left out. The digest is taken
    // from the name without ":latest", although both name members have the tag.
    ollama::writeTagModel(listed, entry, 0, false);
    const std::string digest = ollama::sha256Hex("org/m-4bit");
    EXPECT_EQ(listed, "{\"name\":\"org/m-4bit:latest\",\"model\":\"org/m-4bit:latest\","
                      "\"modified_at\":\"1970-01-01T00:00:00.000Z\",\"size\":42,\"digest\":\"" + digest +
                      "\",\"details\":{\"parent_model\":\"\",\"format\":\"gguf\",\"family\":\"llama\","
                      "\"families\":[\"llama\"],\"parameter_size\":\"\",\"quantization_level\":\"4bit\"}}");
    std::string running;
    // The running form adds its two members at the end, so checking the end of the text is enough;
    // the 77 passed in comes out as size_vram.
    ollama::writeTagModel(running, entry, 77, true);
    EXPECT_TRUE(running.ends_with("\"4bit\"},\"expires_at\":\"9999-01-01T00:00:00.000Z\",\"size_vram\":77}")) << running;

    // The digest is the standard SHA-256 of the name alone.
    EXPECT_EQ(ollama::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string tagged;
    // The tag is added even when the name already has a colon.
    ollama::writeTaggedName(tagged, "a:b");
    EXPECT_EQ(tagged, "\"a:b:latest\"");

    // A relative folder has no time; a model without anything known is of the "unknown" family.
    http::ModelSummary bare;
    bare.name = "x";
    bare.path = "models/x";
    const ollama::TagEntry bareEntry = ollama::tagEntryOf(bare);
    EXPECT_EQ(bareEntry.format, "safetensors");
    EXPECT_EQ(bareEntry.modifiedMs, 0);
    EXPECT_EQ(bareEntry.family, "unknown");
}

TEST(OllamaJson, NameResolution) {
    struct Case {
        const char* name;
        std::vector<std::string_view> candidates;
        int chosen;  // -1: none
    };
    // Case is ignored, but an exact spelling wins over one that differs in case. A whole last part
    // wins over a partial one, so "QWEN3" picks "org/qwen3" and not "Qwen3-8B". Two equal matches
    // give none rather than a guess. A tag is cut off when the full name is not found, and
    // ":latest" leaves nothing to look for. "8b" finds "qwen3-8b", but "b" finds nothing although
    // both names contain one.
    const Case cases[] = {
        {"QWEN3", {"mlx-community/Qwen3-8B", "org/qwen3"}, 1},
        {"qwen3", {"a/qwen3", "b/qwen3"}, -1},
        {"qwen3:latest", {"org/qwen3"}, 0},
        {"org/model:8b", {"org/model"}, 0},
        {"x:1/y", {"x:1/y", "x"}, 0},
        {":latest", {"a"}, -1},
        {"ORG/MODEL", {"org/model-big", "org/model"}, 1},
        {"org/Model", {"org/model", "org/Model"}, 1},
        {"8b", {"org/qwen3-8b", "org/gemma"}, 0},
        {"b", {"org/qwen3-8b", "org/bert"}, -1},
    };
    for (const Case& c : cases) {
        auto chosen = ollama::resolveName(c.name, c.candidates);
        EXPECT_EQ(chosen ? static_cast<int>(*chosen) : -1, c.chosen) << c.name;
    }
}

TEST(OllamaJson, OnlyTheFirst128RegistryNamesTakePart) {
    std::vector<http::ModelSummary> models(130);
    // Counting from 1000 gives all names the same length, so none is the beginning of another and
    // only an exact match can succeed. Index 127 is "org/model-1127", the last one that takes
    // part; the two after it are not found even by their full names.
    for (std::size_t i = 0; i < models.size(); ++i) models[i].name = "org/model-" + std::to_string(1000 + i);
    EXPECT_EQ(ollama::resolveRegistryName("org/model-1127", models), "org/model-1127");
    EXPECT_EQ(ollama::resolveRegistryName("org/model-1128", models), "");
    EXPECT_EQ(ollama::resolveRegistryName("org/model-1129", models), "");
}

}  // namespace ollama_json_test
