// The training configuration file: parsing, the key tree's defaults and
// command-line values, and the errors in their order. yaml-cpp reads the same
// files as an independent reader of the values.
#include "cli/yaml_config_parser.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace yaml_config_parser_test {

using yaml_config_parser::CLIOverrides;
using yaml_config_parser::MappedConfig;

// Writes YAML text to a temporary file, loads it and maps the result, together with command-line
// values, to a training configuration whose fields are then compared. There are two stages with
// separate failures: loading reports syntax and type errors as well as unreadable files, while
// mapping reports values that are not allowed and required paths that are absent. The mapping
// helper merges both into one result, so tests about loading failures call the loader directly.
// Mapping needs a dataset and an output path, from the file or the command line, so most short
// texts here rely on overrides that supply them.
struct Loaded {
    base::Result<yaml_config_parser::TrainingConfigYAML> yaml;
    std::filesystem::path file;
};

// The caller owns the folder and must keep it alive during the load. The file name is fixed, so a
// second call with the same folder overwrites the first text.
Loaded loadText(const fixtures::TempDir& dir, const std::string& text) {
    const auto file = dir / "run.yaml";
    fixtures::writeFile(file, text);
    return {yaml_config_parser::load(file.string()), file};
}

// Supplies the two required paths, so that a text without them can still be mapped. Tests about a
// missing path, or about paths written in the file, pass empty overrides instead.
CLIOverrides withPaths() {
    CLIOverrides overrides;
    overrides.dataset = "/data/set";
    overrides.output = "/data/out";
    return overrides;
}

// Leaving out the second argument supplies both paths; passing {} means no overrides at all, and
// mapping then fails unless the file names the paths itself.
base::Result<MappedConfig> mapText(const std::string& text, const CLIOverrides& overrides = withPaths()) {
    fixtures::TempDir dir;
    auto loaded = loadText(dir, text);
    // A loading failure is passed on under the mapping's result type, so callers see its name and
    // detail the same way as a mapping error.
    if (!loaded.yaml) return std::unexpected(loaded.yaml.error());
    return yaml_config_parser::toLoRATrainingConfig(*loaded.yaml, overrides);
}

TEST(YAMLConfigParser, EmptyMappingWithCommandLinePathsGivesTheRecordedDefaults) {
    // An explicit empty mapping is needed here: a file with no content at all is a parse error.
    auto mapped = mapText("{}\n");
    // The streamed detail is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(mapped) << mapped.error().detail;
    EXPECT_EQ(mapped->modelVariant, zedu2_config::Zedu2Model::klein4B);
    auto json = mapped->config.toJson();
    ASSERT_TRUE(json);
    std::ifstream recorded(VANTOR_TEST_DATA_DIR "/pictrel/yaml_default_training_config.json");
    ASSERT_TRUE(recorded);
    // Compares the whole JSON object, so a changed default, or a field added or removed on one
    // side, fails the test. The order of the keys does not matter.
    EXPECT_EQ(*json, nlohmann::json::parse(recorded));
}

TEST(YAMLConfigParser, ErrorsComeInTheirOrder) {
    CLIOverrides dataset_only;
    dataset_only.dataset = "/data/set";
    struct Case {
        std::string text;
        CLIOverrides overrides;
        std::string name;
        std::string detail;
    };
    // The order shows where a text has two faults. With no overrides, "Klein-4b" is reported
    // rather than the missing dataset path, so model and quantization are checked before the
    // paths. With no paths and nothing else wrong, the dataset path is reported before the output
    // path. The names also show that case counts: "Klein-4b" and "Cosine" are refused.
    const std::vector<Case> cases = {
        {"{}\n", {}, "validationError", "Configuration validation error: Dataset path is required"},
        {"{}\n", dataset_only, "validationError", "Configuration validation error: Output path is required"},
        {"model:\n  name: Klein-4b\n", {}, "validationError", "Configuration validation error: Invalid model: Klein-4b"},
        {"model:\n  quantization: fp8\n", {}, "validationError",
         "Configuration validation error: Invalid quantization: fp8"},
        {"lora:\n  target_layers: everything\n", withPaths(), "validationError",
         "Configuration validation error: Invalid target layers: everything"},
        {"training:\n  lr_scheduler: Cosine\n", withPaths(), "validationError",
         "Configuration validation error: Invalid LR scheduler: Cosine"},
        // The scheduler step comes before the output path.
        {"training:\n  lr_scheduler: step\n", dataset_only, "validationError",
         "Configuration validation error: Invalid LR scheduler: step"},
    };
    for (const Case& c : cases) {
        auto mapped = mapText(c.text, c.overrides);
        ASSERT_FALSE(mapped) << c.text;
        EXPECT_EQ(mapped.error().name, c.name) << c.text;
        EXPECT_EQ(mapped.error().detail, c.detail) << c.text;
    }
}

