#pragma once
// The shape diffusion transformer: latent tokens behind a time token, blocks
// of self-attention, cross-attention to the image tokens and a feed-forward
// layer (mixture-of-experts in the last blocks), with long skips joining the
// first half of the blocks to the second in U order; and the flow-matching
// sampler that runs it under classifier-free guidance.
//
//   auto dit = hunyuan3d::loadDit(config, folder);          // dit.safetensors
//   auto latents = hunyuan3d::denoise(*dit, cond, 30, 42, &hooks, 5.0f);   // [1, N, embed_dim] float32
//
// Blocks below the middle one push their output onto a skip stack, the
// middle one neither pushes nor pops, the later ones pop and merge it, so the
// depth is odd and at most 33.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "mesh/hunyuan3d_linear.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace hunyuan3d {

// Attention with RMS-normalised queries and keys per head, no position encoding.
struct DitAttn {
    MixedLinear q, k, v, out;
    mx::array qNorm, kNorm;  // float32 [head width]

    // prefix + ".q" (qIn), ".k" and ".v" (kvIn), ".out" (qIn), ".q_norm.weight", ".k_norm.weight".
    static base::Result<DitAttn> load(const WeightSource& src, std::string_view prefix, std::uint32_t qIn,
                                      std::uint32_t kvIn);
    // xq [B, Lq, *] attends over xkv [B, Lk, *] → [B, Lq, H]. Throws as the array operations do.
    mx::array forward(const mx::array& xq, const mx::array& xkv, int heads, int headDim) const;
};

// One linear layer per expert, stacked on a leading expert axis.
struct ExpertLinear {
    mx::array weight;  // dense: [E, in, out] float16, contiguous; quantized: packed [E, out, in · bits / 32]
    std::optional<mx::array> scales, biases;  // quantized only: [E, out, in / groupSize]
    mx::array bias;                           // [E, out] float16
    std::uint32_t bits = 0, groupSize = 0;
    bool quantized = false;

    // prefix + ".bias" (required), then ".weight" with ".scales" and ".biases"
    // when the scales exist. Errors: MissingHy3dWeight, MlxError.
    static base::Result<ExpertLinear> load(const WeightSource& src, std::string_view prefix,
                                           std::uint32_t inFeatures);
    // x [M, 1, in] through the experts expertIds [M], sorted so that equal
    // ids are adjacent → [M, out] (unit axes dropped). Throws as the array
    // operations do.
    mx::array gatherForward(const mx::array& x, const mx::array& expertIds) const;
};

struct MoeLayer {
    mx::array gate;  // [H, E] float16
    ExpertLinear fc1, fc2;
    Mlp shared;  // applied to every token
    std::uint32_t topK = 2;
};

// Each token through its topK most probable experts, weighted by their
// softmax probabilities (not renormalised), plus the shared expert:
// x [B, L, H] → [B, L, H]. Throws as the array operations do.
mx::array moeForward(const MoeLayer& moe, const mx::array& x);

struct DitSkip {
    MixedLinear linear;  // 2H → H
    mx::array normWeight, normBias;
};

struct DitBlock {
    mx::array norm1Weight, norm1Bias, norm2Weight, norm2Bias, norm3Weight, norm3Bias;  // float32
    DitAttn attn1;  // self-attention
    DitAttn attn2;  // cross-attention to the image tokens
    std::variant<Mlp, MoeLayer> ffn;
    std::optional<DitSkip> skip;  // the blocks after the middle one
};

struct Dit {
    MixedLinear xEmbedder;                     // embed_dim → H
    MixedLinear timeMlp1, timeMlp2;            // H → T → H
    std::vector<DitBlock> blocks;              // in evaluation order
    mx::array finalNormWeight, finalNormBias;  // float32
    MixedLinear finalLinear;                   // H → embed_dim
    Config config;

    // The velocity of latents xx [B, N, embed_dim] at time t in [0, 1] with
    // the image tokens ctx [B, Lc, context_dim] → [B, N, embed_dim]. Throws
    // as the array operations do.
    mx::array forward(const mx::array& xx, float t, const mx::array& ctx) const;
};

// The time token's input: sin(f_k · t) for k < H/2, then cos(f_k · t), with
// f_k = exp(−ln(10000) · k / (H/2)), computed in double precision; an odd H
// leaves its last entry 0.
std::vector<float> timestepVector(std::uint32_t hidden, float t);

// The transformer of <dir>/dit.safetensors: blocks from depth −
// num_moe_layers on are mixture-of-experts (none when that count exceeds the
// depth), with num_experts read from the tensors. Errors: BadHy3dConfig (an
// even depth, or one above 33), MissingHy3dWeight, MlxError.
base::Result<Dit> loadDit(const Config& config, std::string_view dir);

// The steps denoise takes: its time table has steps + 1 entries.
inline constexpr std::uint32_t kMinSteps = 2, kMaxSteps = 1000;

// The sampled latents [1, num_latents, embed_dim] float32 for the image
// tokens cond [1, Lc, context_dim]: Euler steps at t = j / (steps − 1) for j
// < steps − 1 from seeded normal noise, each one evaluation of the
// conditional and the zero-context halves as a batch of two, guided v =
// u + guidance · (c − u). Before each step the hooks (when given) are polled
// for a cancel and told "denoise" j + 1 of steps. Errors: BadSteps (outside
// kMinSteps to kMaxSteps; the detail is base::rangeRefusal's text), Cancelled,
// MlxError.
base::Result<mx::array> denoise(const Dit& dit, const mx::array& cond, std::uint32_t steps, std::uint64_t seed,
                                gen::ProgressHooks* hooks, float guidance);

}  // namespace hunyuan3d
