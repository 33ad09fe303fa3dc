/*
 * Lays out the packed sequence, prompt, keyframes, references, then the target audio and video,
 * and gives each row a (t, y, x) position. A time cursor in 1/40 s steps starts after the prompt
 * and is moved on by each reference, while the target audio and video both start where it ends.
 * Segments, positions and flags are parallel records of the same rows, so whatever adds to one
 * must add the matching number to the others.
 */
#include "video/minimax_h3_layout.h"

#include <algorithm>
#include <cmath>

namespace minimax_h3 {

namespace {

constexpr double kFrameSteps = 5.0 / 3.0;  // one video frame at 24 fps in 1/40 s steps

// Video frames latent frame k covers.
std::uint32_t framesCovered(std::uint32_t k) { return k % 5 == 0 ? 1 : 4; }

// The y and x coordinates of a latent grid of gh × gw.
struct Grid {
    std::vector<double> ys, xs;
    // Each axis also needs the other's size, because its coordinates are scaled by the grid's
    // aspect ratio.
    Grid(std::uint32_t gh, std::uint32_t gw) : ys(axisCoordinates(gh, gw)), xs(axisCoordinates(gw, gh)) {}
    std::uint32_t tokens() const { return static_cast<std::uint32_t>(ys.size() * xs.size()); }
};

class Builder {
public:
    explicit Builder(PackedLayout& layout) : l_(layout) {}

    // Claims the half-open row range that follows the last segment. It writes no positions: the
    // caller must add exactly `rows` of them.
    void segment(SegmentKind kind, std::uint32_t rows) {
        l_.segments.push_back({r_, r_ + rows, kind});
        r_ += rows;
    }
    void row(double t, double y, double x) { l_.positions.insert(l_.positions.end(), {t, y, x}); }

    // One frame of grid rows at time t, y major.
    void frame(const Grid& grid, double t) {
        for (double y : grid.ys)
            for (double x : grid.xs) row(t, y, x);
    }
    // `steps` audio rows of the left channel at x = left, then as many of the right at x = right, from time c.
    void audio(SegmentKind kind, double c, std::uint32_t steps, double left, double right) {
        segment(kind, 2 * steps);
        for (double x : {left, right})
            for (std::uint32_t i = 0; i < steps; ++i) row(c + i, 0.0, x);
        // Flags are 1 for audio to be generated and 0 for reference audio, one for each row of
        // both channels.
        l_.audioFlags.insert(l_.audioFlags.end(), 2 * std::size_t{steps}, kind == SegmentKind::audio ? 1 : 0);
    }
    // A clip's visual rows from time c: frame major, then y, then x.
    void clip(SegmentKind kind, const Grid& grid, double c, std::uint32_t latentFrames) {
        segment(kind, grid.tokens() * latentFrames);
        for (double t : latentFrameTimes(c, latentFrames)) frame(grid, t);
        l_.visualFlags.insert(l_.visualFlags.end(), std::size_t{grid.tokens()} * latentFrames,
                              kind == SegmentKind::video ? 1 : 0);
    }

private:
    PackedLayout& l_;
    // The next free row, advanced by segment() alone.
    std::uint32_t r_ = 0;
};

// A grid less than two latent cells wide has no coordinates, and the audio channels then sit at 0.
double front(const std::vector<double>& v) { return v.empty() ? 0.0 : v.front(); }
double back(const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); }

}  // namespace

// Gives one coordinate per two latent cells, centred so that the axis spans 32 times n / sqrt(n *
// m). A 4 x 16 grid has s = 8: the short axis gets 8 and 16, the long one -16, -8, up to 40, both
// spaced by 8. For n below 2 the loop does not run, so nothing is divided by a zero count.
std::vector<double> axisCoordinates(std::uint32_t n, std::uint32_t m) {
    const double s = std::sqrt(double(n) * double(m));
    const double share = double(n) / s;
    const std::uint32_t count = n / 2;
    std::vector<double> coords;
    coords.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        coords.push_back(32.0 * ((1.0 - share) / 2.0 + share * double(i) / double(count)));
    return coords;
}

