#pragma once
// The token loop every text generator runs: prompt ids prefilled into fresh
// caches, then sampled token by token until an end id (never kept) or the
// token limit, with the text handed to a callback in pieces of 10 tokens,
// the buffer cache cleared every 20 steps and at the end. A piece whose
// text ends inside a character goes out with the next ten ids instead, so
// the pieces always join to the whole text. Each generator brings its model
// step over caches of its own kind, its decoding, its end ids and,
// optionally, its own sampler and marks around the phases.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "encoders/generate_parameters.h"
#include "mx/array.h"

namespace token_loop {

// Takes a piece of text; false stops the generation.
using TokenCallback = std::function<bool(const std::string&)>;

// Ids [1, L] to logits [1, L, vocabulary], advancing the caches it holds.
using Forward = std::function<base::Result<mx::array>(const mx::array& ids)>;

// The model step over fresh caches held by the step itself: made once a
// run has encoded its prompt, dropped with its caches once the loop ended.
template <class Cache, class Model>
Forward forwardOverCaches(std::vector<Cache> caches, Model model) {
    return [caches = std::move(caches), model = std::move(model)](const mx::array& ids) mutable {
        return model(ids, &caches);
    };
}

struct Steps {
    // The prompt's ids (tokenization included in the result's time).
    std::function<std::vector<std::int32_t>()> encodePrompt;
    // A model step over fresh caches (forwardOverCaches), made for each run.
    std::function<Forward()> startForward;
    std::function<std::string(const std::vector<std::int32_t>& ids)> decode;
    std::function<bool(std::int32_t id)> isEnd;
    // Optional: the next id from the last position's logits [V] and the ids
    // generated so far, unevaluated; generate_parameters::sampleToken with
    // the run's parameters when empty.
    std::function<mx::array(const mx::array& logits, const std::vector<std::int32_t>& generated)> sample;
    // Optional marks: before the prefill, after it (with its evaluated
    // logits), once the loop ended (with the generated count) and once the
    // caches were dropped, before the buffer cache is cleared.
    std::function<void()> prefillStarts;
    std::function<void(const mx::array& logits)> prefillEnds;
    std::function<void(std::int64_t)> generationEnds;
    std::function<void()> cachesDropped;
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
