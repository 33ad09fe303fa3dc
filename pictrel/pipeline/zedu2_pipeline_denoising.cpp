// From conditioning embeddings to the finished picture: noise, tokens and
// position ids, reference tokens, the schedule, one transformer call per
// step (plain, with reference tokens, or on cached reference keys and
// values), previews, and the final decode.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/memory_manager.h"
#include "core/zedu2_profiler.h"
#include "flow_match/flow_match_euler.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "pipeline/zedu2_pipeline.h"

namespace zedu2_pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using zedu2_debug::Zedu2Debug;
using zedu2_profiler::Zedu2Profiler;

// Each 2 x 2 patch of these channels becomes one token, which gives the token width 32 * 4 = 128.
constexpr int kLatentChannels = 32;
// Shared by the preview decode and the final decodes, so that both undo the normalisation with the
// same scaling.
constexpr float kBatchNormEps = 1e-4f;

// Gives text such as "[1, 4096, 128]" for the log; an array without dimensions gives "[]".
std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.shape().size(); ++i) text += (i ? ", " : "") + std::to_string(a.shape()[i]);
    return text + "]";
}

// Takes steady_clock times, so a change of the system's wall clock cannot distort a duration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void printProfilerReport() {
    auto& profiler = Zedu2Profiler::shared();
    if (!profiler.isEnabled()) return;
    std::fputs(profiler.generateReport().c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// Patchified latents to the autoencoder's input [1, 32, H/8, W/8].
mx::array latentsForDecoder(const mx::array& patchified, const autoencoder_kl_zedu2::AutoencoderKLZedu2& vae) {
    // Denormalising comes before unpatchifying because the running mean and variance belong to the
    // patchified channels; in the unpatchified layout they would no longer line up.
    const auto p = latent_utils::denormalizeLatentsWithBatchNorm(patchified, vae.batchNormRunningMean(),
                                                                 vae.batchNormRunningVar(), kBatchNormEps);
    return latent_utils::unpatchifyLatents(p, kLatentChannels, 2);
}

}  // namespace

// One generation's arrays and callbacks, shared by the loops.
struct Zedu2Pipeline::Denoising {
    // Held by reference, so this struct must not outlive the caller's request.
    const GenerationRequest& request;
    int height, width;
    mx::array latents;  // [1, L, 128]
    int tokens;         // L, the generated image's tokens
    mx::array embeddings, textIds, imageIds;
    std::optional<ReferenceLatents> refs;
    std::optional<mx::array> combinedIds;  // image then reference ids
    std::optional<mx::array> guidance;
    // Noise levels at the step boundaries, one more entry than there are steps.
    std::vector<float> sigmas;

    // Derived from the schedule, not from request.steps, because custom sigmas may set another
    // count. Five sigmas make 4 steps.
    int steps() const { return static_cast<int>(sigmas.size()) - 1; }
    // k counts from 1. With an interval of 2 and a callback set, steps 2 and 4 of 4 are due;
    // without an interval or a callback, none is.
    bool previewDue(int k) const {
        return request.checkpointInterval && request.onCheckpoint && k % *request.checkpointInterval == 0;
    }
    // Step k starts at noise level sigmas[k - 1]. For sigmas 1, 0.75, 0.5, 0.25, 0, step 2 passes
    // 0.75. The caller chooses hidden and ids together, since both must cover the same tokens in
    // the same order.
    zedu2_transformer::TransformerInputs inputs(const mx::array& hidden, const mx::array& ids, int k) const {
        return {hidden, embeddings, mx::array({sigmas[k - 1]}, {1}), guidance, ids, textIds};
    }
    void progress(int k, Clock::time_point start) const {
        Zedu2Profiler::shared().recordStep(secondsSince(start));
        if (request.onProgress) request.onProgress(k, steps());
    }
};

