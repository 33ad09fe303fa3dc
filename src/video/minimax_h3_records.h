#pragma once
// What crosses from a MiniMax-H3 request into generation and back: the
// options of one generation (the server's H3GenRequest with its keyframes
// and references), a window's or chain's result with the final audio latent
// it carries to the next window, and the conversions between a reference
// record and the sizes it resolved to.
#include <optional>

#include "models/media_engines.h"
#include "mx/array.h"
#include "video/minimax_h3_refs.h"

namespace minimax_h3 {

using GenOptions = gen::H3GenRequest;
using Keyframe = gen::H3Keyframe;
using RefMedia = gen::H3Reference;

// A generated window or chain: video [1, 3, F, H, W] in [-1, 1], the last
// window's final audio latent, and the stereo waveform [2, N] float32 at
// 32 kHz when the window decoded one.
struct GenResult {
    mx::array video;
    mx::array audioLatent;
    std::optional<mx::array> audio;
    std::uint32_t frames = 0, width = 0, height = 0;
};

// The result as the server writes it (the latent dropped).
gen::H3Result toH3Result(GenResult result);

// A reference record holding the resolved sizes and no arrays yet.
RefMedia refRecord(const ResolvedRef& resolved);

// The sizes a reference record holds.
ResolvedRef resolvedOf(const RefMedia& ref);

}  // namespace minimax_h3
