// The run's sample images through a recording pipeline: baseline images
// before injection, validation images in validating checkpoints with the
// checkpoint's adapter, file names and console lines, what each request
// asks, an unreadable reference, a resumed run without baseline, and a
// picture that cannot be written.
#include <gtest/gtest.h>

#include "core/save_image.h"
#include "lora_run_rig.h"

namespace lora_sample_images_test {

namespace fs = std::filesystem;
using namespace pictrel_test;
using sample_pipeline::SampleRequest;
using Prompt = simple_lora_config::SimpleLoRAConfig::ValidationPromptConfig;

// Held through a shared pointer by the test, the factory and each pipeline it creates, so the
// events of several pipelines form one ordered list that outlives them.
struct Recorded {
    std::vector<std::string> events;  // "create:klein-4b", "lora:<folder>", "render:<prompt>:<size>:<seed>:<i2i>", "clear"
};

class RecordingPipeline final : public sample_pipeline::SamplePipeline {
public:
    explicit RecordingPipeline(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
    base::Result<void> loadLoRA(const fs::path& file) override {
        // Keeps only the checkpoint folder and the file name, so the event does not depend on the
        // temporary directory.
        r_->events.push_back("lora:" + file.parent_path().filename().string() + "/" + file.filename().string());
        return {};
    }
    base::Result<raster_image::RasterImage> generate(const SampleRequest& q) override {
        // The fields are prompt, size, steps, seed and kind, as in "512:4:11:t2i". The kind
        // depends on whether a reference image arrived with the request, not on whether the prompt
        // names one.
        r_->events.push_back("render:" + q.prompt + ":" + std::to_string(q.size) + ":" + std::to_string(q.steps) + ":" +
                             std::to_string(q.seed) + ":" + (q.reference ? "i2i" : "t2i"));
        // A 4 × 4 picture with four bytes per pixel, 64 in all, whatever size was asked for. The
        // sizes in the saved file names therefore come from the request.
        return raster_image::RasterImage{4, 4, std::vector<std::uint8_t>(64, 200)};
    }
    void clearAll() override { r_->events.push_back("clear"); }

private:
    std::shared_ptr<Recorded> r_;
};

// Records the variant that the trainer asks for, then returns a new pipeline. Each call adds its
// own "create" event, so the log shows when a pipeline is built anew.
sample_pipeline::SamplePipelineFactory recording(const std::shared_ptr<Recorded>& r) {
    return [r](zedu2_config::Zedu2Model variant) -> base::Result<std::unique_ptr<sample_pipeline::SamplePipeline>> {
        r->events.push_back("create:" + std::string(variant.rawValue()));
        return std::make_unique<RecordingPipeline>(r);
    };
}

simple_lora_config::SimpleLoRAConfig withPrompts(const fs::path& out, const fs::path& picture) {
    auto s = runSettings(out);
    // Checkpoints fall on steps 2 and 4, but validation only on 4, so the run has one checkpoint
    // without images and one with them.
    s.maxSteps = 4;
    s.saveEveryNSteps = 2;
    s.validationEveryNSteps = 4;
    s.triggerWord = "sks";
    // The three flags select the 512 size, the 1024 size and the trigger word, followed by an
    // optional seed and reference. The second prompt has no size and renders nothing, yet it keeps
    // its index: the third one is still prompt_2 and [3/3].
    s.validationPrompts = {Prompt{"a cat on a mat", true, false, true, std::nullopt, std::nullopt},
                           Prompt{"neither size", false, false, false, std::nullopt, std::nullopt},
                           Prompt{"a long prompt about a dog in a field of flowers at dawn", false, true, false, 7,
                                  picture}};
    return s;
}

TEST(LoRASampleImages, BaselineBeforeTrainingAndValidationAtValidatingCheckpoints) {
    fixtures::TempDir out;
    // The file exists but does not decode as a picture. The run carries on and sends the request
    // without a reference.
    fixtures::writeFile(out / "not_a_picture.png", "text");
    auto recorded = std::make_shared<Recorded>();
    SimpleLoRATrainer trainer(withPrompts(out.path(), out / "not_a_picture.png"), zedu2_config::Zedu2Model::klein4BBase);
    trainer.setSamplePipelines(recording(recorded));
    const auto run = runTrainer(trainer, RunData{});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();

    // The first prompt gets the trigger word in front and, having no seed of its own, the run's
    // validationSeed 11. The second keeps its seed 7. Both are rendered in 4 steps.
    const std::vector<std::string> one{"render:sks, a cat on a mat:512:4:11:t2i",
                                       "render:a long prompt about a dog in a field of flowers at dawn:1024:4:7:t2i"};
    // Baseline and validation each create their own pipeline, and the adapter is loaded before the
    // first validation image. The trainer was given klein4BBase, yet both pipelines are created as
    // klein-4b. Only validation ends with "clear".
    std::vector<std::string> expected{"create:klein-4b", one[0], one[1],
                                      "create:klein-4b", "lora:checkpoint_000004/lora.safetensors", one[0], one[1],
                                      "clear"};
    EXPECT_EQ(recorded->events, expected);
    for (const fs::path& folder : {out / "baseline", out / "checkpoint_000004"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / "prompt_0_trigger_512x512.png")) << folder;
        // The name says i2i because the prompt names a reference, even though the request itself
        // went out as t2i.
        EXPECT_TRUE(fs::is_regular_file(folder / "prompt_2_notrigger_i2i_1024x1024.png")) << folder;
    }
    EXPECT_FALSE(fs::exists(out / "checkpoint_000002" / "prompt_0_trigger_512x512.png"));

