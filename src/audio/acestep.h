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

// The model's hyper-parameters. The defaults are the published model's; a
// pack's own come from packConfig, and component tests set a tiny record.
// The widths of the autoencoder follow its weights.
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

    bool operator==(const Config&) const = default;
};

// The sizes a pack's tensors declare, the defaults where they say nothing:
// from the model map the transformer's width (decoder.norm_out's length),
// head width (layer 0's self-attention q_norm), heads and key/value heads
// (layer 0's q_proj and k_proj rows over that head width) and layers (one
// past the highest numbered decoder layer); the condition encoders' width
// (the lyric encoder's final norm), heads and key/value heads (its layer 0,
// same head width) and the lyric and timbre layer counts; the latent
// channels (silence_latent's last axis); from the text encoder's map its
// layers, head width (layer 0's q_norm), heads and key/value heads. The
// band width is not in the tensors: the loader takes it from config.json.
Config packConfig(const weight_map::WeightMap& model, const weight_map::WeightMap& textEncoder);

// Every tensor of the encoders and the transformer has the shape `config`
// gives it (a feed-forward block's width is its gate's rows). Error:
// WeightShapeMismatch naming the first tensor that does not, with both shapes.
base::Result<void> checkPackShapes(const weight_map::WeightMap& model, const weight_map::WeightMap& textEncoder,
                                   const Config& config);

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
