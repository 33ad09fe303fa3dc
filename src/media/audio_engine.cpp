/*
 * Builds an audio engine for the chosen backend by loading its weights or voice, then a tokenizer
 * where the backend takes one here. Each part is held by a local owner and moved into the engine
 * only after the loads before it succeeded, so an early error return frees whatever was already
 * loaded. The ACE-Step path does the most: it derives a config from the tensors, checks the shapes
 * against it, and in low-memory mode keeps only the text encoder's folder.
 */
#include "media/audio_engine.h"

#include <nlohmann/json.hpp>

#include "audio/acestep.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "diffusion/flux_backend.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "tokenizer/tokenizer.h"

namespace gen {

namespace {

base::Result<std::shared_ptr<tokenizer::Tokenizer>> loadTokenizer(const std::string& folder) {
    auto loaded = tokenizer::loadTokenizerAny(folder);
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_shared<tokenizer::Tokenizer>(std::move(*loaded));
}

// The attention band config.json declares ("sliding_window"), or `fallback`.
std::uint32_t slidingWindow(const std::string& folder, std::uint32_t fallback) {
    // An unreadable or oversized file (over 1 MiB) counts as no declaration, so this lookup can
    // never fail the load.
    auto text = base::readFileLimited(folder + "/config.json", 1024 * 1024);
    if (!text) return fallback;
    // With exceptions off, malformed JSON yields a discarded value, which fails the is_object test
    // below.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("sliding_window")) return fallback;
    const auto& band = doc["sliding_window"];
    // The range is tested in 64 bits before narrowing: 4294967297 would otherwise become 1 as a
    // 32-bit value. Zero, negative numbers, fractions and null all give the fallback.
    if (!band.is_number_unsigned() || band.get<std::uint64_t>() == 0 || band.get<std::uint64_t>() > 1'000'000)
        return fallback;
    return band.get<std::uint32_t>();
}

base::Result<std::unique_ptr<AceStepEngine>> loadAceStepPack(const std::string& folder) {
    auto pack = std::make_unique<AceStepEngine>();
    pack->lowMemory = flux::lowMemDefault();
    auto model = acestep::loadFileWeights(folder, "model.safetensors");
    if (!model) return std::unexpected(model.error());
    // The lookup runs before the weights are moved into the pack, so a model file lacking this
    // tensor is refused before the autoencoder is read.
    if (model->find("silence_latent") == nullptr) return base::fail("MissingAceStepWeight", "silence_latent");
    pack->model = std::move(*model);
    auto vae = acestep::loadFileWeights(folder, "vae.safetensors");
    if (!vae) return std::unexpected(vae.error());
    pack->vae = std::move(*vae);
    pack->textEncoderFolder = folder + "/text_encoder";
    // The text encoder is mapped, not copied: low-memory mode reads its sizes
    // now and lets it go until a request needs it.
    auto encoder = model::loadWeightsOpt(pack->textEncoderFolder, false);
    if (!encoder) return std::unexpected(encoder.error());
    // The config needs tensors from both the model and the encoder, so the encoder is opened even
    // in low-memory mode. The folder's sliding window then overrides the derived one, and the
    // shape check sees the final values.
    acestep::Config config = acestep::packConfig(pack->model, *encoder);
    config.slidingWindow = slidingWindow(folder, config.slidingWindow);
    if (auto checked = acestep::checkPackShapes(pack->model, *encoder, config); !checked)
        return std::unexpected(checked.error());
    pack->config = std::make_shared<const acestep::Config>(config);
    // In low-memory mode the encoder stays in the local variable and is released when this
    // function returns; the pack's textEncoder remains empty, and the ready message below reports
    // 0 tensors for it.
    if (pack->lowMemory) {
        base::logging::info("[acestep] low-mem mode: text encoder loads per request");
    } else {
        pack->textEncoder = std::move(*encoder);
    }
    // The tokenizer sits beside the text encoder's weights, not in the pack's root folder.
    auto tok = loadTokenizer(pack->textEncoderFolder);
    if (!tok) return std::unexpected(tok.error());
    pack->tokenizer = std::move(*tok);
    base::logging::info("[acestep] engine ready (model {} + vae {} + text_encoder {} tensors)", pack->model.size(),
                        pack->vae.size(), pack->textEncoder ? pack->textEncoder->size() : 0);
    return pack;
}

// The generator is requested only after the whole pack has loaded, so a bad pack is reported
// first.
base::Result<std::unique_ptr<AudioEngine>> loadAceStep(const std::string& folder, const MediaLoaders& loaders) {
    auto pack = loadAceStepPack(folder);
    if (!pack) return std::unexpected(pack.error());
    auto generator = loaders.aceStep();
    if (!generator) return std::unexpected(generator.error());
    auto engine = std::make_unique<AudioEngine>(AudioKind::aceStep);
    engine->aceStep = std::move(*pack);
    engine->music = std::move(*generator);
    base::logging::info("[audio] ACE-Step music engine ready");
    return engine;
}

base::Result<std::unique_ptr<AudioEngine>> loadKokoro(const std::string& folder, const MediaLoaders& loaders) {
    auto voice = loaders.kokoro(folder);
    if (!voice) return std::unexpected(voice.error());
    auto engine = std::make_unique<AudioEngine>(AudioKind::kokoro);
    engine->kokoro = std::move(*voice);
    base::logging::info("[audio] Kokoro TTS ready (sample_rate={})", engine->kokoro->sampleRate());
    return engine;
}

// Unlike ACE-Step, the tokenizer comes from the same folder as the voice.
base::Result<std::unique_ptr<AudioEngine>> loadQwen3Tts(const std::string& folder, const MediaLoaders& loaders) {
    auto voice = loaders.qwen3Tts(folder);
    if (!voice) return std::unexpected(voice.error());
    auto tok = loadTokenizer(folder);
    if (!tok) return std::unexpected(tok.error());
    auto engine = std::make_unique<AudioEngine>(AudioKind::qwen3Tts);
    engine->voice = std::move(*voice);
    engine->tokenizer = std::move(*tok);
    base::logging::info("[audio] TTS synthesizer ready (sample_rate={})", engine->voice->sampleRate());
    return engine;
}

}  // namespace

// Any backend other than the two tested here is loaded as Qwen3-TTS, so a new audio backend needs
// its own branch above the last line.
base::Result<std::unique_ptr<AudioEngine>> loadAudioEngine(const std::string& folder, MediaBackendId backend,
                                                           const MediaLoaders& loaders) {
    if (backend == MediaBackendId::aceStep) return loadAceStep(folder, loaders);
    if (backend == MediaBackendId::kokoro) return loadKokoro(folder, loaders);
    return loadQwen3Tts(folder, loaders);
}

}  // namespace gen
