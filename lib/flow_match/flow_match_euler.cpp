/*
 * Advances a latent along a noise schedule, one first-order step per pair of neighbouring levels.
 * The loop owns the state: it passes it to the velocity callback, runs the step inside a capture,
 * and replaces it only once the new value is evaluated.
 */
#include "flow_match/flow_match_euler.h"

#include "base/error_names.h"
#include "mx/ops.h"

namespace flow_match {

mx::array eulerStep(const mx::array& x, const mx::array& v, float dt, const StepForm& form) {
    const mx::array scale = form.productInVelocityType ? mx::array(dt) : mx::array(dt, mx::float32);
    const mx::array next = mx::add(x, mx::multiply(scale, v));
    return form.stateType ? mx::astype(next, *form.stateType) : next;
}

base::Result<mx::array> eulerLoop(const Velocity& velocity, mx::array x, std::span<const float> sigmas,
                                  std::uint32_t start, const StepForm& form, const LoopHooks& hooks) {
    // Tested for empty first, since size() − 1 would wrap around in unsigned arithmetic.
    const auto steps = static_cast<std::uint32_t>(sigmas.empty() ? 0 : sigmas.size() - 1);
    for (std::uint32_t k = start; k < steps; ++k) {
        if (hooks.cancelled && hooks.cancelled()) return base::fail(base::errors::kCancelled);
        auto v = velocity(x, k);
        if (!v) return std::unexpected(v.error());
        const float dt = sigmas[k + 1] - sigmas[k];
        auto next = mx::capture([&] {
            mx::array y = eulerStep(x, *v, dt, form);
            // Evaluating inside the capture makes deferred failures surface here.
            y.eval();
            return y;
        });
        if (!next) return std::unexpected(next.error());
        x = std::move(*next);
        // With 6 levels and start 2, the first report is 1 of 3.
        if (hooks.stepped) hooks.stepped(k - start + 1, steps - start, x);
    }
    return x;
}

}  // namespace flow_match
