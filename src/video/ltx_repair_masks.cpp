/*
 * Finds where motion in a video latent breaks and turns that into frame flags, hold counts, cell
 * masks and a plan for stretching the clip in time. The latent is copied to the host and its third
 * differences over time are averaged, per frame for the profile or per cell for the heat. The
 * profile leads either to hot frames or to holds, from which the smear plan, its frame list and
 * its source-time positions follow; the heat leads to the spatial masks. The closing functions
 * build MLX arrays for noising and attention and do not use the oracle. No state is kept between
 * calls.
 */
#include "video/ltx_repair_masks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/ops.h"

namespace ltx_video {
namespace {

// Compared with the length after rounding up to 8k + 1, so the longest plan that passes has 1993
// frames; the next size, 2001, is refused.
constexpr std::uint32_t kMaxSmearFrames = 2000;
// Limits only the per-frame maps written to the log. The returned flags and holds cover all
// frames.
constexpr std::uint32_t kMapFrames = 128;

// The latent's values on the host as float32, with its (C, F, H·W).
struct HostLatent {
    // Row-major with the batch axis dropped: channel c, frame f, cell i sits at (c·F + f)·H·W + i.
    std::vector<float> values;
    std::size_t channels = 0, frames = 0, cells = 0;

    // The absolute third difference over frames k to k + 3, so k + 3 must be below frames. Smooth
    // motion cancels: 0, 1, 4, 9 gives 9 - 12 + 3 - 0 = 0. A sudden step 0, 0, 1, 1 gives |1 - 3 +
    // 0 - 0| = 2.
    double jerk(std::size_t c, std::size_t k, std::size_t cell) const {
        auto at = [&](std::size_t f) { return static_cast<double>(values[(c * frames + f) * cells + cell]); };
        return std::abs(at(k + 3) - 3.0 * at(k + 2) + 3.0 * at(k + 1) - at(k));
    }
};

base::Result<HostLatent> readLatent(const mx::array& latent) {
    return mlx_helpers::checked([&] {
        // The host index has no batch term, so a batch above 1 would be read wrongly. The throw
        // happens inside checked and reaches the caller as an error result.
        if (latent.ndim() != 5 || latent.shape(0) != 1) throw std::invalid_argument("the jerk oracle takes [1, C, F, H, W]");
        // An MLX array may be a lazy or strided view. Making it contiguous and evaluating it is
        // what allows the raw pointer to be read in plain index order below.
        mx::array host = mx::contiguous(mx::astype(latent, mx::float32));
        host.eval();
        HostLatent out;
        out.channels = latent.shape(1);
        out.frames = latent.shape(2);
        out.cells = static_cast<std::size_t>(latent.shape(3)) * latent.shape(4);
        out.values.assign(host.data<float>(), host.data<float>() + host.size());
        return out;
    });
}

// Frames flagged at i and at an earlier flagged p with 2 ≤ i − p ≤ bridge
// have everything between them flagged too.
void bridgeFlags(std::vector<bool>& flags, std::uint32_t bridge) {
    std::size_t previous = 0;
    bool seen = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        // A gap of 1 has nothing between, so bridge values 0 and 1 change nothing. The fill only
        // touches entries behind i, so the loop never meets a flag it set itself. Each flagged
        // frame becomes the next start, so flags at 2, 5 and 8 with bridge 3 join into 2 to 8.
        if (seen && i - previous >= 2 && i - previous <= bridge) std::fill(flags.begin() + previous, flags.begin() + i, true);
        previous = i;
        seen = true;
    }
}

std::vector<bool> aboveQuantile(const std::vector<float>& profile, double q) {
    const float threshold = quantileF32(profile, q);
    std::vector<bool> flags(profile.size());
    // The comparison includes equality, so a profile whose values are all the same, a still clip
    // of zeros included, flags every frame.
    for (std::size_t i = 0; i < profile.size(); ++i) flags[i] = profile[i] >= threshold;
    return flags;
}

// Values rescaled between their 5th and 99.5th percentiles and clamped to [0, 1].
void normalise(float* values, std::size_t n) {
    const std::vector<float> copy(values, values + n);
    const double lo = quantileF32(copy, 0.05), hi = quantileF32(copy, 0.995);
    // The small term keeps a flat input from dividing by zero; all its values become 0. With lo =
    // 2 and hi = 6 a value of 3 becomes 0.25 and a value of 9 is clamped to 1.
    for (std::size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(std::clamp((values[i] - lo) / ((hi - lo) + 1e-8), 0.0, 1.0));
}

// The order matters: growing works on a pure 0/1 mask, and feathering then softens the grown
// outline. Feathering first would let the maximum filter spread fractional weights instead. A cell
// equal to the threshold counts as moving.
std::vector<float> thresholdGrowFeather(const float* values, std::size_t cells, std::uint32_t height,
                                        std::uint32_t width, std::uint32_t grow, std::uint32_t feather,
                                        float threshold) {
    std::vector<float> mask(cells);
    for (std::size_t i = 0; i < cells; ++i) mask[i] = values[i] >= threshold ? 1.0f : 0.0f;
    growMask2D(mask, height, width, grow);
    featherMask2D(mask, height, width, feather);
    return mask;
}

// Rounds a frame count up to the next 8k + 1: 9 stays 9, 10 becomes 17. The early return also
// keeps a sum of 0 from wrapping in the unsigned subtraction.
std::uint32_t ceilTo8kPlus1(std::uint64_t sum) {
    if (sum <= 1) return 1;
    return static_cast<std::uint32_t>(8 * ((sum - 1 + 7) / 8) + 1);
}

}  // namespace

// One mean jerk value per latent frame, averaged over channels and cells. Fewer than four frames
// have no third difference, which gives an empty profile and not an error; callers choose their
// own fallback for it.
base::Result<std::vector<float>> jerkProfile(const mx::array& latent) {
    auto host = readLatent(latent);
    if (!host) return std::unexpected(host.error());
    const std::size_t frames = host->frames;
    if (frames < 4) return std::vector<float>{};
    const double count = static_cast<double>(host->channels * host->cells);
    std::vector<double> windows(frames - 3, 0.0);
    for (std::size_t c = 0; c < host->channels; ++c)
        for (std::size_t k = 0; k + 3 < frames; ++k)
            for (std::size_t cell = 0; cell < host->cells; ++cell) windows[k] += host->jerk(c, k, cell);
    std::vector<float> profile(frames);
    profile[0] = static_cast<float>(windows[0] / count);
    // There are three fewer windows than frames, so windows are shifted by one frame and the ends
    // repeat. For 6 frames the window used is 0, 0, 1, 2, 2, 2.
    for (std::size_t i = 1; i < frames; ++i)
        profile[i] = static_cast<float>(windows[std::min(i - 1, frames - 4)] / count);
    return profile;
}

// Uses the same windows as jerkProfile but averages over channels only, giving (F - 3) rows of H·W
// values. Rows stay per window and are not mapped to frames here, so callers pass F - 3 along as
// the window count.
base::Result<std::vector<float>> jerkSpatialHeat(const mx::array& latent) {
    auto host = readLatent(latent);
    if (!host) return std::unexpected(host.error());
    if (host->frames < 4) return std::vector<float>{};
    const std::size_t windows = host->frames - 3, cells = host->cells;
    std::vector<double> sums(windows * cells, 0.0);
    for (std::size_t c = 0; c < host->channels; ++c)
        for (std::size_t k = 0; k < windows; ++k)
            for (std::size_t cell = 0; cell < cells; ++cell) sums[k * cells + cell] += host->jerk(c, k, cell);
    std::vector<float> heat(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) heat[i] = static_cast<float>(sums[i] / host->channels);
    return heat;
}

// Interpolates linearly between the two nearest sorted values; q must lie in [0, 1]. For 4, 1, 3,
// 2 and q = 0.5 the position is 1.5 and the result 2.5. The input order is untouched because a
// copy is sorted.
float quantileF32(const std::vector<float>& values, double q) {
    if (values.empty()) throw std::invalid_argument("quantileF32 needs at least one value");
    std::vector<float> sorted = values;
    std::stable_sort(sorted.begin(), sorted.end());
    const double pos = q * static_cast<double>(sorted.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    // At q = 1 the position is the last index, and the clamp keeps the upper neighbour inside the
    // list.
    const std::size_t j = std::min(i + 1, sorted.size() - 1);
    return static_cast<float>(sorted[i] + (pos - static_cast<double>(i)) * (sorted[j] - sorted[i]));
}

std::vector<std::uint32_t> holdsFromProfile(const std::vector<float>& profile, std::uint32_t frames,
                                            std::uint32_t bridge, std::uint32_t hold, double q) {
    // With no profile nothing can be singled out, so every frame gets the full hold.
    if (profile.empty()) {
        base::logging::info("[ltx][smear] jerk oracle: clip too short to profile (latent F={} < 4) — holding every frame at {}",
                            frames, hold);
        return std::vector<std::uint32_t>(frames, hold);
    }
    std::vector<bool> held = aboveQuantile(profile, q);
    bridgeFlags(held, bridge);
    std::vector<std::int64_t> h(held.size());
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = held[i] ? hold : 1;
    // Builds a ramp around each held frame, so that hold counts fall by at most 1 per frame. With
    // hold 4, the row 1 1 1 4 1 1 1 becomes 1 1 3 4 3 1 1, then 1 2 3 4 3 2 1. Each pass reads a
    // snapshot, so a value travels one frame per pass in both directions, and hold - 1 passes are
    // enough to get down to 1.
    for (std::uint32_t pass = 1; pass < hold; ++pass) {
        const std::vector<std::int64_t> t = h;
        for (std::size_t i = 0; i < h.size(); ++i) {
            const std::int64_t left = i > 0 ? t[i - 1] : 1, right = i + 1 < t.size() ? t[i + 1] : 1;
            h[i] = std::max({t[i], std::max(left, right) - 1, std::int64_t{1}});
        }
    }
    std::vector<std::uint32_t> holds(h.begin(), h.end());
    std::string digits;
    for (std::size_t i = 0; i < std::min<std::size_t>(holds.size(), kMapFrames); ++i)
        digits += static_cast<char>('0' + std::min<std::uint32_t>(holds[i], 9));
    base::logging::info("[ltx][smear] jerk oracle holds (q={:.2f} bridge={} d_max={}): {}", q, bridge, hold, digits);
    return holds;
}

base::Result<std::vector<std::uint32_t>> jerkHolds(const mx::array& latent, std::uint32_t bridge,
                                                   std::uint32_t hold, double q) {
    auto profile = jerkProfile(latent);
    if (!profile) return std::unexpected(profile.error());
    return holdsFromProfile(*profile, static_cast<std::uint32_t>(latent.shape(2)), bridge, hold, q);
}

std::vector<bool> hotFromProfile(const std::vector<float>& profile, std::uint32_t frames, std::uint32_t bridge,
                                 std::uint32_t grow, double q) {
    // A clip too short to measure is treated as hot throughout, so a repair of it still repaints
    // rather than being skipped.
    if (profile.empty()) {
        base::logging::info(
            "[ltx][repair] jerk oracle: clip too short to profile (latent F={} < 4) — flagging every frame, the settle "
            "is a full repaint",
            frames);
        return std::vector<bool>(frames, true);
    }
    std::vector<bool> hot = aboveQuantile(profile, q);
    // Bridging runs before growing so that its distance is measured between frames the oracle
    // itself flagged. Growing first would shorten the gaps and join runs that lie further apart
    // than bridge allows.
    bridgeFlags(hot, bridge);
    growFlags(hot, grow);
    std::string map;
    std::size_t count = 0;
    for (std::size_t i = 0; i < hot.size(); ++i) {
        count += hot[i] ? 1 : 0;
        if (i < kMapFrames) map += hot[i] ? '#' : '.';
    }
    base::logging::info("[ltx][repair] jerk oracle: {}/{} latent frames hot (q={:.2f} bridge={} grow={}) map={}", count,
                        hot.size(), q, bridge, grow, map);
    return hot;
}

base::Result<std::vector<bool>> jerkHotFrames(const mx::array& latent, std::uint32_t bridge, std::uint32_t grow,
                                              double q) {
    auto profile = jerkProfile(latent);
    if (!profile) return std::unexpected(profile.error());
    return hotFromProfile(*profile, static_cast<std::uint32_t>(latent.shape(2)), bridge, grow, q);
}

void growFlags(std::vector<bool>& flags, std::uint32_t radius) {
    if (radius == 0) return;
    // Reads from a copy, since a flag set in this loop would otherwise be grown again and spread
    // to the end of the list.
    const std::vector<bool> source = flags;
    const std::size_t n = source.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!source[i]) continue;
        // The lower bound is tested before subtracting because the index is unsigned. With radius
        // 2 and a flag at 1 among 5 frames, frames 0 to 3 end up set.
        const std::size_t lo = i >= radius ? i - radius : 0, hi = std::min<std::size_t>(n - 1, i + radius);
        for (std::size_t j = lo; j <= hi; ++j) flags[j] = true;
    }
}

