#pragma once
// Kokoro synthesis: a phoneme string in one voice (or the average of
// several) becomes mono float samples at the model's rate. The phonemes
// become token ids, the voice a style row, the ALBERT encoder and the
// prosody predictor give durations and pitch and energy curves, the token
// features are repeated over their frames, and the text encoder, the decoder
// and the iSTFT generator make the waveform.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/kokoro.h"
#include "base/error.h"
#include "mx/array.h"

namespace kokoro {

// Durations past this many frames are clamped before they are stored.
inline constexpr std::uint32_t kMaxTokenFrames = 65'535;
// The most frames one request may take: five minutes of speech at 25 ms a frame.
inline constexpr std::uint64_t kMaxFrames = 12'000;

// 0, the id of each UTF-8 sequence of the phonemes the vocabulary knows (the
// others are dropped), 0.
std::vector<std::int32_t> tokenIds(const Vocab& vocab, std::string_view phonemes);

// The names of a voice list: split at commas, the spaces and tabs around
// each trimmed, empty ones left out.
std::vector<std::string_view> voiceNames(std::string_view list);

// The style row [1, 256] of a voice list (names separated by
// commas, blanks around them ignored) for T tokens: row min(rows − 1, T − 3)
// of each named voice, averaged. Error: UnknownKokoroVoice (a name not in the
// pack, logged "[kokoro] unknown voice: <name>"; or no name at all).
base::Result<mx::array> voiceStyle(const weight_map::WeightMap& voices, std::string_view list, int tokens);

// One frame count per token from the duration logits (`tokens` rows of
// `bins` values): the sum of their sigmoids divided by the speed, rounded half to
// even, at least 1 (0 when not a number) and at most kMaxTokenFrames.
std::vector<std::uint32_t> frameDurations(std::span<const float> logits, int tokens, int bins, float speed);

// The token ids of the phonemes when the model can take them. Errors
// (their details are the client's texts): EmptyKokoroInput (no known
// symbol), KokoroInputTooLong (more tokens than plbert.max_position_embeddings,
// two of them the ends: "'input' must be from 1 to 510 phonemes (got 511)";
// logged "[kokoro] <T> tokens exceeds the <limit>-token context").
base::Result<std::vector<std::int32_t>> speakableTokens(const Model& model, std::string_view phonemes);

// The samples of the phonemes spoken in the voice. seed seeds the
// generator's noise; speed (above 0) divides the durations. Errors:
// speakableTokens', EmptyKokoroInput (no frame) and KokoroInputTooLong
// (more than kMaxFrames frames), their details the client's texts;
// UnknownKokoroVoice, and the blocks' errors (kokoro_encoder.h).
base::Result<std::vector<float>> synthesizeTraced(const Model& model, std::string_view phonemes,
                                                  std::string_view voice, std::uint64_t seed, float speed);

}  // namespace kokoro
