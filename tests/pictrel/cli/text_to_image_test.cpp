// `pictrel t2i` (the root's default subcommand) and the steps the
// generation commands share, on the tiny models: the summary, the progress
// line, the written picture, what stops a run before anything loads, LoRA
// requests and their scheduler overrides, and checkpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/generation_steps.h"
#include "fixtures/flux2_checkpoint.h"
#include "encoders/duri_varu_rozirizi.h"
#include "generation_world.h"
#include "hub/hub_endpoint.h"
#include "platform/system_memory.h"

namespace text_to_image_test {

namespace fs = std::filesystem;
using pictrel_test::GenerationWorld;
using pictrel_test::pilDescription;
using pictrel_test::TransformerVariant;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// No subcommand is named, so these arguments also exercise the root's default. Tests append
// options at the end, and one overwrites element 2, the model's value, so the order of the first
// three has to stay. Width and height differ, which makes a swap of the two visible in the
// picture's size.
std::vector<std::string> redSquare(const fs::path& output, const std::string& seed = "7") {
    return {"a red square", "--model", "klein-4b", "-w", "64", "-h", "48", "--seed", seed, "-o", output.string()};
}

TEST(TextToImageTest, APromptAloneRunsT2iAndWritesTheSeedsPicture) {
    GenerationWorld world;
    world.writeKlein4B();
    const fs::path out = world.root() / "out.png";
    const auto run = world.run(redSquare(out));
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    // Steps 4 and guidance 1.0 are not among the arguments; they are what klein-4b uses when no
    // option sets them.
    EXPECT_THAT(run.out, StartsWith("Generating image...\n  Prompt: \"a red square\"\n  Size: 64x48\n  Steps: 4\n"
                                    "  Guidance: 1.0\n  Seed: 7\n\n"));
    // Each step rewrites the same terminal line by starting with a carriage return, and the
    // newline comes only after the last one. Step 1 of 4 shows as 25%.
    EXPECT_THAT(run.out, HasSubstr("\rStep 1/4 [25%]\rStep 2/4 [50%]\rStep 3/4 [75%]\rStep 4/4 [100%]\n"
                                   "Generation completed in "));
    EXPECT_THAT(run.out, EndsWith("s\nImage saved to " + out.string() + "\n"));
    EXPECT_EQ(pilDescription(out), "PNG 64x48 RGB");

    // The bytes are read now because the later runs write to the same path.
    const std::string first = fixtures::readFile(out.string());
    // Profiling: the pipeline prints the report once, before the completion lines.
    auto again = redSquare(out);
    again.push_back("--profile");
    const auto profiled = world.run(again);
    ASSERT_EQ(profiled.status, 0);
    EXPECT_EQ(pictrel_test::occurrences(profiled.out, "FLUX.2 PERFORMANCE REPORT"), 1u);
    EXPECT_LT(profiled.out.find("FLUX.2 PERFORMANCE REPORT"), profiled.out.find("Generation completed in "));
    // This run had --profile on, so it shows as well that profiling leaves the picture as it was.
    EXPECT_EQ(fixtures::readFile(out.string()), first) << "the same seed gives the same bytes";
    ASSERT_EQ(world.run(redSquare(out, "8")).status, 0);
    EXPECT_NE(fixtures::readFile(out.string()), first);
}

// The usage error of the t2i command for the message.
std::string usageError(const std::string& message) { return "Error: " + message + "\nUsage: pictrel t2i <prompt>"; }

TEST(TextToImageTest, BadOptionsAndMissingFilesStopTheRunAsUsageErrors) {
    GenerationWorld world;
    const fs::path dir = world.root();
    const std::string missing = (dir / "absent.safetensors").string();
    fixtures::writeFile(dir / "broken.json", "{\"filePath\": 3}");
    // The configuration itself is well formed here; only the adapter it names is absent. In
    // broken.json the path is a number instead of a string.
    fixtures::writeFile(dir / "orphan.json", "{\"filePath\": \"" + missing + "\"}");
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Each case is built to trip one check. The last one gives the same absent file through both
    // the configuration and --lora, and has to get the configuration's message, since the
    // configuration takes the place of --lora.
    const std::vector<Case> cases = {
        {{"--model", "KLEIN-4B"}, "Invalid model: KLEIN-4B. Use dev, klein-4b, or klein-9b"},
        {{"--text-quant", "5bit"}, "Invalid text quantization: 5bit. Use bf16, 8bit, 6bit, or 4bit"},
        {{"--transformer-quant", "int8"}, "Invalid transformer quantization: int8. Use bf16, qint8, or int4"},
        {{"--interpret", (dir / "nowhere.png").string()}, "Interpret image not found: " + (dir / "nowhere.png").string()},
        {{"--lora", missing}, "LoRA file not found: " + missing},
        {{"--lora-config-path", (dir / "none.json").string()}, "LoRA config file not found: " + (dir / "none.json").string()},
        {{"--lora-config-path", (dir / "orphan.json").string(), "--lora", missing},
         "LoRA file specified in config not found: " + missing},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<std::string> args = {"t2i", "a cat"};
        args.insert(args.end(), options.begin(), options.end());
        // Without a model the run would pick one itself and, with none on disk, print the token
        // notice of dev, so the empty-output check would fail. The test looks at the first option
        // only: a case about --model has to put it first.
        if (options.front() != "--model") args.insert(args.end(), {"--model", "klein-4b"});
        const auto run = world.run(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "") << "klein-4b prints no notice before its checks";
        EXPECT_THAT(run.err, StartsWith(usageError(message)));
    }
    const auto broken = world.run({"a cat", "--model", "klein-4b", "--lora-config-path", (dir / "broken.json").string()});
    EXPECT_EQ(broken.status, 64);
    EXPECT_THAT(broken.err, StartsWith("Error: Invalid LoRA config JSON: "));

    // The memory profile is read after the summary, once the pipeline exists.
    const auto profile = world.run({"a cat", "--model", "klein-4b", "--memory-profile", "Fast"});
    // No model was written into this world, yet the status is 64 and not the 1 of missing models,
    // so the profile is checked before the files are looked for.
    EXPECT_EQ(profile.status, 64);
    EXPECT_THAT(profile.out, HasSubstr("  Guidance: 1.0\n\n"));
    EXPECT_THAT(profile.err,
                StartsWith(usageError("Invalid memory profile: Fast. Use auto, conservative, balanced, or performance")));
}

TEST(TextToImageTest, MissingModelsAreListedBeforeAnythingLoads) {
    GenerationWorld world;
    const std::string transformer =
        model_registry::ModelComponent::transformer(TransformerVariant::klein4B_8bit).displayName();
    // The capital letter in Balanced is accepted, as the run gets as far as its model check; model
    // names such as KLEIN-4B are refused for their case.
    const std::vector<std::string> args = {"a cat", "--model", "klein-4b", "--memory-profile", "Balanced"};
    auto run = world.run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, EndsWith("  Guidance: 1.0\n\nMissing models:\n  - " + transformer +
                                  "\n  - Flux.2 VAE\n\nPlease download the required models first:\n"
                                  "  pictrel download --model klein-4b\n"));

