// Splicing multimodal feature rows into the token embeddings: the j-th
// placeholder token of the step (row-major over [B, T]) receives feature row
// j, entirely with array operations.
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace transformer {

base::Result<mx::array> Transformer::applyVisionEmbeddingsWith(const ForwardCtx& ctx, const mx::array& embeddings,
                                                               const mx::array& tokens) const {
    const std::uint32_t image_id = config.image_token_id, audio_id = config.audio_token_id;
    if (embeddings.shape(1) < 2 || !ctx.has_vision_embeds || !ctx.vision_embeds.valid() || image_id == 0)
        return embeddings;
    return mx::capture([&] {
        const int B = embeddings.shape(0), T = embeddings.shape(1), C = embeddings.shape(2);
        mx::array ids = mx::astype(tokens, mx::int32);
        mx::array mask = mx::equal(ids, mx::array(static_cast<std::int32_t>(image_id)));
        if (audio_id != 0) mask = mx::logical_or(mask, mx::equal(ids, mx::array(static_cast<std::int32_t>(audio_id))));
        // Every placeholder sets C consecutive elements, so the running count
        // of set elements indexes the flattened features.
        mx::array flat_mask = mx::flatten(mx::broadcast_to(mx::reshape(mask, {B, T, 1}), {B, T, C}));
        mx::array index = mx::subtract(mx::cumsum(mx::astype(flat_mask, mx::int32), 0), mx::array(1));
        mx::array features = mx::flatten(ctx.vision_embeds);
        index = mx::remainder(index, mx::array(static_cast<std::int32_t>(features.size())));
        mx::array gathered = mx::astype(mx::take(features, index, 0), mx::bfloat16);
        return mx::reshape(mx::where(flat_mask, gathered, mx::flatten(embeddings)), {B, T, C});
    });
}

}  // namespace transformer
