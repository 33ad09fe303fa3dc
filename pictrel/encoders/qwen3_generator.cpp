#include "encoders/qwen3_generator.h"

#include "encoders/klein_embeddings.h"
#include "encoders/text_patterns.h"

namespace qwen3_generator {
namespace {

using generate_parameters::GenerateParameters;
using generate_parameters::GenerationResult;

constexpr std::string_view kSystemBlock = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
constexpr std::string_view kNoThink = " /no_think";
constexpr std::string_view kAnswerOpener = "<|im_start|>assistant\n";

}  // namespace

std::string withoutEmptyThinkBlock(std::string_view text) {
    return text_patterns::trimmed(text_patterns::removeAll(text, R"(<think>\s*</think>\s*)"));
}

bool isQwenEndId(std::int32_t id) {
    return id == klein_embeddings::kImEndTokenId || id == klein_embeddings::kPadTokenId;
}

Qwen3Generator::Qwen3Generator(std::shared_ptr<const qwen3_model::Qwen3ForCausalLM> model,
                               std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

std::string Qwen3Generator::formatQwen3ChatTemplate(std::string_view userMessage, bool enableThinking) {
    std::string text(kSystemBlock);
    text += "<|im_start|>user\n";
    text += userMessage;
    if (!enableThinking) text += kNoThink;
    text += "<|im_end|>\n";
    text += kAnswerOpener;
    return text;
}

std::string Qwen3Generator::formatQwen3ChatMessages(const std::vector<Message>& messages, bool enableThinking) {
    std::string text;
    std::ptrdiff_t lastUser = -1;
    bool hasSystem = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto role = messages[i].find("role");
        if (role == messages[i].end()) continue;
        if (role->second == "system") hasSystem = true;
        if (role->second == "user") lastUser = static_cast<std::ptrdiff_t>(i);
    }
    if (!hasSystem) text += kSystemBlock;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto role = messages[i].find("role"), content = messages[i].find("content");
        if (role == messages[i].end() || content == messages[i].end()) continue;
        text += "<|im_start|>" + role->second + "\n" + content->second;
        if (!enableThinking && static_cast<std::ptrdiff_t>(i) == lastUser) text += kNoThink;
        text += "<|im_end|>\n";
    }
    text += kAnswerOpener;
    return text;
}

base::Result<GenerationResult> Qwen3Generator::run(std::string promptText, const GenerateParameters& p,
                                                   bool enableThinking, const TokenCallback& onPiece) const {
    auto result = token_loop::run(qwenSteps(model_, tokenizer_, std::move(promptText)), p, onPiece);
    if (result && !enableThinking) result->text = withoutEmptyThinkBlock(result->text);
    return result;
}

base::Result<GenerationResult> Qwen3Generator::generate(std::string_view prompt, const GenerateParameters& parameters,
                                                        bool enableThinking, const TokenCallback& onToken) const {
    return run(formatQwen3ChatTemplate(prompt, enableThinking), parameters, enableThinking, onToken);
}

base::Result<text_stream::TextStream> Qwen3Generator::generateStream(std::string_view prompt,
                                                                   const GenerateParameters& parameters,
                                                                   bool enableThinking) const {
    if (auto valid = generate_parameters::checkParameters(parameters); !valid) return std::unexpected(valid.error());
    return text_stream::TextStream::start(
        [generator = *this, text = std::string(prompt), parameters, enableThinking](const TokenCallback& push) {
            (void)generator.generate(text, parameters, enableThinking, push);
        });
}

base::Result<GenerationResult> Qwen3Generator::chat(const std::vector<Message>& messages,
                                                    const GenerateParameters& parameters, bool enableThinking,
                                                    bool stream, const TokenCallback& onToken) const {
    auto result = run(formatQwen3ChatMessages(messages, enableThinking), parameters, enableThinking,
                      stream ? onToken : TokenCallback{});
    if (result && !stream && onToken) onToken(result->text);
    return result;
}

}  // namespace qwen3_generator
