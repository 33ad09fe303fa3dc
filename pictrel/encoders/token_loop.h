#pragma once
// The token loop every text generator runs: prompt ids prefilled into fresh
// caches, then sampled token by token until an end id (never kept) or the
// token limit, with the text handed to a callback in pieces of 10 tokens,
// the buffer cache cleared every 20 steps and at the end. A piece whose
// text ends inside a character goes out with the next ten ids instead, so
// the pieces always join to the whole text. Each generator
// brings its model step, its decoding, its end ids and, optionally, marks
// around the phases.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "encoders/generate_parameters.h"
#include "encoders/kv_cache.h"
#include "mx/array.h"

namespace token_loop {

// Takes a piece of text; false stops the generation.
using TokenCallback = std::function<bool(const std::string&)>;

struct Steps {
    // The prompt's ids (tokenization included in the result's time).
    std::function<std::vector<std::int32_t>()> encodePrompt;
    // Ids [1, L] to logits [1, L, vocabulary], advancing the caches.
    std::function<base::Result<mx::array>(const mx::array& ids, std::vector<kv_cache::KVCache>* caches)> forward;
    std::function<std::vector<kv_cache::KVCache>()> createCache;
    std::function<std::string(const std::vector<std::int32_t>& ids)> decode;
    std::function<bool(std::int32_t id)> isEnd;
    // Optional marks: before the prefill, after it, and once the loop ended
    // (with the generated count).
    std::function<void()> prefillStarts, prefillEnds;
    std::function<void(std::int64_t)> generationEnds;
};

// Checks the parameters (negative token limits or context sizes fail with
// "invalidInput"), seeds the global random state when they carry a seed,
// encodes the prompt and generates after it. The result's time runs from
// the start of the call to the end of the loop, before the final decode of
// every generated id into its text. A failing model step is passed on.
base::Result<generate_parameters::GenerationResult> run(const Steps& steps,
                                                        const generate_parameters::GenerateParameters& parameters,
                                                        const TokenCallback& onPiece);

}  // namespace token_loop
