#pragma once
// One decoder layer of the Mistral language model: the shared llama-style
// layer (qwen_layers::DecoderLayer) without per-head norms, with the rotary
// embedding of adjacent halves at the cache offset and the position-dependent
// query scale of long contexts.
#include "encoders/mistral_config.h"
#include "mx/array.h"
#include "text_towers/qwen_layers.h"

namespace mistral_decoder_layer {

// 1 + beta · ln(1 + floor(p / maxPositionEmbeddings)) for each position p in
// [start, stop), float32 [stop − start, 1].
mx::array getLlama4AttentionScale(int start, int stop, float beta, std::int64_t maxPositionEmbeddings);

// The layer shape of a configuration: no query and key norms, biases as
// "attention_bias" and "mlp_bias" say, heads of "head_dim".
qwen_layers::LayerShape layerShape(const mistral_config::MistralTextConfig& config);

// Rotates [B, heads, L, D] over all D channels, pairing each with the one half
// a head further on, positions from `offset`, base "rope_theta".
qwen_layers::Rotation rotation(const mistral_config::MistralTextConfig& config, int offset);

using MistralDecoderLayer = qwen_layers::DecoderLayer;

}  // namespace mistral_decoder_layer
