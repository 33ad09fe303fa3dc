#pragma once
// The first-order (Euler) steps of flow matching: x ← x + (σ_next − σ)·v over
// a schedule's noise levels, v the model's velocity at the current level.
// The loop is the image models' one denoising loop: it polls for a cancel
// before each step, asks the velocity, steps, evaluates and reports.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/error.h"
#include "mx/array.h"

namespace flow_match {

// How a step rounds. By default (σ_next − σ)·v is formed in float32 and x
// keeps the type the sum promotes to.
struct StepForm {
    // The difference is a weak scalar: the product takes v's type (rounded
    // to bfloat16 for a bfloat16 velocity) before it is added to x.
    bool productInVelocityType = false;
    // x is rounded to this type after each step.
    std::optional<mx::Dtype> stateType;
};

// x + dt·v in the given form, not evaluated. Throws as the array operations do.
mx::array eulerStep(const mx::array& x, const mx::array& v, float dt, const StepForm& form = {});

// The model's velocity at x for schedule step `step` (its level is sigmas[step]).
using Velocity = std::function<base::Result<mx::array>(const mx::array& x, std::uint32_t step)>;

struct LoopHooks {
    // Polled before each step; true ends the loop with Cancelled.
    std::function<bool()> cancelled;
    // After each evaluated step: steps done (from 1), steps in the loop, the new x.
    std::function<void(std::uint32_t done, std::uint32_t total, const mx::array& x)> stepped;
};

// The steps from `start` to the end of the schedule (sigmas.size() − 1
// steps; none when start is not below that): per step the cancel poll, the
// velocity, x + (sigmas[k + 1] − sigmas[k])·v evaluated, then stepped().
// Errors: Cancelled, the velocity's, MlxError.
base::Result<mx::array> eulerLoop(const Velocity& velocity, mx::array x, std::span<const float> sigmas,
                                  std::uint32_t start, const StepForm& form = {}, const LoopHooks& hooks = {});

}  // namespace flow_match
