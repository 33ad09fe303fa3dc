// The LoRA training configuration record: its enumerations, presets,
// derived values and JSON file.
#include "core/lora_training_config.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <limits>
#include <map>

#include "core/file_url.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"

namespace lora_training_config_test {

using namespace lora_training_config;
using Prompt = LoRATrainingConfig::ValidationPromptConfig;

// A record with every optional present and every value off its preset.
LoRATrainingConfig fullRecord(const std::filesystem::path& root) {
    LoRATrainingConfig c = LoRATrainingConfig::quality32GB(root / "data set é", root / "out", "sks");
    c.validationDatasetPath = root / "held out";
    c.captionExtension = "jsonl";
    c.enableBucketing = true;
    c.bucketResolutions = {256, 1024};
    c.shuffleDataset = false;
    c.captionDropoutRate = 0.1f;
    c.controlPath = root / "control";
    c.controlDropout = 0.3f;
    c.dropout = 0.05f;
    c.targetLayers = LoRATargetLayers::all;
    c.learningRate = 3e-5f;
    c.epochs = 7;
    c.maxSteps = 1234;
    c.warmupSteps = 17;
    c.lrScheduler = LRSchedulerType::cosineWithRestarts;
    c.weightDecay = 0.02f;
    c.adamBeta1 = 0.85f;
    c.adamBeta2 = 0.9995f;
    c.adamEpsilon = 1.17549435e-38f;
    c.maxGradNorm = 3.4028235e38f;
    c.timestepSampling = TimestepSampling::balanced;
    c.logitNormalMean = -0.25f;
    c.logitNormalStd = 1e-45f;
    c.fluxShiftValue = 3.1f;
    c.lossWeighting = LossWeighting::bellShaped;
    c.diffOutputPreservation = false;
    c.diffOutputPreservationClass = "dog";
    c.diffOutputPreservationMultiplier = 0.7f;
    c.diffOutputPreservationEveryNSteps = 3;
    c.gradientCheckpointing = false;
    c.cacheLatents = false;
    c.cacheTextEmbeddings = false;
    c.cpuOffloadTextEncoder = true;
    c.compileTraining = true;
    c.mixedPrecision = false;
    c.saveEveryNSteps = 250;
    c.keepOnlyLastNCheckpoints = 4;
    c.generateLearningCurve = false;
    c.learningCurveSmoothingWindow = 9;
    c.validationPrompt = "a photo of sks";
    c.validationPrompts = {Prompt{"one", true, false, true, 18446744073709551615ull, root / "ref.png"},
                           Prompt{"two", false, true, false, std::nullopt, std::nullopt}};
    c.validationEveryNSteps = 100;
    c.numValidationImages = 2;
    c.validationSeed = 42;
    c.validationWidth = 640;
    c.validationHeight = 480;
    c.validationSteps = 20;
    c.logEveryNSteps = 5;
    c.evalEveryNSteps = 6;
    c.verbose = true;
    c.enableEarlyStopping = true;
    c.earlyStoppingPatience = 8;
    c.earlyStoppingMinDelta = 0.001f;
    c.earlyStoppingOnOverfit = true;
    c.earlyStoppingMaxValGap = 0.75f;
    c.earlyStoppingGapPatience = 4;
    c.earlyStoppingOnValStagnation = false;
    c.earlyStoppingMinValImprovement = 0.2f;
    c.earlyStoppingValStagnationPatience = 5;
    c.useEMA = false;
    c.emaDecay = 0.999f;
    c.resumeFromCheckpoint = root / "out" / "checkpoint-500";
    return c;
}

// The record's Float fields by key, as the full record holds them.
std::map<std::string, float> floatFields(const LoRATrainingConfig& c) {
    return {{"captionDropoutRate", c.captionDropoutRate},
            {"controlDropout", c.controlDropout},
            {"alpha", c.alpha},
            {"dropout", c.dropout},
            {"learningRate", c.learningRate},
            {"weightDecay", c.weightDecay},
            {"adamBeta1", c.adamBeta1},
            {"adamBeta2", c.adamBeta2},
            {"adamEpsilon", c.adamEpsilon},
            {"maxGradNorm", c.maxGradNorm},
            {"logitNormalMean", c.logitNormalMean},
            {"logitNormalStd", c.logitNormalStd},
            {"fluxShiftValue", c.fluxShiftValue},
            {"diffOutputPreservationMultiplier", c.diffOutputPreservationMultiplier},
            {"earlyStoppingMinDelta", c.earlyStoppingMinDelta},
            {"earlyStoppingMaxValGap", c.earlyStoppingMaxValGap},
            {"earlyStoppingMinValImprovement", c.earlyStoppingMinValImprovement},
            {"emaDecay", c.emaDecay}};
}

base::Result<LoRATrainingConfig> decode(const nlohmann::json& json) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "config.json", json.dump());
    return LoRATrainingConfig::load(dir / "config.json");
}

