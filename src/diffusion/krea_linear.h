#pragma once
// Krea's linear layers and weight lookup. A pack mixes precisions layer by
// layer: a linear whose file carries quantization scales stays packed (its
// bits and group size follow from the packed width and the input width the
// caller gives), any other is held as a dense bfloat16 [in, out] matrix. The
// product itself is the shared linear core. Every tensor is taken from a
// weight map with ownWeight, which logs a missing name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diffusion/linear.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace krea {

// Dense (bits 0, weightTransposed) or affine-quantized, with up to 8 LoRA parts;
// its input is cast to bfloat16 (the product and the LoRA deltas read it so).
using MixedLinear = diffusion::Linear;

// A new reference to the named tensor. Error: MissingKreaWeight (after the
// line "[krea] MISSING WEIGHT: <name>" at the error level).
base::Result<mx::array> ownWeight(const weight_map::WeightMap& map, std::string_view name);

// The norm weight stored as an offset from one: 1 + w (float32 one), as bfloat16.
base::Result<mx::array> kreaNorm(const weight_map::WeightMap& map, std::string_view name);

// The linear `name` of input width `in`: when <name>.scales exists the
// layer is quantized (<name>.weight and <name>.biases required; bits =
// packed columns · 32 / in, group = in / scale columns, 0 for a zero
// divisor); otherwise <name>.weight [out, in] becomes a contiguous bfloat16
// [in, out]. <name>.bias is optional and kept as stored. Inputs are cast to
// bfloat16. Nothing is evaluated. Errors: MissingKreaWeight, MlxError.
base::Result<MixedLinear> loadMixedLinear(const weight_map::WeightMap& map, std::string_view name, std::uint32_t in);

// x[..., start:stop, ...] along `axis`, every other axis whole.
mx::array sliceAxis(const mx::array& x, int axis, int start, int stop);

// Takes a loader's tensors in order and keeps the first failure: once one
// has failed, later ones do nothing (and log nothing), so the error names
// the first missing tensor of the loader's order. Linears and norms are
// checked against the geometry the loader gives (weight_map's checks: a
// mismatch is WeightShapeMismatch naming the tensor and both shapes).
class Taker {
public:
    explicit Taker(const weight_map::WeightMap& map) : map_(map) {}

    // The tensor as stored, or cast when a type is given.
    void array(const std::string& name, mx::array& into, std::optional<mx::Dtype> type = std::nullopt);
    // The tensor through `convert` (which may throw as the array operations do: MlxError).
    void converted(const std::string& name, mx::array& into, const std::function<mx::array(const mx::array&)>& convert);
    // The norm `name` of `width` values.
    void norm(const std::string& name, std::uint32_t width, mx::array& into);
    // The linear `name` from `in` features to `out`.
    void linear(const std::string& name, std::uint32_t in, std::uint32_t out, MixedLinear& into);
    // The tensor when the map has it; absence is neither an error nor logged.
    std::optional<mx::array> optional(const std::string& name) const;

    bool failed() const { return error_.has_value(); }
    const base::Error& error() const { return *error_; }

private:
    template <class T>
    void keep(base::Result<T> taken, T& into);
    // Whether a shape check passed; its mismatch is logged and kept.
    bool fits(base::Result<void> checked);

    const weight_map::WeightMap& map_;
    std::optional<base::Error> error_;
};

}  // namespace krea
