// The built `pictrel` on the tiny klein tree in its default models folder:
// each command that draws writes pictures python3-pil reads at the size
// asked, with the architecture the folders' config.json files give; a tree
// with one tensor of the wrong shape is refused naming it and both shapes,
// and one whose config.json declares more blocks than its tensors hold is
// refused at the first missing block, both before any work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/save_image.h"
#include "fixtures/child_process.h"
#include "fixtures/pictrel_tree.h"
#include "generation_world.h"

namespace pictrel_tree_test {

namespace fs = std::filesystem;
using pictrel_test::pilDescription;
using ::testing::HasSubstr;
using ::testing::Not;

class TreeWorld {
public:
    explicit TreeWorld(const fixtures::PictrelTreeOptions& options = {}) {
        fixtures::writePictrelTinyTree(sandbox_.modelsRoot(), options);
    }

    fs::path root() const { return sandbox_.root(); }
    fs::path visionLanguage() const { return fixtures::pictrelTreeVisionLanguageFolder(sandbox_.modelsRoot()); }

    fixtures::ProcessOutcome run(const std::vector<std::string>& args) const {
        return fixtures::runProcess(pictrel_test::kPictrelBinary, args, sandbox_.environment());
    }

    // Two captioned 256² pictures.
    fs::path dataset() const {
        const fs::path folder = root() / "ds";
        fs::create_directories(folder);
        for (int i = 0; i < 2; ++i) {
            const fs::path stem = folder / ("p" + std::to_string(i));
            pictrel_test::pilPicture(stem.string() + ".png", 256, 256);
            fixtures::writeFile(stem.string() + ".txt", i == 0 ? "a photo of a dog" : "a photo of a cat");
        }
        return folder;
    }

    // A two-step run checkpointed and validated at step 2 with one 512²
    // prompt of one sampling step.
    fs::path trainingYaml(const fs::path& output) const {
        const fs::path file = root() / "run.yaml";
        fixtures::writeFile(file, "model:\n  name: klein-4b\n  quantization: int8\n"
                                  "lora:\n  rank: 4\n  alpha: 8\n"
                                  "training:\n  max_steps: 2\n  learning_rate: 0.01\n"
                                  "checkpoints:\n  output: " + output.string() + "\n  save_every: 2\n"
                                  "  learning_curve: false\n"
                                  "dataset:\n  path: " + dataset().string() + "\n  image_size: 256\n"
                                  "validation:\n  every_n_steps: 2\n  steps: 1\n  prompts:\n"
                                  "    - prompt: a dog\n      is_512: true\n      is_1024: false\n");
        return file;
    }

private:
    pictrel_test::Sandbox sandbox_;
};

// Every PNG below the folder but those in its "baseline/", by path.
std::vector<fs::path> picturesOutsideBaseline(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path relative = fs::relative(entry.path(), folder);
        if (entry.path().extension() == ".png" && *relative.begin() != "baseline") found.push_back(entry.path());
    }
    return found;
}