// Builds all that the loops need. The initializer of Denoising is positional, so it must follow
// the order of the fields; combined ids, guidance and sigmas start empty and are filled in
// afterwards. A failure to encode the references ends the generation before the schedule is set.
base::Result<Zedu2Pipeline::Denoising> Zedu2Pipeline::prepareDenoising(const Zedu2GenerationMode& mode,
                                                                       const GenerationRequest& request, int height,
                                                                       int width, const mx::array& embeddings) {
    const bool imageToImage = mode.isImageToImage();
    auto noise = latent_utils::generatePatchifiedLatents(1, height, width, kLatentChannels, 2, request.seed);
    std::optional<ReferenceLatents> refs;
    if (imageToImage) {
        // MLX arrays are lazy: this computes the noise now instead of leaving it pending while the
        // references are encoded.
        noise.eval();
        Zedu2Debug::info("Generated output noise latents: " + shapeText(noise));
        auto encoded = encodeReferenceImages(*mode.referenceImages);
        if (!encoded) return std::unexpected(encoded.error());
        refs = std::move(*encoded);
        refs->latents.eval();
        Zedu2Debug::info("Encoded " + std::to_string(mode.referenceImages->size()) + " reference images: latents " +
                         shapeText(refs->latents) + ", posIds " + shapeText(refs->positionIds));
    } else {
        Zedu2Debug::info("Generated patchified latents: " + shapeText(noise));
    }
    auto latents = latent_utils::packPatchifiedToSequence(noise);
    latents.eval();
    // The count covers the generated picture only, without reference tokens. At 1024 x 1024 the
    // patch grid is 64 x 64, so L is 4096.
    const int tokens = static_cast<int>(latents.shape()[1]);
    auto ids = latent_utils::combinePositionIDs(static_cast<int>(embeddings.shape()[1]), height, width, 2);
    Denoising d{request, height,        width,        latents,      tokens,
                embeddings, ids.textIds, ids.imageIds, std::move(refs), std::nullopt,
                std::nullopt, {}};
    if (imageToImage) {
        Zedu2Debug::info("Output sequence length: " + std::to_string(tokens));
        Zedu2Debug::info("Combined latents (output + refs): " +
                         shapeText(mx::concatenate({d.latents, d.refs->latents}, 1)));
        // Ids are joined in the order image, then references, matching the order in which runLoop
        // joins the tokens. Changing one without the other would give tokens the wrong positions.
        d.combinedIds = mx::concatenate({d.imageIds, d.refs->positionIds}, 0);
        Zedu2Debug::info("Combined image IDs: " + shapeText(*d.combinedIds));
    } else {
        Zedu2Debug::info("Image sequence length: " + std::to_string(tokens));
    }
    // Custom sigmas from a LoRA take precedence, and request.steps is then ignored. Otherwise the
    // schedule is made from the requested steps and the generated token count, so adding
    // references does not change it.
    if (loraSchedulerOverrides_ && loraSchedulerOverrides_->customSigmas)
        scheduler_.setCustomSigmas(*loraSchedulerOverrides_->customSigmas);
    else
        scheduler_.setTimesteps(request.steps, tokens, 1.0f);
    d.sigmas = scheduler_.sigmas();
    Zedu2Debug::info(std::string(imageToImage ? "Starting I2I denoising loop (" : "Starting denoising loop (") +
                     std::to_string(d.steps()) + " steps)...");
    // Left empty for variants without guidance embedding, for which request.guidance therefore has
    // no effect.
    if (model_.usesGuidanceEmbeds()) d.guidance = mx::array({request.guidance}, {1});
    return d;
}

// Needs vae_ to be loaded. The latents are evaluated before the decoder runs, and the picture
// before it is returned, so the work is done here and not at a later read.
mx::array Zedu2Pipeline::decodeTokens(const Denoising& d, const mx::array& tokens) const {
    auto z = latentsForDecoder(latent_utils::unpackSequenceToPatchified(tokens, d.height, d.width), *vae_);
    z.eval();
    auto x = vae_->decode(z);
    x.eval();
    return x;
}

void Zedu2Pipeline::clearCachePeriodically(int k) const {
    // A value below 1 turns the clearing off, and testing that first also keeps zero out of the
    // modulo. The default 5 clears after steps 5, 10 and so on.
    if (clearCacheEveryNSteps_ >= 1 && k % clearCacheEveryNSteps_ == 0) mx::clear_cache();
}

