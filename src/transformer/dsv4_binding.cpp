/*
 * Collects the weights of a DeepSeek-V4 model into one Dsv4Globals and moves it into initModel.
 * The stage count is derived from the config first, because it sizes the block list and decides
 * whether the stage heads are bound at all. Records are loaded next, then the stage heads, then
 * the global tensors. Each helper fills the same Dsv4Globals and the first error ends the binding,
 * so a partly filled one never reaches initModel.
 */
#include "transformer/dsv4_binding.h"

#include <string>

#include "base/logger.h"
#include "deepseek_v4/model_init.h"

namespace transformer {
namespace {

using deepseek_v4::Dsv4Globals;

// The ratio list covers the hidden layers first and then the draft stages, so its surplus over the
// layers is the stage count: 64 ratios for 61 layers give 3 stages. A list shorter than the layers
// returns 0 before the unsigned subtraction could wrap around.
std::uint32_t stageCount(const model::ModelConfig& c) {
    if (c.dspark_block_size == 0 || c.compress_ratio_count < c.num_hidden_layers) return 0;
    return c.compress_ratio_count - c.num_hidden_layers;
}

// Fills g.blocks with the hidden layers followed by the stages, so stage j sits at index
// num_hidden_layers + j. The push order must be kept for that indexing to hold.
base::Result<void> loadRecords(const model::ModelConfig& c, const weight_map::WeightMap& weights,
                               std::uint32_t stages, Dsv4Globals& g) {
    deepseek_v4::NameBuffer name;
    const std::uint32_t layers = c.num_hidden_layers;
    g.blocks.reserve(layers + stages);
    for (std::uint32_t i = 0; i < layers; ++i) {
        // A layer beyond the end of the ratio list gets ratio 0 instead of reading past the listed
        // entries.
        const std::uint8_t ratio = i < c.compress_ratio_count ? c.compress_ratios[i] : 0;
        auto block = deepseek_v4::loadDsv4Layer(c, weights, name, "layers.", i, ratio, i < c.num_hash_layers);
        if (!block) return std::unexpected(block.error());
        g.blocks.push_back(std::move(*block));
    }
    for (std::uint32_t j = 0; j < stages; ++j) {
        // The index stays below compress_ratio_count, because stages is that count minus the
        // layers.
        if (const std::uint8_t ratio = c.compress_ratios[layers + j]; ratio != 0) {
            base::logging::err("dsv4: DSpark stage {} declares compress_ratio {} (must be 0)", j, ratio);
            return base::fail("UnsupportedDsv4Config", "a DSpark stage with a compress ratio");
        }
        auto stage = deepseek_v4::loadDsv4Layer(c, weights, name, "mtp.", j, 0, false);
        if (!stage) return std::unexpected(stage.error());
        g.blocks.push_back(std::move(*stage));
    }
    return {};
}

// Binds tensors that are taken as they are, without requireQuantLinear. It stops at the first
// failed lookup, leaving the earlier fields already assigned.
base::Result<void> bindPlain(const weight_map::WeightMap& weights,
                             std::initializer_list<std::pair<mx::array*, std::string>> names) {
    for (const auto& [field, name] : names) {
        auto found = deepseek_v4::requireWeight(weights, name);
        if (!found) return std::unexpected(found.error());
        *field = std::move(*found);
    }
    return {};
}

// Needs stages to be at least 1, or stages - 1 below would wrap. The projection and its norm come
// from the first stage and the other heads from the last: with 3 stages, mtp.0 and mtp.2; with one
// stage, both are mtp.0.
base::Result<void> bindStageHeads(const model::ModelConfig& c, const weight_map::WeightMap& weights,
                                  std::uint32_t stages, Dsv4Globals& g) {
    auto main_proj = deepseek_v4::requireQuantLinear(c, weights, "mtp.0.main_proj",
                                                     c.dspark_target_layer_count * c.hidden_size);
    if (!main_proj) return std::unexpected(main_proj.error());
    g.main_proj = std::move(*main_proj);
    const std::string last = "mtp." + std::to_string(stages - 1);
    if (auto r = bindPlain(weights, {{&g.main_norm, "mtp.0.main_norm.weight"},
                                     {&g.stage_norm, last + ".norm.weight"},
                                     {&g.markov_w1, last + ".markov_head.markov_w1.weight"},
                                     {&g.markov_w2, last + ".markov_head.markov_w2.weight"},
                                     {&g.confidence_proj, last + ".confidence_head.proj.weight"},
                                     {&g.stage_hc_head_fn, last + ".hc_head_fn"},
                                     {&g.stage_hc_head_base, last + ".hc_head_base"},
                                     {&g.stage_hc_head_scale, last + ".hc_head_scale"}});
        !r)
        return r;
    // Set only once every stage tensor is bound, so the flag never stands for a partial set.
    g.stages_loaded = true;
    return {};
}

base::Result<void> bindGlobals(const model::ModelConfig& c, const weight_map::WeightMap& weights, Dsv4Globals& g) {
    auto embed = deepseek_v4::requireQuantLinear(c, weights, "embed", c.hidden_size);
    if (!embed) return std::unexpected(embed.error());
    g.embed = std::move(*embed);
    auto head = deepseek_v4::requireQuantLinear(c, weights, "head", c.hidden_size);
    if (!head) return std::unexpected(head.error());
    g.head = std::move(*head);
    return bindPlain(weights, {{&g.norm, "norm.weight"},
                               {&g.hc_head_fn, "hc_head_fn"},
                               {&g.hc_head_base, "hc_head_base"},
                               {&g.hc_head_scale, "hc_head_scale"}});
}

}  // namespace

base::Result<std::shared_ptr<deepseek_v4::Dsv4Model>> bindDsv4Model(const model::ModelConfig& config,
                                                                    const weight_map::WeightMap& weights) {
    const std::uint32_t stages = stageCount(config);
    Dsv4Globals g;
    g.n_stages = stages;
    if (auto r = loadRecords(config, weights, stages, g); !r) return std::unexpected(r.error());
    // Without stages the mtp tensors are never looked up, so weights that lack them still bind.
    if (stages > 0)
        if (auto r = bindStageHeads(config, weights, stages, g); !r) return std::unexpected(r.error());
    if (auto r = bindGlobals(config, weights, g); !r) return std::unexpected(r.error());
    auto model = deepseek_v4::initModel(config, std::move(g));
    if (!model) return std::unexpected(model.error());
    return std::shared_ptr<deepseek_v4::Dsv4Model>(std::move(*model));
}

}  // namespace transformer
