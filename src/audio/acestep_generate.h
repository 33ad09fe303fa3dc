#pragma once
// ACE-Step text-to-music: a music request becomes interleaved stereo float
// samples at the model's rate, exactly duration × rate frames, peak-normalised
// to −1 dBFS. The caption (with its metadata) and the lyrics are tokenized;
// the Qwen3 text encoder and the lyric and timbre encoders make the
// condition; eight Euler steps of the diffusion transformer with a Haar-band
// correction denoise a seeded latent; the audio decoder turns it into sound
// in overlapping chunks. The WAV file around the samples is the media
// service's (media/acestep_music.h).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/acestep.h"
#include "base/error.h"
#include "models/media_engines.h"
#include "mx/array.h"
#include "tokenizer/tokenizer.h"

namespace acestep {

inline constexpr std::size_t kCaptionTokens = 256;
inline constexpr std::size_t kLyricTokens = 2048;

// The duration clamped to [10, 600] seconds.
std::uint32_t clampedDuration(std::uint32_t seconds);
// The caption text (instruction, prompt, the metadata block) and the lyric text.
std::string captionText(const gen::MusicRequest& request);
std::string lyricText(const gen::MusicRequest& request);

// The text's ids, at most maxTokens − 1 of them and then the id of
// "<|endoftext|>" when the tokenizer's added tokens hold it (at most
// maxTokens and nothing appended otherwise).
std::vector<std::uint32_t> tokenize(const tokenizer::Tokenizer& tokenizer, std::string_view text,
                                    std::size_t maxTokens);

// The sampler's times: 3t / (1 + 2t) of t = 1, 7/8, …, 1/8.
std::array<float, 8> samplerTimesteps();

// The Euler step from x with velocity v at time t to the next time (0 after
// the last), with the Haar-band correction toward the predicted clean latent.
mx::array samplerStep(const mx::array& x, const mx::array& v, float t, float next);

// One decoder chunk: the latent frames decoded [decodeStart, decodeEnd) and
// the ones kept [keepStart, keepEnd).
struct DecodeChunk {
    int decodeStart = 0, decodeEnd = 0, keepStart = 0, keepEnd = 0;
};
// The chunks of `frames` latent frames, `chunk` kept frames each with 64
// frames of context on each side where there are any.
std::vector<DecodeChunk> decodeChunks(int frames, int chunk);

// Scales every sample so the largest magnitude (NaN ignored) is 10^(−0.05);
// all zeros stay.
void normalizePeak(std::span<float> samples);

// The whole pipeline. Progress: ("encode", 0, 1), ("encode", 1, 1),
// ("diffuse", 0 … 7, 8), ("diffuse", 8, 8), ("decode", 0 … n − 1, n),
// ("decode", n, n); hooks may be null. In low-memory mode the text encoder is
// loaded for the request and released after encoding, also when the request
// fails on the way. Errors: Cancelled (hooks' cancelled() before the
// condition encoders, after the cross-attention projections, before each
// sampler step and each decoder chunk), MissingAceStepWeight, MlxError,
// OutOfMemory, and the text-encoder loader's errors.
base::Result<std::vector<float>> generateStereo(gen::AceStepEngine& engine, const Config& config,
                                                const gen::MusicRequest& request, gen::ProgressHooks* hooks);

}  // namespace acestep
