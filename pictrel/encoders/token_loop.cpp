#include "encoders/token_loop.h"

#include <chrono>

#include "base/utf8.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace token_loop {
namespace {

using generate_parameters::GenerateParameters;
using generate_parameters::GenerationResult;

constexpr std::size_t kPieceTokens = 10;
constexpr int kClearEvery = 20;

// The logits of the last position of [1, L, V], as [V].
mx::array lastRow(const mx::array& logits) {
    const int length = logits.shape(1), vocab = logits.shape(2);
    return mx::reshape(mx::slice(logits, {0, length - 1, 0}, {1, length, vocab}), {vocab});
}

// A piece's text cut inside a character the next ids complete: it ends in
// the replacement a lossy decoder writes for the cut sequence, or in the
// sequence's first bytes from a decoder that keeps bytes.
bool endsMidCharacter(const std::string& text) {
    return text.ends_with("\xEF\xBF\xBD") || base::utf8IncompleteTail(text) > 0;
}

void mark(const std::function<void()>& hook) {
    if (hook) hook();
}

mx::array nextToken(const Steps& steps, const GenerateParameters& p, const mx::array& logits,
                    const std::vector<std::int32_t>& generated) {
    const mx::array row = lastRow(logits);
    return steps.sample ? steps.sample(row, generated) : generate_parameters::sampleToken(row, p, generated);
}

}  // namespace

base::Result<GenerationResult> run(const Steps& steps, const GenerateParameters& p, const TokenCallback& onPiece) {
    if (auto valid = generate_parameters::checkParameters(p); !valid) return std::unexpected(valid.error());
    const auto start = std::chrono::steady_clock::now();
    if (p.seed) mx::random::seed(*p.seed);
    const std::vector<std::int32_t> prompt = steps.encodePrompt();
    const int n = static_cast<int>(prompt.size());
    Forward forward = steps.startForward();
    mark(steps.prefillStarts);
    auto logits = forward(mx::array(prompt, {1, n}));
    if (!logits) return std::unexpected(logits.error());
    mx::eval(*logits);
    if (steps.prefillEnds) steps.prefillEnds(*logits);

    std::vector<std::int32_t> generated, pending;
    mx::array token = nextToken(steps, p, *logits, generated);
    bool stopped = false;
    for (int step = 1; step <= p.maxTokens; ++step) {
        mx::async_eval({token});
        const auto id = token.item<std::int32_t>();
        if (steps.isEnd(id)) break;
        generated.push_back(id);
        if (onPiece) {
            pending.push_back(id);
            if (pending.size() % kPieceTokens == 0) {
                // A piece cut inside a character waits for the next ten ids,
                // so the pieces join to the whole text.
                std::string piece = steps.decode(pending);
                if (!endsMidCharacter(piece)) {
                    if (!onPiece(piece)) {
                        stopped = true;
                        break;
                    }
                    pending.clear();
                }
            }
        }
        if (step == p.maxTokens) break;  // the token sampled after the last step would be discarded
        auto next = forward(mx::array(std::vector<std::int32_t>{id}, {1, 1}));
        if (!next) return std::unexpected(next.error());
        token = nextToken(steps, p, *next, generated);
        if (step % kClearEvery == 0) mx::clear_cache();
    }
    if (onPiece && !stopped && !pending.empty()) onPiece(steps.decode(pending));
    if (steps.generationEnds) steps.generationEnds(static_cast<std::int64_t>(generated.size()));
    GenerationResult result;
    result.totalTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.text = steps.decode(generated);
    forward = nullptr;
    mark(steps.cachesDropped);
    mx::clear_cache();
    result.promptTokens = n;
    result.generatedTokens = static_cast<std::int64_t>(generated.size());
    result.tokens = std::move(generated);
    result.tokensPerSecond =
        result.totalTime > 0 ? static_cast<double>(result.generatedTokens) / result.totalTime : 0.0;
    return result;
}

}  // namespace token_loop
