#pragma once
// The building blocks of the Qwen3-TTS talker and code predictor: embedding
// lookups, the dense or quantized linear layer, the text projection, the
// fused-or-plain residual add and norm, the Qwen3 decoder layer with a
// key/value cache, the stacks with and without the cache, and the codec
// embedding sum of a frame. Everything records array operations lazily;
// failures (MlxError, or a fused kernel's error) are thrown as
// transformer::StepFailure or the array runtime's exceptions and turned into
// results by transformer::guarded at the generator's boundary.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/tts_model.h"
#include "kv/kv_cache.h"
#include "mx/array.h"

namespace tts {

struct StackConfig {
    std::optional<mx::array> epsArray;  // present: the fused add-and-norm may run
    std::uint32_t hidden = 0, heads = 0, kvHeads = 0, headDim = 0;
    float eps = 1e-6f, ropeTheta = 10'000.0f;
    bool plainOps = false;  // only plain array operations (inside a compiled graph)
};

StackConfig talkerStack(const TtsModel& model);
StackConfig predictorStack(const TtsModel& model);

// Keys and values of one stack: per layer a [1, kv heads, capacity,
// head_dim] buffer that each step writes its positions into in place,
// grown in steps of 256 positions.
struct StackCache {
    kv::KVCache kv;

    explicit StackCache(std::size_t layers) { kv.layers.resize(layers); }
    // Positions cached so far.
    std::uint64_t position() const { return kv.offset; }
    // Back to no positions, the buffers kept for the next sequence to write over.
    void rewind();
};

// Table rows of host ids as [1, n, width].
mx::array embed(const mx::array& table, std::span<const std::uint32_t> ids);
// The row of a one-element int32 id array as [1, 1, width].
mx::array embedIdArr(const mx::array& table, const mx::array& id);
mx::array linearForward(const TtsLinear& linear, const mx::array& x);
// fc2(silu(fc1(text embedding of the ids))): [1, n, talker hidden].
mx::array projectText(const TtsModel& model, std::span<const std::uint32_t> ids);

struct SumNorm {
    mx::array sum, normed;
};
// (x + y, rms_norm(x + y) × weight).
SumNorm addRmsNorm(const mx::array& x, const mx::array& y, const mx::array& weight, const StackConfig& config);

// Layer `index` over x [1, T, hidden] at position `offset`, its keys and
// values appended to the cache; `angles` is the rotary row of a one-position step.
mx::array qwenLayerCached(const mx::array& x, const QwenLayer& layer, const StackConfig& config, StackCache& cache,
                          std::uint32_t index, std::uint64_t offset, const std::optional<mx::array>& angles);
// Every layer with the cache, then the final norm; the cache advances by T.
mx::array qwenStackCached(const mx::array& x, const std::vector<QwenLayer>& layers, const mx::array& norm,
                          const StackConfig& config, StackCache& cache);
// Every layer over a whole short sequence from position 0 (causal), then the final norm.
mx::array qwenStackForward(const mx::array& x, const std::vector<QwenLayer>& layers, const mx::array& norm,
                           const StackConfig& config);

// The talker codec embedding of code 0 plus predictor table g − 1 at code g
// for each later group: [1, 1, talker hidden].
mx::array sumCodecEmbedsLazy(const TtsModel& model, const std::vector<mx::array>& codes);

}  // namespace tts
