#pragma once
// The flow-matching noise schedule of the image models: noise levels σ from
// 1 (pure noise) down to 0 (the clean latent), a linear time bent by a time
// shift. What differs between the models is only where the shift comes from
// (the FLUX.2 fit below, a line in the token count, a fixed factor) and the
// precision they round in: float or double, the same operations in the same
// order for both.
#include <cstdint>
#include <vector>

namespace flow_match {

// The FLUX.2 fitted shift μ for `tokens` image tokens and `steps` steps: the
// line in the step count through the values fitted at 10 steps
// (8.73809524e-05·N + 1.89833333) and at 200 (0.00016927·N + 0.45666666),
// or the 200-step value alone above 4300 tokens. The constants are rounded to
// Real (float or double).
template <class Real>
Real flux2Mu(Real tokens, Real steps);

// steps + 1 levels: σ_i = e / (e + (1/t_i − 1)) with t_i = 1 − i/steps for
// i < steps, then 0; e is the shift factor (exp(μ) for a shift μ). 0 steps
// give the single level 0.
template <class Real>
std::vector<Real> shiftedSigmas(std::uint32_t steps, Real shift);

}  // namespace flow_match
