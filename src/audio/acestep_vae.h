#pragma once
// The ACE-Step audio decoder: a window of the 64-channel latent (25 frames a
// second) becomes stereo audio at 48 kHz, 1,920 audio frames a latent frame,
// through five upsampling blocks of Snake activations, transposed
// convolutions and dilated residual units. Beside it the one-level Haar
// transform along time that the sampler's band correction uses.
//
// Like the encoders (acestep_encoders.h) everything here throws on failure;
// run it inside transformer::guarded. Activations are [1, L, C].
#include <array>
#include <string_view>
#include <utility>

#include "models/weight_map.h"
#include "mx/array.h"

namespace acestep {

// The upsampling strides of blocks 0 … 4; their product is 1,920.
inline constexpr std::array<int, 5> kVaeStrides = {10, 6, 4, 4, 2};

// The 1-D convolution name + ".weight" [out, kernel, in] (stride 1, one
// group) with name + ".bias" when present.
mx::array vaeConv(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name, int padding,
                  int dilation);
// x + sin²(x·e^α) / (e^β + 1e-9) in float32 with name + ".alpha" and
// ".beta" (one logarithm per channel), in x's type.
mx::array snake(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name);
// x + conv2(snake2(conv1(snake1(x)))) with conv1 of kernel 7 at the dilation.
mx::array vaeResUnit(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name, int dilation);

// The stereo audio [1, 1920·L, 2] of the latent window z [1, L, 64]
// (channel 0 left); evaluated after every block.
mx::array vaeDecode(const weight_map::WeightMap& weights, const mx::array& z);

// (low, high) of x [1, L, C], each [1, ⌈L/2⌉, C] (an odd L gets a zero frame).
std::pair<mx::array, mx::array> haarDwt(const mx::array& x);
// The inverse: [1, length, C].
mx::array haarIdwt(const mx::array& low, const mx::array& high, int length);

}  // namespace acestep
