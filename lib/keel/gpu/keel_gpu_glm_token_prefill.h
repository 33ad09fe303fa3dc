#pragma once
// Token-major prefill of a GLM chunk: every token through the one-token
// forward in turn, the head on the last only. A streaming graph takes it
// for short chunks, where mapping each layer once a token costs less than
// batching a chunk whose routed experts must all be read.
#include <cstdint>

struct keel_engine;
struct keel_gpu_glm_graph;
struct keel_weights;

// The progress hook: (context, label, done, total); its result is not read.
using keel_gpu_glm_progress_fn = int (*)(void* context, const char* label, std::uint64_t done, std::uint64_t total);

// The largest chunk taken token by token: KEEL_METAL_GLM_STREAMING_TOKEN_PREFILL_MAX
// when set and non-empty, else KEEL_GLM_STREAMING_TOKEN_PREFILL_MAX when set
// and non-empty, else 64; a value that is not a count gives 64, 0 never.
std::uint32_t keel_gpu_glm_streaming_token_prefill_max_tokens();
// Whether `tokens` tokens from `pos` go token by token: the graph streams,
// the chunk is not empty and at most the limit, the strict option is off,
// neither KEEL_GLM_DISABLE_STREAMING_TOKEN_PREFILL nor
// KEEL_METAL_GLM_DISABLE_STREAMING_TOKEN_PREFILL is set, and the chunk ends
// within the work cap.
bool keel_gpu_glm_use_streaming_token_prefill(const keel_gpu_glm_graph* graph, std::uint32_t pos, std::uint32_t tokens);

// Runs `count` tokens at pos, pos + 1, ..., the logits of the last into
// `logits` when given. With `progress` and a non-zero `total`, after each
// token the index grows by one and the hook hears ("prefill_display",
// base + min(index, total - 1), base + total): the count never reaches the
// total here. False without a model, weights, tokens or count, or at the
// first token that fails (the earlier tokens stay in the caches).
bool keel_gpu_glm_prefill_token_major(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights,
                                      const std::int32_t* tokens, std::uint32_t pos, std::uint32_t count, float* logits,
                                      keel_gpu_glm_progress_fn progress, void* context, std::uint64_t base, std::uint64_t index,
                                      std::uint64_t total);
