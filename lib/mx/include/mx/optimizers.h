#pragma once
// Optimizers that update a module's parameters from a gradient tree.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mx/nn.h"

namespace mx::optimizers {

// Adam with decoupled weight decay and no bias correction. Each step of a
// parameter p with gradient g and moments (m, v):
//   p ← p (1 − lr·wd);  m ← β1 m + (1 − β1) g;  v ← β2 v + (1 − β2) g²;
//   p ← p − lr · m / (√v + eps).
// Scalars take the type of the array they meet, so bf16 parameters and
// their moments stay bf16.
class AdamW {
public:
    struct State {
        array m, v;
    };

    explicit AdamW(float learning_rate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                   float weight_decay = 0.01f);
    virtual ~AdamW() = default;

    // One step for every leaf of the gradient tree (paths as the model's
    // parameters): the parameter at that path and its state (zeros like the
    // parameter on its first step) go through apply_single, and the new
    // parameters are written into the model. Parameters without a gradient
    // are not visited. The new values are lazy; the caller evaluates them.
    void update(nn::Module& model, const nn::Tree& gradients);

    // The step of one parameter: the new parameter and its new state.
    virtual std::pair<array, State> apply_single(const array& gradient, const array& parameter, const State& state);

    // The state of every parameter stepped so far, by dotted path.
    const std::map<std::string, State>& state() const { return state_; }
    // Replaces the state of every parameter (a resumed run's saved moments).
    void set_state(std::map<std::string, State> state) { state_ = std::move(state); }
    // The state as a list in a stable order: by path, m then v of each.
    std::vector<array> state_arrays() const;

    float learning_rate() const { return learning_rate_; }
    void set_learning_rate(float lr) { learning_rate_ = lr; }
    std::pair<float, float> betas() const { return betas_; }
    float eps() const { return eps_; }
    float weight_decay() const { return weight_decay_; }

private:
    float learning_rate_;
    std::pair<float, float> betas_;
    float eps_, weight_decay_;
    std::map<std::string, State> state_;
};

}  // namespace mx::optimizers