TEST(YAMLConfigParser, TextsThatAreNotOneMappingDocumentFailToParse) {
    // The first five texts have no document, two documents, or a root that is not a mapping; the
    // sixth is broken syntax. The rest have a value of the wrong kind: 1 is not a boolean, 16.5 is
    // not an integer, and a seed cannot be negative. The rank 9223372036854775808 is 2^63, one
    // more than a signed 64-bit integer can hold. A list entry without its prompt text is refused
    // as well.
    const std::vector<std::string> texts = {
        "",
        "# only a comment\n",
        "model:\n  name: dev\n---\nlora:\n  rank: 8\n",
        "- model\n- lora\n",
        "just a word\n",
        "model: [unclosed\n",
        "memory:\n  cache_latents: 1\n",
        "model:\n  use_base: maybe\n",
        "lora:\n  rank: 16.5\n",
        "lora:\n  rank: 9223372036854775808\n",
        "lora:\n  alpha: lots\n",
        "lora: 5\n",
        "validation:\n  seed: -1\n",
        "validation:\n  prompts:\n    - is_512: true\n",
        "validation:\n  prompts: a prompt\n",
        "memory:\n  bucketing:\n    resolutions: [512, big]\n",
        "dataset:\n  path: [a, b]\n",
    };
    for (const std::string& text : texts) {
        fixtures::TempDir dir;
        auto loaded = loadText(dir, text);
        ASSERT_FALSE(loaded.yaml) << text;
        EXPECT_EQ(loaded.yaml.error().name, "parseError") << text;
        EXPECT_TRUE(loaded.yaml.error().detail.starts_with("Failed to parse YAML configuration: ")) << text;
        // The detail must stay on one line, even for syntax errors.
        EXPECT_EQ(loaded.yaml.error().detail.find('\n'), std::string::npos) << text;
    }
}

TEST(YAMLConfigParser, MissingFileAndFolderAreDifferentFailures) {
    fixtures::TempDir dir;
    const std::string missing = (dir / "nope.yaml").string();
    auto absent = yaml_config_parser::load(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().name, "fileNotFound");
    EXPECT_EQ(absent.error().detail, "Configuration file not found: " + missing);

    // The folder exists, so the failure must not claim that the file is missing; nor is it a parse
    // error, as there is no text to parse. The exact name is left open.
    auto folder = yaml_config_parser::load(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().name, "fileNotFound");
    EXPECT_NE(folder.error().name, "parseError");
    EXPECT_EQ(folder.error().detail.find("Configuration file not found"), std::string::npos);

    // The byte 0xE9 is "é" in Latin-1. In UTF-8 it would start a three-byte sequence, but a line
    // break follows, so the text is not valid UTF-8. This counts as a reading failure, not as a
    // parse error.
    fixtures::writeFile(dir / "latin1.yaml", "dataset:\n  path: caf\xe9\n");
    auto latin1 = yaml_config_parser::load((dir / "latin1.yaml").string());
    ASSERT_FALSE(latin1);
    EXPECT_NE(latin1.error().name, "parseError");
}

// The value read for one case and the independent reader's value of the key.
struct ValueCase {
    std::string text;
    std::string check;  // what is compared
};

