#pragma once
// Safetensors read and write, .npy write.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace mx {

struct SafetensorsFile {
    // Tensors and metadata in the order the file lists them.
    std::vector<std::pair<std::string, array>> tensors;
    std::vector<std::pair<std::string, std::string>> metadata;

    const array* find(const std::string& name) const;
};

// Maps the file and returns its tensors as arrays over the mapping (no copy;
// the mapping lives as long as any of them). Errors: "FileNotFound",
// "InvalidSafetensors" (detail says what is wrong: header length, JSON,
// dtype, shape, offsets out of range or overlapping the header, truncated
// file).
base::Result<SafetensorsFile> load_safetensors(const std::string& path);

// How load_safetensors gives the tensors: over a mapping of the whole file,
// or each read from the file into a buffer of its own when first evaluated
// (the file stays open while any tensor not yet read lives; nothing is held
// for the others, so dropping a tensor frees just its bytes).
enum class SafetensorsReading { map, read_on_eval };
base::Result<SafetensorsFile> load_safetensors(const std::string& path, SafetensorsReading reading);
// Writes the tensors (evaluating them) in the given order, metadata first.
// Error: "WriteFailed".
base::Result<void> save_safetensors(const std::string& path, const std::vector<std::pair<std::string, array>>& tensors,
                                    const std::vector<std::pair<std::string, std::string>>& metadata = {});
// NumPy .npy (format 1.0, little-endian, C order). bfloat16 has no NumPy
// type and is refused ("UnsupportedDtype").
base::Result<void> save_npy(const std::string& path, const array& a);

// The dtype named by a safetensors "dtype" string ("F32", "BF16", ...).
std::optional<Dtype> safetensors_dtype(const std::string& name);
std::string safetensors_dtype_name(Dtype dtype);

}  // namespace mx