// Turns holds per latent frame into a list saying which source frame each output frame shows. The
// total is always 8k + 1 frames. Unusable input or holds that are all 1 give an inactive plan,
// which the caller takes as leave the clip alone; only a plan over the cap is an error.
base::Result<SmearPlan> buildSmearPlan(const std::vector<std::uint32_t>& holds, std::uint32_t latent_frames,
                                       std::uint32_t pixel_frames) {
    if (pixel_frames == 0 || latent_frames == 0 || holds.size() < latent_frames) return SmearPlan{};
    const std::size_t frames = pixel_frames;
    std::vector<std::uint64_t> h(frames);
    // Eight pixel frames share one latent hold, and frames past the last group use the last hold.
    // The floor of 1 means no source frame is ever dropped.
    for (std::size_t p = 0; p < frames; ++p)
        h[p] = std::max<std::uint32_t>(holds[std::min<std::size_t>(p / 8, latent_frames - 1)], 1);
    if (std::none_of(h.begin(), h.end(), [](std::uint64_t v) { return v > 1; })) return SmearPlan{};

    std::size_t trailing = 0;
    while (trailing < frames && h[frames - 1 - trailing] == 1) ++trailing;
    // A short unheld tail joins the held run before it, which then also absorbs the padding. Holds
    // 1, 3, 1 over 17 pixel frames give a tail of 1 and a run of 8, so a span of 9 at hold 3. The
    // sum is 8 + 27 = 35, rounded up to 41, and the 6 extra repeats go to the last 6 frames. The
    // check above guarantees a held frame, so last cannot wrap.
    if (trailing >= 1 && trailing <= 8) {
        const std::size_t last = frames - 1 - trailing;
        const std::uint64_t value = h[last];
        std::size_t run = 0;
        while (run <= last && h[last - run] == value) ++run;
        const std::size_t span = run + trailing;
        std::fill(h.end() - static_cast<std::ptrdiff_t>(trailing), h.end(), value);
        std::uint64_t sum = 0;
        for (std::uint64_t v : h) sum += v;
        const std::uint64_t extra = ceilTo8kPlus1(sum) - sum;
        // The extra repeats are shared evenly over the span, and the remainder goes one each to
        // its last frames. The sum is then already 8k + 1.
        for (std::size_t i = frames - span; i < frames; ++i) h[i] += extra / span;
        for (std::size_t i = frames - extra % span; i < frames; ++i) h[i] += 1;
        base::logging::info("[ltx][smear] expand_to_end: rewrote the trailing {}-frame span at hold {}", span, value);
    }

    std::vector<bool> held(frames);
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < frames; ++p) {
        // Taken after the tail was rewritten, so that tail counts as held, but before the final
        // padding, so a last frame repeated only to fill up the length does not.
        held[p] = h[p] > 1;
        sum += h[p];
    }
    // Tested on the 64-bit sum, before it is narrowed to 32 bits and before the frame list is
    // allocated.
    if (sum > 1 && 8 * ((sum - 1 + 7) / 8) + 1 > kMaxSmearFrames) {
        base::logging::warn(
            "[ltx][smear] refusing: smeared clip would be {} pixel frames (cap 2000) — lower repair_hold or raise repair_q",
            8 * ((sum - 1 + 7) / 8) + 1);
        return base::fail("SmearTooLong");
    }
    const std::uint32_t total = ceilTo8kPlus1(sum);
    // Whatever is missing to 8k + 1 is added as repeats of the last frame. Nothing is added if the
    // tail was rewritten above.
    h[frames - 1] += total - sum;

    SmearPlan plan;
    plan.src_frames.reserve(total);
    plan.out_start.resize(frames);
    // Writes both directions of the map. Holds 1, 3, 1 sum to 5 and are padded to 9, so src_frames
    // is 0 1 1 1 2 2 2 2 2 and out_start is 0, 1, 4.
    for (std::size_t p = 0; p < frames; ++p) {
        plan.out_start[p] = static_cast<std::uint32_t>(plan.src_frames.size());
        plan.src_frames.insert(plan.src_frames.end(), h[p], static_cast<std::uint32_t>(p));
    }
    plan.latent_frames = (total - 1) / 8 + 1;
    plan.latent_marks.assign(plan.latent_frames, 0);
    // One held output frame is enough to mark its whole latent frame. These marks are what a
    // repair of the smeared clip later grows into its hot frames.
    for (std::uint32_t o = 0; o < total; ++o)
        if (held[plan.src_frames[o]]) plan.latent_marks[std::min(o / 8, plan.latent_frames - 1)] = 1;
    plan.out_frames = total;
    plan.pixel_frames = pixel_frames;
    plan.active = true;
    return plan;
}

