#include "encoders/text_encoder_model_registry.h"

#include "base/error_names.h"
#include "hub/hub_endpoint.h"

namespace text_encoder_model_registry {
namespace {

struct TypeRow {
    std::string_view rawValue;
    std::string_view displayName;
};
constexpr std::array<TypeRow, 4> kModelTypes{{
    {"mistral", "Mistral"},
    {"qwen3", "Qwen3"},
    {"qwen3_vl", "Qwen3-VL"},
    {"qwen3_5", "Qwen3.5"},
}};

// raw value, display name, short name, size text, size in GB, repository.
const std::array<VariantFacts, 4> kModelVariants{{
    {"bf16", "Full Precision (BF16)", "BF16", "~48GB", 48, "mistralai/Mistral-Small-3.2-24B-Instruct-2506"},
    {"8bit", "8-bit Quantized", "8-bit", "~25GB", 25, "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit"},
    {"6bit", "6-bit Quantized", "6-bit", "~19GB", 19, "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-6bit"},
    {"4bit", "4-bit Quantized", "4-bit", "~14GB", 14, "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-4bit"},
}};

const std::array<VariantFacts, 4> kQwen3Variants{{
    {"qwen3-4b-8bit", "Qwen3 4B (8-bit)", "4B-8bit", "~4GB", 4, "lmstudio-community/Qwen3-4B-MLX-8bit"},
    {"qwen3-4b-4bit", "Qwen3 4B (4-bit)", "4B-4bit", "~2GB", 2, "lmstudio-community/Qwen3-4B-MLX-4bit"},
    {"qwen3-8b-8bit", "Qwen3 8B (8-bit)", "8B-8bit", "~8GB", 8, "lmstudio-community/Qwen3-8B-MLX-8bit"},
    {"qwen3-8b-4bit", "Qwen3 8B (4-bit)", "8B-4bit", "~4GB", 4, "lmstudio-community/Qwen3-8B-MLX-4bit"},
}};

const std::array<VariantFacts, 4> kQwen3VLVariants{{
    {"qwen3vl-4b-8bit", "Qwen3-VL 4B (8-bit)", "VL-4B-8bit", "~5GB", 5, "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-8bit"},
    {"qwen3vl-4b-4bit", "Qwen3-VL 4B (4-bit)", "VL-4B-4bit", "~3GB", 3, "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-4bit"},
    {"qwen3vl-8b-8bit", "Qwen3-VL 8B (8-bit)", "VL-8B-8bit", "~9GB", 9, "lmstudio-community/Qwen3-VL-8B-Instruct-MLX-8bit"},
    {"qwen3vl-8b-4bit", "Qwen3-VL 8B (4-bit)", "VL-8B-4bit", "~5GB", 5, "lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit"},
}};

const std::array<VariantFacts, 2> kQwen35Variants{{
    {"qwen35-4b-8bit", "Qwen3.5 4B (8-bit)", "3.5-4B-8bit", "~5GB", 5, "mlx-community/Qwen3.5-4B-MLX-8bit"},
    {"qwen35-4b-4bit", "Qwen3.5 4B (4-bit)", "3.5-4B-4bit", "~3GB", 3, "mlx-community/Qwen3.5-4B-MLX-4bit"},
}};

template <class Enum, class Row, std::size_t N>
std::optional<Enum> parse(const std::array<Row, N>& rows, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].rawValue == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

std::size_t index(auto value) { return static_cast<std::size_t>(value); }

base::Error decodingError(const std::string& what) { return {base::errors::kDecodingError, what}; }

template <class Enum>
nlohmann::json rawJson(Enum value) {
    if constexpr (std::is_same_v<Enum, ModelType>) {
        return std::string(rawValue(value));
    } else {
        return std::string(facts(value).rawValue);
    }
}

// The JSON keys of the first six fields, shared by every record with a JSON form.
template <class Info>
nlohmann::ordered_json commonJson(const Info& info) {
    return {{"id", info.id}, {"repoId", info.repoId}, {"name", info.name}, {"description", info.description},
            {"variant", rawJson(info.variant)}, {"parameters", info.parameters}};
}

base::Result<std::string> textField(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) return std::unexpected(decodingError(std::string("Missing key \"") + key + "\""));
    if (!found->is_string()) return std::unexpected(decodingError(std::string("\"") + key + "\" is not a string"));
    return found->get<std::string>();
}

template <class Enum>
base::Result<Enum> enumField(const nlohmann::json& json, const char* key) {
    auto raw = textField(json, key);
    if (!raw) return std::unexpected(raw.error());
    const auto value = fromRawValue<Enum>(*raw);
    if (!value) return std::unexpected(decodingError("\"" + *raw + "\" names no case of \"" + key + "\""));
    return *value;
}

template <class Info>
base::Result<Info> commonFromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected(decodingError("Not an object"));
    Info info{};
    for (auto [key, field] : {std::pair{"id", &Info::id}, std::pair{"repoId", &Info::repoId},
                              std::pair{"name", &Info::name}, std::pair{"description", &Info::description},
                              std::pair{"parameters", &Info::parameters}}) {
        auto text = textField(json, key);
        if (!text) return std::unexpected(text.error());
        info.*field = std::move(*text);
    }
    auto variant = enumField<decltype(Info::variant)>(json, "variant");
    if (!variant) return std::unexpected(variant.error());
    info.variant = *variant;
    return info;
}