TEST(PictrelTreeProcessTest, EveryDrawingCommandWritesItsPictures) {
    const TreeWorld world;
    const fs::path out = world.root() / "out";
    fs::create_directories(out);
    const fs::path reference = pictrel_test::pilPicture(world.root() / "ref.png", 40, 30);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<fs::path, std::string>> pictures;  // file, what PIL reads
    };
    const std::vector<Case> cases = {
        {{"a red fox", "-w", "64", "-h", "48", "-s", "2", "--seed", "1", "-o", (out / "t2i.png").string()},
         {{out / "t2i.png", "PNG 64x48 RGB"}}},
        {{"i2i", "a red fox", "-i", reference.string(), "-w", "48", "-h", "32", "-s", "1", "--seed", "1", "-o",
          (out / "i2i.png").string()},
         {{out / "i2i.png", "PNG 48x32 RGB"}}},
        {{"compare-encoders", "a red fox", "--vl-model-path", world.visionLanguage().string(), "-w", "32", "-h", "32",
          "-s", "1", "--output-dir", (out / "cmp").string()},
         {{out / "cmp" / "standard_qwen3.png", "PNG 32x32 RGB"}, {out / "cmp" / "vl_qwen3vl.png", "PNG 32x32 RGB"}}},
        {{"evaluate-lora", "-i", reference.string(), "--name", "Fox", "--lora-description", "A red fox", "-w", "32",
          "-h", "32", "--seed", "3", "--output-dir", (out / "eval").string()},
         {{out / "eval" / "reference.png", "PNG 40x30 RGB"}, {out / "eval" / "baseline.png", "PNG 32x32 RGB"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto run = world.run(c.args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const auto& [file, description] : c.pictures) EXPECT_EQ(pilDescription(file), description) << file;
    }
}

TEST(PictrelTreeProcessTest, TrainingDrawsBaselineAndValidationPictures) {
    const TreeWorld world;
    const fs::path out = world.root() / "lora";
    const auto run = world.run({"train-lora", "--config", world.trainingYaml(out).string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nTraining complete!\n"));
    EXPECT_EQ(pilDescription(out / "baseline" / "prompt_0_trigger_512x512.png"), "PNG 512x512 RGB");
    const auto validation = picturesOutsideBaseline(out);
    ASSERT_EQ(validation.size(), 1u) << run.out;
    EXPECT_EQ(validation.front().filename(), "prompt_0_trigger_512x512.png");
    EXPECT_EQ(pilDescription(validation.front()), "PNG 512x512 RGB");
}

// One tensor whose shape disagrees with its folder's config.json: t2i stops
// before it loads the text encoder, naming the folder, the tensor (as the
// network names it, kernels in its [out, h, w, in] order) and both shapes,
// and writes nothing.
TEST(PictrelTreeProcessTest, ATensorOfTheWrongShapeIsRefusedBeforeAnyWork) {
    struct Case {
        std::string stored;  // the tensor written reversed
        std::string said;    // what the refusal says
    };
    const std::vector<Case> cases = {
        {"contextEmbedder.weight",
         "FLUX.2-klein-4B-klein4b-8bit: Incompatible shape for contextEmbedder.weight: expected [64, 192], got [192, "
         "64]\n"},
        {"decoder.conv_in.weight",
         "FLUX.2-klein-4B-vae: Incompatible shape for decoder.convIn.weight: expected [8, 3, 3, 32], got [3, 32, 8, "
         "3]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const TreeWorld world({.misshapen = c.stored});
        const fs::path out = world.root() / "out.png";
        const auto run = world.run({"a red fox", "-w", "32", "-h", "32", "-s", "1", "-o", out.string()});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_THAT(run.err, HasSubstr(c.said));
        EXPECT_THAT(run.out, Not(HasSubstr("[Klein]"))) << "the text encoder is never loaded";
        EXPECT_FALSE(fs::exists(out));
    }
}

// A block count the tensors do not bear, even one no memory could hold, is
// refused at the first block the folder lacks, before any network is built.
TEST(PictrelTreeProcessTest, ABlockCountTheTensorsDoNotHoldIsRefusedAtTheFirstMissingBlock) {
    struct Case {
        const char* key;
        std::int64_t count;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"num_layers", 4000000000,
         "FLUX.2-klein-4B-klein4b-8bit: Failed to load weights: config.json's num_layers gives 4000000000 but the "
         "weights hold 2 double-stream blocks (none numbered 2)\n"},
        {"num_single_layers", 3,
         "config.json's num_single_layers gives 3 but the weights hold 2 single-stream blocks (none numbered 2)\n"},
        {"num_single_layers", -1, "config.json's num_single_layers gives -1, not a count\n"},
        {"layers_per_block", 4000000000,
         "FLUX.2-klein-4B-vae: Failed to load weights: config.json's layers_per_block gives 4000000000 (an up block "
         "of 4000000000 + 1 residual layers) but the weights' first up block holds 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const TreeWorld world({.counts = {{c.key, c.count}}});
        const fs::path out = world.root() / "out.png";
        const auto run = world.run({"a red fox", "-w", "32", "-h", "32", "-s", "1", "-o", out.string()});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_THAT(run.err, HasSubstr(c.said));
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace pictrel_tree_test
