#pragma once
// The Gemma-3 text stack run as a bidirectional encoder (embedding models
// whose configuration sets use_bidirectional_attention): the decoder's
// layers, norms, rotary settings and sliding/global layer kinds, but every
// position attends in both directions, sliding layers see a symmetric window
// and nothing is cached. Returns the final-normed hidden states of every
// position; pooling belongs to the caller.
//
//   transformer::ForwardCtx ctx;
//   ctx.encoder_mask = padding;  // optional additive mask, [B, 1, 1, T] or wider
//   ctx.use_encoder_mask = true;
//   auto hidden = transformer::forwardGemma3EncoderWith(model, ctx, tokens);  // [B, T] → [B, T, hidden]
#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace transformer {

// Hidden states [B, T, hidden_size] of tokens [B, T] (int32); positions start
// at 0 on every call. Only ctx.encoder_mask and ctx.use_encoder_mask are read;
// the model's KV cache is neither read nor written.
// Errors: InvalidTokens, InvalidTokenId, UnsupportedEncoderArch (a layer that
// reuses another layer's keys and values, a model without sandwich norms or
// without a token embedding table),
// OutOfMemory (the sliding-window table), MlxError, and those of the
// embedding and the projections.
base::Result<mx::array> forwardGemma3EncoderWith(Transformer& model, const ForwardCtx& ctx, const mx::array& tokens);

}  // namespace transformer
