#pragma once
// Voice cloning: the ECAPA-TDNN speaker encoder over a log-mel spectrogram
// of a reference recording (mono float samples at 24 kHz) gives a speaker
// embedding [1, D], and a cache of four voices keyed by the Wyhash (seed 0)
// of the samples' bytes keeps the evaluated embeddings, least recently used
// replaced first.
#include <array>
#include <cstdint>
#include <span>

#include "audio/tts_model.h"
#include "base/error.h"
#include "mx/array.h"

namespace tts {

struct SpeakerCache {
    struct Slot {
        std::uint64_t key = 0;
        mx::array embedding;
        std::uint64_t lastUse = 0;
        bool occupied = false;
    };
    std::array<Slot, 4> slots;
    std::uint64_t uses = 0;  // one a lookup hit, one a store
};

// The cache key of a recording: Wyhash, seed 0, of its bytes in memory order.
std::uint64_t voiceKey(std::span<const float> samples);

// The front end: the samples reflected by 384 each side, frames of 1024 every
// 256 (F = (n − 256) / 256 + 1) under the window, magnitudes of their
// spectra through the mel bank, natural log: [1, 128, F] (lazy; n ≥ 385).
mx::array logMelSpectrogram(const SpeakerEncoder& encoder, std::span<const float> samples);

// The fewest samples a recording may have: one frame of the front end beside its reflection.
inline constexpr std::size_t kShortestRecording = 385;

// The embedding of the samples, computed afresh (lazy). Errors:
// RefAudioTooShort (fewer than kShortestRecording samples; the detail is
// the count), MissingSpkWeight (after
// "[tts-spk] MISSING WEIGHT: <name>"), MlxError.
base::Result<mx::array> embedSpeaker(SpeakerEncoder& encoder, std::span<const float> samples);

// The embedding through the cache (evaluated). Errors: embedSpeaker's,
// MlxError, SpkCacheMiss; a failure leaves the cache as it was.
base::Result<mx::array> resolveSpeakerEmbedding(SpeakerEncoder& encoder, SpeakerCache& cache,
                                                std::span<const float> samples);

// Makes sure the voice is cached: true when it already was. With the cache
// switched off (VANTOR_TTS_SPK_CACHE "0") nothing is computed and the answer
// is false. Errors: NoSpeakerEncoder, resolveSpeakerEmbedding's.
base::Result<bool> warmSpeaker(TtsModel& model, SpeakerCache& cache, std::span<const float> samples);

}  // namespace tts