    // --debug adds the configuration block before the summary.
    run = world.run({"a cat", "--model", "klein-4b", "--debug", "--text-quant", "4bit"});
    EXPECT_THAT(run.out, StartsWith("Configuration:\n  Model: Flux.2 Klein 4B\n  Text encoder: 4-bit\n"
                                    "  Transformer: 8-bit (qint8)\n  Estimated memory: ~40GB\n\nGenerating image...\n"));

    // One path per --interpret, in order, whatever follows it.
    const std::string a = pictrel_test::pilPicture(world.root() / "a.png", 8, 8).string();
    const std::string b = pictrel_test::pilPicture(world.root() / "b.jpg", 8, 8).string();
    // One image stands before the prompt and one after it. If --interpret took several values, the
    // first would swallow "a cat" and the run would have no prompt.
    run = world.run({"--interpret", a, "a cat", "--interpret", b, "--model", "klein-4b", "--upsample-prompt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, StartsWith("Generating image...\n  Prompt: \"a cat\"\n  Interpret images: 2 (VLM will analyze "
                                    "and enrich prompt)\n    - " + a + "\n    - " + b + "\n  Prompt upsampling: enabled "
                                    "(will enhance prompt with visual details)\n  Size: 1024x1024\n"));

    world.pipelineWorld().writeVae();
    run = world.run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, EndsWith("\n\nMissing models:\n  - " + transformer +
                                  "\n\nPlease download the required models first:\n  pictrel download --model klein-4b\n"));
    // The commands run inside the test's process, so its shared facade shows whether a run that
    // lacked models had loaded anything into it.
    EXPECT_FALSE(duri_varu_rozirizi::DuriVaruRozirizi::shared().isKleinLoaded());
}

