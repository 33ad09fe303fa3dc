// Chained MiniMax-H3 windows: every window after the first starts from the
// last frame of the one before (that duplicated frame is dropped on the
// join), the request's first frame reaches only the first window and its
// last frame only the last, seeds step by 2, and the sound tracks are joined
// with an equal-power cross-fade.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/logger.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/minimax_h3_window.h"

namespace minimax_h3 {

namespace {

// The longest overlap of two neighbouring tracks, in samples per channel; crossFadeJoin shortens
// it when either side has fewer.
constexpr std::size_t kCrossFade = 1333;

// Progress of window `index` of `count`, reported against the whole chain.
class ChainProgress : public gen::ProgressHooks {
public:
    // Keeps a reference to the parent hooks, which must outlive this object.
    ChainProgress(gen::ProgressHooks& parent, std::uint32_t index, std::uint32_t count)
        : parent_(parent), index_(index), count_(count) {}

    void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) override {
        const std::string label = fmt::format("Window {}/{}: {}", index_ + 1, count_, stage);
        // A total of 0 is passed on as 0 with step unscaled, since there is nothing to scale by;
        // only the label tells the window.
        if (total == 0) return parent_.progress(label, step, 0);
        // Assumes windows of equal length: index 1 of 3 at step 5 of 20 is reported as 25 of 60.
        parent_.progress(label, index_ * total + step, count_ * total);
    }
    // A window's previews stop here and do not reach the parent.
    void preview(const Preview&) override {}
    bool cancelled() override { return parent_.cancelled(); }

private:
    gen::ProgressHooks& parent_;
    std::uint32_t index_, count_;
};

// Frames [start, stop) along axis 2 of a five-dimensional video, in row-major order.
mx::array sliceFrames(const mx::array& video, int start, int stop) {
    return mx::contiguous(
        mx::slice(video, {0, 0, start, 0, 0}, {video.shape(0), video.shape(1), stop, video.shape(3), video.shape(4)}));
}

// The two channels of a [2, L] track on the host.
base::Result<std::vector<std::vector<float>>> hostTrack(const mx::array& audio) {
    auto flat = mx::capture([&] {
        // Made float32 and contiguous, then evaluated, because the raw pointer read below is only
        // meaningful on materialized data with channel 0 stored whole before channel 1.
        mx::array a = mx::contiguous(mx::astype(audio, mx::float32));
        a.eval();
        return a;
    });
    if (!flat) return std::unexpected(flat.error());
    const float* data = flat->data<float>();
    if (data == nullptr) return base::fail("NoAudioData", "a window's audio has no float data");
    const std::size_t length = flat->size() / 2;
    return std::vector<std::vector<float>>{{data, data + length}, {data + length, data + 2 * length}};
}

// What the windows leave behind for the final join. Once one window has no audio, allAudio stays
// false, the audio list is shorter than the video list and the join ignores it.
struct Pieces {
    std::vector<mx::array> video;
    std::vector<std::vector<std::vector<float>>> audio;
    bool allAudio = true;
};

}  // namespace

// Appends the tracks one by one, blending the head of each into the tail of what is already
// joined. Each join shortens the sum by its overlap: two tracks of 48000 samples give 48000 +
// 48000 - 1333 = 94667. No tracks give two empty channels.
std::vector<std::vector<float>> crossFadeJoin(std::span<const std::vector<std::vector<float>>> tracks) {
    std::vector<std::vector<float>> out(2);
    for (std::size_t w = 0; w < tracks.size(); ++w) {
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<float>& o = out[c];
            const std::vector<float>& in = tracks[w][c];
            // The first track has nothing to blend with. Later ones are limited by their own
            // length and by the output so far, so neither index below can leave its buffer.
            const std::size_t overlap = w == 0 ? 0 : std::min({kCrossFade, in.size(), o.size()});
            const std::size_t at = o.size() - overlap;
            for (std::size_t k = 0; k < overlap; ++k) {
                // t runs from just above 0 to just below pi/2, sampled at the middle of each step.
                // The gains cos(t) and sin(t) have squares that sum to 1, which keeps the power
                // level for unrelated signals; halfway both are about 0.707.
                const float t = ((static_cast<float>(k) + 0.5f) / static_cast<float>(overlap)) *
                                (std::numbers::pi_v<float> / 2.0f);
                o[at + k] = o[at + k] * std::cos(t) + in[k] * std::sin(t);
            }
            // The first overlap samples were mixed in above, so only the rest is appended.
            o.insert(o.end(), in.begin() + static_cast<std::ptrdiff_t>(overlap), in.end());
        }
    }
    return out;
}

