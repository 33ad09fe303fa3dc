#pragma once
// Root-mean-square normalisation over the last axis, composed from plain
// array operations: the epsilon is added as a float32 array, so a bfloat16 or
// float16 input comes out as float32 (the states after every norm are float32).
#include "mx/nn.h"

namespace rms_norm {

class RMSNorm : public mx::nn::Module {
public:
    // weight: ones [dimensions], float32, until a checkpoint replaces it.
    RMSNorm(int dimensions, float eps);

    // weight · x · rsqrt(mean(x · x) + eps), x · x and its mean in x's type.
    mx::array operator()(const mx::array& x) const;
    float eps() const { return eps_; }

private:
    float eps_;
};

}  // namespace rms_norm
