/*
 * Computes a resolution-dependent shift and the bent noise levels, templated on the rounding type.
 */
#include "flow_match/flow_match_schedule.h"

namespace flow_match {

template <class Real>
Real flux2Mu(Real tokens, Real steps) {
    const Real m10 = static_cast<Real>(8.73809524e-05) * tokens + static_cast<Real>(1.89833333);
    const Real m200 = static_cast<Real>(0.00016927) * tokens + static_cast<Real>(0.45666666);
    if (tokens > Real(4300)) return m200;
    const Real slope = (m200 - m10) / Real(190);
    // The intercept makes the line equal m200 at 200 steps.
    return slope * steps + (m200 - Real(200) * slope);
}

template <class Real>
std::vector<Real> shiftedSigmas(std::uint32_t steps, Real shift) {
    std::vector<Real> sigmas;
    for (std::uint32_t i = 0; i < steps; ++i) {
        // As i < steps, t stays above 0 and 1 / t is finite. With 4 steps and shift 3, i = 2 gives
        // t = 0.5 and the level 3 / (3 + 1) = 0.75.
        const Real t = Real(1) - static_cast<Real>(i) / static_cast<Real>(steps);
        sigmas.push_back(shift / (shift + (Real(1) / t - Real(1))));
    }
    sigmas.push_back(Real(0));
    return sigmas;
}

template float flux2Mu<float>(float, float);
template double flux2Mu<double>(double, double);
template std::vector<float> shiftedSigmas<float>(std::uint32_t, float);
template std::vector<double> shiftedSigmas<double>(std::uint32_t, double);

}  // namespace flow_match
