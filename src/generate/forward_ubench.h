#pragma once
// The loader's decode-forward micro-benchmark (VANTOR_DECODE_FWD_UBENCH): one-
// token forwards on the model's own cache, timed with and without the head,
// then the model's projection bench. Diagnostics only: nothing fails the load.
#include <cstdint>
#include <optional>
#include <string>

#include "transformer/transformer.h"

namespace generate {

// The switch's forward count: a decimal number above 0, else none.
std::optional<std::uint32_t> forwardUbenchCount(const std::optional<std::string>& text);

// Three untimed and n timed decode forwards, each evaluated, logged as
// "[fwd-ubench] <n> decode forwards, eval-per-step: ..."; again without the
// head; then diagProjBench, "[fwd-ubench] done" and the model's cache reset.
void runForwardUbench(transformer::Transformer& model, std::uint32_t n);

}  // namespace generate