// Positions in the order frame, row, column, with three numbers per token: time, vertical,
// horizontal. Time follows the source frames shown, not the stretched output, so repeated frames
// hardly move the clock. It needs an active plan, whose 8k + 1 length gives each latent frame at
// least one output frame to average.
std::vector<float> smearedVideoPositions(const SmearPlan& plan, std::uint32_t height, std::uint32_t width,
                                         float fps) {
    std::vector<float> positions;
    positions.reserve(static_cast<std::size_t>(plan.latent_frames) * height * width * 3);
    for (std::uint32_t f = 0; f < plan.latent_frames; ++f) {
        // Latent frame 0 covers output frame 0 alone and each later one covers eight: frame 1
        // takes 1 to 8, frame 2 takes 9 to 16.
        const std::uint32_t start = f == 0 ? 0 : 8 * f - 7;
        const std::uint32_t end = std::min(8 * f + 1, plan.out_frames);
        double sum = 0;
        // Averages the mid-times of the source frames. Eight output frames that all show source
        // frame 5 give 5.5, which at 24 fps is about 0.229 s.
        for (std::uint32_t o = start; o < end; ++o) sum += plan.src_frames[o] + 0.5;
        const float time = static_cast<float>(sum / (end - start)) / fps;
        for (std::uint32_t h = 0; h < height; ++h) {
            for (std::uint32_t w = 0; w < width; ++w) {
                positions.push_back(time);
                positions.push_back(static_cast<float>(32 * h + 16));
                positions.push_back(static_cast<float>(32 * w + 16));
            }
        }
    }
    return positions;
}

