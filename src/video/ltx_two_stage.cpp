/*
 * Plans the two-stage render and builds its first-frame conditioning. twoStageGeometry fixes the
 * grid, token and step counts that stage2Ladder and twoStageLine then read, so rounding and
 * capping happen in one place. buildI2VCond encodes an image into tokens and passes them to
 * i2vFromTokens, which lays them over the start of a noisy latent.
 */
#include "video/ltx_two_stage.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <stdexcept>

#include "models/mlx_helpers.h"
#include "mx/ops.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {

TwoStageSeeds twoStageSeeds(std::uint64_t seed) {
    // The four offsets differ modulo 2^64, so no two draws of one request share a key.
    return {seed, seed + 1, seed + 2, seed + 0x9E3779B97F4A7C17ull};  // unsigned: wraps
}

TwoStageGeometry twoStageGeometry(std::uint32_t pixel_frames, std::uint32_t height, std::uint32_t width, float fps,
                                  std::uint32_t stage2_steps, std::optional<std::uint32_t> audio_length) {
    TwoStageGeometry g;
    // Rounds up, widened first so that adding 7 cannot wrap: 121 pixel frames give 16 latent
    // frames, 1 gives 1.
    g.frames = static_cast<std::uint32_t>((static_cast<std::uint64_t>(pixel_frames) + 7) / 8);
    g.rows1 = height / 64;
    g.cols1 = width / 64;
    // Doubled from stage 1 rather than taken as height / 32, so the grid matches the x2 upsampled
    // latent. A height of 1080 gives 16 rows, then 32; dividing by 32 would give 33.
    g.rows2 = 2 * g.rows1;
    g.cols2 = 2 * g.cols1;
    g.tokens1 = static_cast<std::uint64_t>(g.frames) * g.rows1 * g.cols1;
    g.tokens2 = static_cast<std::uint64_t>(g.frames) * g.rows2 * g.cols2;
    g.audio_tokens = audio_length ? *audio_length
                                  : static_cast<std::uint32_t>(static_cast<float>(pixel_frames) / fps * 25.0f);
    g.stage2_steps = stage2_steps == 0 ? kStage2Steps : std::min(stage2_steps, kStage2Steps);
    return g;
}

std::vector<float> stage2Ladder(const TwoStageGeometry& geometry) {
    // The cap at kStage2Steps keeps this range inside the four-entry ladder; three steps take all
    // of it.
    return {kStage2Sigmas.begin(), kStage2Sigmas.begin() + geometry.stage2_steps + 1};
}

std::string twoStageLine(const TwoStageGeometry& g, std::uint32_t stage1_steps, bool hq) {
    // Sizes are rebuilt from the grid, so they show what is rendered: a requested height of 1080
    // is logged as 1024.
    return fmt::format("[ltx] two-stage{}: stage1 {}x{} (Nv={}) {} steps, stage2 {}x{} (Nv={}) {} steps", hq ? " HQ" : "",
                       32 * g.rows1, 32 * g.cols1, g.tokens1, stage1_steps, 32 * g.rows2, 32 * g.cols2, g.tokens2,
                       g.stage2_steps);
}

base::Result<I2VCond> i2vFromTokens(const mx::array& image_tokens, const mx::array& noisy) {
    return mlx_helpers::checked([&] {
        // A tensor that is not 3-D counts as length 0, which the next test rejects before it reads
        // shape(2).
        const int n = noisy.ndim() == 3 ? noisy.shape(1) : 0, cond = image_tokens.ndim() == 3 ? image_tokens.shape(1) : 0;
        if (cond == 0 || cond >= n || image_tokens.shape(2) != noisy.shape(2))
            throw std::invalid_argument("i2vFromTokens takes [1, n_cond, C] image tokens and a longer [1, N, C] latent");
        const int c = noisy.shape(2);
        // Matching the dtype first keeps concatenate from promoting the whole latent to a wider
        // type.
        const mx::array image = mx::astype(image_tokens, noisy.dtype());
        const mx::array rest = mx::slice(noisy, {0, cond, 0}, {1, n, c});
        I2VCond out{mx::concatenate({image, rest}, 1),
                    mx::concatenate({image, mx::zeros({1, n - cond, c}, noisy.dtype())}, 1),
                    std::vector<float>(static_cast<std::size_t>(n), 1.0f)};
        std::fill_n(out.mask.begin(), cond, 0.0f);
        out.start.eval();
        out.clean.eval();
        return out;
    });
}

base::Result<I2VCond> buildI2VCond(const Component& encoder, const mx::array& image, const mx::array& noisy,
                                   int n_cond) {
    auto latent = vaeEncode(encoder, image);
    if (!latent) return std::unexpected(latent.error());
    auto tokens = patchifyVideo(*latent);
    if (!tokens) return std::unexpected(tokens.error());
    // i2vFromTokens accepts any count below N, so an image of the wrong size would otherwise cover
    // only part of the first frame or spill into the second.
    if (tokens->shape(1) != n_cond)
        return base::fail("MlxError", "the image gives " + std::to_string(tokens->shape(1)) + " tokens, not " +
                                          std::to_string(n_cond));
    return i2vFromTokens(*tokens, noisy);
}

}  // namespace ltx_video
