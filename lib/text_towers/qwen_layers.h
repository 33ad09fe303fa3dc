#pragma once
// The llama-style decoder layer Pictrel's Qwen3 model, Qwen3-VL language
// tower and Mistral model and the server's image text encoders (FLUX.2-klein,
// Krea, Riro-Zadu) share: grouped-query attention (with per-head query
// and key norms for the Qwen models), a SiLU-gated feed-forward block,
// pre-norm residuals, and the causal mask with padding. Module properties
// carry the checkpoint's names (q_proj, input_layernorm), so a parameter path
// is a tensor name. The rotary embedding is the caller's: each model rotates
// queries and keys its own way, and may scale the queries by position.
#include <cstdint>
#include <functional>
#include <optional>

#include "mx/nn.h"
#include "text_towers/kv_cache.h"

namespace qwen_layers {

struct LayerShape {
    int hidden = 0;
    int intermediate = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    float rmsNormEps = 1e-6f;
    bool attentionBias = false;
    bool headNorms = true;  // q_norm and k_norm over each head
    bool mlpBias = false;
};

// Rotates queries or keys [B, heads, L, D] by their positions.
using Rotation = std::function<mx::array(const mx::array&)>;

class Attention : public mx::nn::Module {
public:
    explicit Attention(const LayerShape& shape);
    // x [B, L, hidden]; an optional additive mask broadcastable to
    // [B, heads, L, S]; with a cache, the new keys and values are appended
    // and every cached position is attended over. A query scale [1, 1, L, 1]
    // multiplies the rotated queries.
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, kv_cache::KVCache* cache,
                         const Rotation& rotate, const std::optional<mx::array>& queryScale = std::nullopt) const;

private:
    LayerShape shape_;
    float scale_;
};

// down_proj(silu(gate_proj(x)) · up_proj(x)).
class MLP : public mx::nn::Module {
public:
    explicit MLP(const LayerShape& shape);
    mx::array operator()(const mx::array& x) const;
};

class DecoderLayer : public mx::nn::Module {
public:
    explicit DecoderLayer(const LayerShape& shape);
    // h = x + self_attn(input_layernorm(x)); h + mlp(post_attention_layernorm(h)).
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, kv_cache::KVCache* cache,
                         const Rotation& rotate, const std::optional<mx::array>& queryScale = std::nullopt) const;
};

// The additive mask of L new positions after `offset` cached ones: 0 where a
// key is at or before the query's position, −infinity after, [1, 1, L, L +
// offset]; with an attention mask [B, L + offset] of 1 (attend) and 0
// (padding), −1e9 is added at the padding keys, [B, 1, L, L + offset]. None
// for a single position without an attention mask.
std::optional<mx::array> causalMask(int length, int offset, const std::optional<mx::array>& attentionMask);

}  // namespace qwen_layers