TEST(TextToImageTest, NoticesNeverStopTheRun) {
    GenerationWorld world;
    const std::string notice =
        "⚠️  No HuggingFace token provided.\n   Flux.2 Dev (32B) is a gated model. You need to:\n"
        "   1. Accept the license at " + hub_endpoint::baseAddress() + "/black-forest-labs/FLUX.2-dev\n"
        "   2. Set HF_TOKEN environment variable or use --hf-token\n\n";
    // Neither --model nor a model on disk settles the choice, so the run falls back to dev, whose
    // defaults are 28 steps and guidance 4.0.
    auto run = world.run({"a cat"});
    EXPECT_EQ(run.status, 1) << "dev goes on to its model check";
    EXPECT_THAT(run.out, StartsWith(notice + "Generating image...\n"));
    EXPECT_THAT(run.out, HasSubstr("  Steps: 28\n  Guidance: 4.0\n"));
    EXPECT_THAT(world.run({"a cat", "--hf-token", ""}).out, StartsWith("Generating image...\n"));
    ::setenv("HF_TOKEN", "", 1);
    // The run reads the environment of the test's own process, so the variable has to be unset
    // again before the runs that follow.
    EXPECT_THAT(world.run({"a cat"}).out, StartsWith("Generating image...\n"));
    ::unsetenv("HF_TOKEN");

    // The memory warning is the chosen model's.
    const std::string warning = "⚠️  Warning: bf16 transformer requires ~90GB RAM, you have 64GB\n"
                                "   Consider using --transformer-quant qint8 for lower memory usage\n\n";
    // 64ull << 30 is 64 GiB in bytes; with a plain int the shift would overflow. The three amounts
    // used here lie around the limits: 64 is under dev's 90, 8 is under klein-4b's 13, and 96 is
    // over 90.
    system_memory::overrideInstalledBytes(64ull << 30);
    // The token keeps the notice away, which would otherwise stand before the warning and break
    // the match on the start.
    run = world.run({"a cat", "--model", "dev", "--transformer-quant", "bf16", "--hf-token", "t"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, StartsWith(warning + "Generating image...\n"));
    EXPECT_THAT(run.out, EndsWith("  pictrel download --model dev --transformer-quant bf16\n"));
    EXPECT_THAT(world.run({"a cat", "--model", "klein-4b", "--transformer-quant", "bf16"}).out,
                StartsWith("Generating image...\n"));
    system_memory::overrideInstalledBytes(8ull << 30);
    EXPECT_THAT(world.run({"a cat", "--model", "klein-4b"}).out,
                StartsWith("⚠️  Warning: Flux.2 Klein 4B requires ~13GB RAM, you have 8GB\n\nGenerating image...\n"));
    system_memory::overrideInstalledBytes(96ull << 30);
    EXPECT_THAT(world.run({"a cat", "--model", "dev", "--transformer-quant", "bf16", "--hf-token", "t"}).out,
                StartsWith("Generating image...\n"));
}

// "LoRA loaded: …" for what the fixture wrote.
std::string loadedLine(const fixtures::Flux2Lora& lora) {
    // Both matrices of each pair count, at 4 bytes a value, and the size is in units of 1048576
    // bytes: 524288 values give 2097152 bytes, printed as 2.0. The rank is written out as 4, so
    // this fits only adapters of that rank.
    std::size_t parameters = 0;
    for (const auto& pair : lora.pairs) parameters += pair.a.values.size() + pair.b.values.size();
    char size[32];
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(parameters) * 4 / 1048576);
    return "LoRA loaded: " + std::to_string(lora.pairs.size()) + " layers, rank 4, " + size + " MB\n";
}

