#pragma once
// Block-diffusion text decoding ("diffusion_gemma" models). The prompt and
// every committed block are run causally into the KV cache; then a canvas of
// random tokens is denoised by the model's bidirectional decoder over a fixed
// number of steps: each step predicts every position, keeps the most
// confident ones within an entropy budget, re-randomises the rest and feeds
// its prediction back as a self-conditioning signal. When the steps are used
// up, or the prediction has been stable and confident long enough, the
// arg-max prediction is committed as the next block of text.
//
//   auto runner = diffusion::Runner::init(model, ctx, {.temperature = 0.7f, .budget = 256});
//   runner->encodeTokens(prompt);
//   while (auto canvas = runner->nextCanvas(); canvas && *canvas) publish((*canvas)->tokens);
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace diffusion {

// What a request asks of its runner.
struct Settings {
    float temperature = 0.0f;  // below 0.01 the candidates are the arg-max prediction
    std::uint32_t budget = 0;  // new tokens at most
    // With a seed, every canvas and every candidate draw takes a key derived
    // from it, so the request's reply is reproducible; a greedy request
    // without one takes the key of seed 0; otherwise the runtime's
    // process-wide random state draws.
    std::optional<std::uint64_t> seed;
    const std::atomic<bool>* cancel = nullptr;  // read before every denoising step
};

// One committed block: its tokens (the canvas length) and the denoising steps spent on it.
struct Canvas {
    std::vector<std::uint32_t> tokens;
    std::uint32_t steps = 0;
};

class Runner {
public:
    // The model and the forward context (whose cache receives the prompt and
    // the committed blocks) outlive the runner. The embedding table is
    // dequantized here once when it is quantized. Errors: MissingCache, MlxError.
    static base::Result<Runner> init(transformer::Transformer& model, transformer::ForwardCtx& ctx,
                                     const Settings& settings);

    // Runs the model causally over the tokens (chunks of at most 2048, the
    // vocabulary projection skipped), appending them to the cache. Errors:
    // those of the forward pass.
    base::Result<void> encodeTokens(std::span<const std::uint32_t> tokens);

    // Encodes the previous block, then denoises and commits the next one;
    // none once the budget is used up. The cache does not grow while a canvas
    // is denoised. Errors: Cancelled (the cancel flag was set before a step),
    // DiffusionRequiresMoeLayers, DiffusionWeightsMissing,
    // DiffusionCommitReadFailed, MlxError and those of the forward pass.
    base::Result<std::optional<Canvas>> nextCanvas();

    std::uint32_t generated = 0;    // tokens committed so far
    std::uint32_t canvases = 0;     // canvases started
    std::uint32_t steps = 0;        // denoising steps spent in total
    std::uint32_t cacheClears = 0;  // times the runtime's buffer cache was cleared

private:
    Runner() = default;

    struct Refined;
    std::optional<mx::array> nextKey();
    base::Result<mx::array> denoise(const mx::array& canvas, const std::optional<mx::array>& signal);
    base::Result<Refined> refine(mx::array& canvas, const mx::array& scaled, const mx::array& prediction, int V);
    base::Result<mx::array> selfConditioningSignal(const mx::array& scaled) const;
    base::Result<std::pair<mx::array, std::uint32_t>> denoiseCanvas(int L, int V);
    void clearCache();

    transformer::Transformer* model_ = nullptr;
    transformer::ForwardCtx* ctx_ = nullptr;
    mx::array table_;  // the embedding table [V, hidden], dequantized
    std::vector<std::uint32_t> pending_;  // the last committed block, not yet in the cache
    Settings settings_;
    std::optional<mx::array> key_;
};

// (1, n) int32 tokens drawn uniformly from 0 .. V − 1 (with `key`, or the
// process-wide random state).
mx::array randomCanvas(int n, int V, const std::optional<mx::array>& key = std::nullopt);
// The arg-max over the last axis as int32 ids.
mx::array argmaxTokens(const mx::array& logits);
// The mean of all elements, evaluated. Error: MlxError.
base::Result<float> meanScalar(const mx::array& a);
// The entropy of each row's softmax over the last axis (float32).
mx::array rowEntropy(const mx::array& logits);
// The commit rule over entropies [..., L]: a position is kept when the
// entropies of all more confident positions sum to at most `bound` (the most
// confident one always, for a bound that is not negative). Bool, same shape.
mx::array acceptMask(const mx::array& entropy, float bound);

}  // namespace diffusion