template <class Info>
std::optional<Info> firstWithVariant(const std::vector<Info>& infos, decltype(Info::variant) variant) {
    for (const Info& info : infos) {
        if (info.variant == variant) return info;
    }
    return std::nullopt;
}

template <class Info>
std::optional<Info> firstWithId(const std::vector<Info>& infos, std::string_view id) {
    for (const Info& info : infos) {
        if (info.id == id) return info;
    }
    return std::nullopt;
}

ModelInfo mistral(ModelVariant variant, std::string name, std::string description) {
    const VariantFacts& f = facts(variant);
    return {"mistral-small-3.2-" + std::string(f.rawValue), std::string(f.repoId), std::move(name),
            std::move(description), variant, "24B", ModelType::mistral, isGated(variant)};
}

template <class Variant>
QwenModelInfo<Variant> qwen(Variant variant, std::string description, std::string parameters) {
    const VariantFacts& f = facts(variant);
    return {std::string(f.rawValue), std::string(f.repoId), std::string(f.displayName), std::move(description),
            variant, std::move(parameters)};
}

}  // namespace

template <>
std::optional<ModelType> fromRawValue<ModelType>(std::string_view raw) {
    return parse<ModelType>(kModelTypes, raw);
}
template <>
std::optional<ModelVariant> fromRawValue<ModelVariant>(std::string_view raw) {
    return parse<ModelVariant>(kModelVariants, raw);
}
template <>
std::optional<Qwen3Variant> fromRawValue<Qwen3Variant>(std::string_view raw) {
    return parse<Qwen3Variant>(kQwen3Variants, raw);
}
template <>
std::optional<Qwen3VLVariant> fromRawValue<Qwen3VLVariant>(std::string_view raw) {
    return parse<Qwen3VLVariant>(kQwen3VLVariants, raw);
}
template <>
std::optional<Qwen35Variant> fromRawValue<Qwen35Variant>(std::string_view raw) {
    return parse<Qwen35Variant>(kQwen35Variants, raw);
}

std::string_view rawValue(ModelType t) { return kModelTypes[index(t)].rawValue; }
std::string_view displayName(ModelType t) { return kModelTypes[index(t)].displayName; }

const VariantFacts& facts(ModelVariant v) { return kModelVariants[index(v)]; }
const VariantFacts& facts(Qwen3Variant v) { return kQwen3Variants[index(v)]; }
const VariantFacts& facts(Qwen3VLVariant v) { return kQwen3VLVariants[index(v)]; }
const VariantFacts& facts(Qwen35Variant v) { return kQwen35Variants[index(v)]; }

