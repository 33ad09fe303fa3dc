#include "diffusion/flux_sampler.h"

#include <algorithm>
#include <cmath>

#include "mx/ops.h"
#include "mx/random.h"

namespace flux {
namespace {

constexpr int kTokenWidth = 128;  // 32 latent channels × 2 × 2

// [1, 128, h, w] → [1, h·w, 128], row-major over the grid.
mx::array latentTokens(const mx::array& latent) {
    const int n = latent.shape(2) * latent.shape(3);
    return mx::contiguous(mx::transpose(mx::reshape(latent, {1, kTokenWidth, n}), {0, 2, 1}));
}

void appendGridIds(std::vector<PositionId>& ids, int t, int h, int w) {
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ids.push_back({t, r, c, 0});
}

}  // namespace

double scheduleMu(std::uint32_t tokens, std::uint32_t steps) {
    const double n = tokens;
    const double m10 = 8.73809524e-05 * n + 1.89833333;
    const double m200 = 0.00016927 * n + 0.45666666;
    if (tokens > 4300) return m200;
    const double slope = (m200 - m10) / 190.0;
    return slope * steps + (m200 - 200.0 * slope);
}

Schedule makeSchedule(std::uint32_t tokens, std::uint32_t steps) {
    const double e = std::exp(scheduleMu(tokens, steps));
    Schedule s;
    for (std::uint32_t i = 0; i < steps; ++i) {
        const double t = steps == 1 ? 1.0 : 1.0 - (1.0 - 1.0 / steps) * i / (steps - 1);
        const double sigma = e / (e + 1.0 / t - 1.0);
        s.sigmas.push_back(static_cast<float>(sigma));
        s.timesteps.push_back(static_cast<float>(sigma * 1000.0));
    }
    s.sigmas.push_back(0.0f);
    return s;
}

base::Result<mx::array> sampleTokens(const VelocityFn& velocity, std::uint64_t seed, std::uint32_t steps,
                                     std::uint32_t height, std::uint32_t width, const GenOpts& opts,
                                     gen::ProgressHooks* hooks) {
    const int h = static_cast<int>(height / 16), w = static_cast<int>(width / 16), n = h * w;
    const Schedule schedule = makeSchedule(static_cast<std::uint32_t>(n), steps);
    const std::uint32_t start = steps == 0 ? 0 : std::min(opts.startStep, steps - 1);

    auto made = mx::capture([&] {
        mx::array noise = mx::random::normal({1, kTokenWidth, h, w}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
        mx::array x = latentTokens(mx::astype(noise, mx::bfloat16));
        if (opts.init) {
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
    for (std::size_t k = 0; k < opts.references.size(); ++k)
        appendGridIds(ids, 10 * static_cast<int>(k + 1), opts.references[k].shape(2), opts.references[k].shape(3));

    for (std::uint32_t i = start; i < steps; ++i) {
        if (hooks && hooks->cancelled()) return base::fail("Cancelled");
        auto in = mx::capture([&] { return refTokens ? mx::concatenate({x, *refTokens}, 1) : x; });
        if (!in) return std::unexpected(in.error());
        auto v = velocity(*in, ids, schedule.timesteps[i]);
        if (!v) return std::unexpected(v.error());
        auto stepped = mx::capture([&] {
            mx::array rows = refTokens ? mx::slice(*v, {0, 0, 0}, {1, n, v->shape(2)}) : *v;
            const float dt = schedule.sigmas[i + 1] - schedule.sigmas[i];
            mx::array next = mx::add(x, mx::multiply(mx::array(dt, mx::float32), rows));
            next.eval();
            return next;
        });
        if (!stepped) return std::unexpected(stepped.error());
        x = std::move(*stepped);
        if (hooks) hooks->progress("Generating", i - start + 1, steps - start);
    }
    return x;
}

base::Result<mx::array> generateFromCondWithOpts(const Dit& dit, const Vae& vae, mx::array cond,
                                                 std::uint32_t textLen, std::uint64_t seed, std::uint32_t steps,
                                                 std::uint32_t height, std::uint32_t width, const GenOpts& opts,
                                                 gen::ProgressHooks* hooks) {
    std::vector<PositionId> textIds;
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
