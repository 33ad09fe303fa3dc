#pragma once
// Binding one layer of the mixture-of-experts stack by checkpoint name
// (prefix ".layers.<i>."): the binder the shared builders and each family's
// builders (transformer/families/) use, and what a family's expert binder
// tells the shared code about its layout.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "transformer/moe_layers.h"

namespace transformer {

// "[d0, d1, ...]": an array's shape in binding errors.
std::string shapeText(const mx::array& a);

struct MoeBinder {
    const model::ModelConfig& config;
    const weight_map::WeightMap& map;
    std::uint32_t layer;
    std::vector<mx::array>& created;  // arrays made at load, owned by the stack

    base::Result<mx::array> required(std::string_view suffix) const;
    mx::array optional(std::string_view suffix) const;
    std::string fullName(std::string_view suffix) const;

    // A dense weight is replaced by its copy with the last two axes swapped.
    base::Result<void> transposeDense(Projection& p) const;
    // stem + ".weight" (required or optional-empty), ".scales" and ".biases"
    // optional-empty; a dense weight is transposed.
    base::Result<Projection> triple(const std::string& stem, bool weight_required = true) const;
    // Attention projections of the full-attention families: ".scales"
    // required when the checkpoint is quantized (unless `scales_optional`),
    // biases by the quantization rule. The weight is not transposed here.
    base::Result<Projection> attnProjection(const std::string& stem, bool scales_optional) const;
    // stem + ".weight" (required) with its optional scales and biases, as stored.
    base::Result<void> bindStored(const std::string& stem, Projection& p) const;
    // The three expert stacks stem + "gate_proj", "up_proj", "down_proj", as stored.
    base::Result<void> bindExpertStack(const std::string& stem, MoeExperts& m) const;
};

// What a family's expert binder leaves to the shared code: the stem its
// stacks are checked under, the shared MLP's stem and whether it must be
// present, whether the router also scores the shared experts, and whether
// selection takes a score bias (a zero one when the checkpoint has none).
struct ExpertLayout {
    std::string experts_stem = "mlp.switch_mlp.";
    std::string shared_stem = "mlp.shared_expert.";
    bool shared_required = false;
    bool router_scores_shared = false;
    bool biased = false;
};

}  // namespace transformer
