// train-lora up to the training run: the two ways to a configuration, the
// refusals and their order, the summary, the memory warning and dry runs.
#include "cli/train_lora.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/training_words.h"
#include "cli_support.h"
#include "fixtures/temp_dir.h"
#include "platform/system_memory.h"

namespace train_lora_test {

using pictrel_test::runInProcess;

// A dataset of three captioned pictures (two captions equal).
void writeDataset(const std::filesystem::path& folder) {
    // A 1x1 PNG is enough for the dataset check, which reads no pixels.
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
        0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
        0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
        0x44, 0xAE, 0x42, 0x60, 0x82};
    // The length is passed along with the pointer because the picture holds zero bytes; a string
    // built from the pointer alone would end at the first of them.
    const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
    const char* captions[] = {"a [trigger] dog", "a [trigger] dog", "a [trigger] cat"};
    for (int i = 0; i < 3; ++i) {
        // Picture and caption share a stem, so p0.txt belongs to p0.png. Both files of a pair are
        // written in the same pass, which leaves no picture without a caption.
        fixtures::writeFile(folder / ("p" + std::to_string(i) + ".png"), png);
        fixtures::writeFile(folder / ("p" + std::to_string(i) + ".txt"), captions[i]);
    }
}

// GoogleTest builds a new fixture object for each test, so every test starts from its own folder
// with the dataset in "ds" and an empty "models". "out" is not made here: tests that pass it leave
// its creation to the command.
struct TrainLoRATest : ::testing::Test {
    void SetUp() override {
        writeDataset(dir / "ds");
        // The folder has to exist even for tests that put nothing in it:
        // std::filesystem::is_empty, used at the end of the optional-lines test, throws on a
        // missing path.
        std::filesystem::create_directories(dir / "models");
    }
    // train-lora with the dataset, models folder and --dry-run.
    fixtures::ProcessOutcome dryRun(std::vector<std::string> args) {
        // The caller's arguments come straight after the command name, so a dataset given first is
        // the positional argument. The models folder and --dry-run are added last to every run.
        std::vector<std::string> full{"train-lora"};
        full.insert(full.end(), args.begin(), args.end());
        full.insert(full.end(), {"--models-dir", (dir / "models").string(), "--dry-run"});
        return runInProcess(full);
    }
    std::string ds() const { return (dir / "ds").string(); }
    std::string out() const { return (dir / "out").string(); }
    // Every call writes to the same run.yaml, so a test should run the command on one text before
    // it asks for the next.
    std::string yaml(const std::string& text) const {
        fixtures::writeFile(dir / "run.yaml", text);
        return (dir / "run.yaml").string();
    }
    fixtures::TempDir dir;
};

// Matches whole lines only. The added newlines let the first and last line match too, and they
// keep "  Rank: 3" from being found inside "  Rank: 32". Leading spaces count, so callers must
// give the exact indentation.
bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST_F(TrainLoRATest, RefusalsAreValidationErrorsInOrder) {
    // Writing a file that is no picture makes the folder exist, so the run gets past "Dataset not
    // found" and fails on the folder's contents instead.
    fixtures::writeFile(dir / "empty" / "note.md", "no pictures");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Cases with two faults fix the order of the checks. "Dev" with "INT8" must report the model,
    // and "INT8" with "x" the quantization. The word checks also run before the output check,
    // since those cases give no output path. "Dev", "INT8" and "Attention" show that these words
    // are compared with case, unlike the lenient words tested further down.
    const std::vector<Case> cases = {
        {{"-o", out()}, "Dataset path is required. Use --config <file.yaml> or provide dataset as argument."},
        {{ds(), "--model", "Dev", "--quantization", "INT8"}, "Invalid model: Dev. Use: dev, klein-4b, klein-9b"},
        {{ds(), "--quantization", "INT8", "--target-layers", "x"},
         "Invalid quantization: INT8. Use: bf16, int8, int4, nf4"},
        {{ds(), "--target-layers", "Attention"},
         "Invalid target layers: Attention. Use: attention, attention_output, attention_ffn, all"},
        {{ds(), "--lr-scheduler", "step"},
         "Invalid LR scheduler: step. Use: constant, linear, cosine, cosine_with_restarts"},
        {{"nope", "-o", "x"}, "Dataset not found: nope"},
        {{ds()}, "Output path is required. Use --output or --config with checkpoints.output"},
        {{ds(), "-o", out(), "-r", "300"}, "Configuration error: Invalid LoRA rank 300. Must be between 1 and 256."},
        {{ds(), "-o", out(), "--gradient-accumulation", "0"},
         "Configuration error: Invalid gradient accumulation 0. Must be at least 1."},
        {{(dir / "empty").string(), "-o", out()}, "Dataset validation failed"},
    };
    for (const Case& c : cases) {
        const auto outcome = dryRun(c.args);
        EXPECT_EQ(outcome.status, 64) << c.message;
        // Only the beginning of the error text is compared, so anything printed after the first
        // line is left open. The exit status 64 is shared by all these cases, which makes the
        // message the only thing that tells them apart.
        EXPECT_TRUE(outcome.err.starts_with("Error: " + c.message + "\n")) << outcome.err;
        EXPECT_FALSE(hasLine(outcome.out, "Dry run complete. Configuration is valid.")) << c.message;
    }
    // The dataset report comes before its refusal.
    const auto empty = dryRun({(dir / "empty").string(), "-o", out()});
    EXPECT_NE(empty.out.find("Dataset Validation:"), std::string::npos);
}

