#pragma once
// Before prefill on the array-runtime path: an estimate of the memory the
// prompt's attention needs (KV cache, attention scores, working buffers and a
// 25 % margin), compared with what is left under the memory ceiling. A prompt
// that does not fit is refused with a client error instead of failing deep in
// the inference thread. Engines that plan their own memory (llama.cpp, keel)
// are never refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// What the estimate reads of a model configuration.
struct AttentionGeometry {
    std::uint64_t heads = 0;        // H
    std::uint64_t layers = 0;       // L
    std::uint64_t kvHeads = 0;      // K
    std::uint64_t headDim = 0;      // D
    std::uint64_t hidden = 0;
    std::uint64_t intermediate = 0;
    std::uint64_t moeIntermediate = 0;
    std::uint64_t sharedExpertIntermediate = 0;
    std::uint64_t expertsPerToken = 0;
    std::uint64_t slidingWindow = 0;
    std::uint64_t indexTopK = 0;
    std::vector<std::uint8_t> compressRatios;  // per layer, DeepSeek-V4 only
    bool deepseekV4 = false;
    bool widenFeedForward = false;
};

struct AttentionInputs {
    std::uint64_t promptTokens = 0;     // n
    std::uint32_t kvBits = 16;          // 16: unquantized
    std::uint64_t prefillChunk = 0;     // tokens per prefill chunk
    bool scoresMaterialized = true;     // head dimension 256: false while the fused causal kernel runs
    std::uint64_t dsv4SubChunk = 512;   // VANTOR_DSV4_PREFILL_SUB
};

// Estimated bytes, margin included.
std::uint64_t attentionMemoryNeed(const AttentionGeometry& g, const AttentionInputs& in);

// The refusal message when `need` exceeds what is left under the ceiling (logged as a warning), else none.
std::optional<std::string> attentionMemoryRefusal(std::uint64_t promptTokens, std::uint64_t need,
                                                  std::uint64_t activeBytes, std::uint64_t ceilingBytes);

// VANTOR_DSV4_PREFILL_SUB, read once (absent, unparsable or 0: 512).
std::uint64_t dsv4PrefillSubChunk();

}  // namespace api
