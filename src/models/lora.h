#pragma once
// LoRA adapters of the image and video generators: one safetensors file turns
// into low-rank pairs keyed by the generator's own module names; an engine
// keeps up to 8 active adapters in a Stack; a LoRA-capable linear layer adds
// deltaSum(x, parts) to its output. Adapters are never merged into weights.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "lora/lora_file.h"
#include "mx/array.h"

namespace lora {

// One low-rank pair ready for use: delta = ((x · a) · b) × scale.
struct Part {
    std::string key;  // canonical module name, e.g. "transformer_blocks.7.attn.to_q"
    mx::array a;      // [in, rank], contiguous bfloat16
    mx::array b;      // [rank, out], contiguous bfloat16
    float scale = 1.0f;
    lora_file::Factors source;  // the file's factors a and b were made from
    int share = 1;              // layers that take a part of source.up's rows (3 for a fused projection's third)
};

// The part fits a layer from `in` features to `out`. Error:
// LoraShapeMismatch naming the file's tensor and both shapes.
base::Result<void> fits(const Part& part, int in, int out);

struct Adapter {
    std::vector<Part> parts;
};

// The pair a layer applies, with the adapter's user scale folded in.
struct ActivePart {
    mx::array a;
    mx::array b;
    float scale = 1.0f;
};

inline constexpr std::size_t kMaxAdapters = 8;

// The active adapters of one engine.
struct Stack {
    std::array<Adapter, kMaxAdapters> adapters;
    std::array<std::string, kMaxAdapters> paths;
    std::array<float, kMaxAdapters> scales{};
    std::uint8_t count = 0;

    // For each active adapter in slot order, its first part whose key equals
    // `key`, with scale = user scale × part scale. Returns how many were
    // written (at most one per adapter, at most out.size()).
    std::size_t findAll(std::string_view key, std::span<ActivePart> out) const;
    // The parts findAll gives for `key` fit a layer from `in` features to
    // `out`. Error: LoraShapeMismatch (see fits).
    base::Result<void> fitAll(std::string_view key, int in, int out) const;
    // Releases every adapter and path; count becomes 0.
    void deinit();
};

// Which table maps adapter tensor names to the generator's module names.
enum class KeyFamily : std::uint8_t { zedu2 = 0, krea2 = 1, minimax_h3 = 2, none = 3 };

// A template table row: the generator's module name and a name form adapter
// files use ("{}" stands for a block index); kind 0 is the whole module,
// 1 to 3 a third of a fused query-key-value projection.
struct TemplateRow {
    std::string_view canonical;
    std::string_view alias;
    std::uint8_t kind;
};
std::span<const TemplateRow> table(KeyFamily family);

// An absolute path ending ".safetensors", with no ".." component, of a
// regular file that opens for reading (the name is checked before the file
// is opened). Errors: BadLoraPath.
base::Result<void> validatePath(std::string_view path);

// Reads an adapter file. Errors: BadLoraPath, MlxError, LoraShapeMismatch
// (a pair whose factors do not multiply: not matrices, or ranks that
// differ). A module with half a pair is left out; a file without usable
// pairs gives an empty adapter.
base::Result<Adapter> loadFile(const std::string& path, KeyFamily family);

// ((x · a) · b) × scale, in x's element type.
mx::array delta(const mx::array& x, const ActivePart& part);
// The sum of the parts' deltas, in list order; `parts` is not empty.
mx::array deltaSum(const mx::array& x, std::span<const ActivePart> parts);

// Helpers of loadFile.
// none: no match; an empty string: a template without "{}" matched exactly;
// otherwise the digits that stood for "{}".
std::optional<std::string> matchTemplate(std::string_view name, std::string_view templ);
// The template with its first "{}" replaced by `index`; the template itself
// when it has none or the result would exceed 96 bytes.
std::string formatCanonical(std::string_view templ, std::string_view index);
// A JSON integer, float, or numeric string (trimmed of tab, newline, carriage
// return, space and '"') as a float.
std::optional<float> jsonNumber(const nlohmann::json& value);
// Transposed, contiguous, bfloat16 and evaluated.
mx::array prepTransposed(const mx::array& a);

}  // namespace lora
