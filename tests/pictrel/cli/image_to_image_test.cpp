// `pictrel i2i` on the tiny models: the reference count and decoding
// before anything else, the output size from the first reference, the
// i2i wording of the shared steps, checkpoints and profiling, and a missing
// transformer reported by the pipeline once everything has been read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/flux2_checkpoint.h"
#include "generation_world.h"

namespace image_to_image_test {

namespace fs = std::filesystem;
using pictrel_test::GenerationWorld;
using pictrel_test::pilDescription;
using pictrel_test::pilPicture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives `pictrel i2i` through a GenerationWorld and judges it by its exit status, its two output
// streams and the files it leaves. Two tests go through world.run. The last starts the built
// binary with the sandbox's environment and a models folder that lacks one component. Input
// pictures come from pilPicture and results are read back with pilDescription, so sizes and
// formats are judged by a reader other than the program. Together the tests fix an order: count,
// decoding, quantization names, settings, LoRA, and only then the model weights.
TEST(ImageToImageTest, TheReferenceCountIsCheckedBeforeAnyDecodingAndEachFileAfter) {
    GenerationWorld world;
    const fs::path first = pilPicture(world.root() / "first.png", 80, 48);
    const fs::path text = world.root() / "notes.png";
    fixtures::writeFile(text, "not a picture");
    // Seven `-i` pairs all name the same text file, one more than the limit of six. As none of
    // them can be decoded, a program that opened files before counting would report a load failure
    // instead.
    std::vector<std::string> seven = {"i2i", "make it blue"};
    for (int i = 0; i < 7; ++i) seven.insert(seven.end(), {"-i", text.string()});

    // Without `--model` the limit in the message is that of Flux.2 Dev.
    auto run = world.run(seven);
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, StartsWith("Error: Maximum 6 reference images allowed for Flux.2 Dev (32B)\nUsage: pictrel i2i"));
    EXPECT_THAT(run.out, Not(HasSubstr("reference image:")));

    // With klein-4b the same seven references get as far as decoding, so the error is now about
    // the first file.
    seven.insert(seven.end(), {"--model", "klein-4b"});
    run = world.run(seven);
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, StartsWith("Error: Failed to load image: " + text.string() + "\n"));

    // The good file comes first, so its line is printed before the second one fails. Standard
    // output is compared whole: one loaded line, width before height, and nothing for the file
    // that could not be read.
    run = world.run({"i2i", "make it blue", "-i", first.string(), "-i", text.string(), "--model", "klein-4b"});
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "Loaded reference image: " + first.string() + " (80x48)\n");
    EXPECT_THAT(run.err, StartsWith("Error: Failed to load image: " + text.string() + "\n"));

    // The quantization names are read after the images, in the i2i wording.
    run = world.run({"i2i", "make it blue", "-i", first.string(), "--model", "klein-4b", "--text-quant", "5bit"});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.out, StartsWith("Loaded reference image: "));
    EXPECT_THAT(run.err, StartsWith("Error: Invalid text quantization: 5bit. Use: bf16, 8bit, 6bit, 4bit\n"));
    // A near miss such as q8 is not taken for qint8.
    run = world.run({"i2i", "make it blue", "-i", first.string(), "--model", "klein-4b", "--transformer-quant", "q8"});
    EXPECT_THAT(run.err, StartsWith("Error: Invalid transformer quantization: q8. Use: bf16, qint8, or int4\n"));
}