namespace {

// Calls reduce(value) over the clipped (2r + 1)² square around every cell of
// a copy of the mask and stores finish(accumulated) in the cell.
template <class Reduce, class Finish>
void squareFilter(std::vector<float>& mask, std::uint32_t height, std::uint32_t width, std::uint32_t radius,
                  float start, Reduce reduce, Finish finish) {
    const std::vector<float> source = mask;
    // Signed, so that y - r and x - r can go below 0 and be clamped instead of wrapping.
    const std::int64_t r = radius, rows = height, cols = width;
    for (std::int64_t y = 0; y < rows; ++y) {
        for (std::int64_t x = 0; x < cols; ++x) {
            float acc = start;
            for (std::int64_t yy = std::max<std::int64_t>(0, y - r); yy <= std::min(rows - 1, y + r); ++yy)
                for (std::int64_t xx = std::max<std::int64_t>(0, x - r); xx <= std::min(cols - 1, x + r); ++xx)
                    acc = reduce(acc, source[yy * cols + xx]);
            mask[y * cols + x] = finish(acc);
        }
    }
}

}  // namespace

// A maximum filter over a square: with radius 1 a single cell at 1 becomes a 3 × 3 block, cut off
// at the frame edge.
void growMask2D(std::vector<float>& mask, std::uint32_t height, std::uint32_t width, std::uint32_t radius) {
    if (radius == 0) return;
    squareFilter(mask, height, width, radius, 0.0f, [](float a, float v) { return std::max(a, v); },
                 [](float a) { return a; });
}

