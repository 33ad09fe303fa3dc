#pragma once
// The settle that follows a finished (or resumed) LTX latent: the short
// low-noise ladder it samples down, and the repaint masks of a repair, one
// value per video token (1 regenerate, 0 keep, fractions on feathered edges).
// The soft mask weighs the re-noising and the sampler; the hard mask (1
// wherever the soft one is above 0) splices every kept token back bit for bit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace ltx_video {

// The most rungs a refine ladder built from the stage-2 sigmas takes.
inline constexpr std::uint32_t kMaxRefineRungs = 3;

// The sigmas of a refine pass, ending in 0: the given list's values but its
// last, then 0 (a one-value list gives [from, 0]); otherwise the stage-2
// rungs 0.909375, 0.725, 0.421875 at or below from (+1e-4), at most
// min(steps, 3) of them, or [from] when none qualifies, then 0.
std::vector<float> refineLadder(std::uint32_t steps, float from, const std::vector<float>& sigmas);
// The rungs a refine pass reports progress over: the given list's length − 1,
// else min(steps, 3).
std::uint32_t refineRungs(std::uint32_t steps, const std::vector<float>& sigmas);

// Per token of F latent frames × cells: 0 on cold frames; on hot frames the
// spatial mask's frame slice when it has F·cells values, the mask itself when
// it has cells values, else 1.
std::vector<float> repairSoftMask(const std::vector<bool>& hot, const std::vector<float>& spatial, std::size_t cells);
// 1 where soft > 0, else 0.
std::vector<float> repairHardMask(const std::vector<float>& soft);
// The entries strictly between 0 and 1.
std::size_t fractionalEntries(const std::vector<float>& soft);

// refined [1, T, C] with every token the hard mask keeps (0) taken from source
// bit for bit. Errors: MlxError.
base::Result<mx::array> spliceKeptTokens(const mx::array& refined, const mx::array& source,
                                         const std::vector<float>& hard);

}  // namespace ltx_video
