// A training run's sample images drawn by the real pipeline on the tiny
// klein folders: the baseline picture before injection and the validation
// picture of the same name in the checkpoint folder, both read by PIL, and
// different once the trained adapter is no longer zero.
#include <gtest/gtest.h>

#include "core/simple_lora_trainer.h"
#include "pictrel/core/lora_run_rig.h"
#include "pipeline/training_sample_pipeline.h"
#include "pipeline_models.h"

namespace training_sample_pipeline_test {

namespace fs = std::filesystem;
using model_registry::TransformerVariant;
using simple_lora_trainer::CachedEmbeddingEntry;
using simple_lora_trainer::CachedLatentEntry;

std::string pilSize(const fs::path& png) {
    const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                "sys.stdout.write('%dx%d' % im.size)\" " +
                                png.string() + " > " + png.string() + ".txt";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return fixtures::readFile(png.string() + ".txt");
}

TEST(TrainingSamplePipeline, BaselineAndValidationPicturesShareANameAndDifferAfterTraining) {
    pictrel_test::PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_8bit, true);
    const pictrel_test::ForwardFolder folder(true);
    auto model = pictrel_test::loadAs(folder);

    fixtures::TempDir out;
    auto s = pictrel_test::runSettings(out.path());
    s.learningRate = 1e-2f;
    s.maxSteps = 2;
    s.saveEveryNSteps = 2;
    s.validationEveryNSteps = 2;
    s.triggerWord = "sks";
    s.validationSteps = 2;
    s.validationPrompts = {{"a red fox", true, false, true, std::nullopt, std::nullopt}};
    simple_lora_trainer::SimpleLoRATrainer trainer(s, zedu2_config::Zedu2Model::klein4B);
    trainer.setSamplePipelines(training_sample_pipeline::samplePipelines());
    const std::vector<CachedLatentEntry> latents{{"fox.png", pictrel_test::seeded({32, 16, 16}, 3), 128, 128, std::nullopt}};
    const std::map<std::string, CachedEmbeddingEntry> embeddings{{"fox", {"sks fox", pictrel_test::seeded({1, 24, 192}, 4)}}};
    zedu2_debug::Zedu2Debug::setEnabled(false);
    const auto run = trainer.train(*model, latents, embeddings, {}, 0, std::nullopt);
    ASSERT_TRUE(run.has_value()) << run.error().text();

    const fs::path baseline = out / "baseline" / "prompt_0_trigger_512x512.png";
    const fs::path validation = out / "checkpoint_000002" / "prompt_0_trigger_512x512.png";
    EXPECT_EQ(pilSize(baseline), "512x512");
    EXPECT_EQ(pilSize(validation), "512x512");
    EXPECT_NE(fixtures::readFile(baseline), fixtures::readFile(validation));
}

}  // namespace training_sample_pipeline_test
