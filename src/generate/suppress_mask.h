#pragma once
// The reserved-token suppression mask of a loaded model: the special tokens
// that the chat template never writes and that do not end a turn must never
// be sampled. Derived once per model at load time; read-only afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mx/array.h"
#include "tokenizer/tokenizer.h"

namespace generate {

// A boolean [vocabSize] array (true: never sample), or nothing when the
// switch VANTOR_SUPPRESS_RESERVED begins with "0", the template is empty or no
// special token is flagged. Logs what it did.
std::optional<mx::array> installSuppressMask(const tokenizer::Tokenizer& tokenizer, std::string_view chatTemplate,
                                             std::span<const std::uint32_t> eosIds, std::uint32_t vocabSize);

}  // namespace generate
