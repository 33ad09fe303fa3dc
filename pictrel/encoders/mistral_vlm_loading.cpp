#include <algorithm>
#include <stdexcept>

#include "encoders/flux_debug.h"
#include "encoders/mistral_vlm.h"
#include "encoders/qwen_checkpoint.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace mistral_vlm {
namespace {

using qwen_checkpoint::WeightMap;

const qwen_checkpoint::Wording& wording() {
    static const qwen_checkpoint::Wording w{"Mistral VLM", mistral_model::loadError, mistral_model::noWeightsFound};
    return w;
}

// The components in the order they are quantized: module key and the text
// a tensor name must contain to belong to it.
constexpr const char* kComponents[] = {"vision_tower", "multi_modal_projector", "language_model"};

bool quantizedInCheckpoint(const WeightMap& weights, const std::string& component) {
    return std::any_of(weights.begin(), weights.end(), [&](const auto& entry) {
        return entry.first.find(component) != std::string::npos && entry.first.ends_with(".scales");
    });
}

std::string modulePath(const std::string& name) {
    constexpr std::string_view tower = "vision_tower.", nested = "vision_tower.vision_model.";
    if (name.starts_with(tower) && !name.starts_with(nested)) return std::string(nested) + name.substr(tower.size());
    return name;
}

base::Result<void> quantizeComponents(MistralVLM& model, const WeightMap& weights,
                                      const std::optional<qwen_checkpoint::Quantization>& quantization) {
    for (const char* component : kComponents) {
        if (!quantizedInCheckpoint(weights, component)) continue;
        if (!quantization)
            return std::unexpected(mistral_model::loadError(std::string(component) +
                                                            " is quantized but config.json names no quantization"));
        try {
            mx::nn::quantize(*model.child(component), quantization->groupSize, quantization->bits);
        } catch (const std::invalid_argument& e) {
            return std::unexpected(mistral_model::loadError(std::string(component) + ": " + e.what()));
        }
    }
    return {};
}

void loadWeights(MistralVLM& model, const WeightMap& weights) {
    std::map<std::string, mx::array> renamed;
    for (const auto& [name, array] : weights) {
        const std::string path = modulePath(name);
        const bool conv = path.find("patch_conv.weight") != std::string::npos && array.ndim() == 4;
        renamed.insert_or_assign(path, conv ? patchConvChannelsLast(array) : array);
    }
    model.update(mx::nn::unflatten({renamed.begin(), renamed.end()}), false);
    std::vector<mx::array> parameters;
    for (const auto& [name, value] : mx::nn::flatten(model.parameters())) parameters.push_back(value);
    mx::eval(parameters);
}

}  // namespace

mx::array patchConvChannelsLast(const mx::array& weight) {
    if (weight.ndim() != 4 || weight.shape(3) == 3) return weight;
    if (weight.shape(1) == 3) return mx::transpose(weight, {0, 2, 3, 1});
    if (weight.shape(2) == 3) return mx::transpose(weight, {0, 1, 3, 2});
    return weight;
}

base::Result<std::shared_ptr<MistralVLM>> MistralVLM::load(const std::filesystem::path& folder) {
    auto config = mistral_vlm_config::MistralVLMConfig::load(folder);
    if (!config) return std::unexpected(config.error());
    if (auto valid = validate(*config); !valid) return std::unexpected(valid.error());
    auto model = std::make_shared<MistralVLM>(*config);
    auto files = qwen_checkpoint::weightFiles(folder, wording());
    if (!files) return std::unexpected(files.error());
    auto weights = qwen_checkpoint::loadWeightFiles(folder, *files, [](const std::string& name) {
        return std::optional<std::string>(name);
    });
    if (!weights) return std::unexpected(weights.error());
    auto quantization = qwen_checkpoint::readQuantization(folder);
    if (!quantization) return std::unexpected(quantization.error());
    if (auto done = quantizeComponents(*model, *weights, *quantization); !done) return std::unexpected(done.error());
    loadWeights(*model, *weights);
    const std::size_t tensors = weights->size();
    weights->clear();
    mx::clear_cache();
    flux_debug::FluxDebug::log("[VLM] VLM loaded successfully with " + std::to_string(tensors) + " tensors");
    return model;
}

}  // namespace mistral_vlm
