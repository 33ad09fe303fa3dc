#include "models/weight_map.h"

#include <sys/stat.h>

#include "mx/io.h"

namespace weight_map {

const mx::array* WeightMap::find(std::string_view name) const {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<mx::array> WeightMap::take(std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    mx::array out = std::move(it->second);
    map.erase(it);
    return out;
}

void WeightMap::deinit() { map.clear(); }

base::Result<WeightMap> loadFile(const std::string& path) {
    // Only a regular file is opened: a FIFO or device would block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail("MlxError", path + ": not a readable regular file");
    auto file = mx::load_safetensors(path);
    if (!file) return base::fail("MlxError", file.error().name + ": " + file.error().detail);
    WeightMap weights;
    for (auto& [name, array] : file->tensors) weights.map.insert_or_assign(name, std::move(array));
    return weights;
}

}  // namespace weight_map
