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

#include "models/memory_plan.h"

namespace api {

// The estimate itself is memory planning's.
using memory_plan::AttentionGeometry;
using memory_plan::AttentionInputs;
using memory_plan::attentionMemoryNeed;

// The refusal message when `need` exceeds what is left under the ceiling (logged as a warning), else none.
std::optional<std::string> attentionMemoryRefusal(std::uint64_t promptTokens, std::uint64_t need,
                                                  std::uint64_t activeBytes, std::uint64_t ceilingBytes);

// VANTOR_DSV4_PREFILL_SUB, read once (absent, unparsable or 0: 512).
std::uint64_t dsv4PrefillSubChunk();

}  // namespace api
