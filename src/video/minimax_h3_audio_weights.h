#pragma once
// The audio autoencoder's tensor lookups and layers, shared by its encoder
// and decoder. They record into the graph being built and throw: a missing
// tensor as MissingTensor (after its line), anything else as the array
// operations do; run() turns both into the module's errors.
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace minimax_h3_audio {

struct MissingTensor : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A tensor whose input width is not that of what it is applied to; what()
// is weight_map's "tensor <name> has shape [..]; the layer takes [..]".
struct MisshapenTensor : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The named tensor (borrowed), required to be `rank`-D with dimension `dim`
// equal to `size`; absent: MissingTensor, otherwise shaped: MisshapenTensor.
const mx::array& requiredFitting(const weight_map::WeightMap& map, std::string_view name, int rank, int dim,
                                 int size);

// The named tensor (borrowed); absent: its line, then MissingTensor.
const mx::array& required(const weight_map::WeightMap& map, std::string_view name);
// <prefix>.bias when present.
const mx::array* optionalBias(const weight_map::WeightMap& map, std::string_view prefix);

// The convolution under `prefix` (its [out, in, K] weight transposed to
// [out, K, in], its optional bias), groups 1; `in` must be x's channels.
mx::array conv(const weight_map::WeightMap& map, std::string_view prefix, const mx::array& x, int stride,
               int padding, int dilation);
// The transposed convolution under `prefix` ([in, out, K] to [out, K, in]),
// `in` x's channels.
mx::array convTranspose(const weight_map::WeightMap& map, std::string_view prefix, const mx::array& x, int stride,
                        int padding);
// The anti-aliased SnakeBeta with the four arrays under `prefix`.
mx::array actAt(const weight_map::WeightMap& map, std::string_view prefix, const mx::array& x);
// The value of a ltx_audio result, or its error thrown.
mx::array valueOf(base::Result<mx::array> result);

// fn() with MissingTensor as MissingMiniMaxH3AudioWeight, MisshapenTensor as
// WeightShapeMismatch and other failures as MlxError.
template <class F>
base::Result<mx::array> run(F&& fn) {
    try {
        return fn();
    } catch (const MissingTensor& missing) {
        return base::fail("MissingMiniMaxH3AudioWeight", missing.what());
    } catch (const MisshapenTensor& misshapen) {
        return base::fail("WeightShapeMismatch", misshapen.what());
    } catch (const std::exception& e) {
        return base::fail("MlxError", e.what());
    }
}

}  // namespace minimax_h3_audio
