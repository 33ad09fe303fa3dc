#pragma once
// Text generation with the Mistral model: a prompt or a chat laid out with
// the Tekken tokenizer's ids, prefilled into fresh caches, then sampled token
// by token until the end id or the token limit, with the text handed to a
// callback in pieces of 10 tokens; and the same as a stream of pieces.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoders/flux_profiler.h"
#include "encoders/generate_parameters.h"
#include "encoders/mistral_model.h"
#include "encoders/tekken_tokenizer.h"
#include "encoders/text_stream.h"
#include "encoders/token_loop.h"

namespace mistral_generator {

// Takes a piece of text; false stops the generation.
using token_loop::TokenCallback;

class MistralGenerator {
public:
    MistralGenerator(std::shared_ptr<const mistral_model::MistralForCausalLM> model,
                     std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer);

    // The prompt as one user message. Negative token limits or context
    // sizes fail with "invalidInput".
    base::Result<generate_parameters::GenerationResult> generate(std::string_view prompt,
                                                                 const generate_parameters::GenerateParameters& parameters,
                                                                 const TokenCallback& onToken = {}) const;
    // With `stream` the callback gets the pieces; without it, the whole text
    // once at the end.
    base::Result<generate_parameters::GenerationResult> chat(const std::vector<tekken_tokenizer::Message>& messages,
                                                             const generate_parameters::GenerateParameters& parameters,
                                                             bool stream, const TokenCallback& onToken = {}) const;
    // Checks the parameters as generate does, then generates on a thread of its own.
    base::Result<text_stream::TextStream> generateStream(std::string_view prompt,
                                                         const generate_parameters::GenerateParameters& parameters) const;

private:
    base::Result<generate_parameters::GenerationResult> run(const std::vector<tekken_tokenizer::Message>& messages,
                                                            const generate_parameters::GenerateParameters& parameters,
                                                            const TokenCallback& onPiece) const;
    std::string timedDecode(const std::vector<std::int32_t>& ids, flux_profiler::FluxProfiler& profiler) const;

    std::shared_ptr<const mistral_model::MistralForCausalLM> model_;
    std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer_;
};

}  // namespace mistral_generator
