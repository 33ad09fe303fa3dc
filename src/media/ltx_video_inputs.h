#pragma once
// What an LTX video request is conditioned on besides its prompt: a
// soundtrack to generate against, IC-LoRA reference pictures, a lip-dub or
// control strip (one picture of num_frames frames stacked top to bottom), a
// first frame and pinned keyframes, with their settings; and the prompt and
// the built-in negative prompt as token ids. Read after the generation
// fields, in a fixed order; every problem but a bad first frame refuses the
// request.
//
//   auto inputs = gen::readLtxInputs(body, *request, engine);
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "media/ltx_video_request.h"
#include "media/wav.h"
#include "mx/array.h"

namespace gen {

// The negative prompt every request is guided away from.
extern const std::string_view kLtxNegativePrompt;

struct LtxKeyframe {
    mx::array image;  // [1, 3, 1, H32, W32]
    std::uint32_t frameIndex = 0;
    float strength = 1.0f;
};

struct LtxInputs {
    std::optional<mx::array> audioCond;  // the soundtrack's latent [1, T, 128]
    std::optional<wav::Audio> inputAudio;
    bool audioFrozen = false;
    std::uint32_t audioBudget = 0;

    std::vector<std::uint32_t> promptTokens, negativeTokens;

    std::optional<mx::array> icReference;   // [1, 3, 1, H32, W32]
    std::vector<mx::array> icReferences;    // up to 6 of them
    std::optional<mx::array> lipdubStrip;   // [1, 3, num_frames, H32, W32]
    std::optional<mx::array> controlStrip;  // [1, 3, num_frames, H32/d, W32/d]
    std::uint32_t controlDownscale = 1;
    std::uint32_t controlHeight = 0, controlWidth = 0;
    float referenceAttention = 1.0f;
    float sourcePhaseId = 0.0f, sourcePhaseScale = 1.0f;
    bool referenceFirstFrameOnly = false;
    bool modalityIsolation = false;

    std::optional<mx::array> firstFrame;      // [1, 3, 1, H32, W32]
    std::optional<mx::array> firstFrameHalf;  // two-stage: at half the size, rounded down to 32
    std::vector<LtxKeyframe> keyframes;
};

// The audio latent's length for a clip: frames / fps × 25, rounded half away from zero.
std::uint32_t audioLatentBudget(std::uint32_t frames, float fps);

std::expected<LtxInputs, LtxRefusal> readLtxInputs(std::string_view body, const LtxVideoRequest& request,
                                                   LtxVideoEngine& engine);

}  // namespace gen
