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

TextStream::~TextStream() {
    if (worker_.joinable()) worker_.join();
}

std::optional<std::string> TextStream::next() {
    std::unique_lock<std::mutex> hold(queue_->lock);
    queue_->changed.wait(hold, [&] { return !queue_->pieces.empty() || queue_->finished; });
    if (queue_->pieces.empty()) return std::nullopt;
    std::string piece = std::move(queue_->pieces.front());
    queue_->pieces.pop_front();
    return piece;
}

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
    steps.forward = [this](const mx::array& ids, std::vector<kv_cache::KVCache>* caches) {
        return model_->forward(ids, caches);
    };
    steps.createCache = [this] { return model_->createCache(); };
    steps.decode = [&](const std::vector<std::int32_t>& ids) { return timedDecode(ids, profiler); };
    steps.isEnd = [this](std::int32_t id) { return id == tokenizer_->eosTokenId; };
    steps.prefillStarts = [&] { profiler.startPrefill(); };
    steps.prefillEnds = [&] {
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

base::Result<TextStream> MistralGenerator::generateStream(std::string_view prompt,
                                                         const GenerateParameters& parameters) const {
    if (auto valid = generate_parameters::checkParameters(parameters); !valid) return std::unexpected(valid.error());
    auto queue = std::make_shared<TextStream::Queue>();
    TextStream stream(queue);
    stream.worker_ = std::thread([generator = *this, text = std::string(prompt), parameters, queue] {
        auto push = [&](const std::string& piece) {
            const std::lock_guard<std::mutex> hold(queue->lock);
            queue->pieces.push_back(piece);
            queue->changed.notify_all();
            return true;
        };
        // With checked parameters the generation itself cannot fail.
        (void)generator.generate(text, parameters, push);
        const std::lock_guard<std::mutex> hold(queue->lock);
        queue->finished = true;
        queue->changed.notify_all();
    });
    return stream;
}

}  // namespace mistral_generator
