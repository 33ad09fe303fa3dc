/*
 * Holds loaded tensors by name and checks their shapes against the layers that will bind them.
 * checkLinear is the entry for a linear layer: it takes the quantized path when scales are present
 * and the dense one otherwise, and both end in the same mismatch error. loadFile fills the map
 * from one safetensors file and runs no shape check itself, so a loader calls the checks on the
 * map it gets back.
 */
#include "models/weight_map.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/error_names.h"
#include "mx/io.h"

namespace weight_map {

// The pointer refers into the map: it stays good while other entries come and go, but not once
// this entry is taken or the map is cleared.
const mx::array* WeightMap::find(std::string_view name) const {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<mx::array> WeightMap::take(std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element the iterator names.
    mx::array out = std::move(it->second);
    map.erase(it);
    return out;
}

void WeightMap::deinit() { map.clear(); }

namespace {

std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return name;
}

// Whether a packed row of `words` 32-bit words holds `in` values at an affine width.
bool packs(std::int64_t words, std::int64_t in) {
    // The products are 64-bit, so large layers cannot overflow them. For 512 inputs at 4 bits a
    // row has 64 words: 64 * 32 = 512 * 4.
    for (std::int64_t bits : {2, 3, 4, 5, 6, 8})
        if (in > 0 && words * 32 == in * bits) return true;
    return false;
}

// Whether `groups` scales a row cover `in` values in groups of 32, 64 or 128.
bool groupsFit(std::int64_t groups, std::int64_t in) {
    // With 512 inputs, 8 scales fit a group of 64; 5 scales fit none of the three.
    for (std::int64_t group : {32, 64, 128})
        if (groups * group == in) return true;
    return false;
}

base::Result<void> checkQuantized(const WeightMap& map, std::string_view prefix, int in, int out) {
    const std::string weightName = joined(prefix, ".weight"), scalesName = joined(prefix, ".scales");
    const mx::array* weight = map.find(weightName);
    // Dereferenced without a test because checkLinear comes here only after finding the scales.
    // The weight may still be absent, and then its check is skipped.
    const mx::array& scales = *map.find(scalesName);
    // The bracket stays open; each message below closes it with its own rule for the second
    // dimension.
    const std::string rows = "[" + std::to_string(out) + ", " + std::to_string(in);
    if (weight && (weight->ndim() != 2 || weight->shape(0) != out || !packs(weight->shape(1), in)))
        return std::unexpected(shapeMismatch(weightName, weight->shape(), rows + "·bits/32 for bits 2, 3, 4, 5, 6 or 8]"));
    if (scales.ndim() != 2 || scales.shape(0) != out || !groupsFit(scales.shape(1), in))
        return std::unexpected(shapeMismatch(scalesName, scales.shape(), rows + "/group for group 32, 64 or 128]"));
    // Compared with the actual shape of the scales, which has just passed, so the group size need
    // not be worked out again.
    return checkShape(map, joined(prefix, ".biases"), scales.shape());
}

}  // namespace

std::string shapeText(const mx::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += shape[i] < 0 ? std::string("*") : std::to_string(shape[i]);
    }
    return text + "]";
}

bool shapeMatches(const mx::Shape& actual, const mx::Shape& expected) {
    if (actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (expected[i] >= 0 && actual[i] != expected[i]) return false;
    return true;
}

base::Error shapeMismatch(std::string_view name, const mx::Shape& actual, std::string_view expected) {
    return {base::errors::kWeightShapeMismatch,
            "tensor " + std::string(name) + " has shape " + shapeText(actual) + "; the layer takes " +
                std::string(expected)};
}

int numberedCount(const WeightMap& map, std::string_view prefix) {
    int count = 0;
    for (const auto& [name, tensor] : map.map) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        // At most six digits may precede the dot, which keeps the index within an int. With prefix
        // "layers.", the name "layers.11.weight" gives 12.
        if (dot == 0 || dot == std::string_view::npos || dot > 6) continue;
        int n = 0;
        bool digits = true;
        for (const char c : rest.substr(0, dot)) {
            digits = digits && c >= '0' && c <= '9';
            n = n * 10 + (c - '0');
        }
        if (digits) count = std::max(count, n + 1);
    }
    return count;
}

base::Result<void> checkShape(const WeightMap& map, std::string_view name, const mx::Shape& expected) {
    const mx::array* found = map.find(name);
    if (!found || shapeMatches(found->shape(), expected)) return {};
    return std::unexpected(shapeMismatch(name, found->shape(), shapeText(expected)));
}

base::Result<void> checkLinear(const WeightMap& map, std::string_view prefix, int in, int out) {
    // The presence of scales alone decides that the layer is quantized.
    if (map.find(joined(prefix, ".scales"))) return checkQuantized(map, prefix, in, out);
    return checkShape(map, joined(prefix, ".weight"), {out, in});
}

base::Result<WeightMap> loadFile(const std::string& path, mx::SafetensorsReading reading) {
    // Only a regular file is opened: a FIFO or device would block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail("MlxError", path + ": not a readable regular file");
    auto file = mx::load_safetensors(path, reading);
    // The library's own error name goes into the detail, so callers see one error name for each
    // failure here.
    if (!file) return base::fail("MlxError", file.error().name + ": " + file.error().detail);
    WeightMap weights;
    for (auto& [name, array] : file->tensors) weights.map.insert_or_assign(name, std::move(array));
    return weights;
}

}  // namespace weight_map
