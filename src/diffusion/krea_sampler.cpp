#include "diffusion/krea_sampler.h"

#include <algorithm>
#include <cmath>

#include "diffusion/loop_hooks.h"
#include "flow_match/flow_match_euler.h"
#include "flow_match/flow_match_schedule.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace krea {
namespace {

constexpr double kMuSlope = 0.00010579427083333332;
constexpr double kMuOffset = 0.47291666666666665;

mx::array scalar(float value) { return mx::array(value, mx::float32); }

}  // namespace

LatentGrid latentGrid(std::uint32_t width, std::uint32_t height) {
    const auto sixteenths = [](std::uint32_t side) { return static_cast<int>((side + 15) / 16); };
    return {2 * sixteenths(height), 2 * sixteenths(width)};
}

double scheduleMu(std::uint32_t tokens) { return tokens * kMuSlope + kMuOffset; }

std::vector<double> makeSigmas(std::uint32_t tokens, std::uint32_t steps) {
    return flow_match::shiftedSigmas<double>(steps, std::exp(scheduleMu(tokens)));
}

base::Result<mx::array> reweight(const mx::array& c, std::span<const float> weights, float gain) {
    if (gain == 1.0f && weights.empty()) return c;
    if (!weights.empty() && static_cast<int>(weights.size()) != c.shape(2)) return base::fail("InvalidCondWeights");
    return mx::capture([&] {
        mx::array r = c;
        if (!weights.empty())
            r = mx::multiply(r, mx::array(weights.data(), {1, 1, static_cast<int>(weights.size()), 1}));
        if (gain != 1.0f) r = mx::multiply(r, scalar(gain));
        return r.dtype() == c.dtype() ? r : mx::astype(r, c.dtype());
    });
}

base::Result<mx::array> eulerSteps(const VelocityFn& velocity, mx::array x, std::span<const double> sigmas,
                                   std::uint32_t start, gen::ProgressHooks* hooks) {
    const std::vector<float> levels(sigmas.begin(), sigmas.end());
    const flow_match::Velocity step = [&](const mx::array& latents, std::uint32_t k) {
        return velocity(latents, levels[k]);
    };
    return flow_match::eulerLoop(step, std::move(x), levels, start, {}, diffusion::generatingHooks(hooks));
}

base::Result<mx::array> generateWithOpts(const Models& models, std::span<const std::int32_t> ids,
                                         std::span<const std::int32_t> mask, std::uint64_t seed, std::uint32_t steps,
                                         std::uint32_t width, std::uint32_t height, const GenerateOpts& opts,
                                         gen::ProgressHooks* hooks) {
    auto encoded = models.conditioner.encode(ids, mask);
    if (!encoded) return std::unexpected(encoded.error());
    auto cond = reweight(*encoded, opts.condWeights, opts.condGain);
    if (!cond) return std::unexpected(cond.error());

    const LatentGrid grid = latentGrid(width, height);
    const int text = cond->shape(1), n = grid.tokens();
    std::vector<std::int32_t> valid(mask.begin() + kDroppedPositions, mask.end());
    const mx::array textMask = buildOuterMask(valid);
    valid.resize(valid.size() + static_cast<std::size_t>(n), 1);
    const mx::array jointMask = buildOuterMask(valid);
    const RopeTables rope = buildRopeTables(text, grid.patchRows(), grid.patchCols(), models.dit.config.ropeTheta);
    const std::vector<double> sigmas = makeSigmas(static_cast<std::uint32_t>(n), steps);
    const std::uint32_t start = steps == 0 ? 0 : std::min(opts.startStep, steps - 1);
    if (opts.initImage && !models.encoder) return base::fail("NoVaeEncoder");

    auto noised = mx::capture([&] {
        mx::array noise = mx::random::normal({1, kLatentChannels, grid.rows, grid.cols}, mx::float32, 0.0f, 1.0f,
                                             mx::random::key(seed));
        return patchify(mx::astype(noise, mx::bfloat16), kPatch);
    });
    if (!noised) return std::unexpected(noised.error());
    mx::array x = *noised;
    if (opts.initImage) {
        auto shaped = mx::capture([&] {
            mx::array image = mx::subtract(mx::multiply(*opts.initImage, 2.0f), 1.0f);
            return mx::expand_dims(image, 2);
        });
        if (!shaped) return std::unexpected(shaped.error());
        auto latent = models.encoder->encode(*shaped);
        if (!latent) return std::unexpected(latent.error());
        auto blended = mx::capture([&] {
            const float s = static_cast<float>(sigmas[start]);
            mx::array init = patchify(mx::astype(*latent, mx::bfloat16), kPatch);
            return mx::astype(mx::add(mx::multiply(scalar(1.0f - s), init), mx::multiply(scalar(s), x)), mx::bfloat16);
        });
        if (!blended) return std::unexpected(blended.error());
        x = std::move(*blended);
    }

    const VelocityFn velocity = [&](const mx::array& tokens, float sigma) {
        return models.dit.forward(tokens, *cond, sigma, rope, jointMask, textMask);
    };
    auto tokens = eulerSteps(velocity, std::move(x), sigmas, start, hooks);
    if (!tokens) return std::unexpected(tokens.error());
    if (hooks) hooks->progress("Decoding image", steps, steps);
    auto latents = mx::capture(
        [&] { return mx::astype(unpatchify(*tokens, grid.patchRows(), grid.patchCols(), kPatch), mx::float32); });
    if (!latents) return std::unexpected(latents.error());
    auto rgb = models.vae.decode(*latents);
    if (!rgb) return std::unexpected(rgb.error());
    return mx::capture([&] { return mx::add(mx::multiply(*rgb, 0.5f), 0.5f); });
}

}  // namespace krea
