#include "transformer/diffusion_attention.h"

#include <optional>

#include "kv/kv_cache.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/family_layers.h"

namespace transformer {
namespace {

// The first cached position a canvas round attends to: 0, or L − W + 1 on a
// local layer with the sliding window on (W ≥ 2) that holds at least W positions.
std::uint64_t firstKept(const model::ModelConfig& c, std::uint32_t layer, std::uint64_t stored) {
    const std::uint32_t W = c.sliding_window;
    if (layerIsGlobal(c, layer) || !c.sliding_window_enabled || W < 2 || stored < W) return 0;
    return stored - W + 1;
}

}  // namespace

base::Result<mx::array> diffusionDecoderAttn(Transformer& model, const ForwardCtx& ctx, const mx::array& x,
                                             const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset) {
    if (!ctx.cache) return base::fail("MissingCache", "the canvas attention reads the context from a cache");
    const model::ModelConfig& c = model.config;
    const int B = x.shape(0), T = x.shape(1), H = static_cast<int>(c.num_attention_heads);
    auto heads = gemma4AttnHeads(model, ctx, x, attn, layer, offset);
    if (!heads) return std::unexpected(heads.error());

    const std::uint64_t stored = layer < ctx.cache->layers.size() ? ctx.cache->layers[layer].len : 0;
    std::optional<kv::DenseKVView> context;
    if (stored != 0) {
        auto view = ctx.cache->denseViewFrom(layer, firstKept(c, layer, stored));
        if (!view) return std::unexpected(view.error());
        context = std::move(*view);
    }
    auto out = mx::capture([&] {
        mx::array k = heads->k, v = heads->v;
        if (context) {
            k = mx::concatenate({mx::astype(context->keys, k.dtype()), k}, 2);
            v = mx::concatenate({mx::astype(context->values, v.dtype()), v}, 2);
        }
        // The q and k norms stand in for 1/sqrt(D).
        mx::array o = mx::fast::scaled_dot_product_attention(heads->q, k, v, 1.0f);
        return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, T, H * heads->D});
    });
    if (context) context->deinit();
    if (!out) return out;
    return applyProjection(model, *out, attn.o_proj);
}

}  // namespace transformer