std::string VariantFacts::huggingFaceURL() const { return hub_endpoint::repositoryWebAddress(repoId); }

std::string_view caseName(Qwen3Variant v) {
    constexpr std::array<std::string_view, 4> kNames = {"qwen3_4B_8bit", "qwen3_4B_4bit", "qwen3_8B_8bit",
                                                        "qwen3_8B_4bit"};
    return kNames[index(v)];
}

std::string_view caseName(Qwen3VLVariant v) {
    constexpr std::array<std::string_view, 4> kNames = {"qwen3VL_4B_8bit", "qwen3VL_4B_4bit", "qwen3VL_8B_8bit",
                                                        "qwen3VL_8B_4bit"};
    return kNames[index(v)];
}

KleinVariant kleinVariant(Qwen3Variant v) {
    return v == Qwen3Variant::qwen3_4B_8bit || v == Qwen3Variant::qwen3_4B_4bit ? KleinVariant::klein4B
                                                                                 : KleinVariant::klein9B;
}

KleinVariant kleinVariant(Qwen3VLVariant v) {
    return v == Qwen3VLVariant::qwen3VL_4B_8bit || v == Qwen3VLVariant::qwen3VL_4B_4bit ? KleinVariant::klein4B
                                                                                         : KleinVariant::klein9B;
}

std::string ModelInfo::huggingFaceURL() const { return hub_endpoint::repositoryWebAddress(repoId); }

template <class Variant>
std::string QwenModelInfo<Variant>::huggingFaceURL() const {
    return hub_endpoint::repositoryWebAddress(repoId);
}
template struct QwenModelInfo<Qwen3Variant>;
template struct QwenModelInfo<Qwen3VLVariant>;
template struct QwenModelInfo<Qwen35Variant>;

nlohmann::ordered_json toJson(const ModelInfo& info) {
    nlohmann::ordered_json json = commonJson(info);
    json["modelType"] = rawJson(info.modelType);
    json["isGated"] = info.isGated;
    return json;
}

nlohmann::ordered_json toJson(const Qwen3ModelInfo& info) { return commonJson(info); }

base::Result<ModelInfo> modelInfoFromJson(const nlohmann::json& json) {
    auto info = commonFromJson<ModelInfo>(json);
    if (!info) return info;
    auto type = enumField<ModelType>(json, "modelType");
    if (!type) return std::unexpected(type.error());
    info->modelType = *type;
    const auto gated = json.find("isGated");
    if (gated == json.end()) return std::unexpected(decodingError("Missing key \"isGated\""));
    if (!gated->is_boolean()) return std::unexpected(decodingError("\"isGated\" is not a boolean"));
    info->isGated = gated->get<bool>();
    return info;
}

base::Result<Qwen3ModelInfo> qwen3ModelInfoFromJson(const nlohmann::json& json) {
    return commonFromJson<Qwen3ModelInfo>(json);
}

