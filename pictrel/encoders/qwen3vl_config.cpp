#include "encoders/qwen3vl_config.h"

#include "base/config_json.h"

namespace qwen3vl_config {
namespace {

Qwen3VLTextConfig preset(std::int64_t hidden, std::int64_t intermediate) {
    Qwen3VLTextConfig c;
    static_cast<qwen_text_fields::QwenTextFields&>(c) = qwen_text_fields::releasedFields(hidden, intermediate, 262144);
    c.ropeTheta = 5000000.0f;
    return c;
}

base::Result<void> readSections(const nlohmann::json& json, std::vector<std::int64_t>& sections) {
    const auto scaling = json.find("rope_scaling");
    if (scaling == json.end() || scaling->is_null()) return {};
    if (!scaling->is_object())
        return base::fail("decodingError", "Type mismatch for key \"rope_scaling\": expected an object");
    return config_json::readField(*scaling, "mrope_section", sections);
}

}  // namespace

const Qwen3VLTextConfig Qwen3VLTextConfig::qwen3VL_4B = preset(2560, 9728);
const Qwen3VLTextConfig Qwen3VLTextConfig::qwen3VL_8B = preset(4096, 12288);

base::Result<Qwen3VLTextConfig> Qwen3VLTextConfig::fromJson(const nlohmann::json& json) {
    Qwen3VLTextConfig c;
    for (auto result : {qwen_text_fields::readTextFields(json, c), config_json::readField(json, "head_dim", c.headDim),
                        readSections(json, c.mropeSectionSizes)})
        if (!result) return std::unexpected(result.error());
    return c;
}

base::Result<Qwen3VLTextConfig> Qwen3VLTextConfig::load(const std::filesystem::path& path) {
    auto json = config_json::readFile(path);
    if (!json) return std::unexpected(json.error());
    if (json->is_object()) {
        const auto nested = json->find("text_config");
        if (nested != json->end())
            if (auto c = fromJson(*nested)) return c;
    }
    return fromJson(*json);
}

}  // namespace qwen3vl_config
