// LoRA requests and their JSON files, scheduler overrides and summaries.
#include "core/lora_config.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace lora_config_test {

using lora_config::LoRAConfig;
using lora_config::LoRAInfo;
using lora_config::SchedulerOverrides;

// Goes through a real file so that the tests cover reading as well as parsing. The directory
// belongs to this call, so load must have taken everything it needs from the file by the time it
// returns.
base::Result<LoRAConfig> decode(const std::string& text) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "lora.json", text);
    return LoRAConfig::load(dir / "lora.json");
}

TEST(LoRAConfig, FilesDecodeWithOptionalFields) {
    // filePath is the one required key, and an unknown key such as other is ignored. An absent
    // scale stays absent: effectiveScale supplies 1.0 on reading and does not store it.
    auto minimal = decode(R"({"filePath": "/a/style.safetensors", "other": 1})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->filePath, "/a/style.safetensors");
    EXPECT_FALSE(minimal->scale);
    EXPECT_EQ(minimal->effectiveScale(), 1.0f);
    EXPECT_FALSE(minimal->activationKeyword);
    EXPECT_FALSE(minimal->schedulerOverrides);

    // An explicit null means the same as leaving the key out.
    auto nulls = decode(R"({"filePath": "x", "scale": null, "schedulerOverrides": null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->scale);
    EXPECT_FALSE(nulls->schedulerOverrides);

    // A scale of 0 is a real value that switches the adapter off. Treating it as absent would turn
    // it into the default 1.0. The integer 0 also shows that a float field accepts a JSON number
    // without a fraction.
    auto zero = decode(R"({"filePath": "x", "scale": 0})");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->effectiveScale(), 0.0f);

    // An empty object differs from null: the overrides exist but hold nothing, so callers need
    // hasOverrides and not just a presence check.
    auto empty = decode(R"({"filePath": "x", "schedulerOverrides": {}})");
    ASSERT_TRUE(empty && empty->schedulerOverrides);
    EXPECT_FALSE(empty->schedulerOverrides->hasOverrides());

    // hasOverrides goes by whether a field is present, not by its contents, so an empty sigma list
    // counts as an override.
    auto sigmas = decode(R"({"filePath": "x", "schedulerOverrides": {"customSigmas": []}})");
    ASSERT_TRUE(sigmas && sigmas->schedulerOverrides);
    EXPECT_TRUE(sigmas->schedulerOverrides->hasOverrides());
    EXPECT_EQ(sigmas->schedulerOverrides->customSigmas, std::vector<float>{});

    auto full = decode(R"({"filePath": "x", "scale": 0.8, "activationKeyword": "ink style",
        "schedulerOverrides": {"customSigmas": [1, 0.5, 0], "numSteps": 20, "guidance": 3.5}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->scale, 0.8f);
    EXPECT_EQ(full->activationKeyword, "ink style");
    EXPECT_EQ(full->schedulerOverrides, (SchedulerOverrides{std::vector<float>{1.0f, 0.5f, 0.0f}, 20, 3.5f}));
}

TEST(LoRAConfig, BadFilesAreDecodingErrors) {
    // The cases run from text that is not JSON, through JSON that is not an object and a missing
    // filePath, to wrong types at the top level and inside the overrides. The 2.5 for numSteps is
    // refused and not cut to 2, and one bad element in customSigmas fails the whole file.
    for (const char* text : {"not json", "[1, 2]", R"({"scale": 1})", R"({"filePath": 3})",
                             R"({"filePath": "x", "scale": "big"})", R"({"filePath": "x", "activationKeyword": 1})",
                             R"({"filePath": "x", "schedulerOverrides": []})",
                             R"({"filePath": "x", "schedulerOverrides": {"numSteps": 2.5}})",
                             R"({"filePath": "x", "schedulerOverrides": {"customSigmas": [1, "a"]}})"}) {
        auto decoded = decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().name, "decodingError") << text;
    }
    // A file that cannot be read has another error name than one that cannot be decoded.
    auto missing = LoRAConfig::load("/nonexistent/lora.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "fileReadError");
}

TEST(LoRAConfig, SavedFilesListKeysSortedAndLoadBackEqual) {
    fixtures::TempDir dir;
    // numSteps is left empty on purpose, to see what saving does with an absent field next to two
    // present ones.
    const LoRAConfig config{"/loras/ink.v2.safetensors", 0.8f, "ink",
                            SchedulerOverrides{std::vector<float>{1.0f, 0.25f}, std::nullopt, 4.0f}};
    ASSERT_TRUE(config.save(dir / "c.json"));
    const std::string text = fixtures::readFile(dir / "c.json");
    // Holds the offset at which each key first appears. The nested customSigmas and guidance can
    // follow the outer keys in one ascending list because schedulerOverrides sorts last on its
    // level.
    std::vector<std::size_t> positions;
    for (const char* key : {"\"activationKeyword\"", "\"filePath\"", "\"scale\"", "\"schedulerOverrides\"",
                            "\"customSigmas\"", "\"guidance\""})
        positions.push_back(text.find(key));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    EXPECT_EQ(text.find(std::string("\"numSteps\"")), std::string::npos) << "absent fields are left out";
    // The float nearest to 0.8, widened to double, would print as 0.800000011920929; the file must
    // show 0.8 followed directly by the comma.
    EXPECT_NE(text.find("0.8,"), std::string::npos) << "floats are written in their shortest form: " << text;
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
    auto back = LoRAConfig::load(dir / "c.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, config);
    // save does not create a missing parent directory; it reports failure.
    EXPECT_FALSE(config.save(dir / "missing" / "c.json"));
}

TEST(LoRAConfig, NamesScalesTargetsAndSizes) {
    EXPECT_EQ((LoRAConfig{"/a/b/style.safetensors"}).name(), "style");
    // Just the last extension is dropped, so ink.v2.safetensors keeps its inner dot and becomes
    // ink.v2.
    EXPECT_EQ((LoRAConfig{"/a/b/ink.v2.safetensors"}).name(), "ink.v2");
    EXPECT_EQ((LoRAConfig{"/a/b/plain"}).name(), "plain");
    EXPECT_EQ((LoRAConfig{"x", 0.8f}).effectiveScale(), 0.8f);

    EXPECT_EQ(LoRAInfo::TargetModel::fromRawValue("klein-4b"), LoRAInfo::TargetModel::klein4B);
    // The text unknown is a value of its own, while text that matches no value gives an empty
    // result. Matching is case-sensitive, so Klein-4B is not recognised.
    EXPECT_EQ(LoRAInfo::TargetModel::fromRawValue("unknown"), LoRAInfo::TargetModel::unknown);
    EXPECT_FALSE(LoRAInfo::TargetModel::fromRawValue("Klein-4B"));
    EXPECT_EQ(LoRAInfo::TargetModel(LoRAInfo::TargetModel::klein9B).rawValue(), "klein-9b");

    // A megabyte is 1024 · 1024 here: 262144 · 4 = 1048576 gives exactly 1.0, where a decimal
    // megabyte would give 1.048576.
    EXPECT_EQ((LoRAInfo{1, 4, 262144}).memorySizeMB(), 1.0f);
    EXPECT_EQ((LoRAInfo{}).memorySizeMB(), 0.0f);
    EXPECT_FALSE(SchedulerOverrides{}.hasOverrides());
    EXPECT_NE((SchedulerOverrides{std::vector<float>{1}}), (SchedulerOverrides{std::vector<float>{1, 2}}));
}

}  // namespace lora_config_test