nlohmann::json savedJson(const LoRATrainingConfig& c) {
    auto json = c.toJson();
    EXPECT_TRUE(json) << json.error().text();
    return json ? *json : nlohmann::json();
}

TEST(LoRATrainingConfig, SaveAndLoadKeepEveryField) {
    fixtures::TempDir dir;
    const LoRATrainingConfig record = fullRecord(dir.path());
    ASSERT_TRUE(record.save(dir / "config.json"));
    auto loaded = LoRATrainingConfig::load(dir / "config.json");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, record);
    EXPECT_EQ(loaded->datasetPath, dir.path() / "data set é");
    EXPECT_EQ(savedJson(record).size(), 71u);

    // Python's own reader: the keys of every object in ascending order, and
    // each Float the same 32-bit value.
    const std::string script = R"(
import json, struct, sys
def check(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys): sys.exit("unsorted: %s" % keys)
    return dict(pairs)
data = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=check)
for key, value in sorted(data.items()):
    if isinstance(value, float): print(key, struct.pack("<f", value).hex())
print("datasetPath", data["datasetPath"])
)";
    fixtures::writeFile(dir / "check.py", script);
    auto outcome = fixtures::runProcess("/usr/bin/python3", {(dir / "check.py").string(), (dir / "config.json").string()},
                                        {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::string expected;
    for (const auto& [key, value] : floatFields(record)) {
        char hex[16];
        const std::uint32_t bits = std::byteswap(std::bit_cast<std::uint32_t>(value));
        std::snprintf(hex, sizeof hex, "%08x", bits);
        expected += key + " " + hex + "\n";
    }
    expected += "datasetPath file://" + dir.path().string() + "/data%20set%20%C3%A9\n";
    EXPECT_EQ(outcome.out, expected);
}

TEST(LoRATrainingConfig, FileFormOfAPreset) {
    const auto record = LoRATrainingConfig::minimal8GB("/data/cats", "/runs/cats", std::nullopt);
    const nlohmann::json json = savedJson(record);
    for (const char* key : {"maxSteps", "triggerWord", "resumeFromCheckpoint", "validationDatasetPath", "controlPath",
                            "diffOutputPreservationClass", "validationPrompt", "validationSeed"})
        EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(json.size(), 63u);
    EXPECT_EQ(json["datasetPath"], "file:///data/cats");
    EXPECT_EQ(json["lrScheduler"], "cosine");
    EXPECT_EQ(json["quantization"], "nf4");
    EXPECT_EQ(json["validationPrompts"], nlohmann::json::array());
    EXPECT_EQ(json["bucketResolutions"], (nlohmann::json{512, 768, 1024}));
    // Shortest forms that read back as the same 32-bit values.
    const std::string text = json.dump();
    for (const char* form : {"\"adamEpsilon\":1e-08", "\"learningRate\":0.0001", "\"dropout\":0.0",
                             "\"adamBeta2\":0.999", "\"alpha\":8.0"})
        EXPECT_NE(text.find(form), std::string::npos) << form;

    auto prompt = savedJson([] {
        auto c = LoRATrainingConfig::minimal8GB("/d", "/o", "t");
        c.validationPrompts = {Prompt{"p", true, false, true, std::nullopt, std::nullopt}};
        return c;
    }())["validationPrompts"][0];
    EXPECT_EQ(prompt, (nlohmann::json{{"prompt", "p"}, {"is_512", true}, {"is_1024", false}, {"apply_trigger", true}}));
}

TEST(LoRATrainingConfig, ReadingFailsOnMissingKeysAndUnknownTexts) {
    const nlohmann::json good = savedJson(fullRecord("/r"));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        bool loads;
    };
    const std::vector<Case> cases{
        {"no useEMA", [](nlohmann::json& j) { j.erase("useEMA"); }, false},
        {"null useEMA", [](nlohmann::json& j) { j["useEMA"] = nullptr; }, false},
        {"no maxSteps", [](nlohmann::json& j) { j.erase("maxSteps"); }, true},
        {"null triggerWord", [](nlohmann::json& j) { j["triggerWord"] = nullptr; }, true},
        {"unknown key", [](nlohmann::json& j) { j["somethingElse"] = 3; }, true},
        {"bell-shaped", [](nlohmann::json& j) { j["lossWeighting"] = "bell-shaped"; }, false},
        {"Cosine", [](nlohmann::json& j) { j["lrScheduler"] = "Cosine"; }, false},
        {"is512", [](nlohmann::json& j) { j["validationPrompts"][1].erase("is_512"); j["validationPrompts"][1]["is512"] = true; }, false},
        {"prompt seed null", [](nlohmann::json& j) { j["validationPrompts"][0]["seed"] = nullptr; }, true},
        {"rank as text", [](nlohmann::json& j) { j["rank"] = "32"; }, false},
        {"rank 2.5", [](nlohmann::json& j) { j["rank"] = 2.5; }, false},
        {"negative seed", [](nlohmann::json& j) { j["validationSeed"] = -1; }, false},
        {"path not a URL", [](nlohmann::json& j) { j["outputPath"] = "/plain/path"; }, false},
        {"bad escape", [](nlohmann::json& j) { j["outputPath"] = "file:///a%2"; }, false},
        {"raw space", [](nlohmann::json& j) { j["outputPath"] = "file:///a b"; }, false},
        {"localhost URL", [](nlohmann::json& j) { j["outputPath"] = "file://localhost/a%20b/"; }, true},
        {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }, false},
    };
    for (const Case& c : cases) {
        nlohmann::json json = good;
        c.edit(json);
        auto loaded = decode(json);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (!loaded) {
            EXPECT_EQ(loaded.error().name, "decodingError") << c.name;
        }
    }
    auto noMaxSteps = good;
    noMaxSteps.erase("maxSteps");
    EXPECT_EQ(decode(noMaxSteps)->maxSteps, std::nullopt);
    auto output = good;
    output["outputPath"] = "file://localhost/a%20b/";
    EXPECT_EQ(decode(output)->outputPath, "/a b/");
    auto layers = good;
    layers["targetLayers"] = "attention_output";
    EXPECT_EQ(decode(layers)->targetLayers, LoRATargetLayers::attentionOutput);
    EXPECT_EQ(LoRATrainingConfig::load("/nonexistent/config.json").error().name, "fileReadError");
}