void featherMask2D(std::vector<float>& mask, std::uint32_t height, std::uint32_t width, std::uint32_t radius) {
    if (radius == 0) return;
    // The divisor is the full square even where the frame edge clips it, so cells outside count as
    // 0. With radius 1 a mask of all ones keeps 1 inside, but a corner gets 4/9. The blur also
    // gives a small weight to cells just outside the mask, which makes them count as repainted.
    const float area = static_cast<float>((2 * radius + 1) * (2 * radius + 1));
    squareFilter(mask, height, width, radius, 0.0f, [](float a, float v) { return a + v; },
                 [area](float a) { return std::clamp(a / area, 0.0f, 1.0f); });
}

std::vector<float> spatialStaticMask(const std::vector<float>& heat, std::uint32_t windows, std::uint32_t height,
                                     std::uint32_t width, std::uint32_t grow, std::uint32_t feather,
                                     float threshold) {
    const std::size_t cells = static_cast<std::size_t>(height) * width;
    // Keeps each cell's strongest jerk over all windows, so one brief break is enough to open that
    // cell in every hot frame. Needs at least one window of heat. Normalising comes after the
    // peak, which makes the threshold relative to the cells of the whole clip.
    std::vector<float> peak(heat.begin(), heat.begin() + static_cast<std::ptrdiff_t>(cells));
    for (std::size_t k = 1; k < windows; ++k)
        for (std::size_t i = 0; i < cells; ++i) peak[i] = std::max(peak[i], heat[k * cells + i]);
    normalise(peak.data(), cells);
    return thresholdGrowFeather(peak.data(), cells, height, width, grow, feather, threshold);
}

