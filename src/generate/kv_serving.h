#pragma once
// How a request slot's KV cache is stored and read: the server-wide choice
// (--kv-quant, --kv-attn-mode) and a request's own overrides ("kv_quant",
// "kv_attn_mode").
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kv/kv_cache.h"
#include "scheduler/engine.h"

namespace generate {

enum class KvAttnMode : std::uint8_t { dense = 0, fused = 1, automatic = 2 };

// Prompts from this many tokens read an affine cache in place under "auto".
inline constexpr std::size_t kAutoFusedPromptTokens = 8192;

struct KvServing {
    kv_quant::Options quant;
    KvAttnMode mode = KvAttnMode::automatic;
};

// A request's overrides; absent fields take the server's.
using KvRequest = scheduler::KvOverride;

// The cache options of a slot.
kv_quant::Options slotKvOptions(const KvServing& server, const KvRequest& request);
// Whether attention may read the slot's quantized cache in place: the
// request's explicit choice, else dense off, fused on, auto on exactly from
// 8,192 prompt tokens with the affine scheme in force.
bool fusedKvAttention(const KvServing& server, const KvRequest& request, std::size_t prompt_tokens);

}  // namespace generate