TEST_F(TrainLoRATest, FileRefusalsKeepTheirReader) {
    // This file names a dataset but no output. The same gap in the options gives status 64 and
    // advice about --output; found while reading a file, it gives status 1 and a different
    // message, compared here in full.
    fixtures::writeFile(dir / "evaluated.yaml", "model:\n  name: klein-4b\ndataset:\n  path: " + ds() + "\n");
    const auto no_output = dryRun({"--config", (dir / "evaluated.yaml").string()});
    EXPECT_EQ(no_output.status, 1);
    EXPECT_EQ(no_output.err, "Error: Configuration validation error: Output path is required\n");
    // Intervals below 1 that only a file can give are refused like options.
    for (const auto& [key, message] : std::vector<std::pair<std::string, std::string>>{
             {"loss:\n  diff_output_preservation_every_n_steps: 0\n",
              "Configuration error: Invalid diff output preservation interval 0. Must be at least 1."},
             {"checkpoints:\n  output: " + out() + "\n  learning_curve_smoothing: -2\n",
              "Configuration error: Invalid learning curve smoothing window -2. Must be at least 1."}}) {
        // The second entry already opens a checkpoints section with its output path, so the
        // section is added only for the first. Adding it to both would give the second file the
        // same key twice.
        const std::string text = key + "dataset:\n  path: " + ds() + "\n" +
                                 (key.starts_with("checkpoints") ? "" : "checkpoints:\n  output: " + out() + "\n");
        const auto refused = dryRun({"--config", yaml(text)});
        EXPECT_EQ(refused.status, 64) << text;
        EXPECT_TRUE(refused.err.starts_with("Error: " + message + "\n")) << refused.err;
    }
    const auto missing = dryRun({"--config", (dir / "none.yaml").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: Configuration file not found: " + (dir / "none.yaml").string() + "\n");
    // The loading line is expected even though the file does not exist, so it has to be printed
    // before the file is looked for.
    EXPECT_TRUE(hasLine(missing.out, "Loading configuration from: " + (dir / "none.yaml").string()));
}

// The summary shows what the trainer applies; what it does not is named
// once, in a warning before it.
TEST_F(TrainLoRATest, TheSummaryShowsOnlyWhatIsApplied) {
    // With only a dataset and an output given, the warning shows the defaults that go unused:
    // attention layers, cosine annealing, 100 warmup steps and EMA at 0.99.
    const auto defaults = dryRun({ds(), "-o", out()});
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_TRUE(hasLine(defaults.out, "⚠️  Not applied: target layers Attention (Q, K, V, O), LR scheduler Cosine "
                                      "annealing, 100 warmup steps, EMA (decay 0.99). The trainer adapts all linear "
                                      "layers at a constant learning rate, without warmup or EMA."))
        << defaults.out;
    EXPECT_TRUE(hasLine(defaults.out, "  Target layers: All linear layers"));
    // These are searched as fragments rather than whole lines, so the check fails whatever value
    // would follow the label.
    for (const char* gone : {"  LR scheduler:", "  Warmup steps:", "  EMA:", "Weight Averaging:"}) {
        EXPECT_EQ(defaults.out.find(gone), std::string::npos) << gone;
    }
    // Each of the four settings named in the default warning is changed here. With none left to
    // name, the whole warning must disappear, not just shrink.
    const auto applied = dryRun({ds(), "-o", out(), "--target-layers", "attention_ffn", "--lr-scheduler", "constant",
                                 "--warmup-steps", "0", "--no-ema"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out.find("Not applied"), std::string::npos) << applied.out;
    // Searching again from one character past the first hit finds a second warning if there is
    // one; no result means it was printed once.
    EXPECT_EQ(defaults.out.find("Not applied", defaults.out.find("Not applied") + 1), std::string::npos);
}

TEST_F(TrainLoRATest, CommandLineValuesReplaceFileValuesOnlyWhenNotDefault) {
    // The file sets rank and epochs but no alpha, so the alpha seen in the summaries below has to
    // be derived from the rank.
    const std::string config = yaml("lora:\n  rank: 32\ntraining:\n  epochs: 4\ndataset:\n  path: " + ds() +
                                    "\ncheckpoints:\n  output: " + out() + "\n");
    // Rank 16 on the command line does not replace the file's 32, and 3 epochs do not replace its
    // 4. Alpha follows the rank that wins, giving 32.0. The two flags change nothing either: the
    // file's EMA setting stays and latents remain uncached.
    const auto default_rank = dryRun({"--config", config, "-r", "16", "--epochs", "3", "--no-ema", "--cache-latents"});
    ASSERT_EQ(default_rank.status, 0) << default_rank.err;
    EXPECT_TRUE(hasLine(default_rank.out, "Configuration loaded successfully"));
    EXPECT_TRUE(hasLine(default_rank.out, "  Rank: 32"));
    EXPECT_TRUE(hasLine(default_rank.out, "  Alpha: 32.0"));
    EXPECT_TRUE(hasLine(default_rank.out, "  Epochs: 4"));
    EXPECT_NE(default_rank.out.find("EMA (decay 0.99)"), std::string::npos) << "the file's EMA, named as not applied";
    EXPECT_TRUE(hasLine(default_rank.out, "  Cache latents: disabled"));

    // Rank 8 differs from the default, so it replaces the file's 32, and alpha moves with it to
    // 8.0 although no alpha was given.
    const auto rank8 = dryRun({"--config", config, "-r", "8", "--trigger-word", "ohwx"});
    ASSERT_EQ(rank8.status, 0) << rank8.err;
    EXPECT_TRUE(hasLine(rank8.out, "  Rank: 8"));
    EXPECT_TRUE(hasLine(rank8.out, "  Alpha: 8.0"));

    // Asks for the overrides directly, without a run. A number equal to its default yields an
    // empty optional, which is how the file's value survives the merge.
    train_lora::TrainLoRA command;
    command.rank = 16;
    command.alpha = 16.0f;
    command.learningRate = 0.0001f;
    command.model = "dev";
    command.verbose = true;
    const auto overrides = command.overrides();
    EXPECT_FALSE(overrides.rank.has_value());
    EXPECT_FALSE(overrides.alpha.has_value());
    EXPECT_FALSE(overrides.learningRate.has_value());
    EXPECT_EQ(overrides.model, "dev");
    EXPECT_EQ(overrides.verbose, true);
    // A false flag yields no override rather than an override to false, so leaving the flag out
    // cannot switch off what a file switched on.
    command.verbose = false;
    EXPECT_FALSE(command.overrides().verbose.has_value());
}

TEST(TrainingWords, LenientWordsAndBucketLists) {
    using lora_training_config::LossWeighting;
    using lora_training_config::TimestepSampling;
    // Unusable entries are dropped and the rest kept: "abc" is no number, the empty entry is
    // skipped and 4096 is too large. Spaces around a number and a plus sign are accepted, and 300
    // shows that a size need not be a multiple of 64.
    EXPECT_EQ(training_words::parseBucketResolutions(" 256, 300,abc,,4096,+512"),
              (std::vector<std::int64_t>{256, 300, 512}));
    // With the line above this fixes the lower bound: 256 stays and 255 goes. 2048 is still
    // accepted. Order and duplicates are kept, and a number too long for 64 bits is dropped
    // instead of wrapping or failing.
    EXPECT_EQ(training_words::parseBucketResolutions("\t2048 ,255,-512,1024,1024,9999999999999999999999"),
              (std::vector<std::int64_t>{2048, 1024, 1024}));
    EXPECT_TRUE(training_words::parseBucketResolutions("").empty());
    // A space inside a number spoils the entry. A newline before one does as well, although spaces
    // and tabs at the ends are trimmed.
    EXPECT_TRUE(training_words::parseBucketResolutions("5 12,\n512").empty());
    EXPECT_EQ(training_words::parseTimestepSampling("LOGIT-NORMAL"), TimestepSampling::logitNormal);
    EXPECT_EQ(training_words::parseTimestepSampling("FluxShift"), TimestepSampling::fluxShift);
    EXPECT_EQ(training_words::parseTimestepSampling("Balanced"), TimestepSampling::balanced);
    // An unknown word falls back to a default, here uniform and below none for "snr", instead of
    // being refused as a wrong model or quantization is.
    EXPECT_EQ(training_words::parseTimestepSampling("sigmoid"), TimestepSampling::uniform);
    EXPECT_EQ(training_words::parseLossWeighting("snr"), LossWeighting::none);
    EXPECT_EQ(training_words::parseLossWeighting("Bell-Shaped"), LossWeighting::bellShaped);
}

TEST_F(TrainLoRATest, OptionsBuildTheConfiguration) {
    train_lora::TrainLoRA command;
    command.dataset = ds();
    command.output = out();
    command.model = "klein-9b-kv";
    command.timestepSampling = "LOGIT-NORMAL";
    command.lossWeighting = "snr";
    command.bucketResolutions = " 256, 300,abc,,4096,+512";
    command.noEma = true;
    // The largest unsigned 64-bit value would change on its way through a signed integer or a
    // double, so equality below proves that the seed is carried at full width.
    command.validationSeed = 18446744073709551615ull;
    auto mapped = command.configFromOptions();
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(mapped->modelVariant, zedu2_config::Zedu2Model::klein9BKV);
    const auto& c = mapped->config;
    EXPECT_EQ(c.timestepSampling, lora_training_config::TimestepSampling::logitNormal);
    EXPECT_EQ(c.lossWeighting, lora_training_config::LossWeighting::none);
    EXPECT_EQ(c.bucketResolutions, (std::vector<std::int64_t>{256, 300, 512}));
    EXPECT_FALSE(c.useEMA);
    EXPECT_EQ(c.validationSeed, 18446744073709551615ull);
    // Not set by this test, so this checks the default that the options bring along.
    EXPECT_TRUE(c.diffOutputPreservation);
    EXPECT_FALSE(c.isImageToImage());
    EXPECT_EQ(c.datasetPath, std::filesystem::path(ds()));
    EXPECT_FALSE(c.resumeFromCheckpoint.has_value());
    EXPECT_TRUE(c.validationPrompts.empty());

    // A validation prompt on the command line reaches the trainer's list.
    command.validationPrompt = "a cat";
    auto validated = command.configFromOptions();
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->config.validationPrompts,
              (std::vector{lora_training_config::LoRATrainingConfig::ValidationPromptConfig{
                  "a cat", true, true, true, std::nullopt, std::nullopt}}));
    // The same command object is used again below, so the prompt is cleared to keep it out of the
    // next configuration.
    command.validationPrompt.reset();

    command.model = "klein-4b-base";
    command.noEma = false;
    command.resume = "ck";
    auto base = command.configFromOptions();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->modelVariant, zedu2_config::Zedu2Model::klein4BBase);
    EXPECT_TRUE(base->config.useEMA);
    // A relative checkpoint path is resolved against the current directory, so the configuration
    // holds a full path.
    EXPECT_EQ(base->config.resumeFromCheckpoint, std::filesystem::current_path() / "ck");
}

TEST_F(TrainLoRATest, SummaryShowsTheOptionalLines) {
    // Ten characters longer than the summary shows: the prompt is cut to 50 and followed by "...".
    const std::string long_prompt(60, 'p');
    const auto outcome = dryRun({ds(), "-o", out(), "--dropout", "0.05", "--bucketing", "--bucket-resolutions",
                                 "256,512", "--caption-dropout", "0.125", "--max-steps", "40", "--early-stop",
                                 "--early-stop-on-overfit", "--timestep-sampling", "flux-shift", "--flux-shift",
                                 "3", "--no-ema", "--learning-rate", "0.00001", "--validation-prompt", long_prompt,
                                 "-b", "2", "--gradient-accumulation", "3", "--save-every-n-steps", "0"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Several lines are computed: batch 2 times accumulation 3 gives the effective size 6, and a
    // caption dropout of 0.125 is printed as 12.5%. Patience, minDelta and maxGap were not passed,
    // so their values here are defaults.
    for (const std::string& line :
         {std::string("  Dropout: 0.05"), std::string("  Bucketing: enabled (resolutions: 256, 512)"),
          std::string("  Learning rate: 1.00e-05"), std::string("  Caption dropout: 12.5%"),
          std::string("  Effective batch size: 6"), std::string("  Max steps: 40"),
          std::string("  Early stopping: enabled (patience=5, minDelta=0.01)"),
          std::string("  Overfitting detection: enabled (maxGap=0.5, patience=3)"), std::string("  Shift: 3.0"),
          std::string("  Scale: 1.00"),
          "  Validation prompt: \"" + std::string(50, 'p') + "...\"", "Output: " + out()}) {
        EXPECT_TRUE(hasLine(outcome.out, line)) << line << "\n" << outcome.out;
    }
    // Bucketing replaces the single image size, and a save interval of 0 leaves out its line
    // instead of printing a zero.
    for (const char* line : {"  Image size: 512x512", "Mode: Image-to-Image", "  Checkpoint every 0 steps"}) {
        EXPECT_FALSE(hasLine(outcome.out, line)) << line;
    }
    // Even a dry run creates the output folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
    EXPECT_TRUE(outcome.out.ends_with("\nDry run complete. Configuration is valid.\n"));

    // The counterpart without bucketing or dropout: the image size appears and the dropout line
    // does not. The underscore spelling is accepted just like the hyphen.
    const auto plain = dryRun({ds(), "-o", out(), "--timestep-sampling", "logit_normal", "--logit-normal-std", "2"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(hasLine(plain.out, "  Mean: 0.0, Std: 2.0"));
    EXPECT_TRUE(hasLine(plain.out, "  Image size: 512x512"));
    EXPECT_FALSE(hasLine(plain.out, "  Dropout: 0.0"));
    // No model was looked for: the models folder is still empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "models"));
}

// With 16 GiB the available amount is 8 GB: an estimate at 8.0 passes
// silently, one at 8.1 warns and the command goes on.
TEST_F(TrainLoRATest, MemoryWarningAtTheAvailableAmount) {
    struct Shape {
        std::int64_t rank;
        std::int64_t imageSize;
        float estimate;
    };
    // klein-4b with int4 weights and the text embeddings cached.
    auto estimateOf = [&](std::int64_t rank, std::int64_t size) {
        train_lora::TrainLoRA command;
        command.dataset = ds();
        command.output = out();
        command.quantization = "int4";
        command.cacheTextEmbeddings = true;
        command.rank = rank;
        command.imageSize = size;
        return command.configFromOptions()->config.estimateMemoryGB(zedu2_config::Zedu2Model::klein4B);
    };
    // Searches for shapes instead of fixing them, so the test still works if the estimate formula
    // shifts a little. The first hit of each kind is kept, and the size loop ends once both are
    // found.
    std::optional<Shape> fits, over;
    for (std::int64_t size = 256; size <= 512 && !(fits && over); size += 64) {
        for (std::int64_t rank = 1; rank <= 256; ++rank) {
            const float estimate = estimateOf(rank, size);
            char text[16];
            std::snprintf(text, sizeof text, "%.1f", estimate);
            // The rounded text alone is not enough: 8.04 prints as "8.0" yet lies above the limit
            // and would warn. The comparison with 8.0f leaves only estimates that print as 8.0 and
            // still fit.
            if (!fits && estimate <= 8.0f && std::string(text) == "8.0") fits = Shape{rank, size, estimate};
            if (!over && std::string(text) == "8.1") over = Shape{rank, size, estimate};
        }
    }
    ASSERT_TRUE(fits && over);
    system_memory::overrideInstalledBytes(std::uint64_t{16} << 30);
    auto run = [&](const Shape& shape) {
        // No model is passed, so the run depends on the default being klein-4b, the variant
        // estimateOf asks about.
        return dryRun({ds(), "-o", out(), "--quantization", "int4", "--cache-text-embeddings", "-r",
                       std::to_string(shape.rank), "--image-size", std::to_string(shape.imageSize)});
    };
    const auto silent = run(*fits);
    const auto warned = run(*over);
    // The override outlives the runs, so it is cleared before the first ASSERT that follows them.
    // A failed ASSERT leaves the test at once and would pass the 16 GiB on to later tests.
    system_memory::overrideInstalledBytes(std::nullopt);
    ASSERT_EQ(silent.status, 0) << silent.err;
    EXPECT_TRUE(hasLine(silent.out, "  Estimated requirement: 8.0 GB"));
    EXPECT_TRUE(hasLine(silent.out, "  System RAM: 16 GB"));
    EXPECT_EQ(silent.out.find("Warning: Training may not fit"), std::string::npos);
    ASSERT_EQ(warned.status, 0) << warned.err;
    EXPECT_TRUE(hasLine(warned.out, "  Estimated requirement: 8.1 GB"));
    EXPECT_TRUE(hasLine(warned.out, "⚠️  Warning: Training may not fit in available memory!"));
    EXPECT_TRUE(hasLine(warned.out, "   Suggestions:"));
    // Only asks for at least one suggestion; their wording is left open.
    EXPECT_NE(warned.out.find("\n     - "), std::string::npos);
    EXPECT_TRUE(hasLine(warned.out, "Dry run complete. Configuration is valid."));
}

}  // namespace train_lora_test
