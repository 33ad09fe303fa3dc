#include "diffusion/flux_transformer.h"

#include <string_view>

#include "base/logger.h"
#include "models/model.h"
#include "mx/nn.h"

namespace flux {
namespace {

using zedu2_config::Zedu2TransformerConfig;
using zedu2_transformer::Zedu2Transformer2DModel;

constexpr std::uint32_t kMaxBlocks = 256;
constexpr std::int64_t kRopeHeadDim = 128;  // 4 axes × 16 frequencies × 2

// A layer or norm: its name in the pack and its path in the model, after
// the prefix they share ("transformer_blocks.<i>." and "transformerBlocks.<i>."
// in a double block). The tables list them in the order the loader takes
// them, which decides the missing tensor an error names.
struct Part {
    const char* pack;
    const char* model;
    bool linear;  // else a norm's weight
};

constexpr Part kTopParts[] = {
    {"x_embedder", "xEmbedder", true},
    {"context_embedder", "contextEmbedder", true},
    {"time_guidance_embed.linear_1", "timeGuidanceEmbed.timestepEmbedder.linear1", true},
    {"time_guidance_embed.linear_2", "timeGuidanceEmbed.timestepEmbedder.linear2", true},
    {"double_stream_modulation_img.linear", "doubleStreamModulationImg.linear", true},
    {"double_stream_modulation_txt.linear", "doubleStreamModulationTxt.linear", true},
    {"single_stream_modulation.linear", "singleStreamModulation.linear", true},
    {"norm_out.linear", "normOut.linear", true},
    {"proj_out", "projOut", true},
};

constexpr Part kDoubleParts[] = {
    {"attn.to_q", "attn.toQ", true},
    {"attn.to_k", "attn.toK", true},
    {"attn.to_v", "attn.toV", true},
    {"attn.to_out", "attn.toOut", true},
    {"attn.add_q_proj", "attn.addQProj", true},
    {"attn.add_k_proj", "attn.addKProj", true},
    {"attn.add_v_proj", "attn.addVProj", true},
    {"attn.to_add_out", "attn.toAddOut", true},
    {"attn.norm_q", "attn.normQ", false},
    {"attn.norm_k", "attn.normK", false},
    {"attn.norm_added_q", "attn.normAddedQ", false},
    {"attn.norm_added_k", "attn.normAddedK", false},
    {"ff.linear_in", "ff.activation.proj", true},
    {"ff.linear_out", "ff.linearOut", true},
    {"ff_context.linear_in", "ffContext.activation.proj", true},
    {"ff_context.linear_out", "ffContext.linearOut", true},
};

constexpr Part kSingleParts[] = {
    {"attn.to_qkv_mlp_proj", "attn.toQkvMlp", true},
    {"attn.to_out", "attn.toOut", true},
    {"attn.norm_q", "attn.normQ", false},
    {"attn.norm_k", "attn.normK", false},
};

std::uint32_t rowsOf(const weight_map::WeightMap& map, std::string_view name) {
    const mx::array* a = map.find(name);
    return a && a->ndim() > 0 ? static_cast<std::uint32_t>(a->shape(0)) : 0;
}

std::uint32_t countBlocks(const weight_map::WeightMap& map, std::string_view prefix, std::string_view suffix) {
    std::uint32_t count = 0;
    while (count < kMaxBlocks) {
        std::string name(prefix);
        name += std::to_string(count);
        name += suffix;
        if (!map.find(name)) break;
        ++count;
    }
    return count;
}

// The record of the pack's tensors over the defaults, and the width D its
// embedder has (heads × head dim when the head dim divides it).
std::pair<Zedu2TransformerConfig, std::uint32_t> readConfig(const weight_map::WeightMap& map,
                                                            const Zedu2TransformerConfig& defaults) {
    Zedu2TransformerConfig c = defaults;
    std::uint32_t hidden = static_cast<std::uint32_t>(defaults.innerDim());
    if (std::uint32_t d = rowsOf(map, "x_embedder.weight")) hidden = d;
    if (std::uint32_t in = logicalInDim(map, "x_embedder")) c.inChannels = in;
    if (std::uint32_t out = rowsOf(map, "proj_out.weight")) c.outChannels = out;
    if (std::uint32_t joint = logicalInDim(map, "context_embedder")) c.jointAttentionDim = joint;
    if (std::uint32_t hd = rowsOf(map, "transformer_blocks.0.attn.norm_q.weight")) c.attentionHeadDim = hd;
    if (std::uint32_t ffRows = rowsOf(map, "transformer_blocks.0.ff.linear_in.weight"))
        c.mlpRatio = static_cast<float>(ffRows / 2) / static_cast<float>(hidden);
    if (hidden % c.attentionHeadDim == 0) c.numAttentionHeads = hidden / c.attentionHeadDim;
    if (std::uint32_t n = countBlocks(map, "transformer_blocks.", ".attn.to_q.weight")) c.numLayers = n;
    if (std::uint32_t n = countBlocks(map, "single_transformer_blocks.", ".attn.to_out.weight")) c.numSingleLayers = n;
    return {c, hidden};
}

// The module that holds the layer at a model path and the layer's key:
// "transformerBlocks.0.attn.toQ" is block 0's attention and "toQ".
std::pair<mx::nn::Module*, std::string> holderOf(Zedu2Transformer2DModel& model, const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0, dot; start <= path.size(); start = dot + 1) {
        dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        parts.push_back(path.substr(start, dot - start));
    }
    mx::nn::Module* holder = &model;
    std::size_t i = 0;
    if (parts[0] == "transformerBlocks" || parts[0] == "singleTransformerBlocks") {
        holder = model.child_list(parts[0]).at(std::stoul(parts[1])).get();
        i = 2;
    }
    for (; i + 1 < parts.size(); ++i) holder = holder->child(parts[i]).get();
    return {holder, parts.back()};
}

// Takes the pack's tensors in table order into the model: each layer in
// place of the model's own, each norm weight into the updates, each first
// checked against the shape of what it replaces (the model is built from
// the pack's geometry). Block layers also go to the adapter-capable list
// under their pack names.
class Placer {
public:
    Placer(const weight_map::WeightMap& map, Zedu2Transformer2DModel& model, Dit& dit)
        : take_(map), model_(model), dit_(dit) {}