// Serves text-to-image, and image-to-image on variants without a key and value cache. For the
// latter, the reference tokens are appended again at every step and the transformer processes them
// each time. The two lambdas share `predicted`: velocity fills it and done consumes it within the
// same step.
base::Result<void> Zedu2Pipeline::runLoop(Denoising& d) {
    const bool imageToImage = d.refs.has_value();
    std::optional<mx::array> predicted;
    const StepVelocity velocity = [&](const mx::array& latents, int k) -> base::Result<mx::array> {
        const auto hidden = imageToImage ? mx::concatenate({latents, d.refs->latents}, 1) : latents;
        auto v = (*transformer_)(d.inputs(hidden, imageToImage ? *d.combinedIds : d.imageIds, k));
        if (!v) return std::unexpected(v.error());
        // The predictions of the generated tokens; references only condition.
        const auto vOut = mx::slice(*v, {0, 0, 0}, {1, d.tokens, static_cast<int>(v->shape()[2])});
        if (imageToImage && d.previewDue(k)) {
            // Estimates the finished picture from the current step: in flow matching the latents
            // are clean + sigma * velocity, so subtracting sigma * velocity leaves the clean part.
            // For a latent of 0.8, sigma 0.5 and velocity 0.6 the result is 0.5. It is computed
            // here because done sees only the latents already moved on by the step.
            predicted = latents - mx::array(d.sigmas[k - 1]) * vOut;
            predicted->eval();
        }
        return vOut;
    };
    const StepDone done = [&](int k, Clock::time_point start) {
        // Progress is recorded before any preview is decoded, so the step time leaves out the
        // preview and onProgress comes before onCheckpoint.
        clearCachePeriodically(k);
        d.progress(k, start);
        Zedu2Debug::verbose("Step " + std::to_string(k) + "/" + std::to_string(d.steps()));
        if (predicted) {
            if (auto image = postprocessVAEOutput(decodeTokens(d, *predicted))) d.request.onCheckpoint(k, *image);
            // Without the reset, the next step would show this estimate again even when no preview
            // is due.
            predicted.reset();
        } else if (d.previewDue(k)) {
            Zedu2Debug::verbose("Generating checkpoint at step " + std::to_string(k) + "...");
            const auto x = decodeTokens(d, d.latents);
            Zedu2Debug::verbose("Checkpoint VAE output shape: " + shapeText(x));
            if (auto image = postprocessVAEOutput(x)) d.request.onCheckpoint(k, *image);
            else Zedu2Debug::info("Warning: Failed to convert checkpoint to image at step " + std::to_string(k));
        }
        // Runs after steps 1, 11, 21 and so on, whatever clearCacheEveryNSteps_ is set to.
        if ((k - 1) % 10 == 0) memory_manager::Zedu2MemoryManager::shared().clearCache();
    };
    return runSteps(d, velocity, done);
}

// Requires d.refs, which denoiseAndDecode ensures by choosing this loop for image-to-image only.
// The references enter the transformer once, in the first step; later steps pass just the image
// tokens and their ids, and take the references from the cache.
base::Result<void> Zedu2Pipeline::runKVCachedLoop(Denoising& d) {
    const int n = d.steps();
    Zedu2Debug::info("Using KV-cached denoising (" + std::to_string(n) + " steps, ~2.66x speedup)");
    if (!transformer_) return std::unexpected(zedu2_error::generationCancelled());
    std::optional<zedu2_kv_cache::TransformerKVCache> cache;
    const StepVelocity velocity = [&](const mx::array& latents, int k) -> base::Result<mx::array> {
        // An empty cache marks the first step. If extraction fails it stays empty and the error
        // ends the loop, so no later step can run without reference data.
        if (cache) return transformer_->forwardKVCached(d.inputs(latents, d.imageIds, k), *cache);
        auto extracted =
            transformer_->forwardKVExtract(d.inputs(latents, d.imageIds, k), d.refs->latents, d.refs->positionIds);
        if (!extracted) return std::unexpected(extracted.error());
        cache = std::move(extracted->second);
        // Returned without the slice that runLoop makes, because the references were passed as
        // separate arguments and not appended to the hidden tokens.
        return std::move(extracted->first);
    };
    const StepDone done = [&](int k, Clock::time_point start) {
        // The extraction step gets its own log line, which counts it as step 0 while progress
        // reports it as 1. The periodic clearing and the previews below begin with step 2.
        if (k == 1) {
            d.progress(1, start);
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", secondsSince(start));
            Zedu2Debug::info(std::string("Step 0 (KV extraction): ") + seconds + "s, cached " +
                             std::to_string(cache->layerCount()) + " layers");
            return;
        }
        clearCachePeriodically(k);
        d.progress(k, start);
        Zedu2Debug::verbose("Step " + std::to_string(k) + "/" + std::to_string(n) + " (cached)");
        if (d.previewDue(k))
            if (auto image = postprocessVAEOutput(decodeTokens(d, d.latents))) d.request.onCheckpoint(k, *image);
    };
    if (auto ran = runSteps(d, velocity, done); !ran) return ran;
    Zedu2Debug::info("KV-cached denoising complete");
    return {};
}