// Builds one mask per latent frame, joined in frame order. heat is normalised in place, so the
// caller's values are changed by the call; each window is scaled by itself, and a weak window can
// still reach 1.
std::vector<float> spatialTimeVaryingMask(std::vector<float>& heat, std::uint32_t windows, std::uint32_t frames,
                                          std::uint32_t height, std::uint32_t width, std::uint32_t grow,
                                          std::uint32_t feather, float threshold) {
    const std::size_t cells = static_cast<std::size_t>(height) * width;
    for (std::size_t k = 0; k < windows; ++k) normalise(heat.data() + k * cells, cells);
    std::vector<float> masks;
    masks.reserve(cells * frames);
    std::vector<float> blend(cells);
    for (std::uint32_t t = 0; t < frames; ++t) {
        // Maps the centre of frame t onto the window axis. With 5 windows and 8 frames, t = 3
        // gives 3.5 · 5 / 8 - 0.5 = 1.6875, so windows 1 and 2 are mixed at 0.3125 and 0.6875. The
        // clamp holds the first and last frames on the end windows.
        const double u = std::clamp((t + 0.5) * windows / frames - 0.5, 0.0, static_cast<double>(windows - 1));
        const std::size_t i0 = static_cast<std::size_t>(std::floor(u));
        const std::size_t i1 = std::min<std::size_t>(i0 + 1, windows - 1);
        const double a = u - static_cast<double>(i0);
        for (std::size_t i = 0; i < cells; ++i)
            blend[i] = static_cast<float>((1.0 - a) * heat[i0 * cells + i] + a * heat[i1 * cells + i]);
        const std::vector<float> mask = thresholdGrowFeather(blend.data(), cells, height, width, grow, feather, threshold);
        masks.insert(masks.end(), mask.begin(), mask.end());
    }
    return masks;
}

