#pragma once
// FLUX.2-klein's sampler: flow matching from seeded noise (or a variation's
// noised source latent) over a time-shifted linear schedule, one transformer
// evaluation per step (no guidance), reference latents appended as extra
// image tokens that are never updated, then the autoencoder's decode.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "diffusion/flux_autoencoder.h"
#include "diffusion/flux_transformer.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace flux {

struct GenOpts {
    std::optional<mx::array> init;          // normalised source latent [1, 128, H/16, W/16] (variation)
    std::span<const mx::array> references;  // normalised reference latents [1, 128, h_k, w_k]
    std::span<const float> condWeights;     // carried for the caller; the sampler does not read them
    std::uint32_t startStep = 0;            // first denoising step (variation strength)
    float condGain = 1.0f;                  // carried for the caller; the sampler does not read it
};

// The shift of the schedule for N image tokens: the line through (10 steps,
// m10) and (200 steps, m200) at `steps`, or m200 alone above 4300 tokens.
double scheduleMu(std::uint32_t tokens, std::uint32_t steps);

struct Schedule {
    std::vector<float> sigmas;     // steps + 1 entries, the last 0
    std::vector<float> timesteps;  // the transformer's time per step: float32(sigma · 1000) of the double sigma
};
Schedule makeSchedule(std::uint32_t tokens, std::uint32_t steps);

// The transformer as the sampler calls it: the image tokens (with any
// reference tokens after them), one position id per token and the time →
// the velocity of those rows.
using VelocityFn =
    std::function<base::Result<mx::array>(const mx::array& tokens, std::span<const PositionId> ids, float timestep)>;

// The denoised image tokens [1, N, 128] (float32 once a step has run) for
// an image of height × width pixels (multiples of 16). Polls cancelled()
// before each step (Cancelled) and reports ("Generating", step from 1,
// steps − start) after each. Errors: Cancelled, the velocity's errors, MlxError.
base::Result<mx::array> sampleTokens(const VelocityFn& velocity, std::uint64_t seed, std::uint32_t steps,
                                     std::uint32_t height, std::uint32_t width, const GenOpts& opts,
                                     gen::ProgressHooks* hooks);

// The RGB image float32 [1, 3, H, W] in [0, 1] for the text conditioning
// cond [1, textLen, joint] (taken over and released on every path): the
// sampler over dit, ("Decoding image", steps, steps), then vae's decode.
base::Result<mx::array> generateFromCondWithOpts(const Dit& dit, const Vae& vae, mx::array cond,
                                                 std::uint32_t textLen, std::uint64_t seed, std::uint32_t steps,
                                                 std::uint32_t height, std::uint32_t width, const GenOpts& opts,
                                                 gen::ProgressHooks* hooks);

}  // namespace flux
