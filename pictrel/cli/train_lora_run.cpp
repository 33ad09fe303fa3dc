/*
 * Runs a LoRA training session from start to finish: runSimpleTrainer settles the starting step,
 * loads the autoencoder, text encoder and transformer, fills the latent cache, encodes the
 * captions and hands it all to the trainer. Data reaches the trainer as a list of latent entries
 * and a map of caption embeddings, both labelled by sample file name. The steps depend on their
 * order, since latents can be read only once the cache is filled and the pause checkpoint may go
 * only after training succeeded. Errors from base::Result helpers are turned into command::Failure
 * on their way out.
 */
#include "cli/train_lora_run.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/console_output.h"
#include "core/latent_cache.h"
#include "core/lora_training_helper.h"
#include "core/model_downloader.h"
#include "core/model_folders.h"
#include "core/model_registry.h"
#include "core/simple_lora_config.h"
#include "core/simple_lora_trainer.h"
#include "core/training_controller.h"
#include "core/training_dataset.h"
#include "core/training_state.h"
#include "hub/hub_token.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "pipeline/dev_text_encoder.h"
#include "pipeline/klein_text_encoder.h"
#include "pipeline/training_sample_pipeline.h"

namespace train_lora_run {
namespace {

namespace fs = std::filesystem;

using autoencoder_kl_zedu2::AutoencoderKLZedu2;
using console_output::printLine;
using lora_training_config::LoRATrainingConfig;
using lora_training_config::TrainingQuantization;
using model_downloader::Zedu2ModelDownloader;
using model_registry::ModelComponent;
using model_registry::TransformerVariant;
using quantization_config::MistralQuantization;
using simple_lora_trainer::CachedEmbeddingEntry;
using simple_lora_trainer::CachedLatentEntry;
using training_text_encoder::TrainingTextEncoder;
using zedu2_config::Zedu2Model;
using zedu2_transformer::Zedu2Transformer2DModel;

const std::string kRule(60, '=');

// Turns the error of a failed base::Result into the command::Failure that the command functions
// return. It reads error() without a check, so call it only after testing that the result holds no
// value.
template <class T>
std::unexpected<command::Failure> failed(const base::Result<T>& result) {
    return std::unexpected(command::Failure{result.error()});
}

// Answers through the error_code overload, so a path that cannot be examined counts as absent
// instead of throwing out of the run.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// A download of the component with "  Download: 37% - status" as the
// console's progress line.
base::Result<fs::path> downloadWithProgress(const ModelComponent& component) {
    console_output::ProgressLine line;
    // The callback captures line by reference, which holds because line outlives the download
    // call. The percentage is cut, not rounded: a fraction of 0.379 becomes 37.9 and shows as 37%.
    return Zedu2ModelDownloader(hub_token::variable()).download(component, [&](double fraction, const std::string& status) {
        line.report(fraction, "  Download: " + std::to_string(static_cast<long long>(fraction * 100.0)) + "% - " + status,
                    status);
    });
}

// The local folder of a component, downloaded with progress lines when
// missing (after `announcement`).
base::Result<fs::path> componentFolder(const ModelComponent& component, const std::string& announcement) {
    if (auto found = Zedu2ModelDownloader::findModelPath(component)) return *found;
    printLine(announcement);
    return downloadWithProgress(component);
}

// MLX arrays are lazy, so a freshly loaded module may hold only recipes for its weights.
// Collecting the flattened parameters and evaluating them in one call does that work here instead
// of inside the first use of the module.
void evaluateParameters(const mx::nn::Module& module) {
    std::vector<mx::array> arrays;
    for (auto& [path, value] : mx::nn::flatten(module.parameters())) arrays.push_back(value);
    mx::eval(arrays);
}

// Maps the training precision onto the formats the text encoders take. int4 and nf4 both leave the
// switch and share the 4-bit result below, as would any value without a case.
MistralQuantization encoderQuantization(TrainingQuantization quantization) {
    switch (quantization) {
        case TrainingQuantization::bf16: return MistralQuantization::bf16;
        case TrainingQuantization::int8: return MistralQuantization::mlx8bit;
        case TrainingQuantization::int4:
        case TrainingQuantization::nf4: break;
    }
    return MistralQuantization::mlx4bit;
}

// Where the run starts: the step, the optimizer state to restore and, for a
// pause checkpoint, the folder to remove once the run has finished.
struct ResumePoint {
    // Step 0 with both paths empty describes a fresh run, which is what a default-constructed
    // ResumePoint gives.
    std::int64_t startStep = 0;
    std::optional<fs::path> optimizerState;
    std::optional<fs::path> pauseCheckpoint;
};

// The state file is required and its load error is passed on, while the other two files are
// optional: a folder with only training_state.json at step 500 gives startStep 500 and two empty
// paths.
base::Result<ResumePoint> resumeFrom(const fs::path& folder) {
    auto state = training_state::TrainingState::load(folder / "training_state.json");
    if (!state) return std::unexpected(state.error());
    ResumePoint point{state->currentStep, std::nullopt, std::nullopt};
    if (present(folder / "optimizer_state.safetensors")) point.optimizerState = folder / "optimizer_state.safetensors";
    if (present(folder / ".pause_checkpoint")) point.pauseCheckpoint = folder;
    return point;
}

// Picks the starting point by priority: a checkpoint named in the configuration wins and the
// output folder is then not searched, otherwise the newest checkpoint there is taken. A named
// checkpoint that is missing is an error, whereas an output folder without checkpoints simply
// means starting fresh.
command::Expected<ResumePoint> detectResume(const LoRATrainingConfig& config) {
    if (const auto& named = config.resumeFromCheckpoint) {
        if (!present(*named / "training_state.json")) {
            return std::unexpected(command::Failure{command::ValidationError{"Checkpoint not found at: " +
                                                                             named->string()}});
        }
        auto point = resumeFrom(*named);
        if (!point) return failed(point);
        const std::string step = std::to_string(point->startStep);
        printLine(point->pauseCheckpoint ? "Resuming from pause checkpoint: step " + step + " (will be cleaned up)"
                                         : "Resuming from explicit checkpoint: step " + step);
        return *point;
    }
    const auto latest = training_state::TrainingState::findLatestCheckpoint(config.outputPath);
    if (!latest) return ResumePoint{};
    // findLatestCheckpoint yields a step and the path of the state file, so the checkpoint folder
    // is that file's parent.
    auto point = resumeFrom(latest->second.parent_path());
    if (!point) return failed(point);
    printLine();
    printLine("📂 Found existing checkpoint at step " + std::to_string(point->startStep) +
              (point->pauseCheckpoint ? " (pause checkpoint)" : ""));
    printLine("   Auto-resuming from: " + latest->second.parent_path().filename().string() + "/");
    if (point->pauseCheckpoint) printLine("   ⚠️  Pause checkpoint will be deleted after successful resume");
    printLine();
    return *point;
}

// Every sample's cached latent at its training size, with its control
// latent; samples the cache lacks are left out.
base::Result<std::vector<CachedLatentEntry>> latentEntries(const training_dataset::TrainingDataset& dataset,
                                                           latent_cache::LatentCache& cache,
                                                           const std::map<std::string, mx::array>& controls) {
    std::vector<CachedLatentEntry> entries;
    for (const auto& sample : dataset.sampleMetadata()) {
        const auto size = dataset.getTargetDimensions(sample.filename);
        auto latent = cache.getLatent(sample.filename, size.width, size.height);
        if (!latent) return std::unexpected(latent.error());
        // The result has two layers. A failed read ends the whole call, while a successful read
        // with nothing in it skips just this sample, so the list may be shorter than the dataset.
        if (!*latent) continue;
        std::optional<mx::array> control;
        if (const auto found = controls.find(sample.filename); found != controls.end()) control = found->second;
        entries.push_back({sample.filename, **latent, static_cast<int>(size.width), static_cast<int>(size.height),
                           control});
    }
    return entries;
}

// Each distinct caption encoded once, handed to the trainer under the file
// name of every sample that carries it.
base::Result<std::map<std::string, CachedEmbeddingEntry>> captionEmbeddings(
    const training_dataset::TrainingDataset& dataset, const TrainingTextEncoder& encoder) {
    std::map<std::string, CachedEmbeddingEntry> byCaption;
    for (const std::string& caption : dataset.allCaptions()) {
        // Skips a caption that is already encoded. With three samples captioned A, A and B the
        // encoder runs twice, the line below reports 2, and byFile ends up with three entries.
        if (byCaption.contains(caption)) continue;
        auto embedding = encoder.encodeForTraining(caption);
        if (!embedding) return std::unexpected(embedding.error());
        byCaption.emplace(caption, CachedEmbeddingEntry{caption, *embedding});
    }
    printLine("  Cached " + std::to_string(byCaption.size()) + " embeddings ✓");
    std::map<std::string, CachedEmbeddingEntry> byFile;
    // at() throws when a caption is absent, so this relies on allCaptions() covering the caption
    // of every sample in sampleMetadata().
    for (const auto& sample : dataset.sampleMetadata()) byFile.emplace(sample.filename, byCaption.at(sample.caption));
    return byFile;
}

// The distilled checkpoint the validation images are drawn with, fetched
// before training when it is not on disk, and checked to fit its folder
// with the autoencoder's before the first step.
base::Result<void> ensureDistilledModel(Zedu2Model model) {
    const auto component = ModelComponent::transformer(
        TransformerVariant::variant(model.inferenceVariant(), quantization_config::TransformerQuantization::bf16));
    auto folder = Zedu2ModelDownloader::findModelPath(component);
    if (!folder) {
        printLine("Pre-downloading distilled model for validation images...");
        auto downloaded = downloadWithProgress(component);
        if (!downloaded) return std::unexpected(downloaded.error());
        printLine("  Distilled model downloaded ✓");
        folder = *downloaded;
    }
    const auto vae = Zedu2ModelDownloader::findModelPath(ModelComponent::vae());
    // Only the success of the build matters: the result is dropped on return, and a mismatch
    // surfaces now rather than when the first validation image is due.
    auto built = model_folders::build({*folder, vae}, model.inferenceVariant());
    if (!built) return std::unexpected(built.error());
    return {};
}

// A finished run resumed from a pause checkpoint removes that folder, unless
// the run has since saved a regular checkpoint of the same step into it.
void removePauseCheckpoint(const fs::path& folder) {
    if (!present(folder / ".pause_checkpoint")) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    printLine("🗑️  Cleaned up pause checkpoint: " + folder.filename().string());
    printLine();
}

}  // namespace

base::Result<std::shared_ptr<AutoencoderKLZedu2>> loadVAE(Zedu2Model model) {
    auto folder = componentFolder(ModelComponent::vae(), "  VAE not found locally, downloading from HuggingFace...");
    if (!folder) return std::unexpected(folder.error());
    // Only the autoencoder's folder is handed to the build, with the transformer slot left empty,
    // so this needs no transformer on disk.
    auto built = model_folders::build({std::nullopt, *folder}, model);
    if (!built) return std::unexpected(built.error());
    std::shared_ptr<AutoencoderKLZedu2> vae = std::move(built->autoencoder);
    evaluateParameters(*vae);
    return vae;
}

base::Result<std::shared_ptr<TrainingTextEncoder>> loadTextEncoder(Zedu2Model model,
                                                                   TrainingQuantization quantization) {
    const MistralQuantization precision = encoderQuantization(quantization);
    std::shared_ptr<TrainingTextEncoder> encoder;
    // Each family needs its own case. The pointer starts out null and is dereferenced right after
    // the switch, so a new family must be given an encoder here before load() is reached. Both
    // Klein families use one class and differ only in the variant passed.
    switch (zedu2_config::modelFamily(model)) {
        case zedu2_config::ModelFamily::dev:
            encoder = std::make_shared<dev_text_encoder::DevTextEncoder>(precision);
            break;
        case zedu2_config::ModelFamily::klein4B:
            encoder = std::make_shared<klein_text_encoder::KleinTextEncoder>(klein_embeddings::KleinVariant::klein4B,
                                                                             precision);
            break;
        case zedu2_config::ModelFamily::klein9B:
            encoder = std::make_shared<klein_text_encoder::KleinTextEncoder>(klein_embeddings::KleinVariant::klein9B,
                                                                             precision);
            break;
    }
    if (auto loaded = encoder->load(); !loaded) return std::unexpected(loaded.error());
    return encoder;
}

// Returns command::Expected, unlike the two loaders above, because it can reject the model itself
// with a ValidationError in addition to passing on download and load errors.
command::Expected<std::shared_ptr<Zedu2Transformer2DModel>> loadTransformer(Zedu2Model model) {
    const auto variant = TransformerVariant::trainingVariant(model);
    if (!variant) {
        return std::unexpected(command::Failure{command::ValidationError{
            "LoRA training is not supported for " + std::string(model.displayName()) +
            ".\nNo base (non-distilled) model is available for this model type.\n\nCurrently supported for LoRA "
            "training:\n- Klein 4B (bf16 base model)\n- Klein 9B (bf16 base model)\n- Dev (32B, already "
            "non-distilled)"}});
    }
    printLine("  Using BASE model (bf16) for LoRA training ✓");
    auto folder = componentFolder(ModelComponent::transformer(*variant),
                                  "  Model not found locally, downloading from HuggingFace...");
    if (!folder) return failed(folder);
    auto transformer = lora_training_helper::loadTransformerForTraining(model, *folder);
    if (!transformer) return failed(transformer);
    return *transformer;
}

command::Outcome runSimpleTrainer(const LoRATrainingConfig& config, Zedu2Model model) {
    // Resuming is settled before any model is loaded, so a wrong checkpoint path or an unreadable
    // state file fails at once rather than after downloads and encoding.
    auto resume = detectResume(config);
    if (!resume) return std::unexpected(resume.error());
    const auto settings = simple_lora_config::SimpleLoRAConfig::fromTrainingConfig(config);

    printLine(kRule);
    printLine("Loading models...");
    printLine(kRule);
    printLine();
    printLine("Loading VAE...");
    auto vae = loadVAE(model);
    if (!vae) return failed(vae);
    printLine("  VAE loaded ✓");
    printLine();
    printLine("Loading text encoder...");
    auto encoder = loadTextEncoder(model, config.quantization);
    if (!encoder) return failed(encoder);
    printLine("  Text encoder loaded ✓");
    printLine();
    printLine("Loading transformer...");
    auto transformer = loadTransformer(model);
    if (!transformer) return std::unexpected(transformer.error());
    printLine("  Transformer loaded ✓");
    printLine();

    printLine("Loading dataset...");
    auto dataset = training_dataset::TrainingDataset::create(config);
    if (!dataset) return failed(dataset);
    printLine("  Loaded " + std::to_string(dataset->count()) + " samples");
    printLine();
    printLine("Pre-caching latents...");
    latent_cache::LatentCache cache(config, config.outputPath / ".latent_cache", true);
    // One encoding function serves both the training pictures and the control images, so their
    // latents come from the same autoencoder.
    const auto encodePictures = latent_cache::posteriorDraw(**vae);
    auto encoded = cache.preEncodeDataset(*dataset, encodePictures, [](std::int64_t done, std::int64_t total) {
        printLine("  Encoding: " + std::to_string(done) + "/" + std::to_string(total));
    });
    if (!encoded) return failed(encoded);
    std::map<std::string, mx::array> controls;
    if (config.controlPath) {
        printLine();
        printLine("Pre-caching control latents (I2I mode)...");
        auto made = cache.preEncodeControlImages(*config.controlPath, *dataset, encodePictures,
                                                 [](std::int64_t done, std::int64_t total) {
                                                     printLine("  Encoding controls: " + std::to_string(done) + "/" +
                                                               std::to_string(total));
                                                 });
        if (!made) return failed(made);
        controls = std::move(*made);
        printLine("  Cached " + std::to_string(controls.size()) + " control latents ✓");
    }
    auto latents = latentEntries(*dataset, cache, controls);
    if (!latents) return failed(latents);
    printLine("  Cached " + std::to_string(latents->size()) + " latents ✓");
    if (config.isImageToImage()) {
        std::size_t withControl = 0;
        // Counts the entries that found a control latent. A number below the total, such as 8/10,
        // is only reported: the two remaining samples go to the trainer without a control.
        for (const auto& entry : *latents) withControl += entry.controlLatent ? 1 : 0;
        printLine("  I2I samples: " + std::to_string(withControl) + "/" + std::to_string(latents->size()));
        if (config.controlDropout > 0)
            printLine("  Control dropout: " + std::to_string(static_cast<int>(config.controlDropout * 100.0f)) + "%");
    }
    printLine();
    printLine("Pre-caching text embeddings...");
    auto embeddings = captionEmbeddings(*dataset, **encoder);
    if (!embeddings) return failed(embeddings);

    // Control files are cleared before the controller exists and training starts, so a pause or
    // stop request left in the output folder by an earlier session does not act on this run.
    training_controller::TrainingController::cleanupControlFiles(settings.outputDir);
    auto controller = std::make_shared<training_controller::TrainingController>(settings.outputDir);
    simple_lora_trainer::SimpleLoRATrainer trainer(settings, model, controller);
    trainer.setSamplePipelines(training_sample_pipeline::samplePipelines());
    // The distilled model is needed only for drawing validation images, so a run without prompts
    // skips both the download and the check. A failure here ends the run before any step is
    // trained.
    if (!settings.validationPrompts.empty())
        if (auto ready = ensureDistilledModel(model); !ready) return failed(ready);

    printLine();
    auto trained = trainer.train(**transformer, *latents, *embeddings,
                                 lora_training_helper::createTextEncoderClosure(*encoder), resume->startStep,
                                 resume->optimizerState);
    if (!trained) return failed(trained);
    // Reached only when train() succeeded. After an error the function has already returned, so
    // the pause checkpoint stays on disk and the run can be resumed from it again.
    if (resume->pauseCheckpoint) removePauseCheckpoint(*resume->pauseCheckpoint);
    printLine();
    printLine(kRule);
    printLine("Training complete!");
    printLine(kRule);
    printLine();
    printLine("Output saved to: " + config.outputPath.string());
    return {};
}

}  // namespace train_lora_run
