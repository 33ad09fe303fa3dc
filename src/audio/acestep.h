#pragma once
// The ACE-Step music model: its fixed shape, the loader of its weight files
// and the per-request cross-attention keys and values of the diffusion
// transformer. The pack itself (weights, autoencoder, text encoder, tokenizer)
// is the media service's gen::AceStepEngine; the encoders, the transformer,
// the autoencoder and generation read it with a Config beside it.
//
//   auto model = acestep::loadFileWeights(folder, "model.safetensors");
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace acestep {

// The model's fixed hyper-parameters (nothing reads them from a file); tests
// set a tiny one. The widths of the autoencoder follow its weights.
struct Config {
    // The diffusion transformer.
    std::uint32_t ditHidden = 2560;
    std::uint32_t ditLayers = 32;
    std::uint32_t ditHeads = 32;
    std::uint32_t ditKvHeads = 8;
    std::uint32_t headDim = 128;  // also the condition encoders'
    // The lyric and timbre condition encoders.
    std::uint32_t encHidden = 2048;
    std::uint32_t encHeads = 16;
    std::uint32_t encKvHeads = 8;
    std::uint32_t lyricLayers = 8;
    std::uint32_t timbreLayers = 4;
    // The Qwen3 text encoder (its width comes from its weights).
    std::uint32_t textLayers = 28;
    std::uint32_t textHeads = 16;
    std::uint32_t textKvHeads = 8;
    std::uint32_t textHeadDim = 128;
    // Latents and attention.
    std::uint32_t latentChannels = 64;
    std::uint32_t patchSize = 2;
    std::uint32_t slidingWindow = 128;
    float ropeTheta = 1'000'000.0f;
    float rmsEps = 1e-6f;
    std::uint32_t timbreFrames = 750;
    // The audio.
    std::uint32_t sampleRate = 48000;
    std::uint32_t samplesPerFrame = 1920;
};

// Every tensor of folder + "/" + file, logged "[acestep] loaded <n> tensors
// from <file>". Error: MlxError (the file cannot be read or parsed); nothing
// is logged then.
base::Result<weight_map::WeightMap> loadFileWeights(const std::string& folder, const std::string& file);

// The diffusion transformer's cross-attention keys and values of one
// request, one entry per layer, each [1, kv heads, S, head dim].
struct CrossKv {
    std::vector<mx::array> keys, values;
};

}  // namespace acestep