TEST(LoRATrainingConfig, NonFiniteFloatFailsSaveAndKeepsTheFile) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "config.json", "earlier");
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto record = LoRATrainingConfig::balanced16GB("/d", "/o", "t");
        record.alpha = bad;
        auto saved = record.save(dir / "config.json");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().name, "encodingError");
        EXPECT_EQ(fixtures::readFile(dir / "config.json"), "earlier");
    }
    EXPECT_EQ(LoRATrainingConfig::minimal8GB("/d", "/o", "t").save(dir / "missing" / "c.json").error().name,
              "fileWriteError");
}

TEST(LoRATrainingConfig, PresetsAndDerivedValues) {
    const auto minimal = LoRATrainingConfig::minimal8GB("/d", "/o", "sks");
    const auto balanced = LoRATrainingConfig::balanced16GB("/d", "/o", "sks");
    const auto quality = LoRATrainingConfig::quality32GB("/d", "/o", "sks");
    struct Row {
        const LoRATrainingConfig& c;
        std::int64_t imageSize, rank;
        float alpha;
        LoRATargetLayers layers;
        std::int64_t batch, accumulation, effective;
        TrainingQuantization quantization;
    };
    for (const Row& r : {Row{minimal, 512, 8, 8.0f, LoRATargetLayers::attention, 1, 1, 1, TrainingQuantization::nf4},
                         Row{balanced, 512, 16, 16.0f, LoRATargetLayers::attentionOutput, 1, 2, 2, TrainingQuantization::int8},
                         Row{quality, 1024, 32, 32.0f, LoRATargetLayers::attentionFFN, 2, 2, 4, TrainingQuantization::bf16}}) {
        EXPECT_EQ(r.c.imageSize, r.imageSize);
        EXPECT_EQ(r.c.rank, r.rank);
        EXPECT_EQ(r.c.alpha, r.alpha);
        EXPECT_EQ(r.c.targetLayers, r.layers);
        EXPECT_EQ(r.c.batchSize, r.batch);
        EXPECT_EQ(r.c.gradientAccumulationSteps, r.accumulation);
        EXPECT_EQ(r.c.effectiveBatchSize(), r.effective);
        EXPECT_EQ(r.c.quantization, r.quantization);
        EXPECT_EQ(r.c.triggerWord, "sks");
        EXPECT_EQ(r.c.scale(), 1.0f);
    }
    // Apart from the seven preset-specific fields the presets agree.
    auto aligned = quality;
    aligned.imageSize = minimal.imageSize;
    aligned.rank = minimal.rank;
    aligned.alpha = minimal.alpha;
    aligned.targetLayers = minimal.targetLayers;
    aligned.batchSize = minimal.batchSize;
    aligned.gradientAccumulationSteps = minimal.gradientAccumulationSteps;
    aligned.quantization = minimal.quantization;
    EXPECT_EQ(aligned, minimal);
    EXPECT_EQ(minimal.adamEpsilon, 1e-8f);
    EXPECT_EQ(minimal.emaDecay, 0.99f);
    EXPECT_TRUE(minimal.useEMA);

    auto c = minimal;
    c.rank = 8;
    c.alpha = 16.0f;
    EXPECT_EQ(c.scale(), 2.0f);
    c.controlDropout = 0.5f;
    EXPECT_FALSE(c.isImageToImage());
    c.controlPath = "/does/not/exist";
    EXPECT_TRUE(c.isImageToImage());
}

