#pragma once
// The LTX audio models and the convolutions every audio network of the
// server rests on. The 1-D convolutions are channels last: the input
// [B, T, C_in], the weight [C_out, K, C_in / groups] and an optional bias
// [C_out] added over the result [B, T_out, C_out]. The audio autoencoder's
// 2-D maps are [1, time, frequency, channels] with weights [O, kH, kW, I]
// (kH along time).
//
//   auto latent = ltx_audio::encodeAudioCond(audio, samples, budget);   // [1, T, 128] bfloat16
//   auto sound = ltx_audio::decodeAudio(audio, *latent);                // 160·(4T − 3) stereo frames
//
// `audio` is the engine's map of audio_vae.safetensors and
// vocoder.safetensors. Widths come from the kernels, each checked against
// the width it is applied to (WeightShapeMismatch, naming it); the numbered
// blocks of each level are those present.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace ltx_audio {

// Errors: MlxError (shapes that do not fit).
base::Result<mx::array> conv1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias, int stride,
                                  int padding, int dilation, int groups);
// The transposed convolution (dilation 1): T_out = (T − 1) × stride − 2 ×
// padding + K − 1 + outputPadding + 1. Errors: MlxError.
base::Result<mx::array> convTranspose1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias,
                                           int stride, int padding, int outputPadding, int groups);

// The weight of a depthwise convolution applying one filter's taps to every
// channel: a filter [a, b, c] as [C, b·c, 1]. Errors: MlxError.
base::Result<mx::array> depthwiseFilter(const mx::array& filter, int channels);
// x [B, T, C] with 5 copies of frame 0 in front and `right` copies of frame
// T − 1 behind. Errors: MlxError.
base::Result<mx::array> replicatePad(const mx::array& x, int right);
// The anti-aliased SnakeBeta of x [B, T, C]: up-sampled by 2 through the up
// filter, y + sin²(y·e^alpha) / (e^beta + 1e-9) with alpha and beta [C]
// (log scales), then low-passed and down-sampled by 2 through the down
// filter. With 12-tap filters the result keeps T frames. Errors: MlxError.
base::Result<mx::array> antiAliasSnakeBeta(const mx::array& x, const mx::array& alpha, const mx::array& beta,
                                           const mx::array& upFilter, const mx::array& downFilter);

// ---- the audio autoencoder's 2-D blocks ----

// The causal convolution "<name>.weight" (+ optional ".bias") of x
// [1, time, freq, C]: a kernel one row high runs as it is; otherwise time
// gets kH − 1 zero rows in front and frequency ⌊kW/2⌋ zeros on each side.
// Errors: MissingAudioWeight, WeightShapeMismatch, MlxError.
base::Result<mx::array> causalConv2d(const weight_map::WeightMap& weights, std::string_view name, const mx::array& x);
// shortcut + conv2(silu(norm(conv1(silu(norm(x)))))), the shortcut the 1 × 1
// "<name>.nin_shortcut.conv" when its weight is present, else x. Errors: as causalConv2d.
base::Result<mx::array> resnetBlock2d(const weight_map::WeightMap& weights, std::string_view name, const mx::array& x);
// RMS norm over the channel axis, epsilon 1e-6, a bfloat16 unit weight. Errors: MlxError.
base::Result<mx::array> pixelNorm(const mx::array& x);
base::Result<mx::array> siluA(const mx::array& x);
// A 2-D convolution of contiguous operands, no padding, then the bias. Errors: MlxError.
base::Result<mx::array> conv2dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias, int strideH,
                                  int strideW);
// y + bias reshaped to [1, …, 1, C] over `rank` axes; y alone without a bias. Errors: MlxError.
base::Result<mx::array> addBiasLast(const mx::array& y, const mx::array* bias, int rank);
// The latent means and deviations ("_mean_of_means" and "_std_of_means",
// else "mean-of-means" and "std-of-means"). Error: MissingAudioWeight.
base::Result<std::pair<mx::array, mx::array>> audioLatentStats(const weight_map::WeightMap& weights);
// x restricted to [start, stop) along `axis`. Errors: MlxError.
base::Result<mx::array> sliceAxis(const mx::array& x, int axis, int start, int stop);

