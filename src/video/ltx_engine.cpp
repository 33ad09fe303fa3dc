/*
 * Loads an LTX model pack into one engine and manages which large parts stay in memory. The load
 * reads the config first, then finds the text encoder, loads the transformer, connector and
 * decoder, and ends with the tokenizer; a failure in one of these ends the load. The audio and
 * image-encoder parts are optional and only switch a feature off when they fail. Afterwards
 * ensureTransformer and the staged unloads share the resident flags, which must change together
 * with the weights they describe.
 */
#include "video/ltx_engine.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_audio.h"
#include "video/ltx_dit_forward.h"
#include "video/ltx_text.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace gen {
namespace {

constexpr const char* kDistilledFile = "transformer-distilled.safetensors";
constexpr const char* kDevFile = "transformer-dev.safetensors";
constexpr const char* kV25GemmaFolder = "gemma4-12b-ltx-v1";

const char* variantName(bool distilled) { return distilled ? "distilled" : "dev"; }

// Whether the file at an absolute path opens for reading.
bool opens(const std::string& path) {
    // Relative paths are refused even when the file exists. A relative pack folder therefore makes
    // the distilled transformer, the audio files and the image encoder look absent.
    if (path.empty() || path.front() != '/') return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Materialises every array of the map, so the first request does not read it.
void evaluateAll(ltx_video::Component& map) {
    // MLX loads arrays lazily; eval forces the data in now.
    for (auto& [name, array] : map.map) array.eval();
}

// The Gemma text encoder's folder. Errors: NoGemmaDir.
base::Result<std::string> resolveGemmaDir(const std::string& packDir, bool v25) {
    const std::optional<std::string>& fromSwitch = base::switches().ltx_gemma_dir;
    if (fromSwitch && !fromSwitch->empty()) {
        // An absolute path from the switch is taken as given, without looking for a config.json in
        // it. A relative one is only warned about, and the search goes on below.
        if (fromSwitch->front() == '/') return *fromSwitch;
        base::logging::warn("[video] ignoring non-absolute LTX_GEMMA_DIR: {}", *fromSwitch);
    }
    // A v25 pack accepts only its own encoder folder and never falls back to the home folder's
    // models.
    if (v25) {
        const std::string own = packDir + "/" + kV25GemmaFolder;
        if (opens(own + "/config.json")) return own;
        base::logging::err("[video] LTX 2.5 pack is missing its text encoder ({}/{})", packDir, kV25GemmaFolder);
        return base::fail("NoGemmaDir", packDir);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return base::fail("NoGemmaDir", "HOME is not an absolute path");
    // Tried in order; the first folder with a readable config.json wins.
    for (const char* sub : {"/.vantor/models/mlx-community/gemma-3-12b-it-4bit", "/.vantor/models/gemma-3-12b-it-4bit"}) {
        const std::string candidate = std::string(home) + sub;
        if (opens(candidate + "/config.json")) return candidate;
    }
    return base::fail("NoGemmaDir", "no Gemma text encoder under " + std::string(home) + "/.vantor/models");
}

// The audio VAE and the vocoder of `folder` in one map; none when a file is
// missing or fails to load (the video is silent then).
std::optional<ltx_video::Component> loadAudio(const std::string& folder) {
    const std::string vaePath = folder + "/audio_vae.safetensors", vocoderPath = folder + "/vocoder.safetensors";
    if (!opens(vaePath) || !opens(vocoderPath)) {
        base::logging::info("[video] no audio VAE/vocoder in {} — generated video will be silent", folder);
        return std::nullopt;
    }
    auto vae = ltx_video::loadComponent(vaePath);
    // The vocoder is not read once the VAE has failed. The empty Result is only a placeholder: the
    // message below picks the VAE's error first, so the placeholder's is not used.
    auto vocoder = vae ? ltx_video::loadComponent(vocoderPath) : base::Result<ltx_video::Component>();
    if (!vae || !vocoder) {
        base::logging::warn("[video] audio VAE load failed ({}) — video will be silent",
                            (!vae ? vae.error() : vocoder.error()).describe());
        return std::nullopt;
    }
    // On a name clash the vocoder's tensor replaces the VAE's. The arrays are moved out, so the
    // vocoder map holds nothing useful afterwards and is released.
    for (auto& [name, array] : vocoder->map) vae->map.insert_or_assign(name, std::move(array));
    vocoder->deinit();
    // Done after the merge, so one walk covers both files and the check below sees the combined
    // map.
    evaluateAll(*vae);
    if (auto checked = ltx_audio::checkAudio(*vae); !checked) {
        base::logging::warn("[video] audio VAE refused ({}: {}) — video will be silent", checked.error().describe(),
                            checked.error().detail);
        return std::nullopt;
    }
    base::logging::info("[video] audio VAE + vocoder ready ({} tensors) — video will have sound", vae->size());
    return std::move(*vae);
}

// Every failure here is logged and gives nullopt instead of an error, so the engine still loads
// and offers text-to-video only.
std::optional<ltx_video::Component> loadVaeEncoder(const std::string& packDir) {
    const std::string path = packDir + "/vae_encoder.safetensors";
    if (!opens(path)) {
        base::logging::info("[video] no vae_encoder.safetensors in {} — image-to-video disabled (text-to-video only)",
                            packDir);
        return std::nullopt;
    }
    auto encoder = ltx_video::loadComponent(path);
    if (!encoder) {
        base::logging::warn("[video] vae_encoder load failed ({}) — image-to-video disabled", encoder.error().describe());
        return std::nullopt;
    }
    evaluateAll(*encoder);
    if (auto checked = ltx_video::checkVaeEncoder(*encoder); !checked) {
        base::logging::warn("[video] vae_encoder refused ({}: {}) — image-to-video disabled",
                            checked.error().describe(), checked.error().detail);
        return std::nullopt;
    }
    base::logging::info("[video] VAE encoder ready ({} tensors) — image-to-video enabled", encoder->size());
    base::logging::info("[video] LTX IC reference conditioning: enabled");
    return std::move(*encoder);
}

}  // namespace

base::Result<std::unique_ptr<LtxVideoEngine>> LtxVideoEngine::load(const std::string& packDir) {
    auto engine = std::make_unique<LtxVideoEngine>();
    engine->staged = base::switches().ltx_staged;
    engine->blockStreaming = base::switches().ltx_stream;
    if (engine->staged)
        base::logging::info("[video] staged memory mode: ON — encode and denoise phases will not co-reside");
    if (engine->blockStreaming)
        base::logging::info("[video] block streaming: ON — transformer weights stream per block during denoise");

    // Comes before the transformer: the encoder search needs model_v25, and ditGeometry later
    // refines this same config with the sizes found in the weights.
    engine->config = ltx_video::readPackConfig(packDir);
    base::logging::info("[ltx] transformer quant: {}-bit, group {}", engine->config.quant_bits,
                        engine->config.quant_group_size);
    auto gemmaDir = resolveGemmaDir(packDir, engine->config.model_v25);
    if (!gemmaDir) return std::unexpected(gemmaDir.error());
    engine->gemmaDir = std::move(*gemmaDir);
    base::logging::info("[video] LTX {} — gemma text encoder: {}", engine->config.model_v25 ? "v25" : "v23",
                        engine->gemmaDir);
    // Must be set before the two slot loaders run, because they build their file paths from this
    // member and take no arguments.
    engine->packDir = packDir;

    // This flag also chooses the file in loadTransformerSlot, so it is settled before that call.
    // If the dev file is missing as well, the load fails there.
    engine->distilled = opens(packDir + "/" + kDistilledFile);
    if (!engine->distilled) {
        base::logging::warn(
            "[video] transformer-distilled.safetensors not found — one-stage falls back to the dev transformer "
            "(download the distilled variant for reference-quality fast generations)");
    }
    if (auto loaded = engine->loadTransformerSlot(); !loaded) return std::unexpected(loaded.error());
    if (auto loaded = engine->loadConnector(); !loaded) return std::unexpected(loaded.error());

    auto decoder = ltx_video::loadComponent(packDir + "/vae_decoder.safetensors");
    if (!decoder) return std::unexpected(decoder.error());
    engine->vaeDecoder = std::move(*decoder);
    evaluateAll(engine->vaeDecoder);
    // Unlike the encoder and audio checks, a refusal here ends the load, since the decoder is a
    // required part.
    if (auto checked = ltx_video::checkVaeDecoder(engine->vaeDecoder); !checked)
        return std::unexpected(checked.error());

    const std::optional<std::string>& audioDir = base::switches().ltx_audio_dir;
    // The switch moves both audio files to another folder; they are not looked up one by one in
    // the pack.
    engine->audio = loadAudio(audioDir && !audioDir->empty() ? *audioDir : packDir);
    engine->vaeEncoder = loadVaeEncoder(packDir);

    // The tokenizer comes from the text encoder's folder, not from the pack itself.
    auto tokenizer = tokenizer::loadTokenizerAny(engine->gemmaDir);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    engine->tokenizer = std::move(*tokenizer);
    base::logging::info("[video] LTX components + tokenizer ready (transformer={})", variantName(engine->distilled));
    return engine;
}

LtxVideoEngine::~LtxVideoEngine() = default;

base::Result<void> LtxVideoEngine::loadTransformerSlot() {
    auto weights = ltx_video::loadComponent(packDir + "/" + (distilled ? kDistilledFile : kDevFile));
    if (!weights) return std::unexpected(weights.error());
    // Runs before the weights are stored, so a file whose shapes do not fit never reaches the
    // slot. It also updates config, which is why the quantisation fields are copied only
    // afterwards.
    if (auto sized = ltx_video::ditGeometry(*weights, config); !sized) {
        weights->deinit();
        return std::unexpected(sized.error());
    }
    transformer.weights = std::move(*weights);
    transformer.quant_bits = config.quant_bits;
    transformer.quant_group_size = config.quant_group_size;
    // A pointer to the engine's own stack, not a copy. The unload paths clear it, and it is set
    // again here on each load.
    transformer.loras = hasLoras ? &loraStack : nullptr;
    transformerResident = true;
    return {};
}

base::Result<void> LtxVideoEngine::loadConnector() {
    auto weights = ltx_video::loadComponent(packDir + "/connector.safetensors");
    if (!weights) return std::unexpected(weights.error());
    // The shapes are checked while the weights are still local, so a refused file leaves the
    // connector and its flag untouched.
    if (auto fits = ltx_video::checkConnectorShapes(*weights); !fits) {
        weights->deinit();
        return std::unexpected(fits.error());
    }
    connector = std::move(*weights);
    connectorResident = true;
    return {};
}

// Makes the wanted variant resident and does nothing if it already is. After a staged unload the
// slot is empty, so the file is read again even for the same variant.
base::Result<void> LtxVideoEngine::ensureTransformer(bool wantDistilled) {
    if (transformerResident && distilled == wantDistilled) return {};
    if (transformerResident) {
        base::logging::info("[video] swapping transformer: {} -> {}", variantName(distilled),
                            variantName(wantDistilled));
        // The old weights are released before the new file is loaded, so the two transformers are
        // never held together. The cost is that a failed load leaves no transformer resident; the
        // next call then tries again.
        transformer.weights.deinit();
        transformer.loras = nullptr;
        transformerResident = false;
    }
    // Set before loading because loadTransformerSlot picks its file by this flag.
    distilled = wantDistilled;
    return loadTransformerSlot();
}

// Leaves `distilled` as it was, so the slot remembers the last variant; ensureTransformer brings
// the weights back when they are next needed.
void LtxVideoEngine::stagedUnloadTransformer() {
    if (!transformerResident) return;
    transformer.weights.deinit();
    transformer.loras = nullptr;
    transformerResident = false;
    // Freed MLX buffers go to its cache for reuse, so the cache is cleared after the weights are
    // dropped to give the memory back to the system.
    mx::clear_cache();
    base::logging::info("[video][staged] transformer released for the encode phase");
}

// Follows the same order as the transformer's release: weights, flag, then cache. Repeated calls
// return at once, and loadConnector sets the flag again.
void LtxVideoEngine::stagedUnloadConnector() {
    if (!connectorResident) return;
    connector.deinit();
    connectorResident = false;
    mx::clear_cache();
    base::logging::info("[video][staged] connector released for the denoise phase");
}

void logStagedPeak(std::string_view label) {
    // The unit is 2^30 bytes: a peak of 12884901888 bytes is logged as 12.00.
    const double gib = static_cast<double>(mx::get_peak_memory()) / static_cast<double>(1ULL << 30);
    base::logging::info("[video][staged] {} peak: {:.2f} GB", label, gib);
}

// Asks for the distilled variant, so the dev transformer is dropped if it was resident. The result
// points at the engine's own slot: the caller must not free it, and a later swap or staged unload
// changes what it holds.
base::Result<ltx_video::DitWeights*> Stage2Swap::swap() const {
    if (auto swapped = engine->ensureTransformer(true); !swapped) return std::unexpected(swapped.error());
    return &engine->transformer;
}

}  // namespace gen
