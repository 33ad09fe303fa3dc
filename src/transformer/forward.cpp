// One forward step of a loaded text model: the recorded decode step where
// it applies, else the forward of the model's stack (an encoder, the
// mixture-of-experts stack, the hybrid stack or the standard decoder).
#include "transformer/bert_encoder.h"
#include "transformer/dsv4_forward.h"
#include "transformer/gemma3_encoder.h"
#include "transformer/hybrid_forward.h"
#include "transformer/moe_forward.h"
#include "transformer/traced_decode.h"
#include "transformer/transformer.h"

namespace transformer {

base::Result<mx::array> Transformer::forwardWith(ForwardCtx& ctx, const mx::array& tokens) {
    if (dsv4) {
        if (!ctx.cache) return base::fail("InvalidArgument", "a DeepSeek-V4 step needs the sequence's cache");
        return forwardDsv4WithImpl(*ctx.cache, tokens, *dsv4, ctx.dsv4_state);
    }
    if (tracedDecodeApplies(*this, ctx, tokens)) return forwardTracedDecode(*this, ctx, tokens);
    return forwardFamilyWith(ctx, tokens);
}

base::Result<mx::array> Transformer::forwardFamilyWith(ForwardCtx& ctx, const mx::array& tokens) {
    // Encoders return the hidden states of every position instead of logits.
    if (bert) return forwardBertWith(*bert, ctx.encoder_mask, ctx.use_encoder_mask, tokens);
    if (config.bidirectional_attention) return forwardGemma3EncoderWith(*this, ctx, tokens);
    if (moe) return forwardMoeWith(*this, ctx, tokens);
    if (!hybrid_layers.empty()) return forwardHybridWith(*this, ctx, tokens);
    return forwardStandardWith(ctx, tokens);
}

}  // namespace transformer
