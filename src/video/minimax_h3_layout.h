#pragma once
// The packed token sequence of one MiniMax-H3 window: which rows hold the
// encoded prompt, the keyframes, the references' visual and audio rows and
// the generated audio and video, and where each row sits in the (time, y, x)
// space of the transformer's rotary positions. Time runs in audio latent
// steps of 1/40 s (a video frame at 24 fps lasts 5/3 of one); y and x are
// normalised so that every canvas covers a centred 32 × 32 area whatever
// its aspect ratio. Rows go prompt, keyframes, references (images, videos,
// audio clips, in list order), generated audio (left rows, then right),
// generated video (frame, then y, then x).
#include <cstdint>
#include <span>
#include <vector>

#include "video/minimax_h3_refs.h"

namespace minimax_h3 {

enum class SegmentKind : std::uint8_t {
    prompt = 0,
    keyframe = 1,
    refVisual = 2,
    refAudio = 3,
    audio = 4,
    video = 5,
};

// Rows [start, end) of the packed sequence.
struct Segment {
    std::uint32_t start = 0, end = 0;
    SegmentKind kind = SegmentKind::prompt;
    bool operator==(const Segment&) const = default;
};

struct PackedLayout {
    std::vector<Segment> segments;       // in sequence order
    std::vector<double> positions;       // (t, y, x) per row
    std::vector<std::uint8_t> visualFlags;  // per keyframe, reference visual and video row: 1 generated
    std::vector<std::uint8_t> audioFlags;   // per reference and generated audio row: 1 generated
    std::span<const std::uint8_t> textFlags;  // the prompt's rows: 1 text, 0 vision tower (borrowed)
    std::uint32_t totalRows = 0, textRows = 0;
    std::uint32_t latentFrames = 0, latentHeight = 0, latentWidth = 0, audioFrames = 0;
};

// What a window lays out: the prompt's rows and their text flags, the output
// size, its latent frames T, audio latent frames A and video frames F, the
// keyframes (true: the last frame) and the resolved references.
struct LayoutInput {
    std::uint32_t textRows = 0;
    std::span<const std::uint8_t> textFlags;
    std::uint32_t width = 0, height = 0;
    std::uint32_t latentFrames = 0, audioFrames = 0, videoFrames = 0;
    std::span<const bool> keyframes;
    std::span<const ResolvedRef> refs;
};

// The coordinates of an axis of latent length n on a canvas of n × m latent
// cells: n / 2 positions, i-th 32 ((1 − n/s) / 2 + (n/s) i / (n/2)) with
// s = sqrt(n m).
std::vector<double> axisCoordinates(std::uint32_t n, std::uint32_t m);

// The time of each of a clip's latent frames from `start`: frame k at
// start + (5/3) (C(0) + … + C(k − 1)), C(k) = 1 for k mod 5 = 0, else 4.
std::vector<double> latentFrameTimes(double start, std::uint32_t latentFrames);

// A clip's length in audio latent steps: (5/3) (C(0) + … + C(T − 1)).
double clipDuration(std::uint32_t latentFrames);

PackedLayout buildLayout(const LayoutInput& input);

}  // namespace minimax_h3
