// `pictrel evaluate-lora`: a whole run on the tiny klein-4b and the tiny
// Qwen3.5 vision-language model (random weights, so its answers read as
// the defaults), the validation errors that create nothing, the report and
// the summary box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include "cli/evaluate_lora.h"
#include "cli/models_directory.h"
#include "encoders/text_encoder_model_registry.h"
#include "fixtures/qwen35_vlm_folder.h"
#include "generation_world.h"

namespace evaluate_lora_test {

namespace fs = std::filesystem;
using lora_evaluator::LoRAEvaluation;
using pictrel_test::GenerationWorld;
using pictrel_test::pilDescription;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using zedu2_config::Zedu2Model;

// The generation world with the tiny Qwen3.5 where the 4-bit 4B one is
// looked for, and a reference picture.
struct EvaluationWorld {
    // Has to stay the first member: the two paths below are built from its root, and members are
    // initialised in the order of their declaration.
    GenerationWorld world;
    fs::path reference = world.root() / "ref.png";
    // Just a path; nothing here creates the folder, so a test can take its existence as a sign
    // that the command wrote something.
    fs::path output = world.root() / "eval";

    EvaluationWorld() {
        world.writeKlein4B();
        // The arguments built below carry no --models-dir, so the command run in this process
        // finds the tiny models through this setting.
        models_directory::configureModelsDirectory(world.models().string());
        const auto& facts = text_encoder_model_registry::facts(text_encoder_model_registry::Qwen35Variant::qwen35_4B_4bit);
        // The folder comes from the registry's own entry, which keeps the tiny model where the
        // command will look even if that entry changes.
        fixtures::writeQwen35VLM(world.models() / std::string(facts.repoId));
        // 40 by 30 differs on purpose from the 64 by 48 asked for the baseline, so the two
        // pictures can be told apart by size in the output.
        pictrel_test::pilPicture(reference, 40, 30);
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const { return argsFor(reference, extra); }
    // Extra options go after the common ones. The image is a parameter so that unreadable and
    // missing files can be tried with otherwise valid arguments; -h is the height here.
    std::vector<std::string> argsFor(const fs::path& image, std::vector<std::string> extra = {}) const {
        std::vector<std::string> all = {"evaluate-lora", "-i", image.string(), "--name", "Cat Toy",
                                        "--lora-description", "A wooden cat", "-w", "64", "-h", "48", "--seed", "3",
                                        "--output-dir", output.string()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
};

// One run through the five stages, checked first on its console output and then on the files it
// leaves. Text that depends on paths is put together from the same members the arguments use.
TEST(EvaluateLoRATest, AWholeRunWritesItsFiveFilesAndTheBox) {
    EvaluationWorld e;
    const auto run = pictrel_test::runInProcess(e.args());
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_THAT(run.out, ::testing::StartsWith("=== LoRA Evaluation Pipeline ===\nLoRA: \"Cat Toy\" — A wooden cat\n"
                                               "Model: Flux.2 Klein 4B\nReference: " + e.reference.string() +
                                               " (40x30)\nBaseline: 64x48, seed=3\nOutput: " + e.output.string() +
                                               "\n\n[1/5] Analyzing reference image with VLM...\n"));
    EXPECT_THAT(run.out, HasSubstr("  Loading Qwen3.5 VLM...\n"));
    // Compares positions in the output: the step lines must fall after the heading of stage 3 and
    // before that of stage 4, which shows that progress is printed during the baseline's
    // generation.
    const auto baseline = run.out.find("[3/5] Generating baseline image (64x48, seed=3)...\n");
    EXPECT_LT(baseline, run.out.find("\n  Step 1/4\n"));
    EXPECT_LT(run.out.find("\n  Step 1/4\n"), run.out.find("\n  Step 4/4\n"));
    EXPECT_LT(run.out.find("\n  Step 4/4\n"), run.out.find("[4/5] Comparing reference vs baseline...\n"));
    EXPECT_THAT(run.out, HasSubstr("  Trigger word: sks\n  DOP: no\n"));
    // The tiny model's answers give no usable score or reason, so both scores are -1 and the text
    // after the dash is empty. The run carries on and still writes its report.
    EXPECT_THAT(run.out, HasSubstr("  Scene: -1/10 — \n  Style: -1/10 — \n"));
    const std::string folder = e.output.string() + "/";
    EXPECT_THAT(run.out, HasSubstr("--- Saving results ---\n  Reference:   " + folder + "reference.png\n  Baseline:    " +
                                   folder + "baseline.png\n  Prompt:      " + folder + "prompt.txt\n  Config:      " +
                                   folder + "recommended_config.yaml\n  Report:      " + folder + "report.txt\n\n"));
    EXPECT_THAT(run.out, HasSubstr("| Scene: -1/10  Style: -1/10                  |\n"));
    const std::string configPath = folder + "recommended_config.yaml";
    // The box has room for the last 30 characters of the path, so the file name stays visible and
    // the front is cut.
    EXPECT_THAT(run.out, HasSubstr("| Config: " + configPath.substr(configPath.size() - 30) + "       |\n"));
    // The time differs from run to run, so just its form is checked: digits, a point, one decimal.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n\nTotal time: [0-9]+\\.[0-9]s\n$"))) << run.out;

    // The saved reference keeps its own size and is not scaled to that of the baseline.
    EXPECT_THAT(pilDescription(e.output / "reference.png"), ::testing::StartsWith("PNG 40x30 "));
    EXPECT_THAT(pilDescription(e.output / "baseline.png"), ::testing::StartsWith("PNG 64x48 "));
    const std::string yaml = fixtures::readFile(configPath);
    EXPECT_THAT(yaml, HasSubstr("  name: klein-4b\n"));
    // The same number of steps as in the report's summary further down: both come from one
    // recommendation.
    EXPECT_THAT(yaml, HasSubstr("  max_steps: 2000\n"));
    EXPECT_THAT(yaml, EndsWith("dataset:\n  path: ./dataset\n  trigger_word: sks"));
    const std::string report = fixtures::readFile(folder + "report.txt");
    EXPECT_TRUE(std::regex_search(report, std::regex("^=== LoRA Evaluation Report ===\nDate: "
                                                     "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n")));
    const std::string prompt = fixtures::readFile(folder + "prompt.txt");
    // prompt.txt and the report must hold the same description, so the expected text is built from
    // the file instead of being written out.
    EXPECT_THAT(report, HasSubstr("\nReference Image Description:\n" + prompt + "\n\nComparison Scores:\n"));
    // A score of -1 falls into the HIGH gap, as a very low one would, and leads to the long
    // setting of 2000 steps at rank 64.
    EXPECT_THAT(report, EndsWith("\nSummary: Scene gap: HIGH (-1/10), Style gap: HIGH (-1/10) → 2000 steps, rank 64, "
                                 "balanced sampling"));
}

// The cases share one world, which works because none of them may create the output folder. Each
// must fail before the banner, so standard output stays empty.
TEST(EvaluateLoRATest, InvalidInputsEndWithUsageStatusAndCreateNothing) {
    EvaluationWorld e;
    // The name ends in .png but the content is no picture, so the check has to come from decoding
    // the file and not from its ending.
    const fs::path text = e.world.root() / "notes.png";
    fixtures::writeFile(text, "not a picture");
    struct Case {
        fs::path image;
        std::vector<std::string> extra;
        std::string message;
    };
    // The accepted names differ from those of the download command: 8bit is refused here though
    // download takes it. Case counts as well, as QINT8 shows.
    const Case cases[] = {
        {e.reference, {"--model", "flux"}, "Error: Invalid model: flux. Use klein-4b, klein-9b, or dev\n"},
        {e.reference, {"--transformer-quant", "8bit"}, "Error: Invalid transformer quantization: 8bit\n"},
        {e.reference, {"--transformer-quant", "QINT8"}, "Error: Invalid transformer quantization: QINT8\n"},
        {"x.png", {}, "Error: Failed to load image: x.png\n"},
        {text, {}, "Error: Failed to load image: " + text.string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = pictrel_test::runInProcess(e.argsFor(c.image, c.extra));
        EXPECT_EQ(run.status, 64);
        EXPECT_THAT(run.err, ::testing::StartsWith(c.message));
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(e.output));
    }
}

// A result filled in by hand, so the report and the box can be compared in full without running a
// model.
LoRAEvaluation sampleEvaluation() {
    LoRAEvaluation result;
    // Longer than the box can show: the report prints the whole name, the box its first 38
    // characters, ending at \"thirty\".
    result.context = {"A name that is much longer than thirty-eight characters", "paint"};
    result.prompt = "a cat";
    result.triggerWord = "ohwx";
    // Separate from the recommendation's own DOP setting: the report shows \"recommended
    // (object)\" near its top and \"false\" among the training parameters.
    result.dopRecommended = true;
    result.sceneScore = 7;
    // Ten takes two digits and seven one, so the box has to pad the smaller score to keep its
    // columns: \" 7/10\" beside \"10/10\".
    result.styleScore = 10;
    result.sceneReason = "close";
    result.styleReason = "same";
    result.recommendation = lora_recommendation::computeRecommendation(7, 10, Zedu2Model::klein9B, false, {});
    return result;
}

TEST(EvaluateLoRATest, ReportAndBoxLines) {
    const LoRAEvaluation result = sampleEvaluation();
    // The date is passed in instead of being read from the clock, which is what allows a
    // comparison of the entire text.
    EXPECT_EQ(evaluate_lora::buildReport(result, Zedu2Model::klein9B, "2026-01-02T03:04:05Z"),
              "=== LoRA Evaluation Report ===\n"
              "Date: 2026-01-02T03:04:05Z\n"
              "LoRA: \"A name that is much longer than thirty-eight characters\" — paint\n"
              "Model: Flux.2 Klein 9B\n"
              "Trigger word: ohwx\n"
              "DOP: recommended (object)\n"
              "\n"
              "Reference Image Description:\n"
              "a cat\n"
              "\n"
              "Comparison Scores:\n"
              "  Scene: 7/10 — close\n"
              "  Style: 10/10 — same\n"
              "\n"
              "Recommended Training Parameters:\n"
              "  Steps: 150\n"
              "  Rank: 8\n"
              "  Alpha: 8.0\n"
              "  Learning Rate: 0.0001\n"
              "  Warmup Steps: 15\n"
              "  Timestep Sampling: content\n"
              "  Loss Weighting: bell_shaped\n"
              "  Target Layers: all\n"
              "  DOP: false \n"
              "  Gradient Checkpointing: true\n"
              "\n"
              "Summary: Scene gap: MODERATE (7/10), Style gap: LOW (10/10) → 150 steps, rank 8, content sampling");
    // The path has 31 characters and the box keeps the last 30, so just the leading slash is lost.
    // Spaces are compared too, so a change in padding shows up here.
    EXPECT_EQ(evaluate_lora::summaryBox(result, "/x/eval/recommended_config.yaml"),
              "+==============================================+\n"
              "|     LoRA Training Recommendation            |\n"
              "+==============================================+\n"
              "| LoRA: A name that is much longer than thirty |\n"
              "| Trigger: ohwx                                |\n"
              "| Scene:  7/10  Style: 10/10                  |\n"
              "|                                              |\n"
              "| Steps:  150   Rank:  8   LR: 0.0001      |\n"
              "| Timestep: content     Layers: all          |\n"
              "| DOP: no    Grad Ckpt: yes              |\n"
              "|                                              |\n"
              "| Config: x/eval/recommended_config.yaml       |\n"
              "+==============================================+");
}

// Runs the command twice with the variable set, the second time with the option as well, and
// compares the tokens that reached the hub.
TEST(EvaluateLoRATest, TheOptionWinsOverTheEnvironmentToken) {
    EvaluationWorld e;
    // klein-9b's transformer is not on disk: the pipeline asks the hub
    // stand-in for it with the run's token, and the failed download ends the run.
    std::mutex lock;
    std::vector<std::string> authorizations;
    e.world.sandbox().hub().onRequest([&](const fixtures::HubRequest& request) {
        // Requests may be served on a thread other than the test's, so additions to the list are
        // guarded.
        const std::lock_guard hold(lock);
        if (const auto it = request.headers.find("authorization"); it != request.headers.end())
            authorizations.push_back(it->second);
    });
    ::setenv("HF_TOKEN", "from-env", 1);
    // Status 1 and not 64: the arguments are valid, and the run fails later, at the download.
    EXPECT_EQ(pictrel_test::runInProcess(e.args({"--model", "klein-9b"})).status, 1);
    EXPECT_THAT(authorizations, ::testing::Contains("Bearer from-env"));
    // Drops the first run's tokens; the check that from-env is absent would otherwise find them.
    authorizations.clear();
    // The variable is still set during this run, so both tokens are on offer and the result shows
    // which one is chosen.
    EXPECT_EQ(pictrel_test::runInProcess(e.args({"--model", "klein-9b", "--hf-token", "from-option"})).status, 1);
    EXPECT_THAT(authorizations, ::testing::Contains("Bearer from-option"));
    EXPECT_THAT(authorizations, ::testing::Not(::testing::Contains("Bearer from-env")));
    ::unsetenv("HF_TOKEN");
    // The run ended before the third stage could write its picture.
    EXPECT_FALSE(fs::exists(e.output / "baseline.png"));
}

}  // namespace evaluate_lora_test