    const auto& p = run.printed;
    const auto at = [&](const std::string& line) { return std::find(p.begin(), p.end(), line) - p.begin(); };
    EXPECT_LT(at("Generating baseline images (no LoRA)..."), at("Injecting LoRA..."));
    EXPECT_TRUE(printedLine(run, "  [1/3] 512x512_trigger: a cat on a mat..."));
    // The prompt is cut after 40 characters, here just after "field of ". The dots follow shorter
    // prompts as well, as in the line above.
    EXPECT_TRUE(printedLine(run, "  [3/3] 1024x1024_notrigger_i2i: a long prompt about a dog in a field of ..."));
    EXPECT_TRUE(printedLine(run, "    Saved: baseline/prompt_0_trigger_512x512.png"));
    EXPECT_TRUE(printedLine(run, "    [3/3] 1024x1024_notrigger_i2i..."));
    EXPECT_TRUE(printedLine(run, "      Saved: prompt_2_notrigger_i2i_1024x1024.png"));
    EXPECT_TRUE(printedLine(run, "    Validation complete, memory released"));

    // A resumed run renders no baseline.
    recorded->events.clear();
    // Removes the first run's folder and events, so that whatever is found afterwards can only
    // come from the resumed run.
    fs::remove_all(out / "baseline");
    auto settings = withPrompts(out.path(), out / "not_a_picture.png");
    // Starting at step 4 with a maximum of 5, the run meets no further multiple of 4. Validation
    // stays out too, and the event list must remain empty.
    settings.maxSteps = 5;
    SimpleLoRATrainer resumed(settings, zedu2_config::Zedu2Model::klein4BBase);
    resumed.setSamplePipelines(recording(recorded));
    ASSERT_TRUE(runTrainer(resumed, RunData{}, 4).result.has_value());
    EXPECT_FALSE(fs::exists(out / "baseline"));
    EXPECT_TRUE(recorded->events.empty());
}

TEST(LoRASampleImages, AReadableReferenceGoesAlongAndAnUnwritablePictureFails) {
    fixtures::TempDir out;
    raster_image::RasterImage dot{2, 2, std::vector<std::uint8_t>(16, 255)};
    ASSERT_TRUE(save_image::saveImage(dot, (out / "ref.png").string()));
    auto recorded = std::make_shared<Recorded>();
    auto settings = withPrompts(out.path(), out / "ref.png");
    // With the first prompt gone the long one moves to index 1, hence prompt_1 in the file name
    // further down.
    settings.validationPrompts.erase(settings.validationPrompts.begin());
    settings.dopEnabled = true;
    SimpleLoRATrainer trainer(settings, zedu2_config::Zedu2Model::klein9B);
    trainer.setSamplePipelines(recording(recorded));
    // After the baseline the encoder is called once with no text (to have
    // it loaded again), then for the preservation captions.
    std::vector<std::string> encoded;
    const simple_lora_trainer::TextEncoder encoder = [&](const std::string& text) -> base::Result<mx::array> {
        encoded.push_back(text);
        // Same shape as the cached caption embeddings in RunData.
        return seeded({1, 24, 192}, 9);
    };
    const auto dop = runTrainer(trainer, RunData{}, 0, std::nullopt, encoder);
    ASSERT_TRUE(dop.result.has_value()) << dop.result.error().text();
    EXPECT_TRUE(printedLine(dop, "Reloading text encoder for DOP setup..."));
    ASSERT_FALSE(encoded.empty());
    EXPECT_EQ(encoded.front(), "");
    EXPECT_EQ(recorded->events.at(0), "create:klein-9b");
    // The same prompt as in the first test, now marked i2i because its reference could be read.
    EXPECT_EQ(recorded->events.at(1), "render:a long prompt about a dog in a field of flowers at dawn:1024:4:7:i2i");

    // The picture's place is a folder: the run fails before training.
    fixtures::TempDir blocked;
    // A directory already has the name of the picture, so writing the file fails without any
    // change of permissions.
    fs::create_directories(blocked / "baseline" / "prompt_1_notrigger_i2i_1024x1024.png");
    auto s2 = settings;
    s2.outputDir = blocked.path();
    SimpleLoRATrainer failing(s2, zedu2_config::Zedu2Model::klein9B);
    // Sharing the recorder is harmless here, since the events of the first run have been checked
    // by now.
    failing.setSamplePipelines(recording(recorded));
    const auto run = runTrainer(failing, RunData{});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), "imageCreationFailed: Failed to create validation image");
    // A baseline picture that cannot be saved ends the whole run with an error, before the model
    // is changed.
    EXPECT_FALSE(printedLine(run, "Injecting LoRA..."));
}

}  // namespace lora_sample_images_test
