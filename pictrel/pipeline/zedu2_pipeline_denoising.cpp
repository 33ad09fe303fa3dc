// From conditioning embeddings to the finished picture: noise, tokens and
// position ids, reference tokens, the schedule, one transformer call per
// step (plain, with reference tokens, or on cached reference keys and
// values), previews, and the final decode.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/latent_utils.h"
#include "core/memory_manager.h"
#include "core/zedu2_debug.h"
#include "core/zedu2_error.h"
#include "core/zedu2_profiler.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "pipeline/zedu2_pipeline.h"

namespace zedu2_pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using zedu2_debug::Zedu2Debug;
using zedu2_profiler::Zedu2Profiler;

constexpr int kLatentChannels = 32;
constexpr float kBatchNormEps = 1e-4f;

std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.shape().size(); ++i) text += (i ? ", " : "") + std::to_string(a.shape()[i]);
    return text + "]";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What every step of one generation shares.
struct Loop {
    int height, width, steps;
    mx::array embeddings, textIds, imageIds;
    std::optional<mx::array> guidance;
};

void printProfilerReport() {
    auto& profiler = Zedu2Profiler::shared();
    if (!profiler.isEnabled()) return;
    std::fputs(profiler.generateReport().c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

}  // namespace

base::Result<RasterImage> Zedu2Pipeline::denoiseAndDecode(const Zedu2GenerationMode& mode,
                                                          const GenerationRequest& request, int height, int width,
                                                          const mx::array& embeddings,
                                                          const memory_config::PhaseLimits& limits) {
    auto& profiler = Zedu2Profiler::shared();
    const bool imageToImage = mode.isImageToImage();
    auto noise = latent_utils::generatePatchifiedLatents(1, height, width, kLatentChannels, 2, request.seed);
    std::optional<ReferenceLatents> refs;
    if (imageToImage) {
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
    const int tokens = static_cast<int>(latents.shape()[1]);
    const int textLength = static_cast<int>(embeddings.shape()[1]);
    auto ids = latent_utils::combinePositionIDs(textLength, height, width, 2);
    std::optional<mx::array> combinedIds;
    if (imageToImage) {
        Zedu2Debug::info("Output sequence length: " + std::to_string(tokens));
        Zedu2Debug::info("Combined latents (output + refs): " +
                         shapeText(mx::concatenate({latents, refs->latents}, 1)));
        combinedIds = mx::concatenate({ids.imageIds, refs->positionIds}, 0);
        Zedu2Debug::info("Combined image IDs: " + shapeText(*combinedIds));
    } else {
        Zedu2Debug::info("Image sequence length: " + std::to_string(tokens));
    }

    if (loraSchedulerOverrides_ && loraSchedulerOverrides_->customSigmas)
        scheduler_.setCustomSigmas(*loraSchedulerOverrides_->customSigmas);
    else
        scheduler_.setTimesteps(request.steps, tokens, 1.0f);
    const auto sigmas = scheduler_.sigmas();
    const int n = static_cast<int>(sigmas.size()) - 1;
    Zedu2Debug::info(std::string(imageToImage ? "Starting I2I denoising loop (" : "Starting denoising loop (") +
                     std::to_string(n) + " steps)...");

    Loop loop{height, width, n, embeddings, ids.textIds, ids.imageIds, std::nullopt};
    if (model_.usesGuidanceEmbeds()) loop.guidance = mx::array({request.guidance}, {1});
    memory_config::MemoryConfig::applyCacheLimitBytes(limits.denoising);
    profiler.start("6. Denoising Loop");

    const bool previews = request.checkpointInterval && request.onCheckpoint;
    auto due = [&](int k) { return previews && k % *request.checkpointInterval == 0; };
    auto clearEvery = [&](int k) {
        if (clearCacheEveryNSteps_ >= 1 && k % clearCacheEveryNSteps_ == 0) mx::clear_cache();
    };
    // The picture of a token sequence, for previews.
    auto decodeTokens = [&](const mx::array& s) {
        auto p = latent_utils::unpackSequenceToPatchified(s, height, width);
        p = latent_utils::denormalizeLatentsWithBatchNorm(p, vae_->batchNormRunningMean(), vae_->batchNormRunningVar(),
                                                          kBatchNormEps);
        auto z = latent_utils::unpatchifyLatents(p, kLatentChannels, 2);
        z.eval();
        auto x = vae_->decode(z);
        x.eval();
        return x;
    };
    auto timestepAt = [&](int k) { return mx::array({sigmas[k - 1]}, {1}); };
    auto inputs = [&](const mx::array& hidden, const mx::array& imgIds, int k) {
        return zedu2_transformer::TransformerInputs{hidden,           loop.embeddings, timestepAt(k), loop.guidance,
                                                    imgIds,           loop.textIds};
    };

    const bool kvCached = imageToImage && model_.supportsKVCache();
    if (kvCached) {
        Zedu2Debug::info("Using KV-cached denoising (" + std::to_string(n) + " steps, ~2.66x speedup)");
        if (!transformer_) return std::unexpected(zedu2_error::generationCancelled());
        if (n >= 1) {
            const auto start = Clock::now();
            auto extracted = transformer_->forwardKVExtract(inputs(latents, loop.imageIds, 1), refs->latents,
                                                            refs->positionIds);
            if (!extracted) return std::unexpected(extracted.error());
            auto cache = std::move(extracted->second);
            latents = scheduler_.step(extracted->first, sigmas[0], latents);
            latents.eval();
            const double elapsed = secondsSince(start);
            profiler.recordStep(elapsed);
            if (request.onProgress) request.onProgress(1, n);
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
            Zedu2Debug::info(std::string("Step 0 (KV extraction): ") + seconds + "s, cached " +
                             std::to_string(cache.layerCount()) + " layers");
            for (int k = 2; k <= n; ++k) {
                const auto stepStart = Clock::now();
                auto v = transformer_->forwardKVCached(inputs(latents, loop.imageIds, k), cache);
                if (!v) return std::unexpected(v.error());
                latents = scheduler_.step(*v, sigmas[k - 1], latents);
                latents.eval();
                clearEvery(k);
                profiler.recordStep(secondsSince(stepStart));
                if (request.onProgress) request.onProgress(k, n);
                Zedu2Debug::verbose("Step " + std::to_string(k) + "/" + std::to_string(n) + " (cached)");
                if (due(k))
                    if (auto image = postprocessVAEOutput(decodeTokens(latents))) request.onCheckpoint(k, *image);
            }
        }
        Zedu2Debug::info("KV-cached denoising complete");
    } else {
        for (int k = 1; k <= n; ++k) {
            const auto start = Clock::now();
            if (!transformer_) return std::unexpected(zedu2_error::generationCancelled());
            std::optional<mx::array> predicted;
            if (imageToImage) {
                const auto joined = mx::concatenate({latents, refs->latents}, 1);
                auto v = (*transformer_)(inputs(joined, *combinedIds, k));
                if (!v) return std::unexpected(v.error());
                const auto vOut = mx::slice(*v, {0, 0, 0}, {1, tokens, static_cast<int>(v->shape()[2])});
                if (due(k)) predicted = latents - mx::array(sigmas[k - 1]) * vOut;
                latents = scheduler_.step(vOut, sigmas[k - 1], latents);
                if (predicted) mx::eval({latents, *predicted});
                else latents.eval();
            } else {
                auto v = (*transformer_)(inputs(latents, loop.imageIds, k));
                if (!v) return std::unexpected(v.error());
                latents = scheduler_.step(*v, sigmas[k - 1], latents);
                latents.eval();
            }
            clearEvery(k);
            profiler.recordStep(secondsSince(start));
            if (request.onProgress) request.onProgress(k, n);
            Zedu2Debug::verbose("Step " + std::to_string(k) + "/" + std::to_string(n));
            if (due(k) && imageToImage) {
                if (auto image = postprocessVAEOutput(decodeTokens(*predicted))) request.onCheckpoint(k, *image);
            } else if (due(k)) {
                Zedu2Debug::verbose("Generating checkpoint at step " + std::to_string(k) + "...");
                const auto x = decodeTokens(latents);
                Zedu2Debug::verbose("Checkpoint VAE output shape: " + shapeText(x));
                if (auto image = postprocessVAEOutput(x)) request.onCheckpoint(k, *image);
                else Zedu2Debug::info("Warning: Failed to convert checkpoint to image at step " + std::to_string(k));
            }
            if ((k - 1) % 10 == 0) memory_manager::Zedu2MemoryManager::shared().clearCache();
        }
    }
    profiler.end("6. Denoising Loop");

    if (imageToImage) {
        profiler.start("7. VAE Decode");
        auto x = decodeTokens(latents);
        profiler.end("7. VAE Decode");
        profiler.start("8. Post-processing");
        auto image = postprocessVAEOutput(x);
        profiler.end("8. Post-processing");
        if (!image) return std::unexpected(zedu2_error::generationFailed("Failed to convert VAE output to image"));
        printProfilerReport();
        return *image;
    }
    Zedu2Debug::info("Denoising complete, decoding image...");
    auto p = latent_utils::unpackSequenceToPatchified(latents, height, width);
    Zedu2Debug::info("Unpacked patchified latents: " + shapeText(p));
    Zedu2Debug::info("Denormalizing patchified latents with BatchNorm...");
    p = latent_utils::denormalizeLatentsWithBatchNorm(p, vae_->batchNormRunningMean(), vae_->batchNormRunningVar(),
                                                      kBatchNormEps);
    p.eval();
    auto z = latent_utils::unpatchifyLatents(p, kLatentChannels, 2);
    Zedu2Debug::info("Final latents for VAE: " + shapeText(z));
    z.eval();
    Zedu2Debug::info("=== PHASE 3: VAE Decoding ===");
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

}  // namespace zedu2_pipeline
