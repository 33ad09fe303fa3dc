#include "video/ltx_video.h"

#include <sys/stat.h>

#include "base/logger.h"
#include "mx/io.h"

namespace ltx_video {

const mx::array* Component::find(std::string_view name) const {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<mx::array> Component::take(std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    mx::array out = std::move(it->second);
    map.erase(it);
    return out;
}

void Component::deinit() { map.clear(); }

base::Result<Component> loadComponent(const std::string& path) {
    // Only a regular file is opened: a FIFO or device would block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail("MlxError", path + ": not a readable regular file");
    auto file = mx::load_safetensors(path);
    if (!file) return base::fail("MlxError", file.error().name + ": " + file.error().detail);
    Component component;
    for (auto& [name, array] : file->tensors) component.map.insert_or_assign(name, std::move(array));
    base::logging::info("[ltx] loaded {} tensors from {}", component.size(), path);
    return component;
}

}  // namespace ltx_video