TextEncoderModelRegistry::TextEncoderModelRegistry() {
    models_ = {
        mistral(ModelVariant::bf16, "Mistral Small 3.2 (BF16)",
                "Original full precision model from Mistral AI - reference quality"),
        mistral(ModelVariant::mlx8bit, "Mistral Small 3.2 (8-bit)",
                "8-bit quantized with VLM layers, good balance of quality and memory"),
        mistral(ModelVariant::mlx6bit, "Mistral Small 3.2 (6-bit)", "6-bit quantized with VLM layers, balanced compression"),
        mistral(ModelVariant::mlx4bit, "Mistral Small 3.2 (4-bit)", "4-bit quantized with VLM layers, memory efficient"),
    };
    qwen3_models_ = {
        qwen(Qwen3Variant::qwen3_4B_8bit, "8-bit quantized Qwen3 4B for Klein 4B embeddings", "4B"),
        qwen(Qwen3Variant::qwen3_4B_4bit, "4-bit quantized Qwen3 4B for Klein 4B embeddings (memory efficient)", "4B"),
        qwen(Qwen3Variant::qwen3_8B_8bit, "8-bit quantized Qwen3 8B for Klein 9B embeddings", "8B"),
        qwen(Qwen3Variant::qwen3_8B_4bit, "4-bit quantized Qwen3 8B for Klein 9B embeddings (memory efficient)", "8B"),
    };
    qwen3vl_models_ = {
        qwen(Qwen3VLVariant::qwen3VL_4B_8bit, "8-bit quantized Qwen3-VL 4B for Klein 4B VL embeddings", "4B"),
        qwen(Qwen3VLVariant::qwen3VL_4B_4bit,
             "4-bit quantized Qwen3-VL 4B for Klein 4B VL embeddings (memory efficient)", "4B"),
        qwen(Qwen3VLVariant::qwen3VL_8B_8bit, "8-bit quantized Qwen3-VL 8B for Klein 9B VL embeddings", "8B"),
        qwen(Qwen3VLVariant::qwen3VL_8B_4bit,
             "4-bit quantized Qwen3-VL 8B for Klein 9B VL embeddings (memory efficient)", "8B"),
    };
    qwen35_models_ = {
        qwen(Qwen35Variant::qwen35_4B_8bit, "8-bit quantized Qwen3.5 4B VLM for image analysis (recommended)", "4B"),
        qwen(Qwen35Variant::qwen35_4B_4bit, "4-bit quantized Qwen3.5 4B VLM for image analysis (memory efficient)", "4B"),
    };
}

const TextEncoderModelRegistry& TextEncoderModelRegistry::shared() {
    static const TextEncoderModelRegistry registry;
    return registry;
}

std::optional<ModelInfo> TextEncoderModelRegistry::model(std::string_view id) const { return firstWithId(models_, id); }

std::optional<ModelInfo> TextEncoderModelRegistry::model(ModelVariant variant) const {
    return firstWithVariant(models_, variant);
}

ModelInfo TextEncoderModelRegistry::defaultModel() const {
    return model(ModelVariant::mlx8bit).value_or(models_.front());
}

std::optional<Qwen3ModelInfo> TextEncoderModelRegistry::qwen3Model(std::string_view id) const {
    return firstWithId(qwen3_models_, id);
}

std::optional<Qwen3ModelInfo> TextEncoderModelRegistry::qwen3Model(Qwen3Variant variant) const {
    return firstWithVariant(qwen3_models_, variant);
}

Qwen3ModelInfo TextEncoderModelRegistry::qwen3Model(KleinVariant klein) const {
    return *qwen3Model(klein == KleinVariant::klein9B ? Qwen3Variant::qwen3_8B_8bit : Qwen3Variant::qwen3_4B_8bit);
}

Qwen3ModelInfo TextEncoderModelRegistry::defaultQwen3Model() const {
    return qwen3Model(Qwen3Variant::qwen3_4B_8bit).value_or(qwen3_models_.front());
}

std::optional<Qwen3VLModelInfo> TextEncoderModelRegistry::qwen3VLModel(Qwen3VLVariant variant) const {
    return firstWithVariant(qwen3vl_models_, variant);
}

Qwen3VLModelInfo TextEncoderModelRegistry::qwen3VLModel(KleinVariant klein) const {
    return *qwen3VLModel(klein == KleinVariant::klein9B ? Qwen3VLVariant::qwen3VL_8B_8bit
                                                        : Qwen3VLVariant::qwen3VL_4B_8bit);
}

std::optional<Qwen35ModelInfo> TextEncoderModelRegistry::qwen35Model(Qwen35Variant variant) const {
    return firstWithVariant(qwen35_models_, variant);
}

std::string TextEncoderModelRegistry::tekkenJsonURL() {
    return hub_endpoint::fileAddress("mistralai/Mistral-Small-3.2-24B-Instruct-2506", "tekken.json");
}

}  // namespace text_encoder_model_registry