TEST(YAMLConfigParser, ValuesFollowTheScalarRulesAndTheKeyTree) {
    using lora_training_config::LossWeighting;
    using lora_training_config::TimestepSampling;
    {
        // Yes, no, on and off are accepted as booleans besides true and false, in differing letter
        // case. The number 1 is not, as the list of parse failures shows.
        auto m = mapText("memory:\n  cache_latents: Yes\n  cache_text_embeddings: OFF\n  cpu_offload: on\n");
        ASSERT_TRUE(m) << m.error().detail;
        EXPECT_TRUE(m->config.cacheLatents);
        EXPECT_FALSE(m->config.cacheTextEmbeddings);
        EXPECT_TRUE(m->config.cpuOffloadTextEncoder);
    }
    {
        // An unquoted null or ~ leaves the trigger word unset, while the quoted "null" is a word
        // of four letters. A plain 123 is kept as text, because the key expects a string.
        auto absent = mapText("dataset:\n  trigger_word: null\n");
        ASSERT_TRUE(absent);
        EXPECT_FALSE(absent->config.triggerWord.has_value());
        auto tilde = mapText("dataset:\n  trigger_word: ~\n");
        ASSERT_TRUE(tilde);
        EXPECT_FALSE(tilde->config.triggerWord.has_value());
        auto text = mapText("dataset:\n  trigger_word: \"null\"\n");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->config.triggerWord, "null");
        auto number = mapText("dataset:\n  trigger_word: 123\n");
        ASSERT_TRUE(number);
        EXPECT_EQ(number->config.triggerWord, "123");
    }
    {
        // A misspelt section is ignored without an error, so the rank of 64 is lost and the
        // default of 16 stays.
        auto m = mapText("lorra:\n  rank: 64\n");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->config.rank, 16);
        EXPECT_FLOAT_EQ(m->config.alpha, 16.0f);
    }
    {
        // When alpha is not given it takes the value of the rank, and it does so after the command
        // line is applied: rank 32 gives alpha 32, but an override to 8 gives 8 for both. Setting
        // alpha earlier would leave it at 32.
        auto m = mapText("lora:\n  rank: 32\n");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->config.rank, 32);
        EXPECT_FLOAT_EQ(m->config.alpha, 32.0f);
        CLIOverrides overrides = withPaths();
        overrides.rank = 8;
        auto replaced = mapText("lora:\n  rank: 32\n", overrides);
        ASSERT_TRUE(replaced);
        EXPECT_EQ(replaced->config.rank, 8);
        EXPECT_FLOAT_EQ(replaced->config.alpha, 8.0f);
    }
    {
        // Number forms: +1_000 drops the sign and the underscore to give 1000, 0x10 is hexadecimal
        // 16, and both e and E mark an exponent. The whole number 8 is accepted for the fractional
        // alpha, and an explicit alpha is not replaced by the default rank of 16.
        auto m = mapText("training:\n  learning_rate: 1e-4\n  weight_decay: 2.5E-3\n  max_steps: +1_000\n"
                         "  warmup_steps: 0x10\nlora:\n  alpha: 8\n");
        ASSERT_TRUE(m) << m.error().detail;
        EXPECT_FLOAT_EQ(m->config.learningRate, 1e-4f);
        EXPECT_FLOAT_EQ(m->config.weightDecay, 2.5e-3f);
        EXPECT_EQ(m->config.maxSteps, 1000);
        EXPECT_EQ(m->config.warmupSteps, 16);
        EXPECT_FLOAT_EQ(m->config.alpha, 8.0f);
    }
    {
        // These two keys are lenient, unlike the scheduler and model names. Letter case is
        // ignored, a hyphen or an underscore may separate the words, and the unknown weighting
        // "snr" becomes none instead of an error.
        auto m = mapText("loss:\n  timestep_sampling: LOGIT-NORMAL\n  weighting: snr\n");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->config.timestepSampling, TimestepSampling::logitNormal);
        EXPECT_EQ(m->config.lossWeighting, LossWeighting::none);
        auto bell = mapText("loss:\n  timestep_sampling: Flux_Shift\n  weighting: Weighted\n");
        ASSERT_TRUE(bell);
        EXPECT_EQ(bell->config.timestepSampling, TimestepSampling::fluxShift);
        EXPECT_EQ(bell->config.lossWeighting, LossWeighting::bellShaped);
    }
    {
        // An empty section behaves like an absent one: averaging stays on until the file sets
        // enabled to false.
        for (const char* text : {"ema: {}\n", "{}\n"}) {
            auto m = mapText(text);
            ASSERT_TRUE(m);
            EXPECT_TRUE(m->config.useEMA) << text;
        }
        auto off = mapText("ema:\n  enabled: false\n");
        ASSERT_TRUE(off);
        EXPECT_FALSE(off->config.useEMA);
    }
    {
        // Asking for the base model does not change the variant when the name is dev. The guidance
        // key is accepted and does not stop the mapping.
        auto m = mapText("model:\n  name: dev\n  use_base: true\nvalidation:\n  guidance: 3.5\n");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->modelVariant, zedu2_config::Zedu2Model::dev);
    }
}

