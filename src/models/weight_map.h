#pragma once
// The weight map every loader of the server receives its tensors through: a
// map from tensor name to array, filled from one safetensors file (loadFile)
// or from a model folder (model::loadWeightsOpt).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "mx/array.h"
#include "mx/io.h"

namespace weight_map {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct WeightMap {
    // Tensor name -> array. A later value for an existing name replaces the earlier one.
    std::unordered_map<std::string, mx::array, StringHash, std::equal_to<>> map;

    const mx::array* find(std::string_view name) const;
    // Removes the named array from the map and hands it to the caller.
    std::optional<mx::array> take(std::string_view name);
    std::size_t size() const { return map.size(); }
    // Releases every array and leaves the map empty.
    void deinit();
};

// The check a loader makes on a tensor it binds to a layer of known
// geometry, so that a pack whose tensor does not fit is refused at load,
// naming it, instead of failing inside the first product. A mismatch is the
// error WeightShapeMismatch, detail "tensor <name> has shape [..]; the layer
// takes [..]". An absent tensor passes: the loader's own lookup reports it.

// "[64, 128]", a negative size shown as "*".
std::string shapeText(const mx::Shape& shape);
// Whether `actual` is `expected`, where a negative expected size takes any.
bool shapeMatches(const mx::Shape& actual, const mx::Shape& expected);
// The error for tensor `name` of shape `actual` where the layer takes `expected`.
base::Error shapeMismatch(std::string_view name, const mx::Shape& actual, std::string_view expected);
// One past the highest N among the names "<prefix>N.…" (0 when none): the
// count of numbered blocks a map declares, gaps included, so that a block
// missing a tensor is named by the loader rather than cut off.
int numberedCount(const WeightMap& map, std::string_view prefix);

// Tensor `name` has the shape `expected` (a negative size takes any).
base::Result<void> checkShape(const WeightMap& map, std::string_view name, const mx::Shape& expected);
// The linear layer under `prefix` maps `in` features to `out`: a dense
// <prefix>.weight is [out, in]; a quantized one (<prefix>.scales present) is
// [out, in · bits / 32] for 2, 3, 4, 5, 6 or 8 bits, its scales
// [out, in / group] for a group of 32, 64 or 128, and its biases, when
// present, the scales' shape.
base::Result<void> checkLinear(const WeightMap& map, std::string_view prefix, int in, int out);

// Every tensor of one safetensors file, unchanged. The file is mapped, not
// copied; with read_on_eval each tensor is read into its own buffer when
// first evaluated instead, so removing an entry frees its bytes. Errors:
// MlxError (the file cannot be read or its header, dtypes, shapes or offsets
// are out of range; the detail says which).
base::Result<WeightMap> loadFile(const std::string& path,
                                 mx::SafetensorsReading reading = mx::SafetensorsReading::map);

}  // namespace weight_map
