#include "encoders/mistral_generator.h"

#include <chrono>

#include "encoders/flux_profiler.h"
#include "encoders/token_loop.h"

namespace mistral_generator {
namespace {

using flux_profiler::FluxProfiler;
using generate_parameters::GenerateParameters;
using generate_parameters::GenerationResult;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

MistralGenerator::MistralGenerator(std::shared_ptr<const mistral_model::MistralForCausalLM> model,
                                   std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

std::string MistralGenerator::timedDecode(const std::vector<std::int32_t>& ids, FluxProfiler& profiler) const {
    const auto start = std::chrono::steady_clock::now();
    std::string text = tokenizer_->decode(ids, true);
    profiler.addDecodingTime(secondsSince(start));
    return text;
}

base::Result<GenerationResult> MistralGenerator::run(const std::vector<tekken_tokenizer::Message>& messages,
                                                     const GenerateParameters& p, const TokenCallback& onPiece) const {
    const std::shared_ptr<FluxProfiler> held = FluxProfiler::shared();
    FluxProfiler& profiler = *held;
    token_loop::Steps steps;
    steps.encodePrompt = [&] {
        profiler.startTokenization();
        std::vector<std::int32_t> prompt = tokenizer_->encodeChatMessages(messages);
        profiler.endTokenization(static_cast<std::int64_t>(prompt.size()));
        return prompt;
    };
    steps.startForward = [this] {
        return token_loop::forwardOverCaches(model_->createCache(),
                                             [this](const mx::array& ids, std::vector<kv_cache::KVCache>* caches) {
                                                 return model_->forward(ids, caches);
                                             });
    };
    steps.decode = [&](const std::vector<std::int32_t>& ids) { return timedDecode(ids, profiler); };
    steps.isEnd = [this](std::int32_t id) { return id == tokenizer_->eosTokenId; };
    steps.prefillStarts = [&] { profiler.startPrefill(); };
    steps.prefillEnds = [&](const mx::array&) {
        profiler.endPrefill();
        profiler.startGeneration();
    };
    steps.generationEnds = [&](std::int64_t count) { profiler.endGeneration(count); };
    return token_loop::run(steps, p, onPiece);
}

base::Result<GenerationResult> MistralGenerator::generate(std::string_view prompt, const GenerateParameters& parameters,
                                                          const TokenCallback& onToken) const {
    return run({{{"role", "user"}, {"content", std::string(prompt)}}}, parameters, onToken);
}

base::Result<GenerationResult> MistralGenerator::chat(const std::vector<tekken_tokenizer::Message>& messages,
                                                      const GenerateParameters& parameters, bool stream,
                                                      const TokenCallback& onToken) const {
    auto result = run(messages, parameters, stream ? onToken : TokenCallback{});
    if (result && !stream && onToken) onToken(result->text);
    return result;
}

base::Result<text_stream::TextStream> MistralGenerator::generateStream(std::string_view prompt,
                                                                      const GenerateParameters& parameters) const {
    if (auto valid = generate_parameters::checkParameters(parameters); !valid) return std::unexpected(valid.error());
    return text_stream::TextStream::start(
        [generator = *this, text = std::string(prompt), parameters](const TokenCallback& push) {
            (void)generator.generate(text, parameters, push);
        });
}

}  // namespace mistral_generator
