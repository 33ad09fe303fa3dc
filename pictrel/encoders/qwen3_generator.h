#pragma once
// Text generation and chat with the Qwen3 model of the klein encoder: the
// prompt written in Qwen's turn markup ("<|im_start|>" role, content,
// "<|im_end|>") with the " /no_think" switch on the last user turn when
// thinking is off, encoded with the model folder's tokenizer, and generated
// until 151645 or 151643; with thinking off an empty reasoning block is
// taken out of the answer.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoders/generate_parameters.h"
#include "encoders/qwen3_model.h"
#include "encoders/text_stream.h"
#include "encoders/token_loop.h"
#include "platform/tokenizer_loader.h"

namespace qwen3_generator {

using token_loop::TokenCallback;
// "role" and "content".
using Message = std::map<std::string, std::string>;

// Every "<think>\s*</think>\s*" taken out, then white space and line breaks
// trimmed from both ends.
std::string withoutEmptyThinkBlock(std::string_view text);
// Generation stops on either id; neither enters the result.
bool isQwenEndId(std::int32_t id);

// The loop's steps for a Qwen model (Qwen3 or the Qwen3-VL tower): the
// prompt text through the folder tokenizer's plain encode, fresh caches, the
// plain decode and the two end ids.
template <class Model>
token_loop::Steps qwenSteps(std::shared_ptr<const Model> model,
                            std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer, std::string promptText) {
    token_loop::Steps steps;
    steps.encodePrompt = [tokenizer, promptText = std::move(promptText)] { return tokenizer->encode(promptText); };
    steps.startForward = [model] {
        return token_loop::forwardOverCaches(model->createCache(),
                                             [model](const mx::array& ids, std::vector<kv_cache::KVCache>* caches) {
                                                 return model->forward(ids, caches);
                                             });
    };
    steps.decode = [tokenizer](const std::vector<std::int32_t>& ids) { return tokenizer->decode(ids); };
    steps.isEnd = isQwenEndId;
    return steps;
}

class Qwen3Generator {
public:
    Qwen3Generator(std::shared_ptr<const qwen3_model::Qwen3ForCausalLM> model,
                   std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer);

    // The prompt as the one user turn after the default system block.
    // Negative token limits or context sizes fail with "invalidInput".
    base::Result<generate_parameters::GenerationResult> generate(std::string_view prompt,
                                                                 const generate_parameters::GenerateParameters& parameters,
                                                                 bool enableThinking,
                                                                 const TokenCallback& onToken = {}) const;
    // Checks the parameters as generate does, then generates on a thread of its own.
    base::Result<text_stream::TextStream> generateStream(std::string_view prompt,
                                                         const generate_parameters::GenerateParameters& parameters,
                                                         bool enableThinking) const;
    // With `stream` the callback gets the pieces; without it, the final text once.
    base::Result<generate_parameters::GenerationResult> chat(const std::vector<Message>& messages,
                                                             const generate_parameters::GenerateParameters& parameters,
                                                             bool enableThinking, bool stream,
                                                             const TokenCallback& onToken = {}) const;

    // The default system block, the user turn (with " /no_think" when
    // thinking is off) and the answer opener.
    static std::string formatQwen3ChatTemplate(std::string_view userMessage, bool enableThinking);
    // The default system block unless a message is a system one, then every
    // message with both keys as a turn, roles verbatim, the switch on the
    // last user turn when thinking is off, and the answer opener.
    static std::string formatQwen3ChatMessages(const std::vector<Message>& messages, bool enableThinking);

private:
    base::Result<generate_parameters::GenerationResult> run(std::string promptText,
                                                            const generate_parameters::GenerateParameters& parameters,
                                                            bool enableThinking, const TokenCallback& onPiece) const;

    std::shared_ptr<const qwen3_model::Qwen3ForCausalLM> model_;
    std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer_;
};

}  // namespace qwen3_generator
