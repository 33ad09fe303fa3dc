#pragma once
// Layer-major prefill of a fresh CPU session: every position of the prompt
// through layer 0, then every position through layer 1, and so on, so each
// layer's weights are read once per prompt and every projection is one
// batched product over all positions. The cache is filled with the steps
// and in the position order of token-by-token decode; at the end the
// compressor slots of the unfinished window are reset as a fresh cache has
// them and the last position's logits are computed. Switches pick the
// attention path (the stage over all positions, or whole one-token layers)
// and the feed-forward path (expert-grouped chunks, or one token at a time,
// serially or on the pool); the default path leaves the cache and logits
// of token-by-token decode bit for bit. Standard error gets
// "keel: prefill layer i/n\r" per layer. Every fault ends the process.
#include <cstdint>
#include <optional>
#include <string>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_engine.h"

// logits (n_vocab) may be null; cache must be fresh; tokens is the whole
// prompt (not empty).
void prefill_layer_major_cpu(float* logits, const keel_engine* engine, const keel_weights* weights, kv_cache* cache,
                             const keel_tokens* tokens, const float* steer_dirs, float attn_steer_scale,
                             float ffn_steer_scale);

// KEEL_PREFILL_BATCH's value: a decimal number (leading blanks and a sign
// taken, trailing text ignored) from 1 to 4,095; otherwise 128.
std::uint32_t keel_prefill_batch(const std::optional<std::string>& text);
