#pragma once
// Two building blocks of the recurrent layers: the causal depthwise 1-D
// convolution over a sequence's new tokens, continued across calls through
// the layer's conv_state, and the Mamba-2 mixer with its selective scan in
// float32.
#include <cstdint>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace transformer {

// x [B, T, C] through a depthwise convolution of length K (weight [C, K, 1])
// whose window reaches K-1 rows back into the sequence's earlier input (zero
// rows before the first call). Adds the bias when given, then SiLU when asked.
// Updates the state's last K-1 input rows (and, while the model's
// speculative-capture switch is on, conv_capture). Errors: MlxError.
base::Result<mx::array> conv1dWithCache(Transformer& model, const mx::array& x, const mx::array& weight,
                                        const mx::array& bias, kv::HybridState& state, int K, bool silu);

// One Mamba-2 mixer over the normalised hidden state h [B, T, hidden]:
// projection, convolution, the selective scan from the state's float32
// recurrent state (zeros on the first call), the gated group norm and the
// output projection. Errors: MlxError and those of the projections.
base::Result<mx::array> mamba2Mixer(Transformer& model, const mx::array& h, const HybridMamba& weights,
                                    kv::HybridState& state);

// The scan itself over steps [0, T) of x [B, T, H, P], dt [B, T, H] (float32,
// after softplus and clipping), A [H] (float32), Bm and Cm [B, T, G, N],
// d [H] and the state [B, H, P, N] (float32): returns y [B, T, H, P] float32
// and the new state. One kernel run; the mixer runs it in evaluation groups.
struct ScanResult {
    mx::array y, state;
};
base::Result<ScanResult> mamba2Scan(const mx::array& x, const mx::array& dt, const mx::array& A, const mx::array& Bm,
                                    const mx::array& Cm, const mx::array& d, const mx::array& state);

}  // namespace transformer
