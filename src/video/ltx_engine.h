#pragma once
// The resident state of one LTX audio-and-video pack: the weight maps of its
// networks, the tokenizer of its Gemma text encoder, the pack's model values
// and the two memory-saving modes fixed at load. Every LTX request runs on
// it: it switches the transformer between the pack's dev and distilled
// files, and in staged mode it releases and reloads the transformer and the
// prompt connector around prompt encoding, so that the text encoder and the
// denoiser never share memory. Inference thread only.
//
//   auto engine = gen::LtxVideoEngine::load("/models/ltx-2");   // distilled transformer, connector, VAE, audio
//   engine->ensureTransformer(false);                            // "[video] swapping transformer: distilled -> dev"
//   auto matched = engine->setLoras(paths, scales);             // adapters on the resident transformer
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/lora.h"
#include "models/media_engines.h"
#include "tokenizer/tokenizer.h"
#include "video/ltx_config.h"
#include "video/ltx_video.h"

namespace gen {

class LtxVideoEngine final : public LtxVideo {
public:
    // Opens the pack folder (an absolute path) and builds the engine: its
    // configuration files, the Gemma folder (LTX_GEMMA_DIR, the pack's own
    // for a 2.5 pack, else under ~/.vantor/models), the transformer
    // (distilled, else dev), connector, VAE decoder, the optional audio pair
    // and VAE encoder, and the Gemma tokenizer. Errors: NoGemmaDir,
    // WeightShapeMismatch (a connector tensor that disagrees with the
    // others), and those of loadComponent and loadTokenizerAny.
    static base::Result<std::unique_ptr<LtxVideoEngine>> load(const std::string& packDir);

    LtxVideoEngine() = default;
    LtxVideoEngine(const LtxVideoEngine&) = delete;
    LtxVideoEngine& operator=(const LtxVideoEngine&) = delete;
    ~LtxVideoEngine() override;

    // Makes the transformer slot hold the wanted variant, swapping files when
    // the other one is resident. On failure the slot stays empty and the next
    // ensure tries again. Errors: those of loadComponent.
    base::Result<void> ensureTransformer(bool distilled);
    // Release the transformer (connector) when resident and clear the buffer cache.
    void stagedUnloadTransformer();
    void stagedUnloadConnector();
    // Reload the current transformer variant (the connector) when not resident.
    base::Result<void> stagedEnsureTransformer();
    base::Result<void> stagedEnsureConnector();
    // The x2 latent upsamplers, loaded and evaluated on first use. Errors:
    // MissingUpsampler (no such file; not remembered, so a later call looks
    // again), and those of loadComponent.
    base::Result<const ltx_video::Component*> ensureUpsampler();
    base::Result<const ltx_video::Component*> ensureTemporalUpsampler();
    // Replaces the adapter set (at most 8 absolute .safetensors paths, one
    // scale each) and returns how many adapter parts match a transformer
    // weight. The same paths and scales as the set in place return the cached
    // count without reading anything; an empty list drops the set. Errors:
    // TooManyLoras (the set in place is kept), BadLoraPath, LoraNoMatch and
    // the adapter file's load errors (no set is left then).
    base::Result<std::uint32_t> setLoras(std::span<const std::string> paths, std::span<const float> scales);

    std::string packDir, gemmaDir;
    ltx_video::LtxConfig config;  // the pack's model values over the defaults
    tokenizer::Tokenizer tokenizer;

    ltx_video::DitWeights transformer;  // the active variant's map, its adapters and quantization
    ltx_video::Component connector;
    ltx_video::Component vaeDecoder;
    std::optional<ltx_video::Component> audio;       // audio VAE and vocoder in one map
    std::optional<ltx_video::Component> vaeEncoder;  // image-to-video and the latent statistics
    std::optional<ltx_video::Component> spatialUpsampler, temporalUpsampler;

    lora::Stack loraStack;
    bool hasLoras = false;
    std::uint32_t loraMatched = 0;

    bool distilled = false;  // the slot holds (or last held) transformer-distilled.safetensors
    bool staged = false, blockStreaming = false;
    bool transformerResident = false, connectorResident = false;

private:
    base::Result<void> loadTransformerSlot();
    base::Result<void> loadConnector();
    base::Result<const ltx_video::Component*> ensureUpsamplerFile(std::optional<ltx_video::Component>& slot,
                                                                  std::string_view file, std::string_view readyLine);
    void dropLoras();
};

// "[video][staged] <label> peak: N.NN GB" with the array runtime's peak memory.
void logStagedPeak(std::string_view label);

// The second stage's callback of the two-stage pipeline: the distilled transformer.
struct Stage2Swap {
    LtxVideoEngine* engine = nullptr;
    base::Result<ltx_video::DitWeights*> swap() const;
};

}  // namespace gen
