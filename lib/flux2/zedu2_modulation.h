#pragma once
// Adaptive modulation of the FLUX.2 transformer: silu(temb) projected into a
// shift, a scale and a gate of the model width per parameter set, and the
// final adaptively normalised output layer.
#include <vector>

#include "mx/nn.h"

namespace zedu2_modulation {

struct ModulationParams {
    mx::array shift;  // [B, D]
    mx::array scale;
    mx::array gate;
};

// "linear": dim → 3·dim·numSets without bias; set k's shift, scale and gate
// are output columns 3Dk…, 3Dk+D…, 3Dk+2D… (D wide each).
class Zedu2Modulation : public mx::nn::Module {
public:
    Zedu2Modulation(int dim, int numSets);
    std::vector<ModulationParams> operator()(const mx::array& temb) const;
    // The projection as [B, numSets, 3, D].
    mx::array forwardFlat(const mx::array& temb) const;

private:
    mx::array project(const mx::array& temb) const;

    int dim_, numSets_;
};

// "imgModulation" and "txtModulation": two sets each, for the two streams
// of a double-stream block.
class DoubleStreamModulation : public mx::nn::Module {
public:
    explicit DoubleStreamModulation(int dim);
    struct Sets {
        std::vector<ModulationParams> img, txt;
    };
    Sets operator()(const mx::array& temb) const;
};

// "modulation": one set for a single-stream block.
class SingleStreamModulation : public mx::nn::Module {
public:
    explicit SingleStreamModulation(int dim);
    std::vector<ModulationParams> operator()(const mx::array& temb) const;
};

// x [B, S, D] · (1 + scale) + shift, shift and scale [B, D] broadcast over S.
mx::array applyModulation(const mx::array& x, const mx::array& shift, const mx::array& scale);
// x [B, S, D] · gate [B, D], broadcast over S.
mx::array applyGate(const mx::array& x, const mx::array& gate);

// A parameter-free layer norm "norm" and "linear": dim → 2·dim; the
// projection of silu(conditioning) gives the scale (first half) and the
// shift (second half) that modulate norm(x).
class AdaLayerNormContinuous : public mx::nn::Module {
public:
    AdaLayerNormContinuous(int dim, float eps = 1e-6f);
    mx::array operator()(const mx::array& x, const mx::array& conditioning) const;

private:
    int dim_;
};

}  // namespace zedu2_modulation
