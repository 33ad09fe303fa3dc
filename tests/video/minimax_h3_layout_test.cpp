// The packed token layout of a MiniMax-H3 window: segments, (t, y, x)
// positions and the generated-row flags.
#include "video/minimax_h3_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace minimax_h3_layout_test {

using minimax_h3::LayoutInput;
using minimax_h3::PackedLayout;
using minimax_h3::RefKind;
using minimax_h3::ResolvedRef;
using minimax_h3::Segment;
using minimax_h3::SegmentKind;

// Seven prompt rows, so media rows start at row 7. Prompt rows take times 0 to 6, so the time
// cursor also stands at 7 when media begins, and L serves below as both a row index and a time.
constexpr std::uint32_t kText = 7;

// Doubles let the tests compare fractional times such as 5/3 at the 1e-12 tolerance.
struct Pos {
    double t, y, x;
};
// Positions are stored flat as t, y, x triples, so row 2 reads elements 6, 7 and 8. Nothing checks
// the index: row must stay below totalRows.
Pos at(const PackedLayout& l, std::uint32_t row) {
    return {l.positions[3 * row], l.positions[3 * row + 1], l.positions[3 * row + 2]};
}

// The counts are tied together and must change together. 17 latent frames span 56 video frames,
// and 56 video frames at 5/3 time steps each last 93.33 steps, which gives 93 audio steps. The
// default canvas has 16 × 16 cells, and each 2 × 2 block of cells makes one token, so a frame
// takes 64 rows.
LayoutInput textOnly(std::uint32_t width = 256, std::uint32_t height = 256) {
    LayoutInput in;
    in.textRows = kText;
    in.width = width;
    in.height = height;
    in.latentFrames = 17;
    in.audioFrames = 93;
    in.videoFrames = 56;
    return in;
}

TEST(MinimaxH3Layout, TextOnlySquare) {
    const PackedLayout l = minimax_h3::buildLayout(textOnly());
    const std::uint32_t L = kText;
    // Audio takes two rows per step, hence 186 for 93 steps, and comes before the video rows.
    EXPECT_EQ(l.segments, (std::vector<Segment>{{0, L, SegmentKind::prompt},
                                                {L, L + 186, SegmentKind::audio},
                                                {L + 186, L + 186 + 17 * 64, SegmentKind::video}}));
    EXPECT_EQ(l.totalRows, L + 186 + 17 * 64);
    EXPECT_EQ(l.positions.size(), 3u * l.totalRows);
    // The spacing is 64 / sqrt(16 · 16) = 4, and the eight positions start at 16 - 4 · 4 = 0.
    EXPECT_EQ(minimax_h3::axisCoordinates(16, 16), (std::vector<double>{0, 4, 8, 12, 16, 20, 24, 28}));
    for (std::uint32_t i = 0; i < L; ++i) EXPECT_EQ(at(l, i).t, i);
    // The two audio channels are stored one after the other, not interleaved. Both run through the
    // same times; only x tells them apart, with the first channel at the left edge of the canvas
    // grid and the second at the right edge.
    for (std::uint32_t i = 0; i < 93; ++i) {
        EXPECT_EQ(at(l, L + i).t, L + i);
        EXPECT_EQ(at(l, L + i).x, 0.0);
        EXPECT_EQ(at(l, L + 93 + i).t, L + i);
        EXPECT_EQ(at(l, L + 93 + i).x, 28.0);
    }
    const std::uint32_t video = L + 186;
    const Pos second = at(l, video + 9);  // frame 0, y 1, x 1
    EXPECT_EQ(second.y, 4.0);
    EXPECT_EQ(second.x, 4.0);
    // Latent frames cover 1, 4, 4, 4, 4 video frames and then the pattern restarts, so the sixth
    // gap falls back to 5/3. Three full groups of 17 plus 1 + 4 give the 56 frames checked by
    // clipDuration.
    const double steps[] = {5.0 / 3, 20.0 / 3, 20.0 / 3, 20.0 / 3, 20.0 / 3, 5.0 / 3, 20.0 / 3};
    EXPECT_EQ(at(l, video).t, L);
    for (std::uint32_t k = 0; k < std::size(steps); ++k)
        EXPECT_NEAR(at(l, video + 64 * (k + 1)).t - at(l, video + 64 * k).t, steps[k], 1e-12) << k;
    EXPECT_NEAR(minimax_h3::clipDuration(17), 56.0 * 5 / 3, 1e-12);
    EXPECT_EQ(l.audioFlags, std::vector<std::uint8_t>(186, 1));
    EXPECT_EQ(l.visualFlags, std::vector<std::uint8_t>(17 * 64, 1));
}