TEST(YAMLConfigParser, ValidationPromptListRules) {
    // A single prompt becomes a list of one entry, rendered at both sizes and with the trigger
    // applied. These defaults differ from those of a listed entry, where the 1024 size is off
    // unless requested.
    auto single = mapText("dataset:\n  trigger_word: sks\nvalidation:\n  prompt: a cat\n");
    ASSERT_TRUE(single);
    ASSERT_EQ(single->config.validationPrompts.size(), 1u);
    const auto& only = single->config.validationPrompts[0];
    EXPECT_EQ(only.prompt, "a cat");
    EXPECT_TRUE(only.is512);
    EXPECT_TRUE(only.is1024);
    EXPECT_TRUE(only.applyTrigger);
    EXPECT_FALSE(only.seed.has_value());
    EXPECT_EQ(single->config.validationPrompt, "a cat");

    // An explicit empty list wins over the single prompt: no entry is made from "a cat", although
    // the text itself is still kept in its own field.
    auto emptied = mapText("validation:\n  prompt: a cat\n  prompts: []\n");
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->config.validationPrompts.empty());
    EXPECT_EQ(emptied->config.validationPrompt, "a cat");

    // A list with entries also wins, so the single prompt adds no third entry. The second entry
    // sets each option, to show that none of them falls back to its default.
    auto listed = mapText(
        "validation:\n  prompt: ignored in the list\n  prompts:\n"
        "    - prompt: first\n"
        "    - {prompt: second, is_512: no, is_1024: yes, apply_trigger: false, seed: 7, "
        "reference_image: ref.png}\n");
    ASSERT_TRUE(listed) << listed.error().detail;
    ASSERT_EQ(listed->config.validationPrompts.size(), 2u);
    // The first entry gives just its text, so it shows the defaults of a listed prompt: 512 on,
    // 1024 off, trigger applied.
    const auto& first = listed->config.validationPrompts[0];
    EXPECT_EQ(first.prompt, "first");
    EXPECT_TRUE(first.is512);
    EXPECT_FALSE(first.is1024);
    EXPECT_TRUE(first.applyTrigger);
    const auto& second = listed->config.validationPrompts[1];
    EXPECT_FALSE(second.is512);
    EXPECT_TRUE(second.is1024);
    EXPECT_FALSE(second.applyTrigger);
    EXPECT_EQ(second.seed, 7u);
    // The reference picture's relative path is resolved against the working folder, as the dataset
    // and output paths are.
    EXPECT_EQ(second.referenceImage, std::filesystem::current_path() / "ref.png");

    // The command-line prompt replaces the file's prompt before the one-entry list is built, so
    // the list holds the new text and not both.
    CLIOverrides overrides = withPaths();
    overrides.validationPrompt = "from the command line";
    auto replaced = mapText("validation:\n  prompt: a cat\n", overrides);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->config.validationPrompts.size(), 1u);
    EXPECT_EQ(replaced->config.validationPrompts[0].prompt, "from the command line");
}

TEST(YAMLConfigParser, RelativePathsResolveAgainstTheWorkingFolder) {
    fixtures::TempDir dir;
    // The file sits in a subfolder of a temporary folder, so its own folder and the working folder
    // differ. Resolving against the file's location would give other paths and fail the checks
    // below.
    fixtures::writeFile(dir / "deep" / "run.yaml", "dataset:\n  path: pics\ncheckpoints:\n  output: out/run\n");
    auto yaml = yaml_config_parser::load((dir / "deep" / "run.yaml").string());
    ASSERT_TRUE(yaml);
    // Empty overrides suffice, because the file itself names both required paths.
    auto mapped = yaml_config_parser::toLoRATrainingConfig(*yaml, {});
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->config.datasetPath, std::filesystem::current_path() / "pics");
    EXPECT_EQ(mapped->config.outputPath, std::filesystem::current_path() / "out/run");
}

