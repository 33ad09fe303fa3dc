#pragma once
// One forward step of a hybrid state-space model ("lfm2", "nemotron_h"):
// prefill or decode of a batch of new tokens against the sequence's KV cache
// (attention layers) and recurrent state table (convolution and Mamba-2
// layers).
#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace transformer {

// tokens [B, T] → logits [B, T, vocab], or the final-normed hidden states
// while the model's return-hidden-states switch is on. The context's token
// position (the model's own when the context gives none) advances by T once
// every layer has run. Errors: MissingCache, InvalidTokens, InvalidTokenId,
// MlxError and those of the layers.
base::Result<mx::array> forwardHybridWith(Transformer& model, ForwardCtx& ctx, const mx::array& tokens);

}  // namespace transformer