TEST(MinimaxH3Layout, WideCanvasKeepsItsAspectInTheSameArea) {
    const auto xs = minimax_h3::axisCoordinates(32, 16), ys = minimax_h3::axisCoordinates(16, 32);
    // A wrong size must stop the test here, since front(), back() and the indexing below need
    // elements to exist.
    ASSERT_EQ(xs.size(), 16u);
    ASSERT_EQ(ys.size(), 8u);
    // With 32 × 16 cells the spacing is 64 / sqrt(512) = 2.828 on both axes. The first x is 16 - 8
    // · 2.828 = -6.627 and the first y is 16 - 4 · 2.828 = 4.686, so the long side reaches past
    // the square's 0 to 28 range and the short side stays inside it.
    EXPECT_NEAR(xs.front(), -6.627, 1e-3);
    EXPECT_NEAR(xs.back(), 35.799, 1e-3);
    EXPECT_NEAR(ys.front(), 4.686, 1e-3);
    EXPECT_NEAR(ys.back(), 24.485, 1e-3);
    EXPECT_NEAR(xs[1] - xs[0], 64.0 / std::sqrt(512.0), 1e-12);
    EXPECT_NEAR(ys[1] - ys[0], 64.0 / std::sqrt(512.0), 1e-12);
    const PackedLayout l = minimax_h3::buildLayout(textOnly(512, 256));
    // The audio channels follow the canvas edges, so they move outward with a wider canvas.
    EXPECT_EQ(at(l, kText).x, xs.front());
    EXPECT_EQ(at(l, kText + 93).x, xs.back());
    const std::uint32_t video = kText + 186;
    EXPECT_EQ(at(l, video + 17).y, ys[1]);  // y major: row 17 is y 1, x 1
    EXPECT_EQ(at(l, video + 17).x, xs[1]);
    EXPECT_EQ(minimax_h3::axisCoordinates(5, 4).size(), 2u) << "an odd side takes floor(n / 2) positions";
}

TEST(MinimaxH3Layout, KeyframesShareTheCursor) {
    LayoutInput in = textOnly();
    // Here false places a keyframe at the first video frame and true at the last.
    const bool keys[] = {false, true};
    in.keyframes = keys;
    const PackedLayout l = minimax_h3::buildLayout(in);
    const std::uint32_t L = kText;
    ASSERT_EQ(l.segments.size(), 5u);
    EXPECT_EQ(l.segments[1], (Segment{L, L + 64, SegmentKind::keyframe}));
    EXPECT_EQ(l.segments[2], (Segment{L + 64, L + 128, SegmentKind::keyframe}));
    EXPECT_EQ(at(l, L).t, L);
    // The last of 56 video frames has index 55, at 5/3 steps per frame. Neither keyframe advances
    // the cursor, so the generated audio and video still start at time L.
    EXPECT_EQ(at(l, L + 64).t, L + 5.0 / 3.0 * 55.0);
    const std::uint32_t video = L + 128 + 186;
    EXPECT_EQ(at(l, L + 186 + 128).t, L) << "the first keyframe shares time with the first video frame";
    // The last latent frame starts at video frame 52 and covers 52 to 55: the last keyframe sits at frame 55.
    EXPECT_NEAR(at(l, video + 64 * 16).t + 5.0, at(l, L + 64).t, 1e-9);
    EXPECT_EQ(l.visualFlags.size(), 128u + 17 * 64);
    // Keyframe rows are given as input, so their flags are 0; generated rows start at index 128,
    // right after the two 64-row keyframes.
    EXPECT_EQ(l.visualFlags[127], 0);
    EXPECT_EQ(l.visualFlags[128], 1);
}

// Fields that don't apply to a kind are passed as 0: an image has no latent frame count yet still
// takes one frame of rows, and an audio reference has no grid.
ResolvedRef ref(RefKind kind, std::uint32_t gh, std::uint32_t gw, std::uint32_t latentFrames,
                std::uint32_t audioLatent) {
    ResolvedRef r;
    r.kind = kind;
    r.gridHeight = gh;
    r.gridWidth = gw;
    r.latentFrames = latentFrames;
    r.audioLatent = audioLatent;
    return r;
}

