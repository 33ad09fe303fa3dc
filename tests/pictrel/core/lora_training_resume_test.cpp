// Resume is exact: a run stopped at step k and resumed by a new trainer
// from the stored state gives the uninterrupted run's losses and adapter
// file, also when the stop falls inside an accumulation cycle; and a
// compiled run steps as the eager one.
#include <gtest/gtest.h>

#include "core/training_controller.h"
#include "lora_run_rig.h"

namespace lora_training_resume_test {

namespace fs = std::filesystem;
using namespace pictrel_test;
using training_controller::TrainingController;

std::vector<float> lossesAt(const fs::path& checkpoint) {
    const auto state = training_state::TrainingState::load(checkpoint / "training_state.json");
    EXPECT_TRUE(state.has_value()) << checkpoint;
    return state ? state->recentLosses : std::vector<float>{};
}

std::string bytes(const fs::path& file) { return fixtures::readFile(file); }

struct Case {
    std::int64_t accumulation;
    std::int64_t stopAt;  // the stop is seen at the top of this step
};

class ResumeExactness : public ::testing::TestWithParam<Case> {};

TEST_P(ResumeExactness, AStoppedAndResumedRunMatchesTheUninterruptedOne) {
    const Case c = GetParam();
    const RunData data;
    fixtures::TempDir whole, parted;
    auto settings = [&](const fs::path& out) {
        auto s = runSettings(out);
        s.gradientAccumulationSteps = c.accumulation;
        return s;
    };
    SimpleLoRATrainer uninterrupted(settings(whole.path()), zedu2_config::Zedu2Model::klein4B);
    ASSERT_TRUE(runTrainer(uninterrupted, data).result.has_value());

    auto controller = std::make_shared<TrainingController>(parted.path());
    SimpleLoRATrainer first(settings(parted.path()), zedu2_config::Zedu2Model::klein4B, controller);
    first.setProgressCallback([&](std::int64_t step, std::int64_t, float) {
        if (step == c.stopAt - 1) controller->requestStop();
    });
    const auto stopped = runTrainer(first, data);
    ASSERT_TRUE(stopped.result.has_value()) << stopped.result.error().text();
    EXPECT_TRUE(printedLine(stopped, "🛑 Stop requested, saving checkpoint..."));

    // As train-lora resumes: stale markers cleared, the newest checkpoint's
    // recorded step and its optimizer state.
    TrainingController::cleanupControlFiles(parted.path());
    const auto latest = training_state::TrainingState::findLatestCheckpoint(parted.path());
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->first, c.stopAt);
    const auto state = training_state::TrainingState::load(latest->second);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->currentStep, c.stopAt - 1);
    SimpleLoRATrainer resumed(settings(parted.path()), zedu2_config::Zedu2Model::klein4B,
                              std::make_shared<TrainingController>(parted.path()));
    const auto second = runTrainer(resumed, data, state->currentStep,
                                   latest->second.parent_path() / "optimizer_state.safetensors");
    ASSERT_TRUE(second.result.has_value()) << second.result.error().text();
    EXPECT_TRUE(printedLine(second, "  Loaded from: " + latest->second.parent_path().filename().string() +
                                        "/lora.safetensors"));

    const std::vector<float> all = lossesAt(whole / "checkpoint_000012");
    ASSERT_EQ(all.size(), 12u);
    const std::vector<float> tail(all.begin() + (c.stopAt - 1), all.end());
    EXPECT_EQ(lossesAt(parted / "checkpoint_000012"), tail);
    EXPECT_EQ(bytes(parted / "lora_final.safetensors"), bytes(whole / "lora_final.safetensors"));
}

INSTANTIATE_TEST_SUITE_P(StopPoints, ResumeExactness,
                         // With accumulation 2 a stop at the top of step 6 falls inside a cycle.
                         ::testing::Values(Case{1, 6}, Case{2, 6}, Case{2, 7}),
                         [](const auto& info) {
                             return "accumulation" + std::to_string(info.param.accumulation) + "_stop" +
                                    std::to_string(info.param.stopAt);
                         });

TEST(LoRATrainingResume, APendingGradientSumIsStoredAndTakenBack) {
    // Stopped at the top of step 6 with accumulation 2: step 5's gradients
    // wait for step 6 and travel in the optimizer state.
    const RunData data;
    fixtures::TempDir out;
    auto s = runSettings(out.path());
    s.gradientAccumulationSteps = 2;
    auto controller = std::make_shared<TrainingController>(out.path());
    SimpleLoRATrainer trainer(s, zedu2_config::Zedu2Model::klein4B, controller);
    trainer.setProgressCallback([&](std::int64_t step, std::int64_t, float) {
        if (step == 5) controller->requestStop();
    });
    const auto run = runTrainer(trainer, data);
    ASSERT_TRUE(run.result.has_value());
    const auto file = out / "checkpoint_000006" / "optimizer_state.safetensors";
    auto pending = SimpleLoRATrainer::loadAccumulatedGradients(*run.model, file);
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ(mx::nn::flatten(**pending).size(), 56u);
    // A closed cycle stores none.
    auto closed = SimpleLoRATrainer::loadAccumulatedGradients(*run.model,
                                                              out / "checkpoint_000004" / "optimizer_state.safetensors");
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());
}

TEST(LoRATrainingResume, ACompiledRunStepsAsTheEagerOne) {
    const RunData data;
    fixtures::TempDir eager, compiled;
    auto s = runSettings(eager.path());
    SimpleLoRATrainer plain(s, zedu2_config::Zedu2Model::klein4B);
    ASSERT_TRUE(runTrainer(plain, data).result.has_value());
    s.outputDir = compiled.path();
    s.compileTraining = true;
    SimpleLoRATrainer fast(s, zedu2_config::Zedu2Model::klein4B);
    const auto run = runTrainer(fast, data);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_TRUE(printedLine(run, "  Compiled training step: ENABLED (experimental, ~5-15% speedup)"));
    EXPECT_EQ(lossesAt(compiled / "checkpoint_000012"), lossesAt(eager / "checkpoint_000012"));
    EXPECT_EQ(bytes(compiled / "lora_final.safetensors"), bytes(eager / "lora_final.safetensors"));
}

}  // namespace lora_training_resume_test
