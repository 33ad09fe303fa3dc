/*
 * Turns LTX video latents into transformer tokens and computes the positions, sigma ladders and
 * starting noise that go with them. Positions come out in the same frame, row, column order that
 * patchifyVideo gives the tokens, so the two must change together. The array functions do their
 * work inside mlx_helpers::checked and hand back a base::Result; the position and sigma functions
 * are plain arithmetic. No state is kept between calls.
 */
#include "video/ltx_tokens.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "flow_match/flow_match_schedule.h"
#include "models/mlx_helpers.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace ltx_video {

base::Result<mx::array> patchifyVideo(const mx::array& latent) {
    return mlx_helpers::checked([&] {
        if (latent.ndim() != 5) throw std::invalid_argument("patchifyVideo takes [1, C, F, H, W]");
        const int c = latent.shape(1), n = latent.shape(2) * latent.shape(3) * latent.shape(4);
        // Channels move last so that each run of C values is one token; reshaping without the
        // transpose would mix cells. The leading 1 makes the reshape throw for a batch above one.
        mx::array tokens = mx::reshape(mx::contiguous(mx::transpose(latent, {0, 2, 3, 4, 1})), {1, n, c});
        tokens.eval();
        return tokens;
    });
}

base::Result<mx::array> concatTokens(const mx::array& a, const mx::array& b) {
    return mlx_helpers::checked([&] { return mx::concatenate({a, b}, 1); });
}

base::Result<mx::array> sliceTokens(const mx::array& x, int start, int stop) {
    return mlx_helpers::checked([&] {
        // MLX slicing clamps out-of-range bounds and counts negative ones from the end, so a bad
        // range would quietly give the wrong tokens without this check. An empty range is allowed.
        if (x.ndim() != 3 || start < 0 || stop < start || stop > x.shape(1))
            throw std::invalid_argument("sliceTokens takes [1, N, C] and 0 <= start <= stop <= N");
        return mx::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
    });
}

std::vector<float> computeVideoPositions(std::uint32_t frames, std::uint32_t height, std::uint32_t width, float fps) {
    std::vector<float> positions;
    positions.reserve(static_cast<std::size_t>(frames) * height * width * 3);
    for (std::uint32_t f = 0; f < frames; ++f) {
        // Signed 64-bit, because frame 0 gives -7 before the clamp and would wrap if unsigned.
        // Frame 1 spans 1 to 9, so its time is 5 / fps, or 0.2 s at 25 fps.
        const std::int64_t start = std::max<std::int64_t>(0, 8 * static_cast<std::int64_t>(f) + 1 - 8);
        const std::int64_t end = std::max<std::int64_t>(0, (static_cast<std::int64_t>(f) + 1) * 8 + 1 - 8);
        const float time = (static_cast<float>(start + end) / 2.0f) / fps;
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

std::vector<float> computeAudioPositions(std::uint32_t tokens) {
    std::vector<float> positions;
    positions.reserve(tokens);
    constexpr float kSecondsPerFrame = 160.0f / 16000.0f;
    for (std::uint32_t i = 0; i < tokens; ++i) {
        const std::int64_t start = std::max<std::int64_t>(0, 4 * static_cast<std::int64_t>(i) + 1 - 4);
        const std::int64_t end = std::max<std::int64_t>(0, 4 * (static_cast<std::int64_t>(i) + 1) + 1 - 4);
        positions.push_back((static_cast<float>(start) * kSecondsPerFrame + static_cast<float>(end) * kSecondsPerFrame) /
                            2.0f);
    }
    return positions;
}

double dynamicShiftMu(std::uint64_t tokens) {
    return static_cast<double>(tokens) * 0.00035807291666666664 + 0.5833333333333333;
}

std::vector<float> dynamicShiftSchedule(std::uint32_t steps, std::uint64_t tokens) {
    std::vector<double> sigmas = flow_match::shiftedSigmas<double>(steps, std::exp(dynamicShiftMu(tokens)));
    // Distances from 1 are divided by this factor. If the last sigma above 0 is 0.4, stretch is
    // 0.6667: 0.4 becomes 0.1, 0.7 becomes 0.55, and 1 stays 1.
    const double stretch = (1.0 - sigmas[steps - 1]) / 0.9;
    if (stretch != 0.0) {
        for (double& sigma : sigmas)
            if (sigma != 0.0) sigma = 1.0 - (1.0 - sigma) / stretch;
    }
    return {sigmas.begin(), sigmas.end()};
}

std::vector<float> oneStageSigmas(bool distilled, std::uint32_t steps, std::uint64_t tokens) {
    if (distilled) return {kDistilledSigmas.begin(), kDistilledSigmas.end()};
    return dynamicShiftSchedule(steps, tokens);
}

base::Result<mx::array> mlxRandomNormal(const mx::Shape& shape, std::uint64_t seed) {
    return mlx_helpers::checked([&] {
        if (shape.size() != 3) throw std::invalid_argument("mlxRandomNormal takes a 3-D shape");
        // The explicit key makes the draw independent of MLX's global random state.
        mx::array noise = mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
                                     mx::bfloat16);
        noise.eval();
        return noise;
    });
}

}  // namespace ltx_video
