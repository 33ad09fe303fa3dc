/*
 * Groups the tensors of a safetensors file into one pair per module, and checks factor shapes
 * against each other and against a layer. read() asks the caller's naming rule where each tensor
 * goes; the prefix and suffix helpers work on names alone, so such a rule can use them. read()
 * checks no shapes and may leave a pair without a factor, so both must be present before
 * factorsOf(), whose result checkRank() and checkFits() take.
 */
#include "lora/lora_file.h"

#include <unordered_map>

#include "base/error_names.h"
#include "mx/io.h"

namespace lora_file {

std::string_view withoutWrapperPrefixes(std::string_view name) {
    // One pass in list order: "base_model.model.transformer.h" becomes "h", but
    // "transformer.base_model.model.h" keeps "base_model.model.h".
    for (const std::string_view prefix : {"base_model.model.", "transformer.", "diffusion_model."})
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return name;
}

std::optional<std::pair<std::string_view, Role>> splitSuffix(std::string_view name, std::span<const Suffix> suffixes) {
    // The first match wins, so a longer suffix must precede a shorter one that it ends with.
    for (const Suffix& suffix : suffixes)
        if (name.ends_with(suffix.text)) return std::pair{name.substr(0, name.size() - suffix.text.size()), suffix.role};
    return std::nullopt;
}

bool Pair::matrices() const { return down && up && down->ndim() == 2 && up->ndim() == 2; }

// matrices() comes first because it guards the optional dereferences and the shape indices after
// it.
bool Pair::multiplies() const { return matrices() && down->shape(0) > 0 && up->shape(1) == down->shape(0); }

Factors factorsOf(const Pair& pair) { return {pair.downName, pair.upName, pair.down->shape(), pair.up->shape()}; }

namespace {

std::string shapeText(const mx::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

base::Error mismatch(const std::string& tensor, const mx::Shape& shape, const std::string& wanted) {
    return {base::errors::kLoraShapeMismatch, "LoRA tensor " + tensor + " has shape " + shapeText(shape) + "; " + wanted};
}

}  // namespace

base::Result<void> checkRank(const Factors& f) {
    const std::string down = "its down tensor " + f.downName + " has shape " + shapeText(f.down);
    if (f.down.size() != 2 || f.down[0] <= 0)
        return std::unexpected(mismatch(f.downName, f.down, "a down factor is a matrix [rank, in] of a rank above 0"));
    if (f.up.size() != 2 || f.up[1] != f.down[0])
        return std::unexpected(mismatch(f.upName, f.up, down + ", a rank of " + std::to_string(f.down[0])));
    return {};
}

base::Result<void> checkFits(const Factors& f, std::string_view layer, int in, int out, int share) {
    // The size test avoids indexing an empty shape; a down that is not two-dimensional then fails
    // the comparison below.
    const int rank = f.down.size() == 2 ? f.down[0] : 0;
    const std::string takes = "the layer " + std::string(layer) + " takes ";
    if (f.down != mx::Shape{rank, in})
        return std::unexpected(mismatch(f.downName, f.down, takes + shapeText({rank, in})));
    // With out 64, share 3 and rank 4, up must be [192, 4].
    if (f.up != mx::Shape{out * share, rank})
        return std::unexpected(mismatch(f.upName, f.up, takes + shapeText({out * share, rank})));
    return {};
}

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
        // Stores an index, not a pointer, because push_back can move the pairs. For a new module,
        // size() is the slot the next line fills.
        auto [at, inserted] = byModule.try_emplace(placed->first, file.pairs.size());
        if (inserted) file.pairs.push_back(Pair{.module = placed->first});
        Pair& pair = file.pairs[at->second];
        (placed->second == Role::down ? pair.down : placed->second == Role::up ? pair.up : pair.alpha) = tensor;
        if (placed->second == Role::down) pair.downName = name;
        if (placed->second == Role::up) pair.upName = name;
    }
    return file;
}

}  // namespace lora_file
