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

// Every tensor of one safetensors file, unchanged. The file is mapped, not
// copied. Errors: MlxError (the file cannot be read or its header, dtypes,
// shapes or offsets are out of range; the detail says which).
base::Result<WeightMap> loadFile(const std::string& path);

}  // namespace weight_map