// Runs the windows strictly in order, since each needs the final frame of the one before, and
// stops at the first error without returning a partial video.
base::Result<GenResult> generate(const gen::H3PackPaths& paths, const GenOptions& options,
                                 gen::ProgressHooks& hooks) {
    const std::uint32_t count = options.chainWindows;
    if (count <= 1) return generateOne(paths, options, hooks);
    if (!options.references.empty())
        return base::fail("ChainWithRefs", "references cannot be combined with chained windows");
    std::optional<Keyframe> first, last;
    // If several keyframes of the same kind are given, the later one replaces the earlier.
    for (const Keyframe& k : options.keyframes) (k.last ? last : first) = k;

    Pieces pieces;
    std::optional<mx::array> join;
    mx::array audioLatent;
    std::uint32_t width = 0, height = 0;
    for (std::uint32_t w = 0; w < count; ++w) {
        GenOptions window = options;
        window.seed = options.seed + 2ull * w;
        window.references.clear();
        window.chainWindows = 1;
        window.keyframes.clear();
        if (w == 0 && first) window.keyframes.push_back(*first);
        // join was set by the previous pass of this loop. In the final window this keyframe can
        // stand beside the request's last frame.
        if (w > 0) window.keyframes.push_back({.image = *join, .canvas = std::nullopt, .last = false});
        if (w + 1 == count && last) window.keyframes.push_back(*last);
        ChainProgress progress(hooks, w, count);
        auto result = generateOne(paths, window, progress);
        if (!result) return std::unexpected(result.error());
        if (result->audio) {
            auto track = hostTrack(*result->audio);
            if (!track) return std::unexpected(track.error());
            pieces.audio.push_back(std::move(*track));
        } else {
            pieces.allAudio = false;
        }
        const int frames = result->video.shape(2);
        auto kept = mx::capture([&] {
            if (w + 1 < count) {
                // The frame is copied out and evaluated now, so the next window starts from
                // finished data and not from a pending graph that still refers to this window's
                // video.
                join = sliceFrames(result->video, frames - 1, frames);
                join->eval();
            }
            // Later windows lose frame 0, which repeats the join frame: three windows of 121
            // frames give 121 + 120 + 120 = 361.
            mx::array piece = w == 0 ? result->video : sliceFrames(result->video, 1, frames);
            piece.eval();
            return piece;
        });
        if (!kept) return std::unexpected(kept.error());
        pieces.video.push_back(std::move(*kept));
        // The returned latent is the final window's alone, whereas the joined audio spans the
        // chain.
        if (w + 1 == count) audioLatent = result->audioLatent;
        width = result->width;
        height = result->height;
        // Hands MLX's cached buffers back before the next window allocates its own.
        mx::clear_cache();
        base::logging::info("[minimax-h3] chain window {}/{} done ({} frames{})", w + 1, count, frames,
                            w > 0 ? " \u2014 join frame dropped" : "");
    }
    auto video = mx::capture([&] {
        mx::array all = mx::concatenate(pieces.video, 2);
        all.eval();
        return all;
    });
    if (!video) return std::unexpected(video.error());
    GenResult result;
    result.frames = static_cast<std::uint32_t>(video->shape(2));
    result.video = std::move(*video);
    result.audioLatent = std::move(audioLatent);
    result.width = width;
    result.height = height;
    // One window without sound leaves the whole result without audio, because a join with a gap
    // would shift the later sound against the picture.
    if (pieces.allAudio) {
        const auto joined = crossFadeJoin(pieces.audio);
        // Channel 0 followed by channel 1 is the row-major order of the [2, L] array built from
        // it.
        std::vector<float> flat(joined[0]);
        flat.insert(flat.end(), joined[1].begin(), joined[1].end());
        result.audio = mx::array(flat.data(), {2, static_cast<int>(joined[0].size())});
    }
    mx::clear_cache();
    base::logging::info("[minimax-h3] chain joined: {} windows -> {} frames, audio {}", count, result.frames,
                        pieces.allAudio ? "cross-faded" : "absent");
    return result;
}

}  // namespace minimax_h3
