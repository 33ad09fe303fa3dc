/*
 * Turns a model folder's config.json into a MistralVLMConfig, and converts that record to and from
 * a separate JSON form. Loading goes through small readers that swap an absent or mistyped value
 * for a default, so it fails just when the file cannot be opened or parsed. The vision and text
 * records are built first, and the projector's two widths are then copied from them. The saved
 * form uses camelCase keys and is checked strictly on the way back, so the two forms are not
 * interchangeable.
 */
#include "encoders/mistral_vlm_config.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/error_names.h"

namespace mistral_vlm_config {
namespace {

// An object member when it is an object, else an empty object.
const nlohmann::json& objectAt(const nlohmann::json& json, const char* key) {
    // Static because the function returns a reference: a local fallback object would be gone by
    // the time the caller read it.
    static const nlohmann::json empty = nlohmann::json::object();
    if (!json.is_object()) return empty;
    const auto it = json.find(key);
    // Both branches are lvalues, so nothing is copied. The result may point into the caller's
    // JSON, which has to outlive it.
    return it != json.end() && it->is_object() ? *it : empty;
}

// The lenient readers: the value when the key holds the right kind, else
// the default.
std::int64_t integer(const nlohmann::json& json, const char* key, std::int64_t fallback) {
    const auto it = json.find(key);
    if (it == json.end()) return fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Some writers store whole numbers as floats, so 2.0 is read as 2, while 2.5 takes the
    // default. The 9.0e18 bound stays below the int64 limit of about 9.22e18, which keeps the cast
    // defined.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 9.0e18) return static_cast<std::int64_t>(v);
    }
    return fallback;
}

// Accepts integers as well as floats, so a rope_theta written as 10000 is read like 10000.0.
float number(const nlohmann::json& json, const char* key, float fallback) {
    const auto it = json.find(key);
    return it != json.end() && it->is_number() ? it->get<float>() : fallback;
}

std::string text(const nlohmann::json& json, const char* key, const std::string& fallback) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool boolean(const nlohmann::json& json, const char* key, bool fallback) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

pixtral_vision_encoder::PixtralVisionConfig visionFrom(const nlohmann::json& v) {
    pixtral_vision_encoder::PixtralVisionConfig c;
    c.hiddenSize = integer(v, "hidden_size", 1024);
    c.intermediateSize = integer(v, "intermediate_size", 4096);
    c.numHiddenLayers = integer(v, "num_hidden_layers", 24);
    c.numAttentionHeads = integer(v, "num_attention_heads", 16);
    c.headDim = integer(v, "head_dim", 64);
    c.patchSize = integer(v, "patch_size", 14);
    c.imageSize = integer(v, "image_size", 1540);
    c.numChannels = integer(v, "num_channels", 3);
    c.hiddenAct = text(v, "hidden_act", "silu");
    c.ropeTheta = number(v, "rope_theta", 10000.0f);
    c.attentionDropout = number(v, "attention_dropout", 0.0f);
    // Set here whatever the file says; no key is consulted.
    c.normEps = 1e-5f;
    return c;
}

// Needs the top-level object beside the text section, since one setting lives outside that
// section.
mistral_config::MistralTextConfig textFrom(const nlohmann::json& t, const nlohmann::json& root) {
    mistral_config::MistralTextConfig c;
    c.vocabSize = integer(t, "vocab_size", 131072);
    c.hiddenSize = integer(t, "hidden_size", 5120);
    c.intermediateSize = integer(t, "intermediate_size", 32768);
    c.numHiddenLayers = integer(t, "num_hidden_layers", 40);
    c.numAttentionHeads = integer(t, "num_attention_heads", 32);
    c.numKeyValueHeads = integer(t, "num_key_value_heads", 8);
    c.maxPositionEmbeddings = integer(t, "max_position_embeddings", 131072);
    c.rmsNormEps = number(t, "rms_norm_eps", 1e-5f);
    c.ropeTheta = number(t, "rope_theta", 1000000000.0f);
    c.headDim = integer(t, "head_dim", 128);
    c.tieWordEmbeddings = boolean(root, "tie_word_embeddings", true);
    // From here to the end the values are constants: matching keys in the file have no effect.
    c.hiddenAct = "silu";
    c.attentionBias = false;
    c.attentionDropout = 0.0f;
    c.mlpBias = false;
    c.slidingWindow = std::nullopt;
    c.llama4ScalingBeta = 0.1f;
    c.originalMaxPositionEmbeddings = 16384;
    return c;
}

}  // namespace

