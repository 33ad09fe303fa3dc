/*
 * Maps a modality and a model-type word to one backend, and a backend to its name and its loader.
 * The id from backendFor goes to inBuild and, when that says no, to notInBuildMessage for the
 * text. The switches have no default: the last enumerator breaks out to the final return, so a
 * compiler that checks enum switches can report an enumerator without a case.
 */
#include "media/engine_rows.h"

#include <fmt/format.h>

namespace gen {

MediaBackendId backendFor(Modality modality, const std::optional<std::string>& word) {
    // No word becomes an empty view, which matches none of the tests below and so takes the
    // modality's last choice.
    const std::string_view w = word ? std::string_view(*word) : std::string_view{};
    switch (modality) {
        case Modality::image:
            if (w.starts_with("riro_zadu") || w == "rirozadu") return MediaBackendId::riroZadu;
            // A prefix is enough here, so `krea_x` is Krea, while the audio and video words must
            // match in full: `kokoro_x` gives qwen3Tts.
            if (w.starts_with("krea")) return MediaBackendId::krea;
            return MediaBackendId::flux;
        case Modality::audio:
            if (w == "acestep") return MediaBackendId::aceStep;
            if (w == "kokoro") return MediaBackendId::kokoro;
            return MediaBackendId::qwen3Tts;
        case Modality::video: return w == "minimax_h3" ? MediaBackendId::minimaxH3 : MediaBackendId::ltx;
        case Modality::mesh: break;
    }
    return MediaBackendId::hunyuan3d;
}

std::string_view backendName(MediaBackendId backend) {
    switch (backend) {
        case MediaBackendId::flux: return "FLUX.2-klein";
        case MediaBackendId::krea: return "Krea";
        case MediaBackendId::riroZadu: return "Riro-Zadu";
        case MediaBackendId::qwen3Tts: return "Qwen3-TTS";
        case MediaBackendId::aceStep: return "ACE-Step";
        case MediaBackendId::kokoro: return "Kokoro";
        case MediaBackendId::ltx: return "LTX";
        case MediaBackendId::minimaxH3: return "MiniMax-H3";
        case MediaBackendId::hunyuan3d: break;
    }
    return "Hunyuan3D-2.1";
}

std::string_view modalityName(Modality modality) {
    switch (modality) {
        case Modality::image: return "image";
        case Modality::audio: return "audio";
        case Modality::video: return "video";
        case Modality::mesh: break;
    }
    return "mesh";
}

// Only tests whether the loader is set and does not call it, so true says nothing about whether a
// given folder will load.
bool inBuild(const MediaLoaders& loaders, MediaBackendId backend) {
    switch (backend) {
        case MediaBackendId::flux: return static_cast<bool>(loaders.flux);
        case MediaBackendId::krea: return static_cast<bool>(loaders.krea);
        case MediaBackendId::riroZadu: return static_cast<bool>(loaders.riroZadu);
        case MediaBackendId::qwen3Tts: return static_cast<bool>(loaders.qwen3Tts);
        case MediaBackendId::aceStep: return static_cast<bool>(loaders.aceStep);
        case MediaBackendId::kokoro: return static_cast<bool>(loaders.kokoro);
        case MediaBackendId::ltx: return static_cast<bool>(loaders.ltx);
        case MediaBackendId::minimaxH3: return static_cast<bool>(loaders.minimaxH3);
        case MediaBackendId::hunyuan3d: break;
    }
    return static_cast<bool>(loaders.hunyuan3d);
}

std::string notInBuildMessage(std::string_view id, Modality modality, MediaBackendId backend) {
    const std::string_view name = modalityName(modality);
    // Gives "an image", "an audio", "a video" and "a mesh". front() needs a non-empty name, and
    // modalityName returns no empty one.
    const std::string_view article = name.front() == 'i' || name.front() == 'a' ? "an" : "a";
    return fmt::format("'{}' is {} {} model ({}); this server build has no {} engine", id, article, name,
                       backendName(backend), backendName(backend));
}

}  // namespace gen
