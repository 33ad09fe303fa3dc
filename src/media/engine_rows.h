#pragma once
// Which backend serves a media model: one row per backend, chosen by the
// modality and the folder's model-type word, and the loaders this build
// carries for them. A backend whose loader is absent is not part of the
// build: its models get one message naming modality and backend.
//
//   MediaBackendId id = backendFor(Modality::video, peekModelType(folder));   // ltx
//   if (!inBuild(loaders, id)) log(notInBuildMessage("ltx", Modality::video, id));
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/media_engines.h"

namespace gen {

enum class MediaBackendId : std::uint8_t {
    flux,       // FLUX.2-klein
    krea,       // Krea
    riroZadu,   // Riro-Zadu
    qwen3Tts,   // Qwen3-TTS
    aceStep,    // ACE-Step
    kokoro,     // Kokoro
    ltx,        // LTX
    minimaxH3,  // MiniMax-H3
    hunyuan3d,  // Hunyuan3D-2.1
};

template <class Loaded>
using FolderLoader = std::function<base::Result<std::unique_ptr<Loaded>>(const std::string& folder)>;

// What the model engines supply, one loader per backend; an empty one: the
// backend is not part of this build.
struct MediaLoaders {
    FolderLoader<ImageBackend> flux, krea, riroZadu;
    FolderLoader<TtsVoice> qwen3Tts;  // the talker, code predictor and codec decoder of the folder
    std::function<base::Result<std::unique_ptr<MusicGenerator>>()> aceStep;
    FolderLoader<KokoroVoice> kokoro;
    FolderLoader<LtxVideo> ltx;
    std::function<std::unique_ptr<H3Generator>()> minimaxH3;
    // The shape models of the folder at the pack's hyper-parameters.
    std::function<base::Result<std::unique_ptr<MeshGenerator>>(const std::string& folder, const Hy3dConfig& config)>
        hunyuan3d;
};

// The row of a modality for a model-type word (none: no word was found).
// Image: "riro_zadu…" or "rirozadu" Riro-Zadu, "krea…" Krea, anything else
// FLUX.2-klein; audio: "acestep" ACE-Step, "kokoro" Kokoro, anything else
// Qwen3-TTS; video: "minimax_h3" MiniMax-H3, anything else LTX; mesh: Hunyuan3D-2.1.
MediaBackendId backendFor(Modality modality, const std::optional<std::string>& word);

// "FLUX.2-klein", "Krea", "Riro-Zadu", "Qwen3-TTS", "ACE-Step", "Kokoro", "LTX", "MiniMax-H3", "Hunyuan3D-2.1".
std::string_view backendName(MediaBackendId backend);
// "image", "audio", "video" or "mesh".
std::string_view modalityName(Modality modality);

bool inBuild(const MediaLoaders& loaders, MediaBackendId backend);

// "'ltx' is a video model (LTX); this server build has no LTX engine".
std::string notInBuildMessage(std::string_view id, Modality modality, MediaBackendId backend);

}  // namespace gen
