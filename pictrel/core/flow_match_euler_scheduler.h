#pragma once
// The rectified-flow noise schedule of one generation and its first-order
// steps: sigmas from 1 (noise) to 0 (clean latents), linearly spaced and
// bent by an exponential time shift whose parameter depends on the token
// count and step count; one step moves the sample by (σ_next − σ)·v. The
// arithmetic is the shared schedule's (lib/flow_match) in float.
#include <optional>
#include <vector>

#include "flow_match/flow_match_euler.h"
#include "mx/array.h"

namespace flow_match_euler_scheduler {

// How the pipeline steps: the level difference a weak scalar, so the product
// takes the velocity's type.
inline const flow_match::StepForm kStepForm{.productInVelocityType = true};

// The fitted shift: a line in the step count through the values fitted for
// 10 and 200 steps, or a line in the token count alone above 4300 tokens.
float computeEmpiricalMu(int imageSeqLen, int numSteps);

class FlowMatchEulerScheduler {
public:
    FlowMatchEulerScheduler(int numTrainTimesteps, float shift);

    // The FLUX.2 schedule of numInferenceSteps steps (4096 tokens when the
    // count is absent), cut to its last ⌊strength·n⌋ steps; returns the
    // index the cut schedule starts at.
    int setTimesteps(int numInferenceSteps, std::optional<int> imageSeqLen, float strength);
    // Installs a given schedule, appending the terminal 0.0 when missing;
    // an empty list changes nothing.
    void setCustomSigmas(const std::vector<float>& sigmas);
    // sample + (σ_next − σ)·modelOutput; the sample itself once finished.
    mx::array step(const mx::array& modelOutput, float timestep, const mx::array& sample);

    float initialSigma() const;
    float currentSigma() const;
    float initNoiseSigma(float) const { return 1.0f; }
    mx::array scaleModelInput(const mx::array& sample, float) const { return sample; }
    // (1 − t/numTrainTimesteps)·x0 + (t/numTrainTimesteps)·noise.
    mx::array addNoise(const mx::array& originalSamples, const mx::array& noise, float timestep) const;
    // (1 − σ)·x + σ·noise.
    mx::array scaleNoise(const mx::array& sample, float sigma, const mx::array& noise) const;
    // noise − sample.
    mx::array getVelocity(const mx::array& sample, const mx::array& noise, float) const;
    void reset() { stepIndex_ = 0; }

    float progress() const;
    int remainingSteps() const;

    int numTrainTimesteps() const { return numTrainTimesteps_; }
    float shift() const { return shift_; }
    const std::vector<float>& timesteps() const { return timesteps_; }
    const std::vector<float>& sigmas() const { return sigmas_; }
    int stepIndex() const { return stepIndex_; }

private:
    void install(std::vector<float> sigmas);

    int numTrainTimesteps_;
    float shift_;
    std::vector<float> timesteps_;
    std::vector<float> sigmas_;
    int stepIndex_ = 0;
};

}  // namespace flow_match_euler_scheduler
