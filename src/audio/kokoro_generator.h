#pragma once
// The last stage of Kokoro synthesis: the curve convolutions of the decoder,
// the harmonic-plus-noise excitation made from F0, and the iSTFT generator
// (two learned upsampling stages fed with a spectral view of the excitation,
// a post convolution to magnitude and phase per frame, and the inverse
// transform). The framing, windowing and overlap-add of both transforms run
// on the host; the FFTs and everything between them are array operations.
// Errors as in kokoro_encoder.h.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace kokoro {

struct Config;

// The sines of the harmonic source: the fundamental and 8 overtones.
inline constexpr int kSourceHarmonics = 9;

// The stride-2 convolution of a curve [1, T] with prefix + ".weight" and
// ".bias" (padding 1): [1, ⌊(T − 1) / 2⌋ + 1, 1] with a 3-wide kernel.
base::Result<mx::array> curveConv(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& curve);

// The excitation of an F0 curve [1, T0] at `factor` samples per value,
// before the merge: [1, T0 × factor, 9], the sines of the fundamental and 8
// overtones (amplitude 0.1) where F0 is above 10 Hz, plus Gaussian noise of
// deviation 0.003 there and 1/30 elsewhere, drawn from the seed.
base::Result<mx::array> sourceExcitation(float sampleRate, const mx::array& f0, int factor, std::uint64_t seed);
// The excitation merged by "decoder.generator.m_source.l_linear" and tanh: [1, T0 × factor].
base::Result<mx::array> harmonicSource(float sampleRate, const weight_map::WeightMap& weights, const mx::array& f0,
                                       int factor, std::uint64_t seed);

// x + sin²(alpha x) / alpha, alpha [1, C, 1] over x [1, T, C].
base::Result<mx::array> snake1d(const mx::array& x, const mx::array& alpha);
// The generator's residual block of prefix P: three AdaIN-snake-convolution
// pairs with dilations 1, 3 and 5, each added to its input. Keeps the length.
base::Result<mx::array> adainResBlock1(const weight_map::WeightMap& weights, std::string_view prefix,
                                       const mx::array& x, const mx::array& style);

// ---- host transforms ----

// The periodic Hann window of n points.
std::vector<float> hannWindow(int n);
// The centred frames of a signal (reflection padding of n / 2 at both ends),
// each of n values from every hop-th position, multiplied by the window:
// frames × n values, row after row.
std::vector<float> stftFrames(std::span<const float> signal, int n, int hop, std::span<const float> window);
// The overlap-add of frames of n values at every hop-th position, weighted by
// the window and divided by the sum of its squares (0 where that is at most
// 1e-11), with n / 2 trimmed from both ends: (frames − 1) × hop samples.
std::vector<float> overlapAdd(std::span<const float> frames, int n, int hop, std::span<const float> window);

// ---- the generator ----

// The spectral view of the harmonic source: the magnitudes and phases
// (atan2(im, re), so ±π on the negative real axis as rounding falls) of the
// n-point transforms of its centred frames, [1, frames, n + 2].
base::Result<mx::array> sourceSpectrum(std::span<const float> source, int n, int hop);
// The samples from the decoder output x [1, T, C], the decoder style [1, 128]
// and the source spectrum (T × u0 × u1 + 1 frames): (frames − 1) × hop of
// them, 600 per decoder frame pair with the default configuration.
base::Result<std::vector<float>> generatorFromSpectrum(const weight_map::WeightMap& weights, const Config& config,
                                                       const mx::array& x, const mx::array& style,
                                                       const mx::array& har);
// The harmonic source of the F0 curve [1, T] (evaluated and read here), its
// spectrum, then generatorFromSpectrum.
base::Result<std::vector<float>> generatorForward(const weight_map::WeightMap& weights, const Config& config,
                                                  const mx::array& x, const mx::array& style, const mx::array& f0,
                                                  std::uint64_t seed);

}  // namespace kokoro
