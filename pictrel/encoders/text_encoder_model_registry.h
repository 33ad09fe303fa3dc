#pragma once
// The catalogue of the language models the text encoders download and load:
// Mistral Small 3.2 (the dev encoder and vision-language model), Qwen3 4B
// and 8B (klein encoders), the Qwen3-VL language towers and Qwen3.5 4B, each
// checkpoint with its hub repository, names, approximate size and gating.
// Nothing here touches the network or the disk, except the listings, which
// ask the downloader what is present.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "encoders/klein_embeddings.h"

namespace text_encoder_model_registry {

using klein_embeddings::KleinVariant;

enum class ModelType { mistral, qwen3, qwen3VL, qwen35 };
// Mistral Small 3.2 checkpoints.
enum class ModelVariant { bf16, mlx8bit, mlx6bit, mlx4bit };
enum class Qwen3Variant { qwen3_4B_8bit, qwen3_4B_4bit, qwen3_8B_8bit, qwen3_8B_4bit };
enum class Qwen3VLVariant { qwen3VL_4B_8bit, qwen3VL_4B_4bit, qwen3VL_8B_8bit, qwen3VL_8B_4bit };
enum class Qwen35Variant { qwen35_4B_8bit, qwen35_4B_4bit };

// Every case, in declaration order.
inline constexpr std::array kAllModelTypes = {ModelType::mistral, ModelType::qwen3, ModelType::qwen3VL, ModelType::qwen35};
inline constexpr std::array kAllModelVariants = {ModelVariant::bf16, ModelVariant::mlx8bit, ModelVariant::mlx6bit,
                                                 ModelVariant::mlx4bit};
inline constexpr std::array kAllQwen3Variants = {Qwen3Variant::qwen3_4B_8bit, Qwen3Variant::qwen3_4B_4bit,
                                                 Qwen3Variant::qwen3_8B_8bit, Qwen3Variant::qwen3_8B_4bit};
inline constexpr std::array kAllQwen3VLVariants = {Qwen3VLVariant::qwen3VL_4B_8bit, Qwen3VLVariant::qwen3VL_4B_4bit,
                                                   Qwen3VLVariant::qwen3VL_8B_8bit, Qwen3VLVariant::qwen3VL_8B_4bit};
inline constexpr std::array kAllQwen35Variants = {Qwen35Variant::qwen35_4B_8bit, Qwen35Variant::qwen35_4B_4bit};

// The case whose raw value is exactly `raw` (case-sensitive), for each of
// the five enumerations.
template <class Enum>
std::optional<Enum> fromRawValue(std::string_view raw);
template <>
std::optional<ModelType> fromRawValue<ModelType>(std::string_view raw);
template <>
std::optional<ModelVariant> fromRawValue<ModelVariant>(std::string_view raw);
template <>
std::optional<Qwen3Variant> fromRawValue<Qwen3Variant>(std::string_view raw);
template <>
std::optional<Qwen3VLVariant> fromRawValue<Qwen3VLVariant>(std::string_view raw);
template <>
std::optional<Qwen35Variant> fromRawValue<Qwen35Variant>(std::string_view raw);

std::string_view rawValue(ModelType t);     // "mistral", "qwen3", "qwen3_vl", "qwen3_5"
std::string_view displayName(ModelType t);  // "Mistral", "Qwen3", "Qwen3-VL", "Qwen3.5"

// What the four variant enumerations say of each checkpoint.
struct VariantFacts {
    std::string_view rawValue;  // "8bit", "qwen3-4b-8bit", ...
    std::string_view displayName;
    std::string_view shortName;
    std::string_view estimatedSize;  // "~25GB"
    int estimatedSizeGB;
    std::string_view repoId;  // <org>/<repo>

