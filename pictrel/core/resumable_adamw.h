#pragma once
// The optimizer of LoRA training: AdamW (no bias correction) that counts its
// single-array updates and saves and restores its state as named arrays,
// the content of a checkpoint's optimizer_state.safetensors:
//   "_step"    int32 [1]  the update counter
//   "state_i"  the i-th moment: m then v of each parameter, parameters in
//              the order of their dotted paths
//   "_count"   int32 [1]  the number of "state_" entries
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"
#include "mx/nn.h"
#include "mx/optimizers.h"

namespace resumable_adamw {

// "Invalid optimizer state format: " + text.
base::Error invalidStateFormat(const std::string& text);
// "Optimizer state mismatch: expected E arrays, got G".
base::Error stateMismatch(std::int64_t expected, std::int64_t got);

class ResumableAdamW : public mx::optimizers::AdamW {
public:
    ResumableAdamW(float learningRate, std::pair<float, float> betas, float eps, float weightDecay);

    // One more single-array update, then the AdamW step.
    std::pair<mx::array, State> apply_single(const mx::array& gradient, const mx::array& parameter,
                                             const State& state) override;

    std::int64_t step() const { return step_; }

    std::map<std::string, mx::array> saveState() const;
    // Takes back the counter and the moments, m and v for each trainable
    // parameter of `model` in path order, and logs "[ResumableAdamW] Restored
    // N state arrays from step S". Errors, with nothing changed:
    // invalidStateFormat for a missing "_count" or "state_i" or a moment
    // whose shape is not its parameter's, stateMismatch when the count is not
    // two per trainable parameter.
    base::Result<void> restoreState(const std::map<std::string, mx::array>& state, const mx::nn::Module& model);

private:
    std::int64_t step_ = 0;
};

}  // namespace resumable_adamw