TEST(MinimaxH3Layout, ReferencesAdvanceTime) {
    // Two images (12 × 22 and 8 × 8 cells), a 7-latent-frame clip of 16 × 20
    // cells with a 40-step soundtrack, an 80-step audio clip.
    const std::vector<ResolvedRef> refs{ref(RefKind::image, 12, 22, 0, 0), ref(RefKind::image, 8, 8, 0, 0),
                                        ref(RefKind::video, 16, 20, 7, 40), ref(RefKind::audio, 0, 0, 0, 80)};
    LayoutInput in = textOnly();
    in.refs = refs;
    const PackedLayout l = minimax_h3::buildLayout(in);
    const std::uint32_t L = kText;
    // Row counts per reference: 6 · 11 = 66 and 4 · 4 = 16 for the images, 40 · 2 = 80 for the
    // soundtrack, 8 · 10 = 80 per clip frame, and 80 · 2 = 160 for the voice. The soundtrack's
    // rows precede its clip's frames although both start at the same time.
    const std::uint32_t img1 = L, img2 = img1 + 66, sound = img2 + 16, clip = sound + 80, voice = clip + 80 * 7,
                        audio = voice + 160, video = audio + 186;
    EXPECT_EQ(l.segments, (std::vector<Segment>{{0, L, SegmentKind::prompt},
                                                {img1, img2, SegmentKind::refVisual},
                                                {img2, sound, SegmentKind::refVisual},
                                                {sound, clip, SegmentKind::refAudio},
                                                {clip, voice, SegmentKind::refVisual},
                                                {voice, audio, SegmentKind::refAudio},
                                                {audio, video, SegmentKind::audio},
                                                {video, video + 17 * 64, SegmentKind::video}}));
    EXPECT_EQ(at(l, img1).t, L);
    // An image advances time by one whole step, whatever its size.
    EXPECT_EQ(at(l, img2).t, L + 1.0);
    // The clip starts at L + 2; its 7 latent frames last 22 video frames = 36.67 steps, under its 40-step track.
    const auto clipXs = minimax_h3::axisCoordinates(20, 16);
    EXPECT_EQ(at(l, sound).t, L + 2.0);
    // A soundtrack takes its channel positions from the edges of its own clip's grid, while the
    // standalone voice below sits at 0 and 28.
    EXPECT_EQ(at(l, sound).x, clipXs.front());
    EXPECT_EQ(at(l, sound + 40).x, clipXs.back());
    EXPECT_EQ(at(l, clip).t, L + 2.0);
    EXPECT_NEAR(at(l, clip + 80 * 6).t, L + 2.0 + 5.0 / 3.0 * 18, 1e-9);  // frames 1 + 4·4 + 1 before it
    EXPECT_EQ(at(l, voice).t, L + 42.0) << "the clip advances time by its soundtrack's 40 steps";
    EXPECT_EQ(at(l, voice).x, 0.0);
    EXPECT_EQ(at(l, voice + 80).x, 28.0);
    // The voice adds its 80 steps to L + 42, and generated audio and video both start from there.
    EXPECT_EQ(at(l, audio).t, L + 122.0);
    EXPECT_EQ(at(l, video).t, L + 122.0);
    EXPECT_EQ(l.audioFlags.size(), 80u + 160 + 186);
    EXPECT_EQ(std::count(l.audioFlags.begin(), l.audioFlags.end(), 1), 186);
    // Flags are indexed over audio rows alone, so the 80 + 160 reference rows put the first
    // generated one at 240.
    EXPECT_EQ(l.audioFlags[240], 1);
    EXPECT_EQ(l.visualFlags.size(), 66u + 16 + 80 * 7 + 17 * 64);
    EXPECT_EQ(std::count(l.visualFlags.begin(), l.visualFlags.end(), 1), 17 * 64);

    // A silent clip longer than its track advances by its frames.
    const std::vector<ResolvedRef> silent{ref(RefKind::video, 4, 4, 7, 10)};
    in.refs = silent;
    const PackedLayout s = minimax_h3::buildLayout(in);
    // The clip takes 10 · 2 = 20 soundtrack rows and 4 rows in each of 7 frames, so this is the
    // first generated audio row. Its 22 video frames last 36.67 steps, more than the track's 10,
    // so the longer of the two sets the advance.
    EXPECT_NEAR(at(s, L + 20 + 4 * 7).t, L + 5.0 / 3.0 * 22, 1e-9);
}

}  // namespace minimax_h3_layout_test