// A full file read by both readers: each key the independent reader sees
// holds the value the configuration carries.
TEST(YAMLConfigParser, IndependentReaderSeesTheSameValues) {
    // The text sets nearly all keys to values that can be told apart from a default where one is
    // known here: rank 24 instead of 16, averaging off instead of on. A key that was not read
    // would thus show up as a mismatch. The seed 18446744073709551615 is 2^64 - 1, the largest
    // unsigned 64-bit value, and would not fit a signed integer.
    const std::string text =
        "model:\n  name: klein-9b\n  quantization: nf4\n"
        "lora:\n  rank: 24\n  alpha: 12.5\n  dropout: 0.05\n  target_layers: all\n"
        "dataset:\n  path: /d\n  trigger_word: ohwx\n  caption_format: caption\n  image_size: 768\n"
        "  control_dropout: 0.25\n"
        "training:\n  batch_size: 2\n  gradient_accumulation: 3\n  epochs: 4\n  max_steps: 50\n"
        "  warmup_steps: 5\n  learning_rate: 3e-4\n  weight_decay: 0.02\n  caption_dropout: 0.1\n"
        "  max_grad_norm: 0.5\n  lr_scheduler: cosine_with_restarts\n  eval_every_n_steps: 7\n"
        "  log_every_n_steps: 3\n"
        "loss:\n  logit_normal_mean: 0.5\n  logit_normal_std: 2.0\n  flux_shift: 3.0\n"
        "  diff_output_preservation: true\n  diff_output_preservation_class: person\n"
        "  diff_output_preservation_multiplier: 0.75\n  diff_output_preservation_every_n_steps: 4\n"
        "memory:\n  gradient_checkpointing: true\n  compile_training: true\n"
        "  bucketing:\n    enabled: true\n    resolutions: [256, 384]\n"
        "checkpoints:\n  output: /o\n  save_every: 25\n  keep_last: 2\n  learning_curve: false\n"
        "  learning_curve_smoothing: 5\n"
        "validation:\n  every_n_steps: 10\n  seed: 18446744073709551615\n  steps: 8\n  width: 512\n"
        "  height: 640\n"
        "ema:\n  enabled: false\n  decay: 0.995\n"
        "early_stop:\n  enabled: true\n  patience: 9\n  min_delta: 0.02\n  on_overfit: true\n  max_gap: 0.3\n"
        "  gap_patience: 4\n  on_val_stagnation: true\n  min_val_improvement: 0.2\n  val_patience: 6\n";
    auto mapped = mapText(text, {});
    ASSERT_TRUE(mapped) << mapped.error().detail;
    auto json = mapped->config.toJson();
    ASSERT_TRUE(json);
    // The model is checked on its own because the variant is returned beside the configuration and
    // not as one of its JSON fields.
    EXPECT_EQ(mapped->modelVariant, zedu2_config::Zedu2Model::klein9B);

    // File key → field of the configuration's JSON form.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"model.quantization", "quantization"}, {"lora.rank", "rank"}, {"lora.alpha", "alpha"},
        {"lora.dropout", "dropout"}, {"lora.target_layers", "targetLayers"},
        {"dataset.trigger_word", "triggerWord"}, {"dataset.caption_format", "captionExtension"},
        {"dataset.image_size", "imageSize"}, {"dataset.control_dropout", "controlDropout"},
        {"training.batch_size", "batchSize"}, {"training.gradient_accumulation", "gradientAccumulationSteps"},
        {"training.epochs", "epochs"}, {"training.max_steps", "maxSteps"},
        {"training.warmup_steps", "warmupSteps"}, {"training.learning_rate", "learningRate"},
        {"training.weight_decay", "weightDecay"}, {"training.caption_dropout", "captionDropoutRate"},
        {"training.max_grad_norm", "maxGradNorm"}, {"training.lr_scheduler", "lrScheduler"},
        {"training.eval_every_n_steps", "evalEveryNSteps"}, {"training.log_every_n_steps", "logEveryNSteps"},
        {"loss.logit_normal_mean", "logitNormalMean"}, {"loss.logit_normal_std", "logitNormalStd"},
        {"loss.flux_shift", "fluxShiftValue"}, {"loss.diff_output_preservation", "diffOutputPreservation"},
        {"loss.diff_output_preservation_class", "diffOutputPreservationClass"},
        {"loss.diff_output_preservation_multiplier", "diffOutputPreservationMultiplier"},
        {"loss.diff_output_preservation_every_n_steps", "diffOutputPreservationEveryNSteps"},
        {"memory.gradient_checkpointing", "gradientCheckpointing"}, {"memory.compile_training", "compileTraining"},
        {"checkpoints.save_every", "saveEveryNSteps"}, {"checkpoints.keep_last", "keepOnlyLastNCheckpoints"},
        {"checkpoints.learning_curve", "generateLearningCurve"},
        {"checkpoints.learning_curve_smoothing", "learningCurveSmoothingWindow"},
        {"validation.every_n_steps", "validationEveryNSteps"}, {"validation.seed", "validationSeed"},
        {"validation.steps", "validationSteps"}, {"validation.width", "validationWidth"},
        {"validation.height", "validationHeight"}, {"ema.enabled", "useEMA"}, {"ema.decay", "emaDecay"},
        {"early_stop.enabled", "enableEarlyStopping"}, {"early_stop.patience", "earlyStoppingPatience"},
        {"early_stop.min_delta", "earlyStoppingMinDelta"}, {"early_stop.on_overfit", "earlyStoppingOnOverfit"},
        {"early_stop.max_gap", "earlyStoppingMaxValGap"}, {"early_stop.gap_patience", "earlyStoppingGapPatience"},
        {"early_stop.on_val_stagnation", "earlyStoppingOnValStagnation"},
        {"early_stop.min_val_improvement", "earlyStoppingMinValImprovement"},
        {"early_stop.val_patience", "earlyStoppingValStagnationPatience"},
    };
    const YAML::Node independent = YAML::Load(text);
    for (const auto& [key, field] : keys) {
        // Splits at the first dot, so "lora.rank" becomes section "lora" and key "rank". This
        // works for keys one level deep; the nested bucketing values are compared after the loop.
        const auto dot = key.find('.');
        const YAML::Node value = independent[key.substr(0, dot)][key.substr(dot + 1)];
        // Stops at a table entry whose key is not a plain value in the text, so a wrong name in
        // the table cannot pass unnoticed.
        ASSERT_TRUE(value.IsScalar()) << key;
        const nlohmann::json& ours = json->at(field);
        // The type of our JSON value decides how the other reader converts its text. The unsigned
        // test must come before the integer one, because nlohmann::json also reports unsigned
        // numbers as integers; the seed of 2^64 - 1 would then be read as a signed value, which
        // cannot hold it.
        if (ours.is_boolean()) {
            EXPECT_EQ(ours.get<bool>(), value.as<bool>()) << key;
        } else if (ours.is_number_float()) {
            // Compared as float with a small tolerance, since a decimal such as 0.05 has no exact
            // binary form and may have passed through different precisions on the two sides.
            EXPECT_FLOAT_EQ(ours.get<float>(), value.as<float>()) << key;
        } else if (ours.is_number_unsigned()) {
            EXPECT_EQ(ours.get<std::uint64_t>(), value.as<std::uint64_t>()) << key;
        } else if (ours.is_number_integer()) {
            EXPECT_EQ(ours.get<std::int64_t>(), value.as<std::int64_t>()) << key;
        } else {
            EXPECT_EQ(ours.get<std::string>(), value.as<std::string>()) << key;
        }
    }
    // Compares the lists with their order, 256 before 384, which the scalar loop above cannot do.
    EXPECT_EQ(json->at("bucketResolutions").get<std::vector<std::int64_t>>(),
              independent["memory"]["bucketing"]["resolutions"].as<std::vector<std::int64_t>>());
    // The bucketing switch is nested one level deeper than the table's keys, so it is checked
    // directly on the configuration.
    EXPECT_TRUE(mapped->config.enableBucketing);
}

}  // namespace yaml_config_parser_test
