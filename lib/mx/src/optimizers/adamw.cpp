/*
 * Decoupled weight decay optimizer that keeps two running averages per parameter, keyed by the
 * parameter's path. An update flattens model and gradient trees to path and array pairs, and
 * matches them by path. New values are gathered first and go into the model in one call after the
 * loop, so a gradient with an unknown path throws before any parameter changes.
 */
#include <stdexcept>

#include "mx/ops.h"
#include "mx/optimizers.h"

namespace mx::optimizers {

AdamW::AdamW(float learning_rate, std::pair<float, float> betas, float eps, float weight_decay)
    : learning_rate_(learning_rate), betas_(betas), eps_(eps), weight_decay_(weight_decay) {}

std::pair<array, AdamW::State> AdamW::apply_single(const array& gradient, const array& parameter, const State& state) {
    const float lr = learning_rate_, b1 = betas_.first, b2 = betas_.second;
    // Decay scales the parameter itself and never enters m or v; with lr 0.01 and decay 0.1 the
    // factor is 0.999.
    array decayed = multiply(parameter, 1.0f - lr * weight_decay_);
    array m = add(multiply(state.m, b1), multiply(gradient, 1.0f - b1));
    array v = add(multiply(state.v, b2), multiply(square(gradient), 1.0f - b2));
    // No correction is made for the zero start: with betas 0.9 and 0.999 the first quotient is
    // about 0.1 / sqrt(0.001), or 3.2, in size.
    array step = divide(m, add(sqrt(v), eps_));
    return {subtract(decayed, multiply(step, lr)), State{m, v}};
}

void AdamW::update(nn::Module& model, const nn::Tree& gradients) {
    std::map<std::string, array> params;
    for (auto& [path, p] : nn::flatten(model.parameters())) params.emplace(path, p);
    std::vector<std::pair<std::string, array>> updated;
    for (const auto& [path, g] : nn::flatten(gradients)) {
        auto p = params.find(path);
        if (p == params.end()) throw std::invalid_argument("mx: AdamW: the model has no parameter '" + path + "'");
        auto s = state_.find(path);
        // State appears the first time a path has a gradient; parameters without gradients get
        // none.
        if (s == state_.end()) s = state_.emplace(path, State{zeros_like(p->second), zeros_like(p->second)}).first;
        auto [value, next] = apply_single(g, p->second, s->second);
        s->second = std::move(next);
        updated.emplace_back(path, std::move(value));
    }
    model.update(nn::unflatten(updated), true);
}

std::vector<array> AdamW::state_arrays() const {
    std::vector<array> out;
    for (const auto& [path, s] : state_) {
        out.push_back(s.m);
        out.push_back(s.v);
    }
    return out;
}

}  // namespace mx::optimizers