TEST(ImageToImageTest, TheFirstReferenceSetsTheSizeWhatTheOptionsLeaveOpen) {
    GenerationWorld world;
    // This run draws to the end, so it needs the tiny klein-4b files on disk.
    world.writeKlein4B();
    const fs::path first = pilPicture(world.root() / "first.png", 80, 48);
    // The second reference differs in both sides, so an output size taken from it would show. The
    // first is 80x48, that is 5x16 by 3x16, and needs no rounding.
    const fs::path second = pilPicture(world.root() / "second.jpg", 40, 56);
    // The name has two dots: only the last extension is dropped, so the checkpoints go to
    // photo.final_checkpoints.
    const fs::path output = world.root() / "photo.final.jpg";
    // No size, step count or guidance is given, so the printed 80x48, 4 and 1.0 are what the
    // command fills in. An interval of 2 over 4 steps saves after steps 2 and 4.
    auto run = world.run({"i2i", "make it blue", "-i", first.string(), "-i", second.string(), "--model", "klein-4b",
                          "--seed", "3", "--checkpoint", "2", "--profile", "-o", output.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path folder = world.root() / "photo.final_checkpoints";
    EXPECT_THAT(run.out, StartsWith("Loaded reference image: " + first.string() + " (80x48)\nLoaded reference image: " +
                                    second.string() + " (40x56)\nMode: Image-to-Image (Flux.2 conditioning)\n"
                                    "Output size: 80x48\nSteps: 4\nGuidance: 1.0\nCheckpoints will be saved to: " +
                                    folder.string() + "\nGenerating image...\n"));
    // The progress text starts with a carriage return to redraw its line, and the checkpoint
    // message must still begin on a line of its own.
    EXPECT_THAT(run.out, HasSubstr("\rStep 2/4 [50%]\n  Checkpoint saved: step_002.png\n"));
    EXPECT_EQ(pilDescription(output), "JPEG 80x48 RGB") << "absent sizes: the first reference's";
    // Checkpoints are PNG files with the step padded to three digits, even when the final picture
    // is a JPEG.
    EXPECT_EQ(pilDescription(folder / "step_002.png"), "PNG 80x48 RGB");
    EXPECT_EQ(pilDescription(folder / "step_004.png"), "PNG 80x48 RGB");
    // The pipeline's report, then the command's after the saved line.
    EXPECT_EQ(pictrel_test::occurrences(run.out, "FLUX.2 PERFORMANCE REPORT"), 2u);
    // If the saved line were absent, find would return npos, the largest value, and this
    // comparison would fail too.
    EXPECT_LT(run.out.find("Image saved to " + output.string()), run.out.rfind("FLUX.2 PERFORMANCE REPORT"));

    // Each side is filled in separately: the width is the 64 asked for and the height stays the
    // reference's 48, so the proportions are not kept. An interval of 0 turns checkpoints off.
    run = world.run({"i2i", "make it blue", "-i", first.string(), "--model", "klein-4b", "--width", "64",
                     "--checkpoint", "0", "-o", (world.root() / "out.png").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nOutput size: 64x48\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Checkpoints will be saved to")));
    // With checkpoints off the folder is not created, not even empty.
    EXPECT_FALSE(fs::exists(world.root() / "out_checkpoints"));
    EXPECT_EQ(pilDescription(world.root() / "out.png"), "PNG 64x48 RGB");
}

TEST(ImageToImageProcessTest, AMissingTransformerIsThePipelinesErrorAfterEveryCheck) {
    GenerationWorld world;
    // The VAE and the text encoder are written but no transformer, which leaves the transformer as
    // the component the pipeline reports.
    world.pipelineWorld().writeVae();
    fixtures::writeQwen3TextEncoder(world.models() / "lmstudio-community/Qwen3-4B-MLX-8bit", fixtures::teQwen3Q8Spec());
    const fs::path first = pilPicture(world.root() / "first.png", 80, 48);
    // The returned pairs supply the layer count expected in the output below, so that number is
    // not fixed here.
    const auto written = fixtures::writeFlux2Lora(world.root() / "style.safetensors", fixtures::Flux2LoraLayout::diffusers,
                             world.pipelineWorld().transformerGeometry());
    lora_config::LoRAConfig config;
    config.filePath = (world.root() / "style.safetensors").string();
    // Three sigmas are paired with 8 recommended steps so that each shows up separately in the
    // output; the third override stays unset.
    config.schedulerOverrides = lora_config::SchedulerOverrides{std::vector<float>{1.0f, 0.6f, 0.2f}, 8, std::nullopt};
    ASSERT_TRUE(config.save(world.root() / "style.json"));

    const auto run = fixtures::runProcess(
        pictrel_test::kPictrelBinary,
        {"i2i", "make it blue", "-i", first.string(), "--model", "klein-4b", "--lora-config-path",
         (world.root() / "style.json").string(), "--models-dir", world.models().string()},
        world.sandbox().environment());
    // A failure during the work ends with 1, unlike the 64 of a rejected command line.
    EXPECT_EQ(run.status, 1);
    // The 8 steps come from the LoRA's configuration, as no step option was given; the plain
    // klein-4b run above took 4.
    EXPECT_THAT(run.out, HasSubstr("Output size: 80x48\nSteps: 8\nGuidance: 1.0\nLoRA: style (scale: 1.0)\n"
                                   "  - Custom sigmas: 3 values\n  - Using recommended steps: 8\n"));
    // The library's info lines show: i2i leaves its log level alone.
    EXPECT_THAT(run.out, HasSubstr("\n[Zedu2] [LoRA] Scheduler overrides detected:\n"));
    // The LoRA's layers are counted before generation starts, so its file has been read by the
    // time the missing transformer is reported.
    EXPECT_THAT(run.out, HasSubstr("\nLoRA loaded: " + std::to_string(written.pairs.size()) +
                                   " layers, rank 4, 0.1 MB\nGenerating image...\n"));
    EXPECT_THAT(run.err, EndsWith("Error: Model component not loaded: Flux.2 Klein 4B transformer weights not found. "
                                  "Run: pictrel download --model klein-4b\n"));
}

}  // namespace image_to_image_test