// Connects the two loops to the shared Euler integrator, which asks for a velocity and then
// reports the finished step. It numbers velocity calls from 0 and finished steps from 1; adding 1
// gives both callbacks the same k.
base::Result<void> Zedu2Pipeline::runSteps(Denoising& d, const StepVelocity& velocity, const StepDone& done) {
    auto start = Clock::now();
    const flow_match::Velocity step = [&](const mx::array& latents, std::uint32_t i) -> base::Result<mx::array> {
        // `start` is shared with the stepped hook, which passes it to done, so the measured time
        // runs from just before the transformer call.
        start = Clock::now();
        // Tested at every step and not just once, so a transformer released between steps ends the
        // run as a cancel instead of being dereferenced as null.
        if (!transformer_) return std::unexpected(zedu2_error::generationCancelled());
        return velocity(latents, static_cast<int>(i) + 1);
    };
    flow_match::LoopHooks hooks;
    hooks.stepped = [&](std::uint32_t k, std::uint32_t, const mx::array& latents) {
        // Must come before done, whose previews decode d.latents; in the other order they would
        // show the previous step.
        d.latents = latents;
        done(static_cast<int>(k), start);
    };
    auto denoised = flow_match::eulerLoop(step, d.latents, d.sigmas, 0, flow_match_euler_scheduler::kStepForm, hooks);
    if (!denoised) return std::unexpected(denoised.error());
    d.latents = std::move(*denoised);
    return {};
}

// Unlike the text-to-image decode, this uses the same helper as the previews. The profiler report
// is printed only when a picture was made.
base::Result<RasterImage> Zedu2Pipeline::decodeImageToImage(const Denoising& d) {
    auto& profiler = Zedu2Profiler::shared();
    profiler.start("7. VAE Decode");
    const auto x = decodeTokens(d, d.latents);
    profiler.end("7. VAE Decode");
    profiler.start("8. Post-processing");
    auto image = postprocessVAEOutput(x);
    profiler.end("8. Post-processing");
    if (!image) return std::unexpected(zedu2_error::generationFailed("Failed to convert VAE output to image"));
    printProfilerReport();
    return *image;
}

// Takes the same stages as decodeTokens, written out so that shapes can be logged between them and
// the cache limit changed just before the decoder runs.
base::Result<RasterImage> Zedu2Pipeline::decodeTextToImage(const Denoising& d,
                                                           const memory_config::PhaseLimits& limits) {
    auto& profiler = Zedu2Profiler::shared();
    Zedu2Debug::info("Denoising complete, decoding image...");
    auto p = latent_utils::unpackSequenceToPatchified(d.latents, d.height, d.width);
    Zedu2Debug::info("Unpacked patchified latents: " + shapeText(p));
    Zedu2Debug::info("Denormalizing patchified latents with BatchNorm...");
    p = latent_utils::denormalizeLatentsWithBatchNorm(p, vae_->batchNormRunningMean(), vae_->batchNormRunningVar(),
                                                      kBatchNormEps);
    p.eval();
    auto z = latent_utils::unpatchifyLatents(p, kLatentChannels, 2);
    Zedu2Debug::info("Final latents for VAE: " + shapeText(z));
    z.eval();
    Zedu2Debug::info("=== PHASE 3: VAE Decoding ===");
    // Applied after z is evaluated, so the preparation of the latents still runs under the
    // denoising limit and only the decoder gets this one.
    memory_config::MemoryConfig::applyCacheLimitBytes(limits.vaeDecoding);
    profiler.start("7. VAE Decode");
    auto x = vae_->decode(z);
    x.eval();
    profiler.end("7. VAE Decode");
    profiler.start("8. Post-processing");
    auto image = postprocessVAEOutput(x);
    profiler.end("8. Post-processing");
    if (!image) return std::unexpected(zedu2_error::imageProcessingFailed("Failed to convert output to image"));
    Zedu2Debug::info("Generation complete!");
    Zedu2Debug::info(memory_manager::Zedu2MemoryManager::shared().memorySummary());
    printProfilerReport();
    return *image;
}

base::Result<RasterImage> Zedu2Pipeline::denoiseAndDecode(const Zedu2GenerationMode& mode,
                                                          const GenerationRequest& request, int height, int width,
                                                          const mx::array& embeddings,
                                                          const memory_config::PhaseLimits& limits) {
    // Preparation comes before the denoising cache limit is applied, so references are encoded
    // under whatever limit was in force until then.
    auto prepared = prepareDenoising(mode, request, height, width, embeddings);
    if (!prepared) return std::unexpected(prepared.error());
    Denoising& d = *prepared;
    memory_config::MemoryConfig::applyCacheLimitBytes(limits.denoising);
    auto& profiler = Zedu2Profiler::shared();
    profiler.start("6. Denoising Loop");
    // The cached loop needs both reference pictures and a variant that supports it; every other
    // case goes to runLoop, which handles generation with and without references.
    const auto looped = mode.isImageToImage() && model_.supportsKVCache() ? runKVCachedLoop(d) : runLoop(d);
    if (!looped) return std::unexpected(looped.error());
    profiler.end("6. Denoising Loop");
    return mode.isImageToImage() ? decodeImageToImage(d) : decodeTextToImage(d, limits);
}

}  // namespace zedu2_pipeline
