/*
 * Builds a complete weight map in memory, so a bench can run the transformer without a model pack.
 * randomDit walks the layers and stores each tensor through put, with linear adding the projection
 * weights and random drawing the values. All draws share one seed counter, so the values depend on
 * the order of calls: adding or moving a draw changes every later tensor. The shapes must agree
 * with each other and with the constants.
 */
#pragma once
// The ACE-Step diffusion transformer of the audio benches at the model's
// widths (hidden 2,560; 32 query and 8 key/value heads of 128; MLP 9,728)
// over kLayers layers, with seeded random bfloat16 weights under the pack's
// names, and the shape of one 60 s step (1,500 latent frames, 750 patches, a
// 300-token condition).
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "models/weight_map.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace acestep_bench {

// The heads together span 32 × 128 = 4,096, wider than the hidden size, so the query and output
// projections are not square.
constexpr int kHidden = 2560, kHeads = 32, kKvHeads = 8, kHeadDim = 128, kMlp = 9728, kLayers = 4;
constexpr int kEncHidden = 2048, kCondition = 300, kFrames = 1500, kPatches = 750, kLatent = 64;

// Shared by every file of the program that includes this header. It is a plain counter, so draws
// belong on one thread.
inline std::uint64_t nextSeed = 1;

// Normal values of `scale`, each call with the next seed, evaluated.
inline mx::array random(const mx::Shape& shape, float scale, mx::Dtype dtype = mx::bfloat16) {
    // Evaluated at once, so that generating the values does not fall into a later timed step.
    mx::array a = mx::random::normal(shape, dtype, 0.0f, scale, mx::random::key(nextSeed++));
    a.eval();
    return a;
}

inline void put(weight_map::WeightMap& w, const std::string& name, mx::array a) { w.map[name] = std::move(a); }

// Weights are stored as {out, in}. A deviation of 1/√in, about 0.02 for 2,560 inputs, keeps the
// output's scale near the input's whatever the width.
inline void linear(weight_map::WeightMap& w, const std::string& prefix, int out, int in, bool bias = false) {
    put(w, prefix + ".weight", random({out, in}, 1.0f / std::sqrt(static_cast<float>(in))));
    if (bias) put(w, prefix + ".bias", random({out}, 0.02f));
}

inline weight_map::WeightMap randomDit() {
    weight_map::WeightMap w;
    // 4,096 for queries and 1,024 for keys and values, a quarter as wide because there are 8 heads
    // in place of 32.
    const int q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
    for (const char* name : {"decoder.time_embed", "decoder.time_embed_r"}) {
        linear(w, std::string(name) + ".linear_1", kHidden, 256, true);
        linear(w, std::string(name) + ".linear_2", kHidden, kHidden, true);
        linear(w, std::string(name) + ".time_proj", 6 * kHidden, kHidden, true);
    }
    // Laid out as {out, kernel, in}: two frames of 3 × 64 = 192 channels make one patch, which
    // turns 1,500 frames into 750 patches.
    put(w, "decoder.proj_in.weight", random({kHidden, 2, 3 * kLatent}, 0.05f));
    put(w, "decoder.proj_in.bias", random({kHidden}, 0.02f));
    linear(w, "decoder.condition_embedder", kHidden, kEncHidden, true);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        // Six rows of the hidden width, matching the 6 × kHidden values that time_proj produces.
        put(w, p + ".scale_shift_table", random({1, 6, kHidden}, 0.1f));
        for (const char* norm : {".self_attn_norm.weight", ".cross_attn_norm.weight", ".mlp_norm.weight"})
            put(w, p + norm, mx::ones({kHidden}, mx::bfloat16));
        for (const char* a : {".self_attn", ".cross_attn"}) {
            linear(w, p + a + ".q_proj", q, kHidden);
            linear(w, p + a + ".k_proj", kv, kHidden);
            linear(w, p + a + ".v_proj", kv, kHidden);
            linear(w, p + a + ".o_proj", kHidden, q);
            // As long as one head, 128, and not the full projection width.
            put(w, p + a + ".q_norm.weight", mx::ones({kHeadDim}, mx::bfloat16));
            put(w, p + a + ".k_norm.weight", mx::ones({kHeadDim}, mx::bfloat16));
        }
        linear(w, p + ".mlp.gate_proj", kMlp, kHidden);
        linear(w, p + ".mlp.up_proj", kMlp, kHidden);
        linear(w, p + ".mlp.down_proj", kHidden, kMlp);
    }
    put(w, "decoder.scale_shift_table", random({1, 2, kHidden}, 0.1f));
    put(w, "decoder.norm_out.weight", mx::ones({kHidden}, mx::bfloat16));
    // The reverse of proj_in: each patch spreads over two frames of 64 latent channels.
    put(w, "decoder.proj_out.weight", random({kLatent, 2, kHidden}, 0.02f));
    put(w, "decoder.proj_out.bias", random({kLatent}, 0.02f));
    return w;
}

}  // namespace acestep_bench
