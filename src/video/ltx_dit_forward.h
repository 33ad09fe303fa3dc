#pragma once
// One evaluation of the LTX audio-video transformer at one noise level: the
// token embeddings, the conditioning built once per pass (sinusoidal
// timestep embeddings, eight adaptive-norm families, four rotary table
// pairs, the keyframe embedding and the reference tail's source phase), the
// layers, optionally streamed one at a time from the transformer file, and
// the two output blocks; ditX0 turns the velocities into clean estimates.
//
//   DitInputs in{video, audio, contexts.video, contexts.audio, 0.7f, videoPos, audioPos};
//   auto x0 = ltx_video::ditX0(engine.transformer, engine.config, in);   // (video, audio) bfloat16
//
// The transformer's sizes come from its file (ditGeometry): the widths from
// the token embeddings, the heads from the gates of layer 0, the depth from
// the numbered blocks present.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "video/ltx_config.h"
#include "video/ltx_dit_block.h"

namespace ltx_video {

// The inputs of one pass. Positions: 3 per video token (time in seconds, y,
// x in pixels), 1 per audio token. A video mask has one entry per video
// token (1 noisy, 0 a clean conditioning token), an audio mask one per audio
// token; audio_sigma is the audio stream's own noise level.
struct DitInputs {
    const mx::array& video_tokens;   // [1, Nv, 128]
    const mx::array& audio_tokens;   // [1, Na, 128]
    const mx::array& video_context;  // [1, T, Dv]
    const mx::array& audio_context;  // [1, T, Da]
    float sigma = 1.0f;
    std::span<const float> video_positions;
    std::span<const float> audio_positions;
    const std::vector<float>* video_mask = nullptr;
    std::optional<float> audio_sigma = std::nullopt;
    const std::vector<float>* audio_mask = nullptr;
    const DitMasks* masks = nullptr;  // null: none
    const DitPass* pass = nullptr;    // null: the plain pass
};

// The pack's transformer sizes over `config`: Dv and Da from the token
// embeddings' rows, the video and audio heads from layer 0's gate rows (where
// config.json gave none), the depth from the blocks present (a configured
// count past them is refused naming the first missing block), then every
// layer tensor checked against them. Errors: MissingDitWeight,
// WeightShapeMismatch.
base::Result<void> ditGeometry(const Component& weights, LtxConfig& config);

// [cos(t f_0) … cos(t f_127), sin(t f_0) … sin(t f_127)], f_k = exp(−ln(10⁴)/128 · k): [n, 256] f32.
mx::array ditTimestepSinusoid(std::span<const float> t);

// The rotary tables of n tokens with `dims` coordinates each against their
// maxima: cos and sin [1, heads, n, headDim / 2], f32.
std::pair<mx::array, mx::array> ditRope(std::span<const float> positions, int n, int dims, int heads, int headDim,
                                        std::span<const float> maxima);
// nf and pad of a table: inner / (2 dims) frequencies per coordinate and the
// unrotated leading entries.
std::pair<int, int> ditRopeLayout(int heads, int headDim, int dims);

// (video velocity [1, Nv, 128], audio velocity [1, Na, 128]). Errors:
// MissingConnectorWeight (a token embedding, adaptive-norm family or output
// projection), MissingDitWeight (a table or a layer tensor),
// CrossTimeLengthMismatch, MlxError and the streamed file's load errors.
base::Result<std::pair<mx::array, mx::array>> ditForward(const DitWeights& weights, const LtxConfig& config,
                                                         const DitInputs& in);
// How many passes ditForward has begun in this process.
std::uint64_t ditForwardCount();

// tokens − velocity · σ per stream (σ · mask per video token), bfloat16.
base::Result<std::pair<mx::array, mx::array>> ditX0(const DitWeights& weights, const LtxConfig& config,
                                                    const DitInputs& in);

}  // namespace ltx_video
