#pragma once
// Text generation with the language tower of Qwen3-VL: the prompt as the
// user turn of Qwen's markup with thinking always off, generated until
// 151645 or 151643 with a repetition window of 20 ids whatever the
// parameters say, and an empty reasoning block taken out of the answer.
#include <memory>
#include <string_view>

#include "base/error.h"
#include "encoders/generate_parameters.h"
#include "encoders/qwen3vl_model.h"
#include "encoders/token_loop.h"
#include "platform/tokenizer_loader.h"

namespace qwen3vl_generator {

using token_loop::TokenCallback;

// The generated ids the repetition penalty looks back over.
inline constexpr int kRepetitionWindow = 20;

class Qwen3VLGenerator {
public:
    Qwen3VLGenerator(std::shared_ptr<const qwen3vl_model::Qwen3VLForCausalLM> model,
                     std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer);

    // A negative token limit fails with "invalidInput"; the parameters' context
    // size is not used.
    base::Result<generate_parameters::GenerationResult> generate(std::string_view prompt,
                                                                 const generate_parameters::GenerateParameters& parameters,
                                                                 const TokenCallback& onToken = {}) const;

private:
    std::shared_ptr<const qwen3vl_model::Qwen3VLForCausalLM> model_;
    std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer_;
};

}  // namespace qwen3vl_generator
