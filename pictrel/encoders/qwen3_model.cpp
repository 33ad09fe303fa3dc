#include "encoders/qwen3_model.h"

#include "encoders/flux_debug.h"
#include "encoders/qwen_checkpoint.h"

namespace qwen3_model {
namespace {

using flux_debug::FluxDebug;

qwen_layers::LayerShape layerShape(const qwen3_config::Qwen3TextConfig& c) { return qwen_text_fields::layerShape(c, c.headDim); }

const qwen_checkpoint::Wording& wording() {
    static const qwen_checkpoint::Wording w{"Qwen3", loadError, noWeightsFound};
    return w;
}

}  // namespace

base::Error loadError(const std::string& text) { return {"loadError", "Failed to load Qwen3 model: " + text}; }
base::Error noWeightsFound() { return {"noWeightsFound", "No safetensors files found in Qwen3 model directory"}; }
base::Error invalidConfig() { return {"invalidConfig", "Invalid Qwen3 model configuration"}; }

Qwen3Model::Qwen3Model(const qwen3_config::Qwen3TextConfig& config)
    : Qwen3Tower(layerShape(config), static_cast<int>(config.numHiddenLayers), static_cast<int>(config.vocabSize),
                 config.ropeTheta),
      config_(config) {}

Qwen3ForCausalLM::Qwen3ForCausalLM(const qwen3_config::Qwen3TextConfig& config)
    : CausalLM(std::make_shared<Qwen3Model>(config), static_cast<int>(config.hiddenSize),
               static_cast<int>(config.vocabSize)) {}

base::Result<Qwen3ModelOutput> Qwen3ForCausalLM::operator()(const mx::array& ids, std::vector<kv_cache::KVCache>* cache,
                                                            bool outputHiddenStates,
                                                            const std::optional<mx::array>& attentionMask) const {
    return withLogits(model()(ids, cache, outputHiddenStates, attentionMask));
}

base::Result<mx::array> Qwen3ForCausalLM::forward(const mx::array& ids, std::vector<kv_cache::KVCache>* cache) const {
    return logitsOf(model()(ids, cache));
}

base::Result<void> Qwen3ForCausalLM::validate(const qwen3_config::Qwen3TextConfig& c) {
    if (!qwen_decoder_stack::validShape(layerShape(c), c.numHiddenLayers, c.vocabSize))
        return std::unexpected(invalidConfig());
    return {};
}

base::Result<std::shared_ptr<Qwen3ForCausalLM>> Qwen3ForCausalLM::load(const std::filesystem::path& folder) {
    auto config = qwen3_config::Qwen3TextConfig::load(folder / "config.json");
    if (!config) return std::unexpected(config.error());
    if (auto valid = validate(*config); !valid) return std::unexpected(valid.error());
    auto model = std::make_shared<Qwen3ForCausalLM>(*config);

    auto loaded = qwen_checkpoint::loadCheckpoint(*model, folder, config->tieWordEmbeddings,
                                                  [](const std::string& name) { return std::optional(name); }, wording());
    if (!loaded) return std::unexpected(loaded.error());
    model->useTiedWeights = loaded->tied;
    FluxDebug::log("Qwen3 model loaded successfully with " + std::to_string(loaded->tensors) + " tensors");
    return model;
}

}  // namespace qwen3_model
