#pragma once
// The token stream of a request on a block-diffusion text model: the prompt
// is encoded when the stream starts, and each step hands out one committed
// canvas, cut at the first stop id or at the token budget.
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "scheduler/engine.h"
#include "transformer/transformer.h"

namespace generate {

// The model outlives the stream; `stops` are the ids that end the reply.
// Errors: those of encoding the prompt.
base::Result<std::unique_ptr<scheduler::TokenStream>> startDiffusionStream(transformer::Transformer& model,
                                                                           kv::KVCache cache,
                                                                           std::span<const std::uint32_t> prompt,
                                                                           std::span<const std::uint32_t> stops,
                                                                           const scheduler::StreamRequest& request);

}  // namespace generate
