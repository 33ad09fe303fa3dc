#include "encoders/mistral_model.h"

#include "encoders/flux_debug.h"
#include "encoders/mistral_decoder_layer.h"
#include "encoders/qwen_checkpoint.h"
#include "mx/ops.h"

namespace mistral_model {
namespace {

using flux_debug::FluxDebug;

const qwen_checkpoint::Wording& wording() {
    static const qwen_checkpoint::Wording w{"Mistral", loadError, noWeightsFound};
    return w;
}

std::optional<std::string> languageTensorName(const std::string& name) {
    constexpr std::string_view kPrefix = "language_model.";
    return name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
}

}  // namespace

base::Error loadError(const std::string& text) { return {"loadError", "Failed to load model: " + text}; }
base::Error noWeightsFound() { return {"noWeightsFound", "No safetensors files found in model directory"}; }
base::Error invalidConfig() { return {"invalidConfig", "Invalid model configuration"}; }

MistralModel::MistralModel(const mistral_config::MistralTextConfig& config)
    : DecoderStack("Mistral", mistral_decoder_layer::layerShape(config), static_cast<int>(config.numHiddenLayers),
                   static_cast<int>(config.vocabSize)),
      config_(config) {}

base::Result<qwen_layers::Rotation> MistralModel::rotation(int, int offset, const std::optional<mx::array>&) const {
    return mistral_decoder_layer::rotation(config_, offset);
}

std::optional<mx::array> MistralModel::queryScale(int length, int offset) const {
    const mx::array scale = mistral_decoder_layer::getLlama4AttentionScale(
        offset, offset + length, config_.llama4ScalingBeta, config_.originalMaxPositionEmbeddings);
    return mx::reshape(scale, {1, 1, length, 1});
}

MistralForCausalLM::MistralForCausalLM(const mistral_config::MistralTextConfig& config)
    : CausalLM(std::make_shared<MistralModel>(config), static_cast<int>(config.hiddenSize),
               static_cast<int>(config.vocabSize)) {}

base::Result<MistralModelOutput> MistralForCausalLM::operator()(const mx::array& ids,
                                                                std::vector<kv_cache::KVCache>* cache,
                                                                bool outputHiddenStates,
                                                                const std::optional<mx::array>& attentionMask) const {
    return withLogits(model()(ids, cache, outputHiddenStates, attentionMask));
}

base::Result<mx::array> MistralForCausalLM::forward(const mx::array& ids, std::vector<kv_cache::KVCache>* cache) const {
    return logitsOf(model()(ids, cache));
}

base::Result<void> MistralForCausalLM::validate(const mistral_config::MistralTextConfig& c) {
    if (!qwen_decoder_stack::validShape(mistral_decoder_layer::layerShape(c), c.numHiddenLayers, c.vocabSize))
        return std::unexpected(invalidConfig());
    return {};
}

base::Result<std::shared_ptr<MistralForCausalLM>> MistralForCausalLM::load(const std::filesystem::path& folder) {
    auto config = mistral_config::MistralTextConfig::load(folder.string() + "/config.json");
    if (!config) return std::unexpected(config.error());
    if (auto valid = validate(*config); !valid) return std::unexpected(valid.error());
    auto model = std::make_shared<MistralForCausalLM>(*config);

    auto loaded = qwen_checkpoint::loadCheckpoint(*model, folder, true, languageTensorName, wording());
    if (!loaded) return std::unexpected(loaded.error());
    model->useTiedWeights = loaded->tied;
    FluxDebug::log("Model loaded successfully with " + std::to_string(loaded->tensors) + " tensors");
    return model;
}

}  // namespace mistral_model