base::Result<mx::array> takeFrames(const mx::array& video, const std::vector<std::uint32_t>& indices) {
    return mlx_helpers::checked([&] {
        std::vector<std::int32_t> index(indices.begin(), indices.end());
        // Axis 2 is time. Indices may repeat, which is how a held frame gets its extra copies.
        return mx::take(video, mx::array(index, {static_cast<int>(index.size())}), 2);
    });
}

// sigma 0 returns the clean values and sigma 1 pure noise. The mix is computed in float32 and
// rounded once to bfloat16.
base::Result<mx::array> lerpToSigma(const mx::array& clean, const mx::array& noise, float sigma) {
    return mlx_helpers::checked([&] {
        const mx::array n = mx::astype(noise, mx::float32), c = mx::astype(clean, mx::float32);
        return mx::astype(n * mx::array(sigma) + c * mx::array(1.0f - sigma), mx::bfloat16);
    });
}

// Biases only pairs that cross between the first main_tokens and the tail after them. Strength 1
// gives no bias, while 0.25 gives -0.75 on those pairs.
base::Result<mx::array> buildRefAttnBias(float strength, int main_tokens, int total_tokens) {
    return mlx_helpers::checked([&] {
        const mx::array r = mx::astype(mx::greater_equal(mx::arange(total_tokens), mx::array(main_tokens)), mx::float32);
        const mx::array ri = mx::reshape(r, {total_tokens, 1}), rj = mx::reshape(r, {1, total_tokens});
        // An exclusive or in arithmetic: 1 when exactly one of the two tokens is in the tail. With
        // main 2 of 3 tokens, (0, 2), (1, 2) and their mirrors are set, while (2, 2) is 1 + 1 - 2
        // = 0.
        const mx::array across = ri + rj - mx::array(2.0f) * ri * rj;
        return mx::astype(mx::reshape(across * mx::array(strength - 1.0f), {1, 1, total_tokens, total_tokens}),
                          mx::bfloat16);
    });
}

// Gives 0 where both query and key lie below their valid counts and about -10000 elsewhere. Added
// to attention scores before a softmax, that leaves an excluded key practically no weight beside a
// valid one.
base::Result<mx::array> buildModalityIsolationMask(int valid_queries, int query_tokens, int valid_keys,
                                                   int key_tokens) {
    return mlx_helpers::checked([&] {
        const mx::array q = mx::astype(mx::less(mx::arange(query_tokens), mx::array(valid_queries)), mx::float32);
        const mx::array k = mx::astype(mx::less(mx::arange(key_tokens), mx::array(valid_keys)), mx::float32);
        const mx::array both = mx::reshape(q, {query_tokens, 1}) * mx::reshape(k, {1, key_tokens});
        return mx::astype(mx::reshape((both - mx::array(1.0f)) * mx::array(10000.0f), {1, 1, query_tokens, key_tokens}),
                          mx::bfloat16);
    });
}

}  // namespace ltx_video
