// The trainer's sample images: the validation prompts rendered before
// training (baseline/) and with each validating checkpoint's adapter.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/caption_text.h"
#include "core/save_image.h"
#include "core/simple_lora_trainer.h"
#include "image/image_decoding.h"
#include "mx/memory.h"
#include "mx/transforms.h"

namespace simple_lora_trainer {
namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe or file is buffered in blocks; flushing shows each progress line while the
    // slow rendering goes on.
    std::fflush(stdout);
}

// One picture to render, with its log texts and its request. A prompt gives none, one or two of
// these, and index leads back to its entry in validationPrompts.
struct Sample {
    std::size_t index;  // from 0
    int size;
    std::string fileName, tags, sizeText;
    sample_pipeline::SampleRequest request;
};

// Gives nullopt when the file cannot be decoded; otherwise the pixel buffer is moved into the
// result, not copied.
std::optional<raster_image::RasterImage> readReference(const std::filesystem::path& file) {
    auto decoded = image_decoding::decodeImageFile(file);
    if (!decoded) return std::nullopt;
    return raster_image::RasterImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

// The images of every prompt in order: 512 first, then 1024.
std::vector<Sample> samplesOf(const SimpleLoRAConfig& c) {
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < c.validationPrompts.size(); ++i) {
        const auto& p = c.validationPrompts[i];
        // With trigger word "tok" the prompt "a cat" becomes "tok, a cat"; without a trigger word
        // the text stays as it is.
        const std::string prompt = p.applyTrigger && c.triggerWord ? *c.triggerWord + ", " + p.prompt : p.prompt;
        const std::string tags = std::string(p.applyTrigger ? "_trigger" : "_notrigger") +
                                 (p.referenceImage ? "_i2i" : "");
        for (const auto& [wanted, size] : {std::pair{p.is512, 512}, std::pair{p.is1024, 1024}}) {
            if (!wanted) continue;
            const std::string side = std::to_string(size);
            std::optional<raster_image::RasterImage> reference;
            // Read anew for each size, because the request takes the image over by move. The whole
            // list is built before rendering starts, so all references are in memory together.
            if (p.referenceImage) reference = readReference(*p.referenceImage);
            // Prompt 0 with trigger and reference at 512 is named
            // "prompt_0_trigger_i2i_512x512.png". Baseline and checkpoint folders share these
            // names, so pictures can be matched by name. sizeText begins with the bracket that
            // closes the "[1/3" written by the callers.
            samples.push_back({i, size, "prompt_" + std::to_string(i) + tags + "_" + side + "x" + side + ".png", tags,
                               "] " + side + "x" + side,
                               {prompt, size, static_cast<int>(c.validationSteps), p.seed.value_or(c.validationSeed),
                                std::move(reference)}});
        }
    }
    return samples;
}

base::Result<void> writePng(const raster_image::RasterImage& image, const std::filesystem::path& file) {
    if (!save_image::saveImage(image, file.string())) return std::unexpected(imageCreationFailed());
    return {};
}

}  // namespace

// Stops at the first failure and returns its error; pictures already written stay in the folder.
base::Result<void> SimpleLoRATrainer::generateBaselineImages() {
    say("Generating baseline images (no LoRA)...");
    const auto folder = config_.outputDir / "baseline";
    std::error_code ec;
    // A folder that already exists is no error, so a repeated run writes into the same place.
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail("fileSystemError", "Cannot create " + folder.string() + ": " + ec.message());
    if (!samplePipelines_) return base::fail("noSamplePipeline", "No pipeline for sample images");
    auto pipeline = samplePipelines_(modelType_.inferenceVariant());
    if (!pipeline) return std::unexpected(pipeline.error());
    const std::string count = std::to_string(config_.validationPrompts.size());
    for (const Sample& s : samplesOf(config_)) {
        const std::string shown = caption_text::characterPrefix(config_.validationPrompts[s.index].prompt, 40);
        say("  [" + std::to_string(s.index + 1) + "/" + count + s.sizeText + s.tags + ": " + shown + "...");
        auto image = (*pipeline)->generate(s.request);
        if (!image) return std::unexpected(image.error());
        if (auto written = writePng(*image, folder / s.fileName); !written) return written;
        say("    Saved: baseline/" + s.fileName);
    }
    say("");
    mx::clear_cache();
    return {};
}

// Needs the adapter already saved at loraCheckpointPath. Unlike the baseline run, it does not
// create its output folder.
base::Result<void> SimpleLoRATrainer::generateValidationImages(const std::filesystem::path& loraCheckpointPath,
                                                               const std::filesystem::path& checkpointDir,
                                                               std::int64_t) {
    say("  Generating validation images...");
    if (!samplePipelines_) return base::fail("noSamplePipeline", "No pipeline for sample images");
    auto pipeline = samplePipelines_(modelType_.inferenceVariant());
    if (!pipeline) return std::unexpected(pipeline.error());
    // Loaded once, before the loop, so every picture below is rendered with the adapter.
    if (auto loaded = (*pipeline)->loadLoRA(loraCheckpointPath); !loaded) return loaded;
    const std::string count = std::to_string(config_.validationPrompts.size());
    for (const Sample& s : samplesOf(config_)) {
        say("    [" + std::to_string(s.index + 1) + "/" + count + s.sizeText + s.tags + "...");
        auto image = (*pipeline)->generate(s.request);
        if (!image) return std::unexpected(image.error());
        if (auto written = writePng(*image, checkpointDir / s.fileName); !written) return written;
        say("      Saved: " + s.fileName);
    }
    say("    Unloading validation pipeline...");
    (*pipeline)->clearAll();
    // Resets the pointer held inside the result, not the result itself; *pipeline must not be used
    // after this.
    pipeline->reset();
    mx::eval(std::vector<mx::array>{});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Comes after the pipeline is dropped, because MLX moves a buffer into its cache only once the
    // array holding it is gone. Clearing earlier would miss that memory.
    mx::clear_cache();
    say("    Validation complete, memory released");
    return {};
}

}  // namespace simple_lora_trainer