TEST(LoRATrainingConfig, Enumerations) {
    EXPECT_EQ(TrainingQuantization(TrainingQuantization::int4).bits(), 4);
    EXPECT_EQ(TrainingQuantization(TrainingQuantization::nf4).bits(), 4);
    EXPECT_EQ(TrainingQuantization(TrainingQuantization::int8).bits(), 8);
    EXPECT_EQ(TrainingQuantization(TrainingQuantization::bf16).bits(), 16);
    EXPECT_EQ(TrainingQuantization(TrainingQuantization::nf4).displayName(), "NF4 quantized (QLoRA)");
    for (LoRATargetLayers layers : LoRATargetLayers::allCases()) {
        EXPECT_TRUE(layers.includesDoubleAttention() && layers.includesSingleAttention() &&
                    layers.includesOutputProjections());
        EXPECT_EQ(LoRATargetLayers::fromRawValue(layers.rawValue()), layers);
    }
    EXPECT_FALSE(LoRATargetLayers(LoRATargetLayers::attentionOutput).includesFFN());
    EXPECT_TRUE(LoRATargetLayers(LoRATargetLayers::all).includesFFN());
    EXPECT_EQ(LRSchedulerType::fromRawValue("cosine_with_restarts"), LRSchedulerType::cosineWithRestarts);
    for (const char* text : {"Cosine", "Cosine annealing", "Constant", ""})
        EXPECT_EQ(LRSchedulerType::fromRawValue(text), std::nullopt) << text;
    EXPECT_EQ(TimestepSampling::allCases().back(), TimestepSampling::balanced);
    EXPECT_EQ(TimestepSampling(TimestepSampling::logitNormal).displayName(), "Logit-Normal (detail focus)");
    EXPECT_EQ(LossWeighting::fromRawValue("bell_shaped"), LossWeighting::bellShaped);
    EXPECT_NE(LossWeighting(LossWeighting::bellShaped).displayName().find("Bell-shaped"), std::string_view::npos);
}

TEST(FileURL, PathsRoundTripPercentEncoded) {
    for (const char* path : {"/", "/tmp/a b", "/données/é.png", "/x/%41?#[]", "/a/b/"}) {
        const std::string url = file_url::fileURL(path);
        EXPECT_TRUE(url.starts_with("file:///")) << url;
        EXPECT_EQ(url.find(' '), std::string::npos) << url;
        EXPECT_EQ(file_url::pathOfFileURL(url), std::filesystem::path(path)) << url;
    }
    EXPECT_EQ(file_url::fileURL("/tmp/a b/é"), "file:///tmp/a%20b/%C3%A9");
    EXPECT_EQ(file_url::fileURL("rel"), "file://" + (std::filesystem::current_path() / "rel").string());
    for (const char* bad : {"", "/tmp/x", "http://host/x", "file://host/x", "file:///a%zz", "file:///a%00b", "file:///a%"})
        EXPECT_EQ(file_url::pathOfFileURL(bad), std::nullopt) << bad;
}

// A configuration whose folders exist, so that only the edited value fails.
LoRATrainingConfig checkable(const fixtures::TempDir& dir) {
    std::filesystem::create_directories(dir / "data");
    return LoRATrainingConfig::balanced16GB(dir / "data", dir / "out", "sks");
}

