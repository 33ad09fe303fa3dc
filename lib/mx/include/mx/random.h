#pragma once
// Counter-based random numbers. A key is a uint32 array of shape [2], a pure
// function of a 64-bit seed; a draw is a pure function of its key, shape and
// dtype, so it is identical across runs and thread counts. Draws without a
// key split the process-wide key (set by seed()). Every distribution starts
// from unit floats strictly inside (0, 1) with 23 bits of resolution, so
// normal and Gumbel values are always finite.
#include <cstdint>
#include <optional>
#include <vector>

#include "mx/array.h"

namespace mx::random {

array key(std::uint64_t seed);
void seed(std::uint64_t seed);
// num_splits new keys: shape [num_splits, 2].
array split(const array& key, int num_splits);
// Two new keys.
std::pair<array, array> split(const array& key);

// Raw random bits: uint32 (width 4), uint16 (2) or uint8 (1).
array bits(const Shape& shape, int width = 4, const std::optional<array>& key = std::nullopt);
// Uniform in [low, high); never high, even after rounding to dtype. The
// default range gives values strictly inside (0, 1).
array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt);
array uniform(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt);
array normal(const Shape& shape, Dtype dtype = float32, float loc = 0.0f, float scale = 1.0f,
             const std::optional<array>& key = std::nullopt);
// Integers in [low, high).
array randint(const array& low, const array& high, const Shape& shape, Dtype dtype = int32,
              const std::optional<array>& key = std::nullopt);
// True with probability p.
array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key = std::nullopt);
array bernoulli(const array& p, const std::optional<array>& key = std::nullopt);
// Samples indices from unnormalised log-probabilities along axis; the result
// drops that axis (one sample per distribution) or draws num_samples each.
array categorical(const array& logits, int axis = -1, const std::optional<array>& key = std::nullopt);
// One draw for each row (along the last axis) of each array of logits, with
// its own key: the draws categorical(logits[i], -1, keys[i]) gives, in order
// of the arrays and flattened, as one operation.
array categorical(const std::vector<array>& logits, const std::vector<std::optional<array>>& keys);
array categorical(const array& logits, int axis, int num_samples, const std::optional<array>& key = std::nullopt);
array gumbel(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt);

}  // namespace mx::random