    // The hub's web page of the repository.
    std::string huggingFaceURL() const;
    // Every checkpoint of every variant enumeration.
    static constexpr std::string_view license = "Apache 2.0";
};
const VariantFacts& facts(ModelVariant v);
const VariantFacts& facts(Qwen3Variant v);
const VariantFacts& facts(Qwen3VLVariant v);
const VariantFacts& facts(Qwen35Variant v);

// Only the bf16 Mistral repository asks for a token.
inline bool isGated(ModelVariant v) { return v == ModelVariant::bf16; }
// The Mistral, Qwen3 and Qwen3-VL checkpoints all allow commercial use.
inline bool isCommercialUseAllowed(ModelVariant) { return true; }
inline bool isCommercialUseAllowed(Qwen3Variant) { return true; }
inline bool isCommercialUseAllowed(Qwen3VLVariant) { return true; }
// The case's declared name as text ("qwen3_8B_8bit", not its raw value).
std::string_view caseName(Qwen3Variant v);
std::string_view caseName(Qwen3VLVariant v);
// The klein encoder a checkpoint serves.
KleinVariant kleinVariant(Qwen3Variant v);
KleinVariant kleinVariant(Qwen3VLVariant v);

// A Mistral entry.
struct ModelInfo {
    std::string id;      // the registry key, "mistral-small-3.2-" + the variant's raw value
    std::string repoId;  // <org>/<repo>
    std::string name;
    std::string description;
    ModelVariant variant;
    std::string parameters;  // "24B"
    ModelType modelType;
    bool isGated;

    std::string huggingFaceURL() const;
    bool operator==(const ModelInfo&) const = default;
};

// A Qwen3, Qwen3-VL or Qwen3.5 entry; its id is the variant's raw value.
template <class Variant>
struct QwenModelInfo {
    std::string id;
    std::string repoId;
    std::string name;
    std::string description;
    Variant variant;
    std::string parameters;  // "4B", "8B"

    const std::string& displayName() const { return name; }
    std::string huggingFaceURL() const;
    bool isGated() const { return false; }
    bool operator==(const QwenModelInfo&) const = default;
};
using Qwen3ModelInfo = QwenModelInfo<Qwen3Variant>;
using Qwen3VLModelInfo = QwenModelInfo<Qwen3VLVariant>;
using Qwen35ModelInfo = QwenModelInfo<Qwen35Variant>;

// The JSON form: one object with the record's fields as keys, in field
// order, the enumerations as their raw values. Reading fails with
// "decodingError" on a missing key, a value of the wrong kind or a raw value
// that names no case.
nlohmann::ordered_json toJson(const ModelInfo& info);
nlohmann::ordered_json toJson(const Qwen3ModelInfo& info);
base::Result<ModelInfo> modelInfoFromJson(const nlohmann::json& json);
base::Result<Qwen3ModelInfo> qwen3ModelInfoFromJson(const nlohmann::json& json);

class TextEncoderModelRegistry {
public:
    // The process-wide registry, built on first use; its lists never change.
    static const TextEncoderModelRegistry& shared();

    // In registration order.
    const std::vector<ModelInfo>& allModels() const { return models_; }
    const std::vector<Qwen3ModelInfo>& allQwen3Models() const { return qwen3_models_; }
    const std::vector<Qwen3VLModelInfo>& allQwen3VLModels() const { return qwen3vl_models_; }
    const std::vector<Qwen35ModelInfo>& allQwen35Models() const { return qwen35_models_; }

    // The first entry with exactly this id, or with this variant.
    std::optional<ModelInfo> model(std::string_view id) const;
    std::optional<ModelInfo> model(ModelVariant variant) const;
    // The 8-bit entry, else the first.
    ModelInfo defaultModel() const;

    std::optional<Qwen3ModelInfo> qwen3Model(std::string_view id) const;
    std::optional<Qwen3ModelInfo> qwen3Model(Qwen3Variant variant) const;
    // The 8-bit checkpoint of the klein variant's size: 4B for klein 4B, 8B for klein 9B.
    Qwen3ModelInfo qwen3Model(KleinVariant klein) const;
    // The 4B 8-bit entry, else the first.
    Qwen3ModelInfo defaultQwen3Model() const;

    std::optional<Qwen3VLModelInfo> qwen3VLModel(Qwen3VLVariant variant) const;
    Qwen3VLModelInfo qwen3VLModel(KleinVariant klein) const;

    std::optional<Qwen35ModelInfo> qwen35Model(Qwen35Variant variant) const;

    // The hub address of the Tekken tokenizer file of Mistral Small 3.2.
    static std::string tekkenJsonURL();

    // The console listings (text_encoder_model_listings.cpp): the Mistral
    // checkpoints with their presence on disk, and the Qwen3 checkpoints with
    // the klein encoder each serves.
    void printAvailableModels() const;
    void printAvailableQwen3Models() const;

private:
    TextEncoderModelRegistry();

    std::vector<ModelInfo> models_;
    std::vector<Qwen3ModelInfo> qwen3_models_;
    std::vector<Qwen3VLModelInfo> qwen3vl_models_;
    std::vector<Qwen35ModelInfo> qwen35_models_;
};

}  // namespace text_encoder_model_registry
