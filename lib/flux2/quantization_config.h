#pragma once
// The precisions of the text encoder and of the transformer, the pair a
// pipeline is created with, its presets and memory estimates (whole GB).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quantization_config {

// The text encoder's precision.
class MistralQuantization {
public:
    enum Case : std::uint8_t { bf16, mlx8bit, mlx6bit, mlx4bit };

    constexpr MistralQuantization(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<MistralQuantization> fromRawValue(std::string_view raw);
    static const std::array<MistralQuantization, 4>& allCases();

    std::string_view rawValue() const;
    std::string_view displayName() const;
    int estimatedMemoryGB() const;

private:
    Case value_;
};

// The transformer's precision.
class TransformerQuantization {
public:
    enum Case : std::uint8_t { bf16, qint8, int4 };

    constexpr TransformerQuantization(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<TransformerQuantization> fromRawValue(std::string_view raw);
    static const std::array<TransformerQuantization, 3>& allCases();

    std::string_view rawValue() const;
    std::string_view displayName() const;
    int estimatedMemoryGB() const;
    int bits() const;
    int groupSize() const { return 64; }

private:
    Case value_;
};

struct Zedu2QuantizationConfig {
    MistralQuantization textEncoder;
    TransformerQuantization transformer;

    static const Zedu2QuantizationConfig highQuality;
    static const Zedu2QuantizationConfig balanced;
    static const Zedu2QuantizationConfig memoryEfficient;
    static const Zedu2QuantizationConfig minimal;
    static const Zedu2QuantizationConfig ultraMinimal;
    static const Zedu2QuantizationConfig& defaultConfig() { return balanced; }

    // The text encoder's estimate plus 1.
    int textEncodingPhaseMemoryGB() const;
    // The transformer's estimate plus 8.
    int imageGenerationPhaseMemoryGB() const;
    // The larger of the two estimates plus 8.
    int estimatedTotalMemoryGB() const;

    // {"textEncoder": raw text, "transformer": raw text}; both required.
    static base::Result<Zedu2QuantizationConfig> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;
    // "Zedu2QuantizationConfig(text: 8bit, transformer: qint8, ~40GB)".
    std::string description() const;

    bool operator==(const Zedu2QuantizationConfig&) const = default;
};

}  // namespace quantization_config