// ---- the audio encoder ----

inline constexpr int kSampleRate = 16000;
inline constexpr int kShortestInput = 1026;  // interleaved samples: 513 a channel for the reflection
inline constexpr int kMelBands = 64;
inline constexpr int kHop = 160, kWindow = 1024;

// The log-mel spectrogram [1, F, 64, 2] of n interleaved stereo samples at
// 16 kHz (an odd n drops the last), F = ⌊n/320⌋ + 1: reflection-padded
// 1024-sample Hann frames at hop 160, FFT magnitudes through a 64-band
// Slaney mel table over 0 … 8 kHz, natural log above 1e-5. Errors:
// AudioTooShort (n < 1026), MlxError.
base::Result<mx::array> logMelSpectrogram(const float* samples, std::size_t n);
// The audio latent [1, T, 128] bfloat16 of the samples, T = ⌈F/4⌉ cut to
// `budget` frames: the encoder's mean channels, 8 × 16 frequency rows a
// frame (channel-major), normalised by the latent statistics. Errors:
// AudioTooShort, MissingAudioWeight, WeightShapeMismatch, MlxError.
base::Result<mx::array> encodeAudioCond(const weight_map::WeightMap& weights, const float* samples, std::size_t n,
                                        int budget);

// ---- the audio decoder and the vocoder ----

struct DecodedAudio {
    std::vector<float> samples;  // 2·frames values, left and right interleaved
    std::uint32_t frames = 0;
    std::uint32_t channels = 2;
    std::uint32_t sampleRate = kSampleRate;
};

// The latent [1, T, 128] through the audio decoder to a stereo mel
// spectrogram [1, 2, 4T − 3, 64] and the vocoder to 16 kHz samples. With
// LTX_AUDIO_TRACE set (to anything) each stage writes its trace line.
// Errors: MissingAudioWeight, WeightShapeMismatch, MlxError,
// AudioDecodeFailed (a vocoder that does not give two channels).
base::Result<DecodedAudio> decodeAudio(const weight_map::WeightMap& weights, const mx::array& latent);
// The decoder's half alone: the latent [1, T, 128] → [1, 2, 4T − 3, 64],
// evaluated. Errors: MissingAudioWeight, WeightShapeMismatch, MlxError.
base::Result<mx::array> decodeSpectrogram(const weight_map::WeightMap& weights, const mx::array& latent);
// The encoder run on 1,026 silent samples and the decoder and vocoder on
// one latent step, as a load checks the map. Errors: those of both.
base::Result<void> checkAudio(const weight_map::WeightMap& weights);
// "[ltx-audio-trace] <label>: ndim=N shape=d0,d1,…," on standard error when
// LTX_AUDIO_TRACE is set.
void dbg(std::string_view label, const mx::array& x);

// The rates of the vocoder's six up-sampling stages (product 160), the
// kernel sizes of a stage's three residual blocks and the dilations of a
// block's three convolution pairs.
inline constexpr int kVocoderRates[6] = {5, 2, 2, 2, 2, 2};
inline constexpr int kResKernels[3] = {3, 7, 11};
inline constexpr int kResDilations[3] = {1, 3, 5};

// "<prefix>.weight" (+ optional ".bias") at stride 1, one group. Errors:
// MissingAudioWeight, WeightShapeMismatch, MlxError.
base::Result<mx::array> conv1dByKey(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& x,
                                    int padding, int dilation);
// antiAliasSnakeBeta with "<prefix>.act.alpha", ".act.beta",
// ".upsample.filter" and ".downsample.lowpass.filter". Errors: MissingAudioWeight, MlxError.
base::Result<mx::array> actByKey(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& x);
// The stereo mel spectrogram [1, 2, T, 64] → [1, L, C_post] in [−1, 1], L =
// 160·T for stage kernels of 2r taps, 7-tap conv_pre and conv_post and odd
// residual kernels. Evaluated after every stage. Errors:
// MissingAudioWeight, WeightShapeMismatch, MlxError (a batch above 1).
base::Result<mx::array> vocode(const weight_map::WeightMap& weights, const mx::array& spectrogram);

}  // namespace ltx_audio
