#include "encoders/mistral_config.h"

#include "base/config_json.h"
#include "base/error_names.h"
#include "encoders/flux_debug.h"

namespace mistral_config {
namespace {

using config_json::readField;
using config_json::readRequired;

MistralTextConfig small32() {
    MistralTextConfig c;
    c.vocabSize = 131072;
    c.hiddenSize = 5120;
    c.intermediateSize = 14336;
    c.numHiddenLayers = 40;
    c.numAttentionHeads = 32;
    c.numKeyValueHeads = 8;
    c.maxPositionEmbeddings = 131072;
    c.rmsNormEps = 1e-5f;
    c.ropeTheta = 1000000.0f;
    return c;
}

base::Result<void> readOptional(const nlohmann::json& json, const char* key, std::optional<std::int64_t>& field) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return {};
    std::int64_t value = 0;
    if (auto ok = readField(json, key, value); !ok) return ok;
    field = value;
    return {};
}

}  // namespace

const MistralTextConfig MistralTextConfig::mistralSmall32 = small32();
const MistralVisionConfig MistralVisionConfig::defaultVision{};
const GenerationConfig mistralDefault{1, 2, std::nullopt};

base::Result<MistralTextConfig> MistralTextConfig::fromJson(const nlohmann::json& json) {
    MistralTextConfig c;
    for (auto result : {qwen_text_fields::readTextFields(json, c), readRequired(json, "rms_norm_eps", c.rmsNormEps),
                        readRequired(json, "rope_theta", c.ropeTheta), readField(json, "mlp_bias", c.mlpBias),
                        readField(json, "head_dim", c.headDim), readOptional(json, "sliding_window", c.slidingWindow),
                        readField(json, "llama_4_scaling_beta", c.llama4ScalingBeta),
                        readField(json, "original_max_position_embeddings", c.originalMaxPositionEmbeddings)})
        if (!result) return std::unexpected(result.error());
    return c;
}

nlohmann::ordered_json MistralTextConfig::toJson() const {
    nlohmann::ordered_json j = qwen_text_fields::textFieldsJson(*this);
    j["mlp_bias"] = mlpBias;
    j["head_dim"] = headDim;
    if (slidingWindow) j["sliding_window"] = *slidingWindow;
    j["llama_4_scaling_beta"] = llama4ScalingBeta;
    j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
    return j;
}

base::Result<MistralTextConfig> MistralTextConfig::load(const std::filesystem::path& path) {
    auto json = config_json::readFile(path);
    if (!json && json.error().name != base::errors::kDecodingError) return std::unexpected(json.error());
    if (json) {
        if (auto flat = fromJson(*json)) return flat;
        const auto nested = json->is_object() ? json->find("text_config") : json->end();
        if (nested != json->end() && nested->is_object()) return fromJson(*nested);
    }
    flux_debug::FluxDebug::log("Warning: Could not parse config.json, using default configuration");
    return mistralSmall32;
}

base::Result<MistralVisionConfig> MistralVisionConfig::fromJson(const nlohmann::json& json) {
    if (auto ok = config_json::expectObject(json); !ok) return std::unexpected(ok.error());
    MistralVisionConfig c;
    for (auto result : {readRequired(json, "hidden_size", c.hiddenSize), readRequired(json, "image_size", c.imageSize),
                        readRequired(json, "patch_size", c.patchSize), readRequired(json, "num_channels", c.numChannels),
                        readRequired(json, "num_hidden_layers", c.numHiddenLayers),
                        readRequired(json, "num_attention_heads", c.numAttentionHeads),
                        readRequired(json, "intermediate_size", c.intermediateSize)})
        if (!result) return std::unexpected(result.error());
    return c;
}

nlohmann::ordered_json MistralVisionConfig::toJson() const {
    return {{"hidden_size", hiddenSize},           {"image_size", imageSize},
            {"patch_size", patchSize},             {"num_channels", numChannels},
            {"num_hidden_layers", numHiddenLayers}, {"num_attention_heads", numAttentionHeads},
            {"intermediate_size", intermediateSize}};
}

base::Result<MistralConfig> MistralConfig::fromJson(const nlohmann::json& json) {
    if (auto ok = config_json::expectObject(json); !ok) return std::unexpected(ok.error());
    const auto text = json.find("text_config");
    if (text == json.end() || text->is_null())
        return base::fail(base::errors::kDecodingError, "No value associated with key \"text_config\"");
    auto textConfig = MistralTextConfig::fromJson(*text);
    if (!textConfig) return std::unexpected(textConfig.error());
    MistralConfig c{*textConfig, std::nullopt, ""};
    if (auto ok = readRequired(json, "model_type", c.modelType); !ok) return std::unexpected(ok.error());
    const auto vision = json.find("vision_config");
    if (vision == json.end() || vision->is_null()) return c;
    auto visionConfig = MistralVisionConfig::fromJson(*vision);
    if (!visionConfig) return std::unexpected(visionConfig.error());
    c.visionConfig = *visionConfig;
    return c;
}

nlohmann::ordered_json MistralConfig::toJson() const {
    nlohmann::ordered_json j = {{"text_config", textConfig.toJson()}};
    if (visionConfig) j["vision_config"] = visionConfig->toJson();
    j["model_type"] = modelType;
    return j;
}

base::Result<MistralConfig> MistralConfig::load(const std::filesystem::path& folder) {
    auto json = config_json::readFile(folder.string() + "/config.json");
    if (!json) return std::unexpected(json.error());
    if (auto flat = MistralTextConfig::fromJson(*json)) return MistralConfig{*flat, std::nullopt, "mistral"};
    return fromJson(*json);
}

}  // namespace mistral_config
