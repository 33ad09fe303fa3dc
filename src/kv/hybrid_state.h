#pragma once
// The recurrent state of one layer of one sequence, for the layers that carry
// state besides (or instead of) keys and values: short convolutions, Mamba-2
// mixers and gated delta nets. A model keeps one entry per layer, also for
// layers that never use it; every array starts empty.
#include <vector>

#include "mx/array.h"

namespace kv {

struct HybridState {
    // [B, K-1, C]: the last K-1 input rows of the layer's causal convolution.
    mx::array conv_state;
    // [B, H, P, N] (Mamba-2) or [B, Hv, Dv, Dk] (gated delta net), float32.
    mx::array ssm_state;
    // While the model's speculative-capture switch is on: the recurrent state
    // after each step of the last pass [T, ...], and that pass's whole padded
    // convolution input [B, K-1+T, C]. Empty otherwise.
    mx::array ssm_capture;
    mx::array conv_capture;
    // conv_state holds real history; while false the convolution pads with zeros.
    bool has_conv_state = false;
};

// Empties every entry of a table (a fresh sequence).
inline void resetHybridStates(std::vector<HybridState>& states) {
    for (HybridState& s : states) s = HybridState{};
}

}  // namespace kv
