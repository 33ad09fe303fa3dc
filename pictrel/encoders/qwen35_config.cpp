#include "encoders/qwen35_config.h"

#include "base/config_json.h"

namespace qwen35_config {
namespace {

using config_json::readField;
using config_json::readRequired;

base::Result<void> firstFailure(std::initializer_list<base::Result<void>> results) {
    for (const base::Result<void>& result : results)
        if (!result) return result;
    return {};
}

// A record under `key` that must be present: an object decoded by Record.
template <class Record>
base::Result<void> readRecord(const nlohmann::json& json, const char* key, Record& record) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return base::fail("decodingError", std::string("No value associated with key \"") + key + "\"");
    auto decoded = Record::fromJson(*it);
    if (!decoded) return std::unexpected(decoded.error());
    record = std::move(*decoded);
    return {};
}

base::Result<void> readRopeParameters(const nlohmann::json& json, Qwen35TextConfig& c) {
    const auto it = json.find("rope_parameters");
    if (it == json.end() || it->is_null()) return {};
    if (!it->is_object())
        return base::fail("decodingError", "Type mismatch for key \"rope_parameters\": expected an object");
    return firstFailure({readField(*it, "rope_theta", c.ropeTheta),
                         readField(*it, "partial_rotary_factor", c.partialRotaryFactor),
                         readField(*it, "mrope_section", c.mropeSectionSizes)});
}

}  // namespace

std::int64_t Qwen35TextConfig::rotaryDim() const {
    return static_cast<std::int64_t>(partialRotaryFactor * static_cast<float>(headDim));
}

bool Qwen35TextConfig::isLinearLayer(std::int64_t i) const {
    if (i >= 0 && i < static_cast<std::int64_t>(layerTypes.size()))
        return layerTypes[static_cast<std::size_t>(i)] == "linear_attention";
    return fullAttentionInterval < 1 || (i + 1) % fullAttentionInterval != 0;
}

base::Result<Qwen35TextConfig> Qwen35TextConfig::fromJson(const nlohmann::json& json) {
    Qwen35TextConfig c;
    auto read = firstFailure(
        {config_json::expectObject(json), readRequired(json, "vocab_size", c.vocabSize),
         readRequired(json, "hidden_size", c.hiddenSize), readRequired(json, "intermediate_size", c.intermediateSize),
         readRequired(json, "num_hidden_layers", c.numHiddenLayers),
         readRequired(json, "num_attention_heads", c.numAttentionHeads),
         readRequired(json, "num_key_value_heads", c.numKeyValueHeads), readField(json, "head_dim", c.headDim),
         readField(json, "max_position_embeddings", c.maxPositionEmbeddings),
         readField(json, "rms_norm_eps", c.rmsNormEps), readField(json, "tie_word_embeddings", c.tieWordEmbeddings),
         readField(json, "attention_bias", c.attentionBias), readField(json, "layer_types", c.layerTypes),
         readField(json, "full_attention_interval", c.fullAttentionInterval),
         readField(json, "linear_conv_kernel_dim", c.linearConvKernelDim),
         readField(json, "linear_key_head_dim", c.linearKeyHeadDim),
         readField(json, "linear_num_key_heads", c.linearNumKeyHeads),
         readField(json, "linear_num_value_heads", c.linearNumValueHeads),
         readField(json, "linear_value_head_dim", c.linearValueHeadDim), readField(json, "eos_token_id", c.eosTokenId),
         readRopeParameters(json, c)});
    if (!read) return std::unexpected(read.error());
    return c;
}

base::Result<Qwen35VisionConfig> Qwen35VisionConfig::fromJson(const nlohmann::json& json) {
    Qwen35VisionConfig c;
    auto read = firstFailure(
        {config_json::expectObject(json), readRequired(json, "depth", c.depth),
         readRequired(json, "hidden_size", c.hiddenSize), readField(json, "intermediate_size", c.intermediateSize),
         readRequired(json, "num_heads", c.numHeads), readField(json, "patch_size", c.patchSize),
         readField(json, "spatial_merge_size", c.spatialMergeSize),
         readField(json, "temporal_patch_size", c.temporalPatchSize), readField(json, "in_channels", c.inChannels),
         readField(json, "out_hidden_size", c.outHiddenSize),
         readField(json, "num_position_embeddings", c.numPositionEmbeddings)});
    if (!read) return std::unexpected(read.error());
    return c;
}

base::Result<Qwen35Config> Qwen35Config::fromJson(const nlohmann::json& json) {
    Qwen35Config c;
    auto read = firstFailure({config_json::expectObject(json), readRecord(json, "text_config", c.textConfig),
                              readRecord(json, "vision_config", c.visionConfig),
                              readField(json, "image_token_id", c.imageTokenId),
                              readField(json, "video_token_id", c.videoTokenId),
                              readField(json, "vision_start_token_id", c.visionStartTokenId),
                              readField(json, "vision_end_token_id", c.visionEndTokenId)});
    if (!read) return std::unexpected(read.error());
    return c;
}

base::Result<Qwen35Config> Qwen35Config::load(const std::filesystem::path& path) {
    return config_json::loadRecord<Qwen35Config>(path);
}

}  // namespace qwen35_config