    void parts(std::span<const Part> table, const std::string& packPrefix, const std::string& modelPrefix,
               bool adapters) {
        for (const Part& part : table) {
            if (failed()) return;
            const std::string pack = packPrefix + part.pack, path = modelPrefix + part.model;
            auto [holder, key] = holderOf(model_, path);
            if (part.linear) {
                // The model built from the pack's geometry holds a layer of the shape this one must have.
                const mx::Shape wanted = holder->child_as<mx::nn::Linear>(key).weight().shape();
                if (!fits(weight_map::checkLinear(take_.map(), pack, wanted[1], wanted[0]))) return;
                std::shared_ptr<PackLinear> layer;
                take_.linear(pack, layer);
                if (take_.failed()) return;
                holder->replace_child(key, layer);
                if (adapters) dit_.loraModules.emplace_back(pack, std::move(layer));
            } else {
                const std::string name = pack + ".weight";
                if (!fits(weight_map::checkShape(take_.map(), name, holder->child(key)->parameter("weight").shape())))
                    return;
                mx::array weight;
                take_.array(name, weight);
                if (take_.failed()) return;
                norms_.emplace_back(path + ".weight", std::move(weight));
            }
        }
    }

    bool failed() const { return mismatch_ || take_.failed(); }
    const base::Error& error() const { return mismatch_ ? *mismatch_ : take_.error(); }
    const std::vector<std::pair<std::string, mx::array>>& norms() const { return norms_; }

private:
    // Whether a shape check passed; its mismatch is logged and kept.
    bool fits(base::Result<void> checked) {
        if (checked) return true;
        base::logging::err("[flux] WEIGHT SHAPE MISMATCH: {}", checked.error().detail);
        mismatch_ = checked.error();
        return false;
    }

    WeightTaker take_;
    Zedu2Transformer2DModel& model_;
    Dit& dit_;
    std::vector<std::pair<std::string, mx::array>> norms_;
    std::optional<base::Error> mismatch_;
};

mx::array idArray(std::span<const PositionId> ids) {
    return mx::array(ids.front().data(), {static_cast<int>(ids.size()), 4}, mx::int32);
}

}  // namespace

base::Result<mx::array> Dit::forward(const mx::array& image, const mx::array& text,
                                     std::span<const PositionId> imageIds, float t,
                                     std::span<const PositionId> textIds) const {
    auto inputs = mx::capture([&] {
        return zedu2_transformer::TransformerInputs{image, text, mx::array({t / 1000.0f}), std::nullopt,
                                                    idArray(imageIds), idArray(textIds)};
    });
    if (!inputs) return std::unexpected(inputs.error());
    // The model keys its cached rotary tables by the id count and the last
    // id row alone, which two edit requests with other reference sizes can
    // share: each call computes its own.
    model->posEmbed().clearCache();
    return (*model)(*inputs);
}

base::Result<Dit> loadDit(const std::string& packFolder, const Zedu2TransformerConfig& defaults) {
    auto map = model::loadWeightsOpt(packFolder + "/transformer", false);
    if (!map) return std::unexpected(map.error());
    return loadDit(*map, defaults);
}

base::Result<Dit> loadDit(const weight_map::WeightMap& map, const Zedu2TransformerConfig& defaults) {
    Dit dit;
    const auto [config, hidden] = readConfig(map, defaults);
    dit.config = config;
    base::logging::info("[flux] dit: inner={} heads={}x{} double={} single={} joint={}", hidden,
                        config.numAttentionHeads, config.attentionHeadDim, config.numLayers, config.numSingleLayers,
                        config.jointAttentionDim);
    if (config.attentionHeadDim != kRopeHeadDim) {
        base::logging::err("[flux] dit: head dim {} is not supported (the rotary table covers {})",
                           config.attentionHeadDim, kRopeHeadDim);
        return base::fail("UnsupportedFluxHeadDim", "head dim " + std::to_string(config.attentionHeadDim));
    }
    auto built = mx::capture([&] { return std::make_shared<Zedu2Transformer2DModel>(config); });
    if (!built) return std::unexpected(built.error());
    dit.model = std::move(*built);
    Placer place(map, *dit.model, dit);
    place.parts(kTopParts, "", "", false);
    for (std::int64_t i = 0; i < config.numLayers; ++i)
        place.parts(kDoubleParts, "transformer_blocks." + std::to_string(i) + ".",
                    "transformerBlocks." + std::to_string(i) + ".", true);
    for (std::int64_t i = 0; i < config.numSingleLayers; ++i)
        place.parts(kSingleParts, "single_transformer_blocks." + std::to_string(i) + ".",
                    "singleTransformerBlocks." + std::to_string(i) + ".", true);
    if (place.failed()) return std::unexpected(place.error());
    auto updated = mx::capture([&] { dit.model->update(mx::nn::unflatten(place.norms())); });
    if (!updated) return std::unexpected(updated.error());
    return dit;
}

}  // namespace flux