base::Result<MistralVLMConfig> MistralVLMConfig::load(const std::filesystem::path& path) {
    // The test looks at the end of the path text. "models/m" becomes "models/m/config.json", while
    // a path already ending in the file name is used as it stands.
    const std::filesystem::path file = path.string().ends_with("config.json") ? path : path / "config.json";
    std::ifstream in(file);
    if (!in) return std::unexpected(base::Error{"fileReadError", "Cannot read " + file.string()});
    std::stringstream buffer;
    buffer << in.rdbuf();
    // The last argument turns exceptions off, so bad text comes back as a discarded value to be
    // tested next.
    const nlohmann::json parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(base::Error{"parseError", "Invalid JSON in " + file.string()});
    // Valid JSON that is not an object, such as [], counts as empty and yields a config made of
    // defaults.
    const nlohmann::json root = parsed.is_object() ? parsed : nlohmann::json::object();

    MistralVLMConfig c;
    c.visionConfig = visionFrom(objectAt(root, "vision_config"));
    c.textConfig = textFrom(objectAt(root, "text_config"), root);
    // Taken from the finished records, defaults included, so the projector's input and output
    // widths agree with the tower and the language model.
    c.projectorConfig.visionHiddenSize = c.visionConfig.hiddenSize;
    c.projectorConfig.textHiddenSize = c.textConfig.hiddenSize;
    c.projectorConfig.spatialMergeSize = integer(root, "spatial_merge_size", 2);
    c.projectorConfig.projectorHiddenAct = text(root, "projector_hidden_act", "gelu");
    c.projectorConfig.normEps = 1e-5f;
    c.imageTokenIndex = integer(root, "image_token_index", 10);
    c.visionFeatureLayer = integer(root, "vision_feature_layer", -1);
    return c;
}

nlohmann::ordered_json MistralVLMConfig::toJson() const {
    nlohmann::ordered_json j;
    j["visionConfig"] = visionConfig.toJson();
    j["projectorConfig"] = projectorConfig.toJson();
    j["textConfig"] = textConfig.toJson();
    j["imageTokenIndex"] = imageTokenIndex;
    j["visionFeatureLayer"] = visionFeatureLayer;
    return j;
}

base::Result<MistralVLMConfig> MistralVLMConfig::fromJson(const nlohmann::json& json) {
    // The object test sits inside the loop, so an array or number is reported as missing
    // "visionConfig". Once the loop has passed, the at() calls below cannot fail on a missing key.
    for (const char* key : {"visionConfig", "projectorConfig", "textConfig", "imageTokenIndex", "visionFeatureLayer"})
        if (!json.is_object() || !json.contains(key))
            return std::unexpected(base::Error{base::errors::kDecodingError, std::string("missing key ") + key});
    auto vision = pixtral_vision_encoder::PixtralVisionConfig::fromJson(json.at("visionConfig"));
    if (!vision) return std::unexpected(vision.error());
    auto projector = multimodal_projector::MultiModalProjectorConfig::fromJson(json.at("projectorConfig"));
    if (!projector) return std::unexpected(projector.error());
    auto textConfig = mistral_config::MistralTextConfig::fromJson(json.at("textConfig"));
    if (!textConfig) return std::unexpected(textConfig.error());
    const auto& token = json.at("imageTokenIndex");
    const auto& layer = json.at("visionFeatureLayer");
    // Stricter than the readers used by load: 10.0 is rejected here.
    if (!token.is_number_integer() || !layer.is_number_integer())
        return std::unexpected(
            base::Error{base::errors::kDecodingError, "imageTokenIndex and visionFeatureLayer must be integers"});
    // Aggregate initialization follows the order of the fields in the struct, so reordering them
    // means changing this line too.
    return MistralVLMConfig{*vision, *projector, *textConfig, token.get<std::int64_t>(), layer.get<std::int64_t>()};
}

}  // namespace mistral_vlm_config
