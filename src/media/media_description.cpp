/*
 * Builds the summary of a media entry in two layers. The first needs no loaded engine: modality,
 * backend, architecture word and the basic input. The second asks the loaded engine for its limits
 * and writes them as JSON text. The helpers of the second layer also append to the summary's
 * inputs, so the basic input has to be pushed before they run. An entry without a modality gets no
 * summary at all.
 */
#include "media/media_description.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/kokoro.h"
#include "media/engine_rows.h"
#include "media/gen_job.h"
#include "media/image_engine.h"
#include "media/image_request.h"
#include "media/kokoro_speech.h"
#include "media/modality.h"
#include "media/speech_music_jobs.h"
#include "media/speech_options.h"

namespace gen {

namespace {

using Json = nlohmann::ordered_json;

Json bound(const CountBound& count) {
    return {{"min", count.least}, {"max", count.most}, {"default", count.fallback}};
}

// The switch has no default, so a compiler that warns on unhandled enumerators can point here when
// a backend is added.
std::string_view kindOf(MediaBackendId backend) {
    switch (backend) {
        case MediaBackendId::flux:
        case MediaBackendId::krea:
        case MediaBackendId::riroZadu: return "image";
        case MediaBackendId::qwen3Tts:
        case MediaBackendId::kokoro: return "speech";
        case MediaBackendId::aceStep: return "music";
        case MediaBackendId::ltx:
        case MediaBackendId::minimaxH3: return "video";
        case MediaBackendId::hunyuan3d: break;
    }
    return "3d";
}

// The modality of the loaded engine, else the one the architecture word names.
std::optional<Modality> modalityOf(const model_registry::LoadedModel& entry) {
    const MediaEngines& slots = entry.media_engines;
    if (slots.image) return Modality::image;
    if (slots.audio) return Modality::audio;
    if (slots.video) return Modality::video;
    if (slots.mesh) return Modality::mesh;
    // A backend absent from the build has no engine to look at, but its record still names the
    // modality, which goes before the architecture word.
    if (slots.unavailable) return slots.unavailable->modality;
    return modalityFromType(entry.arch);
}

// Besides returning the limits, this adds "image" to the inputs when the backend can edit or vary,
// once even if it can do both.
Json imageTakes(const ImageBackend& backend, http::MediaSummary& summary) {
    const BackendRules& rules = backend.rules();
    Json modes = Json::array({"generate"});
    if (backend.editReady()) modes.push_back("edit");
    if (backend.variationReady()) modes.push_back("variation");
    if (backend.editReady() || backend.variationReady()) summary.inputs.push_back("image");
    // The default side goes through the backend's own size rules, so the advertised default is a
    // size they produce and not the raw constant.
    const auto [width, height] = normalizeSize(rules, kDefaultImageSide, kDefaultImageSide);
    return {{"size",
             {{"min_side", rules.minSide},
              {"max_side", rules.maxSide},
              {"multiple", rules.sizeMultiple},
              {"default", fmt::format("{}x{}", width, height)}}},
            {"edit_max_side", rules.editMaxSide},
            {"steps", bound(kImageSteps)},
            {"modes", modes}};
}

// What readSpeechOptions takes of an engine with these voices.
Json speechTakes(const SpeechVoices& voices, std::uint32_t sampleRate) {
    // Speed 0 is itself excluded, hence "above" and not "min". Without rate control both ends are
    // 1, which leaves 1 as the only speed.
    const Json speed = voices.rateControl ? Json{{"above", 0}, {"max", kMaxSpeed}, {"default", 1}}
                                          : Json{{"min", 1}, {"max", 1}, {"default", 1}};
    return {{"voices", voices.names},
            {"default_voice", voices.defaultVoice},
            {"voice_blends", voices.blends},
            {"speed", speed},
            {"response_formats", {"wav", "pcm"}},
            {"sample_rate", sampleRate}};
}

// None means the engine cannot be described, and the summary then goes out without limits. Music
// returns before any voice is looked at.
std::optional<Json> audioTakes(const AudioEngine& engine, http::MediaSummary& summary) {
    switch (engine.kind()) {
        case AudioKind::aceStep: return Json{{"duration_seconds", bound(kMusicDuration)}};
        case AudioKind::kokoro: {
            // The engine is held through a base pointer; the cast gives null for another type and
            // for an empty pointer alike, so one check covers both.
            const auto* kokoro = dynamic_cast<const kokoro::Engine*>(engine.kokoro.get());
            if (kokoro == nullptr) return std::nullopt;
            return speechTakes(kokoroVoices(*kokoro), kokoro->sampleRate());
        }
        case AudioKind::qwen3Tts: break;
    }
    if (!engine.voice) return std::nullopt;
    Json takes = speechTakes(ttsVoices(), engine.voice->sampleRate());
    takes["voice_cloning"] = engine.voice->hasSpeakerEncoder();
    // Reference audio is listed as an input only when there is a speaker encoder, the same
    // condition that reports voice cloning.
    if (engine.voice->hasSpeakerEncoder()) summary.inputs.push_back("audio");
    return takes;
}

Json meshTakes(const MeshEngine& engine) {
    return {{"steps", bound(gen_job::kMeshSteps)},
            {"octree_resolution", bound(gen_job::kOctreeResolution)},
            {"texture", engine.hasPaint()}};
}

// What the loaded engine takes; none before it is loaded, or for an engine whose bounds are not described.
std::optional<Json> takesOf(const MediaEngines& slots, http::MediaSummary& summary) {
    if (slots.image && slots.image->backend) return imageTakes(*slots.image->backend, summary);
    if (slots.audio) return audioTakes(*slots.audio, summary);
    if (slots.mesh) return meshTakes(*slots.mesh);
    // Video engines end here, as does an image engine whose backend is null.
    return std::nullopt;
}

}  // namespace

std::optional<http::MediaSummary> describeMediaModel(const model_registry::LoadedModel& entry) {
    const std::optional<Modality> modality = modalityOf(entry);
    if (!modality) return std::nullopt;
    const std::optional<std::string> word = peekModelType(entry.path);
    // The folder's word, when there is one, takes part in choosing the backend; the architecture
    // word stands in for it only in the text below.
    const MediaBackendId backend = backendFor(*modality, word);
    http::MediaSummary summary;
    summary.kind = kindOf(backend);
    summary.backend = backendName(backend);
    summary.architecture = word.value_or(entry.arch);
    if (*modality != Modality::mesh) summary.inputs.push_back("text");
    else summary.inputs.push_back("image");
    // Runs after the basic input is pushed, so an image model that can edit lists "text", then
    // "image".
    if (auto takes = takesOf(entry.media_engines, summary)) summary.takes = takes->dump();
    // The model is still described when its backend is absent, with the message that explains why.
    if (entry.media_engines.unavailable) summary.unavailable = entry.media_engines.unavailable->message;
    return summary;
}

}  // namespace gen
