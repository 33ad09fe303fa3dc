#pragma once
// The products of one position with several linears that read it (a layer's
// query, key and value projections; its gate and up projections) as one
// pass over their weights: one node instead of one per product. The sums and
// their rounding are those of each product on its own.
#include <span>
#include <vector>

#include "audio/tts_model.h"
#include "mx/array.h"

namespace tts {

// x [1, 1, K] times each linear, in order. One node when x is a 16-bit row
// and every linear a dense weight of its type without a bias, kept as the
// evaluated transpose of its [out, K] rows; otherwise a product each.
std::vector<mx::array> sharedInputProducts(const mx::array& x, std::span<const TtsLinear* const> linears);

}  // namespace tts
