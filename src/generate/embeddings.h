#pragma once
// Sentence embeddings: tokenized inputs are grouped into padded batches, run
// through the model to their final hidden states, pooled per the model's
// pooling setting, passed through its optional dense projections and
// L2-normalised. One vector per input, in input order.
//
//   auto vectors = generate::computeEmbeddingsBatch(model, inputs);
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace generate {

inline constexpr std::size_t kMaxBatchInputs = 64;
inline constexpr std::uint64_t kMaxBatchTokens = 32768;

// A run of consecutive inputs that form one batch.
struct BatchRange {
    std::size_t start = 0;
    std::size_t count = 0;
    bool operator==(const BatchRange&) const = default;
};

// Groups inputs in order: at most 64 per batch and (inputs × longest length)
// at most 32,768 tokens; a batch's first input is always taken.
std::vector<BatchRange> planEmbeddingBatches(std::span<const std::vector<std::uint32_t>> inputs);

// k inputs right-padded with id 0 to the longest length T.
struct PaddedBatch {
    std::vector<std::uint32_t> ids;      // k × T
    std::vector<std::uint64_t> lengths;  // k
    std::uint64_t T = 0;
};

PaddedBatch padBatch(std::span<const std::vector<std::uint32_t>> inputs);

// Each row of rows (k, H) divided by max(its Euclidean norm, 1e-12), copied
// out as float32. Error: MlxError.
base::Result<std::vector<std::vector<float>>> l2NormalizeRows(const mx::array& rows);

// The embeddings of `inputs` with the model's own scratch sequence state,
// which is reset before every batch. Errors: EmptyInput (a batch whose
// inputs are all empty), MlxError and those of the forward pass.
base::Result<std::vector<std::vector<float>>> computeEmbeddingsBatch(transformer::Transformer& model,
                                                                     std::span<const std::vector<std::uint32_t>> inputs);

}  // namespace generate