// Without --model the run takes a model that is on disk, and says so.
TEST(TextToImageTest, TheDefaultModelIsOneOnDisk) {
    GenerationWorld world;
    world.writeKlein4B();
    // The bad memory profile stops the run once the summary is out.
    const auto run = world.run({"a cat", "--memory-profile", "Fast"});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.out, StartsWith("Using Flux.2 Klein 4B, the model found on disk (choose another with --model)\n"
                                    "Generating image...\n"));
    EXPECT_THAT(run.out, HasSubstr("  Steps: 4\n  Guidance: 1.0\n"));
    // An explicit --model wins over what is on disk: dev is used, and its token notice opens the
    // output.
    EXPECT_THAT(world.run({"a cat", "--model", "dev", "--memory-profile", "Fast"}).out, StartsWith("⚠️  No HuggingFace token"));
}

TEST(TextToImageTest, ALoRAConfigurationsRecommendationsFillWhatTheOptionsLeaveOut) {
    GenerationWorld world;
    world.writeKlein4B();
    const fs::path dir = world.root();
    const auto written = fixtures::writeFlux2Lora(dir / "style.safetensors", fixtures::Flux2LoraLayout::diffusers,
                                                  world.pipelineWorld().transformerGeometry());
    lora_config::LoRAConfig config;
    config.filePath = (dir / "style.safetensors").string();
    // The first override is left absent, then come 8 steps and guidance 2.5. The scale of the
    // configuration is not set either, so 1.0 has to be printed and not the 0.5 of --lora-scale.
    config.schedulerOverrides = lora_config::SchedulerOverrides{std::nullopt, 8, 2.5f};
    ASSERT_TRUE(config.save(dir / "style.json"));
    // --lora and --lora-scale give way to the configuration, whose scale is absent.
    std::vector<std::string> args = redSquare(dir / "out.png");
    // The file given to --lora does not exist. On its own that is a usage error, so the success
    // below shows that it was not looked up.
    args.insert(args.end(), {"--lora-config-path", (dir / "style.json").string(), "--lora", (dir / "absent").string(),
                             "--lora-scale", "0.5"});
    auto run = world.run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n  LoRA: style (scale: 1.0)\n    - Using recommended steps: 8\n"
                                   "    - Using recommended guidance: 2.5\n  Size: 64x48\n  Steps: 8\n  Guidance: 2.5\n"));
    EXPECT_THAT(run.out, HasSubstr("  Seed: 7\n\n" + loadedLine(written) + "[Klein] "));
    EXPECT_THAT(run.out, HasSubstr("\rStep 1/8 [12%]\rStep 2/8 [25%]"));
    EXPECT_THAT(run.out, HasSubstr("\rStep 8/8 [100%]\nGeneration completed in "));

    // An option beats the recommendation for the same value only: the steps become 3 and lose
    // their line in the summary, while the guidance still comes from the configuration.
    args.insert(args.end(), {"--steps", "3"});
    run = world.run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n  LoRA: style (scale: 1.0)\n    - Using recommended guidance: 2.5\n  Size: 64x48\n"
                                   "  Steps: 3\n  Guidance: 2.5\n"));
    EXPECT_THAT(run.out, HasSubstr("\rStep 3/3 [100%]\n"));
}

