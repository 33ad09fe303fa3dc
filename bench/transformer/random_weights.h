#pragma once
// Random 4-bit checkpoints of model shapes for the transformer benchmarks:
// affine codes with group parameters that keep activations of unit scale,
// llama-shaped configurations and weight maps, and random token ids.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"
#include "models/weight_map.h"

namespace bench {

constexpr int kGroup = 64;

// Random 4-bit codes (affine, group kGroup) of an [n, k] projection, values
// symmetric around zero and about 1/sqrt(k) wide.
inline void addQuantized(weight_map::WeightMap& map, const std::string& base, int n, int k, std::uint64_t seed) {
    mx::array key = mx::random::key(seed);
    mx::array words = mx::random::bits({n, k / 8}, 4, key);
    const float step = 0.35f / std::sqrt(static_cast<float>(k));
    mx::array scales = mx::astype(
        mx::random::uniform(mx::array(0.8f * step), mx::array(1.2f * step), {n, k / kGroup}, mx::float32,
                            mx::random::split(key).second),
        mx::bfloat16);
    mx::array biases = mx::multiply(scales, mx::array(-7.5f, mx::bfloat16));
    mx::eval({words, scales, biases});
    map.map.emplace(base + ".weight", words);
    map.map.emplace(base + ".scales", scales);
    map.map.emplace(base + ".biases", biases);
}

struct LlamaShape {
    const char* name;
    int hidden, layers, intermediate, heads, kv_heads;
    int vocab = 32000;
};

inline std::string llamaConfig(const LlamaShape& s) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  R"({"model_type": "llama", "hidden_size": %d, "num_hidden_layers": %d, "intermediate_size": %d,
                      "num_attention_heads": %d, "num_key_value_heads": %d, "vocab_size": %d, "rms_norm_eps": 1e-5,
                      "rope_theta": 10000.0, "hidden_act": "silu", "tie_word_embeddings": false,
                      "sliding_window": null, "quantization": {"group_size": %d, "bits": 4}})",
                  s.hidden, s.layers, s.intermediate, s.heads, s.kv_heads, s.vocab, kGroup);
    return buf;
}

inline weight_map::WeightMap llamaWeights(const LlamaShape& s) {
    weight_map::WeightMap map;
    const int head_dim = s.hidden / s.heads, kv = s.kv_heads * head_dim;
    std::uint64_t seed = 1;
    mx::array ones = mx::ones({s.hidden}, mx::bfloat16);
    addQuantized(map, "model.embed_tokens", s.vocab, s.hidden, seed++);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        map.map.emplace(p + "input_layernorm.weight", ones);
        map.map.emplace(p + "post_attention_layernorm.weight", ones);
        addQuantized(map, p + "self_attn.q_proj", s.hidden, s.hidden, seed++);
        addQuantized(map, p + "self_attn.k_proj", kv, s.hidden, seed++);
        addQuantized(map, p + "self_attn.v_proj", kv, s.hidden, seed++);
        addQuantized(map, p + "self_attn.o_proj", s.hidden, s.hidden, seed++);
        addQuantized(map, p + "mlp.gate_proj", s.intermediate, s.hidden, seed++);
        addQuantized(map, p + "mlp.up_proj", s.intermediate, s.hidden, seed++);
        addQuantized(map, p + "mlp.down_proj", s.hidden, s.intermediate, seed++);
    }
    map.map.emplace("model.norm.weight", ones);
    addQuantized(map, "lm_head", s.vocab, s.hidden, seed++);
    return map;
}

inline std::vector<std::int32_t> randomTokens(int n, int vocab, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::int32_t> ids(n);
    for (auto& id : ids) id = static_cast<std::int32_t>(gen() % static_cast<unsigned>(vocab));
    return ids;
}

}  // namespace bench
