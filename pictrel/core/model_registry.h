#pragma once
// The catalogue of every downloadable piece of the image program: the FLUX.2
// transformer checkpoints, the Mistral Small 3.2 text encoders and the
// autoencoder, with their hub location, size, gating, licence and local
// folder under the models root.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flux2/quantization_config.h"
#include "flux2/zedu2_config.h"

namespace model_registry {

using quantization_config::MistralQuantization;
using quantization_config::TransformerQuantization;
using quantization_config::Zedu2QuantizationConfig;
using zedu2_config::Zedu2Model;

// Hub repositories of the two community conversions: the dev transformer in
// qint8 (under the subfolder flux-2-dev/transformer/qint8) and an int8 klein
// 4B checkpoint at its root.
inline constexpr std::string_view kCommunityDevQint8Repo = "VincentGOURBIN/flux_qint_8bit";
inline constexpr std::string_view kCommunityKlein4BInt8Repo = "VincentGOURBIN/flux2-klein-4b-int8";

class TransformerVariant {
public:
    enum Case : std::uint8_t {
        bf16,
        qint8,
        klein4B_bf16,
        klein4B_8bit,
        klein4B_base_bf16,
        klein9B_bf16,
        klein9B_base_bf16,
        klein9B_kv_bf16
    };

    constexpr TransformerVariant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<TransformerVariant> fromRawValue(std::string_view raw);
    static const std::array<TransformerVariant, 8>& allCases();

    // The checkpoint to load or download for a model at a precision; int4
    // takes the bf16 checkpoint.
    static TransformerVariant variant(Zedu2Model model, TransformerQuantization quantization);
    // The checkpoint LoRA training starts from.
    static std::optional<TransformerVariant> trainingVariant(Zedu2Model model);

    std::string_view rawValue() const;
    std::string_view huggingFaceRepo() const;
    std::optional<std::string_view> huggingFaceSubfolder() const;
    std::string huggingFaceURL() const;
    int estimatedSizeGB() const;
    bool isGated() const;
    Zedu2Model modelType() const;
    TransformerQuantization quantization() const;
    std::string_view license() const { return modelType().license(); }
    bool isCommercialUseAllowed() const { return modelType().isCommercialUseAllowed(); }
    int defaultSteps() const { return modelType().defaultSteps(); }
    float defaultGuidance() const { return modelType().defaultGuidance(); }
    int maxReferenceImages() const { return modelType().maxReferenceImages(); }
    bool isForInference() const { return modelType().isForInference(); }
    bool isForTraining() const;

private:
    Case value_;
};

// The Mistral Small 3.2 text tower in four precisions.
class TextEncoderVariant {
public:
    enum Case : std::uint8_t { bf16, mlx8bit, mlx6bit, mlx4bit };

    constexpr TextEncoderVariant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<TextEncoderVariant> fromRawValue(std::string_view raw);
    static const std::array<TextEncoderVariant, 4>& allCases();

    std::string_view rawValue() const;
    std::string_view huggingFaceRepo() const;
    std::string huggingFaceURL() const;
    int estimatedSizeGB() const;
    bool isGated() const { return value_ == bf16; }
    MistralQuantization quantization() const;
    std::string_view license() const { return "Apache 2.0"; }
    bool isCommercialUseAllowed() const { return true; }

private:
    Case value_;
};

class VAEVariant {
public:
    enum Case : std::uint8_t { standard };

    constexpr VAEVariant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<VAEVariant> fromRawValue(std::string_view raw);
    static const std::array<VAEVariant, 1>& allCases();

    std::string_view rawValue() const { return "standard"; }
    std::string_view huggingFaceRepo() const { return "black-forest-labs/FLUX.2-klein-4B"; }
    std::string_view huggingFaceSubfolder() const { return "vae"; }
    std::string huggingFaceURL() const;
    int estimatedSizeGB() const { return 3; }
    bool isGated() const { return false; }
    std::string_view license() const { return "FLUX.2 Non-Commercial"; }
    bool isCommercialUseAllowed() const { return false; }

private:
    Case value_;
};

// The unit of lookup and download.
class ModelComponent {
public:
    using Value = std::variant<TransformerVariant, TextEncoderVariant, VAEVariant>;

    static ModelComponent transformer(TransformerVariant variant) { return ModelComponent(variant); }
    static ModelComponent textEncoder(TextEncoderVariant variant) { return ModelComponent(variant); }
    static ModelComponent vae(VAEVariant variant = VAEVariant::standard) { return ModelComponent(variant); }

    const Value& value() const { return value_; }

    std::string displayName() const;
    int estimatedSizeGB() const;
    std::string localDirectoryName() const;

    bool operator==(const ModelComponent&) const = default;

private:
    explicit ModelComponent(Value value) : value_(value) {}
    Value value_;
};

class ModelRegistry {
public:
    // The overriding models root; absent by default. Set at most once, at
    // start-up, before the first lookup.
    static std::optional<std::filesystem::path> customModelsDirectory();
    static void setCustomModelsDirectory(std::optional<std::filesystem::path> folder);

    // customModelsDirectory, else "models" in the user's caches folder. Not
    // created here.
    static std::filesystem::path modelsDirectory();

    // models root / organisation folder / checkpoint folder.
    static std::filesystem::path localPath(const ModelComponent& component);

    // An item exists at localPath (its contents are not examined), or the
    // downloader finds a complete copy elsewhere.
    static bool isDownloaded(const ModelComponent& component);

    // Informational list of the files a component's folder holds.
    static std::vector<std::string> expectedFiles(const ModelComponent& component);

    // Installed memory in whole GiB, rounded down.
    static int systemRAMGB();

    static Zedu2QuantizationConfig recommendedConfig(int ramGB);
    static Zedu2QuantizationConfig defaultConfig() { return recommendedConfig(systemRAMGB()); }
};

}  // namespace model_registry
