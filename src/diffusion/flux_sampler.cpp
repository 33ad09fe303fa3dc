/*
 * Turns a seed, text conditioning and options into an image by integrating a velocity field from
 * noise and decoding the result. makeSchedule fixes the sigmas, which set both how far a source
 * latent is noised and the steps the Euler loop takes. sampleTokens sees the transformer only as a
 * callback, and generateFromCondWithOpts supplies one that adds the text rows. Tokens and position
 * ids are built separately, so both must keep the same order: image grid first, then each
 * reference in turn.
 */
#include "diffusion/flux_sampler.h"

#include <algorithm>
#include <cmath>

#include "diffusion/loop_hooks.h"
#include "flow_match/flow_match_euler.h"
#include "flow_match/flow_match_schedule.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace flux {
namespace {

constexpr int kTokenWidth = 128;  // 32 latent channels × 2 × 2

// [1, 128, h, w] → [1, h·w, 128], row-major over the grid.
mx::array latentTokens(const mx::array& latent) {
    // Flattening h and w together before the transpose makes token r·w + c the cell at row r,
    // column c, the order appendGridIds follows.
    const int n = latent.shape(2) * latent.shape(3);
    return mx::contiguous(mx::transpose(mx::reshape(latent, {1, kTokenWidth, n}), {0, 2, 1}));
}

void appendGridIds(std::vector<PositionId>& ids, int t, int h, int w) {
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ids.push_back({t, r, c, 0});
}

}  // namespace

double scheduleMu(std::uint32_t tokens, std::uint32_t steps) { return flow_match::flux2Mu<double>(tokens, steps); }

Schedule makeSchedule(std::uint32_t tokens, std::uint32_t steps) {
    const std::vector<double> sigmas = flow_match::shiftedSigmas<double>(steps, std::exp(scheduleMu(tokens, steps)));
    Schedule s;
    for (const double sigma : sigmas) s.sigmas.push_back(static_cast<float>(sigma));
    // Stops one short of the sigmas: the last sigma is where the final step lands, so no
    // evaluation needs a time for it.
    for (std::uint32_t i = 0; i < steps; ++i) s.timesteps.push_back(static_cast<float>(sigmas[i] * 1000.0));
    return s;
}

base::Result<mx::array> sampleTokens(const VelocityFn& velocity, std::uint64_t seed, std::uint32_t steps,
                                     std::uint32_t height, std::uint32_t width, const GenOpts& opts,
                                     gen::ProgressHooks* hooks) {
    // One token covers 16 × 16 pixels: 1024 × 768 gives h = 64, w = 48 and n = 3072.
    const int h = static_cast<int>(height / 16), w = static_cast<int>(width / 16), n = h * w;
    const Schedule schedule = makeSchedule(static_cast<std::uint32_t>(n), steps);
    // Leaves at least one step to run: with 4 steps, a startStep of 9 becomes 3. The zero case is
    // split off because steps - 1 would wrap around in unsigned arithmetic.
    const std::uint32_t start = steps == 0 ? 0 : std::min(opts.startStep, steps - 1);

    auto made = mx::capture([&] {
        mx::array noise = mx::random::normal({1, kTokenWidth, h, w}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
        mx::array x = latentTokens(mx::astype(noise, mx::bfloat16));
        if (opts.init) {
            // Uses the sigma of the step the loop starts at, so the blend has the noise level that
            // step expects. At sigma 0.75 it is a quarter source and three quarters noise.
            const float sigma = schedule.sigmas[start];
            mx::array init = mx::astype(mx::transpose(mx::reshape(*opts.init, {1, kTokenWidth, n}), {0, 2, 1}),
                                        mx::bfloat16);
            x = mx::astype(mx::add(mx::multiply(init, mx::array(1.0f - sigma, mx::float32)),
                                   mx::multiply(x, mx::array(sigma, mx::float32))),
                           mx::bfloat16);
        }
        std::vector<mx::array> refs;
        for (const mx::array& r : opts.references) refs.push_back(mx::astype(latentTokens(r), mx::bfloat16));
        return std::pair{x, refs.empty() ? std::optional<mx::array>() : mx::concatenate(refs, 1)};
    });
    if (!made) return std::unexpected(made.error());
    auto [x, refTokens] = std::move(*made);

    std::vector<PositionId> ids;
    appendGridIds(ids, 0, h, w);
    // References take t = 10, 20, 30 and so on while the image has t = 0, which keeps cells with
    // equal row and column apart.
    for (std::size_t k = 0; k < opts.references.size(); ++k)
        appendGridIds(ids, 10 * static_cast<int>(k + 1), opts.references[k].shape(2), opts.references[k].shape(3));

    const flow_match::Velocity step = [&](const mx::array& latents, std::uint32_t i) -> base::Result<mx::array> {
        // The loop's state holds image tokens alone, so the references are joined on again,
        // unchanged, at every step.
        auto in = mx::capture([&] { return refTokens ? mx::concatenate({latents, *refTokens}, 1) : latents; });
        if (!in) return std::unexpected(in.error());
        auto v = velocity(*in, ids, schedule.timesteps[i]);
        if (!v || !refTokens) return v;
        // Keeps the first n rows, the image's own, so the velocity matches the latents it is added
        // to.
        return mx::capture([&] { return mx::slice(*v, {0, 0, 0}, {1, n, v->shape(2)}); });
    };
    return flow_match::eulerLoop(step, std::move(x), schedule.sigmas, start, {}, diffusion::generatingHooks(hooks));
}

base::Result<mx::array> generateFromCondWithOpts(const Dit& dit, const Vae& vae, mx::array cond,
                                                 std::uint32_t textLen, std::uint64_t seed, std::uint32_t steps,
                                                 std::uint32_t height, std::uint32_t width, const GenOpts& opts,
                                                 gen::ProgressHooks* hooks) {
    std::vector<PositionId> textIds;
    // Text tokens differ only in the fourth coordinate, which grid tokens leave at 0.
    for (std::uint32_t j = 0; j < textLen; ++j) textIds.push_back({0, 0, 0, static_cast<std::int32_t>(j)});
    const VelocityFn velocity = [&](const mx::array& tokens, std::span<const PositionId> ids, float timestep) {
        return dit.forward(tokens, cond, ids, timestep, textIds);
    };
    auto tokens = sampleTokens(velocity, seed, steps, height, width, opts, hooks);
    if (!tokens) return std::unexpected(tokens.error());
    if (hooks) hooks->progress("Decoding image", steps, steps);
    return vae.decode(*tokens, static_cast<int>(height / 16), static_cast<int>(width / 16));
}

}  // namespace flux
