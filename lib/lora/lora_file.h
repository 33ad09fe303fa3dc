#pragma once
// Reading a LoRA adapter file: a safetensors file whose tensors are the two
// low-rank factors of each adapted module (down [rank, in], up [out, rank])
// and, in some trainers' files, a per-module alpha. A program's naming rule
// says which module and role a tensor name stands for (the suffixes it
// accepts, the prefixes it removes); the reader pairs the tensors by module
// and keeps the file's metadata. What a program then does with the pairs
// (its key mapping onto its own modules, its scale rule, attaching or
// fusing) is its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace lora_file {

enum class Role { down, up, alpha };

// A tensor-name suffix ("lora_A.weight") and the role it gives.
struct Suffix {
    std::string_view text;
    Role role;
};

// The name without the wrapper prefixes trainers put before module names:
// "base_model.model.", "transformer." and "diffusion_model.", in this order,
// each removed at most once.
std::string_view withoutWrapperPrefixes(std::string_view name);

// The name without the first of `suffixes` it ends with, and that suffix's
// role; none when it ends with none of them.
std::optional<std::pair<std::string_view, Role>> splitSuffix(std::string_view name, std::span<const Suffix> suffixes);

// One module's tensors.
struct Pair {
    std::string module;
    std::optional<mx::array> down;   // [rank, in]
    std::optional<mx::array> up;     // [out, rank]
    std::optional<mx::array> alpha;  // a scalar, when the file gives one
    std::string downName, upName;    // the file's names of the factors

    // Both factors present and two-dimensional.
    bool matrices() const;
    // Matrices whose product exists: a rank above 0 that up's columns repeat.
    bool multiplies() const;
};

// The names and stored shapes of a pair's factors, which a refusal quotes.
struct Factors {
    std::string downName, upName;
    mx::Shape down, up;  // [rank, in] and [out, rank]
};
// The factors of a pair that has both.
Factors factorsOf(const Pair& pair);

// Factors whose product exists: two matrices and a rank (down's rows) above
// 0 that up's columns repeat. Error LoraShapeMismatch: "LoRA tensor <up> has
// shape [out, 3]; its down tensor <down> has shape [4, in], a rank of 4".
base::Result<void> checkRank(const Factors& factors);
// Factors of rank r that fit the layer `layer` from `in` features to `out`,
// whose up rows `share` layers take in equal parts (3 for one projection of
// a fused query-key-value layer): down [r, in], up [out · share, r]. Error
// LoraShapeMismatch: "LoRA tensor <name> has shape [4, 96]; the layer
// <layer> takes [4, 64]".
base::Result<void> checkFits(const Factors& factors, std::string_view layer, int in, int out, int share = 1);

struct File {
    std::vector<Pair> pairs;  // in the order of each module's first tensor
    std::vector<std::pair<std::string, std::string>> metadata;
    std::size_t tensors = 0;  // in the file, named or not

    // The metadata value of `key`, or null.
    const std::string* metadataValue(std::string_view key) const;
};

// The module and role a tensor name stands for; none leaves the tensor out.
using Naming = std::function<std::optional<std::pair<std::string, Role>>(const std::string& tensorName)>;

// Reads the safetensors file at `path`, giving each tensor the naming places
// to its module's pair (a later tensor of the same module and role replaces
// an earlier one). Errors: the safetensors reader's.
base::Result<File> read(const std::string& path, const Naming& naming);

}  // namespace lora_file
