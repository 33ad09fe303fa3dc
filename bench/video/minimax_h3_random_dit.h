/*
 * Builds a weight map with a MiniMax-H3 transformer's tensor names and shapes but random values,
 * so that a step can be timed without a model folder. Two local helpers fill it: put draws one
 * tensor, and linear sizes a layer's weight from its fan-in and may store it as a 4-bit triple
 * instead. Both take their random keys from one running seed, so the values follow from the order
 * of the calls, and a second build with the same arguments gives the same map.
 */
#pragma once
// Random MiniMax-H3 transformer weights for the benches that time its step
// and its window.
#include <cmath>
#include <string>
#include <vector>

#include "models/weight_map.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace benchvideo {

// All plain ints, filled by position at the call, so a swapped pair would still compile. For a
// quantized map hidden, heads × headDim and mlp must be multiples of the group size, 64.
struct RandomDitSizes {
    int hidden, heads, headDim, mlp, adalnIn, blocks;
    int conditionWidth;  // the condition projection's input
};

// A MiniMax-H3 transformer's tensors of the given sizes and no refiner,
// bfloat16 uniform in ±√(3 / fan-in); block layers 4-bit at group 64 when
// asked.
inline weight_map::WeightMap randomTransformer(const RandomDitSizes& sizes, bool quantized) {
    weight_map::WeightMap map;
    std::uint64_t seed = 1;
    const auto put = [&](const std::string& name, const mx::Shape& shape, float bound, float offset = 0.0f,
                         mx::Dtype type = mx::bfloat16) {
        mx::array a = mx::random::uniform(mx::array(-bound), mx::array(bound), shape, type, mx::random::key(seed++));
        // The scalar is float32 and would widen a bfloat16 tensor, hence the cast back. Bound 0.1
        // with offset 1 gives norm weights between 0.9 and 1.1.
        if (offset != 0.0f) a = mx::astype(mx::add(a, mx::array(offset)), type);
        a.eval();
        map.map.emplace(name, a);
    };
    const auto linear = [&](const std::string& prefix, int in, int out, bool bias, bool quantizable) {
        // A uniform draw in ±b has variance b²/3, here 1/in, so outputs keep about the scale of
        // unit-variance inputs. For in = 5,376 the bound is about 0.024.
        const float bound = std::sqrt(3.0f / static_cast<float>(in));
        if (quantized && quantizable) {
            // Takes one seed, as put does, so the plain and the 4-bit map start from the same
            // draws.
            const mx::array w = mx::random::uniform(mx::array(-bound), mx::array(bound), {out, in}, mx::bfloat16,
                                                    mx::random::key(seed++));
            std::vector<mx::array> q = mx::quantize(w, 64, 4);
            mx::eval(q);
            map.map.emplace(prefix + ".weight", q[0]);
            map.map.emplace(prefix + ".scales", q[1]);
            map.map.emplace(prefix + ".biases", q[2]);
        } else {
            put(prefix + ".weight", {out, in}, bound);
        }
        if (bias) put(prefix + ".bias", {out}, 0.02f);
    };
    put("video_patch_proj.weight", {sizes.hidden, 96}, 0.2f, 0.0f, mx::float32);
    put("video_patch_proj.bias", {sizes.hidden}, 0.02f, 0.0f, mx::float32);
    put("audio_patch_proj.weight", {sizes.hidden, 32}, 0.3f, 0.0f, mx::float32);
    put("audio_patch_proj.bias", {sizes.hidden}, 0.02f, 0.0f, mx::float32);
    linear("condition_proj", sizes.conditionWidth, sizes.hidden, true, false);
    put("time_embedder.proj_in.weight", {sizes.hidden, 256}, 0.1f, 0.0f, mx::float32);
    put("time_embedder.proj_in.bias", {sizes.hidden}, 0.02f, 0.0f, mx::float32);
    put("time_embedder.proj_out.weight", {sizes.adalnIn, sizes.hidden}, 0.02f, 0.0f, mx::float32);
    put("time_embedder.proj_out.bias", {sizes.adalnIn}, 0.02f, 0.0f, mx::float32);
    // Bound and offset of 0.5 keep the frequencies between 0 and 1, never negative.
    put("rope.inv_freq", {16}, 0.5f, 0.5f, mx::float32);
    put("token_refiner.final_norm.weight", {sizes.hidden}, 0.1f, 1.0f);
    for (int i = 0; i < sizes.blocks; ++i) {
        const std::string p = "blocks." + std::to_string(i);
        put(p + ".norm1.weight", {sizes.hidden}, 0.1f, 1.0f);
        put(p + ".norm2.weight", {sizes.hidden}, 0.1f, 1.0f);
        linear(p + ".attn.qkv_proj", sizes.hidden, 3 * sizes.heads * sizes.headDim, false, true);
        put(p + ".attn.q_norm.weight", {sizes.headDim}, 0.1f, 1.0f);
        put(p + ".attn.k_norm.weight", {sizes.headDim}, 0.1f, 1.0f);
        linear(p + ".attn.out_proj", sizes.heads * sizes.headDim, sizes.hidden, false, true);
        // fc1 gives 2 × mlp values while fc2 reads mlp: the two halves are merged in between.
        linear(p + ".mlp.fc1", sizes.hidden, 2 * sizes.mlp, false, true);
        linear(p + ".mlp.fc2", sizes.mlp, sizes.hidden, false, true);
        // Stays bfloat16 in the 4-bit map too.
        linear(p + ".adaln_proj.linear", sizes.adalnIn, 18 * sizes.hidden, true, false);
    }
    put("final_layer.norm.weight", {sizes.hidden}, 0.1f, 1.0f);
    linear("final_layer.adaln_proj.linear", sizes.adalnIn, 2 * sizes.hidden, true, false);
    put("final_layer.video_out.weight", {96, sizes.hidden}, 0.02f, 0.0f, mx::float32);
    put("final_layer.video_out.bias", {96}, 0.02f, 0.0f, mx::float32);
    put("final_layer.audio_out.weight", {32, sizes.hidden}, 0.02f, 0.0f, mx::float32);
    put("final_layer.audio_out.bias", {32}, 0.02f, 0.0f, mx::float32);
    return map;
}

}  // namespace benchvideo
