#pragma once
// The server's text encoders run the Qwen3 tower's decoder layer
// (lib/text_towers) over the weights their own loaders take, each linear
// kept in the diffusion models' form (quantized as the pack stores it,
// dense, with its input type and dq-gemm rule) behind the tower's linear
// interface.
#include <cstdint>
#include <span>
#include <string>

#include "diffusion/linear.h"
#include "mx/array.h"
#include "mx/nn.h"

namespace diffusion {

// The weights of one decoder layer as a loader takes them.
struct TowerLayerWeights {
    mx::array inputNorm, postNorm;  // [hidden]
    Linear q, k, v, o;              // hidden → heads · headDim (k, v: kvHeads · headDim), o back
    mx::array qNorm, kNorm;         // [headDim]
    Linear gate, up, down;          // hidden → intermediate, intermediate → hidden
};

// A tower linear that computes with a diffusion-model linear.
class TowerLinear : public mx::nn::Linear {
public:
    explicit TowerLinear(diffusion::Linear layer);
    mx::array forward(const mx::array& x) const override;
    const diffusion::Linear& layer() const { return layer_; }

private:
    diffusion::Linear layer_;
};

// Gives a tower's decoder layer (qwen_layers::DecoderLayer) these weights. Throws as the array
// operations do, also for a norm weight of another shape.
void setWeights(mx::nn::Module& layer, TowerLayerWeights weights);

// The linear at `path` ("self_attn.q_proj", "mlp.down_proj") of a layer setWeights filled.
const diffusion::Linear& towerLinear(const mx::nn::Module& layer, const std::string& path);

// The additive attention mask [1, 1, n, n] in `dtype` for n tokens whose
// keyMask is 1 for a real token and 0 for padding: 0 where key j ≤ query i
// is a real token, −1e9 elsewhere. A padding token's own row still sees the
// earlier real tokens; a row with no real key is masked whole.
mx::array paddedCausalMask(std::span<const std::int32_t> keyMask, mx::Dtype dtype);

}  // namespace diffusion
