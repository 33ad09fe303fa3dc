#include "lora/lora_file.h"

#include <unordered_map>

#include "mx/io.h"

namespace lora_file {

std::string_view withoutWrapperPrefixes(std::string_view name) {
    for (const std::string_view prefix : {"base_model.model.", "transformer.", "diffusion_model."})
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return name;
}

std::optional<std::pair<std::string_view, Role>> splitSuffix(std::string_view name, std::span<const Suffix> suffixes) {
    for (const Suffix& suffix : suffixes)
        if (name.ends_with(suffix.text)) return std::pair{name.substr(0, name.size() - suffix.text.size()), suffix.role};
    return std::nullopt;
}

bool Pair::matrices() const { return down && up && down->ndim() == 2 && up->ndim() == 2; }

bool Pair::multiplies() const { return matrices() && down->shape(0) > 0 && up->shape(1) == down->shape(0); }

const std::string* File::metadataValue(std::string_view key) const {
    for (const auto& [k, v] : metadata)
        if (k == key) return &v;
    return nullptr;
}

base::Result<File> read(const std::string& path, const Naming& naming) {
    auto loaded = mx::load_safetensors(path);
    if (!loaded) return std::unexpected(loaded.error());
    File file;
    file.metadata = std::move(loaded->metadata);
    file.tensors = loaded->tensors.size();
    std::unordered_map<std::string, std::size_t> byModule;
    for (auto& [name, tensor] : loaded->tensors) {
        auto placed = naming(name);
        if (!placed) continue;
        auto [at, inserted] = byModule.try_emplace(placed->first, file.pairs.size());
        if (inserted) file.pairs.push_back(Pair{placed->first, std::nullopt, std::nullopt, std::nullopt});
        Pair& pair = file.pairs[at->second];
        (placed->second == Role::down ? pair.down : placed->second == Role::up ? pair.up : pair.alpha) = tensor;
    }
    return file;
}

}  // namespace lora_file