TEST(TextToImageTest, ALoRAMadeForAnotherModelWarnsAndRuns) {
    GenerationWorld world;
    world.writeKlein4B(model_registry::TransformerVariant::variant(zedu2_config::Zedu2Model::klein4BBase,
                                                                   quantization_config::TransformerQuantization::qint8));
    // Five double and twenty single blocks: an adapter made for klein-4b.
    auto shape = world.pipelineWorld().transformerGeometry();
    // Only the block counts change. The other dimensions stay those of the model on disk, so the
    // adapter can still be applied after the warning.
    shape.doubleBlocks = 5;
    shape.singleBlocks = 20;
    const fs::path file = world.root() / "klein.safetensors";
    const auto written = fixtures::writeFlux2Lora(file, fixtures::Flux2LoraLayout::diffusers, shape);
    auto args = redSquare(world.root() / "out.png");
    args.insert(args.end(), {"--steps", "2", "--lora", file.string(), "--lora-scale", "0.75"});
    args[2] = "klein-4b-base";
    const auto run = world.run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n  LoRA: klein (scale: 0.75)\n  Size: 64x48\n  Steps: 2\n"));
    EXPECT_THAT(run.out, HasSubstr("  Seed: 7\n\n" + loadedLine(written) +
                                   "⚠️  Warning: LoRA was trained for klein-4b, but using klein-4b-base\n"));
    EXPECT_THAT(run.out, HasSubstr("\rStep 2/2 [100%]\nGeneration completed in "));
    EXPECT_EQ(pilDescription(world.root() / "out.png"), "PNG 64x48 RGB");
}

TEST(TextToImageTest, CheckpointsArePNGsBesideTheOutputAndAFailedOneIsPassedOver) {
    GenerationWorld world;
    world.writeKlein4B();
    const fs::path folder = world.root() / "out_checkpoints";
    // A folder where the second step's file would go makes its write fail.
    fs::create_directories(folder / "step_002.png");
    auto args = redSquare(world.root() / "out.jpg");
    // An interval of 2 over four steps saves at steps 2 and 4, so one save meets the blocking
    // folder and the other goes through.
    args.insert(args.end(), {"--checkpoint", "2"});
    const auto run = world.run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("  Seed: 7\n  Checkpoints: every 2 step(s)\n\nCheckpoints will be saved to: " +
                                   folder.string() + "\n"));
    // A message about a checkpoint first ends the progress line with a newline, and the next step
    // starts again with a carriage return. The failure at step 2 neither stops the run nor changes
    // its status.
    EXPECT_THAT(run.out, HasSubstr("\rStep 1/4 [25%]\rStep 2/4 [50%]\n"
                                   "  Failed to save checkpoint at step 2: Image processing failed: Failed to create "
                                   "image destination\n\rStep 3/4 [75%]\rStep 4/4 [100%]\n"
                                   "  Checkpoint saved: step_004.png\n\nGeneration completed in "));
    EXPECT_EQ(pilDescription(world.root() / "out.jpg"), "JPEG 64x48 RGB");
    EXPECT_EQ(pilDescription(folder / "step_004.png"), "PNG 64x48 RGB");

    // Interval 0: the folder, named after the output without its last
    // extension, and no image in it.
    args = redSquare(world.root() / "photo.final.jpg");
    args.insert(args.end(), {"--checkpoint", "0"});
    const auto none = world.run(args);
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("Checkpoints will be saved to: " + (world.root() / "photo.final_checkpoints").string()));
    // is_empty throws for a path that does not exist, so this line also requires the folder to
    // have been made.
    EXPECT_TRUE(fs::is_empty(world.root() / "photo.final_checkpoints"));
    EXPECT_THAT(none.out, Not(HasSubstr("Checkpoint saved")));
}

TEST(GenerationStepsTest, CheckpointNamesHaveAtLeastThreeDigits) {
    // Names are padded with zeros to three digits and longer numbers are kept whole, so step 1234
    // loses nothing. Names sort in step order only up to 999.
    for (const auto& [step, name] : std::vector<std::pair<int, std::string>>{
             {2, "step_002.png"}, {40, "step_040.png"}, {999, "step_999.png"}, {1234, "step_1234.png"}})
        EXPECT_EQ(generation_steps::checkpointFileName(step), name);
}

}  // namespace text_to_image_test
