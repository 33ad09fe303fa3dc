// The first half of a training run: input checks, the progress record, the
// settings report, position ids, baseline images, LoRA injection and
// resume, the optimizer, DOP, memory and the compiled step.
#include <chrono>
#include <cstdio>
#include <set>

#include "base/float_text.h"
#include "core/lora_run_setup.h"
#include "core/lora_targets.h"
#include "core/simple_lora_trainer.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "mx/memory.h"
#include "mx/random.h"

namespace simple_lora_trainer {
namespace {

using float_text::floatText;
using zedu2_debug::Zedu2Debug;

// Does not flush, so a caller that needs the text out at a given moment flushes stdout itself, as
// prepareRun does before the loop starts.
void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

std::string n(std::int64_t value) { return std::to_string(value); }

// Both parts are needed: without a trigger word there is nothing to replace in the captions. The
// settings report, the encoder reload and the choice of the compiled step all go by this test.
bool dopEnabledWithTrigger(const SimpleLoRAConfig& c) { return c.dopEnabled && c.triggerWord.has_value(); }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would never come to an end.
    if (from.empty()) return text;
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "cat" to "cat toy" turns "a cat" into "a cat toy" and stops.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Collects the array that pick returns for each item, leaves out items for which it returns none,
// and evaluates the rest in one call. That lets the same helper serve latents and the optional
// control latents.
template <class Range, class Pick>
base::Result<void> evalAll(const Range& range, Pick pick) {
    std::vector<mx::array> arrays;
    for (const auto& item : range)
        if (auto a = pick(item)) arrays.push_back(*a);
    return mx::capture([&] { mx::eval(arrays); });
}

}  // namespace

base::Error noLatents() { return {"noLatents", "No cached latents provided"}; }
base::Error noEmbeddings() { return {"noEmbeddings", "No cached embeddings provided"}; }
base::Error imageCreationFailed() { return {"imageCreationFailed", "Failed to create validation image"}; }

// The controller may be null; train, runLoop and checkpointAndSignal test it before use.
SimpleLoRATrainer::SimpleLoRATrainer(SimpleLoRAConfig config, zedu2_config::Zedu2Model modelType,
                                     std::shared_ptr<training_controller::TrainingController> controller)
    : config_(std::move(config)), modelType_(modelType), controller_(std::move(controller)) {}

// Changes nothing in the trainer. The captions argument is the number of embedding entries, not of
// pictures.
void SimpleLoRATrainer::printSettings(const std::vector<CachedLatentEntry>& latents, std::size_t captions,
                                      std::int64_t startStep) const {
    const SimpleLoRAConfig& c = config_;
    const std::string rule(60, '=');
    say(rule);
    say("SimpleLoRATrainer: FLUX.2 LoRA training");
    say(rule);
    say("");
    if (startStep > 0) {
        say("RESUMING from step " + n(startStep));
        say("");
    }
    say("Configuration:");
    say("  Rank: " + n(c.rank) + ", Alpha: " + floatText(c.alpha));
    say("  Learning rate: " + floatText(c.learningRate));
    say("  Weight decay: " + floatText(c.weightDecay));
    say("  Max steps: " + n(c.maxSteps));
    say("  Timestep sampling: " + std::string(c.timestepSampling.rawValue()));
    say("  Loss weighting: " + std::string(c.lossWeighting.rawValue()));
    say("  EMA: disabled");
    if (dopEnabledWithTrigger(c))
        say("  DOP: ENABLED (trigger='" + *c.triggerWord + "', class='" + c.dopPreservationClass +
            "', multiplier=" + floatText(c.dopMultiplier) + ")");
    else
        say("  DOP: DISABLED");
    say("");
    say("Dataset:");
    say("  Latents: " + n(static_cast<std::int64_t>(latents.size())));
    say("  Unique captions: " + n(static_cast<std::int64_t>(captions)));
    std::int64_t i2i = 0;
    // Entries with a control latent are the image-to-image samples; a dataset may mix them with
    // plain ones, hence the "x/y" form below.
    for (const auto& e : latents) i2i += e.controlLatent ? 1 : 0;
    if (i2i > 0) {
        say("  I2I samples: " + n(i2i) + "/" + n(static_cast<std::int64_t>(latents.size())));
        // The cast drops the fraction: a dropout of 0.125 is printed as 12%.
        say("  Control dropout: " + n(static_cast<std::int64_t>(c.controlDropout * 100.0f)) + "%");
    }
    say("");
}

// Fills the table that prepareStepInputs reads under the key "WxH"; both places must build that
// key alike, or every step fails for want of position ids.
void SimpleLoRATrainer::cachePositionIds(const std::vector<CachedLatentEntry>& latents,
                                         const std::map<std::string, CachedEmbeddingEntry>& embeddings, bool hasI2I) {
    say("Pre-caching position IDs...");
    // A set, so pictures of the same size share one entry and the ids are generated once per size.
    std::set<std::pair<int, int>> sizes;
    for (const auto& e : latents) sizes.emplace(e.width, e.height);
    // One length, taken from the first entry, serves all captions, so the embeddings must agree in
    // axis 1. The map must not be empty here; train has checked that.
    const int textLength = embeddings.begin()->second.embedding.shape(1);
    for (const auto& [w, h] : sizes) {
        PositionIds ids{latent_utils::generateTextPositionIDs(textLength), latent_utils::generateImagePositionIDs(h, w, 2),
                        std::nullopt};
        // The reference grid comes from the sample's own size, at one token per 16 pixels:
        // 1024x768 gives 48 rows of 64. A control latent therefore has to match its picture in
        // size for ids and tokens to agree.
        if (hasI2I) ids.refImgIds = latent_utils::generateSingleReferenceImagePositionIDs(h / 16, w / 16, 0, 10);
        positionIdCache_.insert_or_assign(n(w) + "x" + n(h), std::move(ids));
    }
    say("  Cached " + n(static_cast<std::int64_t>(sizes.size())) + " resolutions" +
        (hasI2I ? " (with I2I reference IDs)" : ""));
    say("");
}

// Needs the LoRA layers already injected, since it loads values into them. With an optimizer state
// given, the weights come from the folder of that state, so that both belong to the same
// checkpoint; otherwise from the startStep folder under the output directory.
base::Result<void> SimpleLoRATrainer::resumeAdapters(Zedu2Transformer2DModel& transformer, std::int64_t startStep,
                                                     const std::optional<std::filesystem::path>& optimizerState) {
    const std::filesystem::path file = optimizerState
                                           ? optimizerState->parent_path() / "lora.safetensors"
                                           : config_.outputDir / checkpointFolderName(startStep) / "lora.safetensors";
    say("Loading LoRA weights from checkpoint...");
    if (auto loaded = loadLoRACheckpoint(transformer, file); !loaded) return loaded;
    say("  Loaded from: " + (optimizerState ? file.parent_path().filename().string() + "/" : std::string()) +
        file.filename().string());
    return {};
}

// Prepares, for each training caption, the same caption with the trigger word replaced by the
// class, and its embedding. With trigger "sks" and class "dog", "sks on grass" becomes "dog on
// grass". Both maps use the keys of the embeddings map, which is what lets runLoop find the
// partner of a sample.
void SimpleLoRATrainer::setUpDop(const std::map<std::string, CachedEmbeddingEntry>& embeddings,
                                 const TextEncoder& textEncoder) {
    const SimpleLoRAConfig& c = config_;
    if (!c.triggerWord) {
        say("Warning: DOP enabled but triggerWord not set, DOP disabled");
        say("");
        return;
    }
    say("Setting up DOP (Differential Output Preservation)...");
    say("  Trigger word: '" + *c.triggerWord + "'");
    say("  Preservation class: '" + c.dopPreservationClass + "'");
    say("  Multiplier: " + floatText(c.dopMultiplier));
    for (const auto& [key, entry] : embeddings)
        captionToPreservationCaption_[key] = replaceAll(entry.caption, *c.triggerWord, c.dopPreservationClass);
    if (textEncoder) {
        say("  Encoding " + n(static_cast<std::int64_t>(captionToPreservationCaption_.size())) +
            " preservation captions...");
        // Keyed by caption text, so captions that become equal after the replacement are encoded
        // once and share the embedding.
        std::map<std::string, mx::array> encoded;
        for (const auto& [key, caption] : captionToPreservationCaption_) {
            // An entry that is already there is kept and not encoded again.
            if (preservationEmbeddings_.contains(key)) continue;
            auto found = encoded.find(caption);
            if (found == encoded.end()) {
                auto embedding = textEncoder(caption);
                if (!embedding) {
                    say("  Warning: Failed to encode preservation caption: " + embedding.error().text());
                    // A failed caption is not fatal: its key stays without an entry, and samples
                    // using it train without the preservation loss.
                    continue;
                }
                found = encoded.emplace(caption, *embedding).first;
            }
            preservationEmbeddings_.insert_or_assign(key, CachedEmbeddingEntry{caption, found->second});
        }
        say("  Encoded " + n(static_cast<std::int64_t>(preservationEmbeddings_.size())) + " preservation embeddings (" +
            n(static_cast<std::int64_t>(encoded.size())) + " unique)");
    } else {
        say("  Warning: textEncoder not provided, DOP disabled");
    }
    say("  DOP ready ✓");
    say("");
}

// Brings the transformer, the optimizer and the trainer's caches into the state runLoop expects.
// The order carries meaning: baseline images before injection, adapters before freezing, loss
// functions before the compiled step. A failing step ends the preparation with its error, except
// in the DOP setup, which only warns.
base::Result<void> SimpleLoRATrainer::prepareRun(Zedu2Transformer2DModel& transformer,
                                                 const std::vector<CachedLatentEntry>& latents,
                                                 const std::map<std::string, CachedEmbeddingEntry>& embeddings,
                                                 const TextEncoder& textEncoder, std::int64_t startStep,
                                                 const std::optional<std::filesystem::path>& optimizerState,
                                                 RunSetup& setup) {
    const SimpleLoRAConfig& c = config_;
    std::error_code ec;
    // An existing directory is no error here; ec is set only when the path cannot be made into
    // one.
    std::filesystem::create_directories(c.outputDir, ec);
    if (ec) return base::fail("fileSystemError", "Cannot create " + c.outputDir.string() + ": " + ec.message());
    const std::string model(modelType_.rawValue());
    trainingState_.emplace(startStep, c.maxSteps, 0, 1, c.validationSeed,
                           training_state::TrainingState::hashConfig(model, c.rank, c.alpha, c.learningRate,
                                                                     c.outputDir.string()),
                           model, c.rank, c.alpha);
    printSettings(latents, embeddings.size(), startStep);
    // One sample with a control latent is enough to mark the whole run, which adds reference ids
    // for every size and rules out the compiled step.
    for (const auto& e : latents) setup.hasI2I = setup.hasI2I || e.controlLatent.has_value();
    cachePositionIds(latents, embeddings, setup.hasI2I);

    // Made for fresh runs only, and before LoRA is injected, so these images show the model
    // without adapters as the point of comparison.
    if (startStep == 0 && !c.validationPrompts.empty()) {
        if (auto made = generateBaselineImages(); !made) return made;
        // The returned embedding is thrown away; the call is made for its effect of having the
        // encoder loaded again before setUpDop needs it.
        if (textEncoder && dopEnabledWithTrigger(c)) {
            say("Reloading text encoder for DOP setup...");
            (void)textEncoder("");
        }
    }
    say("Injecting LoRA...");
    // The seed fixes the starting weights of the adapters, so equal settings begin from equal
    // values. On a resume the checkpoint is loaded over them right after.
    if (auto injected = lora_targets::applyLoRA(transformer, static_cast<int>(c.rank), c.alpha,
                                                lora_targets::LoRATargetBlocks::all, mx::random::key(c.validationSeed));
        !injected)
        return injected;
    if (startStep >= 1)
        if (auto resumed = resumeAdapters(transformer, startStep, optimizerState); !resumed) return resumed;
    say("  LoRA parameters: " + n(lora_targets::loraParameterCount(transformer)));
    say("");
    // Freezing everything and then releasing the LoRA parameters leaves those as the trainable
    // set, which the evaluation below and evalTrainable go through. The reverse order would freeze
    // the adapters as well.
    transformer.freeze();
    lora_targets::unfreezeLoRAParameters(transformer);

    // A new optimizer for every run. Resuming without an optimizer state thus restores the weights
    // but starts the moment estimates afresh.
    setup.optimizer = std::make_unique<resumable_adamw::ResumableAdamW>(c.learningRate, std::pair{0.9f, 0.999f}, 1e-8f,
                                                                        c.weightDecay);
    // Gradients left over from an earlier run on this trainer would otherwise be added to the
    // first update of this one.
    accumulatedGrads_.reset();
    if (optimizerState) {
        say("Loading optimizer state from checkpoint...");
        if (auto loaded = loadOptimizerState(*setup.optimizer, transformer, *optimizerState); !loaded) return loaded;
        // A checkpoint can fall in the middle of an accumulation window; restoring the partial sum
        // lets the window continue where it was cut.
        auto pending = loadAccumulatedGradients(transformer, *optimizerState);
        if (!pending) return std::unexpected(pending.error());
        accumulatedGrads_ = std::move(*pending);
        say("  Optimizer state restored");
        say("");
    }
    if (c.gradientCheckpointing) {
        transformer.setGradientCheckpointing(true);
        say("  Gradient checkpointing: ENABLED (layer-wise, ~2x forward compute for ~50% less memory)");
    }
    // Must come before installCompiledStep, which copies the loss-and-gradient function into its
    // closure.
    installLossFunctions();
    const bool dopActive = dopEnabledWithTrigger(c);
    if (c.dopEnabled) setUpDop(embeddings, textEncoder);

    say("Preparing memory for training...");
    // Arrays are computed lazily, so the trainable weights, latents, control latents and
    // embeddings are evaluated here. That keeps pending work out of the first steps and reports a
    // failure before training starts; the cache is cleared afterwards to hand back the buffers
    // this used.
    std::vector<mx::array> trainable;
    for (auto& [path, p] : mx::nn::flatten(transformer.trainable_parameters())) trainable.push_back(p);
    if (auto done = mx::capture([&] { mx::eval(trainable); }); !done) return done;
    if (auto done = evalAll(latents, [](const auto& e) { return std::optional(e.latent); }); !done) return done;
    if (auto done = evalAll(latents, [](const auto& e) { return e.controlLatent; }); !done) return done;
    if (auto done = evalAll(embeddings, [](const auto& e) { return std::optional(e.second.embedding); }); !done)
        return done;
    mx::clear_cache();
    Zedu2Debug::info("[SimpleLoRATrainer] Memory prepared, cache cleared");

    if (c.compileTraining) {
        // The compiled step computes one loss and updates the weights in every call. It therefore
        // has no place for a second preservation pass or for steps that only collect gradients,
        // and the control tokens would need a token count that changes between samples.
        if (c.gradientCheckpointing || dopActive || setup.hasI2I || c.gradientAccumulationSteps != 1) {
            say("  Compiled training step: DISABLED (incompatible with gradient checkpointing, DOP, I2I, or accumulation)");
        } else {
            installCompiledStep(transformer, *setup.optimizer);
            say("  Compiled training step: ENABLED (experimental, ~5-15% speedup)");
        }
    }
    say("Starting training...");
    // The reported batch is the product of both settings: a batch size of 1 over 4 accumulation
    // steps gives 4.
    if (c.gradientAccumulationSteps > 1)
        say("  Gradient accumulation: " + n(c.gradientAccumulationSteps) + " steps (effective batch = " +
            n(c.batchSize * c.gradientAccumulationSteps) + ")");
    say(std::string(60, '-'));
    std::fflush(stdout);
    setup.startStep = startStep;
    // Taken last, so the training time that runLoop records leaves out baseline images, encoding
    // and the other preparation.
    setup.started = std::chrono::steady_clock::now();
    return {};
}

// Checks the inputs, prepares the run and hands over to runLoop. An empty dataset is refused
// before any state changes, because later code reads the first embedding and indexes the latents
// without testing.
base::Result<void> SimpleLoRATrainer::train(Zedu2Transformer2DModel& transformer,
                                            const std::vector<CachedLatentEntry>& cachedLatents,
                                            const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
                                            const TextEncoder& textEncoder, std::int64_t startStep,
                                            const std::optional<std::filesystem::path>& optimizerState) {
    if (cachedLatents.empty()) return std::unexpected(noLatents());
    if (cachedEmbeddings.empty()) return std::unexpected(noEmbeddings());
    // The stop flag is cleared before the preparation and not after it, so a stop requested while
    // the run is being prepared is still seen by the first check of the loop.
    isRunning_ = true;
    *shouldStop_ = false;
    currentStep_ = startStep;
    RunSetup setup;
    if (auto prepared = prepareRun(transformer, cachedLatents, cachedEmbeddings, textEncoder, startStep,
                                   optimizerState, setup);
        !prepared)
        return prepared;
    // A resume at step 1000 with a maximum of 1000 has no step left. The run then ends as a
    // success with a message to the controller and does not write final weights.
    if (startStep < config_.maxSteps) return runLoop(transformer, cachedLatents, cachedEmbeddings, setup);
    const std::string message = "Nothing to train: resume step " + n(startStep) + " already at the target " +
                                n(config_.maxSteps) + ".";
    say(message);
    std::fflush(stdout);
    isRunning_ = false;
    if (controller_) controller_->notifyFinished(true, message);
    return {};
}

}  // namespace simple_lora_trainer
