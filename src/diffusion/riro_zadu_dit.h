#pragma once
// Riro-Zadu's diffusion transformer: dual-stream blocks in which image and
// text tokens keep their own projections, modulations and feed-forwards and
// meet in one joint attention (text rows first), modulated by the
// flow-matching time. The target latent and any reference latents are
// frames of one token sequence; image queries and keys rotate by frame, row
// and column (8, 28 and 28 pairs of each 128-wide head), text ones not at
// all. Also the latent packing and the seeded start noise. The geometry is
// fixed (a record whose defaults are the model's); a tensor of another
// shape fails the load.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_linear.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace riro_zadu {

inline constexpr int kDitHeadDim = 128;

struct DitGeometry {
    int hidden = 3072;  // D: heads × 128
    int heads = 24;
    int blocks = 12;
    int feedForward = 12288;
    int tokenWidth = 128;  // latent channels
    int textWidth = 2560;
    int timeWidth = 256;   // cosines then sines of timeWidth / 2 frequencies
};

struct DitAttn {
    MfLinear toQ, toK, toV, addQ, addK, addV;        // D → D with biases
    mx::array normQ, normK, normAddedQ, normAddedK;  // [128], float32
    MfLinear toOut, toAddOut;                        // D → D with biases
};

struct DitBlock {
    MfLinear imgMod, txtMod;  // D → 6·D
    DitAttn attn;
    MfLinear imgFfIn, imgFfOut, txtFfIn, txtFfOut;
};

struct Dit {
    DitGeometry geometry;
    mx::Dtype dtype = mx::bfloat16;
    MfLinear imgIn;
    mx::array txtNorm;  // [textWidth], float32
    MfLinear txtIn, timeLinear1, timeLinear2;
    std::vector<DitBlock> blocks;
    MfLinear normOut, projOut;

    // The velocity [B, frames·h·w, tokenWidth] (compute type) of latents
    // [B, frames·h·w, tokenWidth] given text [B, T, textWidth] (both any
    // float type) at noise level t. Errors: OutOfMemory (the rotary table
    // would not fit), MlxError (among others when the latents do not hold
    // frames·h·w tokens).
    base::Result<mx::array> forward(const mx::array& latents, const mx::array& text, std::uint32_t frames,
                                    std::uint32_t h, std::uint32_t w, float t) const;
};

// The transformer from a pack's "transformer" weight map (which stays the
// caller's), in construction order: the first missing or misshapen tensor
// is the one reported. Errors: RiroZaduGeometry (hidden is not heads × 128),
// MissingRiroZaduWeight, WeightShapeMismatch, MlxError.
base::Result<Dit> loadDit(const weight_map::WeightMap& map, const DitGeometry& geometry, mx::Dtype dtype);

// The 64 rotary angles of each image token, row by row (frame outer, row,
// column inner): 8 for the frame index p, 28 for the row r − ⌈h/2⌉ and 28 for
// the column c − ⌈w/2⌉, against 10000^(−2k/16) and 10000^(−2k/56).
// Error: OutOfMemory when the table would not fit.
base::Result<std::vector<float>> ditRopeAngles(std::uint32_t frames, std::uint32_t h, std::uint32_t w);

// The angles t · φk · 1000 of the time embedding, φk = exp(−ln(10000)·k/half)
// for k < half; t and each φk are first rounded to bfloat16 unless the
// compute type is float32.
std::vector<double> timeAngles(float t, int half, mx::Dtype dtype);

// x [B, C, h, w] → tokens [1, h·w, C]; and back to [1, C, h, w].
mx::array packLatents(const mx::array& x);
mx::array unpackLatents(const mx::array& tokens, int h, int w);

// Standard normal noise [1, 128, h, w] from the seed, cast to dtype, packed.
mx::array initNoisePacked(std::uint64_t seed, int h, int w, mx::Dtype dtype);

}  // namespace riro_zadu