std::vector<double> latentFrameTimes(double start, std::uint32_t latentFrames) {
    std::vector<double> times;
    times.reserve(latentFrames);
    std::uint64_t covered = 0;
    for (std::uint32_t k = 0; k < latentFrames; ++k) {
        // Pushed before the frame's own span is added, so the time is that of its first video
        // frame: from 0 the times run 0, 1.67, 8.33.
        times.push_back(start + kFrameSteps * double(covered));
        covered += framesCovered(k);
    }
    return times;
}

// Equals the offset at which a further latent frame would start: 5 latent frames cover 17 video
// frames, or 28.33 steps.
double clipDuration(std::uint32_t latentFrames) {
    std::uint64_t covered = 0;
    for (std::uint32_t k = 0; k < latentFrames; ++k) covered += framesCovered(k);
    return kFrameSteps * double(covered);
}

PackedLayout buildLayout(const LayoutInput& in) {
    PackedLayout layout;
    layout.textFlags = in.textFlags;
    layout.textRows = in.textRows;
    layout.latentFrames = in.latentFrames;
    layout.latentHeight = in.height / 16;
    layout.latentWidth = in.width / 16;
    layout.audioFrames = in.audioFrames;
    const Grid main(layout.latentHeight, layout.latentWidth);
    Builder b(layout);

    b.segment(SegmentKind::prompt, in.textRows);
    for (std::uint32_t i = 0; i < in.textRows; ++i) b.row(i, 0.0, 0.0);
    // Text rows take times 0 to textRows - 1, so what follows starts one step later.
    double c = in.textRows;

    for (bool last : in.keyframes) {
        b.segment(SegmentKind::keyframe, main.tokens());
        // Keyframes do not move the cursor. A last one is placed at the final video frame: for 17
        // frames that is c + 16 * 5 / 3, or c + 26.67.
        b.frame(main, last ? c + kFrameSteps * (double(in.videoFrames) - 1.0) : c);
        // frame() writes positions only, so the flags are added here, 0 because these rows are
        // given and not generated.
        layout.visualFlags.insert(layout.visualFlags.end(), main.tokens(), 0);
    }

    for (const ResolvedRef& ref : in.refs) {
        switch (ref.kind) {
            case RefKind::image: {
                const Grid grid(ref.gridHeight, ref.gridWidth);
                b.clip(SegmentKind::refVisual, grid, c, 1);
                c += 1.0;
                break;
            }
            case RefKind::audio:
                // An audio reference has no picture of its own, so its channels take the left and
                // right edges of the target grid.
                b.audio(SegmentKind::refAudio, c, ref.audioLatent, front(main.xs), back(main.xs));
                c += ref.audioLatent;
                break;
            case RefKind::video: {
                const Grid grid(ref.gridHeight, ref.gridWidth);
                if (ref.audioLatent > 0)
                    b.audio(SegmentKind::refAudio, c, ref.audioLatent, front(grid.xs), back(grid.xs));
                b.clip(SegmentKind::refVisual, grid, c, ref.latentFrames);
                // Sound and picture start together, and the longer one moves the cursor: 30 audio
                // steps beside 5 latent frames (28.33) advance it by 30.
                c += std::max(double(ref.audioLatent), clipDuration(ref.latentFrames));
                break;
            }
        }
    }

    // Both calls use the same c, which keeps sound and picture on one time axis, with the audio
    // rows first in the sequence.
    b.audio(SegmentKind::audio, c, in.audioFrames, front(main.xs), back(main.xs));
    b.clip(SegmentKind::video, main, c, in.latentFrames);
    // Three doubles were stored per row.
    layout.totalRows = static_cast<std::uint32_t>(layout.positions.size() / 3);
    return layout;
}

}  // namespace minimax_h3