TEST(LoRATrainingConfigChecks, FirstFailingCheckIsReported) {
    fixtures::TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::function<void(LoRATrainingConfig&)> edit;
        const char* name;  // empty: passes
        std::string description;
    };
    const std::vector<Case> cases{
        {[](auto& c) { c.rank = 1; }, "", ""},
        {[](auto& c) { c.rank = 256; }, "", ""},
        {[](auto& c) { c.rank = 0; }, "invalidRank", "Invalid LoRA rank 0. Must be between 1 and 256."},
        {[](auto& c) { c.rank = 257; }, "invalidRank", "Invalid LoRA rank 257. Must be between 1 and 256."},
        {[](auto& c) { c.alpha = 0; }, "invalidAlpha", "Invalid LoRA alpha 0.0. Must be positive."},
        {[](auto& c) { c.alpha = -2.5f; }, "invalidAlpha", "Invalid LoRA alpha -2.5. Must be positive."},
        {[&](auto& c) { c.alpha = nan; }, "invalidAlpha", "Invalid LoRA alpha nan. Must be positive."},
        {[](auto& c) { c.learningRate = 1.0f; }, "invalidLearningRate",
         "Invalid learning rate 1.0. Must be between 0 and 1."},
        {[](auto& c) { c.learningRate = 0.0f; }, "invalidLearningRate",
         "Invalid learning rate 0.0. Must be between 0 and 1."},
        {[](auto& c) { c.learningRate = 0.9999f; }, "", ""},
        {[](auto& c) { c.learningRate = 1e-5f; }, "", ""},
        {[](auto& c) { c.batchSize = 0; }, "invalidBatchSize", "Invalid batch size 0. Must be at least 1."},
        {[](auto& c) { c.epochs = -1; }, "invalidEpochs", "Invalid epochs -1. Must be at least 1."},
        {[](auto& c) { c.imageSize = 256; }, "", ""},
        {[](auto& c) { c.imageSize = 2048; }, "", ""},
        {[](auto& c) { c.imageSize = 255; }, "invalidImageSize", "Invalid image size 255. Must be between 256 and 2048."},
        {[](auto& c) { c.imageSize = 2049; }, "invalidImageSize", "Invalid image size 2049. Must be between 256 and 2048."},
        {[&](auto& c) { c.controlPath = dir / "no control"; }, "controlPathNotFound",
         "Control images directory not found: " + (dir / "no control").string()},
        // The numbers are checked before the control folder.
        {[&](auto& c) { c.controlPath = dir / "no control"; c.rank = 0; }, "invalidRank",
         "Invalid LoRA rank 0. Must be between 1 and 256."},
        // The dataset is checked first.
        {[&](auto& c) { c.datasetPath = dir / "missing"; c.rank = 0; }, "datasetNotFound",
         "Dataset directory not found: " + (dir / "missing").string()},
        {[&](auto& c) { c.gradientAccumulationSteps = -3; c.warmupSteps = -1; }, "", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoRATrainingConfig c = checkable(dir);
        cases[i].edit(c);
        auto checked = c.validate();
        if (std::string(cases[i].name).empty()) {
            EXPECT_TRUE(checked) << i << ": " << checked.error().text();
        } else {
            ASSERT_FALSE(checked) << i;
            EXPECT_EQ(checked.error().name, cases[i].name) << i;
            EXPECT_EQ(checked.error().detail, cases[i].description) << i;
        }
    }
}

TEST(LoRATrainingConfigChecks, OutputFolderIsCreatedUnlessSomethingIsThere) {
    fixtures::TempDir dir;
    LoRATrainingConfig c = checkable(dir);
    c.outputPath = dir / "a" / "b" / "c";
    ASSERT_TRUE(c.validate());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));

    fixtures::writeFile(dir / "file", "kept");
    c.outputPath = dir / "file";
    EXPECT_TRUE(c.validate());
    EXPECT_EQ(fixtures::readFile(dir / "file"), "kept");

    // A dataset given as a regular file passes: only existence is tested.
    c.datasetPath = dir / "file";
    c.outputPath = dir / "file" / "below";
    auto blocked = c.validate();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().name, "fileSystemError");
}

