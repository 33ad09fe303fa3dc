/*
 * Holds the noise levels of one generation and walks a sample down them. A schedule is either
 * computed or given by the caller, and both ways end in install, which sets the levels, the
 * timesteps and the position together. After that, step is called once per model output and moves
 * the position on by one. The progress queries read that same position. The noise helpers depend
 * on their arguments and the training step count, not on the position.
 */
#include "core/flow_match_euler_scheduler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/float_text.h"
#include "flow_match/flow_match_euler.h"
#include "flow_match/flow_match_schedule.h"
#include "flux2/zedu2_debug.h"
#include "mx/ops.h"

namespace flow_match_euler_scheduler {
namespace {

using zedu2_debug::Zedu2Debug;

constexpr int kDefaultSeqLen = 4096;

std::string listText(std::vector<float>::const_iterator first, std::vector<float>::const_iterator last) {
    std::string text = "[";
    for (auto it = first; it != last; ++it) text += (it == first ? "" : ", ") + float_text::floatText(*it);
    return text + "]";
}

std::string sigmasPreview(const std::vector<float>& sigmas) {
    // Both ends are clamped so a short list stays in range; head and tail may then overlap, as
    // three levels show all three and then the last two again.
    const std::size_t head = std::min<std::size_t>(5, sigmas.size()), tail = std::min<std::size_t>(2, sigmas.size());
    return "Sigmas: " + listText(sigmas.begin(), sigmas.begin() + head) + "... to " +
           listText(sigmas.end() - tail, sigmas.end());
}

}  // namespace

float computeEmpiricalMu(int imageSeqLen, int numSteps) {
    return flow_match::flux2Mu<float>(static_cast<float>(imageSeqLen), static_cast<float>(numSteps));
}

FlowMatchEulerScheduler::FlowMatchEulerScheduler(int numTrainTimesteps, float shift)
    : numTrainTimesteps_(numTrainTimesteps), shift_(shift) {}

// Keeps timesteps_ parallel to sigmas_, entry by entry: a level of 0.75 with 1000 training steps
// gives 750. The position restarts at 0, since an old index has no meaning in a new schedule.
void FlowMatchEulerScheduler::install(std::vector<float> sigmas) {
    sigmas_ = std::move(sigmas);
    timesteps_.clear();
    for (float sigma : sigmas_) timesteps_.push_back(sigma * static_cast<float>(numTrainTimesteps_));
    stepIndex_ = 0;
}

int FlowMatchEulerScheduler::setTimesteps(int n, std::optional<int> imageSeqLen, float strength) {
    const float mu = computeEmpiricalMu(imageSeqLen.value_or(kDefaultSeqLen), n);
    const std::vector<float> all = flow_match::shiftedSigmas<float>(static_cast<std::uint32_t>(std::max(n, 0)), std::exp(mu));
    // NaN would pass through min and max unchanged and then reach the integer cast, so it counts
    // as full strength.
    const float clamped = std::isnan(strength) ? 1.0f : std::min(std::max(strength, 0.01f), 1.0f);
    // The cast rounds down: n = 10 at strength 0.35 gives 3 steps and start 7. At 0.01 it gives 0
    // steps and start 10, which skips all ten.
    const int initSteps = static_cast<int>(clamped * static_cast<float>(n));
    const int start = std::max(n - initSteps, 0);
    install(std::vector<float>(all.begin() + start, all.end()));
    Zedu2Debug::info("Scheduler set: " + std::to_string(sigmas_.size() - 1) + " effective steps (strength=" +
                     float_text::floatText(clamped) + ", mu=" + float_text::floatText(mu) + ")");
    if (strength < 1.0f)
        Zedu2Debug::info("I2I mode: starting from timestep " + std::to_string(start) + " (skipping " +
                         std::to_string(start) + " steps)");
    Zedu2Debug::verbose(sigmasPreview(sigmas_));
    return start;
}

void FlowMatchEulerScheduler::setCustomSigmas(const std::vector<float>& given) {
    if (given.empty()) {
        Zedu2Debug::info("[Scheduler] Warning: Empty custom sigmas provided, ignoring");
        return;
    }
    std::vector<float> sigmas = given;
    // The last step must have a level to land on: {1.0, 0.5} becomes {1.0, 0.5, 0.0}, two steps
    // from two given levels.
    if (sigmas.back() != 0.0f) {
        sigmas.push_back(0.0f);
        Zedu2Debug::info("[Scheduler] Appended terminal sigma 0.0 (last was " + float_text::floatText(given.back()) +
                         ")");
    }
    install(std::move(sigmas));
    Zedu2Debug::info("[Scheduler] Set custom sigmas: " + std::to_string(sigmas_.size() - 1) +
                     " effective steps from " + std::to_string(given.size()) + " input sigmas");
    Zedu2Debug::verbose("[Scheduler] Sigmas: " + listText(sigmas_.begin(), sigmas_.end()));
}

// The timestep argument is ignored; the level comes from the stored position, so a repeated call
// advances again.
mx::array FlowMatchEulerScheduler::step(const mx::array& modelOutput, float, const mx::array& sample) {
    // A step needs a current and a next level. Sitting on the last level, or having no schedule at
    // all, returns the sample and leaves the position alone.
    if (stepIndex_ + 1 >= static_cast<int>(sigmas_.size())) return sample;
    // Negative while the levels fall: from 1.0 to 0.75 it is -0.25.
    const float delta = sigmas_[stepIndex_ + 1] - sigmas_[stepIndex_];
    ++stepIndex_;
    return flow_match::eulerStep(sample, modelOutput, delta, kStepForm);
}

float FlowMatchEulerScheduler::initialSigma() const { return sigmas_.empty() ? 1.0f : sigmas_.front(); }

float FlowMatchEulerScheduler::currentSigma() const {
    return stepIndex_ < static_cast<int>(sigmas_.size()) ? sigmas_[stepIndex_] : 0.0f;
}

mx::array FlowMatchEulerScheduler::addNoise(const mx::array& originalSamples, const mx::array& noise,
                                            float timestep) const {
    // Brings the timestep back to a level: 250 of 1000 mixes 0.75 of the samples with 0.25 of the
    // noise. scaleNoise takes the level directly.
    const float s = timestep / static_cast<float>(numTrainTimesteps_);
    return mx::array(1.0f - s) * originalSamples + mx::array(s) * noise;
}

mx::array FlowMatchEulerScheduler::scaleNoise(const mx::array& sample, float sigma, const mx::array& noise) const {
    return mx::array(1.0f - sigma) * sample + mx::array(sigma) * noise;
}

mx::array FlowMatchEulerScheduler::getVelocity(const mx::array& sample, const mx::array& noise, float) const {
    // The slope of scaleNoise's mix with respect to sigma, which is why step can multiply a
    // velocity by a difference of levels.
    return noise - sample;
}

float FlowMatchEulerScheduler::progress() const {
    if (timesteps_.empty()) return 0.0f;
    return static_cast<float>(stepIndex_) / static_cast<float>(static_cast<int>(timesteps_.size()) - 1);
}

int FlowMatchEulerScheduler::remainingSteps() const {
    // One less than the number of levels, minus the steps taken: five levels at position 1 leave
    // 3. The clamp turns the -1 of an empty schedule into 0.
    return std::max(static_cast<int>(timesteps_.size()) - 1 - stepIndex_, 0);
}

}  // namespace flow_match_euler_scheduler
