#include "encoders/qwen3vl_generator.h"

#include "encoders/qwen3_generator.h"

namespace qwen3vl_generator {

using generate_parameters::GenerateParameters;
using generate_parameters::GenerationResult;

Qwen3VLGenerator::Qwen3VLGenerator(std::shared_ptr<const qwen3vl_model::Qwen3VLForCausalLM> model,
                                   std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

base::Result<GenerationResult> Qwen3VLGenerator::generate(std::string_view prompt, const GenerateParameters& parameters,
                                                          const TokenCallback& onToken) const {
    GenerateParameters p = parameters;
    p.repetitionContextSize = kRepetitionWindow;
    auto result = token_loop::run(
        qwen3_generator::qwenSteps(model_, tokenizer_,
                                   qwen3_generator::Qwen3Generator::formatQwen3ChatTemplate(prompt, false)),
        p, onToken);
    if (result) result->text = qwen3_generator::withoutEmptyThinkBlock(result->text);
    return result;
}

}  // namespace qwen3vl_generator