TEST(LoRATrainingConfigChecks, MemoryEstimates) {
    using zedu2_config::Zedu2Model;
    const auto minimal = LoRATrainingConfig::minimal8GB("/d", "/o", std::nullopt);
    const auto balanced = LoRATrainingConfig::balanced16GB("/d", "/o", std::nullopt);
    const auto quality = LoRATrainingConfig::quality32GB("/d", "/o", std::nullopt);
    auto uncached = balanced;
    uncached.cacheLatents = false;
    uncached.cacheTextEmbeddings = false;
    struct Row {
        const LoRATrainingConfig& c;
        Zedu2Model model;
        float expected;
    };
    for (const Row& r : {Row{minimal, Zedu2Model::klein4B, 5.348f}, Row{balanced, Zedu2Model::klein4B, 7.396f},
                         Row{quality, Zedu2Model::dev, 40.592f}, Row{balanced, Zedu2Model::klein9B, 11.396f},
                         Row{uncached, Zedu2Model::klein9B, 18.396f}, Row{minimal, Zedu2Model::klein9BKV, 7.348f},
                         Row{balanced, Zedu2Model::dev, 19.396f}})
        EXPECT_FLOAT_EQ(r.c.estimateMemoryGB(r.model), r.expected) << r.model.rawValue();
    EXPECT_EQ(uncached.estimateMemoryGB(Zedu2Model::klein9B) - balanced.estimateMemoryGB(Zedu2Model::klein9B), 7.0f);

    // The fit test is inclusive.
    auto whole = minimal;
    whole.rank = 0;
    whole.imageSize = 0;
    EXPECT_EQ(whole.estimateMemoryGB(Zedu2Model::klein4B), 4.0f);
    EXPECT_TRUE(whole.canFitInMemory(Zedu2Model::klein4B, 4));
    EXPECT_FALSE(whole.canFitInMemory(Zedu2Model::klein4B, 3));
}

TEST(LoRATrainingConfigChecks, AdviceForRunsThatDoNotFit) {
    using zedu2_config::Zedu2Model;
    auto heavy = LoRATrainingConfig::quality32GB("/d", "/o", std::nullopt);
    heavy.gradientCheckpointing = false;
    heavy.cacheLatents = false;
    const std::vector<std::string> all{"Enable gradient checkpointing (saves ~30% memory)", "Use int8 or int4 quantization",
                                       "Enable latent caching (pre-encode with VAE)", "Reduce batch size to 1",
                                       "Reduce image size to 512x512", "Reduce LoRA rank to 16 or 8",
                                       "Target only attention layers"};
    EXPECT_EQ(heavy.suggestAdjustments(Zedu2Model::dev, 8), all);
    EXPECT_EQ(heavy.suggestAdjustments(Zedu2Model::dev, 1000), std::vector<std::string>{});
    heavy.quantization = TrainingQuantization::int8;
    EXPECT_EQ(heavy.suggestAdjustments(Zedu2Model::dev, 8)[1], "Use int4 or nf4 quantization");

    auto lean = LoRATrainingConfig::minimal8GB("/d", "/o", std::nullopt);
    lean.rank = 16;
    ASSERT_FALSE(lean.canFitInMemory(Zedu2Model::dev, 2));
    EXPECT_EQ(lean.suggestAdjustments(Zedu2Model::dev, 2), std::vector<std::string>{});
}

TEST(LoRATrainingConfigChecks, TrainingModuleFacts) {
    using zedu2_config::Zedu2Model;
    EXPECT_EQ(Training::version, "0.3.0");
    ASSERT_EQ(Training::features().size(), 14u);
    EXPECT_EQ(Training::features()[3], "Differential Output Preservation (DOP)");
    EXPECT_EQ(Training::features()[13], "TrainingObserver protocol for UI updates");
    EXPECT_EQ(Training::recommendedMemoryGB(Zedu2Model::dev, TrainingQuantization::bf16), 48);
    EXPECT_EQ(Training::recommendedMemoryGB(Zedu2Model::dev, TrainingQuantization::nf4), 18);
    EXPECT_EQ(Training::recommendedMemoryGB(Zedu2Model::klein4B, TrainingQuantization::int8), 12);
    EXPECT_EQ(Training::recommendedMemoryGB(Zedu2Model::klein9B, TrainingQuantization::int4), 12);
    for (TrainingQuantization q : TrainingQuantization::allCases()) {
        EXPECT_EQ(Training::recommendedMemoryGB(Zedu2Model::klein4BBase, q), 16);
        EXPECT_EQ(Training::recommendedMemoryGB(Zedu2Model::klein9BKV, q), 24);
    }
}

}  // namespace lora_training_config_test
