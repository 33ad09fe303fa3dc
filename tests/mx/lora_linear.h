#pragma once
// A low-rank adapter over a linear layer, as the training tests use it:
// y = x Wᵀ + b + scale · ((x A) B) with A [in, rank] and B [rank, out] in the
// base weight's type. A starts uniform in ±1/√in, B at zero.
#include <cmath>
#include <memory>

#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace mx_test {

class LoRALinear : public mx::nn::Linear {
public:
    LoRALinear(const mx::nn::Linear& base, int rank, float scale)
        : mx::nn::Linear(base.weight(), base.bias()), scale_(scale) {
        int in = base.weight().shape(1), out = base.weight().shape(0);
        float bound = 1.0f / std::sqrt(static_cast<float>(in));
        mx::Dtype t = base.weight().dtype();
        register_parameter("loraA", mx::astype(mx::random::uniform(mx::array(-bound), mx::array(bound), {in, rank}), t));
        register_parameter("loraB", mx::zeros({rank, out}, t));
    }

    mx::array forward(const mx::array& x) const override {
        mx::array y = Linear::forward(x);
        const mx::array& a = parameter("loraA");
        mx::array h = mx::matmul(mx::matmul(mx::astype(x, a.dtype()), a), parameter("loraB"));
        return mx::add(y, mx::multiply(mx::astype(h, y.dtype()), scale_));
    }

    void set_scale(float scale) { scale_ = scale; }

    // Replaces the child `key` of `owner` (a linear layer) by an adapter over it.
    static std::shared_ptr<LoRALinear> inject(mx::nn::Module& owner, const std::string& key, int rank, float scale) {
        auto adapter = std::make_shared<LoRALinear>(owner.child_as<mx::nn::Linear>(key), rank, scale);
        owner.replace_child(key, adapter);
        return adapter;
    }

private:
    float scale_;
};

}  // namespace mx_test
