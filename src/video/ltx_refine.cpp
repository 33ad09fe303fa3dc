/*
 * Builds the noise levels of a refine pass and the token masks of a repair. repairSoftMask spreads
 * flagged frames over their tokens, repairHardMask turns that into a yes or no, and
 * spliceKeptTokens uses the hard mask to put source tokens back after refining. The functions
 * share no state.
 */
#include "video/ltx_refine.h"

#include <algorithm>
#include <stdexcept>

#include "models/mlx_helpers.h"
#include "mx/ops.h"
#include "video/ltx_tokens.h"

namespace ltx_video {

std::vector<float> refineLadder(std::uint32_t steps, float from, const std::vector<float>& sigmas) {
    std::vector<float> ladder;
    if (sigmas.size() == 1) {
        ladder.push_back(from);
    } else if (!sigmas.empty()) {
        // The list's last entry gives way to the closing 0, so {0.9, 0.5, 0.1} becomes {0.9, 0.5,
        // 0}. A single entry would leave nothing, hence the branch above.
        ladder.assign(sigmas.begin(), sigmas.end() - 1);
    } else {
        // The margin keeps a schedule value that equals `from` up to float rounding.
        const float ceiling = from + 1e-4f;
        const std::uint32_t rungs = std::min(steps, kMaxRefineRungs);
        for (std::size_t i = 0; i + 1 < kStage2Sigmas.size() && ladder.size() < rungs; ++i)
            if (ceiling >= kStage2Sigmas[i]) ladder.push_back(kStage2Sigmas[i]);
        // With 0 steps, or no value under the ceiling, the ladder is still one step from `from` to
        // 0.
        if (ladder.empty()) ladder.push_back(from);
    }
    ladder.push_back(0.0f);
    return ladder;
}

std::uint32_t refineRungs(std::uint32_t steps, const std::vector<float>& sigmas) {
    if (!sigmas.empty()) return static_cast<std::uint32_t>(sigmas.size() - 1);
    return std::min(steps, kMaxRefineRungs);
}

std::vector<float> repairSoftMask(const std::vector<bool>& hot, const std::vector<float>& spatial, std::size_t cells) {
    const std::size_t frames = hot.size();
    const bool perFrame = spatial.size() == frames * cells;
    const bool still = spatial.size() == cells;
    std::vector<float> soft(frames * cells, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        if (!hot[f]) continue;
        float* out = soft.data() + f * cells;
        // With two cells, hot {0, 1, 0} and a still mask {0.5, 1}, the result is {0, 0, 0.5, 1, 0,
        // 0}. A mask of another size, or none, repaints the whole frame.
        if (perFrame) std::copy_n(spatial.data() + f * cells, cells, out);
        else if (still) std::copy_n(spatial.data(), cells, out);
        else std::fill_n(out, cells, 1.0f);
    }
    return soft;
}

std::vector<float> repairHardMask(const std::vector<float>& soft) {
    std::vector<float> hard(soft.size());
    // A weight of 0.1 also becomes 1, so soft edges count as regenerated.
    std::transform(soft.begin(), soft.end(), hard.begin(), [](float v) { return v > 0.0f ? 1.0f : 0.0f; });
    return hard;
}

std::size_t fractionalEntries(const std::vector<float>& soft) {
    return static_cast<std::size_t>(std::count_if(soft.begin(), soft.end(), [](float v) { return v > 0.0f && v < 1.0f; }));
}

base::Result<mx::array> spliceKeptTokens(const mx::array& refined, const mx::array& source,
                                         const std::vector<float>& hard) {
    return mlx_helpers::checked([&] {
        if (refined.ndim() != 3 || refined.shape(1) != static_cast<int>(hard.size()) || source.shape() != refined.shape())
            throw std::invalid_argument("spliceKeptTokens takes two [1, T, C] arrays and T mask values");
        // Shape [1, T, 1] broadcasts one decision over a token's channels, so tokens are chosen
        // whole, not blended.
        const mx::array regenerated = mx::greater(mx::array(hard, {1, static_cast<int>(hard.size()), 1}), mx::array(0.0f));
        return mx::where(regenerated, refined, mx::astype(source, refined.dtype()));
    });
}

}  // namespace ltx_video
