#include "encoders/qwen3_config.h"

#include "base/config_json.h"

namespace qwen3_config {
namespace {

Qwen3TextConfig preset(std::int64_t hidden, std::int64_t intermediate, std::int64_t maxPositions, std::int64_t headDim) {
    Qwen3TextConfig c;
    static_cast<qwen_text_fields::QwenTextFields&>(c) = qwen_text_fields::releasedFields(hidden, intermediate, maxPositions);
    c.headDim = headDim;
    return c;
}

// Whether the key is there with a value other than null.
bool stated(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    return it != json.end() && !it->is_null();
}

}  // namespace

const Qwen3TextConfig Qwen3TextConfig::qwen3_4B = preset(2560, 9216, 40960, 80);
const Qwen3TextConfig Qwen3TextConfig::qwen3_8B = preset(4096, 12288, 131072, 128);
const Qwen3GenerationConfig Qwen3GenerationConfig::qwen3Default{151643, 151645, 151643};

base::Result<Qwen3TextConfig> Qwen3TextConfig::fromJson(const nlohmann::json& json) {
    Qwen3TextConfig c;
    if (auto ok = qwen_text_fields::readTextFields(json, c); !ok) return std::unexpected(ok.error());
    if (!stated(json, "head_dim")) {
        c.headDim = c.numAttentionHeads > 0 ? c.hiddenSize / c.numAttentionHeads : 0;
        return c;
    }
    if (auto ok = config_json::readField(json, "head_dim", c.headDim); !ok) return std::unexpected(ok.error());
    return c;
}

nlohmann::ordered_json Qwen3TextConfig::toJson() const {
    nlohmann::ordered_json j = qwen_text_fields::textFieldsJson(*this);
    j["head_dim"] = headDim;
    return j;
}

base::Result<Qwen3TextConfig> Qwen3TextConfig::load(const std::filesystem::path& path) {
    return config_json::loadRecord<Qwen3TextConfig>(path);
}

base::Result<Qwen3GenerationConfig> Qwen3GenerationConfig::fromJson(const nlohmann::json& json) {
    if (auto ok = config_json::expectObject(json); !ok) return std::unexpected(ok.error());
    Qwen3GenerationConfig c;
    for (auto result : {config_json::readRequired(json, "bos_token_id", c.bosTokenId),
                        config_json::readRequired(json, "eos_token_id", c.eosTokenId)})
        if (!result) return std::unexpected(result.error());
    if (!stated(json, "pad_token_id")) return c;
    std::int64_t pad = 0;
    if (auto ok = config_json::readField(json, "pad_token_id", pad); !ok) return std::unexpected(ok.error());
    c.padTokenId = pad;
    return c;
}

nlohmann::ordered_json Qwen3GenerationConfig::toJson() const {
    nlohmann::ordered_json j = {{"bos_token_id", bosTokenId}, {"eos_token_id", eosTokenId}};
    if (padTokenId) j["pad_token_id"] = *padTokenId;
    return j;
}

base::Result<Qwen3GenerationConfig> Qwen3GenerationConfig::load(const std::filesystem::path& folder) {
    return config_json::loadRecord<Qwen3GenerationConfig>(folder.string() + "/generation_config.json");
}

}  // namespace qwen3_config
